// NORIX_SDK_Init and NORIX_SDK_Cleanup cycled many times, each cycle logging in and playing a
// live view: what a cycle leaves on the heap must not add up. The heap in use is read with
// mallinfo2 after each Cleanup; the first cycles warm up (lazily made process-wide tables,
// thread arenas), the later ones must leave it flat.
// Also the allocator settings Init makes (in a process of their own, MemorySettingsPeer) and
// the free arena memory a stopped view gives back.

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../Base/ArenaMemory.h"
#include "../Base/RunCommand.h"
#include "../Base/WaitFor.h"
#include "Base/BaseSystem.h"
#include "MediaHarness.h"

namespace {

using namespace sdktest;

size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

class SdkLifecycleMemory : public SdkMedia {};

TEST_F(SdkLifecycleMemory, InitAndCleanupCycledLeaveTheHeapFlat) {
    NORIX_SDK_Cleanup();  // the fixture's Init: each cycle below makes its own
    constexpr int kWarmUp = 4, kCycles = 16;
    std::vector<size_t> after;
    for (int cycle = 0; cycle < kWarmUp + kCycles; ++cycle) {
        ASSERT_EQ(NORIX_SDK_Init(), 0);
        const uint32_t user = login();
        ASSERT_NE(0u, user);
        Recorder rec;
        const uint32_t h = startLive(user, rec);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 10; }));
        stop(h, rec);
        EXPECT_EQ(0, NORIX_SDK_Logout(user));
        ASSERT_EQ(NORIX_SDK_Cleanup(), 0);
        malloc_trim(0);
        after.push_back(heapInUse());
    }
    ASSERT_EQ(NORIX_SDK_Init(), 0);  // for the fixture's Cleanup
    if (after.front() == 0) GTEST_SKIP() << "this build's allocator tells no heap in use";
    // After the warm-up a cycle leaves nothing behind: 16 cycles may differ by allocator noise
    // (a few pages), far below what one cycle's leftovers add up to (hundreds of KiB each).
    const size_t base = after[kWarmUp - 1];
    const size_t last = after.back();
    std::string trace;
    for (size_t v : after) trace += std::to_string(v / 1024) + " ";
    EXPECT_LT(last, base + 512 * 1024) << "heap in use after each Cleanup, KiB: " << trace;
}

// Init caps the arenas, maps blocks of 512 KiB and more, and puts the trim threshold back to
// 128 KiB, even after the application raised glibc's dynamic thresholds; each setting the user
// names in GLIBC_TUNABLES or in glibc's variable for it stays as the user set it.
TEST(SdkAllocatorSettings, InitSetsThemUnlessTheUserDid) {
    struct Case {
        const char* environment;
        int mapped, trimmed;
        bool capped;
    };
    const Case cases[] = {
        {"", 1, 1, true},
        {"GLIBC_TUNABLES=glibc.malloc.arena_max=24", 1, 1, false},
        {"GLIBC_TUNABLES=glibc.malloc.arena_max=24:glibc.malloc.mmap_threshold=1048576:glibc.malloc.trim_threshold=4194304",
         0, 0, false},
        {"MALLOC_ARENA_MAX=24 MALLOC_MMAP_THRESHOLD_=1048576 MALLOC_TRIM_THRESHOLD_=4194304", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        const testrun::CommandResult r =
            testrun::runCommand(std::string("env -u GLIBC_TUNABLES -u MALLOC_ARENA_MAX -u MALLOC_MMAP_THRESHOLD_ "
                                            "-u MALLOC_TRIM_THRESHOLD_ ") +
                                c.environment + " " + MEMORY_SETTINGS_PEER);
        ASSERT_EQ(0, r.exitCode()) << r.output;
        if (r.output.rfind("skip:", 0) == 0) GTEST_SKIP() << r.output;
        int mapped = -1, trimmed = -1, arenas = -1;
        ASSERT_EQ(3, std::sscanf(r.output.c_str(), "mapped %d trimmed %d arenas %d", &mapped, &trimmed, &arenas))
            << r.output;
        EXPECT_EQ(c.mapped, mapped) << r.output;
        EXPECT_EQ(c.trimmed, trimmed) << r.output;
        // 32 threads held a block at once: uncapped, each had an arena of its own.
        if (c.capped) EXPECT_LE(arenas, Ostrel::Base::BaseSystem::kArenaMax) << r.output;
        else EXPECT_GT(arenas, Ostrel::Base::BaseSystem::kArenaMax) << r.output;
    }
}

// Free memory that threads left in malloc's arenas goes back to the system once a view stops
// (the view's own links and threads free theirs the same way); it is given back off the
// caller's thread, so the test waits for the resident size to fall.
TEST_F(SdkLifecycleMemory, AStoppedViewGivesFreeArenaMemoryBack) {
    // Sanitizer builds have an allocator of their own: the stop still asks for a trim, but there
    // is no arena memory to see given back.
    const struct mallinfo2 probe = mallinfo2();
    const bool arenas = probe.arena != 0 || probe.hblkhd != 0;
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    Recorder rec;
    const uint32_t h = startLive(user, rec);
    ASSERT_NE(0u, h);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 10; }));

    const size_t base = testmem::residentBytes();
    testmem::KeptArenaMemory kept(8, 8u << 20);
    kept.freeBlocks();
    const size_t held = testmem::residentBytes();
    if (arenas) {
        ASSERT_GE(held, base + (32u << 20)) << "the threads' freed blocks should still be resident";
    }
    const unsigned long long trims = Ostrel::Base::BaseSystem::freedMemoryReleases();
    stop(h, rec);
    EXPECT_TRUE(testwait::waitFor([&] { return Ostrel::Base::BaseSystem::freedMemoryReleases() > trims; }, 10000));
    if (arenas) {
        EXPECT_TRUE(testwait::waitFor([&] { return testmem::residentBytes() <= base + (held - base) / 4; }, 10000))
            << "resident " << (base >> 20) << " MiB, " << (held >> 20) << " MiB with the freed blocks, "
            << (testmem::residentBytes() >> 20) << " MiB after the stop";
    }
    EXPECT_EQ(0, NORIX_SDK_Logout(user));
}

}  // namespace
