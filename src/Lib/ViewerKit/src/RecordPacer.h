#pragma once

// Paces the records of a played file on their way to a channel's in-process decoder, so that its
// decoded-frame handler gets the pictures at play speed, as the worker shows them in a window.
// Records are copied into a byte ring made once per pacer (nothing is allocated per record) and
// handed to the sink on the pacer's own thread when they are due.
//
// The rules are the worker's pacing of a file, held in Base::PacingClock (Base/PacingClock.h):
// paced records (video and audio; any other record is handed on as soon as it reaches the front),
// the anchor, the 10 s jump, the 1 s late limit, the speed 1/16..16 (fast() doubles, slow()
// halves, normal() sets 1 and ends a pause), steps (step() pauses, then hands on the records in
// front up to and including the next video record, one more for each step; resume() ends a pause
// or stepping), seeks (seek(position) drops what is queued and makes the next paced record's play
// time `position`), the play time and the starved report (the starved callback runs about once a
// second while running with nothing queued, never before the first record).
//
// Thread safety: every call may come from any thread but the pacer's own (the sink and the
// starved callback run there, with no lock of the pacer held, and must not call stop()).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/MappedBlocks.h"
#include "Base/PacingClock.h"
#include "Base/ThreadAnnotations.h"

namespace Ostrel {
namespace ViewerKit {

class RecordPacer {
public:
    using Sink = std::function<void(const char* record, uint32_t size)>;
    using Starved = std::function<void()>;

    // capacity: bytes of records the ring holds (at most 4096 records).
    RecordPacer(Sink sink, Starved starved, size_t capacity);
    ~RecordPacer();
    RecordPacer(const RecordPacer&) = delete;
    RecordPacer& operator=(const RecordPacer&) = delete;

    // Makes the ring and starts the thread; false without memory or thread.
    bool start();
    // Joins the thread; no sink call runs or will run once it returns. Queued records are dropped.
    void stop();

    // Results of push().
    enum PushResult : int { PushOk = 0, PushRefused = -1, PushNoRoom = -7 };
    // Copies a whole record in, waiting up to waitMs for room: PushOk; PushNoRoom when it did not
    // fit in time; PushRefused for a record larger than the ring or a stopped pacer.
    int push(const char* record, uint32_t size, int waitMs);

    void pause();
    void resume();
    void fast();
    void slow();
    void normal();
    void step();
    void seek(uint32_t positionMs);
    // Drops what is queued; the next paced record anchors again.
    void clear();

    uint32_t playTime();
    size_t queuedBytes();
    // The play speed as a power of two (-4..4).
    int speedExponent();
    size_t capacity() const { return capacity_; }

private:
    struct Entry {
        uint32_t offset;
        uint32_t size;
    };
    void run();
    void dropQueueLocked() REQUIRES(lock_);

    Sink sink_;
    Starved starved_;
    const size_t capacity_;

    Base::AnnotatedMutex lock_;
    std::condition_variable wake_;   // the pacer thread: something changed
    std::condition_variable room_;   // pushers: room in the ring
    Base::MappedBuffer ring_ GUARDED_BY(lock_);  // made once, not cleared: only written bytes are read
    std::vector<Entry> entries_ GUARDED_BY(lock_);     // a ring of entries too, sized once
    size_t entryHead_ GUARDED_BY(lock_) = 0, entryCount_ GUARDED_BY(lock_) = 0;
    size_t byteHead_ GUARDED_BY(lock_) = 0;            // offset of the oldest record's bytes
    size_t byteTail_ GUARDED_BY(lock_) = 0;            // where the next record goes
    size_t bytesUsed_ GUARDED_BY(lock_) = 0;           // bytes taken in the ring, wasted wrap ends included
    size_t bytesQueued_ GUARDED_BY(lock_) = 0;         // bytes of the queued records themselves
    bool running_ GUARDED_BY(lock_) = false;
    bool stopping_ GUARDED_BY(lock_) = false;
    bool paused_ GUARDED_BY(lock_) = false;
    Base::PacingClock pacing_ GUARDED_BY(lock_);  // file pacing on the monotonic clock
    std::thread thread_;
};

}  // namespace ViewerKit
}  // namespace Ostrel
