#pragma once

// Record download: the play handle of NORIX_SDK_StartDownload and
// NORIX_SDK_StartDownloadByBrokenPos. The collection asks its download channel for the whole
// record, writes every package into a ZRMD record file (SDKWriteZRMDFile), reports progress in
// percent and reports the end through the status callback:
//   - 12 "视频流结束" (code 0) at the end of file when something was written;
//   - 2 "无有效视频数据" (code 4117) at the end of file when nothing was (no files remain);
//   - 2 "IO异常" (code -901) as soon as a write fails (a full disk): writing stops there, the
//     files keep every whole record written before, and the end of file reports nothing more;
//   - 2 (code -201) at the end of file of a resumed download whose break key frame never came:
//     nothing was appended, the files are as the earlier run left them up to that key frame.
// The stream library's own end-of-stream state is not passed on: the end is reported once,
// by the rules above.
//
// The download keeps every frame the media server sends for the record, also those that run
// past the listed stop (listings give whole seconds). A media server that goes on sending far
// past the record is not followed: a package past twice the requested range's frames (by count
// and rate) or, with no range, past twice the record's size ends the download as the end of
// file does (NORIX_SDK_STATE_END_OF_PLAYBACK, the files complete up to there).
//
// The end of the download (its end of file, or such a package) ends its stream: the channel is
// stopped (its connection closed) before the end state is told, and from then on nothing more
// reaches the raw-data callback; the stream state reads 12. A failed write ends the writing
// only: the stream goes on to its end of file.
//
// Progress (NORIX_SDK_GetDownloadPos): at each key frame, frame bytes x 100 / file size when the
// media server told the file size, else the written duration x 100 / the record's length; at
// most 99 until the end of file, then 100 (a failed download keeps its last value).
//
// Resume: getDownloadDetail gives the last key frame written (sequence number, time in s); a
// later download opened with that pair (openDownloadFile) cuts the files right behind that key
// frame, asks the media server to start there, drops everything up to that key frame again and
// appends behind it, so the files end up as those of an uninterrupted download.
//
// Threads: the media and end-of-file handlers run on the stream library's thread; the queries
// on application threads. The DownloadFile guards the writer (one uncontended lock per
// package); progress and the end flags are atomics.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Base/Log.h"
#include "Base/ThreadAnnotations.h"
#include "DownloadFile.h"
#include "IStreamCollectionDownload.h"
#include "SDKWriteZRMDFile.h"
#include "SdkFrame.h"
#include "SingleStreamCollectionInterface.h"

namespace Ostrel {
namespace NorixSdk {

class StreamCollectionDownload : public SingleStreamCollectionInterface, public IStreamCollectionDownload {
public:
    explicit StreamCollectionDownload(const std::string& path);
    ~StreamCollectionDownload() override;
    void closeOutputs() override { m_file.close(); }

    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    void statusHandler(const StreamChannel* channel, const StreamState& state) override;
    void cmdEndOfFileHandler(const StreamChannel* channel) override;
    // Only 8 (progress in percent) is served; other commands -705.
    int controlStream(int cmd, int64_t value, int64_t* out) override;
    // A record downloaded is never sought: -705, after the end with kDownloadOver.
    int seekStream(int seekType, int64_t seconds, int64_t milliseconds) override;
    int collectionKind() const override { return KindDownload; }

    // 12 once the download ended (its stream is stopped then), else the channel's state.
    int streamState(int* out) override;

    void getDownloadDetail(uint64_t* sequence, uint64_t* time) override;
    bool openDownloadFile(uint64_t breakTime, uint32_t breakSequence) override;

    // Percent from the writer's totals and the channel's file size or record length (ms);
    // 0 when neither is known, at most 99.
    static int progressOf(uint64_t frameBytes, uint64_t durationSeconds, uint64_t fileSize, uint64_t startMs,
                          uint64_t endMs);

private:
    // Under the file's lock: the progress from the writer's totals.
    int currentProgress(const SDKWriteZRMDFile& writer);

    DownloadFile m_file;
    std::atomic<bool> m_endOfFile{false};
};

}  // namespace NorixSdk
}  // namespace Ostrel
