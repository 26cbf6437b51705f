#include "StreamCollectionPlayback.h"

#include <cstdio>

#include "Base/Time.h"
#include "MediaHandlerScope.h"
#include "SdkFrame.h"
#include "SdkTestHooks.h"
#include "ViewerKitBinding.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

namespace {
// How long a seek waits for the media server's answer, from the application or from a handler.
constexpr unsigned kSeekWaitMs = 10000;
}  // namespace

StreamCollectionPlayback::StreamCollectionPlayback(NORIX_HWND window) : SingleStreamCollectionInterface(window, true) {}

StreamCollectionPlayback::~StreamCollectionPlayback() { stopStream(); }

CmdResponse::ErrorInfo StreamCollectionPlayback::stopStream() {
    {
        // A stop of the source under way ends first; none starts after this.
        std::lock_guard<std::mutex> lk(m_sourceLock);
        m_sourceStopped = true;
    }
    // No credit call and no seek's wait runs or starts from here on; only then does the
    // channel go. (A call of the seek's wait under way is in no wait of its own: a seek from
    // the callback it tells is sent without waiting.)
    m_feed.stop();
    stopSeekWait(true);
    return SingleStreamCollectionInterface::stopStream();
}

void StreamCollectionPlayback::stopSource() {
    std::lock_guard<std::mutex> lk(m_sourceLock);
    if (m_sourceStopped) return;
    m_sourceStopped = true;
    m_feed.stop();
    // The playback stopped for good: a seek's wait running out tells nothing more.
    stopSeekWait(false);
    // Stopped, not deleted: the application's stop deletes it.
    if (m_channel) m_channel->stop();
}

uint64_t StreamCollectionPlayback::durationSeconds() {
    if (!m_channel) return 0;
    // The channel gives the record's times in ms.
    const uint64_t start = m_channel->startTime(), end = m_channel->endTime();
    return end > start ? (end - start) / 1000 : 0;
}
void StreamCollectionPlayback::flowControl(bool reset, bool force) {
    if (m_wholeStream.load()) return;
    const int channel = m_playerChannel.load();
    // More credit only for a direct source.
    const bool direct = m_channel && m_channel->Type() == MediaDock::StreamCollection::ColltionType_Direct;
    m_feed.flow([this] { return m_channel; }, channel, reset, force, direct);
}

// Also the body of the feed's credit timer.
void StreamCollectionPlayback::poolCollectionProc() { flowControl(false, false); }

void StreamCollectionPlayback::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    // Packages from the old place are dropped while a seek waits for its answer.
    if (!m_feed.take(package, true)) return;
    m_sourceEnded.store(false);
    m_feed.deliver(package);
}
void StreamCollectionPlayback::statusHandler(const StreamChannel* channel, const StreamState& state) {
    const int number = int(state.streamState());
    if (number == StreamState::StreamState_Connected) {
        // Told before the record is asked for: what the record brings (its end among it) comes
        // after its connection; an application slow over it holds its own record back.
        IStreamCollectionInterface::statusHandler(channel, state);
        if (m_playerChannel.load() < 0 && m_channel) {
            // No player to pace against: the whole record at once, as a download does.
            m_wholeStream.store(true);
            m_channel->getStream(0xFFFFFFFFu);
        } else {
            flowControl(true, false);
        }
        return;
    }
    if (number == StreamState::StreamState_EndOfStream) {
        cmdEndOfFileHandler(channel);
        return;
    }
    // Nothing reaches the application after the end (the platform may close the stream behind
    // its end of file).
    if (m_control.ended()) return;
    IStreamCollectionInterface::statusHandler(channel, state);
}

void StreamCollectionPlayback::cmdEndOfFileHandler(const StreamChannel* channel) {
    {
        std::lock_guard<std::mutex> lk(m_seekLock);
        // A seek waiting on the timer for its answer is over with the stream: nothing of it is
        // told once its wait runs out (seekWaitOver).
        m_streamEnded = true;
        // A seek given up is being told right now: its thread tells the end after it.
        if (m_tellingNoData) {
            m_endHeld = true;
            return;
        }
    }
    sourceEnded();
}

void StreamCollectionPlayback::streamEnding() {
    // The end of the playback (played to its end, or for want of video, or its player lost): a
    // seek waiting for its answer on another thread returns now (-601), and none is sent from
    // here on, whatever thread makes it. Between the media server's end of file and the played
    // end, a seek is still sent and answered: the player may have much of the record left to play.
    if (m_channel) m_channel->endSeeks();
}

void StreamCollectionPlayback::sourceEnded() {
    m_sourceEnded.store(true);
    m_control.end(true);
}

void StreamCollectionPlayback::messageHandler(int playerChannel, int code) {
    m_control.playerMessage(playerChannel, code, m_sourceEnded.load());
}

int StreamCollectionPlayback::seekStream(int seekType, int64_t /*seconds*/, int64_t milliseconds) {
    if (!m_channel) return record(kNoObject);
    // Numbered before the flag is raised: a wait running out for an earlier seek sees the
    // number move and leaves this seek's flag alone.
    const uint64_t number = ++m_seeks;
    m_control.position.store(uint64_t(milliseconds));
    // From a callback of the handle (whichever thread runs it) or from any stream handler: sent
    // without waiting for the answer. A handler's thread may carry that very answer; and a
    // callback may be the one a stop waits for (one told by the seek's own wait: its timer),
    // which must not wait out a seek's wait.
    const bool noWait = MediaHandlerScope::inside() || calledFromCallback();
    // Packages from the old place are dropped until the answer: the media server goes on from
    // the sought place right behind it, on the same link, under the grant it holds, so the
    // player is moved and emptied when the answer comes in that order (seekAnswered), not
    // once this thread wakes up, by which time much of the sought data may already be in it.
    m_control.seeking.store(true);
    m_seekNoWait.store(noWait);
    // The media server is told the sought point in absolute seconds: the record's start (in ms
    // since 1970) plus the offset; the player below is moved in milliseconds.
    const uint64_t offsetSeconds = uint64_t(milliseconds < 0 ? 0 : milliseconds) / 1000;
    const unsigned waitMs = SdkTestHooks::instance()->recordWaitMs(kSeekWaitMs);
    if (noWait) {
        // Until the answer the packages from the old place are dropped; the answer lets the new
        // ones through. The seek's wait is kept all the same, on a timer: an answer that does
        // not come within it gives the seek up (seekWaitOver), unless the stream ended.
        const CmdResponse::ErrorInfo sent = m_channel->sendSeekCmd(MediaDock::ZRSSeekType(seekType),
                                                                   m_channel->startTime() / 1000 + offsetSeconds, 0);
        if (!sent.ok()) {
            seekAnswered(false);
            return record(sent.signedCode(), sent.text);
        }
        startSeekWait(number, waitMs);
        return 0;
    }
    const CmdResponse::ErrorInfo e = m_channel->sendSeekCmd(MediaDock::ZRSSeekType(seekType),
                                                            m_channel->startTime() / 1000 + offsetSeconds, waitMs);
    // A seek that failed or was never answered lets packages pass again too.
    seekAnswered(false);
    m_feed.movePlayerAfterSeek();
    if (!e.ok()) return record(e.signedCode(), e.text);
    flowControl(true, true);
    return 0;
}

void StreamCollectionPlayback::startSeekWait(uint64_t number, unsigned waitMs) {
    std::lock_guard<std::mutex> lk(m_seekWaitLock);
    if (m_seekWaitStopped) return;
    // A later seek replaces the wait of the one before.
    m_seekWait.start(Base::Timer::Callback(&StreamCollectionPlayback::seekWaitOver, this), waitMs, 0,
                     static_cast<unsigned long>(number));
}

void StreamCollectionPlayback::stopSeekWait(bool wait) {
    {
        std::lock_guard<std::mutex> lk(m_seekWaitLock);
        m_seekWaitStopped = true;
    }
    m_seekWait.stop(wait);
}

void StreamCollectionPlayback::seekWaitOver(unsigned long number) {
    const auto owner = hold();
    if (!owner) return;
    SdkTestHooks::instance()->run(SdkTestHooks::SeekWaitCall, playHandle(), number);
    {
        std::lock_guard<std::mutex> lk(m_seekLock);
        // Answered meanwhile, or a later seek decides.
        if (!m_control.seeking.load() || m_seeks.load() != uint64_t(number)) return;
        // Given up: the packages flow again from wherever the media server sends.
        m_control.seeking.store(false);
        // Over with the stream's end (a seek whose wait started beside it): nothing is told
        // after the end.
        if (m_streamEnded) return;
        // An end that comes while this is told waits for it (cmdEndOfFileHandler).
        m_tellingNoData = true;
    }
    // What was dropped meanwhile came under the grant the player's credit still counts as
    // open: the credit starts over, as after a seek from the application.
    flowControl(true, true);
    // Told as a range tells a seek left unanswered: no data from the sought place within the
    // seek's wait. After the lock: the callback may seek again.
    const unsigned waitMs = SdkTestHooks::instance()->recordWaitMs(kSeekWaitMs);
    StreamState::StreamStateParam p;
    p.noDataSince = (Base::Time::getSystemMilliSecond() - waitMs) / 1000 * 1000;
    char text[64];
    std::snprintf(text, sizeof text, "在%u秒内无视频数据", (waitMs + 999) / 1000);
    IStreamCollectionInterface::statusHandler(nullptr, StreamState(StreamState::StreamState_RecordNoData, p, text));
    bool endHeld;
    {
        std::lock_guard<std::mutex> lk(m_seekLock);
        m_tellingNoData = false;
        endHeld = m_endHeld;
        m_endHeld = false;
    }
    if (endHeld) sourceEnded();
}

void StreamCollectionPlayback::cmdSeekAckHandler(const StreamChannel* channel, bool ok) {
    if (channel == m_channel) seekAnswered(ok);
}

void StreamCollectionPlayback::seekAnswered(bool ok) {
    // On the media thread (the answer) or the seeking thread (no answer): no player call here.
    // The packages that follow the answer are from the sought place; they are held back until
    // the seeking thread has moved and emptied the player (the feed's movePlayerAfterSeek).
    std::lock_guard<std::mutex> lk(m_seekLock);
    if (!m_control.seeking.load()) return;
    // A seek sent without waiting has no thread to move the player and hand held packages over:
    // nothing is held back for it.
    if (ok && m_playerChannel.load() >= 0 && !m_seekNoWait.load()) m_feed.holdFromHere();
    m_control.seeking.store(false);
}

int StreamCollectionPlayback::controlStream(int cmd, int64_t value, int64_t* out) {
    return m_control.command(cmd, value, out, durationSeconds(), m_channel);
}

}  // namespace NorixSdk
}  // namespace Ostrel
