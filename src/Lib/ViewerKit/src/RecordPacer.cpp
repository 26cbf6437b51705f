#include "RecordPacer.h"

#include <chrono>
#include <cstring>

namespace Ostrel {
namespace ViewerKit {

namespace {

constexpr int64_t kJumpMs = 10000;      // a time stamp jump that re-anchors
constexpr int64_t kLateMs = 1000;       // caught up when late by up to this much
constexpr int64_t kStarvedMs = 1000;    // between starved reports
constexpr size_t kMaxEntries = 4096;    // records queued at most
constexpr uint32_t kHeaderSize = 24;

uint32_t le32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool isVideo(uint8_t type) { return type == 0 || type == 1 || type == 2 || type == 4; }

}  // namespace

RecordPacer::RecordPacer(Sink sink, Starved starved, size_t capacity)
    : sink_(std::move(sink)), starved_(std::move(starved)), capacity_(capacity) {}

RecordPacer::~RecordPacer() { stop(); }

int64_t RecordPacer::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool RecordPacer::pacedType(uint8_t type) const { return isVideo(type) || type == 32; }

bool RecordPacer::start() {
    Base::LockGuard lk(lock_);
    if (running_ || stopping_) return running_;
    try {
        ring_ = Base::MappedBuffer(capacity_);
        if (!ring_) return false;
        entries_.resize(kMaxEntries);
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        ring_.reset();
        return false;
    }
    running_ = true;
    lastArrivalOrReport_ = now();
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
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RecordPacer::dropQueueLocked() {
    entryHead_ = entryCount_ = 0;
    byteHead_ = byteTail_ = bytesUsed_ = bytesQueued_ = 0;
    room_.notify_all();
}

void RecordPacer::reanchorLocked(uint32_t stamp, int64_t at) {
    anchored_ = true;
    anchorStamp_ = stamp;
    anchorAt_ = at;
}

int RecordPacer::push(const char* record, uint32_t size, int waitMs) {
    if (!record || size == 0) return PushRefused;
    Base::UniqueLock lk(lock_);
    if (!running_ || stopping_ || size > capacity_) return PushRefused;
    // Where the record fits whole: after the tail, or (wasting the end) at the start.
    size_t offset = 0, waste = 0;
    auto fits = [&]() REQUIRES(lock_) {
        if (entryCount_ >= entries_.size()) return false;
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
            if (byteHead_ >= size) {
                offset = 0;
                waste = capacity_ - byteTail_;
                return true;
            }
            return false;
        }
        if (byteHead_ - byteTail_ >= size) {
            offset = byteTail_;
            waste = 0;
            return true;
        }
        return false;
    };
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
    sawRecord_ = true;
    lastArrivalOrReport_ = now();
    lk.unlock();
    wake_.notify_all();
    return PushOk;
}

void RecordPacer::pause() {
    Base::LockGuard lk(lock_);
    paused_ = true;
    stepping_ = false;
}

void RecordPacer::resume() {
    {
        Base::LockGuard lk(lock_);
        paused_ = false;
        stepping_ = false;
        // The records after the pause follow from this moment: no burst that catches up.
        if (haveLast_) reanchorLocked(lastStamp_, now());
        lastArrivalOrReport_ = now();
    }
    wake_.notify_all();
}

void RecordPacer::fast() {
    {
        Base::LockGuard lk(lock_);
        if (speedExp_ < 4) ++speedExp_;
        if (haveLast_) reanchorLocked(lastStamp_, now());
    }
    wake_.notify_all();
}

void RecordPacer::slow() {
    {
        Base::LockGuard lk(lock_);
        if (speedExp_ > -4) --speedExp_;
        if (haveLast_) reanchorLocked(lastStamp_, now());
    }
    wake_.notify_all();
}

void RecordPacer::normal() {
    {
        Base::LockGuard lk(lock_);
        speedExp_ = 0;
        paused_ = false;
        stepping_ = false;
        if (haveLast_) reanchorLocked(lastStamp_, now());
    }
    wake_.notify_all();
}

void RecordPacer::step() {
    {
        Base::LockGuard lk(lock_);
        paused_ = true;
        stepping_ = true;
    }
    wake_.notify_all();
}

void RecordPacer::seek(uint32_t positionMs) {
    {
        Base::LockGuard lk(lock_);
        dropQueueLocked();
        anchored_ = false;
        haveLast_ = false;
        seekPending_ = true;
        seekPosition_ = positionMs;
        playTime_ = positionMs;
    }
    wake_.notify_all();
}

void RecordPacer::clear() {
    {
        Base::LockGuard lk(lock_);
        dropQueueLocked();
        anchored_ = false;
        haveLast_ = false;
    }
    wake_.notify_all();
}

uint32_t RecordPacer::playTime() {
    Base::LockGuard lk(lock_);
    return playTime_;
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
            if (sawRecord_ && !paused_ && starved_) {
                const int64_t t = now();
                const int64_t due = lastArrivalOrReport_ + kStarvedMs;
                if (t >= due) {
                    lastArrivalOrReport_ = t;
                    lk.unlock();
                    starved_();
                    lk.lock();
                    continue;
                }
                wake_.wait_for(lk.native(), std::chrono::milliseconds(due - t));
            } else {
                wake_.wait(lk.native());
            }
            continue;
        }
        if (paused_ && !stepping_) {
            wake_.wait(lk.native());
            continue;
        }
        const Entry e = entries_[entryHead_];
        const char* bytes = ring_.get() + e.offset;
        const uint8_t type = e.size >= kHeaderSize ? uint8_t(bytes[3]) : 0xFF;
        const bool paced = e.size >= kHeaderSize && pacedType(type);
        if (paced) {
            const uint32_t stamp = le32(bytes + 12);
            const int64_t t = now();
            if (!anchored_ ||
                (haveLast_ && (int64_t(stamp) - int64_t(lastStamp_) > kJumpMs ||
                               int64_t(lastStamp_) - int64_t(stamp) > kJumpMs))) {
                reanchorLocked(stamp, t);
            } else {
                const double scale = speedExp_ >= 0 ? 1.0 / double(1 << speedExp_) : double(1 << -speedExp_);
                const int64_t due =
                    anchorAt_ + int64_t(double(int32_t(stamp - anchorStamp_)) * scale);
                if (t - due > kLateMs) {
                    reanchorLocked(stamp, t);
                } else if (due > t && !stepping_) {
                    // Whatever changed meanwhile (a pause, a seek, a new speed) is looked at again.
                    wake_.wait_for(lk.native(), std::chrono::milliseconds(due - t));
                    continue;
                }
            }
            if (seekPending_) {
                base_ = stamp - seekPosition_;
                haveBase_ = true;
                seekPending_ = false;
            } else if (!haveBase_) {
                base_ = stamp;
                haveBase_ = true;
            }
            lastStamp_ = stamp;
            haveLast_ = true;
            if (isVideo(type)) playTime_ = stamp - base_;
        }
        try {
            if (scratch.size() < e.size) scratch.resize(e.size);
        } catch (...) {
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
            bytesUsed_ -= freed;
            byteHead_ = next.offset;
        }
        room_.notify_all();
        if (stepping_ && isVideo(type)) stepping_ = false;  // one picture per step
        if (!copied) continue;
        lk.unlock();
        sink_(scratch.data(), e.size);
        lk.lock();
    }
}

}  // namespace ViewerKit
}  // namespace Ostrel
