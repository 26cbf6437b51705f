#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "Base/MediaFraming.h"
#include "Base/ThreadAnnotations.h"
#include "MediaFramingIf.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

// A small bounded record queue with one reader. In package mode each record goes to the
// package consumer; in raw mode (a reader started) its bytes go to the reader's sender one
// record at a time, the next one after the sender reported the previous one sent.
// Records are handed over in order by one thread at a time.
//
// Records cut from the link go to the consumer straight from the receive buffer when nothing
// waits before them (no copy, no lock per record); otherwise they are queued as copies, and
// the queue is bounded by count and by bytes.
//
// Locks: lock_ guards the queue and the consumers (GUARDED_BY below). It is taken with no other
// lock of the cache held and is never held while a consumer or the reader's sender runs; the
// locks of the connections and stream sessions that call in come before it, the scheduler's
// (postTask) after it. The receive path's state (framing_ and what follows it up to
// consumerGeneration_) belongs to the one receive path and takes no lock.
class ZRS_MediaFramingCache : public ZRS_Task, public ZRS_IMediaFraming {
public:
    static constexpr uint32_t kRecvBufferBytes = 657000;
    // Queued records hold at most about this many bytes (one record more may be taken when
    // the queue is empty, or when it completes in the read that reaches the limit).
    static constexpr uint64_t kMaxQueuedBytes = 4u * 1024 * 1024;
    // An incomplete record with at least this much still to come is read up to its end and
    // no further, so that the buffer is not compacted under a large record.
    static constexpr uint32_t kExactReadBytes = 16 * 1024;

    explicit ZRS_MediaFramingCache(const FramingInfo& info);
    ~ZRS_MediaFramingCache() override;

    void setPackageCallback(const PackageCallback& cb) override;
    char* allocBuffer(uint32_t wanted, uint32_t& granted) override;
    bool addBufferPos(uint32_t n) override;
    bool pushPackage(const MediaPackage* package) override;
    ReaderHandle addReader(const std::string& key, const ReaderSink& sink,
                           const ReaderStallFn& onStall = ReaderStallFn()) override;
    bool startReader(ReaderHandle reader) override;
    bool removeReader(ReaderHandle reader) override;
    void readerSent(ReaderHandle reader, const char* data, int n) override;

    size_t queued();
    uint64_t queuedBytes();

private:
    struct Item {
        std::unique_ptr<MediaPackage> pkg;
        uint32_t sent = 0;
        int frameType = 0;
    };

    bool full() const REQUIRES(lock_);
    // enforceLimit false: records cut from the link, which allocBuffer already holds back.
    bool pushOwned(std::unique_ptr<MediaPackage> pkg, bool enforceLimit);
    void dispatch();
    void onRecord(const MediaPackage* view);
    // Receive path: how much the next read asks for (0: all the room there is).
    uint32_t readLength();

    Base::AnnotatedMutex lock_;
    // Receive framing, used by the single receive path only. Its packages are views into its
    // buffer.
    std::unique_ptr<Base::MediaFraming> framing_;
    uint32_t framingInitial_ = 0;
    uint32_t lastRecord_ = 0;  // size of the last record cut from the link
    bool recvBroken_ = false;
    // Receive path: the consumer records of the current read go to directly, or null (set and
    // cleared under lock_ so that dispatch sees a direct delivery in progress, read by the
    // receive path alone).
    std::shared_ptr<const PackageCallback> direct_;
    uint64_t directGeneration_ = 0;
    std::atomic<uint64_t> consumerGeneration_{0};  // changes with every setPackageCallback

    std::list<std::shared_ptr<Item>> items_ GUARDED_BY(lock_);
    uint64_t queuedBytes_ GUARDED_BY(lock_) = 0;
    ReaderSink rawConsumer_ GUARDED_BY(lock_);
    bool readerStarted_ GUARDED_BY(lock_) = false;
    bool inFlight_ GUARDED_BY(lock_) = false;
    bool dispatching_ GUARDED_BY(lock_) = false;
    std::shared_ptr<const PackageCallback> packageConsumer_ GUARDED_BY(lock_);
};

}  // namespace ZRS
}  // namespace Ostrel
