#pragma once

// The record playback channel (type 1): seek and play control over the media link, progress
// and end-of-file notices, and local pacing through a StreamBlockFunnel when the collection
// asks for it and the sender does not pace itself.

#include <atomic>
#include <memory>
#include <mutex>

#include "MediaDock/StreamFunnel.h"
#include "StreamChannel.h"

namespace Ostrel {
namespace MediaDock {

// Reads "starttime" and "stoptime" of a record URL as times in ms; both stay 0 unless both
// parameters are present and readable.
void parseRecordInterval(const std::string& url, uint64_t& start, uint64_t& end);
// A platform time text as ms since 1970 (0 when it does not read).
uint64_t platformTimeMs(const std::string& text);
// The progress of a status notice, truncated toward zero and kept within 0..2^32-1.
unsigned progressValue(const Kel::Protocol::ZrsStatusNotify& notice);

// What a recorded-file channel (playback, download) learns from its media server.
struct RecordFileInfo {
    explicit RecordFileInfo(uint32_t mode) : streamMode(mode) {}
    std::atomic<uint64_t> startTime{0};
    std::atomic<uint64_t> endTime{0};
    std::atomic<uint64_t> fileSize{0};
    std::atomic<uint32_t> streamMode;
    // Takes a stream-mode or file-information answer; false when the body does not decode
    // (the answer is dropped and nothing changes) or for any other command.
    bool take(int command, const char* body, int size);
};

class StreamChannelPlayback : public StreamChannel, public StreamChannelInternal {
public:
    StreamChannelPlayback(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                          StreamCollection* collection, const std::string& url);
    ~StreamChannelPlayback() override;

    CmdResponse::ErrorInfo start(StreamMode mode) override;
    CmdResponse::ErrorInfo stop() override;
    CmdResponse::ErrorInfo getStream(unsigned size) override;
    CmdResponse::ErrorInfo sendSeekCmd(ZRSSeekType type, uint64_t position, unsigned timeoutMs) override;
    CmdResponse::ErrorInfo sendPlayCtrlCmd(StreamPlayCmd cmd, float fParam, unsigned iparam,
                                           unsigned timeoutMs) override;
    uint64_t startTime() override;
    uint64_t endTime() override;
    uint64_t fileSize() override;
    StreamCollection::ColltionType_Type Type() override;
    StreamType streamType() override;
    StreamState::Stream_State streamState() override;
    User* user() override;

    void onStartReply(CmdResponse& response) override;
    void onSessionStatus(ZRS::ZRS_Session* session, const std::string& peer, ZRS::ZRSConnectionStatus status,
                         const std::string& text) override;
    void onSessionMedia(ZRS::ZRS_Session* session, const Base::MediaPackage* package) override;
    void onSessionCommand(ZRS::ZRS_Session* session, int command, const char* body, int length) override;
    CmdResponse::ErrorInfo sendStartRequest(uint64_t timeoutMs) override;
    CmdResponse::ErrorInfo sendStopRequest(uint64_t timeoutMs) override;
    void poolTick(unsigned param) override;

private:
    struct ReplyWaiter {
        CmdResponse::ErrorInfo result{0};
        Base::Semaphore semaphore{0};
    };
    CmdResponse::ErrorInfo exchange(std::shared_ptr<ReplyWaiter>& slot, const Kel::Protocol::StreamPlayCtrlRequst& request,
                                    unsigned timeoutMs, const char* timeoutText);

    RecordFileInfo m_file{0};
    std::mutex m_waiterLock;
    std::shared_ptr<ReplyWaiter> m_seekWaiter;
    std::shared_ptr<ReplyWaiter> m_controlWaiter;
    std::mutex m_funnelLock;  // creation of the funnel
    std::unique_ptr<StreamBlockFunnel> m_funnel;
    std::atomic<StreamBlockFunnel*> m_funnelPtr{nullptr};
    std::atomic<uint32_t> m_firstRequest{0};
    // The funnel overflowed: the stream has failed and the media session is closed on the tick.
    std::atomic<bool> m_overflow{false};
};

}  // namespace MediaDock
}  // namespace Ostrel
