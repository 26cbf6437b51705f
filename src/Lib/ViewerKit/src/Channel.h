#pragma once

// One of the player's 64 channels as Player's channel table holds it: its allocation, its play
// state and the mirror of what the worker was told, its stream number, its callbacks, and the
// failure kept for its next InputData. The channel's side of the worker link (ChannelLink,
// WorkerSession.h) and of the in-process decoder (ChannelDecoder, InProcessDecoder.h) belong to
// those two objects. Only the player's own sources include this header.
//
// Locks, in the order they are taken (the whole order, with the locks of Player and its two parts,
// is in Player.h):
//   command   answered commands of the channel, one at a time: held from the check that the
//             channel plays until the answer or its time-out, and by start and open while they
//             (re)send the play command.
//   state     allocation, play state and the mirror of what the worker was told.
//   cbLock    the callbacks and the count of running ones (open, running, the handlers); cbIdle
//             waits on it.

#include "Base/TimingNoise.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "PlayWorker/ProcessMessage.h"
#include "ViewerKit/ViewerKit.h"

namespace Ostrel {
namespace ViewerKit {

using Clock = std::chrono::steady_clock;

enum : int { kChannelCount = 64 };  // the player's channels: 0 .. kChannelCount - 1

inline thread_local int tl_callbackChannel = -1;  // the channel whose callback this thread runs

// Made with the player and kept until the process ends.
struct Channel {
    int index = 0;

    // Answered commands go one at a time.
    Base::AnnotatedMutex command ACQUIRED_BEFORE(state);

    // Allocation, play state and the mirror of what the worker was told; under state.
    Base::AnnotatedMutex state;
    bool allocated GUARDED_BY(state) = false;
    bool playing GUARDED_BY(state) = false;
    uint32_t window GUARDED_BY(state) = 0;
    bool hasRect GUARDED_BY(state) = false;
    ZR_Player_Rect rect GUARDED_BY(state){};
    int rectArg GUARDED_BY(state) = 0;
    int streamMode GUARDED_BY(state) = PlayWorker::STREAM_MODE_LIVE;
    bool bufferSizeSet GUARDED_BY(state) = false;
    uint32_t bufferSize GUARDED_BY(state) = 0;
    bool render GUARDED_BY(state) = true;
    bool soundSet GUARDED_BY(state) = false;
    bool sound GUARDED_BY(state) = false;
    bool opened GUARDED_BY(state) = false;
    OpenStreamParam param GUARDED_BY(state){};
    std::vector<char> header GUARDED_BY(state);  // the last stream header record
    float zoom GUARDED_BY(state) = 1.0f;
    int ptzX GUARDED_BY(state) = 0;
    int ptzY GUARDED_BY(state) = 0;
    // The generation of the worker session that the stream's play command last went to (0: none):
    // the one worker that has the channel. A worker started after a stop cleared the channel never
    // had it (its replay found the channel stopped) and is not sent the stop.
    uint64_t playSession GUARDED_BY(state) = 0;

    // A failure the worker reported for input of this channel (PROCESS_COMMAND_INPUTERROR) or for
    // the buffer size set at the stream's open, or the missing decoder of a channel of decoded
    // frames only (its in-process set-up), returned by the next InputData of the same stream: the
    // stream's number in the high half, the result in the low half.
    std::atomic<uint64_t> pendingError{0};
    void keepError(uint32_t forStream, int rc) { pendingError = (uint64_t(forStream) << 32) | uint32_t(rc); }
    // The failure kept for the stream the channel plays now, once; one of an earlier stream is
    // dropped.
    int takeError() {
        const uint64_t kept = pendingError.exchange(0);
        const uint32_t forStream = uint32_t(kept >> 32);
        return forStream != 0 && forStream == stream.load() ? int32_t(uint32_t(kept)) : 0;
    }
    // The number of the stream the channel plays (new at every start, never 0), 0 while it plays
    // none. Written under state; the worker's notices name it and are dropped when it differs.
    std::atomic<uint32_t> stream{0};

    // Callbacks; under cbLock. Delivered only while open (between StartPlay and StopPlay).
    Base::AnnotatedMutex cbLock ACQUIRED_AFTER(state);
    std::condition_variable cbIdle;
    bool open GUARDED_BY(cbLock) = false;
    int running GUARDED_BY(cbLock) = 0;
    ZR_Player_MessageHandler onMessage GUARDED_BY(cbLock) = nullptr;
    ZR_Player_DecodedFrameHandler onFrame GUARDED_BY(cbLock) = nullptr;
    void* frameUser GUARDED_BY(cbLock) = nullptr;
    ZR_Player_DecryptCallback onDecrypt GUARDED_BY(cbLock) = nullptr;
    void* decryptUser GUARDED_BY(cbLock) = nullptr;
    // Counts the decryption registrations: a request whose callback had nobody to tell is asked
    // again when a registration came meanwhile, else held.
    uint64_t decryptRegistrations GUARDED_BY(cbLock) = 0;

    // Whether the channel plays with its callbacks open. A stop closes the callbacks first and
    // clears the channel once the running ones have returned; in between the channel still plays,
    // but a call takes nothing for it: without its frame handler open it looks like a worker's
    // channel, and what the call took would start a worker for a channel that ends. (A start opens
    // the callbacks just after it makes the channel play: a call in between comes before the
    // start returned, and is answered as one before it.)
    bool playsOpen() REQUIRES(state) EXCLUDES(cbLock) {
        if (!playing) return false;
        Base::LockGuard cb(cbLock);
        return open;
    }
    // Its pictures go to its frame handler only (no window): it needs no worker for them. For a
    // call's look at the channel, with both locks held.
    bool framesOnlyLocked() const REQUIRES(state, cbLock) { return onFrame != nullptr && window == 0; }
};

// Runs a callback of a channel only while its callbacks are open, counting it as running.
class CallbackScope {
public:
    explicit CallbackScope(Channel& c) : c_(c) {}
    bool enter() {
        Base::timingNoisePoint();
        Base::LockGuard lk(c_.cbLock);
        if (!c_.open) return false;
        ++c_.running;
        entered_ = true;
        previous_ = tl_callbackChannel;
        tl_callbackChannel = c_.index;
        return true;
    }
    ~CallbackScope() {
        if (!entered_) return;
        Base::timingNoisePoint();
        tl_callbackChannel = previous_;
        Base::LockGuard lk(c_.cbLock);
        --c_.running;
        // Every end wakes the waiters, not only the last: one that is itself a callback of this
        // channel waits for running to come down to its own 1 (waitCallbacksIdle).
        c_.cbIdle.notify_all();
    }

private:
    Channel& c_;
    bool entered_ = false;
    int previous_ = -1;
};

}  // namespace ViewerKit
}  // namespace Ostrel
