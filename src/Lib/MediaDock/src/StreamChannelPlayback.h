#pragma once

// The record playback channel (type 1): seek and play control over the media link, progress
// and end-of-file notices, and local pacing through a StreamBlockFunnel when the collection
// asks for it and the sender does not pace itself.

#include <atomic>
#include <memory>
#include <mutex>

#include "MediaDock/StreamFunnel.h"
#include "StreamChannelRecord.h"

namespace Ostrel {
namespace MediaDock {

class StreamChannelPlayback : public StreamChannelRecord {
public:
    StreamChannelPlayback(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                          StreamCollection* collection, const std::string& url);
    ~StreamChannelPlayback() override;

    CmdResponse::ErrorInfo getStream(unsigned size) override;
    CmdResponse::ErrorInfo sendSeekCmd(ZRSSeekType type, uint64_t position, unsigned timeoutMs) override;
    CmdResponse::ErrorInfo sendPlayCtrlCmd(StreamPlayCmd cmd, float fParam, unsigned iparam,
                                           unsigned timeoutMs) override;
    StreamType streamType() override;

    void onStartReply(CmdResponse& response, uint64_t token) override;
    void onSessionMedia(ZRS::ZRS_Session* session, const Base::MediaPackage* package) override;
    void onSessionCommand(ZRS::ZRS_Session* session, int command, const char* body, int length) override;
    CmdResponse::ErrorInfo sendStartRequest(uint64_t timeoutMs) override;
    CmdResponse::ErrorInfo sendStopRequest(uint64_t timeoutMs) override;
    void poolTick(unsigned param) override;
    void linkChanged(bool down) override;
    // Besides the synchronous start, a seek or play control waiting for its answer returns -601
    // at once, and later ones fail without being sent: the stop that follows ends the link.
    void cancelStart() override;
    void endSeeks() override;

protected:
    void onStatusNotice(const Kel::Protocol::ZrsStatusNotify& notice) override;

private:
    struct ReplyWaiter {
        CmdResponse::ErrorInfo result{0};
        Base::Semaphore semaphore{0};
    };
    CmdResponse::ErrorInfo exchange(std::shared_ptr<ReplyWaiter>& slot, const Kel::Protocol::StreamPlayCtrlRequst& request,
                                    unsigned timeoutMs, const char* timeoutText);

    std::mutex m_waiterLock;
    std::shared_ptr<ReplyWaiter> m_seekWaiter;
    std::shared_ptr<ReplyWaiter> m_controlWaiter;
    bool m_linkDown = false;    // under m_waiterLock: an exchange fails at once
    bool m_seeksEnded = false;  // under m_waiterLock: endSeeks came
    bool m_stopComing = false;  // under m_waiterLock: cancelStart came, the same
    std::mutex m_funnelLock;  // creation of the funnel
    std::unique_ptr<StreamBlockFunnel> m_funnel;
    std::atomic<StreamBlockFunnel*> m_funnelPtr{nullptr};
    std::atomic<uint32_t> m_firstRequest{0};
    // The funnel overflowed: the stream has failed and the media session is closed on the tick.
    std::atomic<bool> m_overflow{false};
};

}  // namespace MediaDock
}  // namespace Ostrel
