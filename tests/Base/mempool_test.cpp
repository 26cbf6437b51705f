// The size-class memory pool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Base/Log.h"
#include "Base/MemPool.h"
#include "Base/Time.h"
#include "MappedMemory.h"
#include "WaitFor.h"

using namespace Ostrel::Base;

namespace {

std::atomic<uint64_t> g_fakeNow{1000000};
uint64_t fakeClock() { return g_fakeNow.load(); }

using testwait::waitFor;

// Each test works on a pool of its own, with a fake clock and without its reaper, so
// nothing else in the process (other tests, the shared pool's reaper timer, blocks freed
// by other suites) can change what the test sees.
class MemPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = DynamicMemPool::createPrivate();
        ASSERT_NE(pool, nullptr);
        pool->setReleasePeriod(0);
        g_fakeNow = 1000000;
        pool->setClock(&fakeClock);
    }
    void TearDown() override { EXPECT_TRUE(DynamicMemPool::destroyPrivate(pool)); }
    DynamicMemPool* pool = nullptr;
};

}  // namespace

TEST_F(MemPoolTest, SizeClasses) {
    struct Case {
        unsigned size;
        uint64_t block;
    };
    const Case cases[] = {
        {0, 1024},        {1, 1024},        {100, 1024},       {1023, 1024},
        {1024, 2048},     {1500, 2048},     {2047, 2048},      {2048, 4096},
        {3000, 4096},     {65536, 131072},  {1048575, 1048576}, {1048576, 2097152},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DynamicMemPool::blockSizeFor(c.size), c.block) << "size " << c.size;
        unsigned got = 12345;
        void* p = pool->Malloc(c.size, got);
        ASSERT_NE(p, nullptr) << "size " << c.size;
        EXPECT_EQ(got, c.block) << "size " << c.size;
        std::memset(p, 0xAB, got);  // the whole block is usable
        pool->Free(p);
    }
    EXPECT_EQ(DynamicMemPool::blockSizeFor(1073741823u), 1073741824u);
    EXPECT_EQ(DynamicMemPool::blockSizeFor(1073741824u), 0u);
    unsigned got = 7;
    EXPECT_EQ(pool->Malloc(1073741824u, got), nullptr);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(pool->Malloc(4294967295u, got), nullptr);
    EXPECT_EQ(got, 0u);
}

TEST_F(MemPoolTest, ReuseByRequestIndex) {
    unsigned got = 0;
    void* a = pool->Malloc(1500, got);
    ASSERT_NE(a, nullptr);
    pool->Free(a);
    void* b = pool->Malloc(1500, got);
    EXPECT_EQ(a, b) << "a freed block is reused for the same size";
    void* c = pool->Malloc(1100, got);  // same index (10)
    EXPECT_NE(c, b);
    pool->Free(c);
    void* d = pool->Malloc(1200, got);
    EXPECT_EQ(c, d);

    // A block made for a 100-byte request serves only requests of its own index.
    void* small = pool->Malloc(100, got);
    pool->Free(small);
    void* other = pool->Malloc(600, got);
    EXPECT_NE(small, other);
    pool->Free(other);
    pool->Free(b);
    pool->Free(d);
}

TEST_F(MemPoolTest, ForeignAndInteriorAddressesAreIgnored) {
    unsigned got = 0;
    char* a = static_cast<char*>(pool->Malloc(5000, got));
    ASSERT_NE(a, nullptr);
    const auto before = pool->stats();
    int local = 0;
    pool->Free(&local);
    pool->Free(a + 16);
    pool->Free(nullptr);
    const auto after = pool->stats();
    EXPECT_EQ(after.blocks, before.blocks);
    EXPECT_EQ(after.freeBlocks, before.freeBlocks);
    pool->Free(a);
    EXPECT_EQ(pool->stats().freeBlocks, before.freeBlocks + 1);
}

TEST_F(MemPoolTest, DoubleFreeIsDetectedAndNeverGivesABlockToTwoOwners) {
    std::vector<std::string> logged;
    LogPrinter printer([&](LOG_Level, const char* text) { logged.push_back(text); });
    setlogprinter(printer);
    unsigned got = 0;
    void* a = pool->Malloc(3000, got);
    ASSERT_NE(a, nullptr);
    const uint64_t doubles = pool->stats().doubleFrees;
    pool->Free(a);
    pool->Free(a);
    removelogprinter(printer);
    EXPECT_EQ(pool->stats().doubleFrees, doubles + 1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("freed twice"), std::string::npos);
    void* first = pool->Malloc(3000, got);
    void* second = pool->Malloc(3000, got);
    EXPECT_NE(first, second);
    pool->Free(first);
    pool->Free(second);
}

// Idle ages are counted in sweeps (Free reads no clock): a block is released by the first
// sweep that comes at least the idle age after the first sweep following its free.
TEST_F(MemPoolTest, IdleBlocksReturnAfterTheIdleAge) {
    unsigned got = 0;
    void* idle = pool->Malloc(20000, got);
    void* busy = pool->Malloc(20000, got);
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(busy, nullptr);
    const auto base = pool->stats();
    EXPECT_EQ(pool->releaseIdleBlocks(), 0u);
    pool->Free(idle);  // between the sweeps at t0 and t0 + 1

    g_fakeNow += 1;
    EXPECT_EQ(pool->releaseIdleBlocks(), 0u);
    g_fakeNow += 29999;  // t0 + 30000: the free may have come just before t0 + 1
    EXPECT_EQ(pool->releaseIdleBlocks(), 0u);
    g_fakeNow += 1;
    EXPECT_EQ(pool->releaseIdleBlocks(), 1u);
    auto s = pool->stats();
    EXPECT_EQ(s.blocks, base.blocks - 1);
    EXPECT_EQ(s.bytes, base.bytes - got);
    EXPECT_EQ(s.freeBlocks, 0u);

    // A block reused within the idle age is not released; its age counts from the last free.
    pool->Free(busy);
    g_fakeNow += 20000;
    EXPECT_EQ(pool->releaseIdleBlocks(), 0u);
    void* again = pool->Malloc(20000, got);
    EXPECT_EQ(again, busy);
    g_fakeNow += 5000;
    pool->Free(again);
    EXPECT_EQ(pool->releaseIdleBlocks(), 0u);
    g_fakeNow += 29999;
    EXPECT_EQ(pool->releaseIdleBlocks(), 0u);
    g_fakeNow += 1;
    EXPECT_EQ(pool->releaseIdleBlocks(), 1u);
    // A released block is no longer the pool's: freeing it again is ignored.
    const uint64_t doubles = pool->stats().doubleFrees;
    pool->Free(again);
    EXPECT_EQ(pool->stats().doubleFrees, doubles);
    EXPECT_EQ(pool->stats().blocks, base.blocks - 2);
}

TEST_F(MemPoolTest, WithSweepsEvery5sABlockIsReleasedBetween30And40sAfterItsFree) {
    // Frees at several points between two sweeps, each followed by sweeps every 5 s.
    for (uint64_t offset : {1u, 2500u, 4999u}) {
        SCOPED_TRACE(offset);
        unsigned got = 0;
        void* p = pool->Malloc(3000, got);
        ASSERT_NE(p, nullptr);
        pool->releaseIdleBlocks();
        g_fakeNow += offset;
        pool->Free(p);
        const uint64_t freedAt = g_fakeNow;
        g_fakeNow += 5000 - offset;
        uint64_t releasedAfter = 0;
        for (int sweep = 0; sweep < 20 && !releasedAfter; ++sweep) {
            if (pool->releaseIdleBlocks() == 1) releasedAfter = g_fakeNow - freedAt;
            g_fakeNow += 5000;
        }
        EXPECT_GE(releasedAfter, 30000u);
        EXPECT_LE(releasedAfter, 40000u);
    }
}

TEST_F(MemPoolTest, ReaperTimerReleasesIdleBlocks) {
    unsigned got = 0;
    void* a = pool->Malloc(70000, got);
    ASSERT_NE(a, nullptr);
    const uint64_t blocks = pool->stats().blocks;
    pool->Free(a);
    pool->setIdleReleaseAge(100);
    pool->setReleasePeriod(10);
    // The fake clock moves on as the sweeps come.
    EXPECT_TRUE(waitFor([&] {
        g_fakeNow += 10;
        return pool->stats().blocks == blocks - 1;
    }));
}

TEST_F(MemPoolTest, BlocksFreedOnOtherThreadsAreFoundAndReleased) {
    // A producer allocates, consumers free: the blocks come back to the producer through the
    // shared lists, and blocks kept by a thread (also one that ended) count as free and are
    // released when idle.
    unsigned got = 0;
    std::vector<void*> made;
    for (int i = 0; i < 200; ++i) made.push_back(pool->Malloc(5000, got));
    const uint64_t blocks = pool->stats().blocks;
    std::thread consumer([&] {
        for (void* p : made) pool->Free(p);
    });
    consumer.join();
    auto s = pool->stats();
    EXPECT_EQ(s.freeBlocks, 200u);
    EXPECT_EQ(s.blocks, blocks);
    std::set<void*> reused;
    for (int i = 0; i < 200; ++i) reused.insert(pool->Malloc(5000, got));
    EXPECT_EQ(pool->stats().blocks, blocks) << "every block was found again";
    EXPECT_EQ(reused, std::set<void*>(made.begin(), made.end()));
    // Freed on a thread that stays: they sit in its cache, and a sweep still finds them.
    std::mutex m;
    std::condition_variable cv;
    bool done = false, leave = false;
    std::thread keeper([&] {
        for (void* p : reused) pool->Free(p);
        std::unique_lock<std::mutex> g(m);
        done = true;
        cv.notify_all();
        cv.wait(g, [&] { return leave; });
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
    }
    EXPECT_EQ(pool->stats().freeBlocks, 200u);
    pool->releaseIdleBlocks();
    g_fakeNow += 30000;
    EXPECT_EQ(pool->releaseIdleBlocks(), 200u);
    EXPECT_EQ(pool->stats().blocks, blocks - 200);
    {
        std::lock_guard<std::mutex> g(m);
        leave = true;
        cv.notify_all();
    }
    keeper.join();
}

TEST_F(MemPoolTest, PrivatePoolsAreApartFromTheSharedOne) {
    DynamicMemPool* shared = DynamicMemPool::instance();
    ASSERT_NE(shared, nullptr);
    EXPECT_NE(shared, pool);
    EXPECT_FALSE(DynamicMemPool::destroyPrivate(shared)) << "the singleton is never destroyed";
    EXPECT_FALSE(DynamicMemPool::destroyPrivate(nullptr));
    EXPECT_EQ(DynamicMemPool::instance(), shared);

    unsigned got = 0;
    void* mine = pool->Malloc(4000, got);
    ASSERT_NE(mine, nullptr);
    // A block of one pool is foreign to the other.
    const auto before = shared->stats();
    shared->Free(mine);
    EXPECT_EQ(shared->stats().freeBlocks, before.freeBlocks);
    EXPECT_EQ(pool->stats().freeBlocks, 0u);
    pool->Free(mine);
    EXPECT_EQ(pool->stats().freeBlocks, 1u);

    // Destroying a private pool returns its blocks, in use or free, to the system (the
    // sanitizer build reports a leak otherwise).
    DynamicMemPool* other = DynamicMemPool::createPrivate();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->Malloc(100, got), nullptr);
    void* freed = other->Malloc(70000, got);
    other->Free(freed);
    EXPECT_EQ(other->stats().blocks, 2u);
    EXPECT_TRUE(DynamicMemPool::destroyPrivate(other));
}

TEST_F(MemPoolTest, AllocatorInterfaces) {
    IMallcFreeMemObjcPtr none;
    unsigned got = 9;
    EXPECT_EQ(none.malloc(10, got), nullptr);
    EXPECT_EQ(got, 0u);
    none.free(&got);  // does nothing

    DynamicMallocFreeMem pooled;
    void* p = pooled.malloc(1500, got);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(got, 2048u);
    pooled.free(p);
    EXPECT_EQ(pooled.malloc(1500, got), p);
    pooled.free(p);

    SystemMallocFreeMem system;
    void* q = system.malloc(1500, got);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(got, 1500u);
    system.free(q);
}

TEST_F(MemPoolTest, ConcurrentUseNeverHandsOutALiveBlockTwice) {
    std::atomic<int> corrupt{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::pair<unsigned char*, unsigned>> live;
            for (int i = 0; i < 2000; ++i) {
                unsigned got = 0;
                unsigned size = 512u << ((i + t) % 8);
                auto* p = static_cast<unsigned char*>(pool->Malloc(size, got));
                if (!p) continue;
                std::memset(p, t + 1, 64);
                live.emplace_back(p, got);
                if (live.size() > 16) {
                    auto victim = live.front();
                    live.erase(live.begin());
                    for (int k = 0; k < 64; ++k)
                        if (victim.first[k] != t + 1) ++corrupt;
                    pool->Free(victim.first);
                }
            }
            for (auto& v : live) {
                for (int k = 0; k < 64; ++k)
                    if (v.first[k] != t + 1) ++corrupt;
                pool->Free(v.first);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(corrupt, 0);
}

namespace {
// A thread_local object made before the thread first touches the pool: it is destroyed after
// the thread's pool caches, and allocates and frees in its destructor, as static objects
// that send a last notice at exit do.
DynamicMemPool* g_exitPool = nullptr;
std::atomic<int> g_exitAllocations{0};
struct AllocatesWhenDestroyed {
    ~AllocatesWhenDestroyed() {
        unsigned got = 0;
        for (int i = 0; i < 4; ++i) {
            void* p = g_exitPool->Malloc(3000, got);
            if (p) {
                std::memset(p, 0x5A, 3000);
                g_exitPool->Free(p);
                ++g_exitAllocations;
            }
        }
    }
};
thread_local AllocatesWhenDestroyed* t_touch = nullptr;
}  // namespace

TEST_F(MemPoolTest, AllocationAfterTheThreadsCachesAreGoneUsesTheSharedLists) {
    g_exitPool = pool;
    g_exitAllocations = 0;
    std::thread worker([&] {
        thread_local AllocatesWhenDestroyed late;  // made first, so destroyed last
        t_touch = &late;
        unsigned got = 0;
        std::vector<void*> blocks;
        for (int i = 0; i < 8; ++i) blocks.push_back(pool->Malloc(3000, got));
        for (void* p : blocks) pool->Free(p);  // these sit in the thread's cache
    });
    worker.join();
    EXPECT_EQ(g_exitAllocations.load(), 4) << "the thread_local destructor allocated from the pool";
    auto s = pool->stats();
    EXPECT_EQ(s.blocks, s.freeBlocks) << "every block came back";
}

// Blocks of 128 KiB and more are mappings of the pool's own, never malloc's (whose mmap
// threshold would climb with each one freed): the heap in use does not grow by them, and a
// released block is unmapped. Smaller blocks come from malloc.
TEST_F(MemPoolTest, LargeBlocksAreMappingsOfTheirOwnGivenBackWhenReleased) {
    struct Case {
        unsigned size;
        bool mapped;
    };
    if (!testmem::heapReadable()) GTEST_SKIP() << "this build's allocator tells no heap in use";
    const Case cases[] = {{1000, false}, {60 * 1024, false}, {70 * 1024, true}, {1u << 20, true}, {3u << 20, true}};
    pool->setIdleReleaseAge(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const size_t before = testmem::heapInUse();
        unsigned got = 0;
        auto* block = static_cast<char*>(pool->Malloc(c.size, got));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5A, got);
        const size_t grown = testmem::heapInUse() - before;
        if (c.mapped) {
            // Only bookkeeping (the address map's arrays, a slab of nodes) comes from malloc.
            EXPECT_LT(grown, size_t(got)) << "the block came from malloc";
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
        }
        pool->Free(block);
        pool->releaseIdleBlocks();
        ASSERT_EQ(pool->releaseIdleBlocks() + pool->stats().blocks, 0u);
        if (c.mapped) {
            EXPECT_FALSE(testmem::pageMapped(block)) << "a released block stays mapped";
            EXPECT_FALSE(testmem::pageMapped(block + got - 1));
        }
    }
}

// Blocks stand in many places of the address space: mapped ones wherever the kernel finds room
// (which wanders as thread stacks and other mappings come and go), small ones in the malloc arena
// of the thread that made them, each arena 64 MiB apart. What the pool keeps to find its blocks
// must not grow by much with every place one ever stood: once all are given back, the pool keeps
// little more of the heap than before (nodes and a few arrays), far less than an array of tens of
// KiB for each place.
TEST_F(MemPoolTest, BlocksInManyPlacesLeaveLittleBookkeeping) {
    struct Case {
        const char* what;
        int threads;
        int blocks;  // per thread, all held at once
        unsigned size;
    };
    const Case cases[] = {
        {"512 mapped blocks of 256 KiB, 128 MiB apart in all", 1, 512, 200u << 10},
        {"small blocks of 16 threads at once, in their arenas", 16, 32, 2000},
    };
    if (!testmem::heapReadable()) GTEST_SKIP() << "this build's allocator tells no heap in use";
    pool->setIdleReleaseAge(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<void*>> held(size_t(c.threads));
        for (auto& h : held) h.reserve(size_t(c.blocks));
        std::mutex lock;
        std::condition_variable allHeld;
        int holding = 0;
        std::atomic<int> failed{0};
        const size_t before = testmem::heapInUse();
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < c.blocks; ++i) {
                    unsigned got = 0;
                    void* block = pool->Malloc(c.size, got);
                    if (!block) ++failed;
                    else held[size_t(t)].push_back(block);
                }
                // Every thread holds its blocks at once, so that each has its own arena.
                std::unique_lock<std::mutex> lk(lock);
                ++holding;
                allHeld.notify_all();
                allHeld.wait(lk, [&] { return holding == c.threads; });
                lk.unlock();
                for (void* block : held[size_t(t)]) pool->Free(block);
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(0, failed.load());
        pool->releaseIdleBlocks();
        ASSERT_EQ(pool->releaseIdleBlocks() + pool->stats().blocks, 0u);
        const size_t kept = testmem::heapInUse() - std::min(before, testmem::heapInUse());
        EXPECT_LT(kept, size_t(192) << 10) << "bytes of the heap kept once every block went back";
    }
}

// A thread holds its cache (in Malloc, between reading the block it is about to take and taking
// it) while a sweep with idle age 0 comes for the blocks of every cache: the sweep waits for the
// owner to leave its cache, so the block goes to the owner alone, in use and whole, and the
// sweep finds the cache empty. Without that wait the sweep releases the block the owner then
// hands out. The owner is held until the sweep is over, or for a second when it waits as it
// must.
namespace {
std::mutex g_holdLock;
std::condition_variable g_holdChanged;
bool g_holdArmed = false;    // the next Malloc from a cache on the held thread is held
bool g_ownerInside = false;  // the owner is held inside its cache
bool g_sweepDone = false;
std::thread::id g_heldThread;

void holdOwner() {
    std::unique_lock<std::mutex> lk(g_holdLock);
    if (!g_holdArmed || std::this_thread::get_id() != g_heldThread) return;
    g_holdArmed = false;
    g_ownerInside = true;
    g_holdChanged.notify_all();
    g_holdChanged.wait_for(lk, std::chrono::seconds(1), [] { return g_sweepDone; });
}
}  // namespace

TEST_F(MemPoolTest, SweepWaitsForAnOwnerInsideItsCache) {
    pool->setIdleReleaseAge(0);
    pool->setOwnerHook(&holdOwner);
    {
        std::lock_guard<std::mutex> lk(g_holdLock);
        g_ownerInside = g_sweepDone = false;
    }
    unsigned char* got = nullptr;
    std::thread owner([&] {
        unsigned size = 0;
        void* first = pool->Malloc(3000, size);
        ASSERT_NE(first, nullptr);
        pool->Free(first);  // into this thread's cache
        {
            std::lock_guard<std::mutex> lk(g_holdLock);
            g_heldThread = std::this_thread::get_id();
            g_holdArmed = true;
        }
        got = static_cast<unsigned char*>(pool->Malloc(3000, size));  // held inside its cache
        ASSERT_EQ(got, first) << "the block of the cache was not the one taken";
        std::memset(got, 0x5A, size);
    });
    {
        std::unique_lock<std::mutex> lk(g_holdLock);
        ASSERT_TRUE(g_holdChanged.wait_for(lk, std::chrono::seconds(30), [] { return g_ownerInside; }));
    }
    const unsigned released = pool->releaseIdleBlocks();
    {
        std::lock_guard<std::mutex> lk(g_holdLock);
        g_sweepDone = true;
    }
    g_holdChanged.notify_all();
    owner.join();
    pool->setOwnerHook(nullptr);
    EXPECT_EQ(released, 0u) << "the sweep took the block its owner was taking";
    const auto s = pool->stats();
    EXPECT_EQ(s.blocks, 1u) << "the owner's block went back to the system";
    EXPECT_EQ(s.freeBlocks, 0u);
    if (got) pool->Free(got);
}

// Threads reuse the blocks of their own caches while another thread keeps sweeping them away
// (idle age 0) and reading the pool's figures: a block the sweep takes from a cache is never
// still handed out by the cache's thread, and no block reaches two owners.
TEST_F(MemPoolTest, SweepsTakingBlocksFromThreadCachesNeverRaceTheirThreads) {
    pool->setIdleReleaseAge(0);
    std::atomic<bool> done{false};
    std::atomic<int> corrupt{0};
    std::thread sweeper([&] {
        while (!done.load()) {
            pool->releaseIdleBlocks();
            (void)pool->stats();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<unsigned char*> live;
            for (int i = 0; i < 20000; ++i) {
                unsigned got = 0;
                auto* p = static_cast<unsigned char*>(pool->Malloc(1000u << (i % 3), got));
                if (!p) continue;
                std::memset(p, t + 1, 64);
                live.push_back(p);
                if (live.size() > 4) {
                    unsigned char* victim = live.front();
                    live.erase(live.begin());
                    for (int k = 0; k < 64; ++k)
                        if (victim[k] != t + 1) ++corrupt;
                    pool->Free(victim);
                }
            }
            for (unsigned char* v : live) pool->Free(v);
        });
    for (auto& t : threads) t.join();
    done = true;
    sweeper.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_EQ(pool->stats().doubleFrees, 0u);
}
