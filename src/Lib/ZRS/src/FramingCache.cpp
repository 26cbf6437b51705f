#include "FramingCache.h"

#include <algorithm>

namespace Ostrel {
namespace ZRS {

using Base::MediaHeader;

ZRS_MediaFramingCache::ZRS_MediaFramingCache(const FramingInfo& info)
    : ZRS_Task(info.taskManager), ZRS_IMediaFraming(info) {}

ZRS_MediaFramingCache::~ZRS_MediaFramingCache() {
    unregisterTasks();
    Base::LockGuard g(lock_);
    items_.clear();
    queuedBytes_ = 0;
    rawConsumer_ = nullptr;
    packageConsumer_.reset();
}

size_t ZRS_MediaFramingCache::queued() {
    Base::LockGuard g(lock_);
    return items_.size();
}

uint64_t ZRS_MediaFramingCache::queuedBytes() {
    Base::LockGuard g(lock_);
    return queuedBytes_;
}

bool ZRS_MediaFramingCache::full() const {
    // A cache of maximum N holds at most N + 1 records, and no more bytes than the limit.
    return (info_.maxPackages != 0 && items_.size() > info_.maxPackages) ||
           queuedBytes_ >= kMaxQueuedBytes;
}

void ZRS_MediaFramingCache::setPackageCallback(const PackageCallback& cb) {
    std::shared_ptr<const PackageCallback> fresh;
    if (cb) fresh = std::make_shared<const PackageCallback>(cb);
    bool post = false;
    {
        Base::LockGuard g(lock_);
        post = !packageConsumer_ && fresh;
        packageConsumer_ = std::move(fresh);
        // A read in progress stops handing records straight to the old consumer.
        consumerGeneration_.fetch_add(1);
    }
    // Records queued before the consumer came are drained by a task worker.
    if (post) postTask([this] { dispatch(); }, 0);
}

uint32_t ZRS_MediaFramingCache::readLength() {
    // The framing compacts its buffer by moving the bytes of an incomplete record to its
    // front. Reads are sized so that, on a stream of like-sized records, they end on a record
    // boundary and nothing is moved: the rest of a large record that has begun and no more;
    // else as many whole records of the last size as fit. The buffer is sized for several
    // records of that size (once, when it is empty) instead of growing and shrinking around
    // each large record.
    uint32_t held = 0;
    const char* head = framing_->getUnusedData(held);
    MediaHeader h;
    if (held >= MediaPackage::HeaderSize && head && MediaPackage::peekHeader(head, held, h)) {
        const uint32_t rest = h.recordSize > held ? h.recordSize - held : 0;
        return rest >= kExactReadBytes ? rest : 0;
    }
    if (held != 0 || lastRecord_ < kExactReadBytes) return 0;
    const bool large = lastRecord_ >= 256 * 1024;
    const uint64_t desired =
        std::min<uint64_t>(uint64_t(lastRecord_) * (large ? 2 : 16), MediaPackage::MaxRecordSize);
    if (framingInitial_ < desired / 2 || framingInitial_ < lastRecord_) {
        framingInitial_ = static_cast<uint32_t>(std::max<uint64_t>(desired, lastRecord_));
        framing_.reset(new Base::MediaFraming(
            Base::MediaFraming::PackageCallback([this](const MediaPackage* p) { onRecord(p); }),
            framingInitial_, packageAllocator()));
    }
    if (large) return lastRecord_;
    const uint32_t fit = framing_->capacity() / lastRecord_;
    return fit > 0 ? fit * lastRecord_ : 0;
}

char* ZRS_MediaFramingCache::allocBuffer(uint32_t, uint32_t& granted) {
    granted = 0;
    {
        // A full cache holds the receiving link back instead of losing records.
        Base::LockGuard g(lock_);
        if (full()) return nullptr;
    }
    if (recvBroken_) return nullptr;
    if (!framing_) {
        framingInitial_ = kRecvBufferBytes;
        framing_.reset(new Base::MediaFraming(
            Base::MediaFraming::PackageCallback([this](const MediaPackage* p) { onRecord(p); }),
            framingInitial_, packageAllocator()));
    }
    uint32_t length = readLength();
    char* p = framing_->allocBuffer(length);
    granted = p ? length : 0;
    return p;
}

bool ZRS_MediaFramingCache::addBufferPos(uint32_t n) {
    if (!framing_ || recvBroken_) return false;
    {
        // Once per read: when nothing waits, every record of this read goes to the consumer
        // straight from the receive buffer, in order, without a copy or a lock.
        Base::LockGuard g(lock_);
        if (items_.empty() && !dispatching_ && !(readerStarted_ && rawConsumer_) &&
            packageConsumer_) {
            dispatching_ = true;
            direct_ = packageConsumer_;
            directGeneration_ = consumerGeneration_.load();
        }
    }
    framing_->addBufferPos(n);
    // Bytes that are no record (an invalid or oversize header) break the link's stream.
    if (framing_->skippedBytes() > 0) recvBroken_ = true;
    const bool ok = !recvBroken_;
    if (direct_) {
        bool more = false;
        {
            Base::LockGuard g(lock_);
            dispatching_ = false;
            direct_.reset();
            more = !items_.empty();
        }
        if (more) dispatch();
    }
    return ok;
}

void ZRS_MediaFramingCache::onRecord(const MediaPackage* view) {
    // Nothing after the first invalid byte is taken from this link.
    if (recvBroken_ || framing_->skippedBytes() > 0) {
        recvBroken_ = true;
        return;
    }
    lastRecord_ = view->size();
    if (direct_ && consumerGeneration_.load() == directGeneration_) {
        (*direct_)(view);
        return;
    }
    if (direct_) {
        // The consumer changed during this read: the rest of it queues for the new one, in
        // order, behind nothing it could overtake.
        Base::LockGuard g(lock_);
        dispatching_ = false;
        direct_.reset();
    }
    std::unique_ptr<MediaPackage> copy(view->clone(packageAllocator()));
    if (copy) pushOwned(std::move(copy), false);
}

bool ZRS_MediaFramingCache::pushPackage(const MediaPackage* package) {
    if (!package || !package->isValid()) return false;
    {
        Base::LockGuard g(lock_);
        if (full()) return false;
    }
    std::unique_ptr<MediaPackage> copy(package->clone(packageAllocator()));
    if (!copy) return false;
    return pushOwned(std::move(copy), true);
}

bool ZRS_MediaFramingCache::pushOwned(std::unique_ptr<MediaPackage> pkg, bool enforceLimit) {
    {
        Base::LockGuard g(lock_);
        const uint64_t size = pkg->size();
        // A record larger than what is left goes in only when nothing else waits.
        if (enforceLimit &&
            (full() || (!items_.empty() && queuedBytes_ + size > kMaxQueuedBytes)))
            return false;
        auto item = std::make_shared<Item>();
        item->frameType = pkg->getFrameType();
        item->pkg = std::move(pkg);
        items_.push_back(std::move(item));
        queuedBytes_ += size;
    }
    dispatch();
    return true;
}

ReaderHandle ZRS_MediaFramingCache::addReader(const std::string&, const ReaderSink& sink,
                                              const ReaderStallFn&) {
    Base::LockGuard g(lock_);
    rawConsumer_ = sink;
    return this;
}

bool ZRS_MediaFramingCache::startReader(ReaderHandle) {
    {
        Base::LockGuard g(lock_);
        readerStarted_ = true;
    }
    postTask([this] { dispatch(); }, 0);
    return true;
}

bool ZRS_MediaFramingCache::removeReader(ReaderHandle) {
    Base::LockGuard g(lock_);
    readerStarted_ = false;
    inFlight_ = false;
    rawConsumer_ = nullptr;
    return true;
}

void ZRS_MediaFramingCache::readerSent(ReaderHandle, const char*, int n) {
    if (n <= 0) return;
    {
        Base::LockGuard g(lock_);
        if (items_.empty() || !inFlight_) return;
        auto& front = items_.front();
        front->sent += static_cast<uint32_t>(n);
        if (front->sent >= front->pkg->size()) {
            queuedBytes_ -= front->pkg->size();
            items_.pop_front();
        }
        inFlight_ = false;
    }
    dispatch();
}

void ZRS_MediaFramingCache::dispatch() {
    Base::UniqueLock g(lock_);
    if (dispatching_) return;  // the thread that is dispatching picks the new state up
    dispatching_ = true;
    for (;;) {
        if (items_.empty()) break;
        std::shared_ptr<Item> item = items_.front();
        if (readerStarted_ && rawConsumer_) {
            if (inFlight_) break;
            inFlight_ = true;
            ReaderSink sink = rawConsumer_;
            g.unlock();
            sink(this, item->pkg->getBuffer() + item->sent,
                 static_cast<int>(item->pkg->size() - item->sent), item->frameType);
            g.lock();
        } else {
            if (!packageConsumer_) break;
            items_.pop_front();
            queuedBytes_ -= item->pkg->size();
            std::shared_ptr<const PackageCallback> consumer = packageConsumer_;
            g.unlock();
            (*consumer)(item->pkg.get());
            item.reset();
            g.lock();
        }
    }
    dispatching_ = false;
}

}  // namespace ZRS
}  // namespace Ostrel
