#pragma once

// What the player's source files share: the worker session, the channel, the channel's picture
// memory and the callback scope, and the helpers that build worker records. Only the player's own
// sources include this header. The locks below are described, with their order, in Player.h.
//
//   Player.cpp            the instance, init / uninit, the decoder folder, what tests read
//   PlayerSession.cpp     worker sessions (start, death, restart delay, replay) and the link
//                         (records out, records in, answered commands)
//   PlayerNotices.cpp     the notice queue and its thread, callback registration
//   PlayerInProcess.cpp   in-process decoding for the frame handler, the pacer, frames only
//   PlayerChannels.cpp    the channel table, play and stop, input, and the commands

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Base/MappedBlocks.h"
#include "Base/ShareMEMBuffer.h"
#include "Base/ThreadAnnotations.h"
#include "Common/DecoderGraph.h"
#include "Player.h"

namespace Ostrel {
namespace ViewerKit {

using namespace PlayWorker;
using Clock = std::chrono::steady_clock;
using Kel::Decoder::DecoderGraph;

// A record to the worker: zeroed, with its channel and command code.
inline PROCESS_MESSAGE message(int channel, int32_t code) {
    PROCESS_MESSAGE m;
    std::memset(&m, 0, sizeof m);
    m.channel = channel;
    m.code = code;
    return m;
}

// The record seen as the payload of its command.
template <class P>
P& view(PROCESS_MESSAGE& m) {
    static_assert(sizeof(P) <= sizeof(PROCESS_MESSAGE), "a payload lies inside the record");
    return reinterpret_cast<P&>(m);
}

// A barrier: the render flag sent again as it stands (code 18). The worker has no command of its
// own for one; it answers this one on its ordered thread after every record sent before it, and
// setting the flag to what it already is changes nothing.
inline PROCESS_MESSAGE barrierRecord(int channel, bool render) {
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_ENABLERENDER);
    view<FlagPayload>(m).on = render ? 1 : 0;
    return m;
}

// Why a link breaks when a shared lock of it could not be had (breakLink).
inline constexpr const char* kLockNotHad = "a shared lock was not had in time";

inline thread_local int tl_callbackChannel = -1;  // the channel whose callback this thread runs

// One worker process and its link.
struct Session {
    uint64_t generation = 0;
    std::string name;
    std::unique_ptr<Base::ShareMEMBuffer> link;
    // The link as the receive thread sees it: published once it is fully made (the receive
    // thread starts inside its creation).
    std::atomic<Base::ShareMEMBuffer*> linkView{nullptr};
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> dead{false};
    std::atomic<bool> killed{false};  // ended by breakLink: not asked to end again
    std::atomic<bool> reaped{false};  // its process was reaped: the pid may belong to another
    std::atomic<bool> unlinked{false};  // the segment's name is gone (unlinkWhenAttached)
    std::atomic<bool> heard{false};     // the worker has written a record
    Clock::time_point startedAt = Clock::now();
    // Until the worker has written its first record, a wait for it may last until then (the
    // start-up allowance), whatever the call's own deadline.
    Clock::time_point allowanceEnd = Clock::now();
    std::atomic<int64_t> diedAt{0};  // steady-clock ms when it was found dead
};

// One of the 64 channels, made with the player and kept until the process ends. Its mutexes
// (command, state, answerLock, cbLock, decodeLock) and what each guards are listed with the
// player's locks and their order in Player.h.
struct Player::Channel {
    int index = 0;

    // Allocation, play state and the mirror of what the worker was told; under state.
    Base::AnnotatedMutex state ACQUIRED_AFTER(decodeLock, Player::tableLock_) ACQUIRED_BEFORE(Player::sessionsLock_);
    bool allocated GUARDED_BY(state) = false;
    bool playing GUARDED_BY(state) = false;
    uint32_t window GUARDED_BY(state) = 0;
    bool hasRect GUARDED_BY(state) = false;
    ZR_Player_Rect rect GUARDED_BY(state){};
    int rectArg GUARDED_BY(state) = 0;
    int streamMode GUARDED_BY(state) = STREAM_MODE_LIVE;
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

    // Answered commands go one at a time.
    Base::AnnotatedMutex command ACQUIRED_AFTER(Player::lifeLock_) ACQUIRED_BEFORE(Player::linkLock_);

    // The answer awaited; under answerLock.
    Base::AnnotatedMutex answerLock ACQUIRED_AFTER(state, Player::folderLock_);
    std::condition_variable answerCv;
    int32_t expected GUARDED_BY(answerLock) = -1;
    bool answered GUARDED_BY(answerLock) = false;
    PROCESS_MESSAGE answer GUARDED_BY(answerLock){};
    // Answers still to come that nobody waits for: those of the replay and of commands whose
    // wait timed out (a late answer is never taken for the next command's).
    int discard[PROCESS_COMMAND_LAST + 1] GUARDED_BY(answerLock) = {};
    // Barriers (code 18 after a play command) whose answer is still to come: the next answered
    // command of the channel waits for them, so that it finds the channel's graph in the worker.
    int barriers GUARDED_BY(answerLock) = 0;
    // The buffer size given at the stream's open, still to be sent (0: none). The worker runs the
    // command at once, beside its ordered thread: it is sent once the barriers are answered, so
    // that it finds the channel's graph, without the open waiting for that.
    uint32_t bufferSizeDue GUARDED_BY(answerLock) = 0;
    // Buffer-size commands sent without a caller waiting, whose answers are still to come. A
    // refusal among them is kept in pendingError; the channel's next answered command waits for
    // them, so that it is carried out after the size was set.
    int bufferSizeUnanswered GUARDED_BY(answerLock) = 0;

    // A failure the worker reported for input of this channel (notice 26) or for the buffer size
    // set at the stream's open, or the missing decoder of a channel of decoded frames only (its
    // in-process set-up), returned by the next InputData of the same stream: the stream's
    // number in the high half, the result in the low half.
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
    Base::AnnotatedMutex cbLock ACQUIRED_AFTER(answerLock) ACQUIRED_BEFORE(Player::noticeLock_);
    std::condition_variable cbIdle;
    bool open GUARDED_BY(cbLock) = false;
    int running GUARDED_BY(cbLock) = 0;
    ZR_Player_MessageHandler onMessage GUARDED_BY(cbLock) = nullptr;
    ZR_Player_DecodedFrameHandler onFrame GUARDED_BY(cbLock) = nullptr;
    void* frameUser GUARDED_BY(cbLock) = nullptr;
    ZR_Player_DecryptCallback onDecrypt GUARDED_BY(cbLock) = nullptr;
    void* decryptUser GUARDED_BY(cbLock) = nullptr;

    // In-process decoding for the frame handler; under decodeLock.
    Base::AnnotatedMutex decodeLock ACQUIRED_AFTER(command, Player::tableLock_) ACQUIRED_BEFORE(Player::idleLock_);
    DecoderGraph* graph GUARDED_BY(decodeLock) = nullptr;
    bool decodeFailed GUARDED_BY(decodeLock) = false;
    // The codecs the graph was set up for, and the stream header's parameter sets while a
    // decoder taken over from a stopped channel waits for its first picture.
    int graphVideo GUARDED_BY(decodeLock) = -1;
    int graphAudio GUARDED_BY(decodeLock) = -1;
    std::vector<char> paramSets GUARDED_BY(decodeLock);
    // Time stamps and sequence numbers of the video records given to the decoder, in order:
    // each picture takes the oldest (pictures come out in the order records went in).
    enum { kStamps = 64 };
    uint32_t stampTs[kStamps] = {};
    uint32_t stampSeq[kStamps] = {};
    std::atomic<unsigned> stampIn{0};
    std::atomic<unsigned> stampOut{0};
    // A played file's records wait here for their time before they reach the in-process decoder,
    // so that the frame handler gets the pictures at play speed. Made at the first such record;
    // set and taken under decodeLock, stopped outside it (its thread takes decodeLock).
    std::shared_ptr<RecordPacer> pacer GUARDED_BY(decodeLock);
    bool pacerFull GUARDED_BY(decodeLock) = false;  // a record was dropped for want of room (logged once)
    // Where the in-process decoder packs the channel's pictures (ChannelFrames).
    std::shared_ptr<Kel::Decoder::IFrameBufferHost> frames;
};

// Memory for a channel's decoded pictures, kept for the channel's whole life (across plays): the
// decoder packs each picture for the frame handler into one of these buffers, so that the hot
// path allocates nothing once a picture of the stream's size has been made.
class ChannelFrames final : public Kel::Decoder::IFrameBufferHost {
public:
    ChannelFrames() { buffers_.reserve(kBuffers); }
    char* acquireFrameBuffer(unsigned long length) override {
        Base::LockGuard lk(lock_);
        Buffer* spare = nullptr;
        for (Buffer& b : buffers_) {
            if (b.busy) continue;
            if (b.capacity >= length) {
                b.busy = true;
                return b.data.get();
            }
            spare = &b;
        }
        if (!spare && buffers_.size() < kBuffers) {
            buffers_.push_back(Buffer{});  // reserved: no reallocation
            spare = &buffers_.back();
        }
        if (!spare) return nullptr;  // the decoder uses its own memory
        spare->data = Base::MappedBuffer(length);
        spare->capacity = spare->data ? length : 0;
        if (!spare->data) return nullptr;
        ++made_;
        spare->busy = true;
        return spare->data.get();
    }
    void releaseFrameBuffer(char* buffer) override {
        Base::LockGuard lk(lock_);
        for (Buffer& b : buffers_)
            if (b.data.get() == buffer) b.busy = false;
    }
    int made() {
        Base::LockGuard lk(lock_);
        return made_;
    }

private:
    static constexpr size_t kBuffers = 3;
    struct Buffer {
        Base::MappedBuffer data;  // a picture: never malloc's
        unsigned long capacity = 0;
        bool busy = false;
    };
    Base::AnnotatedMutex lock_;
    std::vector<Buffer> buffers_ GUARDED_BY(lock_);
    int made_ GUARDED_BY(lock_) = 0;
};

// Runs a callback of a channel only while its callbacks are open, counting it as running.
class CallbackScope {
public:
    explicit CallbackScope(Player::Channel& c) : c_(c) {}
    bool enter() {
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
        tl_callbackChannel = previous_;
        Base::LockGuard lk(c_.cbLock);
        --c_.running;
        // Every end wakes the waiters, not only the last: one that is itself a callback of this
        // channel waits for running to come down to its own 1 (waitCallbacksIdle).
        c_.cbIdle.notify_all();
    }

private:
    Player::Channel& c_;
    bool entered_ = false;
    int previous_ = -1;
};

}  // namespace ViewerKit
}  // namespace Ostrel
