#pragma once

// The record download channel (type 2): the sender streams a recorded interval as fast as it
// can; a resume position sent with the start request continues an interrupted download.

#include <atomic>

#include "StreamChannelPlayback.h"

namespace Ostrel {
namespace MediaDock {

class StreamChannelDownload : public StreamChannel, public StreamChannelInternal {
public:
    StreamChannelDownload(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                          StreamCollection* collection, const std::string& url);
    ~StreamChannelDownload() override;

    bool setBrokenPos(unsigned frameSequence, uint64_t timeStamp) override;
    CmdResponse::ErrorInfo start(StreamMode mode) override;
    CmdResponse::ErrorInfo stop() override;
    CmdResponse::ErrorInfo getStream(unsigned size) override;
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

private:
    RecordFileInfo m_file{1};
    std::atomic<uint32_t> m_resumeSequence{0};
    std::atomic<uint64_t> m_resumeTimeStamp{0};
    std::atomic<bool> m_resume{false};
};

}  // namespace MediaDock
}  // namespace Ostrel
