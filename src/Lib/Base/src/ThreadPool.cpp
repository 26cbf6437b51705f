/*
 * Queues jobs for threads that are started on demand, and can also run a single delegate on a
 * thread of its own. Dispatch adds a job under the pool's mutex, starts a thread if too few are
 * idle and wakes one; run takes jobs from the front and calls them with the mutex released. stop
 * and joinThreads take the thread list away under the mutex but join outside it, because the
 * ending threads need that mutex to drain the queue. stop is final, while Dispatch can start new
 * threads after joinThreads.
 */
#include "Base/TimingNoise.h"
#include "Base/ThreadPool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace Ostrel {
namespace Base {

struct ThreadPool::Impl {
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<Job, void*>> queue;
    std::vector<std::thread> threads;
    unsigned wantedThreads = 0;
    // Threads inside the wait, including one already notified that has not retaken the lock. Its
    // job is still in the queue then, so Dispatch can compare the two counts.
    size_t idle = 0;
    size_t maxQueued = 0;
    bool stopping = false;
    // Threads started under an older generation end once the queue is empty (joinThreads).
    uint64_t generation = 0;

    void run(uint64_t born) {
        for (;;) {
            std::pair<Job, void*> item;
            {
                std::unique_lock<std::mutex> guard(lock);
                ++idle;
                wake.wait(guard, [&] { return stopping || !queue.empty() || generation != born; });
                --idle;
                if (queue.empty()) return;  // stopping or retired, and drained
                item = std::move(queue.front());
                queue.pop_front();
            }
            try {
                timingNoisePoint();
                // The lock is not held here, so a job may call Dispatch on its own pool.
                item.first(item.second);
            } catch (...) {
                // A job's exception must not end the pool thread (and the process).
            }
        }
    }
};

namespace {
std::atomic<ThreadPool*> g_processPool{nullptr};
}  // namespace

ThreadPool* ThreadPool::instance() {
    static ThreadPool* pool = [] {
        // The count may be 0 when unknown, which becomes 4; 64 becomes 32.
        unsigned n = std::thread::hardware_concurrency();
        if (n < 4) n = 4;
        if (n > 32) n = 32;
        ThreadPool* made = new ThreadPool(n);
        g_processPool.store(made, std::memory_order_release);
        return made;
    }();
    return pool;
}

ThreadPool::ThreadPool(unsigned threads, size_t maxQueued) : m_impl(new Impl) {
    m_impl->wantedThreads = threads ? threads : 1;
    m_impl->maxQueued = maxQueued ? maxQueued : 1;
}

ThreadPool::~ThreadPool() {
    stop();
    delete m_impl;
}

bool ThreadPool::Dispatch(const Job& job, void* arg) {
    if (job.isEmpty()) return false;
    {
        std::lock_guard<std::mutex> guard(m_impl->lock);
        // The limit covers waiting jobs only; a job that a thread has taken no longer counts.
        if (m_impl->stopping || m_impl->queue.size() >= m_impl->maxQueued) return false;
        try {
            // Start the threads lazily, one more whenever work waits and the pool is not full.
            if (m_impl->threads.size() < m_impl->wantedThreads &&
                m_impl->idle <= m_impl->queue.size()) {
                // With 1 idle thread and 1 job queued, that thread is already spoken for and
                // another starts; with 1 idle and none queued, none does. The new thread blocks on
                // the lock until this call has queued its job.
                m_impl->threads.emplace_back([impl = m_impl, born = m_impl->generation] {
                    pthread_setname_np(pthread_self(), "[ThreadPool]");
                    impl->run(born);
                });
            }
            m_impl->queue.emplace_back(job, arg);
        } catch (...) {
            // If a thread could not be started, the existing ones can still serve the job. With
            // none at all it would sit in the queue unserved, so it is refused.
            if (m_impl->threads.empty()) return false;
            try {
                m_impl->queue.emplace_back(job, arg);
            } catch (...) {
                return false;
            }
        }
    }
    m_impl->wake.notify_one();
    return true;
}

namespace {
void joinAll(std::vector<std::thread>& threads) {
    const auto self = std::this_thread::get_id();
    for (auto& t : threads) {
        if (t.get_id() == self)
            t.detach();  // called from a job: never join ourselves
        else if (t.joinable())
            t.join();
    }
}
}  // namespace

void ThreadPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_impl->lock);
        m_impl->stopping = true;
        // Swapping under the lock gives each thread object to one caller, so two callers cannot
        // join the same thread.
        threads.swap(m_impl->threads);
    }
    m_impl->wake.notify_all();
    joinAll(threads);
}

void ThreadPool::joinThreads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_impl->lock);
        // Retires the current threads without setting stopping; threads started later are born
        // with the new number and stay.
        ++m_impl->generation;
        threads.swap(m_impl->threads);
    }
    m_impl->wake.notify_all();
    joinAll(threads);
}

ThreadPool* ThreadPool::existing() { return g_processPool.load(std::memory_order_acquire); }

unsigned ThreadPool::threadCount() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return unsigned(m_impl->threads.size());
}

size_t ThreadPool::queued() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->queue.size();
}

namespace {

class DelegateThread : public Thread {
public:
    DelegateThread(const char* name, const Function1<void, void*>& proc, void* arg, int priority,
                   int policy, int stackSize)
        : Thread(name, priority, policy, stackSize), m_proc(proc), m_arg(arg) {}
    // The thread must end here, while m_proc and m_arg still exist; the base destructor runs after
    // they are gone.
    ~DelegateThread() override { destroyThread(); }
    void threadProc() override { m_proc(m_arg); }

private:
    Function1<void, void*> m_proc;
    void* m_arg;
};

}  // namespace

// The caller owns the returned object. Null means that the allocation or the thread start failed.
Thread* ThreadEx::creatThreadEx(const char* name, const Function1<void, void*>& proc, void* arg,
                                int priority, int policy, int stackSize) {
    Thread* t = new (std::nothrow) DelegateThread(name, proc, arg, priority, policy, stackSize);
    if (!t) return nullptr;
    if (!t->createThread()) {
        delete t;
        return nullptr;
    }
    return t;
}

}  // namespace Base
}  // namespace Ostrel
