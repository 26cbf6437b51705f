#include "TaskManager.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "Base/KeptThread.h"
#include "Base/Log.h"
#include "Base/RingQueue.h"
#include "Base/ThreadAnnotations.h"

namespace Ostrel {
namespace ZRS {

namespace {
thread_local uint32_t tlsThreadId = 0;
std::atomic<uint32_t> nextThreadId{1};

uint32_t currentThreadId() {
    if (tlsThreadId == 0) tlsThreadId = nextThreadId.fetch_add(1);
    return tlsThreadId;
}

void nameThisThread(const char* name) {
    char buf[16];
    size_t n = 0;
    for (; name[n] && n < 15; ++n) buf[n] = name[n];
    buf[n] = 0;
    pthread_setname_np(pthread_self(), buf);
}
}  // namespace

struct TaskRecord {
    bool removing = false;
    uint32_t runningThread = 0;
};

// State shared by the manager handle and its threads, so that a worker that outlives a stop
// called from inside one of its items never touches freed memory.
struct TaskManagerCore {
    std::atomic<bool> stopping{false};

    // The lock order is written at ZRS_TASKManager (TaskManager.h).
    Base::AnnotatedMutex registryLock ACQUIRED_BEFORE(ZRS_Task::lock_);
    std::condition_variable registryCv;  // signalled when a runningThread goes back to 0
    std::map<ZRS_Task*, TaskRecord> registry GUARDED_BY(registryLock);

    Base::AnnotatedMutex delayedLock ACQUIRED_AFTER(registryLock) ACQUIRED_BEFORE(ZRS_Task::lock_);
    // The owners with delayed items, each once. A vector that keeps its capacity: owners come
    // and go with every tick of a periodic item, and a set's node would be made on the posting
    // worker and freed on the timer thread each time.
    std::vector<ZRS_Task*> delayed GUARDED_BY(delayedLock);

    void eraseDelayed(ZRS_Task* owner) REQUIRES(delayedLock) {
        auto it = std::find(delayed.begin(), delayed.end(), owner);
        if (it == delayed.end()) return;
        *it = delayed.back();
        delayed.pop_back();
    }

    Base::AnnotatedMutex readyLock ACQUIRED_AFTER(ZRS_Task::lock_);
    std::condition_variable readyCv;
    Base::RingQueue<ZRS_Task*> ready GUARDED_BY(readyLock);

    Base::AnnotatedMutex timerLock ACQUIRED_AFTER(readyLock);
    std::condition_variable timerCv;

    Base::AnnotatedMutex threadsLock ACQUIRED_AFTER(timerLock);
    std::vector<Base::KeptThread> threads GUARDED_BY(threadsLock);
    std::vector<std::thread::id> threadIds GUARDED_BY(threadsLock);

    void schedule(ZRS_Task* owner) {
        {
            Base::LockGuard g(readyLock);
            ready.push(owner);
        }
        readyCv.notify_one();
    }

    void workerLoop() {
        nameThisThread("ZRS_TASKManager::doTaskProcFunc");
        const uint32_t self = currentThreadId();
        while (!stopping.load()) {
            ZRS_Task* owner = nullptr;
            {
                // The predicate is checked under the ready lock, so no wake-up is lost: an idle
                // worker sleeps until there is work or the manager stops.
                Base::UniqueLock g(readyLock);
                readyCv.wait(g.native(),
                             [&]() REQUIRES(readyLock) { return stopping.load() || !ready.empty(); });
                if (stopping.load()) return;
                if (ready.empty()) continue;
                owner = ready.pop();
            }
            {
                Base::LockGuard g(registryLock);
                auto it = registry.find(owner);
                if (it == registry.end() || it->second.removing || it->second.runningThread != 0)
                    continue;
                it->second.runningThread = self;
            }
            runOwner(owner);
            if (stopping.load()) return;
        }
    }

    // Runs the owner's immediate items while it stays registered. The owner cannot be destroyed
    // by another thread while runningThread names this thread.
    void runOwner(ZRS_Task* owner) {
        for (;;) {
            {
                Base::LockGuard g(registryLock);
                auto it = registry.find(owner);
                if (it == registry.end()) return;  // unregistered from inside an item
                if (it->second.removing || stopping.load()) {
                    it->second.runningThread = 0;
                    registryCv.notify_all();
                    return;
                }
                // An item may have been added between the last pop and now: checking the list
                // under the registry lock before letting go closes that window.
                if (!owner->hasImmediate()) {
                    it->second.runningThread = 0;
                    registryCv.notify_all();
                    return;
                }
            }
            std::shared_ptr<TaskItem> item = owner->popImmediate();
            // A throwing item (an application callback run on a worker) must not end the
            // worker: the exception is dropped and the next item runs.
            try {
                if (item) item->run();
            } catch (const std::exception& e) {
                Base::logerror("ZRS_TASKManager: task item threw: %s", e.what());
            } catch (...) {
                Base::logerror("ZRS_TASKManager: task item threw");
            }
            item.reset();
        }
    }

    // The timer thread sleeps until the earliest due time of a delayed item (nextDue), or
    // until an item that is due earlier is added; an idle manager does not wake at all.
    static constexpr uint64_t kNever = UINT64_MAX;
    uint64_t nextDue GUARDED_BY(timerLock) = kNever;

    void timerLoop() {
        nameThisThread("ZRS_TASKManager");
        Base::UniqueLock g(timerLock);
        while (!stopping.load()) {
            if (nextDue == kNever) {
                timerCv.wait(g.native());
                continue;
            }
            const uint64_t now = nowMs();
            if (now < nextDue) {
                timerCv.wait_for(g.native(), std::chrono::milliseconds(nextDue - now));
                continue;
            }
            nextDue = kNever;
            g.unlock();
            const uint64_t next = onTimer();
            g.lock();
            if (next < nextDue) nextDue = next;
        }
    }

    // An item due at `due` was added to a delayed list.
    void delayedAdded(uint64_t due) {
        {
            Base::LockGuard g(timerLock);
            if (due >= nextDue) return;
            nextDue = due;
        }
        timerCv.notify_one();
    }

    // The owners onTimer schedules, kept between its runs (only the timer thread uses it).
    std::vector<ZRS_Task*> toSchedule;

    // Moves due items to their owners' immediate lists; returns the earliest due time of the
    // items left (kNever when none).
    uint64_t onTimer() {
        const uint64_t now = nowMs();
        uint64_t next = kNever;
        toSchedule.clear();
        {
            Base::LockGuard g(delayedLock);
            for (size_t i = 0; i < delayed.size();) {
                ZRS_Task* owner = delayed[i];
                // The owner stays alive while it is in the delayed list: unregistering erases it
                // from the list under this lock before the owner goes.
                size_t due = 0;
                const uint64_t ownerNext = owner->promoteDueTasks(now, due);
                toSchedule.insert(toSchedule.end(), due, owner);
                if (ownerNext == kNever) {
                    delayed[i] = delayed.back();  // the last owner moves here and is visited next
                    delayed.pop_back();
                } else {
                    if (ownerNext < next) next = ownerNext;
                    ++i;
                }
            }
        }
        for (ZRS_Task* o : toSchedule) schedule(o);
        return next;
    }
};

ZRS_TASKManager::ZRS_TASKManager(unsigned workers) : core_(std::make_shared<TaskManagerCore>()) {
    if (workers == 0) workers = 1;
    Base::LockGuard g(core_->threadsLock);
    for (unsigned i = 0; i < workers; ++i) {
        auto core = core_;
        core_->threads.emplace_back([core] { core->workerLoop(); });
        core_->threadIds.push_back(core_->threads.back().get_id());
    }
    auto core = core_;
    core_->threads.emplace_back([core] { core->timerLoop(); });
    core_->threadIds.push_back(core_->threads.back().get_id());
}

ZRS_TASKManager::~ZRS_TASKManager() { stop(); }

void ZRS_TASKManager::stop() {
    core_->stopping.store(true);
    {
        // Taken so that a worker between its predicate check and its wait sees the flag.
        Base::LockGuard g(core_->readyLock);
    }
    core_->readyCv.notify_all();
    {
        Base::LockGuard g(core_->timerLock);
    }
    core_->timerCv.notify_all();
    std::vector<Base::KeptThread> threads;
    {
        Base::LockGuard g(core_->threadsLock);
        threads.swap(core_->threads);
    }
    const auto self = std::this_thread::get_id();
    for (auto& t : threads) {
        if (t.get_id() == self)
            t.detach();
        else if (t.joinable())
            t.join();
    }
    {
        Base::LockGuard g(core_->registryLock);
        core_->registry.clear();
    }
    core_->registryCv.notify_all();
    {
        Base::LockGuard g(core_->readyLock);
        core_->ready.clear();
    }
    {
        Base::LockGuard g(core_->delayedLock);
        core_->delayed.clear();
    }
}

bool ZRS_TASKManager::stopped() const { return core_->stopping.load(); }

unsigned ZRS_TASKManager::workerCount() const {
    Base::LockGuard g(core_->threadsLock);
    return core_->threads.empty() ? 0 : static_cast<unsigned>(core_->threads.size() - 1);
}

void ZRS_TASKManager::registerTask(ZRS_Task* owner) {
    if (core_->stopping.load()) return;
    Base::LockGuard g(core_->registryLock);
    core_->registry[owner] = TaskRecord{};
}

void ZRS_TASKManager::unregisterTask(ZRS_Task* owner) {
    const uint32_t self = currentThreadId();
    auto& c = *core_;
    Base::UniqueLock g(c.registryLock);
    auto it = c.registry.find(owner);
    if (it != c.registry.end() && it->second.removing) {
        // Another thread is removing the owner: wait until it is gone, unless this thread is
        // the one running the owner's item (the remover waits for that item to return).
        c.registryCv.wait(g.native(), [&]() REQUIRES(c.registryLock) {
            auto i = c.registry.find(owner);
            return i == c.registry.end() || i->second.runningThread == self;
        });
        return;
    }
    if (it != c.registry.end()) {
        it->second.removing = true;
        c.registryCv.wait(g.native(), [&]() REQUIRES(c.registryLock) {
            auto i = c.registry.find(owner);
            return i == c.registry.end() || i->second.runningThread == 0 ||
                   i->second.runningThread == self;
        });
        c.registry.erase(owner);
    }
    {
        // Erased under the registry lock, so addDelayed cannot put the owner back afterwards.
        Base::LockGuard d(c.delayedLock);
        c.eraseDelayed(owner);
    }
    g.unlock();
    c.registryCv.notify_all();
}

void ZRS_TASKManager::schedule(ZRS_Task* owner) {
    if (core_->stopping.load()) return;
    core_->schedule(owner);
}

void ZRS_TASKManager::addDelayed(ZRS_Task* owner, uint64_t due) {
    if (core_->stopping.load()) return;
    {
        Base::LockGuard g(core_->registryLock);
        auto it = core_->registry.find(owner);
        if (it == core_->registry.end() || it->second.removing) return;
        Base::LockGuard d(core_->delayedLock);
        if (std::find(core_->delayed.begin(), core_->delayed.end(), owner) == core_->delayed.end())
            core_->delayed.push_back(owner);
    }
    core_->delayedAdded(due);
}

bool ZRS_TASKManager::isActive(ZRS_Task* owner) {
    Base::LockGuard g(core_->registryLock);
    auto it = core_->registry.find(owner);
    return it != core_->registry.end() && !it->second.removing && !core_->stopping.load();
}

ZRS_Task::ZRS_Task(const std::shared_ptr<ZRS_TASKManager>& manager) : manager_(manager) {
    if (manager_) manager_->registerTask(this);
}

ZRS_Task::~ZRS_Task() { unregisterTasks(); }

void ZRS_Task::unregisterTasks() {
    if (manager_) manager_->unregisterTask(this);
}

bool ZRS_Task::tasksActive() { return manager_ && manager_->isActive(this); }

void ZRS_Task::addTask(const std::shared_ptr<TaskItem>& item, uint32_t delayMs) {
    if (!item || !manager_) return;
    item->delayMs = delayMs;
    {
        Base::LockGuard g(lock_);
        std::list<std::shared_ptr<TaskItem>>& to = delayMs != 0 ? delayed_ : immediate_;
        if (spare_.empty()) {
            to.push_back(item);
        } else {
            spare_.front() = item;
            to.splice(to.end(), spare_, spare_.begin());
        }
    }
    if (delayMs != 0)
        manager_->addDelayed(this, item->createdMs + delayMs);
    else
        manager_->schedule(this);
}

void ZRS_Task::postTask(std::function<void()> fn, uint32_t delayMs) {
    addTask(std::make_shared<ZRS_TaskItem0>(std::move(fn)), delayMs);
}

std::shared_ptr<TaskItem> ZRS_Task::popImmediate() {
    Base::LockGuard g(lock_);
    if (immediate_.empty()) return nullptr;
    // The node is kept for the next item (addTask): a node made by the posting thread and freed
    // by whichever worker ran the item, per item, slowly fragments both threads' arenas.
    std::shared_ptr<TaskItem> item = std::move(immediate_.front());
    spare_.splice(spare_.begin(), immediate_, immediate_.begin());
    return item;
}

bool ZRS_Task::hasImmediate() {
    Base::LockGuard g(lock_);
    return !immediate_.empty();
}

uint64_t ZRS_Task::promoteDueTasks(uint64_t now, size_t& due) {
    uint64_t next = UINT64_MAX;
    Base::LockGuard g(lock_);
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        const auto& item = *it;
        // An item made after `now` was read is not due yet (its age is 0).
        const uint64_t at = item->createdMs + item->delayMs;
        if (now >= item->createdMs && now - item->createdMs >= item->delayMs) {
            // Moved with its node: the timer thread neither allocates nor frees here.
            immediate_.splice(immediate_.end(), delayed_, it++);
            ++due;
        } else {
            if (at < next) next = at;
            ++it;
        }
    }
    return next;
}

}  // namespace ZRS
}  // namespace Ostrel
