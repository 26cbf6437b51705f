#pragma once

// The worker's end of its link to the parent, as the dispatcher uses it: write a record, resolve
// an address the parent gave, allocate and free blocks of the shared data area.
//
// ShareMemManager is the real link (a Base ShareMEMBuffer the worker attaches to, never creates).
// The dispatcher talks to the WorkerLink interface only, so that it can also be driven in one
// process (tests, the fuzz target) over a data area without a second process.
//
// Thread safety: every call may come from any thread. The receiver runs on the link's receive
// thread, one record at a time, in order; after the link is destroyed it runs no more.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Base/MemPool.h"
#include "PlayWorker/ProcessMessage.h"

namespace Ostrel {
namespace Base {
class ShareMEMBuffer;
}
namespace PlayWorker {

class WorkerLink {
public:
    virtual ~WorkerLink() = default;
    // One record to the parent: true when written, false when the ring is full.
    virtual bool write(const PROCESS_MESSAGE& message) = 0;
    // The parent's bytes at address, when [address, address + length) lies inside the parent's
    // part of the data area; else null. The parent's books are its own: the caller copies the
    // bytes once and checks the copy, and a release of anything but the start of a block the
    // parent handed out is refused by the parent. length 0 is refused.
    virtual void* fromAddress(uint32_t address, uint32_t length) = 0;
    // A new block of the data area and its 32-bit address; null when the area is full.
    virtual void* allocate(uint32_t size, uint32_t& address) = 0;
    // Frees a block (a pointer fromAddress or allocate gave); anything else is ignored.
    virtual void release(void* block) = 0;
};

// The real link: attaches to the shared memory the parent created.
class ShareMemManager : public WorkerLink {
public:
    typedef std::function<void(const PROCESS_MESSAGE&)> Receiver;

    // name: the "-n" option; base: the "-p" option, already checked (ShareMEMBuffer::parseBaseAddress).
    ShareMemManager(const std::string& name, void* base);
    ~ShareMemManager() override;
    ShareMemManager(const ShareMemManager&) = delete;
    ShareMemManager& operator=(const ShareMemManager&) = delete;

    void setReceiver(const Receiver& receiver);
    // 0 when the link is open, -6 when it cannot be (error says why).
    int open(std::string* error = nullptr);

    bool write(const PROCESS_MESSAGE& message) override;
    void* fromAddress(uint32_t address, uint32_t length) override;
    void* allocate(uint32_t size, uint32_t& address) override;
    void release(void* block) override;

    Base::ShareMEMBuffer* buffer() { return live_.load(); }

    // For tests of a worker that stops inside a call: the first record received makes the worker
    // take its allocation lock (0) or its write lock (1) and never give it back, and say so on
    // stderr ("PlayWorker: holding lock N"). -1 (the default): off.
    void holdLockOnFirstRecordForTests(int which) { holdForTests_ = which; }

private:
    void onReceive(void* data, int length);

    std::string name_;
    void* base_;
    Receiver receiver_;
    int holdForTests_ = -1;
    bool held_ = false;
    std::unique_ptr<Base::ShareMEMBuffer> buffer_;
    // The open link, published once attach has returned: the receive thread starts inside attach
    // and waits for it before it passes a record on, so no record is served over a link that is
    // not there yet (its data blocks would not resolve).
    std::atomic<Base::ShareMEMBuffer*> live_{nullptr};
    std::atomic<bool> closing_{false};
};

}  // namespace PlayWorker
}  // namespace Ostrel
