#include "MultiRecordDownload.h"

#include "Base/Log.h"
#include "SdkFrame.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

MultiStreamCollectionDownload::MultiStreamCollectionDownload(const std::string& path)
    : MultiStreamCollectionInterface(0, false), m_path(path) {}

MultiStreamCollectionDownload::~MultiStreamCollectionDownload() {
    // After the stop no handler runs; only then are the files closed (and deleted when
    // nothing was written).
    stopStream();
    std::lock_guard<std::mutex> lk(m_writerLock);
    m_writer.closeFile();
}

bool MultiStreamCollectionDownload::openDownloadFile(uint64_t breakTime, uint32_t breakSequence) {
    std::lock_guard<std::mutex> lk(m_writerLock);
    if (breakTime != 0 && breakSequence != 0) {
        if (!m_writer.setBrokenPos(m_path, breakSequence, breakTime)) return false;
        // The search skips the records that end before the break and tells the one holding it.
        setBrokenPos(breakSequence, breakTime);
    }
    const CmdResponse::ErrorInfo e = m_writer.createDownloadFile(m_path);
    if (!e.ok()) Base::logerror("download %s: %s\n", m_path.c_str(), e.text.c_str());
    return e.ok();
}

void MultiStreamCollectionDownload::getDownloadDetail(uint64_t* sequence, uint64_t* time) {
    std::lock_guard<std::mutex> lk(m_writerLock);
    *sequence = m_writer.lastKeySequence();
    *time = m_writer.lastKeyTime();
}

int MultiStreamCollectionDownload::currentProgress() {
    const uint64_t range = rangeEnd() > rangeStart() ? rangeEnd() - rangeStart() : 0;
    if (range == 0) return -1;
    const uint64_t percent = uint64_t(uint32_t(m_writer.duration())) * 100 / range;
    return percent >= 100 ? 99 : int(percent);
}

void MultiStreamCollectionDownload::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    // Only the current record is written: a record left behind by a seek or a new search may
    // still be sending.
    if (channel != current()) return;
    if (channel != m_endedChannel.load()) m_endOfFile.store(false);
    MultiStreamCollectionInterface::streamHandler(channel, package);
    if (package->size() < MediaPackage::HeaderSize || m_endOfFile.load() || m_failed.load()) return;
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
    if (failedNow) raiseEnd(2, StreamCollectionDownload::kWriteFailedCode, getSdkErrorText(StreamCollectionDownload::kWriteFailedCode));
}

void MultiStreamCollectionDownload::statusHandler(const StreamChannel* channel, const StreamState& state) {
    switch (state.streamState()) {
    case StreamState::StreamState_Connected: {
        StreamChannel* c = current();
        if (!c || c != channel) return;
        // Every record as fast as its channel delivers it, asked for once; the application
        // hears of each record's connection once (the switch's report or the channel's own,
        // whichever comes first).
        if (m_askedChannel.exchange(channel) == channel) return;
        c->getStream(0xFFFFFFFFu);
        IStreamCollectionInterface::statusHandler(channel, state);
        return;
    }
    case StreamState::StreamState_EndOfStream:
        channelEnded(channel);
        return;
    default:
        IStreamCollectionInterface::statusHandler(channel, state);
        return;
    }
}

void MultiStreamCollectionDownload::cmdEndOfFileHandler(const StreamChannel* channel) {
    if (channel != current()) return;
    m_endedChannel.store(channel);
    m_endOfFile.store(true);
    // The end of a record that another one follows: the switch goes on to it.
    if (isLastRecord(channel)) finish();
}

void MultiStreamCollectionDownload::lastRecordEnded(const StreamChannel* channel) {
    // Its end of file came while the search was still under way (it could not tell then).
    if (m_endOfFile.load() && channel == m_endedChannel.load()) finish();
}

void MultiStreamCollectionDownload::reportEndOfStream() {
    // A record ended while the search was still under way, and it was the last after all.
    if (m_endOfFile.load()) {
        finish();
        return;
    }
    // Nothing to download: the one end of this download.
    if (m_endRaised.exchange(true)) return;
    MultiStreamCollectionInterface::reportEndOfStream();
}

void MultiStreamCollectionDownload::finish() {
    StreamCollectionDownload::End end;
    {
        std::lock_guard<std::mutex> lk(m_writerLock);
        if (m_failed.load()) return;  // reported when the write failed
        end = StreamCollectionDownload::endOf(m_writer);
        if (!m_writer.resumePending()) m_progress.store(100);
    }
    raiseEnd(end.state, end.code, end.text);
}

void MultiStreamCollectionDownload::raiseEnd(int state, int code, const char* text) {
    if (m_endRaised.exchange(true)) return;
    raiseResult(state, code, text);
}

int MultiStreamCollectionDownload::controlStream(int cmd, int64_t value, int64_t* out) {
    if (cmd != 8) return IStreamCollectionInterface::controlStream(cmd, value, out);
    if (!out) return record(kBadParam);
    if (m_progress.load() == 0) {
        std::lock_guard<std::mutex> lk(m_writerLock);
        if (m_progress.load() == 0 && m_writer.duration() != 0) {
            const int p = currentProgress();
            if (p > 0) m_progress.store(p);
        }
    }
    *out = m_progress.load();
    return 0;
}

}  // namespace NorixSdk
}  // namespace Ostrel
