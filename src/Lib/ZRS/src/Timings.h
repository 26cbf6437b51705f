#pragma once

#include <atomic>
#include <cstdint>

#include "ZRS/ZRSTesting.h"

namespace Ostrel {
namespace ZRS {

// Process-wide time-outs of the library. Real defaults; tests shorten them through
// ZRS_setTestTimings (ZRS/ZRSTesting.h).
struct TimingValues {
    std::atomic<uint32_t> linkTimeoutMs{10000};
    std::atomic<uint32_t> watchdogPeriodMs{1000};
    std::atomic<uint32_t> noTargetReleaseMs{300000};
    std::atomic<uint32_t> listenerSweepMs{3000};
    std::atomic<uint32_t> listenerIdleMs{10000};
    std::atomic<uint32_t> cleanupPeriodMs{1000};
    std::atomic<uint32_t> readerStallMs{3000};
};

TimingValues& timings();

// Milliseconds of the monotonic clock.
uint64_t nowMs();

}  // namespace ZRS
}  // namespace Ostrel
