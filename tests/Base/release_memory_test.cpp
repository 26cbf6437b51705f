// BaseSystem::releaseFreedMemory: free memory kept in malloc's arenas goes back to the system,
// also when it was freed right after an earlier trim (the last of a burst of stopping views).

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>

#include "ArenaMemory.h"
#include "Base/BaseSystem.h"
#include "WaitFor.h"

namespace {

using Ostrel::Base::BaseSystem;

TEST(ReleaseFreedMemory, MemoryFreedRightAfterATrimIsGivenBackWhenTheIntervalEnds) {
    // Sanitizer builds have an allocator of their own: the trims are still requested and made,
    // but there is no arena memory to see given back.
    const struct mallinfo2 probe = mallinfo2();
    const bool arenas = probe.arena != 0 || probe.hblkhd != 0;
    const size_t base = testmem::residentBytes();
    testmem::KeptArenaMemory kept(8, 8u << 20);
    const unsigned long long trims = BaseSystem::freedMemoryReleases();
    // A trim while the blocks are still in use gives none of them back.
    BaseSystem::releaseFreedMemory();
    ASSERT_TRUE(testwait::waitFor([&] { return BaseSystem::freedMemoryReleases() > trims; }, 5000));
    kept.freeBlocks();
    const size_t held = testmem::residentBytes();
    if (arenas) {
        ASSERT_GE(held, base + (32u << 20)) << "the threads' freed blocks should still be resident";
    }
    // Within the interval of the trim above: it is not made at once but must still come.
    BaseSystem::releaseFreedMemory();
    ASSERT_TRUE(testwait::waitFor([&] { return BaseSystem::freedMemoryReleases() >= trims + 2; }, 5000));
    if (!arenas) return;
    const size_t after = testmem::residentBytes();
    EXPECT_LE(after, base + (held - base) / 4)
        << "resident " << (base >> 20) << " MiB, " << (held >> 20) << " MiB with the freed blocks, " << (after >> 20)
        << " MiB after the trim";
}

}  // namespace
