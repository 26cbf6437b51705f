#pragma once

// Timers. One process-wide manager thread "TimerManager" sleeps until the next timer is due
// (or a start or a finished call changes that) and hands each due call to a pooled worker
// thread "[Pooled]"; workers are made on demand, reused (most recently idle first) and retired
// after 60 s without work. An idle process with no timer due wakes for nothing but that
// retirement check (every 10 s).
//
// Guarantees:
// - One timer never runs two calls at once, whatever start/stop calls other threads make
//   in between: only the worker that finishes a call marks the timer idle again.
// - The next due time of a periodic timer is measured from the end of a call, so a slow
//   callback delays its own next call instead of overlapping it; it delays no other timer.
// - The worker calls a copy of the callback taken under the timer's lock, so start() may
//   replace the callback at any time, and a timer may be stopped, restarted or deleted
//   from inside its own callback.
// - After stop() returns no new call starts; stopAndWait() (and the destructor) also wait
//   until a call in progress on another thread has returned. From inside the timer's own
//   callback they do not wait.
//
// Threads come and go with the foundation: the last BaseSystem::uninit suspends the manager
// (its thread and every worker end; calls in progress finish first), so that no thread of the
// library runs once its users have shut down. Timers stay scheduled meanwhile and are called
// again, late, once the manager runs again: at the next BaseSystem::init or Timer::start.

#include <cstdint>

#include "Base/BaseExport.h"
#include "Base/Function.h"
#include "Base/Singleton.h"

namespace Ostrel {
namespace Base {

struct TimerInternal;
struct TimerManagerInternal;

class BASE_API Timer {
public:
    typedef Function1<void, unsigned long> Callback;

    // The name is a label only. Makes sure the timer manager runs.
    explicit Timer(const char* name = "Timer");
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Schedules callback(param): the first call comes once `delay` ms have passed (on the
    // manager's next pass for 0), then every `period` ms after the end of the previous
    // call; period 0 runs it once. `timeout` is kept for information. Calling start on a
    // started timer replaces its callback and settings and makes it due again.
    // False only when the timer manager is gone (process shut-down).
    bool start(const Callback& callback, unsigned delay, unsigned period,
               unsigned long param = 0, unsigned timeout = 60000);
    // Unschedules the timer: no new call starts after it returns. With wait true it
    // behaves as stopAndWait.
    bool stop(bool wait = false);
    // Unschedules the timer and waits until a call in progress on another thread returned.
    bool stopAndWait();
    // A call of this timer is in progress.
    bool isCalled() const;
    // Started and not stopped since (a one-shot timer stays started after its call).
    bool isStarted() const;
    const char* name() const;
    // Number of calls that have finished since the timer was made.
    uint64_t callCount() const;

private:
    TimerInternal* m_internal;
};

// The process-wide timer manager (singleton at level 0, sub-level 2).
class BASE_API TimerManager {
public:
    static TimerManager* instance();

    // Live and idle pooled workers.
    int workerCount() const;
    int idleWorkerCount() const;
    // How long a worker may stay idle before it is retired (60000 ms by default), and
    // how often the manager looks for such workers (every retirePasses times 10 ms, 10 s by
    // default).
    // Meant for tests.
    void setWorkerIdleLimit(uint64_t milliseconds, unsigned retirePasses = 1001);
    // Called by a worker with the timer's name after a call was handed to it and before it
    // decides to make the call (null: none). Meant for tests that need to hold a call at
    // that point.
    typedef void (*HandOverHook)(const char* timerName);
    void setHandOverHook(HandOverHook hook);

    // Ends the manager thread and its workers, waiting for calls in progress (not from inside
    // a timer's callback); timers stay scheduled. Nothing when no manager was made.
    static void suspendThreads();
    // Starts the manager thread again after suspendThreads (Timer::start does it too).
    static void resumeThreads();
    static bool threadsSuspended();

    TimerManagerInternal* internal() const { return m_internal; }

private:
    friend class SingleHolder<TimerManager>;
    TimerManager();
    ~TimerManager();
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    TimerManagerInternal* m_internal;
};

}  // namespace Base
}  // namespace Ostrel
