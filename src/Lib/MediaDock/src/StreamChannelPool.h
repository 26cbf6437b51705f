#pragma once

// The process-wide registry of stream channels: sends their asynchronous start requests and
// matches the replies by (user's client manager, message serial number), times unanswered
// requests out, hands the platform's close notices to the channel of the stream and drives
// every active channel once per tick. A channel's new states do not wait for the tick: the
// pool's timer is made due at once and delivers them (on the same timer, so that every call
// into a collection still comes from the pool's timer, one at a time).
// A close notice is matched by the stream's id to the registration that opened that stream:
// each registration has at most one id in the map (a new stream's id, after a restart or a
// second start, replaces the old one's), and a registration being removed has none, so a late
// notice for an old stream reaches neither the channel nor a later one at its address.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Base/SharedPtr.h"
#include "Base/Singleton.h"
#include "Base/ThreadAnnotations.h"
#include "Base/Timer.h"
#include "MediaDock/CmdResponse.h"
#include "MediaDock/MediaDockExport.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace Ostrel {
namespace ZRQ {
class ZRQ_Message;
class ZRQ_Dispatcher;
}
namespace MediaDock {

class StreamChannel;
class StreamChannelInternal;
class User;

class StreamChannelPoolInternal {
public:
    MEDIADOCK_API static StreamChannelPoolInternal* instance();

    // Sends the stop of the stream that a successful start reply describes.
    typedef std::function<void(User* user, const google::protobuf::Message& reply)> StopSender;

    void registerChannel(StreamChannelInternal* channel);
    void activateChannel(StreamChannelInternal* channel);
    // Takes the channel out of reach (the channel is being stopped or deleted): no start is sent
    // for it any more, and the answers of its unanswered starts only stop what they started;
    // then waits for the other threads working on the channel (see Entry).
    void removeChannel(StreamChannelInternal* channel);
    void joinUser(User* user);
    // Sends `request` for `channel`; `reply` (owned by the pool from now on) receives the body.
    // When the channel is stopped or deleted before the answer comes, a successful answer is
    // passed to `stop` instead, so that the platform's new stream does not outlive the channel.
    CmdResponse::ErrorInfo sendStreamRequest(StreamChannelInternal* channel, const google::protobuf::Message* request,
                                             google::protobuf::Message* reply, const std::string& module,
                                             const std::string& method, uint64_t timeoutMs,
                                             const StopSender& stop = StopSender());
    // The synchronous start of `channel` that sent its request with `token` has given up
    // waiting: the answer to that request goes to its stop sender, not to the channel.
    void abandonStart(StreamChannelInternal* channel, uint64_t token);
    // The user is going away: unanswered starts of its stopped channels are forgotten.
    void forgetUser(User* user);
    // Waits until no start of `user`'s channels that a stop cut is still unanswered within its
    // own reply wait: each answer that comes meanwhile stops the stream it started (through
    // the user, which the caller keeps). Returns at the latest when the last of those waits
    // has passed.
    void awaitCutStarts(User* user);
    // The channel has opened the media session of stream `sessionId`: the platform's close
    // notices for that stream reach the channel's current registration from now on, and no
    // longer those for the stream it had open before. Nothing for a channel being removed.
    void putSession(const std::string& sessionId, StreamChannelInternal* channel);
    // The channel has closed the session of stream `sessionId`: its notices reach nobody.
    void eraseSession(const std::string& sessionId, StreamChannelInternal* channel);

    // Restarts the tick with the current timings.
    void applyTimings();
    // The channel has queued states: they are delivered on the pool's timer promptly, without
    // waiting for the next tick (an active channel's only; an inactive one's when activated).
    void wakeDelivery(StreamChannelInternal* channel);

    void onStreamReply(const void* manager, const ZRQ::ZRQ_Message* message);
    void onCloseNotice(const ZRQ::ZRQ_Message* message);

    // Meant for tests. The stream ids that close notices are matched against.
    MEDIADOCK_API size_t sessionsForTests();
    // The close notices handled so far, whether they reached a channel or not.
    MEDIADOCK_API uint64_t closeNoticesForTests();
    // The address the pool knows a channel by (taken while the channel lives).
    MEDIADOCK_API static const void* addressForTests(const StreamChannel* channel);
    // Unanswered starts whose answer would still go to a channel at that address (not those
    // left only to stop what they start).
    MEDIADOCK_API size_t pendingStartsForTests(const void* address);
    // Registers the channel again, as a new channel made at its address would be, without
    // removing its registration first: its unanswered starts stay as they are.
    MEDIADOCK_API void registerAgainForTests(StreamChannel* channel);
    // Holds the channel's registration on the calling thread, as a tick or an answer handing
    // something to the channel does: the registration's serial, 0 when it is not registered or
    // is being removed. releaseForTests lets that hold go.
    MEDIADOCK_API uint64_t holdForTests(StreamChannel* channel);
    MEDIADOCK_API void releaseForTests(StreamChannel* channel, uint64_t serial);
    // The pool's part of the channel's stop or deletion alone: its session is left open.
    MEDIADOCK_API void removeForTests(StreamChannel* channel);
    // The channel has opened the session of stream `sessionId`, as its start does.
    MEDIADOCK_API void putSessionForTests(StreamChannel* channel, const std::string& sessionId);

private:
    friend class Base::SingleHolder<StreamChannelPoolInternal>;
    StreamChannelPoolInternal();
    ~StreamChannelPoolInternal();
    // The timer's call: the periodic work when it is due, else the delivery of woken states.
    void tick(unsigned long);
    // Every active channel: its collection's tick and its monitor's (media watch, delivery,
    // restart); then the start requests that timed out.
    void periodicWork();
    // The queued states of the woken channels that are active.
    void deliverTo(std::vector<StreamChannelInternal*>& channels);
    // Makes the timer due in `delayMs`.
    void armLocked(unsigned delayMs) REQUIRES(m_wakeMutex);

    // A channel's registration. The threads in `holders` are working on the channel outside
    // the mutex (the tick, a reply handler); removal waits until none but the removing thread
    // itself is left, so that a channel can be stopped or deleted from inside its own callbacks.
    // Removed from inside a call, the registration stays (removing) until that call's hold goes,
    // so that a stop or deletion on another thread meanwhile waits for the call as well; but a
    // removal from inside another of the channel's callbacks does not wait for such a holder
    // (`removers`), which may itself be waiting for that callback to return.
    // `serial` tells this registration from a later one of a new channel at the same address.
    // `session` is the id of the stream whose session the registration has open (empty when
    // none), the one id of it in m_sessions.
    struct Entry {
        uint64_t serial = 0;
        std::string session;
        bool active = false;
        bool removing = false;
        std::vector<std::thread::id> holders;
        std::vector<std::thread::id> removers;  // holders that removed the channel themselves
    };
    typedef std::pair<StreamChannelInternal*, uint64_t> HeldChannel;
    // Takes a hold on the channel for the calling thread; false when the channel is gone or
    // being removed.
    bool holdLocked(std::map<StreamChannelInternal*, Entry>::iterator it) REQUIRES(m_mutex);
    // Gives up the calling thread's hold; nothing when the registration has gone meanwhile.
    void release(const HeldChannel& held);
    // An unanswered start. `channel` is null once the channel has been stopped or deleted, or
    // has been told that the start timed out; the entry then only waits (until `orphanUntil`)
    // for a late answer, to stop what it started.
    struct Pending {
        uint64_t sent = 0;
        StreamChannelInternal* channel = nullptr;
        User* user = nullptr;
        StopSender stop;
        uint64_t orphanUntil = 0;
        std::unique_ptr<google::protobuf::Message> reply;
        uint64_t timeout = 0;
        uint64_t token = 0;  // the channel's start token when the request was sent
        // The serial of the channel's registration that sent it: the answer goes to that
        // registration only, never to a later channel at the same address.
        uint64_t registration = 0;
    };
    typedef std::pair<const void*, uint32_t> PendingKey;
    // How long a start whose channel no longer waits for it is remembered for a late answer.
    static constexpr uint64_t kOrphanMs = 60000;
    // Leaves the answer of a pending start only to stop what it started (mutex held); false
    // when there is nothing to stop it with.
    static bool orphanLocked(Pending& p, uint64_t now);
    // The channel's registration `serial` is being removed: its unanswered starts are left to
    // stop what they start, or forgotten when there is nothing to stop it with.
    void forgetStartsLocked(StreamChannelInternal* channel, uint64_t serial) REQUIRES(m_mutex);
    // Takes a hold on the channel of `p` for the calling thread; false when its registration is
    // gone, replaced by a later one at the same address, or being removed.
    bool holdForLocked(const Pending& p) REQUIRES(m_mutex);

    Base::AnnotatedMutex m_mutex;
    std::map<StreamChannelInternal*, Entry> m_channels GUARDED_BY(m_mutex);
    uint64_t m_nextSerial GUARDED_BY(m_mutex) = 0;
    std::condition_variable m_released;
    std::map<PendingKey, Pending> m_pending GUARDED_BY(m_mutex);
    // A pending start was answered (awaitCutStarts).
    std::condition_variable m_answered;
    std::unique_ptr<Base::Timer> m_timer;
    // The timer's schedule: the next periodic work, and the channels woken for a delivery.
    // Taken inside m_mutex and the monitors' locks, never around them.
    Base::AnnotatedMutex m_wakeMutex ACQUIRED_AFTER(m_mutex);
    uint64_t m_nextTickMs GUARDED_BY(m_wakeMutex) = 0;
    // applyTimings calls: a tick in progress keeps its hands off
    uint64_t m_timingsChanges GUARDED_BY(m_wakeMutex) = 0;
    std::vector<StreamChannelInternal*> m_woken GUARDED_BY(m_wakeMutex);
    bool m_wakeArmed GUARDED_BY(m_wakeMutex) = false;  // the timer is due at once
    // The pool is going away: the timer is not started again.
    bool m_stopped GUARDED_BY(m_wakeMutex) = false;
    // Dispatchers on which the reply and notice handlers are registered (once each).
    std::vector<Base::weak_ptr<ZRQ::ZRQ_Dispatcher>> m_joined;
    // Stream id -> the registration whose channel has that stream's session open.
    std::map<std::string, HeldChannel> m_sessions GUARDED_BY(m_mutex);
    uint64_t m_closeNotices GUARDED_BY(m_mutex) = 0;
    // Takes the registration's stream id out of m_sessions.
    void dropSessionLocked(Entry& entry) REQUIRES(m_mutex);
};

}  // namespace MediaDock
}  // namespace Ostrel
