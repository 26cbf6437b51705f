#pragma once

// Paces the records of a played file on their way to a channel's in-process decoder, so that its
// decoded-frame handler gets the pictures at play speed, as the worker shows them in a window.
// Records are copied into a byte ring made once per pacer (nothing is allocated per record) and
// handed to the sink on the pacer's own thread when they are due.
//
// The rules are the worker's pacing of a file:
//   - Paced records are video (frame types 0, 1, 2, 4) and audio (32); any other record is handed
//     on as soon as it reaches the front.
//   - The first paced record anchors stream time to the clock; a later record is due at
//     anchor + (its time stamp - anchor stamp) / speed. A jump of the time stamps by more than 10 s
//     either way, or a record late by more than 1 s, re-anchors on that record.
//   - Speed starts at 1; fast() doubles and slow() halves it within 1/16..16; normal() sets 1 and
//     ends a pause. A change re-anchors on the last record handed on.
//   - step() pauses, then hands on the records in front up to and including the next video record;
//     resume() ends a pause or stepping.
//   - Play time: time stamp of the last video record handed on minus the base (the first paced
//     record's time stamp); seek(position) drops what is queued and makes the next paced record's
//     play time `position`.
//   - Starved: while running, with nothing queued, about once a second after the last record came
//     in (and after each report), never before the first record: the starved callback runs.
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
    size_t capacity() const { return capacity_; }

private:
    struct Entry {
        uint32_t offset;
        uint32_t size;
    };
    void run();
    int64_t now() const;
    bool pacedType(uint8_t type) const;
    void dropQueueLocked() REQUIRES(lock_);
    void reanchorLocked(uint32_t stamp, int64_t at) REQUIRES(lock_);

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
    bool stepping_ GUARDED_BY(lock_) = false;
    bool anchored_ GUARDED_BY(lock_) = false;
    int64_t anchorAt_ GUARDED_BY(lock_) = 0;
    uint32_t anchorStamp_ GUARDED_BY(lock_) = 0;
    int speedExp_ GUARDED_BY(lock_) = 0;               // speed = 2^speedExp_
    uint32_t lastStamp_ GUARDED_BY(lock_) = 0;         // of the last paced record handed on
    bool haveLast_ GUARDED_BY(lock_) = false;
    bool haveBase_ GUARDED_BY(lock_) = false;
    uint32_t base_ GUARDED_BY(lock_) = 0;
    bool seekPending_ GUARDED_BY(lock_) = false;
    uint32_t seekPosition_ GUARDED_BY(lock_) = 0;
    uint32_t playTime_ GUARDED_BY(lock_) = 0;
    bool sawRecord_ GUARDED_BY(lock_) = false;
    int64_t lastArrivalOrReport_ GUARDED_BY(lock_) = 0;
    std::thread thread_;
};

}  // namespace ViewerKit
}  // namespace Ostrel
