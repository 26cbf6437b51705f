#pragma once

// The size-class memory pool for media payloads, and the allocator interface that media
// records take.
//
// DynamicMemPool serves power-of-two blocks (1 KiB .. 1 GiB) from free lists. A request of
// size s is served from the free list of floor(log2(s)) (0 for s = 0) with a block of the
// smallest class strictly above that index: sizes 0..1023 get 1024-byte blocks, a size in
// [2^k, 2^(k+1)) with k >= 10 gets a 2^(k+1)-byte block. Requests of 2^30 bytes or more
// fail. Blocks are never split or merged; a freed block goes back to its list and returns
// to the system once it has lain idle for 30 s (a reaper sweeps every 5 s). Idle ages are
// measured in sweeps, so that Free reads no clock: a block freed before a sweep began is
// released by the first sweep that comes at least the idle age after that one, so never
// before it lay idle for the whole age and, with the default settings, within 40 s.
//
// Blocks of 128 KiB and more are mappings of their own (Base/MappedBlocks.h), never malloc's,
// and go back to the system when released; smaller ones come from malloc.
//
// Malloc and Free take no lock while a thread reuses its own blocks (Free's one atomic exchange
// is what tells a block freed twice): each thread keeps a few free blocks per size of its own
// (blocks up to 8 MiB; the sweep can still release them), and finds a block's record from its
// address without a lock.
//
// Free of an address the pool did not hand out (or of one inside a block) is ignored; a
// block freed twice is detected, logged and ignored, so it is never handed to two owners.

#include <cstddef>
#include <cstdint>

#include "Base/BaseExport.h"
#include "Base/Singleton.h"

namespace Ostrel {
namespace Base {

// Allocator interface of media records. The base versions return null and do nothing.
class BASE_API IMallcFreeMemObjcPtr {
public:
    virtual ~IMallcFreeMemObjcPtr();
    // A block of at least size bytes; got receives its real size (0 with a null result).
    virtual void* malloc(unsigned size, unsigned& got);
    virtual void free(void* block);
};

// Allocator drawing from the DynamicMemPool singleton.
class BASE_API DynamicMallocFreeMem : public IMallcFreeMemObjcPtr {
public:
    void* malloc(unsigned size, unsigned& got) override;
    void free(void* block) override;
};

// Allocator on the C library's malloc and free (got = size).
class BASE_API SystemMallocFreeMem : public IMallcFreeMemObjcPtr {
public:
    void* malloc(unsigned size, unsigned& got) override;
    void free(void* block) override;
};

struct MemPoolInternal;

class BASE_API DynamicMemPool {
public:
    // The singleton (level 0, sub-level 3); null after process tear-down.
    static DynamicMemPool* instance();

    // A pool of its own, apart from the process-wide one: same rules, its own blocks,
    // settings and reaper timer. For callers (and tests) that must not share blocks or
    // settings with the rest of the process. Null when out of memory. Free it with
    // destroyPrivate, which returns all its blocks to the system.
    static DynamicMemPool* createPrivate();
    // Destroys a pool made by createPrivate; anything else (the singleton, null) is left
    // alone and false is returned.
    static bool destroyPrivate(DynamicMemPool* pool);

    // A block of at least size bytes, got = its real size. Null with got = 0 for 2^30 bytes
    // or more; null with got = the class size when the system has no memory.
    void* Malloc(unsigned size, unsigned& got);
    // Returns a block to its free list; null, unknown and already-free addresses are
    // ignored.
    void Free(void* block);

    // The block size that a request of `size` bytes gets (0 when it cannot be served).
    static uint64_t blockSizeFor(uint64_t size);

    struct Stats {
        uint64_t blocks;       // blocks obtained from the system and not yet returned
        uint64_t freeBlocks;   // of those, blocks lying on free lists
        uint64_t bytes;        // bytes of all blocks
        uint64_t freeBytes;    // bytes of the free blocks
        uint64_t doubleFrees;  // frees of a block that was already free (ignored)
    };
    Stats stats() const;

    // One sweep (the reaper timer runs them periodically): reads the clock once and returns
    // to the system every block freed before a sweep that began at least the idle age ago.
    // Returns the number of blocks released.
    unsigned releaseIdleBlocks();

    // Settings meant for tests: the idle age (30000 ms by default), the reaper's period
    // (5000 ms by default; restarts the reaper; 0 stops it and waits for a sweep in
    // progress) and the millisecond clock the sweeps read (the monotonic clock when null).
    void setIdleReleaseAge(uint64_t milliseconds);
    void setReleasePeriod(unsigned milliseconds);
    typedef uint64_t (*Clock)();
    void setClock(Clock clock);
    // For tests: called by a thread inside its own cache, in Malloc, between reading the block
    // it is about to take and taking it (null: none), so that a test can hold it there while
    // other threads sweep or read the pool.
    typedef void (*OwnerHook)();
    void setOwnerHook(OwnerHook hook);

private:
    friend class SingleHolder<DynamicMemPool>;
    DynamicMemPool();
    ~DynamicMemPool();
    DynamicMemPool(const DynamicMemPool&) = delete;
    DynamicMemPool& operator=(const DynamicMemPool&) = delete;

    MemPoolInternal* m_internal;
};

}  // namespace Base
}  // namespace Ostrel
