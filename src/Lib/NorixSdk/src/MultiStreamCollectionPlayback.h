#pragma once

#include <atomic>
#include <cstdint>

#include "Base/ThreadAnnotations.h"
#include "MultiStreamCollectionInterface.h"
#include "PlaybackControl.h"
#include "PlaybackFeed.h"

namespace Ostrel {
namespace NorixSdk {

// The playback of a range of records: its play control and the feed of its player
// (PlaybackFeed), shared with the playback of one record; the seek across records; its one end,
// decided by the play control whatever ended it: played (the last record's source ended and the
// player played it out), for want of video, nothing left to play (the locate or a switch found
// no record after the ones refused, failed or unanswered), the player's worker lost. Every end
// is the played end's kind of end: every seek's wait ends, a seek into the record the end came
// from is refused (-601), nothing is told after it; a seek to another of its records plays from
// there, telling nothing.
class MultiStreamCollectionPlayback : public MultiStreamCollectionInterface {
public:
    explicit MultiStreamCollectionPlayback(NORIX_HWND window);
    ~MultiStreamCollectionPlayback() override;
    CmdResponse::ErrorInfo stopStream() override;
    void stopSource() override;

    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    void statusHandler(const StreamChannel* channel, const StreamState& state) override;
    void cmdEndOfFileHandler(const StreamChannel* channel) override;
    void cmdProgressHandler(const StreamChannel*, unsigned) override {}
    void poolCollectionProc() override;
    int controlStream(int cmd, int64_t value, int64_t* out) override;
    int seekStream(int seekType, int64_t seconds, int64_t milliseconds) override;
    void messageHandler(int playerChannel, int code) override;
    int collectionKind() const override { return KindPlayback; }
    void reportEndOfStream() override;
    void lastRecordEnded(const StreamChannel* channel) override;
    bool endTold() const override { return m_control.ended(); }
    void cmdSeekAckHandler(const StreamChannel* channel, bool ok) override;

protected:
    void channelClosed(const StreamChannel* channel) override;
    void movePlayer(int64_t ms) override;

private:
    void flowWatch(bool reset, bool force);
    void streamEnding() override;
    // Whether the last record's source ended (the end of playing once the player played it out).
    bool sourceDone() const { return m_lastEnded.load() && m_sourceEnded.load(); }

    // The channel the last grant went to: the first connected state of a newly current channel
    // grants it afresh.
    std::atomic<const StreamChannel*> m_flowChannel{nullptr};

    // Commands, the end of playing; while its seeking flag is set, packages of
    // m_seekingChannel are dropped; its position is the seek's offset from the range's start.
    PlaybackControl m_control{*this, true};
    std::atomic<const StreamChannel*> m_seekingChannel{nullptr};  // current when the seek began
    // The player is moved once a seek: by the answer of a seek inside the current record, which
    // comes in the stream's order before what the media server sends from the sought place, or
    // by the switch to the sought record before that record becomes current. Moved later, it
    // would empty what already came from there.
    Base::AnnotatedMutex m_seekLock;  // m_inSeek, m_playerMoved; the end of the dropping by an answer
    // The answer of a seek inside the current record only starts the feed's hold of the
    // packages; the seeking thread moves the player and hands them over (no player call on the
    // media thread).
    PlaybackFeed m_feed{*this, m_control};
    bool m_inSeek GUARDED_BY(m_seekLock) = false;
    bool m_playerMoved GUARDED_BY(m_seekLock) = false;
    std::atomic<bool> m_sourceEnded{false};
    std::atomic<bool> m_lastEnded{false};  // the channel that ended holds the last record
    std::atomic<const StreamChannel*> m_endedChannel{nullptr};
    // The current channel whose failure was told (once per channel).
    std::atomic<const StreamChannel*> m_failedChannel{nullptr};
};

}  // namespace NorixSdk
}  // namespace Ostrel
