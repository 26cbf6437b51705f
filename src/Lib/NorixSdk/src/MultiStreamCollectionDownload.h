#pragma once

// Multi-record download: one camera over a time range into one ZRMD record file pair. The
// records of the range are fetched one after the other through MultiStreamCollectionInterface
// (each asked for whole when it becomes current) and every package of the current record goes
// to the same writer, so the files hold the whole range in order: one data header and one
// index for all the records.
//
// Ends (status callback), at the end of the last record only: 12 "视频流结束" when something
// was written, else 2 "无有效视频数据" (4117); 2 "IO异常" (-901) as soon as a write fails
// (writing stops there, and every record channel is closed as at the end); 2 (-201) when a resumed download's break key frame never came. A
// range with nothing to download (no record, or every record refused, failed or unanswered)
// ends with 12 "EndOfStream" and leaves no files. Every end is decided and told in one place
// (DownloadFile::tell), which ends every seek's wait first (streamEnding). A record
// whose stream cannot be opened is told (2, with the opening's code and text) and passed over;
// the other states of the record channels reach the application from the current one only.
// Frames past twice the range's length end it too. At its end (but a failed write) the last
// record's channel is stopped before the end is told, and nothing reaches the raw-data
// callback after. Whatever seek meets the end, no record link stays open after it: the other
// channels are closed on the range's switch timer once any switch under way is over, and a
// switch that opened a record while the end came closes it itself.
//
// Progress: at each key frame the written duration x 100 / the range's length, at most 99
// until the last record ends, then 100.
//
// Threads: media and notices on the stream library's threads, queries on application threads;
// the DownloadFile guards the writer; progress and flags are atomics.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "MultiStreamCollectionInterface.h"
#include "SDKWriteZRMDFile.h"
#include "DownloadFile.h"
#include "IStreamCollectionDownload.h"

namespace Ostrel {
namespace NorixSdk {

class MultiStreamCollectionDownload : public MultiStreamCollectionInterface, public IStreamCollectionDownload {
public:
    explicit MultiStreamCollectionDownload(const std::string& path);
    ~MultiStreamCollectionDownload() override;
    void closeOutputs() override { m_file.close(); }

    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    void statusHandler(const StreamChannel* channel, const StreamState& state) override;
    void cmdEndOfFileHandler(const StreamChannel* channel) override;
    // Only 8 (progress in percent) is served; other commands -705.
    int controlStream(int cmd, int64_t value, int64_t* out) override;
    // A seek of the range, as a playback's, until the download is over (its 12, or a failed
    // write): then -705 with kDownloadOver, and nothing is opened or told.
    int seekStream(int seekType, int64_t seconds, int64_t milliseconds) override;
    bool finished() const override { return m_file.over(); }
    // Nothing is told after the download's end (its 12, or a failed write): not a record a
    // seek met the end with, nor a report of a switch.
    bool endTold() const override { return m_file.over(); }
    // The end of the download (its end of file, a package far past it, a failed write): every
    // seek's wait ends, the current record's channel stops on this thread, every other one on
    // the switch timer (closeRecords).
    void stopStreamChannel() override {
        endWaits();
        MultiStreamCollectionInterface::stopStreamChannel();
        closeRecords();
    }
    // The record channels are playback channels.
    int collectionKind() const override { return KindPlayback; }
    void reportEndOfStream() override;
    void lastRecordEnded(const StreamChannel* channel) override;
    void streamEnding() override;

    void getDownloadDetail(uint64_t* sequence, uint64_t* time) override;
    bool openDownloadFile(uint64_t breakTime, uint32_t breakSequence) override;

protected:
    void channelClosed(const StreamChannel* channel) override;

private:
    // Under the file's lock: percent of the range written, -1 when the range has no length.
    int currentProgress(const SDKWriteZRMDFile& writer);

    DownloadFile m_file;
    std::atomic<bool> m_endOfFile{false};
    std::atomic<const StreamChannel*> m_endedChannel{nullptr};
    // The current channel whose failure was told (once per channel).
    std::atomic<const StreamChannel*> m_failedChannel{nullptr};
    std::atomic<const StreamChannel*> m_askedChannel{nullptr};
    // A failed write has closed the record channels (once).
    std::atomic<bool> m_closedAtFailure{false};
};

}  // namespace NorixSdk
}  // namespace Ostrel
