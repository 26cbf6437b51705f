#include "StreamCollectionDownload.h"

#include <cstdint>

#include "Base/Log.h"
#include "SdkFrame.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

StreamCollectionDownload::StreamCollectionDownload(const std::string& path)
    : SingleStreamCollectionInterface(0, true), m_file(path, *this) {}

StreamCollectionDownload::~StreamCollectionDownload() {
    // After the stop no handler runs; only then are the files closed (and deleted when
    // nothing was written).
    stopStream();
    closeOutputs();
}

int StreamCollectionDownload::progressOf(uint64_t frameBytes, uint64_t durationSeconds, uint64_t fileSize,
                                         uint64_t startMs, uint64_t endMs) {
    uint64_t percent;
    if (fileSize != 0) {
        percent = frameBytes * 100 / fileSize;
    } else {
        const uint64_t range = endMs > startMs ? (endMs - startMs) / 1000 : 0;
        if (range == 0) return -1;
        percent = uint64_t(uint32_t(durationSeconds)) * 100 / range;
    }
    return percent >= 100 ? 99 : int(percent);
}

int StreamCollectionDownload::currentProgress(const SDKWriteZRMDFile& writer) {
    if (!m_channel) return -1;
    return progressOf(writer.frameBytes(), writer.duration(), m_channel->fileSize(), m_channel->startTime(),
                      m_channel->endTime());
}

bool StreamCollectionDownload::openDownloadFile(uint64_t breakTime, uint32_t breakSequence) {
    return m_file.open(breakTime, breakSequence, [&](uint64_t) {
        // The stream channel asks the media server to start at this key frame.
        m_breakSequence = breakSequence;
        m_breakTime = breakTime;
    });
}

void StreamCollectionDownload::getDownloadDetail(uint64_t* sequence, uint64_t* time) {
    m_file.detail(sequence, time);
}

void StreamCollectionDownload::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    // Nothing after the end: the stream is being stopped.
    if (m_file.ended()) return;
    if (!m_endOfFile.load() && m_channel) {
        DownloadFile::Extent extent;
        const uint64_t start = m_channel->startTime(), end = m_channel->endTime();
        extent.rangeMs = start != 0 && end > start ? end - start : 0;
        extent.fileSize = m_channel->fileSize();
        // A package far past the record ends the download; it is not the application's either.
        if (m_file.take(package, extent, [this](const SDKWriteZRMDFile& w) { return currentProgress(w); }, "download")) {
            cmdEndOfFileHandler(channel);
            return;
        }
    }
    IStreamCollectionInterface::streamHandler(channel, package);
}

void StreamCollectionDownload::statusHandler(const StreamChannel* channel, const StreamState& state) {
    // The end of the record is reported once, by cmdEndOfFileHandler's rules.
    if (state.streamState() == StreamState::StreamState_EndOfStream) return;
    SingleStreamCollectionInterface::statusHandler(channel, state);
}

void StreamCollectionDownload::cmdEndOfFileHandler(const StreamChannel*) {
    if (m_endOfFile.exchange(true)) return;
    m_file.end();
}

int StreamCollectionDownload::streamState(int* out) {
    if (!m_file.ended()) return SingleStreamCollectionInterface::streamState(out);
    *out = int(StreamState::StreamState_EndOfStream);
    return 0;
}

int StreamCollectionDownload::seekStream(int, int64_t, int64_t) {
    return record(kNotSupported, m_file.over() ? kDownloadOver : "a download of one record cannot be sought");
}

int StreamCollectionDownload::controlStream(int cmd, int64_t value, int64_t* out) {
    if (cmd != NORIX_PLAYBACK_GET_PROGRESS) return IStreamCollectionInterface::controlStream(cmd, value, out);
    return m_file.progressCommand(out, [this](const SDKWriteZRMDFile& w) {
        if (!m_channel) return -1;
        // Once more, from what was written so far, with the rule that has data behind it.
        const uint64_t size = m_channel->fileSize(), bytes = w.frameBytes();
        const uint64_t duration = w.duration();
        if (size != 0 && bytes != 0) return progressOf(bytes, duration, size, 0, 0);
        if (duration != 0) return progressOf(bytes, duration, 0, m_channel->startTime(), m_channel->endTime());
        return -1;
    });
}

}  // namespace NorixSdk
}  // namespace Ostrel
