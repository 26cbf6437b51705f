// The timing-noise switch: off by default; on, the library's own locks and waits reach its noise
// points (they are wrapped at link time), with the chance and length asked for; the environment
// turns it on once, at load.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Base/Mutex.h"
#include "Base/Semaphore.h"
#include "Base/TimingNoise.h"

using namespace Ostrel::Base;

namespace {

// Each lock and unlock of a Base::Mutex runs in the library: a noise point before the lock and one
// after the unlock.
void lockRounds(Mutex& m, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        m.enter();
        m.leave();
    }
}

TEST(TimingNoise, OffByDefaultAndOnWithItsChance) {
    if (std::getenv("NORIX_TIMING_NOISE")) GTEST_SKIP() << "the environment turned the noise on";
    uint64_t seed = 0;
    EXPECT_FALSE(timingNoise(&seed, nullptr, nullptr));
    Mutex m;
    const uint64_t before = timingNoiseDelays();
    lockRounds(m, 1000);
    EXPECT_EQ(before, timingNoiseDelays()) << "a delay while the noise is off";

    // Every point delays (0 us sleeps and yields): two points a round.
    setTimingNoise(42, 1000, 0);
    unsigned permille = 0, maxUs = 1;
    ASSERT_TRUE(timingNoise(&seed, &permille, &maxUs));
    EXPECT_EQ(42u, seed);
    EXPECT_EQ(1000u, permille);
    EXPECT_EQ(0u, maxUs);
    const uint64_t on = timingNoiseDelays();
    lockRounds(m, 100);
    EXPECT_GE(timingNoiseDelays() - on, 200u);
    // A semaphore's wait (a condition wait inside the library) returns through a point too.
    Semaphore sem(0);
    sem.post();
    const uint64_t beforeWait = timingNoiseDelays();
    EXPECT_EQ(0, sem.wait(1000));
    EXPECT_GT(timingNoiseDelays(), beforeWait);

    // About one point in ten at 100 permille.
    setTimingNoise(7, 100, 0);
    const uint64_t tenth = timingNoiseDelays();
    lockRounds(m, 5000);
    const uint64_t delays = timingNoiseDelays() - tenth;
    EXPECT_GT(delays, 500u);
    EXPECT_LT(delays, 1500u);

    setTimingNoise(0, 0, 0);
    EXPECT_FALSE(timingNoise(nullptr, nullptr, nullptr));
    const uint64_t off = timingNoiseDelays();
    lockRounds(m, 1000);
    EXPECT_EQ(off, timingNoiseDelays());
}

// Prints the settings the environment gave (run by the test below in a process of its own).
TEST(TimingNoise, PrintsItsSettings) {
    if (!std::getenv("NORIX_TIMING_NOISE_PRINT")) GTEST_SKIP() << "run by FromTheEnvironmentAtLoad";
    uint64_t seed = 0;
    unsigned permille = 0, maxUs = 0;
    if (timingNoise(&seed, &permille, &maxUs))
        std::printf("noise %llu %u %u\n", static_cast<unsigned long long>(seed), permille, maxUs);
    else
        std::printf("noise off\n");
}

std::string settingsUnder(const char* value) {
    std::string cmd = "NORIX_TIMING_NOISE_PRINT=1 ";
    if (value) cmd += std::string("NORIX_TIMING_NOISE='") + value + "' ";
    cmd += "/proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=TimingNoise.PrintsItsSettings 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p))
            if (std::string(line).rfind("noise ", 0) == 0) out = line;
        ::pclose(p);
    }
    return out;
}

TEST(TimingNoise, FromTheEnvironmentAtLoad) {
    EXPECT_EQ("noise 1234 250 300\n", settingsUnder("1234:250:300"));
    EXPECT_EQ("noise 99 100 2000\n", settingsUnder("99"));
    EXPECT_EQ("noise 5 20 2000\n", settingsUnder("5:20"));
    EXPECT_EQ("noise off\n", settingsUnder("5:0"));
    EXPECT_EQ("noise off\n", settingsUnder(nullptr));
}

}  // namespace
