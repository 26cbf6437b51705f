#include "MultiStreamCollectionPlayback.h"

#include "SdkFrame.h"
#include "ViewerKitBinding.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

MultiStreamCollectionPlayback::MultiStreamCollectionPlayback(NORIX_HWND window)
    : MultiStreamCollectionInterface(window, true) {}

MultiStreamCollectionPlayback::~MultiStreamCollectionPlayback() { stopStream(); }

CmdResponse::ErrorInfo MultiStreamCollectionPlayback::stopStream() {
    // No credit call runs or starts from here on; only then do the channels stop.
    m_feed.stop();
    return MultiStreamCollectionInterface::stopStream();
}

void MultiStreamCollectionPlayback::stopSource() {
    // An application's stop meanwhile finds the channels stopped (or being stopped here); they
    // are deleted only after the player channel's stop, which waits for this notice to end.
    m_feed.stop();
    stopChannels();
}

void MultiStreamCollectionPlayback::flowWatch(bool reset, bool force) {
    const int player = playerChannel();
    // Without a player channel every record is asked for whole (see statusHandler).
    if (player < 0) return;
    // The current channel is held for the whole step: a switch or a new search may close it
    // meanwhile, and it is freed only once the step lets it go.
    m_feed.flow([this] { return currentRef(); }, player, reset, force, true);
}

// Also the body of the feed's credit timer.
void MultiStreamCollectionPlayback::poolCollectionProc() { flowWatch(false, false); }

void MultiStreamCollectionPlayback::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    if (!m_feed.take(package, false)) return;
    // What the sought channel sent before the seek is dropped; a record switched to by the
    // seek sends only what it was asked for after it.
    if (m_control.seeking.load() && channel == m_seekingChannel.load()) return;
    if (m_sourceEnded.load()) {
        if (channel == m_endedChannel.load()) return;
        m_sourceEnded.store(false);
        m_lastEnded.store(false);
    }
    // Only the current record's packages reach the application and the player.
    if (channel != current()) return;
    m_feed.deliver(package);
}

void MultiStreamCollectionPlayback::statusHandler(const StreamChannel* channel, const StreamState& state) {
    noteState(channel, state);
    const int number = int(state.streamState());
    if (number == StreamState::StreamState_Connected) {
        StreamChannel* c = current();
        if (!c || c != channel) return;
        // A channel that just became current gets a grant of its own: what the previous
        // record left of its grant was never going to arrive.
        const bool fresh = m_flowChannel.exchange(channel) != channel;
        if (playerChannel() < 0) {
            // No player to pace against: the whole record at once, as a download does.
            if (fresh) c->getStream(0xFFFFFFFFu);
        } else {
            flowWatch(true, fresh);
        }
    } else if (number == StreamState::StreamState_EndOfStream) {
        channelEnded(channel);
    } else if (isFailure(state)) {
        // The current record's link broke or its media stopped mid-play: told once (a broken
        // link may go on to report no data), what it sent plays out as a record's end would,
        // and the range goes on with the next record or ends. Not told after the end (the media
        // server may close the link behind its end of file, a record played again may fail).
        if (channel != current() || m_failedChannel.exchange(channel) == channel) return;
        if (!m_control.ended()) IStreamCollectionInterface::statusHandler(channel, state);
        cmdEndOfFileHandler(channel);
        channelFailed(channel);
    }
    // Other states of the record channels are not the application's.
}

void MultiStreamCollectionPlayback::cmdEndOfFileHandler(const StreamChannel* channel) {
    // A channel that is no longer current (left by a seek) ends nothing.
    if (channel != current()) return;
    m_endedChannel.store(channel);
    m_sourceEnded.store(true);
    // The end of a record that another one follows is a switch, not the end of playing.
    if (isLastRecord(channel)) m_lastEnded.store(true);
    m_control.end(sourceDone());
}

void MultiStreamCollectionPlayback::lastRecordEnded(const StreamChannel* channel) {
    // Its end of file came while the search was still under way (it could not tell then).
    if (m_sourceEnded.load() && channel == m_endedChannel.load()) {
        m_lastEnded.store(true);
        m_control.end(sourceDone());
    }
}

void MultiStreamCollectionPlayback::reportEndOfStream() {
    // The record that ended last was the last after all.
    if (m_sourceEnded.load()) {
        m_lastEnded.store(true);
        m_control.end(sourceDone());
        return;
    }
    // Nothing (more) to play: every record was refused, failed or went unanswered.
    m_control.endWith(PlaybackControl::Ending::NothingToPlay);
}

void MultiStreamCollectionPlayback::messageHandler(int playerChannel, int code) {
    m_control.playerMessage(playerChannel, code, sourceDone());
}

void MultiStreamCollectionPlayback::streamEnding() {
    // Before the end is told, whatever ended the range (endTold() holds already): a seek waiting
    // for an answer or a link on another thread returns now (-601), and one made from the end's
    // own callback or after it into the record the end came from is refused.
    endWaits();
}

int MultiStreamCollectionPlayback::seekStream(int seekType, int64_t seconds, int64_t milliseconds) {
    if (seekDeferred() && seekType == Kel::Protocol::ZRSSeek_ByTime) {
        // From a handler, or a callback of the handle, the switch timer seeks: it moves the
        // player once the record answered, and the record's connected report starts the credit
        // over.
        m_control.position.store(uint64_t(milliseconds));
        m_sourceEnded.store(false);
        m_lastEnded.store(false);
        return MultiStreamCollectionInterface::seekStream(seekType, seconds, milliseconds);
    }
    m_seekingChannel.store(current());
    m_control.position.store(uint64_t(milliseconds));
    {
        Base::LockGuard lk(m_seekLock);
        m_inSeek = true;
        m_playerMoved = false;
        m_control.seeking.store(true);
    }
    const int r = MultiStreamCollectionInterface::seekStream(seekType, seconds, milliseconds);
    bool moved;
    {
        // A seek that failed or was never answered lets packages pass again too.
        Base::LockGuard lk(m_seekLock);
        m_control.seeking.store(false);
        m_inSeek = false;
        moved = m_playerMoved;
    }
    // When the answer came on the media thread, which held what followed it, the player is
    // moved here, then gets those packages in order.
    m_feed.movePlayerAfterSeek();
    m_sourceEnded.store(false);
    m_lastEnded.store(false);
    if (r != 0) return r;  // recorded by the seek
    // Without a player the current record is already asked for whole (a record switched to
    // by the seek was asked when it became current).
    const int player = playerChannel();
    if (player >= 0) {
        // Not moved yet when the sought record is still being looked for.
        if (!moved) MultiStreamCollectionInterface::movePlayer(milliseconds);
        flowWatch(true, true);
    }
    return 0;
}

void MultiStreamCollectionPlayback::cmdSeekAckHandler(const StreamChannel* channel, bool ok) {
    // Only the answer of a seek inside the current record: a record switched to is sought
    // before it becomes current and sends nothing before.
    if (channel != m_seekingChannel.load()) return;
    Base::LockGuard lk(m_seekLock);
    if (!m_inSeek || !m_control.seeking.load()) return;
    if (ok && !m_playerMoved && playerChannel() >= 0) {
        // Moved by the seeking thread once the seek returns; what follows waits for it.
        m_feed.holdFromHere();
        m_playerMoved = true;
    }
    m_control.seeking.store(false);
}

void MultiStreamCollectionPlayback::movePlayer(int64_t ms) {
    Base::LockGuard lk(m_seekLock);
    if (!m_inSeek) {
        MultiStreamCollectionInterface::movePlayer(ms);
        return;
    }
    if (m_playerMoved) return;  // the seek's answer moved it
    // To the sought place to the millisecond (the record is sought in whole seconds).
    MultiStreamCollectionInterface::movePlayer(int64_t(m_control.position.load()));
    m_playerMoved = true;
}

int MultiStreamCollectionPlayback::controlStream(int cmd, int64_t value, int64_t* out) {
    const uint64_t length = rangeEnd() > rangeStart() ? rangeEnd() - rangeStart() : 0;
    const std::shared_ptr<StreamChannel> c = currentRef();
    return m_control.command(cmd, value, out, length, c.get());
}

void MultiStreamCollectionPlayback::channelClosed(const StreamChannel* channel) {
    // A channel made later at the same address is a new one.
    const StreamChannel* c = channel;
    m_flowChannel.compare_exchange_strong(c, nullptr);
    c = channel;
    m_endedChannel.compare_exchange_strong(c, nullptr);
    c = channel;
    m_seekingChannel.compare_exchange_strong(c, nullptr);
    c = channel;
    m_failedChannel.compare_exchange_strong(c, nullptr);
}

}  // namespace NorixSdk
}  // namespace Ostrel
