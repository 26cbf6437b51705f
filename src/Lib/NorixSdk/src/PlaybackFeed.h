#pragma once

// The feed of a playback's player channel, the same for one record (StreamCollectionPlayback)
// and a range of records (MultiStreamCollectionPlayback): each package the playback takes goes
// through the play control, the credit, the raw-data callback and then the player, or the
// seek's hold while that is on.
//
// The media thread never waits for the player here: the credit's top-up and the single-frame
// hold ask the player on a timer worker ("PlaybackCreditTimer"), and a seek's answer only starts
// holding the packages from the sought place back from the player; the seeking thread then moves
// and empties the player and hands them over in order.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Base/MediaPackage.h"
#include "Base/Timer.h"
#include "MediaDock/StreamTypes.h"
#include "PlaybackControl.h"
#include "PlayerSeekHold.h"
#include "StreamCredit.h"

namespace Ostrel {
namespace NorixSdk {

using MediaDock::StreamChannel;

// Calls that ask the player, moved off the media thread: kick() from any thread schedules one
// call of the body on a timer worker (none more while one is pending); the body calls ran()
// first. After stop() returns no call runs or starts.
class PlayerCall {
public:
    explicit PlayerCall(const char* name) : m_timer(name) {}
    void kick(const Base::Timer::Callback& body) {
        if (m_pending.exchange(true)) return;
        std::lock_guard<std::mutex> lk(m_lock);
        if (!m_stopped) m_timer.start(body, 0, 0);
    }
    void ran() { m_pending.store(false); }
    void stop() {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_stopped = true;
        }
        m_timer.stopAndWait();
    }

private:
    std::atomic<bool> m_pending{false};
    std::mutex m_lock;  // starts against the stop
    bool m_stopped = false;
    Base::Timer m_timer;
};

// Single frames (NORIX_PLAYBACK_STEP): holds the source while the player is two thirds full or more and
// lets it go on once there is more room; `paused` is whether it is held by this now.
void holdForSingleFrames(StreamChannel* channel, int playerChannel, std::atomic<bool>& paused);

// Moves the player channel to `ms` from the start and empties it of what it holds.
void seekPlayer(int playerChannel, int64_t ms);

class IStreamCollectionInterface;

// Threads: take() and deliver() on the media thread; flow() on any (the credit and the timer
// are thread safe); movePlayerAfterSeek() on the seeking thread. The owner's
// poolCollectionProc is the timer's body: it asks flow() as the owner sees fit.
class PlaybackFeed {
public:
    PlaybackFeed(IStreamCollectionInterface& owner, PlaybackControl& control) : m_owner(owner), m_control(control) {}

    // Media thread, first: false for a package that goes no further (no media, or with
    // `dropWhileSeeking` while a seek waits for its answer). The others count against the
    // credit; a credit running low, or single frames, start the timer.
    bool take(const Base::MediaPackage* package, bool dropWhileSeeking);
    // Media thread, last: the raw-data callback, then the player, unless the seek's hold keeps
    // the package back.
    void deliver(const Base::MediaPackage* package);
    // Asks the channel that `channel()` names (after the credit was reckoned) for the credit
    // due now, and holds it while the player is full of single frames. `topUp`: more credit
    // when little of it is left (else only the first window and the resets). What `channel()`
    // gives is held for the whole step (a counted reference keeps a channel that is closed
    // meanwhile alive until the step is over; the single-frame hold waits on the player).
    template <class Channel>
    void flow(Channel channel, int playerChannel, bool reset, bool force, bool topUp) {
        const uint64_t ask = m_credit.next(reset, force, topUp, playerChannel);
        const auto held = channel();
        StreamChannel* const c = held ? &*held : nullptr;
        if (ask && c) c->getStream(unsigned(ask));
        if (m_control.lastCommand.load() == NORIX_PLAYBACK_STEP && c)
            holdForSingleFrames(c, playerChannel, m_control.sourcePaused);
    }
    // A seek's answer came: the packages that follow are held back from the player.
    void holdFromHere() { m_hold.begin(); }
    // Seeking thread, once the seek is over: when its answer started the hold, moves and
    // empties the player (to the control's position) and hands the held packages over in order.
    void movePlayerAfterSeek();
    // No timer call runs or starts once this returns.
    void stop() { m_creditCall.stop(); }

private:
    void creditTimer(unsigned long);

    IStreamCollectionInterface& m_owner;
    PlaybackControl& m_control;
    StreamCredit m_credit;
    PlayerSeekHold m_hold;
    PlayerCall m_creditCall{"PlaybackCreditTimer"};
};

}  // namespace NorixSdk
}  // namespace Ostrel
