/*
 * Adds random yields and short sleeps around lock, wait and join calls, so that threads meet in
 * orders an undisturbed run seldom shows. The settings come from the environment when the library
 * is loaded, or from setTimingNoise(), and live in atomics that delay() reads without taking a
 * lock, since it runs inside lock calls itself. Each thread draws from its own generator, seeded
 * from the common seed and a thread number, and seeds it again when the settings change. In a
 * build without the wraps the setter does nothing, so the noise stays off.
 */
#include "Base/TimingNoise.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Set by the build (cmake/Norix.cmake) where the libraries are linked with the wraps below.
#ifndef NORIX_TIMING_NOISE_BUILT
#define NORIX_TIMING_NOISE_BUILT 0
#endif

namespace Ostrel {
namespace Base {

namespace noise_detail {
// Chance of a delay at one point, in thousandths; 0 means off. setTimingNoise() writes it last,
// after the other settings.
std::atomic<unsigned> g_permille{0};
}  // namespace noise_detail

namespace {

std::atomic<uint64_t> g_seed{0};
// Longest sleep in microseconds, itself included in the range.
std::atomic<unsigned> g_maxUs{0};
// Bumped by each change of the settings: a thread whose generator is of an older generation
// seeds it again.
std::atomic<unsigned> g_generation{1};
// Threads seeded since the last change of the settings. The number a thread gets depends on the
// order in which threads first reach delay().
std::atomic<unsigned> g_threads{0};
// Counts yields as well as sleeps. A change of the settings does not reset it.
std::atomic<uint64_t> g_delays{0};

// Trivially initialised, so that no thread_local guard or constructor runs inside a lock call.
thread_local uint64_t t_state = 0;
// Starts at 0 while g_generation starts at 1, so a thread's first pass through delay() with the
// noise on seeds its generator.
thread_local unsigned t_generation = 0;

// One SplitMix64 step: the state only moves on by a fixed odd constant and the result is mixed
// from it, so every state works as a seed, 0 included.
inline uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

#if NORIX_TIMING_NOISE_BUILT
// Reads NORIX_TIMING_NOISE once, when the library is loaded. A refused value leaves the noise off
// and says so in one line.
struct FromEnvironment {
    // Runs during static initialisation. The atomics it sets are constant-initialised, so they
    // already hold their starting values.
    FromEnvironment() {
        TimingNoiseSettings settings;
        std::string refusal;
        if (!parseTimingNoise(std::getenv("NORIX_TIMING_NOISE"), &settings, &refusal)) {
            std::fprintf(stderr, "%s\n", refusal.c_str());
            return;
        }
        // An unset, empty or "0" variable parses well but leaves the settings off, so there is
        // nothing to apply.
        if (settings.permille != 0) setTimingNoise(settings.seed, settings.permille, settings.maxMicroseconds);
    }
};
FromEnvironment g_fromEnvironment;
#endif

}  // namespace

namespace noise_detail {
// Draws once to decide whether to delay at all, and a second time for the kind and length of the
// delay.
void delay() {
    const unsigned permille = g_permille.load(std::memory_order_relaxed);
    if (permille == 0) return;
    // Pairs with the release in setTimingNoise(): a thread that sees the new generation also sees
    // the seed and the limit stored before it.
    const unsigned generation = g_generation.load(std::memory_order_acquire);
    if (t_generation != generation) {
        t_generation = generation;
        // The multiplier is odd, so different thread numbers give different products and each
        // thread starts from a different state under the same seed. The + 1 keeps the first thread
        // from using the bare seed.
        uint64_t mix = g_seed.load(std::memory_order_relaxed) ^
                       (0xD1B54A32D192ED03ull * (g_threads.fetch_add(1, std::memory_order_relaxed) + 1));
        t_state = splitmix(mix);
    }
    // With permille 100 the remainders 0 to 99 go on to a delay, about one draw in ten.
    if (splitmix(t_state) % 1000 >= permille) return;
    g_delays.fetch_add(1, std::memory_order_relaxed);
    const uint64_t r = splitmix(t_state);
    // The two low bits choose: about one delay in four only yields, the others sleep.
    if ((r & 3) == 0) {
        ::sched_yield();
        return;
    }
    const unsigned maxUs = g_maxUs.load(std::memory_order_relaxed);
    // The bits already used for the choice are shifted out. The + 1 makes the limit reachable and
    // avoids a division by zero when it is 0; it is added in 64 bits so that the largest unsigned
    // value does not wrap.
    const uint64_t us = (r >> 2) % (uint64_t(maxUs) + 1);
    struct timespec ts;
    // nanosleep() needs tv_nsec below one second: 1500000 us become 1 s and 500000000 ns.
    ts.tv_sec = time_t(us / 1000000);
    ts.tv_nsec = long(us % 1000000) * 1000;
    ::nanosleep(&ts, nullptr);
}
}  // namespace noise_detail

bool timingNoiseBuilt() { return NORIX_TIMING_NOISE_BUILT != 0; }

// Reads the digits in [begin, end). An empty range is refused, and *value is written only on
// success.
bool parseDecimal(const char* begin, const char* end, uint64_t max, uint64_t* value) {
    if (begin == end) return false;
    uint64_t v = 0;
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9') return false;
        const unsigned digit = unsigned(*p - '0');
        // With max 1000 and v = 100, digit 0 passes (1000 / 10 = 100) and digit 1 is refused (999
        // / 10 = 99). The first test keeps max - digit from wrapping below zero.
        if (digit > max || v > (max - digit) / 10) return false;  // v * 10 + digit > max, without overflowing
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Returns true both for accepted settings and for "off"; on false the settings keep their defaults
// and the refusal, when asked for, names the field.
bool parseTimingNoise(const char* value, TimingNoiseSettings* settings, std::string* refusal) {
    *settings = TimingNoiseSettings();
    // Only a lone "0" means off; "0:100" is seed 0 with the noise on.
    if (!value || !*value || std::strcmp(value, "0") == 0) return true;
    static const char* const kFieldNames[] = {"seed", "permille", "max_us"};
    static const uint64_t kMax[] = {UINT64_MAX, 1000, 1000000};
    // Defaults for fields left out: "7" means seed 7, permille 100 and at most 2000 us.
    uint64_t fields[3] = {0, 100, 2000};
    const char* why = nullptr;
    const char* p = value;
    int n = 0;
    for (; n < 3; ++n) {
        const char* end = std::strchr(p, ':');
        if (!end) end = p + std::strlen(p);
        if (!parseDecimal(p, end, kMax[n], &fields[n])) {
            why = kFieldNames[n];
            break;
        }
        // The last field ends here with n below 3. n reaches 3 only when a colon follows the third
        // field, which is how a fourth one is noticed.
        if (*end == '\0') break;
        p = end + 1;
    }
    if (!why && n == 3) why = "fourth";
    if (why) {
        if (refusal) {
            *refusal = std::string("NORIX_TIMING_NOISE='") + value + "' refused (its " + why + " field)" +
                       ": expected seed[:permille[:max_us]] in decimal digits, seed 0-18446744073709551615, "
                       "permille 0-1000 (default 100), max_us 0-1000000 (default 2000), or 0 or empty for off; "
                       "the timing noise stays off";
        }
        return false;
    }
    // Permille 0 is valid but means off, so the given seed and limit are not passed on.
    if (fields[1] == 0) return true;
    settings->seed = fields[0];
    settings->permille = unsigned(fields[1]);
    settings->maxMicroseconds = unsigned(fields[2]);
    return true;
}

void setTimingNoise(uint64_t seed, unsigned permille, unsigned maxMicroseconds) {
#if NORIX_TIMING_NOISE_BUILT
    if (permille > 1000) permille = 1000;
    // Off while the other values change. A thread already past the check in delay() may still
    // finish one delay.
    noise_detail::g_permille.store(0, std::memory_order_relaxed);
    g_seed.store(seed, std::memory_order_relaxed);
    g_maxUs.store(maxMicroseconds, std::memory_order_relaxed);
    // Numbering starts again, so the same seed hands out the same series of generator states.
    g_threads.store(0, std::memory_order_relaxed);
    // Must follow the stores above: this release is what makes them visible to a thread that seeds
    // itself again.
    g_generation.fetch_add(1, std::memory_order_release);
    noise_detail::g_permille.store(permille, std::memory_order_relaxed);
#else
    // A build without the noise: its points stay off.
    (void)seed;
    (void)permille;
    (void)maxMicroseconds;
#endif
}

// Returns false with the outputs untouched when the noise is off; each pointer may be null.
bool timingNoise(uint64_t* seed, unsigned* permille, unsigned* maxMicroseconds) {
    const unsigned p = noise_detail::g_permille.load(std::memory_order_relaxed);
    if (p == 0) return false;
    if (seed) *seed = g_seed.load(std::memory_order_relaxed);
    if (permille) *permille = p;
    if (maxMicroseconds) *maxMicroseconds = g_maxUs.load(std::memory_order_relaxed);
    return true;
}

uint64_t timingNoiseDelays() { return g_delays.load(std::memory_order_relaxed); }

}  // namespace Base
}  // namespace Ostrel

#if NORIX_TIMING_NOISE_BUILT
// The wrapped lock and wait functions (see the header). A library linked with
// -Wl,--wrap=<name> calls __wrap_<name> for each of its calls of <name>; __real_<name> is the
// C library's function, or a sanitizer's interceptor of it.
using Ostrel::Base::timingNoisePoint;

extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t* m);
int __real_pthread_mutex_unlock(pthread_mutex_t* m);
int __real_pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t);
int __real_pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m);
int __real_pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t);
int __real_pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* t);
int __real_pthread_rwlock_rdlock(pthread_rwlock_t* l);
int __real_pthread_rwlock_wrlock(pthread_rwlock_t* l);
int __real_pthread_join(pthread_t t, void** result);
int __real_sem_wait(sem_t* s);
int __real_sem_timedwait(sem_t* s, const struct timespec* t);
int __real_sem_clockwait(sem_t* s, clockid_t clock, const struct timespec* t);
// std::condition_variable::wait(std::unique_lock<std::mutex>&), out of line in libstdc++.
void __real__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(void* self, void* lock);
// std::thread::join(), out of line in libstdc++.
void __real__ZNSt6thread4joinEv(void* self);

// The delay comes before the lock, giving another thread the chance to take the mutex first.
BASE_API int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
    timingNoisePoint();
    return __real_pthread_mutex_lock(m);
}
// The delay comes after the release, so this mutex is not held during it and a waiting thread can
// get in.
BASE_API int __wrap_pthread_mutex_unlock(pthread_mutex_t* m) {
    const int rc = __real_pthread_mutex_unlock(m);
    timingNoisePoint();
    return rc;
}
// The deadline is absolute, so a delay here uses up part of the time left for the lock.
BASE_API int __wrap_pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t) {
    timingNoisePoint();
    return __real_pthread_mutex_timedlock(m, t);
}
// The mutex is held again when the wait returns, so the delay stretches the time between the
// wake-up and the caller's next look at its condition.
BASE_API int __wrap_pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    const int rc = __real_pthread_cond_wait(c, m);
    timingNoisePoint();
    return rc;
}
BASE_API int __wrap_pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
    const int rc = __real_pthread_cond_timedwait(c, m, t);
    timingNoisePoint();
    return rc;
}
BASE_API int __wrap_pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock,
                                           const struct timespec* t) {
    const int rc = __real_pthread_cond_clockwait(c, m, clock, t);
    timingNoisePoint();
    return rc;
}
BASE_API int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    timingNoisePoint();
    return __real_pthread_rwlock_rdlock(l);
}
BASE_API int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    timingNoisePoint();
    return __real_pthread_rwlock_wrlock(l);
}
// Widens the gap between the end of the joined thread and whatever the caller does next.
BASE_API int __wrap_pthread_join(pthread_t t, void** result) {
    const int rc = __real_pthread_join(t, result);
    timingNoisePoint();
    return rc;
}
BASE_API int __wrap_sem_wait(sem_t* s) {
    const int rc = __real_sem_wait(s);
    timingNoisePoint();
    return rc;
}
// Delaying after the wait leaves its time-out as it was; a wait that timed out is delayed too.
BASE_API int __wrap_sem_timedwait(sem_t* s, const struct timespec* t) {
    const int rc = __real_sem_timedwait(s, t);
    timingNoisePoint();
    return rc;
}
BASE_API int __wrap_sem_clockwait(sem_t* s, clockid_t clock, const struct timespec* t) {
    const int rc = __real_sem_clockwait(s, clock, t);
    timingNoisePoint();
    return rc;
}
// The call of the C library's wait sits inside libstdc++, which is not linked with the wraps, so
// the C++ function needs a wrap of its own.
BASE_API void __wrap__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(void* self, void* lock) {
    __real__ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE(self, lock);
    timingNoisePoint();
}
BASE_API void __wrap__ZNSt6thread4joinEv(void* self) {
    __real__ZNSt6thread4joinEv(self);
    timingNoisePoint();
}
}  // extern "C"
#endif  // NORIX_TIMING_NOISE_BUILT
