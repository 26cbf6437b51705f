#pragma once

// Deadlock guards for tests whose fault, when it is back, hangs threads inside the library:
// such threads can neither be joined nor left behind (the test's own teardown would hang on them
// in its turn), so the guard ends the process with a failure instead of leaving it to the test
// runner's time-out.
// - endIfHung(returned, what): a wait that ran out (returned false) ends the process;
// - DeadlockGuard: a watch over a whole scope (a fixture member covers set-up, body and
//   tear-down): past its limit the process ends.
// Suites outside tests/Base include it as "../Base/DeadlockGuard.h".

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testwait {

inline void endIfHung(bool returned, const std::string& what) {
    if (returned) return;
    std::fprintf(stderr, "FAILED: %s did not return: a deadlock\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

class DeadlockGuard {
public:
    DeadlockGuard(std::string what, std::chrono::milliseconds limit) : m_what(std::move(what)) {
        m_watch = std::thread([this, limit] {
            std::unique_lock<std::mutex> lk(m_lock);
            endIfHung(m_changed.wait_for(lk, limit, [this] { return m_done; }), m_what);
        });
    }
    ~DeadlockGuard() {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_done = true;
        }
        m_changed.notify_all();
        m_watch.join();
    }
    DeadlockGuard(const DeadlockGuard&) = delete;
    DeadlockGuard& operator=(const DeadlockGuard&) = delete;

private:
    const std::string m_what;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_watch;
};

}  // namespace testwait
