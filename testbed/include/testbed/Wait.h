#pragma once

// Polls a condition until it holds or the time runs out (the testbed's logs are read this way).

#include <chrono>
#include <functional>
#include <thread>

namespace testbed {

inline bool pollUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace testbed
