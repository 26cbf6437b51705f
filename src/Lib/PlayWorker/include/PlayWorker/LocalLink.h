#pragma once

// A worker link inside one process, for tests and the fuzz target: a real shared data area (a Base
// ShareMEMBuffer of the worker's sizes, below 4 GiB, with its shared allocator) and, in place of
// the ring to the parent, a queue of the records the dispatcher wrote.
//
// Thread safety: every call may come from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Base/ThreadAnnotations.h"
#include "PlayWorker/WorkerLink.h"

namespace Ostrel {
namespace Base {
class ShareMEMBuffer;
}
namespace PlayWorker {

class LocalLink : public WorkerLink {
public:
    // Creates the data area, a segment without a name in /dev/shm (nothing of it outlives the
    // process, however the process ends); error says why it failed.
    LocalLink();
    ~LocalLink() override;
    bool ok() const { return buffer_ != nullptr; }
    const std::string& error() const { return error_; }

    bool write(const PROCESS_MESSAGE& message) override;
    void* fromAddress(uint32_t address, uint32_t length) override;
    void* allocate(uint32_t size, uint32_t& address) override;
    void release(void* block) override;

    // The next record written, waiting up to ms; false when none came.
    bool next(PROCESS_MESSAGE& out, int ms);
    size_t pending();
    // Bytes of data-area blocks in use.
    uint64_t bytesInUse() const;
    // When false, write() reports a full ring.
    void setAccepting(bool accepting);
    // Called with each block fromAddress resolves (the resolve count from 1 on, and the block),
    // before it is returned: a test plays a parent that changes a block while the worker reads it.
    typedef std::function<void(int resolve, void* block, uint32_t length)> ResolveHook;
    void setResolveHookForTests(const ResolveHook& hook);

private:
    std::string error_;
    std::unique_ptr<Base::ShareMEMBuffer> buffer_;
    Base::AnnotatedMutex lock_;
    std::condition_variable arrived_;
    std::deque<PROCESS_MESSAGE> written_ GUARDED_BY(lock_);
    bool accepting_ GUARDED_BY(lock_) = true;
    ResolveHook hook_ GUARDED_BY(lock_);
    int resolves_ GUARDED_BY(lock_) = 0;
};

}  // namespace PlayWorker
}  // namespace Ostrel
