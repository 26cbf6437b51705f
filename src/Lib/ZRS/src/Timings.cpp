/*
 * Keeps one set of atomic time-outs for the whole process, and reads the steady clock, so
 * wall-clock changes don't disturb task delays.
 */
#include "Timings.h"

#include <chrono>

namespace Ostrel {
namespace ZRS {

TimingValues& timings() {
    static TimingValues values;
    return values;
}

uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Stores field by field, so a concurrent reader may see old and new values mixed.
void ZRS_setTestTimings(const ZRSTestTimings& t) {
    auto& v = timings();
    v.linkTimeoutMs = t.linkTimeoutMs;
    v.watchdogPeriodMs = t.watchdogPeriodMs;
    v.noTargetReleaseMs = t.noTargetReleaseMs;
    v.listenerSweepMs = t.listenerSweepMs;
    v.listenerIdleMs = t.listenerIdleMs;
    v.cleanupPeriodMs = t.cleanupPeriodMs;
    v.readerStallMs = t.readerStallMs;
}

// Restores the defaults of ZRSTestTimings, which must match the initializers in TimingValues.
void ZRS_resetTestTimings() { ZRS_setTestTimings(ZRSTestTimings()); }

}  // namespace ZRS
}  // namespace Ostrel
