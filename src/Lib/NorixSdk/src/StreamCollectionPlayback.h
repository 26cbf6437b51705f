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
// wait. One from a handler's callback (MediaHandlerScope: the answer may come on that very
// thread) is sent without waiting; the same wait then runs on the "PlaybackSeekWait" timer,
// which gives the seek up when no answer came: the packages flow again and
// NORIX_SDK_STATE_PLAYBACK_NO_DATA is told (with no lock held). The timer holds the collection
// for its call and is stopped (and waited for) by stopStream.
class StreamCollectionPlayback : public SingleStreamCollectionInterface {
public:
    explicit StreamCollectionPlayback(NORIX_HWND window);
    ~StreamCollectionPlayback() override;
    CmdResponse::ErrorInfo stopStream() override;
    void stopSource() override;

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
    void flowControl(bool reset, bool force);
    uint64_t durationSeconds();

    std::atomic<bool> m_wholeStream{false};  // no player channel: the whole record at once

    // Commands, the end of playback; its seeking flag drops packages until a seek's answer.
    PlaybackControl m_control{*this, false};
    std::atomic<bool> m_sourceEnded{false};
    // The latest seek was sent from the raw-data callback without waiting for its answer.
    std::atomic<bool> m_seekNoWait{false};
    std::mutex m_seekLock;  // the end of one seek, by its answer or by its sender giving up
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
