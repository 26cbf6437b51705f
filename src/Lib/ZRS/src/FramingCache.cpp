#include "FramingCache.h"

namespace Ostrel {
namespace ZRS {

ZRS_MediaFramingCache::ZRS_MediaFramingCache(const FramingInfo& info)
    : ZRS_Task(info.taskManager), ZRS_IMediaFraming(info) {}

ZRS_MediaFramingCache::~ZRS_MediaFramingCache() {
    unregisterTasks();
    std::lock_guard<std::mutex> g(lock_);
    items_.clear();
    rawConsumer_ = nullptr;
    packageConsumer_ = nullptr;
}

size_t ZRS_MediaFramingCache::queued() {
    std::lock_guard<std::mutex> g(lock_);
    return items_.size();
}

bool ZRS_MediaFramingCache::full() const {
    // A cache of maximum N holds at most N + 1 records.
    return info_.maxPackages != 0 && items_.size() > info_.maxPackages;
}

void ZRS_MediaFramingCache::setPackageCallback(const PackageCallback& cb) {
    bool post = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        post = !packageConsumer_ && cb;
        packageConsumer_ = cb;
    }
    // Records queued before the consumer came are drained by a task worker.
    if (post) postTask([this] { dispatch(); }, 0);
}

char* ZRS_MediaFramingCache::allocBuffer(uint32_t, uint32_t& granted) {
    granted = 0;
    {
        // A full cache holds the receiving link back instead of losing records.
        std::lock_guard<std::mutex> g(lock_);
        if (full()) return nullptr;
    }
    if (recvBroken_) return nullptr;
    if (!framing_)
        framing_.reset(new Base::MediaFraming(
            Base::MediaFraming::PackageCallback([this](const MediaPackage* p) { onRecord(p); }),
            kRecvBufferBytes, packageAllocator()));
    // The cache sets the length of each read: all the room it has, which saves reads on a
    // fast link.
    uint32_t length = 0;
    char* p = framing_->allocBuffer(length);
    granted = p ? length : 0;
    return p;
}

bool ZRS_MediaFramingCache::addBufferPos(uint32_t n) {
    if (!framing_ || recvBroken_) return false;
    framing_->addBufferPos(n);
    // Bytes that are no record (an invalid or oversize header) break the link's stream.
    if (framing_->skippedBytes() > 0) recvBroken_ = true;
    return !recvBroken_;
}

void ZRS_MediaFramingCache::onRecord(const MediaPackage* view) {
    // Nothing after the first invalid byte is taken from this link.
    if (recvBroken_ || framing_->skippedBytes() > 0) {
        recvBroken_ = true;
        return;
    }
    std::unique_lock<std::mutex> g(lock_);
    if (items_.empty() && !dispatching_ && !(readerStarted_ && rawConsumer_) && packageConsumer_) {
        // Nothing waits before this record: it goes to the consumer straight from the
        // receive buffer, in order, without a copy.
        dispatching_ = true;
        PackageCallback consumer = packageConsumer_;
        g.unlock();
        consumer(view);
        g.lock();
        dispatching_ = false;
        const bool more = !items_.empty();
        g.unlock();
        if (more) dispatch();
        return;
    }
    g.unlock();
    std::unique_ptr<MediaPackage> copy(view->clone(packageAllocator()));
    if (copy) pushOwned(std::move(copy), false);
}

bool ZRS_MediaFramingCache::pushPackage(const MediaPackage* package) {
    if (!package || !package->isValid()) return false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (full()) return false;
    }
    std::unique_ptr<MediaPackage> copy(package->clone(packageAllocator()));
    if (!copy) return false;
    return pushOwned(std::move(copy), true);
}

bool ZRS_MediaFramingCache::pushOwned(std::unique_ptr<MediaPackage> pkg, bool enforceLimit) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (enforceLimit && full()) return false;
        auto item = std::make_shared<Item>();
        item->frameType = pkg->getFrameType();
        item->pkg = std::move(pkg);
        items_.push_back(std::move(item));
    }
    dispatch();
    return true;
}

ReaderHandle ZRS_MediaFramingCache::addReader(const std::string&, const ReaderSink& sink) {
    std::lock_guard<std::mutex> g(lock_);
    rawConsumer_ = sink;
    return this;
}

bool ZRS_MediaFramingCache::startReader(ReaderHandle) {
    {
        std::lock_guard<std::mutex> g(lock_);
        readerStarted_ = true;
    }
    postTask([this] { dispatch(); }, 0);
    return true;
}

bool ZRS_MediaFramingCache::removeReader(ReaderHandle) {
    std::lock_guard<std::mutex> g(lock_);
    readerStarted_ = false;
    inFlight_ = false;
    rawConsumer_ = nullptr;
    return true;
}

void ZRS_MediaFramingCache::readerSent(ReaderHandle, const char*, int n) {
    if (n <= 0) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (items_.empty() || !inFlight_) return;
        auto& front = items_.front();
        front->sent += static_cast<uint32_t>(n);
        if (front->sent >= front->pkg->size()) items_.pop_front();
        inFlight_ = false;
    }
    dispatch();
}

void ZRS_MediaFramingCache::dispatch() {
    std::unique_lock<std::mutex> g(lock_);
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
            PackageCallback consumer = packageConsumer_;
            g.unlock();
            consumer(item->pkg.get());
            item.reset();
            g.lock();
        }
    }
    dispatching_ = false;
}

}  // namespace ZRS
}  // namespace Ostrel
