/*
 * Decides when a stamped media package may go out. One stamp is tied to one moment of the clock,
 * the anchor, and the due time of a later package follows from its distance to that anchor and the
 * speed. The caller asks due() first and reports the package with released(), since the next
 * answer is measured against the last released stamp. A separate activity time, set by arrivals
 * and restarts, lets starved() tell when the input has dried up.
 */
#include "Base/PacingClock.h"

#include "Base/MediaPackage.h"

namespace Ostrel {
namespace Base {

PacingClock::PacingClock(WaitClock* clock) : clock_(clock ? clock : WaitClock::system()) {}

bool PacingClock::isVideo(uint8_t type) {
    return type == MediaPackage::FrameKey || type == MediaPackage::FrameP ||
           type == MediaPackage::FrameB || type == MediaPackage::FrameKeyPart;
}

bool PacingClock::isPaced(uint8_t type) { return isVideo(type) || type == MediaPackage::FrameAudio; }

void PacingClock::setClock(WaitClock* clock) { clock_ = clock ? clock : WaitClock::system(); }

void PacingClock::arrived() {
    hadMedia_ = true;
    lastActivityUs_ = clock_->nowUs();
}

void PacingClock::queued(uint32_t stamp) {
    haveQueued_ = true;
    lastQueued_ = stamp;
}

// Each exponent step is a factor of two in speed: 1000 ms becomes 500000 us at exponent 1 and
// 2000000 us at -1.
int64_t PacingClock::scaled(int32_t diffMs) const {
    const int64_t us = int64_t(diffMs) * 1000;
    return speedExp_ >= 0 ? us / (int64_t(1) << speedExp_) : us * (int64_t(1) << -speedExp_);
}

void PacingClock::anchorOn(uint32_t stamp, int64_t nowUs) {
    anchored_ = true;
    anchorStamp_ = stamp;
    anchorUs_ = nowUs;
}

void PacingClock::anchorAtLast(int64_t nowUs) {
    if (haveLast_)
        anchorOn(lastStamp_, nowUs);
    else
        anchored_ = false;
}

bool PacingClock::due(uint32_t stamp, int64_t* dueUs) {
    const int64_t now = clock_->nowUs();
    bool reanchor = !anchored_;
    if (!reanchor) {
        // Subtracting unsigned stamps and reading the result as signed survives the 32-bit wrap:
        // from 0xFFFFFFF0 to 0x10 is a step of 32.
        const int32_t step = int32_t(stamp - (haveLast_ ? lastStamp_ : anchorStamp_));
        reanchor = step > kJumpMs || step < -kJumpMs;
    }
    if (!reanchor && live_ && haveQueued_) reanchor = int32_t(lastQueued_ - stamp) > kLiveMaxLagMs;
    if (!reanchor) {
        const int64_t at = anchorUs_ + scaled(int32_t(stamp - anchorStamp_));
        // Slight lateness keeps the anchor, so the following packages catch up; beyond the limit
        // the anchor moves to this package.
        if (now - at <= (live_ ? kLiveLateUs : kFileLateUs)) {
            if (at <= now) return true;
            *dueUs = at;
            return false;
        }
    }
    anchorOn(stamp, now);
    return true;
}

void PacingClock::released(uint32_t stamp, bool video) {
    haveLast_ = true;
    lastStamp_ = stamp;
    if (seekPending_) {
        // The base makes this stamp play at the sought position: stamp 90000 and position 60000
        // give 30000.
        base_ = stamp - seekPosition_;
        haveBase_ = true;
        seekPending_ = false;
    } else if (!haveBase_) {
        base_ = stamp;
        haveBase_ = true;
    }
    if (video || !videoSeen_) {
        const int32_t t = int32_t(stamp - base_);
        playTime_ = t < 0 ? 0u : uint32_t(t);
    }
    if (video) {
        videoSeen_ = true;
        if (steps_ > 0) --steps_;
    }
}

void PacingClock::faster() {
    if (speedExp_ < kMaxSpeedExponent) ++speedExp_;
    // Anchoring again at the last released stamp keeps the new speed from rescaling time already
    // played.
    anchorAtLast(clock_->nowUs());
}

void PacingClock::slower() {
    if (speedExp_ > kMinSpeedExponent) --speedExp_;
    anchorAtLast(clock_->nowUs());
}

void PacingClock::normalSpeed() {
    speedExp_ = 0;
    anchorAtLast(clock_->nowUs());
}

void PacingClock::resumed() {
    steps_ = 0;
    const int64_t now = clock_->nowUs();
    anchorAtLast(now);
    lastActivityUs_ = now;
}

void PacingClock::restartStarved() { lastActivityUs_ = clock_->nowUs(); }

void PacingClock::clear() {
    anchored_ = false;
    haveLast_ = false;
    haveQueued_ = false;
}

void PacingClock::seek(uint32_t positionMs) {
    clear();
    seekPending_ = true;
    seekPosition_ = positionMs;
    playTime_ = positionMs;
}

bool PacingClock::starved(int64_t* nextUs) {
    if (!hadMedia_) {
        *nextUs = WaitClock::kNever;
        return false;
    }
    const int64_t now = clock_->nowUs();
    if (now - lastActivityUs_ >= kStarvedUs) {
        lastActivityUs_ = now;
        return true;
    }
    *nextUs = lastActivityUs_ + kStarvedUs;
    return false;
}

}  // namespace Base
}  // namespace Ostrel
