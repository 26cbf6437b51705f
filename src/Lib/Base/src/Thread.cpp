#include "Base/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "Base/Log.h"
#include "Base/Mutex.h"
#include "Base/Semaphore.h"

namespace Ostrel {
namespace Base {

namespace {

constexpr int kStartHandshakeMs = 10000;

// Longest thread name the kernel keeps (16 bytes with the terminating zero), cut at a
// UTF-8 character boundary.
std::string kernelThreadName(const std::string& name) {
    if (name.size() <= 15) return name;
    std::size_t n = 15;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

int processNice() {
    static const int base = [] {
        errno = 0;
        int v = getpriority(PRIO_PROCESS, 0);
        return errno != 0 ? 0 : v;
    }();
    return base;
}

}  // namespace

// State shared by the Thread object and its running thread, so that the thread can finish
// its exit step even when the Thread was deleted from inside its own body.
struct ThreadShared {
    std::string name;
    int priority = 64;
    int policy = 0;
    int stackSize = 0;
    Thread* owner = nullptr;

    Mutex lock;  // serialises start, stop and exit
    std::atomic<bool> running{false};
    std::atomic<bool> looping{false};
    std::atomic<int> threadId{-1};
    Semaphore startSemaphore{0};
    Semaphore stopSemaphore{0};
    pthread_t handle{};
    bool hasHandle = false;  // a started thread that nobody has joined or detached yet

    std::mutex startLock;    // guards the hand-over between entry and a failed handshake
    bool abandoned = false;  // the start handshake gave up: the body must not run
};

struct ThreadInternal {
    std::shared_ptr<ThreadShared> shared;
};

Thread::Thread(const char* name, int priority, int policy, int stackSize)
    : m_internal(new ThreadInternal) {
    m_internal->shared = std::make_shared<ThreadShared>();
    ThreadShared& s = *m_internal->shared;
    s.name = name ? name : "Nonamed";
    s.priority = priority;
    s.policy = policy;
    s.stackSize = stackSize;
    s.owner = this;
}

Thread::~Thread() {
    std::shared_ptr<ThreadShared> s = m_internal->shared;
    bool self = false;
    {
        AutoLocker guard(&s->lock);
        self = s->hasHandle && pthread_equal(s->handle, pthread_self());
        if (self) {
            // Deleted from inside its own body: nobody can join it, so it cleans up after
            // itself; it no longer touches this object once the body returns.
            s->looping = false;
            pthread_detach(s->handle);
            s->hasHandle = false;
        }
        s->owner = nullptr;
    }
    if (!self) {
        destroyThread();
        // Make sure an exiting thread has left its exit step.
        AutoLocker guard(&s->lock);
    }
    delete m_internal;
}

int Thread::platformPriority(int priority, int policy) {
    if (policy == 1) return 15;
    long long a = 15 + (30LL - 30LL * priority) / 126;  // truncates toward zero
    if (a <= -15) return -15;
    if (a <= -2) return -2;
    if (a == -1) return -1;
    if (a == 0) return 0;
    if (a == 1) return 1;
    if (a <= 14) return 2;
    return 15;
}

int Thread::niceOffset(int platformPriority) {
    switch (platformPriority) {
    case 15: return -10;
    case 2: return -5;
    case 1: return -2;
    case 0: return 0;
    case -1: return 2;
    case -2: return 5;
    case -15: return 19;
    default: return 0;
    }
}

void* Thread::entry(void* arg) {
    std::shared_ptr<ThreadShared> s(std::move(*static_cast<std::shared_ptr<ThreadShared>*>(arg)));
    delete static_cast<std::shared_ptr<ThreadShared>*>(arg);

    pthread_setname_np(pthread_self(), kernelThreadName(s->name).c_str());
    // Best effort: a change the system refuses is ignored.
    int nice = processNice() + niceOffset(platformPriority(s->priority, s->policy));
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    setpriority(PRIO_PROCESS, static_cast<id_t>(getCurrentThreadID()), nice);

    Thread* owner = nullptr;
    {
        std::lock_guard<std::mutex> guard(s->startLock);
        if (s->abandoned) return nullptr;
        owner = s->owner;
        s->threadId = getCurrentThreadID();
        s->running = true;
    }
    s->startSemaphore.post();

    if (owner) {
        // An exception leaving the body would end the whole process; the thread ends
        // normally instead and reports it.
        try {
            owner->threadProc();
        } catch (const std::exception& e) {
            logerror("Thread \"%s\": the body threw: %s\n", s->name.c_str(), e.what());
        } catch (...) {
            logerror("Thread \"%s\": the body threw an exception\n", s->name.c_str());
        }
    }

    {
        AutoLocker guard(&s->lock);
        s->running = false;
        s->stopSemaphore.post();
    }
    return nullptr;
}

bool Thread::createThread() {
    ThreadShared& s = *m_internal->shared;
    AutoLocker guard(&s.lock);
    if (s.running) return false;
    if (s.hasHandle) {
        // The previous run has ended (running is false); collect it.
        if (!pthread_equal(s.handle, pthread_self())) pthread_join(s.handle, nullptr);
        else pthread_detach(s.handle);
        s.hasHandle = false;
    }
    while (s.startSemaphore.tryWait() == 0) {}
    while (s.stopSemaphore.tryWait() == 0) {}
    s.looping = true;
    s.threadId = -1;
    {
        std::lock_guard<std::mutex> g(s.startLock);
        s.abandoned = false;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (s.stackSize > 0) {
        std::size_t size = static_cast<std::size_t>(s.stackSize);
        if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, size);
    }
    auto* arg = new (std::nothrow) std::shared_ptr<ThreadShared>(m_internal->shared);
    pthread_t handle;
    int rc = arg ? pthread_create(&handle, &attr, &Thread::entry, arg) : ENOMEM;
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        s.looping = false;
        return false;
    }
    s.handle = handle;
    s.hasHandle = true;

    if (s.startSemaphore.wait(kStartHandshakeMs) == 0) return true;

    // The thread did not enter in time. It cannot be killed safely; it is told to leave
    // without running the body instead, and the Thread ends stopped.
    std::lock_guard<std::mutex> g(s.startLock);
    if (s.running) return true;  // entered just now
    s.abandoned = true;
    pthread_detach(s.handle);
    s.hasHandle = false;
    s.looping = false;
    return false;
}

bool Thread::destroyThread() {
    ThreadShared& s = *m_internal->shared;
    pthread_t handle{};
    bool join = false;
    bool wasRunning = false;
    {
        AutoLocker guard(&s.lock);
        wasRunning = s.running;
        s.looping = false;
        if (s.hasHandle && pthread_equal(s.handle, pthread_self())) {
            // Called from the thread itself: it cannot wait for its own end.
            return wasRunning;
        }
        if (s.hasHandle) {
            handle = s.handle;
            s.hasHandle = false;
            join = true;
        }
    }
    if (join) {
        pthread_join(handle, nullptr);
    } else {
        // Another caller is joining the thread; wait until it has left its body.
        while (s.running) s.stopSemaphore.wait(100);
    }
    return wasRunning;
}

bool Thread::cancelThread() {
    ThreadShared& s = *m_internal->shared;
    AutoLocker guard(&s.lock);
    if (s.running) s.looping = false;
    return true;
}

bool Thread::looping() const { return m_internal->shared->looping; }
bool Thread::isRunning() const { return m_internal->shared->running; }
int Thread::threadId() const { return m_internal->shared->threadId; }
const char* Thread::name() const { return m_internal->shared->name.c_str(); }
int Thread::priority() const { return m_internal->shared->priority; }
int Thread::policy() const { return m_internal->shared->policy; }

void Thread::sleep(int milliseconds) {
    if (milliseconds <= 0) {
        sched_yield();
        return;
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

int Thread::getCurrentThreadID() { return static_cast<int>(syscall(SYS_gettid)); }

}  // namespace Base
}  // namespace Ostrel
