#include "Base/MemPool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <thread>
#include <vector>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Base/Log.h"
#include "Base/MappedBlocks.h"
#include "Base/ThreadAnnotations.h"
#include "Base/Time.h"
#include "Base/Timer.h"

namespace Ostrel {
namespace Base {

IMallcFreeMemObjcPtr::~IMallcFreeMemObjcPtr() {}

void* IMallcFreeMemObjcPtr::malloc(unsigned, unsigned& got) {
    got = 0;
    return nullptr;
}

void IMallcFreeMemObjcPtr::free(void*) {}

void* DynamicMallocFreeMem::malloc(unsigned size, unsigned& got) {
    DynamicMemPool* pool = DynamicMemPool::instance();
    if (!pool) {
        got = 0;
        return nullptr;
    }
    return pool->Malloc(size, got);
}

void DynamicMallocFreeMem::free(void* block) {
    if (!block) return;
    // After tear-down the pool has already returned every block to the system.
    if (DynamicMemPool* pool = DynamicMemPool::instance()) pool->Free(block);
}

void* SystemMallocFreeMem::malloc(unsigned size, unsigned& got) {
    void* p = std::malloc(size == 0 ? 1 : size);
    got = p ? size : 0;
    return p;
}

void SystemMallocFreeMem::free(void* block) { std::free(block); }

// How the pool is built, and why:
//
// - Blocks are found from their address without a lock: radix maps with one entry per KiB of
//   address space for blocks from malloc and one per 128 KiB for mapped ones (block starts are
//   at least that far apart) point at each block's node.
//   Their inner arrays are made under the registry lock and kept until the pool goes, so a
//   reader never sees one freed. Nodes are kept (and reused) for the pool's life as well.
// - Free blocks lie on per-thread caches first (a lock of their own, which only the sweep
//   and the pool's destruction ever take besides the thread), then on one list per request
//   index, each with its own lock. Malloc and Free of a thread that keeps its own blocks
//   touch nothing another thread uses.
// - No clock is read per Free: a block is stamped with the current sweep number, and each
//   sweep reads the clock once. A block stamped s was freed before sweep s + 1 began; it is
//   released once sweep s + 1 lies the idle age in the past. So a block is never released
//   before it has lain idle for the whole age, and at most two sweep periods after that.

namespace {

constexpr unsigned kMinClass = 10;
constexpr unsigned kMaxClass = 30;
constexpr int kLists = 32;
constexpr int kCachesPerThread = 4;
// What one list of a thread's cache keeps before it hands half on to the shared list: enough
// for a thread that holds a few dozen frames in flight, little enough that blocks freed on a
// consumer thread soon reach the producer (and idle ones go back to the system anyway).
constexpr uint64_t kCacheBytes = 32ull << 20;
constexpr unsigned kCacheMaxBlocks = 64;
constexpr unsigned kCacheMinBlocks = 4;
// Larger blocks are rare (a link's receive buffer grown for a huge record): they go straight
// back to the shared lists.
constexpr uint64_t kCachedBlockMax = 8ull << 20;
// Sweeps every 5 s: with stamps of sweep precision, a block idle for 30 s is then released
// within 40 s.
constexpr unsigned kSweepPeriod = 5000;

// How many free blocks of one size (a power of two) a thread's cache keeps (0: none): shifts,
// no division, as Free asks it every time.
inline unsigned cacheLimit(uint64_t blockSize) {
    if (blockSize > kCachedBlockMax) return 0;
    const unsigned shift = static_cast<unsigned>(__builtin_ctzll(blockSize));
    const uint64_t fit = kCacheBytes >> shift;
    return static_cast<unsigned>(std::min<uint64_t>(kCacheMaxBlocks, std::max<uint64_t>(kCacheMinBlocks, fit)));
}

inline unsigned requestIndex(uint64_t size) {
    return size == 0 ? 0u : 63u - static_cast<unsigned>(__builtin_clzll(size));
}
inline unsigned classForIndex(unsigned index) { return index < kMinClass ? kMinClass : index + 1; }

uint64_t monotonicClock() { return Time::getCurrentMilliSecond(); }

// Blocks from the system: large ones are mappings of their own (never malloc's, whose mmap
// threshold would climb with each one freed and leave later ones in its arenas), small ones
// come from malloc.
void* systemBlock(uint64_t size) {
    return size >= kMappedBlockMin ? mapBlock(size) : std::malloc(size);
}
void returnBlock(void* block, uint64_t size) {
    if (size >= kMappedBlockMin)
        unmapBlock(block, size);
    else
        std::free(block);
}

enum : uint32_t { kInUse = 0, kFree = 1 };

// Nodes and caches take whole cache lines: blocks in use on different threads must not share
// one through their nodes.
struct alignas(64) BlockNode {
    std::atomic<void*> block{nullptr};  // null while the node is unused
    uint64_t size = 0;                  // block size
    unsigned index = 0;                 // free list it returns to: floor(log2(request size))
    std::atomic<uint32_t> state{kFree};
    uint64_t stamp = 0;  // sweep number when it was last freed
    BlockNode* next = nullptr;
};

// A small lock for the per-thread caches: one atomic exchange to take, a store to give.
class SpinLock {
public:
    void lock() {
        while (m_flag.exchange(true, std::memory_order_acquire)) {
            while (m_flag.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() { m_flag.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_flag{false};
};

// Address -> node, read without locks: one entry per 2^Shift bytes of address space (block
// starts are at least that far apart). A radix tree: an array of its own for the top bits, then
// Depth levels of 2 KiB arrays (256 entries), each made on first need and kept for the map's
// life, so that a reader never sees one freed. A place where blocks stood costs its 2 KiB leaf
// and, far apart, the arrays above it.
template <int Shift, int Depth>
class BlockMap {
public:
    static constexpr int kNodeBits = 8;
    static constexpr int kTopBits = 47 - Shift - kNodeBits * Depth;  // 47 bits of address
    static constexpr int kNodeSize = 1 << kNodeBits;
    typedef std::atomic<void*> Node[kNodeSize];

    BlockMap() {
        for (auto& t : m_top) t.store(nullptr, std::memory_order_relaxed);
    }
    ~BlockMap() {
        for (auto& t : m_top) destroy(static_cast<Node*>(t.load(std::memory_order_relaxed)), 1);
    }

    BlockNode* find(const void* p) const {
        uint64_t key;
        if (!split(p, key)) return nullptr;
        void* at = m_top[key >> (kNodeBits * Depth)].load(std::memory_order_acquire);
        for (int level = 1; at && level <= Depth; ++level)
            at = (*static_cast<Node*>(at))[index(key, level)].load(std::memory_order_acquire);
        return static_cast<BlockNode*>(at);
    }

    // Under the registry lock. False when out of memory or the address is out of range.
    bool set(const void* p, BlockNode* node) {
        uint64_t key;
        if (!split(p, key)) return false;
        std::atomic<void*>* slot = &m_top[key >> (kNodeBits * Depth)];
        for (int level = 1; level <= Depth; ++level) {
            void* next = slot->load(std::memory_order_relaxed);
            if (!next) {
                if (!node) return true;  // nothing was there to clear
                auto* fresh = new (std::nothrow) std::atomic<void*>[kNodeSize];
                if (!fresh) return false;
                for (int i = 0; i < kNodeSize; ++i) fresh[i].store(nullptr, std::memory_order_relaxed);
                next = fresh;
                slot->store(next, std::memory_order_release);
            }
            slot = &(*static_cast<Node*>(next))[index(key, level)];
        }
        slot->store(node, std::memory_order_release);
        return true;
    }

private:
    static bool split(const void* p, uint64_t& key) {
        const uint64_t a = reinterpret_cast<uintptr_t>(p);
        if (a >> 47) return false;
        key = a >> Shift;
        return true;
    }
    // The entry of `key` in a node of `level` (1 under the top, Depth for the leaves).
    static unsigned index(uint64_t key, int level) {
        return static_cast<unsigned>(key >> (kNodeBits * (Depth - level))) & (kNodeSize - 1);
    }
    static void destroy(Node* node, int level) {
        if (!node) return;
        if (level < Depth)
            for (auto& e : *node) destroy(static_cast<Node*>(e.load(std::memory_order_relaxed)), level + 1);
        delete[] reinterpret_cast<std::atomic<void*>*>(node);
    }
    std::atomic<void*> m_top[1 << kTopBits];
};

// The maps of the two kinds of block. Blocks from malloc (under kMappedBlockMin) start at least
// 1 KiB apart, inside malloc's arenas; mapped blocks are whole pages of at least kMappedBlockMin
// bytes each, so 128 KiB apart, and land wherever the kernel finds room, which wanders as the
// process maps and unmaps (thread stacks, new malloc arenas): over a hundred Init/Cleanup cycles
// a receive buffer stood in places a GiB apart, and small blocks in dozens of places of the
// arenas of the threads that made them. With one map at 1 KiB in leaves of 32 KiB for 4 MiB,
// each such place kept its 32 KiB for good; now a small block's leaf spans 256 KiB and a mapped
// block's 32 MiB, 2 KiB each.
constexpr int kSmallShift = kMinClass;
constexpr int kMappedShift = 17;
static_assert((size_t(1) << kMappedShift) <= kMappedBlockMin, "mapped blocks must start a map entry apart");
typedef BlockMap<kSmallShift, 3> SmallBlockMap;    // top array of 64 KiB for 2^13 spans of 16 GiB
typedef BlockMap<kMappedShift, 3> MappedBlockMap;  // top array of 512 bytes for 2^6 spans of 2 TiB

class BlockMaps {
public:
    BlockNode* find(const void* p) const {
        // A mapped block starts on a page. A malloc block seldom does; when one does, an entry of
        // the mapped blocks' map there belongs to another block, and the small map is asked.
        if ((reinterpret_cast<uintptr_t>(p) & (kMappedPage - 1)) == 0) {
            BlockNode* node = m_mapped.find(p);
            if (node && node->block.load(std::memory_order_acquire) == p) return node;
        }
        return m_small.find(p);
    }
    bool set(const void* p, uint64_t blockSize, BlockNode* node) {
        return blockSize >= kMappedBlockMin ? m_mapped.set(p, node) : m_small.set(p, node);
    }

private:
    SmallBlockMap m_small;
    MappedBlockMap m_mapped;
};

struct FreeList {
    std::mutex lock;
    BlockNode* head = nullptr;
    uint64_t count = 0;
    uint64_t bytes = 0;
};

struct alignas(64) ThreadCache {
    // The owner thread works in its cache with `busy` set and takes no lock; any other thread
    // (the sweep, stats, a pool's or the thread's end) claims the cache: it takes `lock`, sets
    // `claimed`, makes every thread of the process pass a full memory barrier (membarrier) and
    // waits for `busy` to clear. An owner that finds the cache claimed takes `lock` instead.
    // So the owner's common path has no atomic read-modify-write, and the rare claim pays.
    std::atomic<uint32_t> busy{0};
    std::atomic<uint32_t> claimed{0};
    SpinLock lock;
    MemPoolInternal* pool = nullptr;  // null once the pool is gone (g_cachesLock and lock)
    BlockNode* heads[kLists] = {};
    uint32_t counts[kLists] = {};
    uint64_t freeBytes = 0;
};

// Whether the owner's lock-free way in is used: the kernel offers process-wide memory barriers
// (membarrier, private expedited). Without them, and under ThreadSanitizer (which cannot see
// that barrier), every access takes the cache's lock.
bool asymmetricBarrier() {
#if defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    static const bool available = [] {
        const long commands = ::syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
               ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return available;
}

// The owner thread's access to its own cache for one operation.
class OwnerAccess {
public:
    explicit OwnerAccess(ThreadCache* cache) : m_cache(cache) {
        if (asymmetricBarrier()) {
            m_cache->busy.store(1, std::memory_order_relaxed);
            // Ordered against a claimer's `claimed` by the claimer's process-wide barrier.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (!m_cache->claimed.load(std::memory_order_acquire)) return;
            m_cache->busy.store(0, std::memory_order_release);
        }
        m_locked = true;
        m_cache->lock.lock();
    }
    ~OwnerAccess() {
        if (m_locked)
            m_cache->lock.unlock();
        else
            m_cache->busy.store(0, std::memory_order_release);
    }
    OwnerAccess(const OwnerAccess&) = delete;
    OwnerAccess& operator=(const OwnerAccess&) = delete;

private:
    ThreadCache* m_cache;
    bool m_locked = false;
};

// Exclusive access to a cache for any other thread, and for the owner outside an operation.
class CacheClaim {
public:
    explicit CacheClaim(ThreadCache* cache) : m_cache(cache) {
        m_cache->lock.lock();
        if (!asymmetricBarrier()) return;
        m_cache->claimed.store(1, std::memory_order_relaxed);
        ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        while (m_cache->busy.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~CacheClaim() {
        if (asymmetricBarrier()) m_cache->claimed.store(0, std::memory_order_release);
        m_cache->lock.unlock();
    }
    CacheClaim(const CacheClaim&) = delete;
    CacheClaim& operator=(const CacheClaim&) = delete;

private:
    ThreadCache* m_cache;
};

// Guards the pools' lists of thread caches, and the pool pointer of every cache.
AnnotatedMutex g_cachesLock;
std::atomic<uint64_t> g_nextPoolId{1};

struct ThreadCaches;
}  // namespace

struct MemPoolInternal {
    const uint64_t id = g_nextPoolId.fetch_add(1);
    BlockMaps map;
    FreeList lists[kLists];

    AnnotatedMutex registryLock;  // also taken by the map's writers
    std::vector<BlockNode*> nodeSlabs GUARDED_BY(registryLock);
    BlockNode* spareNodes GUARDED_BY(registryLock) = nullptr;
    uint64_t blocks GUARDED_BY(registryLock) = 0;
    uint64_t bytes GUARDED_BY(registryLock) = 0;

    std::vector<ThreadCache*> caches GUARDED_BY(g_cachesLock);

    std::mutex sweepLock;  // one sweep at a time; guards sweepStarts
    std::deque<std::pair<uint64_t, uint64_t>> sweepStarts;  // (sweep number, clock at its start)
    std::atomic<uint64_t> sweep{0};

    std::atomic<uint64_t> idleAge{30000};
    std::atomic<DynamicMemPool::Clock> clock{&monotonicClock};
    std::atomic<DynamicMemPool::OwnerHook> ownerHook{nullptr};
    std::atomic<uint64_t> doubleFrees{0};
    bool isPrivate = false;  // made by createPrivate
    Timer reaper{"MemPoolInternal free"};

    uint64_t now() const { return clock.load()(); }

    BlockNode* newNode() REQUIRES(registryLock) {
        if (!spareNodes) {
            constexpr int kSlab = 256;
            BlockNode* slab = new (std::nothrow) BlockNode[kSlab];
            if (!slab) return nullptr;
            try {
                nodeSlabs.push_back(slab);
            } catch (...) {
                delete[] slab;
                return nullptr;
            }
            for (int i = 0; i < kSlab; ++i) {
                slab[i].next = spareNodes;
                spareNodes = &slab[i];
            }
        }
        BlockNode* node = spareNodes;
        spareNodes = node->next;
        node->next = nullptr;
        return node;
    }

    ThreadCache* cacheOfThisThread();
    void pushShared(BlockNode* node);
    void release(std::vector<BlockNode*>& nodes);
};

namespace {

// The calling thread's caches, one per pool it used (up to kCachesPerThread pools). Plain
// trivially destructible thread-locals in the initial-exec model, so that Malloc and Free reach
// them with one load from the thread pointer: no TLS lookup call, no guard. The object with the
// destructor that hands a dying thread's blocks on is touched only when a cache is made.
struct CacheSlot {
    uint64_t id;
    ThreadCache* cache;
};
#define NORIX_POOL_TLS __attribute__((tls_model("initial-exec")))
thread_local CacheSlot t_slots[kCachesPerThread] NORIX_POOL_TLS = {};
// Set once this thread's caches are gone. A thread's thread_local objects are destroyed before
// the process's static objects, and those may still allocate at exit (a static channel that
// sends its stop notice, for instance): from then on this thread uses the shared lists. A plain
// bool has no destructor, so it can be read at any point of the thread's life.
thread_local bool t_cachesGone NORIX_POOL_TLS = false;

struct ThreadCaches {
    ~ThreadCaches() {
        // The thread ends: its free blocks go to their pools' shared lists.
        t_cachesGone = true;
        LockGuard guard(g_cachesLock);
        for (CacheSlot& slot : t_slots) {
            ThreadCache* cache = slot.cache;
            slot = CacheSlot{0, nullptr};
            if (!cache) continue;
            {
                CacheClaim claim(cache);
                MemPoolInternal* pool = cache->pool;
                if (pool) {
                    for (auto& head : cache->heads) {
                        while (BlockNode* node = head) {
                            head = node->next;
                            pool->pushShared(node);
                        }
                    }
                    for (auto it = pool->caches.begin(); it != pool->caches.end(); ++it)
                        if (*it == cache) {
                            pool->caches.erase(it);
                            break;
                        }
                }
            }
            delete cache;
        }
    }
};
thread_local ThreadCaches t_caches;

}  // namespace

ThreadCache* MemPoolInternal::cacheOfThisThread() {
    for (const CacheSlot& slot : t_slots)
        if (slot.id == id) return slot.cache;
    if (t_cachesGone) return nullptr;
    // First use of this pool on this thread: the destructor that hands the caches on is
    // registered, and a free place taken, or one of a pool that is gone.
    (void)&t_caches;
    LockGuard guard(g_cachesLock);
    int free = -1;
    for (int i = 0; i < kCachesPerThread && free < 0; ++i) {
        CacheSlot& slot = t_slots[i];
        if (!slot.cache) {
            free = i;
        } else if (!slot.cache->pool) {
            delete slot.cache;
            slot = CacheSlot{0, nullptr};
            free = i;
        }
    }
    if (free < 0) return nullptr;  // this thread uses many pools: the shared lists serve
    ThreadCache* cache = new (std::nothrow) ThreadCache;
    if (!cache) return nullptr;
    try {
        caches.push_back(cache);
    } catch (...) {
        delete cache;
        return nullptr;
    }
    cache->pool = this;
    t_slots[free] = CacheSlot{id, cache};
    return cache;
}

void MemPoolInternal::pushShared(BlockNode* node) {
    FreeList& list = lists[node->index];
    std::lock_guard<std::mutex> guard(list.lock);
    node->next = list.head;
    list.head = node;
    ++list.count;
    list.bytes += node->size;
}

// Gives blocks back to the system; their nodes are kept for reuse.
void MemPoolInternal::release(std::vector<BlockNode*>& nodes) {
    std::vector<std::pair<void*, uint64_t>> memory;
    memory.reserve(nodes.size());
    {
        LockGuard guard(registryLock);
        for (BlockNode* node : nodes) {
            void* block = node->block.load(std::memory_order_relaxed);
            map.set(block, node->size, nullptr);
            node->block.store(nullptr, std::memory_order_release);
            blocks -= 1;
            bytes -= node->size;
            memory.emplace_back(block, node->size);
            node->next = spareNodes;
            spareNodes = node;
        }
    }
    // Memory goes back to the system outside the lock.
    for (const auto& block : memory) returnBlock(block.first, block.second);
}

DynamicMemPool::DynamicMemPool() : m_internal(new (std::nothrow) MemPoolInternal) {
    if (m_internal)
        m_internal->reaper.start(
            Timer::Callback([this](unsigned long) { releaseIdleBlocks(); }), 0, kSweepPeriod, 0,
            60000);
}

DynamicMemPool::~DynamicMemPool() {
    MemPoolInternal* in = m_internal;
    if (!in) return;
    in->reaper.stopAndWait();
    {
        // Caches of threads that still live forget this pool; they free themselves later.
        LockGuard guard(g_cachesLock);
        for (ThreadCache* cache : in->caches) {
            CacheClaim claim(cache);
            cache->pool = nullptr;
            for (auto& head : cache->heads) head = nullptr;
        }
        in->caches.clear();
    }
    {
        // Every block, in use or free, goes back to the system.
        LockGuard guard(in->registryLock);
        for (BlockNode* slab : in->nodeSlabs) {
            for (int i = 0; i < 256; ++i) returnBlock(slab[i].block.load(), slab[i].size);
            delete[] slab;
        }
        in->nodeSlabs.clear();
    }
    delete in;
}

DynamicMemPool* DynamicMemPool::instance() { return SingleHolder<DynamicMemPool>::instance(0, 3); }

DynamicMemPool* DynamicMemPool::createPrivate() {
    DynamicMemPool* pool = new (std::nothrow) DynamicMemPool();
    if (!pool) return nullptr;
    if (!pool->m_internal) {
        delete pool;
        return nullptr;
    }
    pool->m_internal->isPrivate = true;
    return pool;
}

bool DynamicMemPool::destroyPrivate(DynamicMemPool* pool) {
    if (!pool || !pool->m_internal || !pool->m_internal->isPrivate) return false;
    delete pool;
    return true;
}

uint64_t DynamicMemPool::blockSizeFor(uint64_t size) {
    const unsigned c = classForIndex(requestIndex(size));
    return c > kMaxClass ? 0 : (1ull << c);
}

void* DynamicMemPool::Malloc(unsigned size, unsigned& got) {
    got = 0;
    MemPoolInternal* in = m_internal;
    if (!in) return nullptr;
    const unsigned index = requestIndex(size);
    const unsigned cls = classForIndex(index);
    if (cls > kMaxClass) return nullptr;
    const uint64_t blockSize = 1ull << cls;
    got = static_cast<unsigned>(blockSize);

    BlockNode* node = nullptr;
    ThreadCache* cache = in->cacheOfThisThread();
    if (cache) {
        OwnerAccess access(cache);
        node = cache->heads[index];
        if (DynamicMemPool::OwnerHook hook = in->ownerHook.load(std::memory_order_relaxed)) hook();
        if (node) {
            cache->heads[index] = node->next;
            --cache->counts[index];
            cache->freeBytes -= node->size;
        }
    }
    if (!node) {
        // From the shared list: one block, and with a cache a batch more for the next
        // requests, so that the shared lock is taken once per batch.
        const unsigned batch = cache ? cacheLimit(blockSize) / 2 : 0;
        BlockNode* extra = nullptr;
        unsigned extraCount = 0;
        uint64_t extraBytes = 0;
        {
            FreeList& list = in->lists[index];
            std::lock_guard<std::mutex> guard(list.lock);
            node = list.head;
            if (node) {
                list.head = node->next;
                --list.count;
                list.bytes -= node->size;
                BlockNode** tail = &extra;
                while (extraCount < batch && list.head) {
                    BlockNode* n = list.head;
                    list.head = n->next;
                    --list.count;
                    list.bytes -= n->size;
                    *tail = n;
                    tail = &n->next;
                    ++extraCount;
                    extraBytes += n->size;
                }
                *tail = nullptr;
            }
        }
        if (extra) {
            OwnerAccess access(cache);
            BlockNode* last = extra;
            while (last->next) last = last->next;
            last->next = cache->heads[index];
            cache->heads[index] = extra;
            cache->counts[index] += extraCount;
            cache->freeBytes += extraBytes;
        }
    }
    if (node) {
        node->next = nullptr;
        node->state.store(kInUse, std::memory_order_release);
        return node->block.load(std::memory_order_relaxed);
    }

    // A miss: ask the system outside the lock.
    void* block = systemBlock(blockSize);
    if (!block) return nullptr;
    {
        LockGuard guard(in->registryLock);
        node = in->newNode();
        if (node) {
            node->size = blockSize;
            node->index = index;
            node->state.store(kInUse, std::memory_order_relaxed);
            node->block.store(block, std::memory_order_release);
            if (in->map.set(block, blockSize, node)) {
                in->blocks += 1;
                in->bytes += blockSize;
                return block;
            }
            node->block.store(nullptr);
            node->next = in->spareNodes;
            in->spareNodes = node;
        }
    }
    returnBlock(block, blockSize);
    return nullptr;
}

void DynamicMemPool::Free(void* block) {
    MemPoolInternal* in = m_internal;
    if (!block || !in) return;
    BlockNode* node = in->map.find(block);
    // Unknown addresses (also ones inside a block, and blocks of another pool) are ignored.
    if (!node || node->block.load(std::memory_order_acquire) != block) return;
    if (node->state.exchange(kFree, std::memory_order_acq_rel) == kFree) {
        in->doubleFrees.fetch_add(1, std::memory_order_relaxed);
        logerror("DynamicMemPool: block %p freed twice; ignored\n", block);
        return;
    }
    node->stamp = in->sweep.load(std::memory_order_relaxed);
    const unsigned limit = cacheLimit(node->size);
    ThreadCache* cache = limit ? in->cacheOfThisThread() : nullptr;
    if (cache) {
        const unsigned index = node->index;
        BlockNode* spill = nullptr;
        {
            OwnerAccess access(cache);
            node->next = cache->heads[index];
            cache->heads[index] = node;
            cache->freeBytes += node->size;
            if (++cache->counts[index] > limit) {
                // Keep the most recent half here; the rest goes where other threads find it.
                BlockNode* keep = cache->heads[index];
                for (unsigned i = 1; i < limit / 2; ++i) keep = keep->next;
                spill = keep->next;
                keep->next = nullptr;
                for (BlockNode* n = spill; n; n = n->next) {
                    --cache->counts[index];
                    cache->freeBytes -= n->size;
                }
            }
        }
        while (BlockNode* n = spill) {
            spill = n->next;
            in->pushShared(n);
        }
        return;
    }
    in->pushShared(node);
}

unsigned DynamicMemPool::releaseIdleBlocks() {
    MemPoolInternal* in = m_internal;
    if (!in) return 0;
    std::lock_guard<std::mutex> sweepGuard(in->sweepLock);
    // The one clock read of this sweep. A new sweep number starts now: blocks freed from
    // here on carry it.
    const uint64_t t = in->now();
    const uint64_t number = in->sweep.load(std::memory_order_relaxed) + 1;
    in->sweepStarts.emplace_back(number, t);
    in->sweep.store(number, std::memory_order_relaxed);
    // The newest sweep that began at least the idle age ago: blocks stamped before it are
    // idle for the whole age.
    const uint64_t age = in->idleAge.load();
    auto oldEnough = [&](uint64_t start) { return t >= age && start <= t - age; };
    while (in->sweepStarts.size() >= 2 && oldEnough(in->sweepStarts[1].second))
        in->sweepStarts.pop_front();
    if (!oldEnough(in->sweepStarts.front().second)) return 0;
    const uint64_t limit = in->sweepStarts.front().first;  // release stamps below this

    std::vector<BlockNode*> idle;
    auto take = [&](BlockNode** head, auto&& counted) {
        for (BlockNode** link = head; *link;) {
            BlockNode* node = *link;
            if (node->stamp < limit) {
                *link = node->next;
                counted(node);
                idle.push_back(node);
            } else {
                link = &node->next;
            }
        }
    };
    try {
        for (FreeList& list : in->lists) {
            std::lock_guard<std::mutex> guard(list.lock);
            take(&list.head, [&](BlockNode* n) {
                --list.count;
                list.bytes -= n->size;
            });
        }
        LockGuard guard(g_cachesLock);
        for (ThreadCache* cache : in->caches) {
            CacheClaim claim(cache);
            for (int i = 0; i < kLists; ++i)
                take(&cache->heads[i], [&](BlockNode* n) {
                    --cache->counts[i];
                    cache->freeBytes -= n->size;
                });
        }
    } catch (const std::bad_alloc&) {
        // No memory to note more blocks: the rest waits for the next sweep.
    }
    in->release(idle);
    return static_cast<unsigned>(idle.size());
}

DynamicMemPool::Stats DynamicMemPool::stats() const {
    Stats s{};
    MemPoolInternal* in = m_internal;
    if (!in) return s;
    {
        LockGuard guard(in->registryLock);
        s.blocks = in->blocks;
        s.bytes = in->bytes;
    }
    for (FreeList& list : in->lists) {
        std::lock_guard<std::mutex> guard(list.lock);
        s.freeBlocks += list.count;
        s.freeBytes += list.bytes;
    }
    {
        LockGuard guard(g_cachesLock);
        for (ThreadCache* cache : in->caches) {
            CacheClaim claim(cache);
            for (uint32_t c : cache->counts) s.freeBlocks += c;
            s.freeBytes += cache->freeBytes;
        }
    }
    s.doubleFrees = in->doubleFrees.load();
    return s;
}

void DynamicMemPool::setIdleReleaseAge(uint64_t milliseconds) {
    if (m_internal) m_internal->idleAge.store(milliseconds);
}

void DynamicMemPool::setReleasePeriod(unsigned milliseconds) {
    if (!m_internal) return;
    if (milliseconds == 0) {
        m_internal->reaper.stopAndWait();
        return;
    }
    m_internal->reaper.start(Timer::Callback([this](unsigned long) { releaseIdleBlocks(); }), 0,
                             milliseconds, 0, 60000);
}

void DynamicMemPool::setOwnerHook(OwnerHook hook) {
    if (m_internal) m_internal->ownerHook.store(hook);
}

void DynamicMemPool::setClock(Clock clock) {
    if (m_internal) m_internal->clock.store(clock ? clock : &monotonicClock);
}

}  // namespace Base
}  // namespace Ostrel
