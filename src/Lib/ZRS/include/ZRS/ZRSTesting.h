#pragma once

#include <cstdint>

#include "ZRS/ZRSExport.h"

namespace Ostrel {
namespace ZRS {

// Time-outs of the library, in milliseconds. The defaults are the real values; this setter is
// meant for tests, which shorten the long waits instead of sleeping through them.
struct ZRSTestTimings {
    uint32_t linkTimeoutMs = 10000;       // a link still not connected is timed out
    uint32_t watchdogPeriodMs = 1000;     // stream-session watchdog period
    uint32_t noTargetReleaseMs = 300000;  // a stream session without targets is released
    uint32_t listenerSweepMs = 3000;      // listener watchdog period
    uint32_t listenerIdleMs = 10000;      // unidentified / unclaimed links are dropped
    uint32_t cleanupPeriodMs = 1000;      // session-manager clean-up period
    // A relay target that holds its stream's writer back this long, while another target of
    // the stream could go on, is moved to the next key frame or dropped.
    uint32_t readerStallMs = 3000;
};

ZRS_API void ZRS_setTestTimings(const ZRSTestTimings& t);
ZRS_API void ZRS_resetTestTimings();

}  // namespace ZRS
}  // namespace Ostrel
