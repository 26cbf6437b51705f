#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "Base/ThreadAnnotations.h"
#include "Timings.h"

namespace Ostrel {
namespace ZRS {

// One unit of deferred work. The delay counts from construction.
class TaskItem {
public:
    TaskItem() : createdMs(nowMs()) {}
    virtual ~TaskItem() = default;
    virtual void run() {}

    uint64_t createdMs;
    uint64_t delayMs = 0;
};

class ZRS_TaskItem0 : public TaskItem {
public:
    explicit ZRS_TaskItem0(std::function<void()> fn) : fn_(std::move(fn)) {}
    void run() override {
        if (fn_) fn_();
    }

private:
    std::function<void()> fn_;
};

class ZRS_Task;
struct TaskManagerCore;

// The scheduler of the library: a pool of worker threads that run the items of ZRS_Task owners.
// The items of one owner run one at a time and in order; different owners run in parallel.
//
// Locks, in the order they are taken (a thread that holds one takes only locks below it). The
// scheduler's live in its shared core (TaskManager.cpp), which declares the order to clang
// (ACQUIRED_AFTER / ACQUIRED_BEFORE) and what each guards (GUARDED_BY):
//   core registryLock   the registry of owners: removing, the thread running each owner.
//   core delayedLock    the owners with delayed items (taken under registryLock).
//   ZRS_Task::lock_     one owner's immediate and delayed items (taken under registryLock when a
//                       worker checks for more work, under delayedLock when the timer promotes
//                       due items).
//   core readyLock      the owners waiting for a worker; taken with no other scheduler lock held.
//   core timerLock      the timer's next due time; taken with no other scheduler lock held.
//   core threadsLock    the worker threads; taken with no other scheduler lock held.
// Owners call in (post, unregister) holding locks of their own, which come before all of these.
// No scheduler lock is held while an item runs.
class ZRS_TASKManager {
public:
    // workers: number of worker threads (0 gives 1).
    explicit ZRS_TASKManager(unsigned workers);
    virtual ~ZRS_TASKManager();

    ZRS_TASKManager(const ZRS_TASKManager&) = delete;
    ZRS_TASKManager& operator=(const ZRS_TASKManager&) = delete;

    // Stops the scheduler: nothing posted runs afterwards; joins the workers (a worker that
    // calls stop itself is detached and leaves its loop once its item returns).
    void stop();
    bool stopped() const;
    unsigned workerCount() const;

private:
    friend class ZRS_Task;
    void registerTask(ZRS_Task* owner);
    void unregisterTask(ZRS_Task* owner);
    void schedule(ZRS_Task* owner);
    void addDelayed(ZRS_Task* owner, uint64_t due);
    bool isActive(ZRS_Task* owner);

    std::shared_ptr<TaskManagerCore> core_;
};

// Base of every object that defers work to the scheduler.
class ZRS_Task {
public:
    explicit ZRS_Task(const std::shared_ptr<ZRS_TASKManager>& manager);
    virtual ~ZRS_Task();

    ZRS_Task(const ZRS_Task&) = delete;
    ZRS_Task& operator=(const ZRS_Task&) = delete;

    void addTask(const std::shared_ptr<TaskItem>& item, uint32_t delayMs);
    void postTask(std::function<void()> fn, uint32_t delayMs);

    // Stops this owner's items: no further item starts; waits for a running one unless the
    // caller is that item's thread. Idempotent.
    void unregisterTasks();

    // True while the owner is registered and not being removed.
    bool tasksActive();

    const std::shared_ptr<ZRS_TASKManager>& taskManager() const { return manager_; }

private:
    friend struct TaskManagerCore;
    friend class ZRS_TASKManager;
    std::shared_ptr<TaskItem> popImmediate();
    bool hasImmediate();
    // Moves the items due at `now` to the immediate list (counting them in due); returns the
    // earliest due time of those left, UINT64_MAX when none.
    uint64_t promoteDueTasks(uint64_t now, size_t& due);

    Base::AnnotatedMutex lock_;
    std::list<std::shared_ptr<TaskItem>> immediate_ GUARDED_BY(lock_);
    std::list<std::shared_ptr<TaskItem>> delayed_ GUARDED_BY(lock_);
    std::list<std::shared_ptr<TaskItem>> spare_ GUARDED_BY(lock_);  // empty nodes for the next items
    std::shared_ptr<ZRS_TASKManager> manager_;
};

}  // namespace ZRS
}  // namespace Ostrel
