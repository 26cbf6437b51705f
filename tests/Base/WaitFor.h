#pragma once

// Waiting in the Base suites, on the library's own millisecond clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "Base/Time.h"

namespace basetest {

// Waits until pred() holds or the deadline passes; false on time-out.
inline bool waitFor(const std::function<bool()>& pred, int ms = 5000) {
    using Ostrel::Base::Time;
    const uint64_t end = Time::getCurrentMilliSecond() + static_cast<uint64_t>(ms);
    while (!pred()) {
        if (Time::getCurrentMilliSecond() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace basetest
