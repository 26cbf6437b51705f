#pragma once

// Waiting in the suites, never by sleeping through a fixed time:
// - waitFor(pred, limit, poll): polls pred every `poll` until it holds or `limit` has passed;
//   a predicate with a side effect (pushing a frame, drawing) runs once a poll;
// - waitFor(mutex, cv, pred, limit): waits on a condition variable, under its mutex, until pred
//   holds or `limit` has passed (pred runs with the mutex held);
// - Waiter: a suite's own waitFor, with the default limit and poll period that suite chose.
// Every form returns false on time-out. Suites outside tests/Base include it as
// "../Base/WaitFor.h".

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace testwait {

template <class Pred>
bool waitFor(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
             std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

template <class Pred>
bool waitFor(Pred&& pred, int limitMs) {
    return waitFor(std::forward<Pred>(pred), std::chrono::milliseconds(limitMs));
}

template <class Pred>
bool waitFor(std::mutex& m, std::condition_variable& cv, Pred&& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, std::forward<Pred>(pred));
}

// A polling waitFor with a suite's defaults; a call may still name its own limit, in
// milliseconds or as a duration.
struct Waiter {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds poll = std::chrono::milliseconds(1);

    template <class Pred>
    bool operator()(Pred&& pred) const {
        return waitFor(std::forward<Pred>(pred), limit, poll);
    }
    template <class Pred>
    bool operator()(Pred&& pred, int limitMs) const {
        return waitFor(std::forward<Pred>(pred), std::chrono::milliseconds(limitMs), poll);
    }
    template <class Pred>
    bool operator()(Pred&& pred, std::chrono::milliseconds customLimit) const {
        return waitFor(std::forward<Pred>(pred), customLimit, poll);
    }
};

}  // namespace testwait
