#pragma once

// What the recorded-file channels (playback, download) share: the recorded interval from the
// URL, the stream-mode and file-information queries sent when the media link connects and
// their answers, and the status notices of the sender (end of file, progress), which each
// kind turns into its own calls.

#include <atomic>
#include <cstdint>
#include <string>

#include "MessageProtoBufferZRS.pb.h"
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

// What a recorded-file channel learns from its media server.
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

class StreamChannelRecord : public StreamChannel, public StreamChannelInternal {
public:
    // `streamMode` is the mode assumed until the sender answers the query.
    StreamChannelRecord(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                        StreamCollection* collection, const std::string& url, StreamType type, uint32_t streamMode);

    CmdResponse::ErrorInfo start(StreamMode mode) override;
    CmdResponse::ErrorInfo stop() override;
    void cancelStart() override { cancelSyncStart(); }
    uint64_t startTime() override;
    uint64_t endTime() override;
    uint64_t fileSize() override;
    // Paced when the sender paces the stream itself (any mode but 0).
    StreamCollection::ColltionType_Type Type() override;
    StreamState::Stream_State streamState() override;
    User* user() override;

    void onSessionStatus(ZRS::ZRS_Session* session, const std::string& peer, ZRS::ZRSConnectionStatus status,
                         const std::string& text) override;
    void onSessionCommand(ZRS::ZRS_Session* session, int command, const char* body, int length) override;

protected:
    // A decoded status notice of the sender (ZRSCmd_StatusNotify). The application may delete the
    // channel from the handlers called here; the caller checks for that afterwards.
    virtual void onStatusNotice(const Kel::Protocol::ZrsStatusNotify& notice) = 0;

    RecordFileInfo m_file;
};

}  // namespace MediaDock
}  // namespace Ostrel
