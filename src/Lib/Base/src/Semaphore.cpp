/*
 * Implements a counting semaphore with a mutex and a condition variable: post() raises the count
 * and wakes one waiter, and the wait methods take one from it, returning 0 on success and -1
 * otherwise. The interface's base versions only answer -1.
 */
#include "Base/Semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Ostrel {
namespace Base {

ISemaphoreObjcPtr::~ISemaphoreObjcPtr() {}
int ISemaphoreObjcPtr::wait(int) { return -1; }
int ISemaphoreObjcPtr::wait() { return -1; }
int ISemaphoreObjcPtr::post() { return -1; }

namespace {
constexpr long kMaxSemaphoreCount = 2147483647L;
}

struct Semaphore::Impl {
    std::mutex lock;
    std::condition_variable cond;
    long count = 0;
};

Semaphore::Semaphore(int initialCount) : m_impl(new Impl) {
    m_impl->count = initialCount < 0 ? 0 : initialCount;
}

Semaphore::~Semaphore() { delete m_impl; }

int Semaphore::wait(int milliseconds) {
    if (milliseconds < 0) return wait();
    std::unique_lock<std::mutex> guard(m_impl->lock);
    // wait_for measures on the steady clock.
    if (!m_impl->cond.wait_for(guard, std::chrono::milliseconds(milliseconds),
                               [this] { return m_impl->count > 0; }))
        return -1;
    --m_impl->count;
    return 0;
}

int Semaphore::wait() {
    std::unique_lock<std::mutex> guard(m_impl->lock);
    // The condition is checked before sleeping and after a wake, so an earlier post is not missed
    // and a spurious wake does no harm.
    m_impl->cond.wait(guard, [this] { return m_impl->count > 0; });
    --m_impl->count;
    return 0;
}

int Semaphore::tryWait() {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (m_impl->count <= 0) return -1;
    --m_impl->count;
    return 0;
}

int Semaphore::post() {
    {
        std::lock_guard<std::mutex> guard(m_impl->lock);
        // At the limit the count stays as it is, and 0 tells the caller that nothing was added.
        if (m_impl->count >= kMaxSemaphoreCount) return 0;
        ++m_impl->count;
    }
    m_impl->cond.notify_one();
    return 1;
}

}  // namespace Base
}  // namespace Ostrel
