#pragma once

// The pacing of a played stream: when each record is due at the play speed, the anchor that ties
// stream time to the clock, the speed, steps, seeks, the play time and the starved report. The
// worker's pacing stage and the player library's record pacer both follow these rules through
// this one class.
//
// Rules (time stamps in ms, the clock in µs):
//   - Paced records are video (key, P, B and key-part frames) and audio (isPaced()); the owner
//     hands every other record on as soon as it reaches the front of its queue.
//   - The first paced record anchors stream time to the clock; each later one is due at
//     anchor + (its stamp - anchor stamp) / speed.
//   - A stamp more than 10 s away (either way) from the last paced record handed on re-anchors
//     on it: it is due at once and what follows keeps its spacing from it (no wait, no burst).
//   - A record late by more than the late limit re-anchors on it: 1 s for a file (a short stall is
//     caught up), 300 ms live (the stream plays on from there instead of catching up). Live also
//     re-anchors on the front record when the paced records queued after it reach more than 1 s
//     of stream time further, so latency cannot grow.
//   - Speed is 2^speedExponent(), the exponent -4..4 (1/16..16); it starts at 1. A change
//     re-anchors on the last paced record handed on, so the records after it follow the new
//     speed from that moment; resumed() does the same, so a pause is not caught up in a burst.
//   - step() asks for one more video record while paused: the owner releases records while
//     stepping() holds, without waiting for their time, and each video record handed on takes
//     one step off. resumed() and endSteps() end stepping.
//   - Play time (ms): the stamp of the last video record handed on minus the base (audio's while
//     the stream has shown no video), never below 0. The base is the first paced record's stamp;
//     seek(position) forgets the anchor and makes the next paced record's play time `position`.
//   - Starved: once a record came in, a report is due a second after the last arrival, start,
//     resume or report (starved()); never before the first record. The owner asks only while it
//     plays with nothing queued.
//
// Thread safety: none of its own. The owner guards it with the lock it sleeps with
// (sleepUntil()), and calls it only with that lock held.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Base/BaseExport.h"
#include "Base/WaitClock.h"

namespace Ostrel {
namespace Base {

class BASE_API PacingClock {
public:
    static constexpr int kMinSpeedExponent = -4;
    static constexpr int kMaxSpeedExponent = 4;
    static constexpr int32_t kJumpMs = 10000;          // a stamp this far away re-anchors
    static constexpr int64_t kFileLateUs = 1000000;    // a file's record caught up up to this late
    static constexpr int64_t kLiveLateUs = 300000;     // a live record later than this re-anchors
    static constexpr int32_t kLiveMaxLagMs = 1000;     // live: stream time queued behind the front
    static constexpr int64_t kStarvedUs = 1000000;     // between starved reports

    // The clock is not owned; null is the monotonic clock. File pacing to start with.
    explicit PacingClock(WaitClock* clock = nullptr);

    static bool isVideo(uint8_t frameType);
    static bool isPaced(uint8_t frameType);

    // The clock; set before use (tests). Null is the monotonic clock.
    void setClock(WaitClock* clock);
    int64_t nowUs() { return clock_->nowUs(); }
    // Sleeps on the clock until deadlineUs (WaitClock::kNever: until woken) or a notify of
    // `wake`; `lock` holds the owner's lock, which guards this object.
    void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    int64_t deadlineUs) {
        clock_->sleepUntil(lock, wake, deadlineUs);
    }

    void setLive(bool live) { live_ = live; }
    bool live() const { return live_; }

    // A record came in (starts or restarts the starved count).
    void arrived();
    // A paced record stamped `stamp` joined the queue (for the live latency rule).
    void queued(uint32_t stamp);

    // True when the paced record stamped `stamp`, at the front of the queue, is due now (it may
    // re-anchor on it); otherwise false with *dueUs the time it is due.
    bool due(uint32_t stamp, int64_t* dueUs);
    // Book-keeping for a paced record handed on: the last record, the base, the play time, steps.
    void released(uint32_t stamp, bool video);

    int speedExponent() const { return speedExp_; }
    void faster();
    void slower();
    void normalSpeed();
    // Play goes on after a pause: steps end, the records after the last one handed on follow
    // from now, and the starved count restarts.
    void resumed();
    // The owner starts playing: the starved count restarts.
    void restartStarved();

    void step() { ++steps_; }
    bool stepping() const { return steps_ > 0; }
    void endSteps() { steps_ = 0; }

    // Forgets the anchor, the last record handed on and the queued stamps: the next paced record
    // anchors anew. For a queue dropped or a play started.
    void clear();
    // clear(), and the next paced record's play time is positionMs (the play time already is).
    void seek(uint32_t positionMs);
    uint32_t playTimeMs() const { return playTime_; }

    // True when a starved report is due now (the next one then counts from now); otherwise false
    // with *nextUs the time the next one is due (WaitClock::kNever before the first record).
    bool starved(int64_t* nextUs);

private:
    int64_t scaled(int32_t diffMs) const;
    void anchorOn(uint32_t stamp, int64_t nowUs);
    void anchorAtLast(int64_t nowUs);

    WaitClock* clock_;
    bool live_ = false;
    int speedExp_ = 0;
    bool anchored_ = false;
    uint32_t anchorStamp_ = 0;
    int64_t anchorUs_ = 0;
    bool haveLast_ = false;
    uint32_t lastStamp_ = 0;      // the last paced record handed on
    bool haveQueued_ = false;
    uint32_t lastQueued_ = 0;     // the last paced record queued
    bool haveBase_ = false;
    uint32_t base_ = 0;
    bool seekPending_ = false;
    uint32_t seekPosition_ = 0;
    uint32_t playTime_ = 0;
    bool videoSeen_ = false;
    int steps_ = 0;               // video records still to release while stepping
    bool hadMedia_ = false;
    int64_t lastActivityUs_ = 0;
};

}  // namespace Base
}  // namespace Ostrel
