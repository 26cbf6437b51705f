/*
 * Queues media records in a fixed byte ring and hands them to a sink from one thread when a pacing
 * clock calls them due. push() copies a record in and wakes run(), which takes the oldest entry,
 * asks the clock about its time stamp, copies it out and calls the sink with the lock released.
 * The control calls change the paused flag, the clock or the queue under that same lock, and run()
 * then judges the front record afresh. start() must succeed before push() accepts anything, and
 * stop() is final.
 */
#include "RecordPacer.h"

#include <chrono>
#include <cstring>

#include "Base/MediaPackage.h"

namespace Ostrel {
namespace ViewerKit {

namespace {

constexpr size_t kMaxEntries = 4096;    // records queued at most
constexpr size_t kFrameTypeAt = 3;      // header offsets of the frame type and the time stamp
constexpr size_t kTimeStampAt = 12;

// Reads through unsigned char so that a byte of 0x80 or more is not sign-extended; the bytes 10 27
// 00 00 give 0x2710, which is 10000.
uint32_t le32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace

RecordPacer::RecordPacer(Sink sink, Starved starved, size_t capacity)
    : sink_(std::move(sink)), starved_(std::move(starved)), capacity_(capacity) {}

RecordPacer::~RecordPacer() { stop(); }

bool RecordPacer::start() {
    Base::LockGuard lk(lock_);
    // stop() leaves stopping_ set, so a stopped pacer makes no new thread, and neither does a
    // second call on a running one.
    if (running_ || stopping_) return running_;
    try {
        ring_ = Base::MappedBuffer(capacity_);
        if (!ring_) return false;
        entries_.resize(kMaxEntries);
        // The new thread blocks on lock_, held here, until running_ and the clock are set below.
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        ring_.reset();
        return false;
    }
    running_ = true;
    pacing_.restartStarved();
    return true;
}

void RecordPacer::stop() {
    {
        Base::LockGuard lk(lock_);
        stopping_ = true;
        dropQueueLocked();
    }
    wake_.notify_all();
    room_.notify_all();
    // Joined with lock_ released, since run() needs it to see stopping_ and leave. A thread cannot
    // join itself, hence the id check.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Queued records are forgotten, not delivered. One that is just being handed to the sink is
// unaffected, as run() passes its own copy.
void RecordPacer::dropQueueLocked() {
    entryHead_ = entryCount_ = 0;
    byteHead_ = byteTail_ = bytesUsed_ = bytesQueued_ = 0;
    room_.notify_all();
}

int RecordPacer::push(const char* record, uint32_t size, int waitMs) {
    if (!record || size == 0) return PushRefused;
    Base::UniqueLock lk(lock_);
    if (!running_ || stopping_ || size > capacity_) return PushRefused;
    // Where the record fits whole: after the tail, or (wasting the end) at the start.
    size_t offset = 0, waste = 0;
    auto fits = [&]() REQUIRES(lock_) {
        if (entryCount_ >= entries_.size()) return false;
        // An empty ring starts again at offset 0, so that even a record as large as the whole
        // capacity fits.
        if (bytesUsed_ == 0) {
            byteHead_ = byteTail_ = 0;
            offset = 0;
            waste = 0;
            return true;
        }
        if (byteTail_ > byteHead_) {
            if (capacity_ - byteTail_ >= size) {
                offset = byteTail_;
                waste = 0;
                return true;
            }
            // With capacity 100, head 40 and tail 90, a record of 20 does not fit in the last 10
            // bytes: it goes to offset 0 with waste 10, and bytesUsed_ grows by 30.
            if (byteHead_ >= size) {
                offset = 0;
                waste = capacity_ - byteTail_;
                return true;
            }
            return false;
        }
        // Already wrapped, so the free bytes lie between tail and head. Equal offsets here mean a
        // full ring, since the empty one was handled above.
        if (byteHead_ - byteTail_ >= size) {
            offset = byteTail_;
            waste = 0;
            return true;
        }
        return false;
    };
    // The last fits() runs under the lock that is still held for the copy, so the offset and waste
    // it set remain valid.
    if (!room_.wait_for(lk.native(), std::chrono::milliseconds(waitMs > 0 ? waitMs : 0),
                        [&]() REQUIRES(lock_) { return stopping_ || fits(); }))
        return PushNoRoom;
    if (stopping_) return PushRefused;
    std::memcpy(ring_.get() + offset, record, size);
    const size_t slot = (entryHead_ + entryCount_) % entries_.size();
    entries_[slot] = Entry{uint32_t(offset), size};
    ++entryCount_;
    byteTail_ = offset + size;
    bytesUsed_ += size + waste;
    bytesQueued_ += size;
    pacing_.arrived();
    lk.unlock();
    wake_.notify_all();
    return PushOk;
}

// The thread is not woken: if it sleeps until a record is due, it finds paused_ set when it looks
// again, before handing that record on.
void RecordPacer::pause() {
    Base::LockGuard lk(lock_);
    paused_ = true;
    pacing_.endSteps();
}

void RecordPacer::resume() {
    {
        Base::LockGuard lk(lock_);
        paused_ = false;
        // The records after the pause follow from this moment: no burst that catches up.
        pacing_.resumed();
    }
    wake_.notify_all();
}

int RecordPacer::speedExponent() {
    Base::LockGuard lk(lock_);
    return pacing_.speedExponent();
}

void RecordPacer::fast() {
    {
        Base::LockGuard lk(lock_);
        pacing_.faster();
    }
    // The thread may be asleep until a due time worked out at the old speed.
    wake_.notify_all();
}

void RecordPacer::slow() {
    {
        Base::LockGuard lk(lock_);
        pacing_.slower();
    }
    wake_.notify_all();
}

void RecordPacer::normal() {
    {
        Base::LockGuard lk(lock_);
        paused_ = false;
        pacing_.normalSpeed();
        pacing_.endSteps();
    }
    wake_.notify_all();
}

void RecordPacer::step() {
    {
        Base::LockGuard lk(lock_);
        // paused_ stays set while stepping: run() passes its pause check as long as stepping()
        // holds, and skips the due time because paused_ is set.
        paused_ = true;
        pacing_.step();
    }
    wake_.notify_all();
}

// Dropping the queue and moving the clock under one lock keeps old records from being timed
// against the new position. A record already copied out may still reach the sink after this
// returns.
void RecordPacer::seek(uint32_t positionMs) {
    {
        Base::LockGuard lk(lock_);
        dropQueueLocked();
        pacing_.seek(positionMs);
    }
    wake_.notify_all();
}

void RecordPacer::clear() {
    {
        Base::LockGuard lk(lock_);
        dropQueueLocked();
        pacing_.clear();
    }
    wake_.notify_all();
}

uint32_t RecordPacer::playTime() {
    Base::LockGuard lk(lock_);
    return pacing_.playTimeMs();
}

size_t RecordPacer::queuedBytes() {
    Base::LockGuard lk(lock_);
    return bytesQueued_;
}

void RecordPacer::run() {
    std::vector<char> scratch;  // grows to the largest record once
    Base::UniqueLock lk(lock_);
    while (!stopping_) {
        if (entryCount_ == 0) {
            // Starved: reported about once a second while running, never before the first record.
            int64_t next = Base::WaitClock::kNever;
            if (!paused_ && starved_ && pacing_.starved(&next)) {
                // The queue may change while the lock is released for the callback, so the loop
                // starts over afterwards.
                lk.unlock();
                starved_();
                lk.lock();
                continue;
            }
            pacing_.sleepUntil(lk.native(), wake_, next);
            continue;
        }
        if (paused_ && !pacing_.stepping()) {
            wake_.wait(lk.native());
            continue;
        }
        // From here the lock is held until the record is copied out or the loop starts over, so no
        // push() or seek() can reuse its bytes under the copy.
        const Entry e = entries_[entryHead_];
        const char* bytes = ring_.get() + e.offset;
        const uint8_t type = e.size >= Base::MediaPackage::HeaderSize ? uint8_t(bytes[kFrameTypeAt]) : 0xFF;
        if (e.size >= Base::MediaPackage::HeaderSize && Base::PacingClock::isPaced(type)) {
            const uint32_t stamp = le32(bytes + kTimeStampAt);
            int64_t due = 0;
            // Stepping hands records on without waiting for their time.
            if (!paused_ && !pacing_.due(stamp, &due)) {
                // Whatever changed meanwhile (a pause, a seek, a new speed) is looked at again.
                pacing_.sleepUntil(lk.native(), wake_, due);
                continue;
            }
            pacing_.released(stamp, Base::PacingClock::isVideo(type));
        }
        try {
            if (scratch.size() < e.size) scratch.resize(e.size);
        } catch (...) {
            // Without memory the record is skipped: a scratch size of 0 makes copied false, yet
            // the entry is still removed so that the queue moves on.
            scratch.clear();
        }
        const bool copied = scratch.size() >= e.size;
        if (copied) std::memcpy(scratch.data(), bytes, e.size);
        // The record leaves the ring: its bytes and the wasted end before it are free again.
        entryHead_ = (entryHead_ + 1) % entries_.size();
        --entryCount_;
        bytesQueued_ -= e.size;
        if (entryCount_ == 0) {
            byteHead_ = byteTail_ = bytesUsed_ = 0;
        } else {
            const Entry& next = entries_[entryHead_];
            // Bytes from this record's start to the next one's (the wasted end of the ring
            // included when the next one wrapped) are given back.
            const size_t freed = next.offset >= e.offset ? next.offset - e.offset : (capacity_ - e.offset) + next.offset;
            // In the example in push(), a record of 20 at offset 70 followed by one at 0 frees
            // (100 - 70) + 0 = 30 bytes, its own 20 and the 10 wasted.
            bytesUsed_ -= freed;
            byteHead_ = next.offset;
        }
        room_.notify_all();
        if (!copied) continue;
        lk.unlock();
        sink_(scratch.data(), e.size);
        lk.lock();
    }
}

}  // namespace ViewerKit
}  // namespace Ostrel
