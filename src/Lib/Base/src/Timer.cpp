#include "Base/TimingNoise.h"
#include "Base/Timer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Base/Log.h"
#include "Base/Semaphore.h"
#include "Base/Thread.h"
#include "Base/ThreadAnnotations.h"
#include "Base/Time.h"

namespace Ostrel {
namespace Base {

namespace {
uint64_t clockMs() { return Time::getCurrentMilliSecond(); }
}  // namespace

// The state of one timer. It is shared between the Timer object and a worker running its
// call, so that a timer may be deleted from inside its own callback.
struct TimerRecord {
    std::mutex lock;
    std::condition_variable finished;  // a call finished (running became false)

    uint64_t lastDuration = 0;
    uint64_t due = 0;
    uint64_t lastStart = 0;
    unsigned period = 0;
    unsigned timeout = 0;
    Timer::Callback callback;
    unsigned long param = 0;
    std::string name;
    int threadId = 0;       // worker running the call, 0 when none
    bool running = false;   // a call was handed out and has not finished; only the
                            // finishing worker clears it
    bool started = false;
    uint64_t generation = 0;  // changed by every start and stop
    uint64_t callSeq = 0;     // calls handed out
    uint64_t calls = 0;       // calls finished
};
typedef std::shared_ptr<TimerRecord> TimerRecordPtr;

struct TimerInternal {
    TimerRecordPtr record;
};

class TimerThread;

struct TimerManagerInternal : public Thread {
    TimerManagerInternal() : Thread("TimerManager", 1, 0, 0) {}
    ~TimerManagerInternal() override { stop(); }

    void threadProc() override;
    // Hands the timer to a worker when it is due; else the time at which it will be (0:
    // nothing to wait for).
    uint64_t dueCheck(const TimerRecordPtr& record) REQUIRES(lock);
    // Something changed the times to wait for.
    void wake() REQUIRES(lock) {
        changed = true;
        wakeUp.notify_one();
    }
    // Ends the manager thread.
    void stop() {
        cancelThread();
        {
            LockGuard guard(lock);
            wake();
        }
        destroyThread();
    }
    TimerThread* takeWorker() REQUIRES(lock);
    void retireIdleWorkers();
    // Ends every pooled worker (each finishes a call in progress first); with `forget` the
    // timers are dropped too, else they stay scheduled.
    void endWorkers(bool forget);
    void shutdown();
    // Ends the manager thread and the workers; the timers stay scheduled and become due again
    // once the manager runs (resume).
    void suspend();
    // Starts the manager thread again after a suspend; nothing when it runs.
    void resume();

    // Held across suspend and resume (never by the manager or a worker).
    std::mutex runLock;
    std::atomic<bool> suspended{false};

    AnnotatedMutex lock;
    std::condition_variable wakeUp;  // the manager waits here for the next due time
    bool changed GUARDED_BY(lock) = false;  // a timer was started or finished since the last pass
    std::set<TimerThread*> workers GUARDED_BY(lock);
    // The idle workers, the one idle for the shortest time at the back. A vector that keeps its
    // capacity: a worker is listed again after every call, and a list's node would be made on
    // the worker and freed on the timer thread each time.
    std::vector<TimerThread*> idleWorkers GUARDED_BY(lock);
    std::set<TimerRecordPtr> timers GUARDED_BY(lock);
    uint64_t now GUARDED_BY(lock) = 0;
    bool shuttingDown GUARDED_BY(lock) = false;
    std::atomic<uint64_t> idleLimit{60000};
    std::atomic<unsigned> retirePasses{1001};
    std::atomic<TimerManager::HandOverHook> handOverHook{nullptr};
};

class TimerThread : public Thread {
public:
    explicit TimerThread(TimerManagerInternal* manager)
        : Thread("[Pooled]", 64, 0, 0), m_manager(manager), m_idleSince(clockMs()) {}
    ~TimerThread() override { destroyThread(); }

    // Called under the manager lock. (Not annotated: the analysis cannot tell that a
    // caller's manager is this worker's.)
    void assign(const TimerRecordPtr& record, uint64_t generation) {
        {
            std::lock_guard<std::mutex> guard(m_jobLock);
            m_job = record;
            m_jobGeneration = generation;
        }
        m_wake.post();
    }
    void wake() { m_wake.post(); }
    uint64_t idleSince() const { return m_idleSince; }  // manager lock held
    void setIdleSince(uint64_t t) { m_idleSince = t; }  // manager lock held

    void threadProc() override {
        while (looping()) {
            // Woken for a job, to retire or to end; the time-out only bounds a missed wake.
            if (m_wake.wait(1000) != 0) continue;
            TimerRecordPtr record;
            uint64_t generation = 0;
            {
                std::lock_guard<std::mutex> guard(m_jobLock);
                record.swap(m_job);
                generation = m_jobGeneration;
            }
            if (!record) continue;
            run(record, generation);
        }
        // Ended with a call handed to it and not taken: the timer is not called now (it is
        // due again when a manager runs), and nobody waits for that call.
        TimerRecordPtr left;
        {
            std::lock_guard<std::mutex> guard(m_jobLock);
            left.swap(m_job);
        }
        if (left) {
            {
                std::lock_guard<std::mutex> guard(left->lock);
                left->running = false;
                left->threadId = 0;
            }
            left->finished.notify_all();
        }
    }

private:
    void run(const TimerRecordPtr& record, uint64_t generation) {
        Timer::Callback callback;
        unsigned long param = 0;
        bool call = false;
        if (TimerManager::HandOverHook hook = m_manager->handOverHook.load())
            hook(record->name.c_str());
        {
            std::lock_guard<std::mutex> guard(record->lock);
            // A stop (or a new start) between the hand-over and now cancels this call:
            // after stop() returns no new call may begin, and a restarted timer is due
            // again by its own new settings.
            call = record->started && record->generation == generation;
            if (call) {
                callback = record->callback;
                param = record->param;
                record->threadId = getCurrentThreadID();
            }
        }
        if (call) {
            // No lock is held during the call. An exception must not end the worker
            // thread (and with it the process).
            try {
                timingNoisePoint();
                callback(param);
            } catch (...) {
                logerror("Timer \"%s\": the callback threw an exception\n",
                         record->name.c_str());
            }
        }
        // Drop the copy before taking locks: it may own an object whose destructor uses
        // timers.
        callback.clear();

        LockGuard managerGuard(m_manager->lock);
        uint64_t end = clockMs();
        {
            std::lock_guard<std::mutex> guard(record->lock);
            record->lastDuration = end - record->lastStart;
            record->threadId = 0;
            record->running = false;
            if (call) ++record->calls;
            if (record->generation == generation) {
                // Neither start nor stop came in between: schedule the next call.
                if (record->period == 0)
                    m_manager->timers.erase(record);
                else
                    record->due = end + record->period;
            }
        }
        m_manager->wake();
        record->finished.notify_all();
        if (!m_manager->shuttingDown && m_manager->workers.count(this)) {
            m_manager->idleWorkers.push_back(this);
            m_idleSince = end;
        }
    }

    TimerManagerInternal* m_manager;
    Semaphore m_wake{0};
    std::mutex m_jobLock;
    TimerRecordPtr m_job;
    uint64_t m_jobGeneration = 0;
    uint64_t m_idleSince;
};

namespace {
// The running manager, for quick access from timers; null before it is made and after it
// was torn down.
std::atomic<TimerManagerInternal*> g_manager{nullptr};

TimerManagerInternal* manager() {
    TimerManagerInternal* m = g_manager.load(std::memory_order_acquire);
    if (m) return m;
    TimerManager* tm = TimerManager::instance();
    return tm ? tm->internal() : nullptr;
}
}  // namespace

// The manager sleeps until the earliest time a timer becomes due (a call starts once the
// clock is strictly past its due time), until a start or a finished call changes that, or
// until idle workers are to be looked at; it does not poll.
void TimerManagerInternal::threadProc() {
    // Idle workers are looked at every `retirePasses` times 10 ms.
    uint64_t lastRetire = clockMs();
    std::vector<TimerRecordPtr> due;
    UniqueLock guard(lock);
    while (looping()) {
        if (clockMs() >= lastRetire + uint64_t(retirePasses.load()) * 10) {
            guard.unlock();
            retireIdleWorkers();
            guard.lock();
            lastRetire = clockMs();
        }
        now = clockMs();
        changed = false;
        uint64_t wakeAt = lastRetire + uint64_t(retirePasses.load()) * 10;
        due.assign(timers.begin(), timers.end());
        for (const TimerRecordPtr& record : due) {
            const uint64_t at = dueCheck(record);
            if (at) wakeAt = std::min(wakeAt, std::max(at, now + 1));
        }
        due.clear();
        if (!looping()) break;
        const uint64_t wait = wakeAt > now ? wakeAt - now : 0;
        if (wait) {
            wakeUp.wait_for(guard.native(), std::chrono::milliseconds(wait),
                            [this]() REQUIRES(lock) { return changed || !looping(); });
        }
    }
}

uint64_t TimerManagerInternal::dueCheck(const TimerRecordPtr& record) {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(record->lock);
        if (record->running || !record->started) return 0;  // a finish or start wakes us
        if (now <= record->due) return record->due + 1;
        record->lastDuration = 0;
        record->lastStart = now;
        record->running = true;
        ++record->callSeq;
        generation = record->generation;
    }
    TimerThread* worker = takeWorker();
    if (worker) {
        worker->assign(record, generation);
        return 0;
    }
    // No worker could be started: try again shortly.
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->running = false;
    }
    record->finished.notify_all();
    return now + 10;
}

TimerThread* TimerManagerInternal::takeWorker() {
    if (!idleWorkers.empty()) {
        TimerThread* worker = idleWorkers.back();
        idleWorkers.pop_back();
        return worker;
    }
    TimerThread* worker = new (std::nothrow) TimerThread(this);
    if (!worker) return nullptr;
    if (!worker->createThread()) {
        delete worker;
        return nullptr;
    }
    workers.insert(worker);
    return worker;
}

void TimerManagerInternal::retireIdleWorkers() {
    std::vector<TimerThread*> retired;
    {
        LockGuard guard(lock);
        uint64_t t = clockMs();
        uint64_t limit = idleLimit.load();
        for (auto it = idleWorkers.begin(); it != idleWorkers.end();) {
            TimerThread* worker = *it;
            if (t - worker->idleSince() >= limit) {
                it = idleWorkers.erase(it);
                workers.erase(worker);
                worker->cancelThread();
                worker->wake();
                retired.push_back(worker);
            } else {
                ++it;
            }
        }
    }
    for (TimerThread* worker : retired) {
        worker->destroyThread();
        delete worker;
    }
}

void TimerManagerInternal::endWorkers(bool forget) {
    std::set<TimerThread*> all;
    {
        LockGuard guard(lock);
        if (forget) shuttingDown = true;
        all.swap(workers);
        idleWorkers.clear();
    }
    // Each worker's destructor waits for a call in progress, which finishes normally and
    // wakes any stopAndWait waiting for it.
    for (TimerThread* worker : all) {
        worker->cancelThread();
        worker->wake();
    }
    for (TimerThread* worker : all) delete worker;
    if (!forget) return;
    // No worker runs a call any more: finish every timer so that no stopAndWait waits for a
    // call that never comes.
    std::set<TimerRecordPtr> left;
    {
        LockGuard guard(lock);
        left.swap(timers);
    }
    for (const TimerRecordPtr& record : left) {
        {
            std::lock_guard<std::mutex> guard(record->lock);
            record->running = false;
            record->threadId = 0;
        }
        record->finished.notify_all();
    }
}

void TimerManagerInternal::shutdown() {
    std::lock_guard<std::mutex> run(runLock);
    stop();
    endWorkers(true);
}

void TimerManagerInternal::suspend() {
    std::lock_guard<std::mutex> run(runLock);
    if (suspended.load()) return;
    {
        LockGuard guard(lock);
        if (shuttingDown) return;
    }
    stop();
    endWorkers(false);
    suspended.store(true, std::memory_order_release);
}

void TimerManagerInternal::resume() {
    if (!suspended.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> run(runLock);
    if (!suspended.load()) return;
    {
        LockGuard guard(lock);
        if (shuttingDown) return;
        changed = true;
    }
    // Not marked running when the thread cannot start: the next start tries again.
    if (createThread()) suspended.store(false, std::memory_order_release);
}

// ---- TimerManager ----

TimerManager::TimerManager() : m_internal(new TimerManagerInternal) {
    m_internal->createThread();
    g_manager.store(m_internal, std::memory_order_release);
}

TimerManager::~TimerManager() {
    g_manager.store(nullptr, std::memory_order_release);
    m_internal->shutdown();
    delete m_internal;
}

TimerManager* TimerManager::instance() { return SingleHolder<TimerManager>::instance(0, 2); }

int TimerManager::workerCount() const {
    LockGuard guard(m_internal->lock);
    return static_cast<int>(m_internal->workers.size());
}

int TimerManager::idleWorkerCount() const {
    LockGuard guard(m_internal->lock);
    return static_cast<int>(m_internal->idleWorkers.size());
}

void TimerManager::setWorkerIdleLimit(uint64_t milliseconds, unsigned retirePasses) {
    m_internal->idleLimit.store(milliseconds);
    m_internal->retirePasses.store(retirePasses == 0 ? 1 : retirePasses);
    LockGuard guard(m_internal->lock);
    m_internal->wake();
}

void TimerManager::setHandOverHook(HandOverHook hook) { m_internal->handOverHook.store(hook); }

void TimerManager::suspendThreads() {
    if (TimerManagerInternal* m = g_manager.load(std::memory_order_acquire)) m->suspend();
}

void TimerManager::resumeThreads() {
    if (TimerManagerInternal* m = g_manager.load(std::memory_order_acquire)) m->resume();
}

bool TimerManager::threadsSuspended() {
    TimerManagerInternal* m = g_manager.load(std::memory_order_acquire);
    return m && m->suspended.load();
}

// ---- Timer ----

Timer::Timer(const char* name) : m_internal(new TimerInternal) {
    manager();
    m_internal->record = std::make_shared<TimerRecord>();
    m_internal->record->name = name ? name : "";
}

Timer::~Timer() {
    stopAndWait();
    // A worker that has just finished a call may still hold the shared record for a moment;
    // the callback (and whatever object it shares) goes with the timer all the same. It is
    // destroyed outside the record's lock, since its object's destructor may use timers.
    Callback dropped;
    {
        std::lock_guard<std::mutex> guard(m_internal->record->lock);
        dropped = m_internal->record->callback;
        m_internal->record->callback.clear();
    }
    dropped.clear();
    delete m_internal;
}

bool Timer::start(const Callback& callback, unsigned delay, unsigned period, unsigned long param,
                  unsigned timeout) {
    TimerManagerInternal* m = manager();
    if (!m) return false;
    m->resume();
    const TimerRecordPtr& record = m_internal->record;
    LockGuard managerGuard(m->lock);
    {
        std::lock_guard<std::mutex> guard(record->lock);
        if (&callback != &record->callback) record->callback = callback;
        record->due = clockMs() + delay;
        record->period = period;
        record->timeout = timeout;
        record->param = param;
        record->started = true;
        ++record->generation;
    }
    m->timers.insert(record);
    m->wake();
    return true;
}

bool Timer::stop(bool wait) {
    const TimerRecordPtr& record = m_internal->record;
    const int self = Thread::getCurrentThreadID();
    uint64_t seq = 0;
    bool mustWait = false;
    auto unschedule = [&] {
        std::lock_guard<std::mutex> guard(record->lock);
        record->started = false;
        ++record->generation;
        seq = record->callSeq;
        mustWait = wait && record->running && record->threadId != self;
    };
    TimerManagerInternal* m = g_manager.load(std::memory_order_acquire);
    if (m) {
        LockGuard managerGuard(m->lock);
        unschedule();
        m->timers.erase(record);
    } else {
        unschedule();
    }
    if (mustWait) {
        std::unique_lock<std::mutex> guard(record->lock);
        record->finished.wait(guard, [&] {
            return !record->running || record->callSeq != seq || record->threadId == self;
        });
    }
    return true;
}

bool Timer::stopAndWait() { return stop(true); }

bool Timer::isCalled() const {
    std::lock_guard<std::mutex> guard(m_internal->record->lock);
    return m_internal->record->running;
}

bool Timer::isStarted() const {
    std::lock_guard<std::mutex> guard(m_internal->record->lock);
    return m_internal->record->started;
}

const char* Timer::name() const { return m_internal->record->name.c_str(); }

uint64_t Timer::callCount() const {
    std::lock_guard<std::mutex> guard(m_internal->record->lock);
    return m_internal->record->calls;
}

}  // namespace Base
}  // namespace Ostrel
