// The timing-noise switch: off by default; on, the library's own locks and waits reach its noise
// points (they are wrapped at link time), with the chance and length asked for; the environment
// turns it on once, at load, with a value read strictly (a table of values and what each gives).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
    if (!timingNoiseBuilt()) GTEST_SKIP() << "a build without the timing noise (NORIX_TIMING_NOISE=OFF)";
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

// The settings a process of its own took from NORIX_TIMING_NOISE=value at load ("noise ..." or
// "noise off"), and the lines it wrote to standard error about the value.
struct AtLoad {
    std::string settings;
    std::vector<std::string> refusals;
};
AtLoad settingsUnder(const char* value) {
    std::string cmd = "NORIX_TIMING_NOISE_PRINT=1 ";
    if (value) cmd += std::string("NORIX_TIMING_NOISE='") + value + "' ";
    cmd += "/proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=TimingNoise.PrintsItsSettings 2>&1";
    AtLoad out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, p)) {
            const std::string l = line;
            if (l.rfind("noise ", 0) == 0) out.settings = l;
            if (l.find("NORIX_TIMING_NOISE") != std::string::npos) out.refusals.push_back(l);
        }
        ::pclose(p);
    }
    return out;
}

TEST(TimingNoise, FromTheEnvironmentAtLoad) {
    if (!timingNoiseBuilt()) {
        // Without the noise the environment is not read at all.
        const AtLoad on = settingsUnder("1234:250:300");
        EXPECT_EQ("noise off\n", on.settings);
        EXPECT_TRUE(on.refusals.empty());
        EXPECT_TRUE(settingsUnder("abc").refusals.empty()) << "a build without the noise read its variable";
        return;
    }
    EXPECT_EQ("noise 1234 250 300\n", settingsUnder("1234:250:300").settings);
    EXPECT_EQ("noise 99 100 2000\n", settingsUnder("99").settings);
    EXPECT_EQ("noise 5 20 2000\n", settingsUnder("5:20").settings);
    EXPECT_EQ("noise off\n", settingsUnder("5:0").settings);
    EXPECT_EQ("noise off\n", settingsUnder(nullptr).settings);
    EXPECT_TRUE(settingsUnder("0").refusals.empty());
    // A refused value: the noise stays off, and one line names the value.
    for (const char* bad : {"abc", "1:100:-1", "1:1000:99999999999"}) {
        const AtLoad r = settingsUnder(bad);
        EXPECT_EQ("noise off\n", r.settings) << bad;
        ASSERT_EQ(1u, r.refusals.size()) << bad;
        EXPECT_EQ(0u, r.refusals[0].find(std::string("NORIX_TIMING_NOISE='") + bad + "' refused")) << r.refusals[0];
    }
}

// Every value of the switch and what it turns into. Accepted: the settings (permille 0: off), no
// message. Refused: off, and one line naming the value, the field at fault and what is accepted.
struct ValueRow {
    const char* value;
    bool accepted;
    uint64_t seed;
    unsigned permille, maxUs;
    const char* field;  // the refused field, named in the message
};
const ValueRow kValues[] = {
    {nullptr, true, 0, 0, 0, nullptr},
    {"", true, 0, 0, 0, nullptr},
    {"0", true, 0, 0, 0, nullptr},
    {"7:0", true, 0, 0, 0, nullptr},
    {"7:0:5000", true, 0, 0, 0, nullptr},
    {"7", true, 7, 100, 2000, nullptr},
    {"7:300", true, 7, 300, 2000, nullptr},
    {"7:300:5000", true, 7, 300, 5000, nullptr},
    {"0:300", true, 0, 300, 2000, nullptr},
    {"08:300:5000", true, 8, 300, 5000, nullptr},  // decimal, never octal
    {"7:1000:0", true, 7, 1000, 0, nullptr},
    {"18446744073709551615:1000:1000000", true, 18446744073709551615ull, 1000, 1000000, nullptr},
    {"off", false, 0, 0, 0, "seed"},
    {"false", false, 0, 0, 0, "seed"},
    {"no", false, 0, 0, 0, "seed"},
    {"abc", false, 0, 0, 0, "seed"},
    {"0x10", false, 0, 0, 0, "seed"},
    {"+7", false, 0, 0, 0, "seed"},
    {" 7", false, 0, 0, 0, "seed"},
    {"7 ", false, 0, 0, 0, "seed"},
    {":300", false, 0, 0, 0, "seed"},
    {"18446744073709551616", false, 0, 0, 0, "seed"},
    {"1:-5:10", false, 0, 0, 0, "permille"},
    {"7:", false, 0, 0, 0, "permille"},
    {"7::5000", false, 0, 0, 0, "permille"},
    {"7:1001", false, 0, 0, 0, "permille"},
    {"7:300:", false, 0, 0, 0, "max_us"},
    {"1:100:-1", false, 0, 0, 0, "max_us"},
    {"1:1000:1000001", false, 0, 0, 0, "max_us"},
    {"1:1000:99999999999", false, 0, 0, 0, "max_us"},
    {"7:300:5000:1", false, 0, 0, 0, "fourth"},
};

TEST(TimingNoise, ValuesOfTheSwitch) {
    for (const ValueRow& row : kValues) {
        const std::string shown = row.value ? std::string("'") + row.value + "'" : "(unset)";
        SCOPED_TRACE(shown);
        TimingNoiseSettings s;
        s.seed = 99;
        s.permille = 99;
        std::string refusal = "untouched";
        const bool accepted = parseTimingNoise(row.value, &s, &refusal);
        EXPECT_EQ(row.accepted, accepted);
        EXPECT_EQ(row.seed, s.seed);
        EXPECT_EQ(row.permille, s.permille);
        EXPECT_EQ(row.maxUs, s.maxMicroseconds);
        if (row.accepted) {
            EXPECT_EQ("untouched", refusal) << "a message for an accepted value";
            std::printf("%-36s -> %s\n", shown.c_str(),
                        s.permille == 0 ? "off"
                                        : ("seed " + std::to_string(s.seed) + ", " + std::to_string(s.permille) +
                                           " permille, up to " + std::to_string(s.maxMicroseconds) + " us")
                                              .c_str());
        } else {
            EXPECT_EQ(std::string::npos, refusal.find('\n')) << "more than one line";
            EXPECT_EQ(0u, refusal.find("NORIX_TIMING_NOISE=" + shown + " refused")) << refusal;
            EXPECT_NE(std::string::npos, refusal.find(std::string("(its ") + row.field + " field)")) << refusal;
            EXPECT_NE(std::string::npos, refusal.find("seed 0-18446744073709551615, permille 0-1000")) << refusal;
            EXPECT_NE(std::string::npos, refusal.find("max_us 0-1000000")) << refusal;
            EXPECT_NE(std::string::npos, refusal.find("stays off")) << refusal;
            std::printf("%-36s -> refused, off: %s\n", shown.c_str(), refusal.c_str());
        }
    }
}

// A decimal number and its limit (the table's own variables are read with it too).
TEST(TimingNoise, DecimalNumbers) {
    struct {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } rows[] = {{"0", 0, true, 0},       {"9", 9, true, 9},          {"10", 9, false, 0},
                {"1000", 1000, true, 1000}, {"1001", 1000, false, 0}, {"", 10, false, 0},
                {"1a", 10, false, 0},    {"-1", 10, false, 0},       {"007", 10, true, 7},
                {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
                {"18446744073709551616", UINT64_MAX, false, 0},
                {"99999999999999999999", UINT64_MAX, false, 0}};
    for (const auto& r : rows) {
        uint64_t out = 12345;
        const std::string t = r.text;
        EXPECT_EQ(r.ok, parseDecimal(t.data(), t.data() + t.size(), r.max, &out)) << r.text;
        EXPECT_EQ(r.ok ? r.value : 12345u, out) << r.text;
    }
}

}  // namespace
