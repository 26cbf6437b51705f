#pragma once

// The library's test hooks with the test's own code: a point runs a std::function (captures
// allowed) for as long as a ScopedHook of that point lives, and nothing after. One scope a point
// at a time; the test ends the scope only once nothing it started can reach the point any more.
// Also a look at whether a thread of the process sleeps (is blocked), for a test that must
// release something only once a call on another thread waits for it.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SdkTestHooks.h"

namespace sdktest {

template <Ostrel::NorixSdk::SdkTestHooks::Point P>
class ScopedHook {
public:
    typedef std::function<void(uint32_t handle, uint64_t value)> Fn;
    explicit ScopedHook(Fn fn) {
        slot() = std::move(fn);
        Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(P, &ScopedHook::run);
    }
    ~ScopedHook() {
        Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(P, nullptr);
        slot() = nullptr;
    }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    static Fn& slot() {
        static Fn f;
        return f;
    }
    static void run(uint32_t handle, uint64_t value) { slot()(handle, value); }
};

// For a test that stops a handle from one of its own callbacks: such a stop waits for none of
// the handle's callbacks on other threads, so one that another thread had begun before it may
// still reach the application after it returned. Each recorder given counts such a callback as
// in flight, not as late (Recorder::allowInFlight), told by this hook of every delivery's entry.
// The test installs no other hook of CallbackEntered meanwhile.
template <class Recorder>
class DeliveriesInFlight {
public:
    explicit DeliveriesInFlight(std::vector<Recorder*> recorders)
        : m_hook([recorders](uint32_t handle, uint64_t) {
              for (Recorder* r : recorders)
                  if (r->isHandle(handle)) r->deliveryEntering();
          }) {
        for (Recorder* r : recorders) r->allowInFlight();
    }

private:
    ScopedHook<Ostrel::NorixSdk::SdkTestHooks::CallbackEntered> m_hook;
};

// The calling thread's id, for threadSleeps.
inline pid_t threadId() { return pid_t(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process is blocked (state S or D in /proc): waiting on a lock, a
// condition or a call.
inline bool threadSleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the state follows the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'S' || state == 'D';
}

// A lock the application holds across its callbacks, with a timed wait, so that a fault making a
// stop wait for its holder ends the test instead of hanging it. Not std::timed_mutex: its timed
// wait goes through pthread_mutex_clocklock, which ThreadSanitizer does not see, so the unlock
// after a timed wait that got the lock is reported as the unlock of an unlocked mutex.
class TimedAppLock {
public:
    void lock() {
        std::unique_lock<std::mutex> l(m_mutex);
        m_free.wait(l, [this] { return !m_held; });
        m_held = true;
    }
    bool try_lock_for(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> l(m_mutex);
        if (!m_free.wait_for(l, d, [this] { return !m_held; })) return false;
        m_held = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_held = false;
        }
        m_free.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_held = false;
};

}  // namespace sdktest
