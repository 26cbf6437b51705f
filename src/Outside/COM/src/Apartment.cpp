/*
 * Gives each thread a message queue that other threads reach through integer target ids.
 * postMessage looks an id up in a process-wide table, queues the message in the Core of the
 * target's apartment and signals an eventfd; the owning thread waits on waitFd() and runs handlers
 * in pump(). Sources add more descriptors to the same wait and run at the start of each pump. The
 * table lock is not held together with a Core's lock, and dispatchLock is taken before the Core's
 * lock, not while holding it.
 */
#include "COM/Apartment.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Ostrel {
namespace COM {

namespace {

// Queued messages share ownership, so the handler outlives the table entry while a message for it
// runs. The weak core pointer avoids a cycle from Core through queue and target back to Core.
struct Target {
    int id;
    std::weak_ptr<Apartment::Core> core;
    MessageHandler handler;
    bool alive = true;  // guarded by the core's lock
};

// A message that reaches no handler is released through freeOf. Once its handler is called, pump
// leaves the payload to the handler.
struct Message {
    std::shared_ptr<Target> target;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    PayloadFree freePayload;
};

void freeOf(const Message& m) {
    if (m.freePayload) m.freePayload(m.lParam);
}

// Every live target of the process by id. Ids count up and are never reused.
struct TargetTable {
    std::mutex lock;
    std::unordered_map<int, std::shared_ptr<Target>> targets;
    int nextId = 1;
};

TargetTable& table() {
    static auto* t = new TargetTable();  // outlives every thread's apartment
    return *t;
}

std::shared_ptr<Target> findTarget(int id) {
    TargetTable& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.targets.find(id);
    return it == t.targets.end() ? nullptr : it->second;
}

}  // namespace

// Thread-safety: `lock` guards the queue, `closed` and the targets' alive flags.
// `dispatchLock` is held by the apartment's thread while a handler runs, so that
// destroyTarget on another thread can wait for it.
struct Apartment::Core {
    std::mutex lock;
    std::deque<Message> queue;
    bool closed = false;
    // Recursive, so that a handler may pump again or destroy a target of its own apartment without
    // blocking itself.
    std::recursive_mutex dispatchLock;
    int eventFd;
    // The descriptor waitFd() gives: the event fd and the sources' descriptors.
    int epollFd;
    // Used on the apartment's thread only.
    struct Source {
        int id;
        int fd;
        std::function<int()> run;
    };
    std::vector<Source> sources;
    int nextSource = 1;

    Core() : eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), epollFd(epoll_create1(EPOLL_CLOEXEC)) {
        if (eventFd >= 0 && epollFd >= 0) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = eventFd;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, eventFd, &e);
        }
    }
    ~Core() {
        if (epollFd >= 0) ::close(epollFd);
        if (eventFd >= 0) ::close(eventFd);
    }
    // Posts before a pump add up in the eventfd counter, and the single read in drainSignal resets
    // it to zero.
    void signal() {
        uint64_t one = 1;
        ssize_t ignored = ::write(eventFd, &one, sizeof(one));
        (void)ignored;
    }
    void drainSignal() {
        uint64_t value;
        ssize_t ignored = ::read(eventFd, &value, sizeof(value));
        (void)ignored;
    }
};

namespace {

// Marks a target dead, takes its queued messages out and frees their payloads, then waits
// for a handler of the apartment that may be running.
void killTarget(const std::shared_ptr<Target>& target, const std::shared_ptr<Apartment::Core>& core) {
    std::vector<Message> dropped;
    {
        std::lock_guard<std::mutex> lock(core->lock);
        target->alive = false;
        for (auto it = core->queue.begin(); it != core->queue.end();) {
            if (it->target == target) {
                dropped.push_back(std::move(*it));
                it = core->queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Freed after the queue lock is released, because a freePayload that posts a message would
    // need that lock.
    for (const Message& m : dropped) freeOf(m);
    // pump checks `alive` while holding dispatchLock, so getting it here means that a handler run
    // begun on the apartment's thread has ended and later messages see the target dead.
    std::lock_guard<std::recursive_mutex> wait(core->dispatchLock);
}

}  // namespace

Apartment::Apartment() : m_core(std::make_shared<Core>()) {}

Apartment::~Apartment() {
    std::vector<Message> dropped;
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> lock(m_core->lock);
        // A postMessage that found its target before the table is emptied sees this flag and
        // fails, instead of queueing where nobody pumps.
        m_core->closed = true;
        dropped.assign(std::make_move_iterator(m_core->queue.begin()), std::make_move_iterator(m_core->queue.end()));
        m_core->queue.clear();
    }
    {
        TargetTable& t = table();
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto it = t.targets.begin(); it != t.targets.end();) {
            std::shared_ptr<Core> core = it->second->core.lock();
            if (!core || core == m_core) {
                it = t.targets.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Message& m : dropped) freeOf(m);
}

Apartment& Apartment::current() {
    thread_local std::unique_ptr<Apartment> apartment(new Apartment());
    return *apartment;
}

int Apartment::createTarget(MessageHandler handler) {
    auto target = std::make_shared<Target>();
    target->core = m_core;
    target->handler = std::move(handler);
    TargetTable& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    if (t.nextId <= 0) return 0;  // 2^31 - 1 ids used up
    target->id = t.nextId;
    // Going past INT32_MAX would overflow, so -1 marks the ids as used up and later calls return
    // 0.
    t.nextId = t.nextId == INT32_MAX ? -1 : t.nextId + 1;
    t.targets[target->id] = target;
    return target->id;
}

// An epoll descriptor can itself be polled. Without one the eventfd still wakes the thread for
// messages, but addSource fails.
int Apartment::waitFd() const { return m_core->epollFd >= 0 ? m_core->epollFd : m_core->eventFd; }

// Returns 0 on failure; valid ids start at 1.
int Apartment::addSource(int fd, std::function<int()> run) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (m_core->epollFd < 0 || epoll_ctl(m_core->epollFd, EPOLL_CTL_ADD, fd, &e) != 0) return 0;
    const int id = m_core->nextSource++;
    m_core->sources.push_back({id, fd, std::move(run)});
    return id;
}

void Apartment::removeSource(int id) {
    auto& sources = m_core->sources;
    for (auto it = sources.begin(); it != sources.end(); ++it) {
        if (it->id == id) {
            epoll_ctl(m_core->epollFd, EPOLL_CTL_DEL, it->fd, nullptr);
            sources.erase(it);
            return;
        }
    }
}

int Apartment::pump() {
    // Drained before the queue is counted: a message posted later leaves the descriptor readable,
    // so the next wait returns at once.
    m_core->drainSignal();
    int sourceWork = 0;  // not counted in the result: that counts messages
    // By index: a source's run may add or remove sources.
    for (size_t i = 0; i < m_core->sources.size(); ++i) {
        // Run from a copy, since a source that removes itself or adds another would destroy or
        // move the stored function while it executes.
        std::function<int()> run = m_core->sources[i].run;
        try {
            sourceWork += run();
        } catch (...) {
        }
    }
    size_t count;
    {
        std::lock_guard<std::mutex> lock(m_core->lock);
        // Messages posted by the handlers below wait for the next pump, so a handler that reposts
        // cannot hold this loop forever.
        count = m_core->queue.size();
    }
    int ran = 0;
    for (size_t i = 0; i < count; ++i) {
        std::lock_guard<std::recursive_mutex> dispatching(m_core->dispatchLock);
        Message m;
        bool alive;
        {
            std::lock_guard<std::mutex> lock(m_core->lock);
            // A handler that pumped by itself may already have taken the messages counted above.
            if (m_core->queue.empty()) break;
            m = std::move(m_core->queue.front());
            m_core->queue.pop_front();
            alive = m.target->alive;
        }
        if (!alive) {
            freeOf(m);
            continue;
        }
        try {
            m.target->handler(m.message, m.wParam, m.lParam);
        } catch (...) {
        }
        ++ran;
    }
    (void)sourceWork;
    return ran;
}

// Tests done() after each pump, so at least once even with a timeout of 0. A wait lasts at most
// 100 ms, so that a condition that changes without a wake-up is noticed: an idle 250 ms goes as
// about 100, 100 and 50.
bool Apartment::pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pump();
        if (done()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{waitFd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

int Apartment::waitAndPump(int timeoutMs) {
    pollfd p{waitFd(), POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
    return pump();
}

// On false the payload has already been freed, so the caller must not touch it again. `m` is moved
// from only on the path that returns true.
bool postMessage(int id, uint32_t message, uintptr_t wParam, intptr_t lParam, PayloadFree freePayload) {
    Message m{findTarget(id), message, wParam, lParam, freePayload};
    std::shared_ptr<Apartment::Core> core = m.target ? m.target->core.lock() : nullptr;
    if (core) {
        std::lock_guard<std::mutex> lock(core->lock);
        if (m.target->alive && !core->closed && core->queue.size() < kMaxQueuedMessages) {
            core->queue.push_back(std::move(m));
            core->signal();
            return true;
        }
    }
    freeOf(m);
    return false;
}

bool isTarget(int id) { return findTarget(id) != nullptr; }

// The table entry goes first, which stops new lookups; killTarget then deals with posts that had
// already found the target. From another thread this blocks while a handler runs, so the caller
// must not hold a lock that handler needs.
void destroyTarget(int id) {
    std::shared_ptr<Target> target;
    {
        TargetTable& t = table();
        std::lock_guard<std::mutex> lock(t.lock);
        auto it = t.targets.find(id);
        if (it == t.targets.end()) return;
        target = it->second;
        t.targets.erase(it);
    }
    std::shared_ptr<Apartment::Core> core = target->core.lock();
    if (core) killTarget(target, core);
}

}  // namespace COM
}  // namespace Ostrel
