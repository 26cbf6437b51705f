// Picture memory: blocks of a picture's size start on a huge-page boundary and, where the kernel
// offers huge pages on request, their first writes fault once per 2 MiB instead of once per page.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "../Base/MappedMemory.h"
#include "Common/PictureBlocks.h"

using namespace Ostrel::Kel::Decoder;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Whether the kernel gives huge pages to memory that asks for them ("always" or "madvise").
bool hugePagesOnRequest() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(in, line);
    return line.find("[always]") != std::string::npos || line.find("[madvise]") != std::string::npos;
}

long threadFaults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

TEST(PictureBlocks, BlocksAreAlignedWritableAndSmallOnesStayOrdinary) {
    struct Case {
        size_t size;
        uintptr_t alignment;
    };
    const Case cases[] = {{1, 64}, {176 * 144 * 3 / 2, 64}, {(size_t(2) << 20) - 1, 64},
                          {size_t(2) << 20, uintptr_t(2) << 20}, {1920 * 1088 * 3 / 2 + 4096, uintptr_t(2) << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        auto* block = static_cast<unsigned char*>(allocatePictureBlock(c.size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
        std::memset(block, 0x5A, c.size);
        EXPECT_EQ(block[0], 0x5A);
        EXPECT_EQ(block[c.size - 1], 0x5A);
        releasePictureBlock(block);
    }
}

TEST(PictureBlocks, APicturesFirstWritesFaultPerHugePageWhereTheKernelOffersThem) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators place blocks themselves";
    if (!hugePagesOnRequest()) GTEST_SKIP() << "this kernel gives no huge pages on request";
    const size_t size = 1920 * 1088 * 3 / 2;  // a 1080p picture in I420, as decoders size it
    const long pageFaultsOfSmallPages = long(size / size_t(sysconf(_SC_PAGESIZE)));
    auto* block = static_cast<unsigned char*>(allocatePictureBlock(size));
    ASSERT_NE(block, nullptr);
    const long before = threadFaults();
    std::memset(block, 1, size);
    const long faults = threadFaults() - before;
    releasePictureBlock(block);
    // Small pages would fault about 760 times; whole huge pages a few times. Half is the line, so
    // that a kernel short of huge pages for a moment still passes with one of the two.
    EXPECT_LT(faults, pageFaultsOfSmallPages / 2) << faults << " faults for " << size << " bytes";
}

// Pictures are also decoded inside the application: blocks of 128 KiB and more are mappings of
// their own, never malloc's (whose mmap threshold would climb with each one freed), and are
// unmapped when released.
TEST(PictureBlocks, LargeBlocksAreMappingsOfTheirOwnUnmappedWhenReleased) {
    const size_t sizes[] = {128 * 1024, 640 * 480 * 3 / 2, 1920 * 1088 * 3 / 2};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const size_t before = testmem::heapInUse();
        auto* block = static_cast<unsigned char*>(allocatePictureBlock(size));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5A, size);
        EXPECT_LT(testmem::heapInUse() - before, size / 2) << "the block came from malloc";
        ASSERT_TRUE(testmem::pageMapped(block + size - 1));
        releasePictureBlock(block);
        EXPECT_FALSE(testmem::pageMapped(block)) << "a released block stays mapped";
        EXPECT_FALSE(testmem::pageMapped(block + size - 1));
    }
}

}  // namespace
