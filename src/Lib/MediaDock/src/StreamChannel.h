#pragma once

// The machinery every stream channel shares: the start request and its reply, the media
// session to the media server the platform names, the session's status, media and command
// callbacks, the play request and the stop.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/MediaPackage.h"
#include "Base/Semaphore.h"
#include "Base/SharedPtr.h"
#include "Base/ThreadAnnotations.h"
#include "MediaDock/CmdResponse.h"
#include "MediaDock/StreamTypes.h"
#include "MediaDock/User.h"
#include "SessionGate.h"
#include "StreamChannelPool.h"
#include "StreamStateMonitor.h"
#include "ZRS/ZRS_Session.h"

namespace Ostrel {
namespace MediaDock {

class User;

// What a thread that calls into the application needs to know after the call returns: the
// application may stop or delete the channel from inside any of its handlers. The record is
// shared, so it outlives the channel.
struct ChannelLife {
    std::atomic<bool> removed{false};    // stopped or being deleted: no further states
    std::atomic<bool> destroyed{false};  // deleted: nothing of the channel may be touched
};

class StreamChannelInternal;

class StreamChannelInternal : public StreamStateCallback {
public:
    typedef CmdResponse::ErrorInfo ErrorInfo;

    StreamChannelInternal(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                          StreamCollection* collection, StreamChannel* publicChannel, const std::string& url,
                          StreamChannel::StreamType type);
    ~StreamChannelInternal() override;

    // StreamStateCallback
    ErrorInfo startRequest(uint64_t timeoutMs) override;
    ErrorInfo stopChannel() override;
    ErrorInfo playRequest(unsigned streamSize) override;
    void noDataNotice() override;
    void statesQueued() override;

    virtual void poolTick(unsigned param);
    // The pool's prompt delivery of the monitor's queued states (on the pool's timer).
    void deliverStates();
    // The answer (or the time-out) of the start request that was sent with `token`.
    virtual void onStartReply(CmdResponse& response, uint64_t token);
    virtual void onSessionStatus(ZRS::ZRS_Session* session, const std::string& peer, ZRS::ZRSConnectionStatus status,
                                 const std::string& text);
    virtual void onSessionMedia(ZRS::ZRS_Session* session, const Base::MediaPackage* package);
    virtual void onSessionCommand(ZRS::ZRS_Session* session, int command, const char* body, int length);
    virtual ErrorInfo sendStartRequest(uint64_t timeoutMs);
    virtual ErrorInfo sendStopRequest(uint64_t timeoutMs);
    // The media link went down (it failed, was never made, or the session was closed; `down`)
    // or a new one is being made (false). A channel waiting for an answer over the link stops
    // waiting when it goes down.
    virtual void linkChanged(bool down) { (void)down; }

    // The exported start and stop of the concrete channels.
    ErrorInfo startChannel(StreamChannel::StreamMode mode);
    ErrorInfo stopFromApplication();
    // StreamChannel::cancelStart: the synchronous start waiting now, or started from now on,
    // fails with -402 at once. Takes only the channel's lock; never waits.
    void cancelSyncStart();
    // The synchronous start waiting now fails with -402 at once (a later one is not kept from
    // asking: the stop takes the channel out of the pool, so that one fails there).
    void wakeSyncStart();

    // What a start request sent now is told apart by: the waiting synchronous start's token,
    // 0 when none waits.
    uint64_t startToken() const;

    User* userOf() const { return m_user; }
    StreamStateMonitor& monitor() { return m_monitor; }
    StreamCollection* collectionOf() const { return m_collection; }
    StreamChannel* publicChannel() const { return m_public; }
    StreamChannel::StreamType internalType() const { return m_type; }
    std::shared_ptr<const ChannelLife> life() const { return m_life; }

    // Copies under the channel's lock.
    ZRS::SessionInfo sessionInfo() const;
    Base::shared_ptr<ZRS::ZRS_Session> session() const;
    void setSessionInfo(const ZRS::SessionInfo& info);

protected:
    struct StartWaiter;
    // Takes the answer to the start request sent with `token` (startToken): true when a
    // synchronous start waits for it (`waiter` is set, and the answer is claimed: the waiting
    // start takes it even if its wait runs out meanwhile) or when no synchronous start sent
    // it (an asynchronous start or a restart: `waiter` stays null). False when the synchronous
    // start that sent it has given up: nobody wants what the answer started.
    bool claimStartReply(uint64_t token, std::shared_ptr<StartWaiter>& waiter);
    // The common end of the start reply: wakes the waiting synchronous start, or else opens
    // the media session.
    void finishStartReply(const ErrorInfo& result, const std::shared_ptr<StartWaiter>& waiter);
    // Fills the session info from a start reply (url, session id, address, port).
    void takeStartReply(const std::string& url, const std::string& sessionId, const std::string& address, int port);
    // The start reply of every channel kind, whose reply message is Reply: a refusal goes to
    // the monitor, an answer gives the media server's address; the waiting start is released.
    // An answer that no caller wants any more stops the stream it started (StopRequest to
    // `stopMethod`).
    template <class Reply, class StopRequest>
    void handleStartReply(CmdResponse& response, uint64_t token, const char* stopMethod) {
        const ErrorInfo& e = response.errorInfo();
        const Reply* r = dynamic_cast<const Reply*>(response.responsePkt());
        std::shared_ptr<StartWaiter> waiter;
        if (!claimStartReply(token, waiter)) {
            if (e.code == 0 && r) stopForAnswer<StopRequest, Reply>(stopMethod)(m_user, *r);
            return;
        }
        if (e.code != 0) {
            m_monitor.startFailure(e.code, e.text);
        } else if (r) {
            takeStartReply(r->streamurl(), r->streamsessionid(), r->address(), static_cast<int>(r->port()));
        }
        finishStartReply(e, waiter);
    }
    // Tells the user manager that the stream is no longer wanted (no answer is awaited).
    template <class StopRequest>
    ErrorInfo sendStopNotice(const std::string& method) {
        const ZRS::SessionInfo info = sessionInfo();
        StopRequest request;
        request.set_sessionid(userSessionId());
        request.set_streamurl(info.url);
        request.set_streamsessionid(info.sessionId);
        if (m_user) m_user->putCommand(MessageFilterMeta("NORIX_UserManager", method, "", ""), &request, 0, 8888);
        return ErrorInfo(0);
    }
    // What stops the stream of a start answered after the channel was stopped: the stop notice
    // for the answer's stream, sent through the user.
    template <class StopRequest, class Reply>
    static StreamChannelPoolInternal::StopSender stopForAnswer(const std::string& method) {
        return [method](User* user, const google::protobuf::Message& message) {
            const Reply* reply = dynamic_cast<const Reply*>(&message);
            if (!user || !reply) return;
            StopRequest request;
            request.set_sessionid(user->getUserHandle());
            request.set_streamurl(reply->streamurl());
            request.set_streamsessionid(reply->streamsessionid());
            user->putCommand(MessageFilterMeta("NORIX_UserManager", method, "", ""), &request, 0, 8888);
        };
    }
    // Closes the media session, if one is open: the stop notice to the media server, then the
    // session's gate is closed and the session destroyed once no thread is inside it. Never
    // waits for a thread inside the channel's handlers.
    void closeSession();
    // Takes the media session out of the channel, closes its gate and hands the session to it
    // to be destroyed.
    void retireSessionLocked() REQUIRES(m_sessionOpMutex);
    // The application's side of a stop or a deletion: waits until no other thread is inside any
    // of the channel's gates (the calling thread may be).
    void waitForGates();
    // The result of a synchronous start that a stop cut short.
    static ErrorInfo stoppedWhileStarting();
    // The user's message-queue session id, 0 without client.
    uint64_t userSessionId() const;
    ErrorInfo openSession();
    bool sendCommand(ZRS::ZRS_CustomProtocol_CMD cmd, const std::string& body);
    // Sends a one-byte command body.
    bool sendEmptyCommand(ZRS::ZRS_CustomProtocol_CMD cmd);
    // The status reports the link to the media server is up. The session also reports the
    // local end it delivers to (connected at once, before the media server is reached); that
    // report says nothing about the stream.
    bool mediaLinkConnected(const std::string& peer, ZRS::ZRSConnectionStatus status) const;

    // A synchronous start waiting for its answer. `token` tells its request from others of
    // the channel; `claimed` (under m_mutex) says an answer is on its way to it.
    struct StartWaiter {
        ErrorInfo result;
        Base::Semaphore semaphore{0};
        uint64_t token = 0;
        bool claimed = false;
    };

    const StreamChannel::StreamType m_type;
    ZRS::ZRS_SessionManager* const m_manager;
    User* const m_user;
    StreamCollection* const m_collection;
    StreamChannel* const m_public;
    const uint16_t m_mediaPort;
    const std::shared_ptr<ChannelLife> m_life;
    StreamStateMonitor m_monitor;

private:
    mutable Base::AnnotatedMutex m_mutex;  // session, session info, start waiter
    ZRS::SessionInfo m_info GUARDED_BY(m_mutex);
    Base::shared_ptr<ZRS::ZRS_Session> m_session GUARDED_BY(m_mutex);
    std::shared_ptr<SessionGate> m_gate GUARDED_BY(m_mutex);  // of m_session
    // Closed gates a thread may still be in.
    std::vector<std::shared_ptr<SessionGate>> m_closed GUARDED_BY(m_mutex);
    std::shared_ptr<StartWaiter> m_waiter GUARDED_BY(m_mutex);
    uint64_t m_lastStartToken GUARDED_BY(m_mutex) = 0;
    bool m_startCancelled GUARDED_BY(m_mutex) = false;  // cancelSyncStart came: no start waits any more
    Base::AnnotatedMutex m_sessionOpMutex;  // serialises opening and closing the media session
};

}  // namespace MediaDock
}  // namespace Ostrel
