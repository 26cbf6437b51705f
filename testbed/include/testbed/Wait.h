#pragma once

// Polls a condition until it holds or the time runs out (the testbed's logs are read this way).

#include <chrono>
#include <functional>
#include <thread>

namespace testbed {

// Every pollMs milliseconds; true when the condition held, false on time-out.
inline bool pollUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

}  // namespace testbed
