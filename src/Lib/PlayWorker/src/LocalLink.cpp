#include "PlayWorker/LocalLink.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "Base/ShareMEMBuffer.h"

namespace Ostrel {
namespace PlayWorker {

LocalLink::LocalLink() {
    static std::atomic<int> counter{0};
    // Both ends are in this process, so the segment needs no name: an unnamed one leaves nothing in
    // /dev/shm when the process ends without destructors (the fuzz target keeps its link to exit,
    // and libFuzzer exits without them) or is killed. The label shows only in /proc/<pid>/maps.
    const std::string label = "playworker-local-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    buffer_.reset(Base::ShareMEMBuffer::createUnnamedBelow4G(label.c_str(), LinkRecordCount, LinkRecordSize,
                                                              LinkRecordCount, LinkRecordSize, LinkDataSize,
                                                              Base::ShareMEMBuffer::ReceiveCallback(), &error_));
}

LocalLink::~LocalLink() = default;

bool LocalLink::write(const PROCESS_MESSAGE& message) {
    Base::LockGuard guard(lock_);
    if (!accepting_) return false;
    written_.push_back(message);
    arrived_.notify_all();
    return true;
}

void* LocalLink::fromAddress(uint32_t address, uint32_t length) {
    if (!buffer_ || length == 0) return nullptr;
    void* block = buffer_->blockAt(address, length);
    ResolveHook hook;
    int count = 0;
    {
        Base::LockGuard guard(lock_);
        hook = hook_;
        count = ++resolves_;
    }
    if (block && hook) hook(count, block, length);
    return block;
}

void LocalLink::setResolveHookForTests(const ResolveHook& hook) {
    Base::LockGuard guard(lock_);
    hook_ = hook;
    resolves_ = 0;
}

void* LocalLink::allocate(uint32_t size, uint32_t& address) {
    address = 0;
    if (!buffer_) return nullptr;
    unsigned got = 0;
    void* block = buffer_->getMallckFreeObjcPtr()->malloc(size, got);
    if (block) address = buffer_->toAddress(block);
    return block;
}

void LocalLink::release(void* block) {
    if (buffer_ && block) buffer_->getMallckFreeObjcPtr()->free(block);
}

bool LocalLink::next(PROCESS_MESSAGE& out, int ms) {
    Base::UniqueLock guard(lock_);
    if (!arrived_.wait_for(guard.native(), std::chrono::milliseconds(ms),
                           [this]() REQUIRES(lock_) { return !written_.empty(); }))
        return false;
    out = written_.front();
    written_.pop_front();
    return true;
}

size_t LocalLink::pending() {
    Base::LockGuard guard(lock_);
    return written_.size();
}

uint64_t LocalLink::bytesInUse() const { return buffer_ ? buffer_->bytesInUse() : 0; }

void LocalLink::setAccepting(bool accepting) {
    Base::LockGuard guard(lock_);
    accepting_ = accepting;
}

}  // namespace PlayWorker
}  // namespace Ostrel
