#pragma once

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

// Semaphore interface. The base versions do nothing and return -1.
class BASE_API ISemaphoreObjcPtr {
public:
    virtual ~ISemaphoreObjcPtr();
    // Waits at most the given milliseconds (negative: without limit).
    // 0 when a count was taken, -1 on time-out or failure.
    virtual int wait(int milliseconds);
    // Waits without limit; 0 when a count was taken, -1 on failure.
    virtual int wait();
    // Adds one count; non-zero on success, 0 on failure.
    virtual int post();
};

// Counting semaphore (unnamed, process-local), maximum count 2147483647.
// Timed waits use the monotonic clock, so a change of the wall clock does not
// shorten or lengthen them.
class BASE_API Semaphore : public ISemaphoreObjcPtr {
public:
    explicit Semaphore(int initialCount = 0);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    int wait(int milliseconds) override;
    int wait() override;
    int post() override;
    // Takes a count only when one is available at once: 0 taken, -1 not.
    int tryWait();

private:
    struct Impl;
    Impl* m_impl;
};

}  // namespace Base
}  // namespace Ostrel
