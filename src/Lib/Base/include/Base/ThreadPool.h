#pragma once

// The process thread pool, and threads that run a delegate.

#include <cstddef>

#include "Base/BaseExport.h"
#include "Base/Function.h"
#include "Base/Thread.h"

namespace Ostrel {
namespace Base {

// Runs jobs once each on pooled threads "[ThreadPool]". Jobs run in parallel, in no fixed
// order; a job must not wait for a later job of the same pool.
class BASE_API ThreadPool {
public:
    typedef Function1<void, void*> Job;

    // The process pool (created on first use, with as many threads as the machine has
    // cores, at least 4 and at most 32). Its threads start with the jobs that need them and
    // end at the last BaseSystem::uninit.
    static ThreadPool* instance();

    // A pool of its own (tests, special owners); threads start on first use.
    explicit ThreadPool(unsigned threads, size_t maxQueued = 100000);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues job(arg). False when the job is empty, the queue is full or the pool stopped.
    bool Dispatch(const Job& job, void* arg);
    // Stops taking jobs, runs what is queued, and joins the threads. Idempotent.
    void stop();
    // Runs what is queued and joins the threads that run now; the pool goes on taking jobs,
    // and the next job starts a thread again. Not from inside a job of this pool (its own
    // thread is left running).
    void joinThreads();
    // The process pool when it was made, else null (never makes it).
    static ThreadPool* existing();
    unsigned threadCount() const;
    size_t queued() const;

private:
    struct Impl;
    Impl* m_impl;
};

class BASE_API ThreadEx {
public:
    // A started thread that calls proc(arg) once; it ends when proc returns. Destroying the
    // returned Thread waits for proc to return, so proc must watch a stop condition of its
    // owner. Null when the thread could not start.
    static Thread* creatThreadEx(const char* name, const Function1<void, void*>& proc, void* arg,
                                 int priority = 64, int policy = 0, int stackSize = 0);
};

}  // namespace Base
}  // namespace Ostrel
