// NORIX_SDK_Init and NORIX_SDK_Cleanup cycled many times, each cycle logging in and playing a
// live view: what a cycle leaves on the heap must not add up. The heap in use is read with
// mallinfo2 after each Cleanup; the first cycles warm up (lazily made process-wide tables,
// thread arenas), the later ones must leave it flat. The testbed runs in the same process and
// forgets each cycle once it is over.
// Also that Init leaves the application's allocator settings alone (in a process of its own,
// MemorySettingsPeer), and that live views take their large blocks outside malloc's heap.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../Base/MappedMemory.h"
#include "../Base/RunCommand.h"
#include "MediaHarness.h"

namespace {

using namespace sdktest;

using testmem::heapInUse;

class SdkLifecycleMemory : public SdkMedia {};

TEST_F(SdkLifecycleMemory, InitAndCleanupCycledLeaveTheHeapFlat) {
    NORIX_SDK_Cleanup();  // the fixture's Init: each cycle below makes its own
    constexpr int kWarmUp = 8, kCycles = 20;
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
        // The testbed's servers live in this process too: what they remember of the cycle (link
        // reports, streams, sessions) is not the SDK's.
        forgetPastCycles();
        malloc_trim(0);
        after.push_back(heapInUse());
    }
    ASSERT_EQ(NORIX_SDK_Init(), 0);  // for the fixture's Cleanup
    if (after.front() == 0) GTEST_SKIP() << "this build's allocator tells no heap in use";
    // The warm-up makes the lazily made process-wide tables, malloc's thread arenas and the
    // memory pool's first address maps. After it a cycle leaves nothing behind: the 20 cycles
    // may differ by allocator noise (a few pages; a cycle now and then holds some 50 KiB more
    // for the moment, hence the least of three readings at either end, so that such a cycle
    // widens the margin at neither) and the memory pool's address map for a new place its
    // blocks stand in (2 KiB arrays). That map, when it kept 32 KiB for every 4 MiB its receive
    // buffers had stood in, added some 9 KiB a cycle here (some 180 KiB between the two ends),
    // and anything a cycle keeps adds up likewise.
    const size_t base = std::min({after[kWarmUp - 1], after[kWarmUp - 2], after[kWarmUp - 3]});
    const size_t last = std::min({after[after.size() - 1], after[after.size() - 2], after[after.size() - 3]});
    std::string trace;
    for (size_t v : after) trace += std::to_string(v / 1024) + " ";
    EXPECT_LT(last, base + 128 * 1024) << "heap in use after each Cleanup, KiB: " << trace;
}

// Init changes none of the application's allocator settings: neither the thresholds glibc raised
// by itself (a mapped block freed) nor the ones the application set with mallopt, nor the arena
// count.
TEST(SdkAllocatorSettings, InitLeavesTheApplicationsSettingsAlone) {
    struct Case {
        const char* arguments;
        int arenaMax;  // the application's cap, 0: none
    };
    const Case cases[] = {{"", 0}, {"mallopt", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const testrun::CommandResult r =
            testrun::runCommand(std::string("env -u GLIBC_TUNABLES -u MALLOC_ARENA_MAX -u MALLOC_MMAP_THRESHOLD_ "
                                            "-u MALLOC_TRIM_THRESHOLD_ ") +
                                MEMORY_SETTINGS_PEER + " " + c.arguments);
        ASSERT_EQ(0, r.exitCode()) << r.output;
        if (r.output.rfind("skip:", 0) == 0) GTEST_SKIP() << r.output;
        int mapped = -1, trimmed = -1, arenas = -1;
        ASSERT_EQ(3, std::sscanf(r.output.c_str(), "mapped %d trimmed %d arenas %d", &mapped, &trimmed, &arenas))
            << r.output;
        // The application's thresholds (1 MiB and more) hold: a 600 KiB block comes from the
        // arena, and 400 KiB freed at its top stay there.
        EXPECT_EQ(0, mapped) << r.output;
        EXPECT_EQ(0, trimmed) << r.output;
        // 32 threads held a block at once: uncapped, each had an arena of its own.
        if (c.arenaMax) EXPECT_LE(arenas, c.arenaMax) << r.output;
        else EXPECT_GT(arenas, 8) << r.output;
    }
}

// While live views run, their receive buffers and records (a link's buffer holds 640 KB and
// more) are mappings of the SDK's own: the heap in use grows by the views' small objects only.
// From malloc, each view's buffer alone would add a MiB (in an arena, or mapped by glibc and,
// once freed, raising its mmap threshold to that size).
TEST_F(SdkLifecycleMemory, LiveViewsTakeTheirLargeBlocksOutsideTheHeap) {
    const struct mallinfo2 probe = mallinfo2();
    if (probe.arena == 0 && probe.hblkhd == 0) GTEST_SKIP() << "this build's allocator keeps no glibc arenas";
    constexpr int kViews = 4;
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    // A first view makes what every later one shares (the player library's channels, tables).
    {
        Recorder rec;
        const uint32_t h = startLive(user, rec);
        ASSERT_NE(0u, h);
        ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 10; }));
        stop(h, rec);
    }
    const size_t before = heapInUse();
    std::vector<std::unique_ptr<Recorder>> recs;
    std::vector<uint32_t> handles;
    for (int i = 0; i < kViews; ++i) {
        recs.emplace_back(new Recorder);
        handles.push_back(startLive(user, *recs.back()));
        ASSERT_NE(0u, handles.back());
    }
    for (auto& rec : recs) ASSERT_TRUE(rec->waitFor([](Recorder& r) { return r.rawTypes.size() >= 10; }));
    const size_t during = heapInUse();
    for (int i = 0; i < kViews; ++i) stop(handles[size_t(i)], *recs[size_t(i)]);
    EXPECT_LT(during, before + kViews * (512u << 10))
        << "heap in use " << before / 1024 << " KiB before the views, " << during / 1024 << " KiB while they run";
    EXPECT_EQ(0, NORIX_SDK_Logout(user));
}

}  // namespace
