#pragma once

// The record download channel (type 2): the sender streams a recorded interval as fast as it
// can; a resume position sent with the start request continues an interrupted download.

#include <atomic>

#include "StreamChannelRecord.h"

namespace Ostrel {
namespace MediaDock {

class StreamChannelDownload : public StreamChannelRecord {
public:
    StreamChannelDownload(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                          StreamCollection* collection, const std::string& url);
    ~StreamChannelDownload() override;

    bool setBrokenPos(unsigned frameSequence, uint64_t timeStamp) override;
    CmdResponse::ErrorInfo getStream(unsigned size) override;
    StreamType streamType() override;

    void onStartReply(CmdResponse& response, uint64_t token) override;
    void onSessionMedia(ZRS::ZRS_Session* session, const Base::MediaPackage* package) override;
    CmdResponse::ErrorInfo sendStartRequest(uint64_t timeoutMs) override;
    CmdResponse::ErrorInfo sendStopRequest(uint64_t timeoutMs) override;

protected:
    void onStatusNotice(const Kel::Protocol::ZrsStatusNotify& notice) override;

private:
    std::atomic<uint32_t> m_resumeSequence{0};
    std::atomic<uint64_t> m_resumeTimeStamp{0};
    std::atomic<bool> m_resume{false};
};

}  // namespace MediaDock
}  // namespace Ostrel
