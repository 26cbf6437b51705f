#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "MediaFramingIf.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

class ZRS_MediaBuffer;
class ZRS_MediaBufferReader;

// A FIFO on one growing array: it reaches its working size once and then queues and dequeues
// without allocating.
template <typename T>
class RingQueue {
public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    T& front() { return items_[head_]; }
    T& operator[](size_t i) { return items_[(head_ + i) & (items_.size() - 1)]; }
    const T& operator[](size_t i) const { return items_[(head_ + i) & (items_.size() - 1)]; }
    void push_back(const T& v) {
        if (size_ == items_.size()) grow();
        items_[(head_ + size_) & (items_.size() - 1)] = v;
        ++size_;
    }
    void pop_front() {
        head_ = (head_ + 1) & (items_.size() - 1);
        --size_;
    }
    // Drops the first n entries.
    void drop_front(size_t n) {
        for (size_t i = 0; i < n && size_ > 0; ++i) pop_front();
    }
    // Keeps the first n entries.
    void truncate(size_t n) {
        if (n < size_) size_ = n;
    }
    void clear() { head_ = size_ = 0; }

private:
    void grow() {
        std::vector<T> bigger(items_.empty() ? 16 : items_.size() * 2);
        for (size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
        items_.swap(bigger);
        head_ = 0;
    }
    std::vector<T> items_;  // size 0 or a power of two
    size_t head_ = 0;
    size_t size_ = 0;
};

// A piece of a record chosen for a reader's sink under the buffer's lock and handed to the
// sink after the lock is released.
struct ReaderPiece {
    std::shared_ptr<ZRS_MediaBufferReader> reader;
    const char* data = nullptr;
    int length = 0;
    int frameType = 0;
};

// The pieces of one buffer operation; a few fit without an allocation.
class ReaderPieces {
public:
    void add(ReaderPiece&& p) {
        if (count_ < kInline)
            inline_[count_++] = std::move(p);
        else
            more_.push_back(std::move(p));
    }
    // Hands every piece to its reader's sink (no lock held).
    void send();

private:
    static constexpr size_t kInline = 4;
    ReaderPiece inline_[kInline];
    size_t count_ = 0;
    std::vector<ReaderPiece> more_;
};

// One target of a media buffer: a queue of records (pointers into the buffer's block) that go
// to its sink one piece at a time. Its state is guarded by the buffer's lock (not declared to
// clang: the buffer's class is not complete here).
class ZRS_MediaBufferReader : public ZRS_Task,
                              public std::enable_shared_from_this<ZRS_MediaBufferReader> {
public:
    enum State { Idle = 0, Sending = 1, Waiting = 2 };
    // Records that follow each other in the block go out in one piece up to this size.
    static constexpr uint32_t kMaxPiece = 1024 * 1024;

    ZRS_MediaBufferReader(ZRS_MediaBuffer* buffer, const FramingInfo& info, const std::string& key,
                          const ReaderSink& sink, const ReaderStallFn& onStall);
    ~ZRS_MediaBufferReader() override;

    struct Entry {
        uint32_t frameType;
        uint32_t size;
        const char* data;
        const char* cursor;
        uint32_t remaining;
    };

private:
    friend class ZRS_MediaBuffer;
    friend class ReaderPieces;

    // All with the buffer's lock held.
    void pushRecord(const char* data, uint32_t size, uint32_t frameType, ReaderPieces& out);
    void setStreamHeader(const MediaPackage* header);
    void next(ReaderPieces& out);
    void onSent(const char* data, int n, ReaderPieces& out);
    void dropFrontGroup();
    bool inFlight() const { return state_ == Sending && entriesInFlight_ > 0; }

    ZRS_MediaBuffer* buffer_;
    RingQueue<Entry> queue_;
    ReaderSink sink_;
    ReaderStallFn onStall_;
    const MediaPackage* header_ = nullptr;
    const char* headerCursor_ = nullptr;
    uint32_t headerRemaining_ = 0;
    uint32_t kind_;
    bool headerPending_ = true;
    bool started_ = false;
    // Queue entries covered by the piece with the sink (0: the header, or nothing, is out).
    size_t entriesInFlight_ = 0;
    std::string key_;
    std::shared_ptr<ZRS_Netbandwidth> bandwidth_;
    bool limited_ = false;
    State state_ = Idle;
    // When this reader began holding the writer back (0: it does not), and the last of its
    // queue entries in the region the writer wants.
    uint64_t blockingSinceMs_ = 0;
    size_t hitLast_ = SIZE_MAX;
    bool stallReported_ = false;
};

// One block of memory that the source link writes into, cut into records in place and read by
// every target through its own reader. Late readers get the stream header and the records
// since the last key frame. Sinks are called with no lock of the buffer held.
//
// Locks: lock_ guards the block's state and every reader's state (GUARDED_BY below for the
// buffer's own). It is the buffer's only lock; the locks of the connections and stream sessions
// that call in come before it, the bandwidth accounting's (Netbandwidth.h) and the scheduler's
// (TaskManager.h) after it.
class ZRS_MediaBuffer : public ZRS_IMediaFraming {
public:
    explicit ZRS_MediaBuffer(const FramingInfo& info);
    ~ZRS_MediaBuffer() override;

    char* allocBuffer(uint32_t wanted, uint32_t& granted) override;
    bool addBufferPos(uint32_t n) override;
    bool pushPackage(const MediaPackage* package) override;
    ReaderHandle addReader(const std::string& key, const ReaderSink& sink,
                           const ReaderStallFn& onStall = ReaderStallFn()) override;
    bool startReader(ReaderHandle reader) override;
    bool removeReader(ReaderHandle reader) override;
    void readerSent(ReaderHandle reader, const char* data, int n) override;
    bool readerBusy(ReaderHandle reader) override;

    uint32_t capacity() const { return capacity_; }
    size_t indexSize();
    size_t readerQueueSize(ReaderHandle reader);

    static constexpr size_t kMaxIndex = 100;
    struct IndexEntry {
        uint32_t frameType;
        uint32_t size;
        const char* data;
    };

private:
    friend class ZRS_MediaBufferReader;

    char* allocLocked(uint32_t wanted, uint32_t& granted) REQUIRES(lock_);
    bool canOverwrite(const char* start, uint32_t length) REQUIRES(lock_);
    void recordComplete(const char* rec, uint32_t size, uint32_t frameType, ReaderPieces& out) REQUIRES(lock_);
    std::shared_ptr<ZRS_MediaBufferReader> find(ReaderHandle reader) REQUIRES(lock_);

    // The bandwidth retry of a reader (on its task thread).
    void retry(ZRS_MediaBufferReader* reader);

    Base::AnnotatedMutex lock_;
    // The block, made by the constructor and kept until the destructor.
    uint32_t capacity_ = 0;
    char* memory_ = nullptr;
    uint32_t writePos_ GUARDED_BY(lock_) = 0;
    uint32_t partialBytes_ GUARDED_BY(lock_) = 0;
    std::vector<std::shared_ptr<ZRS_MediaBufferReader>> readers_ GUARDED_BY(lock_);
    std::unique_ptr<MediaPackage> streamHeader_ GUARDED_BY(lock_);
    // At most kMaxIndex entries, reserved once.
    std::vector<IndexEntry> gopIndex_ GUARDED_BY(lock_);
    bool closing_ GUARDED_BY(lock_) = false;
};

}  // namespace ZRS
}  // namespace Ostrel
