// NORIX_SDK_Init and NORIX_SDK_Cleanup cycled many times, each cycle logging in and playing a
// live view: what a cycle leaves on the heap must not add up. The heap in use is read with
// mallinfo2 after each Cleanup; the first cycles warm up (lazily made process-wide tables,
// thread arenas), the later ones must leave it flat.

#include <malloc.h>

#include <cstdio>
#include <vector>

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

}  // namespace
