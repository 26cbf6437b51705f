#pragma once

// Timing noise for tests: short random delays at the library's lock and wait points, so that a
// test run meets orderings of threads that an idle machine never shows (a window of a few
// instructions between a look and the lock that should have covered it).
//
// Contract
// - Only in builds made with the CMake option NORIX_TIMING_NOISE (on where the test suites are
//   built, off for installs, the demo and Release packages). Without it the libraries call the
//   lock and wait functions directly (no -Wl,--wrap=, no __wrap_ function here), the environment
//   is not read, setTimingNoise does nothing and timingNoiseBuilt() is false.
// - Off by default. Off, a noise point costs one relaxed atomic load and nothing else.
// - Turned on by setTimingNoise() (tests), or by NORIX_TIMING_NOISE=seed[:permille[:max_us]] in the
//   environment, read once when the library is loaded (permille defaults to 100, max_us to 2000;
//   see parseTimingNoise for what is accepted). permille 0 turns it off.
// - On, each point delays its thread with a chance of permille/1000: one delay in four is a yield,
//   the others a sleep of a random 0..max_us microseconds.
// - The random numbers come from a generator of the calling thread, seeded from the seed and the
//   thread's number in the order threads first reach a point (setTimingNoise seeds every thread
//   anew at its next point). A point allocates nothing and takes no lock: it runs inside the lock
//   calls themselves. A seed fixes the delays' distribution and each thread's own sequence, not
//   the interleaving, which the machine still decides: replay a failure by running its seed
//   several times.
// - The points:
//   * every mutex lock (before it is taken) and unlock (after it is let go: the gap between two
//     critical sections, where a look and the act it decides come apart), read-write lock,
//     condition wait and semaphore wait (after it returned) and thread join made by the
//     project's shared libraries, std::mutex and
//     std::condition_variable included: those libraries are linked with -Wl,--wrap= of the C
//     library's lock and wait functions (and of libstdc++'s untimed condition wait, which lives
//     in libstdc++ itself); the __wrap_ functions below make the point and call the real
//     function, or a sanitizer's interceptor of it. Test programs and the C and C++ runtimes
//     themselves are not wrapped;
//   * every callback entry and exit of the SDK's handle gates and of the player's callback
//     scopes;
//   * every Timer call and ThreadPool task start.
//
// Thread safety: every function may be called from any thread at any time; settings changed
// while points run take effect at each thread's next point.

#include <stdint.h>

#include <atomic>
#include <string>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

namespace noise_detail {
// The chance in thousandths; 0 when the noise is off.
extern BASE_API std::atomic<unsigned> g_permille;
BASE_API void delay();
}  // namespace noise_detail

// Whether this build has the noise (the CMake option NORIX_TIMING_NOISE).
BASE_API bool timingNoiseBuilt();

struct TimingNoiseSettings {
    uint64_t seed = 0;
    unsigned permille = 0;  // 0: off
    unsigned maxMicroseconds = 0;
};

// Reads a value of NORIX_TIMING_NOISE: seed[:permille[:max_us]], each field decimal digits only
// (no sign, space or base prefix; a leading zero is still decimal): seed 0-18446744073709551615,
// permille 0-1000 (default 100), max_us 0-1000000 (default 2000). A null or empty value, "0",
// and a permille of 0 mean off. Returns true with *settings set (permille 0 when off); anything
// else returns false with *settings off and *refusal one line (no newline) that names the value
// and what is accepted.
BASE_API bool parseTimingNoise(const char* value, TimingNoiseSettings* settings, std::string* refusal);

// A decimal number of [begin, end): one or more digits and nothing else, at most max. False when
// it is not one.
BASE_API bool parseDecimal(const char* begin, const char* end, uint64_t max, uint64_t* value);

// Turns the noise on with the given seed, chance (in thousandths, 0: off; above 1000: 1000) and
// longest sleep in microseconds.
BASE_API void setTimingNoise(uint64_t seed, unsigned permille, unsigned maxMicroseconds);

// The current settings; false (outputs untouched) when the noise is off.
BASE_API bool timingNoise(uint64_t* seed, unsigned* permille, unsigned* maxMicroseconds);

// How many noise points delayed their thread since the library was loaded (a test's check that
// the noise it asked for runs).
BASE_API uint64_t timingNoiseDelays();

// A noise point.
inline void timingNoisePoint() {
    if (noise_detail::g_permille.load(std::memory_order_relaxed) != 0) noise_detail::delay();
}

}  // namespace Base
}  // namespace Ostrel
