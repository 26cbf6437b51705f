#include "MultiStreamCollectionDownload.h"

#include "Base/Log.h"
#include "SdkFrame.h"
#include "SdkTestHooks.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

MultiStreamCollectionDownload::MultiStreamCollectionDownload(const std::string& path)
    : MultiStreamCollectionInterface(0, false), m_file(path, *this) {}

MultiStreamCollectionDownload::~MultiStreamCollectionDownload() {
    // After the stop no handler runs; only then are the files closed (and deleted when
    // nothing was written).
    stopStream();
    closeOutputs();
}

bool MultiStreamCollectionDownload::openDownloadFile(uint64_t breakTime, uint32_t breakSequence) {
    return m_file.open(breakTime, breakSequence, [&](uint64_t recordBegan) {
        // The search skips the records that end before the break and tells the one holding it;
        // where that record began tells whether it may be one ending in the break's second.
        setBrokenPos(breakSequence, breakTime, recordBegan);
    });
}

void MultiStreamCollectionDownload::getDownloadDetail(uint64_t* sequence, uint64_t* time) {
    m_file.detail(sequence, time);
}

int MultiStreamCollectionDownload::currentProgress(const SDKWriteZRMDFile& writer) {
    const uint64_t range = rangeEnd() > rangeStart() ? rangeEnd() - rangeStart() : 0;
    if (range == 0) return -1;
    const uint64_t percent = uint64_t(uint32_t(writer.duration())) * 100 / range;
    return percent >= 100 ? 99 : int(percent);
}

void MultiStreamCollectionDownload::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    // Only the current record is written: a record left behind by a seek or a new search may
    // still be sending. Nothing after the end: the stream is being stopped.
    if (m_file.ended() || channel != current()) return;
    if (channel != m_endedChannel.load()) m_endOfFile.store(false);
    if (!m_endOfFile.load() && !m_file.failed()) {
        DownloadFile::Extent extent;
        extent.rangeMs = rangeEnd() > rangeStart() ? (rangeEnd() - rangeStart()) * 1000 : 0;
        // A package far past the range ends the download; it is not the application's either.
        if (m_file.take(package, extent, [this](const SDKWriteZRMDFile& w) { return currentProgress(w); },
                        "multi-record download")) {
            m_endOfFile.store(true);
            m_file.end();
            return;
        }
        // The write failed (told already): the download is over, and its record links go.
        if (m_file.failed() && !m_closedAtFailure.exchange(true)) {
            stopStreamChannel();
            return;
        }
    }
    MultiStreamCollectionInterface::streamHandler(channel, package);
}

void MultiStreamCollectionDownload::statusHandler(const StreamChannel* channel, const StreamState& state) {
    noteState(channel, state);
    switch (state.streamState()) {
    case StreamState::StreamState_Connected: {
        StreamChannel* c = current();
        // After the end nothing is told: a record opened beside it is not the application's.
        if (!c || c != channel || m_file.over()) return;
        // Every record as fast as its channel delivers it, asked for once; the application
        // hears of each record's connection once (the switch's report or the channel's own,
        // whichever comes first), and before the record is asked for: what the record brings,
        // its end and the download's end among it, is told after its connection.
        if (m_askedChannel.exchange(channel) == channel) return;
        IStreamCollectionInterface::statusHandler(channel, state);
        c->getStream(0xFFFFFFFFu);
        return;
    }
    case StreamState::StreamState_EndOfStream:
        channelEnded(channel);
        return;
    default:
        // The record ahead is not the application's yet (a stream that cannot be opened is
        // told once, when the range comes to its record; one that broke while it waited is
        // opened again then).
        if (channel != current()) return;
        // A current record that failed stops the download there (it can be resumed from its
        // break); it is told once, though a broken link may go on to report no data.
        if (isFailure(state) && m_failedChannel.exchange(channel) == channel) return;
        IStreamCollectionInterface::statusHandler(channel, state);
        return;
    }
}

void MultiStreamCollectionDownload::cmdEndOfFileHandler(const StreamChannel* channel) {
    if (channel != current()) return;
    m_endedChannel.store(channel);
    m_endOfFile.store(true);
    // The end of a record that another one follows: the switch goes on to it.
    if (isLastRecord(channel)) {
        SdkTestHooks::instance()->run(SdkTestHooks::DownloadEnd, playHandle(), 0);
        m_file.end();
    }
}

void MultiStreamCollectionDownload::lastRecordEnded(const StreamChannel* channel) {
    SdkTestHooks::instance()->run(SdkTestHooks::DownloadEnd, playHandle(), 1);
    // Its end of file came while the search was still under way (it could not tell then).
    if (m_endOfFile.load() && channel == m_endedChannel.load()) m_file.end();
}

void MultiStreamCollectionDownload::reportEndOfStream() {
    // A record ended while the search was still under way, and it was the last after all.
    if (m_endOfFile.load()) {
        m_file.end();
        return;
    }
    // Nothing (more) to download: every record was refused, failed or went unanswered.
    m_file.tell(NORIX_SDK_STATE_END_OF_PLAYBACK, 0, "EndOfStream");
}

void MultiStreamCollectionDownload::streamEnding() {
    // Before the end is told, whatever ended the download (finished() holds already, so no
    // switch opens a record from here on): a seek waiting for an answer or a link on another
    // thread returns now.
    endWaits();
}

void MultiStreamCollectionDownload::channelClosed(const StreamChannel* channel) {
    // A channel made later at the same address is a new one.
    const StreamChannel* c = channel;
    m_askedChannel.compare_exchange_strong(c, nullptr);
    c = channel;
    m_endedChannel.compare_exchange_strong(c, nullptr);
    c = channel;
    m_failedChannel.compare_exchange_strong(c, nullptr);
}

int MultiStreamCollectionDownload::seekStream(int seekType, int64_t seconds, int64_t milliseconds) {
    // Checked before anything of the range moves: an ended download stays as it ended.
    if (m_file.over()) return record(kNotSupported, kDownloadOver);
    SdkTestHooks::instance()->run(SdkTestHooks::RangeSeekStep, playHandle(), 0);
    return MultiStreamCollectionInterface::seekStream(seekType, seconds, milliseconds);
}

int MultiStreamCollectionDownload::controlStream(int cmd, int64_t value, int64_t* out) {
    if (cmd != NORIX_PLAYBACK_GET_PROGRESS) return IStreamCollectionInterface::controlStream(cmd, value, out);
    return m_file.progressCommand(
        out, [this](const SDKWriteZRMDFile& w) { return w.duration() != 0 ? currentProgress(w) : -1; });
}

}  // namespace NorixSdk
}  // namespace Ostrel
