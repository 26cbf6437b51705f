#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Base/Timer.h"
#include "PlaybackControl.h"
#include "PlaybackFeed.h"
#include "SingleStreamCollectionInterface.h"

namespace Ostrel {
namespace NorixSdk {

// The playback of one record: its play control and the feed of its player (PlaybackFeed), the
// seek inside the record, the end of playing.
//
// Seeks: one from an application thread waits for the media server's answer up to the seek's
// wait; the stop ends that wait at once (the channel's stop wakes it). One from a stream
// handler (of any handle: its thread may carry the answer) or from a callback of the handle,
// whichever thread runs it (the seek wait's own timer, the player's threads), is sent without
// waiting; the same wait then runs on the "PlaybackSeekWait" timer, which gives the seek up when
// no answer came: the packages flow again, the credit starts over and
// NORIX_SDK_STATE_PLAYBACK_NO_DATA is told (with no lock held). The timer holds the collection
// for its call and is stopped (and waited for) by stopStream: a call under way waits for
// nothing but the application's callback, which the stop waits for in any case.
//
// The end of the playback, whatever ended it (played: the media server's end of file, and the
// player played it out; for want of video; the player lost), ends a seek's wait: a seek waiting
// for its answer on another thread returns -601 at once (the channel's endSeeks, just before the
// end is told), a seek sent from a callback is over and nothing is told of it, and a seek made
// from the end's callback or after it is refused at once (-601) and sends nothing. No state of
// the channel is told after the end. A seek made after the media server's end of file but
// before the player played the record out is sent and answered as any other. A seek given up
// that is being told when the end comes is told first, and the end after it by the same
// thread, so that the end stays the last state.
class StreamCollectionPlayback : public SingleStreamCollectionInterface {
public:
    explicit StreamCollectionPlayback(NORIX_HWND window);
    ~StreamCollectionPlayback() override;
    CmdResponse::ErrorInfo stopStream() override;
    void stopSource() override;
    void streamEnding() override;

    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    void statusHandler(const StreamChannel* channel, const StreamState& state) override;
    void cmdEndOfFileHandler(const StreamChannel* channel) override;
    void cmdProgressHandler(const StreamChannel* channel, unsigned progress) override {}
    void cmdSeekAckHandler(const StreamChannel* channel, bool ok) override;
    void poolCollectionProc() override;
    int controlStream(int cmd, int64_t value, int64_t* out) override;
    int seekStream(int seekType, int64_t seconds, int64_t milliseconds) override;
    void messageHandler(int playerChannel, int code) override;
    int collectionKind() const override { return KindPlayback; }

private:
    // The end of a seek in the stream's order: the player is moved and emptied of the old
    // place's data; the packages that follow are from the sought place.
    void seekAnswered(bool ok);
    // The wait for the answer to a seek sent from a handler: seekWaitOver runs once `waitMs`
    // have passed, with the seek's number, unless a later seek replaced it or the wait was
    // stopped (`wait`: until a call running on another thread has returned).
    void startSeekWait(uint64_t number, unsigned waitMs);
    void stopSeekWait(bool wait);
    // On the timer: the seek `number` still waits for its answer: it is given up (packages
    // flow again) and told as state NORIX_SDK_STATE_PLAYBACK_NO_DATA.
    void seekWaitOver(unsigned long number);
    // The source sent the last of its media: the end of the playback once the player played out.
    void sourceEnded();
    void flowControl(bool reset, bool force);
    uint64_t durationSeconds();

    std::atomic<bool> m_wholeStream{false};  // no player channel: the whole record at once

    // Commands, the end of playback; its seeking flag drops packages until a seek's answer.
    PlaybackControl m_control{*this, false};
    std::atomic<bool> m_sourceEnded{false};
    // The latest seek was sent from the raw-data callback without waiting for its answer.
    std::atomic<bool> m_seekNoWait{false};
    // The end of one seek: by its answer, by its sender giving up, by the stream's end.
    std::mutex m_seekLock;
    bool m_streamEnded = false;    // under m_seekLock: the end of file came
    bool m_tellingNoData = false;  // under m_seekLock: a seek given up is being told
    bool m_endHeld = false;        // under m_seekLock: the end came meanwhile, told after it
    std::atomic<uint64_t> m_seeks{0};  // seeks begun: the latest one's number
    std::mutex m_seekWaitLock;         // starts of the seek's wait against its stop
    bool m_seekWaitStopped = false;    // under m_seekWaitLock
    Base::Timer m_seekWait{"PlaybackSeekWait"};
    PlaybackFeed m_feed{*this, m_control};
    // The source's stop on the player's notice thread against the application's stop, which
    // deletes the channel.
    std::mutex m_sourceLock;
    bool m_sourceStopped = false;  // under m_sourceLock
};

}  // namespace NorixSdk
}  // namespace Ostrel
