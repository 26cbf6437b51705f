/*
 * Checks that the library's packages and media buffer take their memory from the shared block pool
 * and return it on destruction. Each test takes the count of blocks in use as a baseline, creates
 * an object, expects one block more, then destroys it and expects the baseline again. The count is
 * process-wide, so nothing else may take or free pool blocks between those readings.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Base/MemPool.h"
#include "Connection.h"
#include "FramingCache.h"
#include "Listener.h"
#include "MediaBuffer.h"
#include "TestUtil.h"

using namespace Ostrel::ZRS;
using Ostrel::Base::DynamicMemPool;

namespace {
// Pool blocks handed out and not yet given back.
uint64_t poolBlocksInUse() {
    DynamicMemPool* pool = DynamicMemPool::instance();
    // Without a pool the count stays 0, so a test expecting one more block fails instead of
    // crashing.
    if (!pool) return 0;
    DynamicMemPool::Stats s = pool->stats();
    return s.blocks - s.freeBlocks;
}
}  // namespace

// Records the library makes draw their bytes from the memory pool and give them back when
// they are destroyed.
TEST(PackageAllocator, RecordsOfTheLibraryComeFromThePool) {
    ASSERT_NE(DynamicMemPool::instance(), nullptr);
    const char body[] = "seek";
    struct Case {
        const char* what;
        std::function<MediaPackage*()> make;
    } cases[] = {
        {"command", [&] { return makeCommandPackage(ZRSCmd_PlayCtrl, body, sizeof body); }},
        {"status notice", [] { return makeStatusNotice(ZRS_RESULT_CLOSED, "closed"); }},
        {"identity", [] {
             ZRSIdentiy id;
             id.url = "VDR://1/dvsid=2/Cameras=3";
             id.sessionId = "s1";
             return makeIdentityPackage(id);
         }},
    };
    for (auto& c : cases) {
        // Taken afresh for each case, so a block leaked by one case does not fail the next.
        const uint64_t before = poolBlocksInUse();
        std::unique_ptr<MediaPackage> p(c.make());
        ASSERT_TRUE(p && p->isValid()) << c.what;
        EXPECT_EQ(poolBlocksInUse(), before + 1) << c.what;
        p.reset();
        EXPECT_EQ(poolBlocksInUse(), before) << c.what;
    }
}

TEST(PackageAllocator, CacheCopiesAndTheMediaBufferBlockComeFromThePool) {
    // Created before the baseline and kept to the end, so whatever it holds cancels out of the
    // comparisons.
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    const uint64_t before = poolBlocksInUse();
    {
        FramingInfo fi;
        fi.maxPackages = 5;
        fi.taskManager = tm;
        ZRS_MediaFramingCache cache(fi);
        auto rec = zrstest::makeRecord(1, 500, 1);
        ASSERT_TRUE(cache.pushPackage(rec.get()));  // no consumer: the cache keeps a copy
        EXPECT_EQ(cache.queued(), 1u);
        // The test's own record is alive too, so one extra block accounts for the cache's copy
        // alone.
        EXPECT_EQ(poolBlocksInUse(), before + 1);
    }
    EXPECT_EQ(poolBlocksInUse(), before);
    {
        FramingInfo fi;
        fi.bufferBytes = 1048576;
        fi.taskManager = tm;
        ZRS_MediaBuffer buf(fi);
        EXPECT_EQ(poolBlocksInUse(), before + 1);
        EXPECT_EQ(buf.capacity(), 2u * 1048576u);  // the pool's block for a 1 MiB request
    }
    EXPECT_EQ(poolBlocksInUse(), before);
}
