#pragma once

// The worker's real link to its parent: attaches to the shared memory the parent created (a Base
// ShareMEMBuffer of the sizes in ProcessMessage.h; never creates one) and hands every record it
// receives to the receiver as one whole PROCESS_MESSAGE.
//
// Thread safety: as WorkerLink. The receiver runs on the link's receive thread, one record at a
// time, in order; it is set before open and runs no more once the manager is destroyed.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Base/ShareMEMBuffer.h"
#include "PlayWorker/WorkerLink.h"

namespace Ostrel {
namespace PlayWorker {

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
    // take that lock of its side of the link and never give it back, and say so on stderr
    // ("PlayWorker: holding lock N", N the lock's number). Empty (the default): off.
    void holdLockOnFirstRecordForTests(std::optional<Base::ShareMEMBuffer::TestLock> which) {
        holdForTests_ = which;
    }

private:
    void onReceive(void* data, int length);

    std::string name_;
    void* base_;
    Receiver receiver_;
    std::optional<Base::ShareMEMBuffer::TestLock> holdForTests_;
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
