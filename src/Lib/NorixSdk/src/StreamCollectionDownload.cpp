#include "StreamCollectionDownload.h"

#include "Base/Log.h"
#include "SdkFrame.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

StreamCollectionDownload::StreamCollectionDownload(const std::string& path)
    : SingleStreamCollectionInterface(0, true), m_path(path) {}

StreamCollectionDownload::~StreamCollectionDownload() {
    // After the stop no handler runs; only then are the files closed (and deleted when
    // nothing was written).
    stopStream();
    std::lock_guard<std::mutex> lk(m_writerLock);
    m_writer.closeFile();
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

int StreamCollectionDownload::currentProgress() {
    if (!m_channel) return -1;
    return progressOf(m_writer.frameBytes(), m_writer.duration(), m_channel->fileSize(), m_channel->startTime(),
                      m_channel->endTime());
}

bool StreamCollectionDownload::openDownloadFile(uint64_t breakTime, uint32_t breakSequence) {
    std::lock_guard<std::mutex> lk(m_writerLock);
    if (breakTime != 0 && breakSequence != 0) {
        if (!m_writer.setBrokenPos(m_path, breakSequence, breakTime)) return false;
        // The stream channel asks the media server to start at this key frame.
        m_breakSequence = breakSequence;
        m_breakTime = breakTime;
    }
    const CmdResponse::ErrorInfo e = m_writer.createDownloadFile(m_path);
    if (!e.ok()) Base::logerror("download %s: %s\n", m_path.c_str(), e.text.c_str());
    return e.ok();
}

void StreamCollectionDownload::getDownloadDetail(uint64_t* sequence, uint64_t* time) {
    std::lock_guard<std::mutex> lk(m_writerLock);
    *sequence = m_writer.lastKeySequence();
    *time = m_writer.lastKeyTime();
}

void StreamCollectionDownload::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    IStreamCollectionInterface::streamHandler(channel, package);
    if (package->size() < MediaPackage::HeaderSize || m_endOfFile.load()) return;
    const uint8_t type = package->getFrameType();
    const bool key = type == MediaPackage::FrameKey || type == MediaPackage::FrameKeyPart;
    bool failedNow = false;
    {
        std::lock_guard<std::mutex> lk(m_writerLock);
        m_writer.writePackage(package);
        if (m_writer.failed()) {
            failedNow = !m_failed.exchange(true);
        } else if (key) {
            const int p = currentProgress();
            if (p >= 0) m_progress.store(p);
        }
    }
    // Outside the lock: the callback may ask for the download's position or detail.
    if (failedNow) raiseEnd(2, kWriteFailedCode, getSdkErrorText(kWriteFailedCode));
}

void StreamCollectionDownload::statusHandler(const StreamChannel* channel, const StreamState& state) {
    // The end of the record is reported once, by cmdEndOfFileHandler's rules.
    if (state.streamState() == StreamState::StreamState_EndOfStream) return;
    SingleStreamCollectionInterface::statusHandler(channel, state);
}

void StreamCollectionDownload::cmdEndOfFileHandler(const StreamChannel*) {
    if (m_endOfFile.exchange(true)) return;
    int state, code;
    const char* text;
    {
        std::lock_guard<std::mutex> lk(m_writerLock);
        if (m_failed.load()) return;  // reported when the write failed
        if (m_writer.resumePending()) {
            // The media server never sent the key frame the download was to go on behind:
            // nothing was appended, and a finished download would be a lie.
            state = 2;
            code = kBreakNotFoundCode;
            text = "断点续传，未在源文件中找到断点续传点";
        } else if (m_writer.duration() != 0 || m_writer.frameBytes() != 0) {
            m_progress.store(100);
            state = 12;
            code = 0;
            text = "视频流结束";
        } else {
            m_progress.store(100);
            state = 2;
            code = kNoVideoCode;
            text = "无有效视频数据";
        }
    }
    raiseEnd(state, code, text);
}

void StreamCollectionDownload::raiseEnd(int state, int code, const char* text) {
    if (m_endRaised.exchange(true)) return;
    raiseResult(state, code, text);
}

int StreamCollectionDownload::controlStream(int cmd, int64_t value, int64_t* out) {
    if (cmd != 8) return IStreamCollectionInterface::controlStream(cmd, value, out);
    if (!out) return record(kBadParam);
    if (m_progress.load() == 0) {
        std::lock_guard<std::mutex> lk(m_writerLock);
        if (m_channel && m_progress.load() == 0) {
            // Once more, from what was written so far, with the rule that has data behind it.
            const uint64_t size = m_channel->fileSize(), bytes = m_writer.frameBytes();
            const uint64_t duration = m_writer.duration();
            int p = -1;
            if (size != 0 && bytes != 0)
                p = progressOf(bytes, duration, size, 0, 0);
            else if (duration != 0)
                p = progressOf(bytes, duration, 0, m_channel->startTime(), m_channel->endTime());
            if (p > 0) m_progress.store(p);
        }
    }
    *out = m_progress.load();
    return 0;
}

}  // namespace NorixSdk
}  // namespace Ostrel
