#include "Base/ShareMEMBuffer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Base/Log.h"
#include "Base/Sha1.h"
#include "Base/Thread.h"
#include "Base/Time.h"
#include "NameEncoding.h"

#if defined(__SANITIZE_THREAD__)
#define NORIX_PEER_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORIX_PEER_ANNOTATIONS 1
#endif
#endif
#ifdef NORIX_PEER_ANNOTATIONS
#include <sanitizer/tsan_interface.h>
#endif

namespace Ostrel {
namespace Base {

namespace {

constexpr uint32_t kMagic = 0x4E534D42;  // "NSMB"
constexpr uint32_t kVersion = 2;
constexpr uint32_t kBlockMagic = 0x424C4B31;
constexpr uint64_t kNone = ~0ull;
constexpr uint64_t kBlockHeader = 32;
constexpr uint64_t kMinSplit = 64;
constexpr int kMaxCount = 1 << 20;
constexpr int kMaxSlot = 16 << 20;
constexpr int kOpenWaitMs = 2000;
constexpr int kDefaultLockTimeoutMs = 1000;
constexpr uint64_t kMaxTotal = 4ull << 30;  // the whole segment
constexpr uint64_t k4G = 1ull << 32;
constexpr uint64_t kPage = 4096;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared atomics must be lock-free");

struct RingDesc {
    uint32_t count;
    uint32_t slotSize;
    uint64_t offset;  // of the first slot, from the segment start
    uint64_t stride;  // bytes per slot: length word + slot size, rounded to 8
};

struct RingState {
    pthread_mutex_t writeLock;
    sem_t items;
    // Record counters that never wrap in practice, so that slot = counter % count stays one-to-one
    // over any window of `count` records.
    std::atomic<uint64_t> head;  // next record to read (only the receiving side moves it)
    std::atomic<uint64_t> tail;  // next record to write
};

struct SegHeader {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> ready;  // stored last by the creator, with release order
    uint32_t reserved;
    uint64_t totalSize;
    RingDesc rings[2];
    uint64_t dataOffset;
    uint64_t dataSize;
    std::atomic<int32_t> sidePid[2];
    pthread_mutex_t allocLock;
    uint64_t freeHead;   // offset of the first free block in the data area; kNone: none
    uint64_t usedBytes;  // bytes of the blocks in use, headers included
    RingState state[2];
};

struct BlockHeader {
    uint64_t size;  // whole block, header included
    uint64_t nextFree;
    uint32_t magic;
    uint32_t isFree;
    uint64_t owner;  // the side that allocated the block, plus 1 (0 while free)
};
static_assert(sizeof(BlockHeader) == kBlockHeader, "block header size");

uint64_t align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Block header fields are changed under the allocation lock but read by peerBlock without it:
// every change is a relaxed atomic store and those reads are relaxed atomic loads.
template <class T>
inline void put(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
template <class T>
inline T get(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

bool initSharedMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const bool ok = pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// What this process knows of the link's health, beside the shared memory (which the peer can
// write and so never holds it).
struct LinkHealth {
    std::atomic<bool> broken{false};
    std::atomic<int> lockTimeoutMs{kDefaultLockTimeoutMs};
    // Slices of a lock wait that ran out without the lock (read by tests).
    std::atomic<uint64_t> timedOutWaits{0};
};

// ThreadSanitizer's pthread_mutex_timedlock counts only a plain success as taking the lock; a
// lock taken over from a dead process (EOWNERDEAD) is declared to it here.
inline void lockTakenOver(pthread_mutex_t* m) {
#ifdef NORIX_PEER_ANNOTATIONS
    __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
    __tsan_mutex_post_lock(m, __tsan_mutex_try_lock, 0);
#else
    (void)m;
#endif
}

// Takes a process-shared robust mutex. A lock left by a dead process is taken over: repair (when
// given) makes the state it guards consistent again first. A lock that cannot be taken within the
// link's lock time-out, or a lock word that is not a mutex any more, breaks the link: from then on
// every lock fails at once, so that nothing in this process waits on it again.
//
// The time-out bounds the whole wait, whatever happens to the lock word meanwhile: the peer can
// write it at will, so a word that keeps changing says nothing about whether the lock will ever
// come (a peer that writes ever new made-up owners into it would otherwise hold the caller for as
// long as it liked). The wait is cut into slices so that it is measured on the monotonic clock
// although pthread_mutex_timedlock takes a wall-clock deadline.
template <class Repair>
bool lockShared(LinkHealth& health, pthread_mutex_t* m, const char* what, Repair repair) {
    if (health.broken.load(std::memory_order_acquire)) return false;
    const int ms = health.lockTimeoutMs.load(std::memory_order_relaxed);
    const int sliceMs = std::max(1, std::min(ms, 100));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int rc = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        const long waitMs = long(std::max<int64_t>(1, std::min<int64_t>(sliceMs, left)));
        // pthread_mutex_timedlock measures on the wall clock; the sanitizers know this call.
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += waitMs / 1000;
        deadline.tv_nsec += (waitMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = pthread_mutex_timedlock(m, &deadline);
        if (rc == 0) return true;
        if (rc == EOWNERDEAD) {
            lockTakenOver(m);
            logwarn("ShareMEMBuffer: took over a lock held by a process that died\r\n");
            repair();
            pthread_mutex_consistent(m);
            return true;
        }
        if (rc != ETIMEDOUT) break;
        health.timedOutWaits.fetch_add(1, std::memory_order_relaxed);
        if (std::chrono::steady_clock::now() >= end) break;
    }
    if (!health.broken.exchange(true))
        logerror("ShareMEMBuffer: the %s lock could not be taken in %d ms (%s); the link is broken\r\n",
                 what, ms, std::strerror(rc));
    return false;
}
bool lockShared(LinkHealth& health, pthread_mutex_t* m, const char* what) {
    return lockShared(health, m, what, [] {});
}

bool processAlive(int32_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// The segment's layout for the sizes asked for.
struct Layout {
    RingDesc rings[2];
    uint64_t dataOffset;
    uint64_t areaSize;
    uint64_t total;
};

bool computeLayout(int sendCount, int sendSize, int recvCount, int recvSize, int dataSize,
                   Layout& out) {
    if (sendCount <= 0 || recvCount <= 0 || sendSize <= 0 || recvSize <= 0 ||
        sendCount > kMaxCount || recvCount > kMaxCount || sendSize > kMaxSlot ||
        recvSize > kMaxSlot || dataSize < 0)
        return false;
    uint64_t at = align(sizeof(SegHeader), 64);
    const int counts[2] = {sendCount, recvCount};
    const int sizes[2] = {sendSize, recvSize};
    for (int r = 0; r < 2; ++r) {
        out.rings[r].count = uint32_t(counts[r]);
        out.rings[r].slotSize = uint32_t(sizes[r]);
        out.rings[r].stride = align(sizeof(uint32_t) + uint64_t(sizes[r]), 8);
        out.rings[r].offset = at;
        at = align(at + out.rings[r].stride * out.rings[r].count, 64);
    }
    out.dataOffset = align(at, kPage);
    out.areaSize = uint64_t(dataSize) / 16 * 16;
    out.total = align(out.dataOffset + out.areaSize, kPage);
    return out.total <= kMaxTotal;
}

// Why an existing segment may not be used: it must belong to the effective user and be closed to
// everybody else. Empty when it may be used.
std::string foreignReason(const struct stat& st) {
    char text[128];
    if (st.st_uid != geteuid()) {
        std::snprintf(text, sizeof text, "belongs to another user (uid %u)", unsigned(st.st_uid));
        return text;
    }
    if (st.st_mode & 0077) {
        std::snprintf(text, sizeof text, "is open to other users (mode %03o)",
                      unsigned(st.st_mode & 0777));
        return text;
    }
    return std::string();
}

enum class OpenMode { OpenOrCreate, CreateOnly, AttachOnly };

// The peer process takes part in the order of a segment's memory: a record written to a ring
// happens before the peer reads it, and a block the peer frees after reading that record is
// handed out again by a later allocation in this process (and a block this process frees may be
// allocated and filled by the peer, then named to another thread here). ThreadSanitizer sees one
// process only, so that edge through the peer is declared to it: each ring write and each free
// releases the segment, and each allocation, free and peer block lookup acquires it. Nothing is
// done in other builds.
inline void peerRelease(const void* segment) {
#ifdef NORIX_PEER_ANNOTATIONS
    __tsan_release(const_cast<void*>(segment));
#else
    (void)segment;
#endif
}
inline void peerAcquire(const void* segment) {
#ifdef NORIX_PEER_ANNOTATIONS
    __tsan_acquire(const_cast<void*>(segment));
#else
    (void)segment;
#endif
}

}  // namespace

// The data area's allocator: first fit over an address-ordered free list kept in the area itself,
// under the segment's allocation lock. Blocks lie back to back from the area's start, so the block
// holding any offset is found by walking their sizes; that walk also rebuilds the free list when a
// process died in the middle of a change.
//
// Beside the shared headers (which the peer can write) each process keeps a private record of the
// blocks it allocated, by 16-byte granule of the area: where each starts, how many granules it
// has, and a bitmap of the granules they cover (with a summary bit per bitmap word). A block the
// peer frees stays in the record until it is found stale: the record is brought up to date for a
// range (under the lock) before a block of the peer there is refused, and a block this side
// allocates drops whatever the record held where it lies. peerBlock resolves a block of the peer
// from its header and that bitmap, without walking the blocks and without the lock.
class SharedAreaAllocator : public IMallcFreeMemObjcPtr {
public:
    SharedAreaAllocator(SegHeader* header, char* data, uint64_t size, int side, LinkHealth& health)
        : m_header(header), m_data(data), m_size(size), m_side(side), m_health(health) {
        m_granules = size / 16;
        m_words = (m_granules + 63) / 64;
        m_summaryWords = (m_words + 63) / 64;
        // Zeroed pages straight from the system: untouched granules cost no memory.
        m_covered = static_cast<std::atomic<uint64_t>*>(
            std::calloc(m_words ? m_words : 1, sizeof(std::atomic<uint64_t>)));
        m_summary = static_cast<std::atomic<uint64_t>*>(
            std::calloc(m_summaryWords ? m_summaryWords : 1, sizeof(std::atomic<uint64_t>)));
        m_starts = static_cast<uint64_t*>(std::calloc(m_words ? m_words : 1, sizeof(uint64_t)));
        m_ownGranules = static_cast<uint32_t*>(
            std::calloc(m_granules ? m_granules : 1, sizeof(uint32_t)));
        if (!m_covered || !m_summary || !m_starts || !m_ownGranules) {
            releaseRecord();
            throw std::bad_alloc();
        }
    }
    ~SharedAreaAllocator() override { releaseRecord(); }
    SharedAreaAllocator(const SharedAreaAllocator&) = delete;
    SharedAreaAllocator& operator=(const SharedAreaAllocator&) = delete;

    void* malloc(unsigned size, unsigned& got) override {
        got = 0;
        const uint64_t need = align(uint64_t(size == 0 ? 1 : size), 16) + kBlockHeader;
        const uint64_t areaSize = m_size;
        if (need > areaSize) return nullptr;
        if (!lock()) return nullptr;
        peerAcquire(m_header);
        uint64_t* link = &m_header->freeHead;
        void* result = nullptr;
        for (uint64_t guard = 0; *link != kNone && guard < areaSize / kBlockHeader; ++guard) {
            const uint64_t off = *link;
            if (!validOffset(off)) break;  // a damaged list is never followed outside the area
            BlockHeader* b = block(off);
            if (b->size < kBlockHeader || b->size > areaSize - off) break;
            if (b->size >= need) {
                // Each step leaves a state that a walk over the blocks reads consistently, should
                // this process die half-way.
                if (b->size - need >= kMinSplit) {
                    const uint64_t restOff = off + need;
                    BlockHeader* rest = block(restOff);
                    put(rest->size, b->size - need);
                    put(rest->nextFree, get(b->nextFree));
                    put(rest->magic, kBlockMagic);
                    put(rest->isFree, 1u);
                    *link = restOff;
                    put(b->size, need);
                } else {
                    *link = b->nextFree;
                }
                put(b->nextFree, kNone);
                put(b->magic, kBlockMagic);
                put(b->isFree, 0u);
                put(b->owner, uint64_t(m_side) + 1);
                recordOwn(off, b->size);
                m_header->usedBytes += b->size;
                got = unsigned(b->size - kBlockHeader);
                result = m_data + off + kBlockHeader;
                break;
            }
            link = &b->nextFree;
        }
        pthread_mutex_unlock(&m_header->allocLock);
        return result;
    }

    void free(void* p) override {
        if (!p) return;
        char* c = static_cast<char*>(p);
        if (c < m_data + kBlockHeader || c >= m_data + m_size) return;  // not ours
        const uint64_t off = uint64_t(c - m_data) - kBlockHeader;
        if (off % 16 != 0) return;
        if (!lock()) return;
        // The block may have been written last by the peer (or, as far as this process can
        // tell, by another thread before the peer took it over).
        peerAcquire(m_header);
        BlockHeader* b = block(off);
        if (b->magic != kBlockMagic || b->isFree || b->size < kBlockHeader ||
            b->size > m_size - off) {
            pthread_mutex_unlock(&m_header->allocLock);
            logerror(
                "ShareMEMBuffer: free of %p, which is not a block in use; "
                "ignored\r\n",
                p);
            return;
        }
        m_header->usedBytes -= b->size < m_header->usedBytes ? b->size : m_header->usedBytes;
        if (m_ownGranules[off / 16]) dropOwn(off / 16);
        put(b->owner, uint64_t(0));
        // Insert in address order, then merge with the neighbours.
        uint64_t prev = kNone;
        uint64_t next = m_header->freeHead;
        for (uint64_t guard = 0;
             next != kNone && next < off && validOffset(next) && guard < m_size / kBlockHeader;
             ++guard) {
            prev = next;
            next = block(next)->nextFree;
        }
        if (next != kNone && !validOffset(next)) next = kNone;
        put(b->isFree, 1u);
        put(b->nextFree, next);
        if (prev == kNone)
            m_header->freeHead = off;
        else
            put(block(prev)->nextFree, off);
        if (next != kNone && off + b->size == next) {
            BlockHeader* n = block(next);
            put(b->nextFree, get(n->nextFree));
            put(b->size, b->size + n->size);
            put(n->magic, 0u);
        }
        if (prev != kNone) {
            BlockHeader* pb = block(prev);
            if (prev + pb->size == off) {
                put(pb->nextFree, get(b->nextFree));
                put(pb->size, pb->size + b->size);
                put(b->magic, 0u);
            }
        }
        // The peer may allocate this memory next, write to it and name it to a thread of this
        // process, which reads it without the lock (peerBlock).
        peerRelease(m_header);
        pthread_mutex_unlock(&m_header->allocLock);
    }

    // The pointer for [offset, offset + length) of the area when that range lies inside the payload
    // of one block in use; else null.
    // atStart: offset must be where the block's bytes begin (just past its header).
    // owner: when not negative, the block must have been allocated by that side.
    void* range(uint64_t offset, uint64_t length, bool atStart = false, int owner = -1) {
        if (offset < kBlockHeader || offset > m_size || length > m_size - offset) return nullptr;
        if (!lock()) return nullptr;
        void* result = nullptr;
        uint64_t at = 0;
        while (at < m_size) {
            const BlockHeader* b = block(at);
            if (!validBlock(at, b)) break;  // a damaged chain: nothing past it is trusted
            if (offset < at + b->size) {
                if (!b->isFree && offset >= at + kBlockHeader && offset + length <= at + b->size &&
                    (!atStart || offset == at + kBlockHeader) &&
                    (owner < 0 || b->owner == uint64_t(owner) + 1))
                    result = m_data + offset;
                break;
            }
            at += b->size;
        }
        pthread_mutex_unlock(&m_header->allocLock);
        return result;
    }

    // The pointer for [offset, offset + length) when offset is where the payload of a block in use
    // that the other side allocated begins and the range lies inside it; else null. The block's
    // header is read once and checked (inside the area, aligned, in use, the peer's); the whole
    // block must lie clear of every block this side allocated and holds (a header the peer wrote
    // inside one of ours, or a size stretched over one, is refused). No walk, no lock: a range that
    // touches a stale part of the private record takes the lock once to bring it up to date.
    void* peerBlock(uint64_t offset, uint64_t length) {
        if (m_health.broken.load(std::memory_order_acquire)) return nullptr;
        if (offset < kBlockHeader || offset > m_size || length > m_size - offset) return nullptr;
        const uint64_t at = offset - kBlockHeader;
        if (at % 16 != 0) return nullptr;
        // What the peer wrote into the block before it named it, its header included (the memory
        // may have been a block of ours, written here, before the peer freed and took it again).
        peerAcquire(m_header);
        const BlockHeader* b = block(at);
        const uint64_t size = get(b->size);
        if (get(b->magic) != kBlockMagic || get(b->isFree) != 0 ||
            get(b->owner) != uint64_t(1 - m_side) + 1 || size < kBlockHeader || size % 16 != 0 ||
            size > m_size - at || length > at + size - offset)
            return nullptr;
        if (anyOwn(at / 16, (at + size) / 16)) {
            if (!lock()) return nullptr;
            refreshOwn(at / 16, (at + size) / 16);
            const bool clear = !anyOwn(at / 16, (at + size) / 16);
            pthread_mutex_unlock(&m_header->allocLock);
            if (!clear) return nullptr;
        }
        return m_data + offset;
    }

    uint64_t bytesInUse() {
        if (!lock()) return 0;
        const uint64_t used = m_header->usedBytes;
        pthread_mutex_unlock(&m_header->allocLock);
        return used;
    }

    uint32_t size() const { return uint32_t(m_size); }

private:
    bool lock() {
        return lockShared(m_health, &m_header->allocLock, "allocation", [this] { rebuild(); });
    }

    // After a process died holding the allocation lock: rebuild the free list (merging neighbours)
    // and the bytes in use from the chain of blocks. Blocks past a damaged header are given up.
    void rebuild() {
        uint64_t at = 0;
        uint64_t used = 0;
        uint64_t* link = &m_header->freeHead;
        BlockHeader* lastFree = nullptr;
        uint64_t lastFreeOff = kNone;
        while (at < m_size) {
            BlockHeader* b = block(at);
            if (!validBlock(at, b)) break;
            const uint64_t size = b->size;
            if (b->isFree) {
                if (lastFree && lastFreeOff + lastFree->size == at) {
                    put(lastFree->size, lastFree->size + size);  // merge into the free block before it
                    put(b->magic, 0u);
                } else {
                    *link = at;
                    link = &b->nextFree;
                    lastFree = b;
                    lastFreeOff = at;
                }
            } else {
                used += size;
            }
            at += size;
        }
        put(*link, kNone);
        m_header->usedBytes = used;
    }

    // The private record of this side's blocks. Changed under the allocation lock only; the
    // covered bitmap and its summary are also read without it (anyOwn).

    // True when one of granules [first, end) is covered by a block in the record.
    bool anyOwn(uint64_t first, uint64_t end) const {
        if (first >= end) return false;
        const uint64_t w0 = first / 64, w1 = (end - 1) / 64;
        const uint64_t lowMask = ~0ull << (first % 64);
        const uint64_t highMask = ~0ull >> (63 - (end - 1) % 64);
        if (w0 == w1) return (m_covered[w0].load(std::memory_order_relaxed) & lowMask & highMask) != 0;
        if (m_covered[w0].load(std::memory_order_relaxed) & lowMask) return true;
        if (m_covered[w1].load(std::memory_order_relaxed) & highMask) return true;
        // The words between, through their summary bits.
        if (w0 + 1 == w1) return false;
        const uint64_t s0 = w0 + 1, s1 = w1 - 1;  // inclusive
        const uint64_t v0 = s0 / 64, v1 = s1 / 64;
        const uint64_t sLow = ~0ull << (s0 % 64);
        const uint64_t sHigh = ~0ull >> (63 - s1 % 64);
        if (v0 == v1) return (m_summary[v0].load(std::memory_order_relaxed) & sLow & sHigh) != 0;
        if (m_summary[v0].load(std::memory_order_relaxed) & sLow) return true;
        if (m_summary[v1].load(std::memory_order_relaxed) & sHigh) return true;
        for (uint64_t v = v0 + 1; v < v1; ++v)
            if (m_summary[v].load(std::memory_order_relaxed)) return true;
        return false;
    }

    // Sets (or clears) the covered bits of granules [first, end) and their summary bits.
    void markCovered(uint64_t first, uint64_t end, bool on) {
        for (uint64_t g = first; g < end;) {
            const uint64_t w = g / 64;
            const uint64_t stop = std::min(end, (w + 1) * 64);
            const uint64_t span = stop - g;
            const uint64_t mask = (span == 64 ? ~0ull : ((1ull << span) - 1)) << (g % 64);
            const uint64_t old = m_covered[w].load(std::memory_order_relaxed);
            const uint64_t now = on ? (old | mask) : (old & ~mask);
            m_covered[w].store(now, std::memory_order_relaxed);
            const uint64_t sbit = 1ull << (w % 64);
            const uint64_t sold = m_summary[w / 64].load(std::memory_order_relaxed);
            m_summary[w / 64].store(now ? (sold | sbit) : (sold & ~sbit), std::memory_order_relaxed);
            g = stop;
        }
    }

    void dropOwn(uint64_t start) {
        const uint64_t n = m_ownGranules[start];
        markCovered(start, std::min(start + n, m_granules), false);
        m_ownGranules[start] = 0;
        m_starts[start / 64] &= ~(1ull << (start % 64));
    }

    // The block in the record that covers granule g and starts before it, if any: only the nearest
    // start before g can (blocks in the record never overlap), and none further back than the
    // largest block recorded.
    uint64_t ownStartBefore(uint64_t g) const {
        if (g == 0) return kNone;
        const uint64_t floor = g > m_maxOwnGranules ? g - m_maxOwnGranules : 0;
        uint64_t w = (g - 1) / 64;
        uint64_t bits = m_starts[w] & (~0ull >> (63 - (g - 1) % 64));
        for (;;) {
            if (bits) {
                const uint64_t s = w * 64 + 63 - uint64_t(__builtin_clzll(bits));
                if (s < floor) return kNone;
                return s + m_ownGranules[s] > g ? s : kNone;
            }
            if (w == 0 || w * 64 <= floor) return kNone;
            bits = m_starts[--w];
        }
    }

    // Calls f(start) for every block in the record that overlaps granules [first, end).
    template <class F>
    void forEachOwn(uint64_t first, uint64_t end, F f) {
        const uint64_t before = ownStartBefore(first);
        if (before != kNone) f(before);
        for (uint64_t g = first; g < end;) {
            const uint64_t w = g / 64;
            uint64_t bits = m_starts[w] & (~0ull << (g % 64));
            if (!bits) {
                g = (w + 1) * 64;
                continue;
            }
            const uint64_t s = w * 64 + uint64_t(__builtin_ctzll(bits));
            if (s >= end) break;
            f(s);
            g = s + 1;
        }
    }

    // A block this side has just allocated at area offset off: whatever the record held there is
    // stale (the memory was free), and the new block goes in.
    void recordOwn(uint64_t off, uint64_t size) {
        const uint64_t first = off / 16, end = (off + size) / 16;
        forEachOwn(first, end, [this](uint64_t s) { dropOwn(s); });
        m_ownGranules[first] = uint32_t(end - first);
        m_starts[first / 64] |= 1ull << (first % 64);
        markCovered(first, end, true);
        m_maxOwnGranules = std::max(m_maxOwnGranules, end - first);
    }

    // Drops from the record, for granules [first, end), every block the peer has freed since:
    // one whose header no longer shows a block in use of this side with the size it had.
    void refreshOwn(uint64_t first, uint64_t end) {
        forEachOwn(first, end, [this](uint64_t s) {
            const BlockHeader* b = block(s * 16);
            if (b->magic != kBlockMagic || b->isFree || b->owner != uint64_t(m_side) + 1 ||
                b->size != uint64_t(m_ownGranules[s]) * 16)
                dropOwn(s);
        });
    }

    void releaseRecord() {
        std::free(m_covered);
        std::free(m_summary);
        std::free(m_starts);
        std::free(m_ownGranules);
    }

    bool validOffset(uint64_t off) const { return off % 16 == 0 && off + kBlockHeader <= m_size; }
    bool validBlock(uint64_t at, const BlockHeader* b) const {
        return validOffset(at) && b->magic == kBlockMagic && b->size >= kBlockHeader &&
               b->size % 16 == 0 && b->size <= m_size - at;
    }
    BlockHeader* block(uint64_t off) const { return reinterpret_cast<BlockHeader*>(m_data + off); }

    SegHeader* m_header;
    char* m_data;
    uint64_t m_size;  // the area's size checked at open
    int m_side;       // this process's side: the owner written into the blocks it allocates
    LinkHealth& m_health;
    // The private record of this side's blocks, by 16-byte granule of the area.
    uint64_t m_granules = 0;
    uint64_t m_words = 0;
    uint64_t m_summaryWords = 0;
    std::atomic<uint64_t>* m_covered = nullptr;  // granules covered by a block in the record
    std::atomic<uint64_t>* m_summary = nullptr;  // per covered word: any bit set in it
    uint64_t* m_starts = nullptr;                 // granules where a block in the record starts
    uint32_t* m_ownGranules = nullptr;            // per start: the block's size in granules
    uint64_t m_maxOwnGranules = 0;
};

class ShareMEMReceiver : public Thread {
public:
    ShareMEMReceiver(SegHeader* header, char* base, int ring, const RingDesc& desc,
                     const ShareMEMBuffer::ReceiveCallback& callback)
        : Thread("ShareMEMRecv", 64, 0, 0),
          m_header(header),
          m_base(base),
          m_ring(ring),
          m_desc(desc),
          m_callback(callback),
          m_copy(desc.slotSize ? desc.slotSize : 1) {}
    ~ShareMEMReceiver() override { destroyThread(); }

    void threadProc() override {
        RingState& st = m_header->state[m_ring];
        while (looping()) {
            // The destructor posts to end the wait at once. After each wake-up (or time-out) every
            // record there is taken: a writer that died between storing a record and posting leaves
            // no record behind.
            struct timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += 1;
            sem_clockwait(&st.items, CLOCK_MONOTONIC, &deadline);
            while (looping() && takeOne(st)) {
            }
        }
    }

private:
    // Takes the next record out of the ring, if there is one, and hands it on. The record is
    // copied out and its slot freed before the callback runs: the peer cannot change a record
    // while it is being read, and a record is never handed on twice (also not to a process
    // that takes this side over after this one died in the callback).
    bool takeOne(RingState& st) {
        // The layout checked at open, not what the shared header says now.
        const RingDesc& d = m_desc;
        const uint64_t head = st.head.load(std::memory_order_relaxed);
        if (head == st.tail.load(std::memory_order_acquire)) return false;  // nothing there
        const char* slot = m_base + d.offset + (head % d.count) * d.stride;
        uint32_t length = 0;
        std::memcpy(&length, slot, sizeof length);
        const bool fits = length <= d.slotSize;
        if (fits && length) std::memcpy(m_copy.data(), slot + sizeof(uint32_t), length);
        st.head.store(head + 1, std::memory_order_release);
        if (!fits) {
            logerror("ShareMEMBuffer: record of %u bytes in a %u-byte slot; skipped\r\n", length,
                     d.slotSize);
            return true;
        }
        try {
            m_callback(m_copy.data(), int(length));
        } catch (...) {
            logerror("ShareMEMBuffer: the receive callback threw an exception\r\n");
        }
        return true;
    }

    SegHeader* m_header;
    char* m_base;
    int m_ring;
    RingDesc m_desc;
    ShareMEMBuffer::ReceiveCallback m_callback;
    std::vector<char> m_copy;  // the record being handed on
};

struct ShareMEMBuffer::Impl {
    std::string sysName;
    void* base = MAP_FAILED;
    uint64_t size = 0;
    SegHeader* header = nullptr;
    char* data = nullptr;
    int side = 0;
    bool created = false;
    RingDesc rings[2];  // the layout checked at open
    LinkHealth health;
    SharedAreaAllocator* allocator = nullptr;
    ShareMEMReceiver* receiver = nullptr;
};

ShareMEMBuffer::ShareMEMBuffer(Impl* impl) : m_impl(impl) {}

namespace {

// Maps the segment: at `wanted` (never replacing a mapping), anywhere when null, or at the first
// free candidate below 4 GiB. MAP_FAILED when no address could be had.
void* mapSegment(int fd, uint64_t total, void* wanted, bool below4G) {
    const int prot = PROT_READ | PROT_WRITE;
    if (!below4G) {
        const int flags = MAP_SHARED | (wanted ? MAP_FIXED_NOREPLACE : 0);
        void* base = ::mmap(wanted, total, prot, flags, fd, 0);
        if (base != MAP_FAILED && wanted && base != wanted) {
            ::munmap(base, total);  // a kernel that took the address as a hint only
            return MAP_FAILED;
        }
        return base;
    }
    // Candidates from 512 MiB up, then from 16 MiB up to there: clear of the program image and the
    // start of its heap in a process of either kind.
    const uint64_t step = align(total, 16ull << 20);
    const uint64_t ranges[2][2] = {{512ull << 20, k4G}, {16ull << 20, 512ull << 20}};
    for (const auto& r : ranges) {
        for (uint64_t at = r[0]; at + total <= r[1] && at + total <= k4G; at += step) {
            void* want = reinterpret_cast<void*>(uintptr_t(at));
            void* base = ::mmap(want, total, prot, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
            if (base == want) return base;
            if (base != MAP_FAILED) ::munmap(base, total);
        }
    }
    return MAP_FAILED;
}

ShareMEMBuffer* failWith(std::string* error, const char* name, const std::string& why) {
    logerror("ShareMEMBuffer: %s: %s\r\n", name ? name : "(null)", why.c_str());
    if (error) *error = why;
    return nullptr;
}

}  // namespace

ShareMEMBuffer* ShareMEMBuffer::open(const char* name, int sendCount, int sendSize, int recvCount,
                                     int recvSize, int dataSize, void* baseAddress,
                                     const ReceiveCallback& onReceive, std::string* error) {
    return openLink(name, sendCount, sendSize, recvCount, recvSize, dataSize, baseAddress, false, 0,
                    onReceive, error);
}

ShareMEMBuffer* ShareMEMBuffer::create(const char* name, int sendCount, int sendSize, int recvCount,
                                       int recvSize, int dataSize, void* baseAddress,
                                       const ReceiveCallback& onReceive, std::string* error) {
    return openLink(name, sendCount, sendSize, recvCount, recvSize, dataSize, baseAddress, false, 1,
                    onReceive, error);
}

ShareMEMBuffer* ShareMEMBuffer::createBelow4G(const char* name, int sendCount, int sendSize,
                                              int recvCount, int recvSize, int dataSize,
                                              const ReceiveCallback& onReceive,
                                              std::string* error) {
    return openLink(name, sendCount, sendSize, recvCount, recvSize, dataSize, nullptr, true, 1,
                    onReceive, error);
}

ShareMEMBuffer* ShareMEMBuffer::attach(const char* name, int sendCount, int sendSize, int recvCount,
                                       int recvSize, int dataSize, void* baseAddress,
                                       const ReceiveCallback& onReceive, std::string* error) {
    return openLink(name, sendCount, sendSize, recvCount, recvSize, dataSize, baseAddress, false, 2,
                    onReceive, error);
}

// One way in for every kind of open.
ShareMEMBuffer* ShareMEMBuffer::openLink(const char* name, int sendCount, int sendSize,
                                         int recvCount, int recvSize, int dataSize,
                                         void* baseAddress, bool below4G, int modeNumber,
                                         const ReceiveCallback& onReceive, std::string* error) {
    const OpenMode mode = OpenMode(modeNumber);
    if (!name || !*name) return failWith(error, name, "no name given");
    Layout layout;
    if (!computeLayout(sendCount, sendSize, recvCount, recvSize, dataSize, layout))
        return failWith(error, name, "bad sizes");
    const uint64_t total = layout.total;
    if (below4G && total > k4G / 2) return failWith(error, name, "too large to map below 4 GiB");
    try {
        const std::string sys = ShareMEMBuffer::systemName(name);
        bool created = false;
        int fd = -1;
        if (mode != OpenMode::AttachOnly) {
            fd = ::shm_open(sys.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                created = true;
            } else if (errno != EEXIST) {
                return failWith(error, name,
                                std::string("cannot create the segment: ") + std::strerror(errno));
            } else if (mode == OpenMode::CreateOnly) {
                return failWith(error, name, "the name exists already");
            }
        }
        if (created) {
            // Reserve every page now: on a full /dev/shm the creation fails here instead of a later
            // access to the memory raising SIGBUS in either process.
            int rc = ::ftruncate(fd, off_t(total)) == 0 ? 0 : errno;
            if (rc == 0) rc = ::posix_fallocate(fd, 0, off_t(total));
            if (rc != 0) {
                ::close(fd);
                ::shm_unlink(sys.c_str());
                char text[160];
                std::snprintf(text, sizeof text, "cannot reserve %llu bytes in /dev/shm: %s",
                              static_cast<unsigned long long>(total), std::strerror(rc));
                return failWith(error, name, text);
            }
        } else {
            fd = ::shm_open(sys.c_str(), O_RDWR | O_CLOEXEC, 0600);
            if (fd < 0)
                return failWith(error, name,
                                std::string("cannot open the segment: ") + std::strerror(errno));
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                return failWith(error, name, "cannot read the segment's owner");
            }
            // A segment another user planted (or one open to others) is never used: they could read
            // or forge the records.
            const std::string foreign = foreignReason(st);
            if (!foreign.empty()) {
                ::close(fd);
                return failWith(error, name, "refused: the segment " + foreign);
            }
            // The creator may still be sizing it.
            const uint64_t end = Time::getCurrentMilliSecond() + kOpenWaitMs;
            while (::fstat(fd, &st) == 0 && st.st_size == 0 && Time::getCurrentMilliSecond() < end)
                Thread::sleep(1);
            if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) != total) {
                ::close(fd);
                return failWith(error, name, "the segment exists with another layout");
            }
        }

        void* base = mapSegment(fd, total, baseAddress, below4G);
        ::close(fd);
        if (base == MAP_FAILED) {
            if (created) ::shm_unlink(sys.c_str());
            char text[96];
            if (below4G)
                std::snprintf(text, sizeof text, "no free address below 4 GiB");
            else
                std::snprintf(text, sizeof text, "cannot map at %p (taken)", baseAddress);
            return failWith(error, name, text);
        }
        auto* header = static_cast<SegHeader*>(base);
        char* data = static_cast<char*>(base) + layout.dataOffset;

        auto fail = [&](const char* why) -> ShareMEMBuffer* {
            ::munmap(base, total);
            if (created) ::shm_unlink(sys.c_str());
            return failWith(error, name, why);
        };

        if (created) {
            std::memset(static_cast<void*>(header), 0, sizeof(SegHeader));
            header->magic = kMagic;
            header->version = kVersion;
            header->totalSize = total;
            header->rings[0] = layout.rings[0];
            header->rings[1] = layout.rings[1];
            header->dataOffset = layout.dataOffset;
            header->dataSize = layout.areaSize;
            if (!initSharedMutex(&header->allocLock)) return fail("cannot set up the locks");
            for (RingState& s : header->state) {
                if (!initSharedMutex(&s.writeLock) || sem_init(&s.items, 1, 0) != 0)
                    return fail("cannot set up the locks");
            }
            if (layout.areaSize >= kBlockHeader + 16) {
                auto* first = reinterpret_cast<BlockHeader*>(data);
                first->size = layout.areaSize;
                first->nextFree = kNone;
                first->magic = kBlockMagic;
                first->isFree = 1;
                header->freeHead = 0;
            } else {
                header->freeHead = kNone;
            }
            header->usedBytes = 0;
            header->sidePid[0].store(int32_t(getpid()));
            // Published last: a peer uses nothing before it sees this.
            header->ready.store(1, std::memory_order_release);
        } else {
            const uint64_t end = Time::getCurrentMilliSecond() + kOpenWaitMs;
            while (header->ready.load(std::memory_order_acquire) != 1 &&
                   Time::getCurrentMilliSecond() < end)
                Thread::sleep(1);
            bool same = header->ready.load(std::memory_order_acquire) == 1 &&
                        header->magic == kMagic && header->version == kVersion &&
                        header->totalSize == total && header->dataOffset == layout.dataOffset &&
                        header->dataSize == layout.areaSize;
            for (int r = 0; same && r < 2; ++r)
                same = header->rings[r].count == layout.rings[r].count &&
                       header->rings[r].slotSize == layout.rings[r].slotSize &&
                       header->rings[r].offset == layout.rings[r].offset &&
                       header->rings[r].stride == layout.rings[r].stride;
            if (!same) return fail("the segment exists with another layout");
        }

        // Claim a side: the creator has side 0; a peer takes a free one, or one whose process has
        // ended.
        const int32_t self = int32_t(getpid());
        int side = created ? 0 : -1;
        for (int s = 0; s < 2 && side < 0; ++s) {
            int32_t holder = header->sidePid[s].load();
            if (holder == 0 || !processAlive(holder)) {
                if (header->sidePid[s].compare_exchange_strong(holder, self)) side = s;
            }
        }
        if (side < 0) return fail("both sides are in use");

        auto* impl = new Impl;
        impl->sysName = sys;
        impl->base = base;
        impl->size = total;
        impl->header = header;
        impl->data = data;
        impl->side = side;
        impl->created = created;
        impl->rings[0] = layout.rings[0];
        impl->rings[1] = layout.rings[1];
        impl->allocator = new SharedAreaAllocator(header, data, layout.areaSize, side, impl->health);
        // Side 0 receives what side 1 writes (ring 1), and the other way round.
        impl->receiver = new ShareMEMReceiver(header, static_cast<char*>(base), 1 - side,
                                              layout.rings[1 - side], onReceive);
        auto* link = new ShareMEMBuffer(impl);
        if (!impl->receiver->createThread()) {
            delete link;
            return failWith(error, name, "cannot start the receive thread");
        }
        return link;
    } catch (...) {
        return failWith(error, name, "out of memory");
    }
}

ShareMEMBuffer::~ShareMEMBuffer() {
    // Wake the receiver at once; a spare count only makes a later receiver look at an empty ring
    // once.
    m_impl->receiver->cancelThread();
    sem_post(&m_impl->header->state[1 - m_impl->side].items);
    delete m_impl->receiver;
    delete m_impl->allocator;
    int32_t self = int32_t(getpid());
    m_impl->header->sidePid[m_impl->side].compare_exchange_strong(self, 0);
    ::munmap(m_impl->base, m_impl->size);
    if (m_impl->created) ::shm_unlink(m_impl->sysName.c_str());
    delete m_impl;
}

int ShareMEMBuffer::write(void* record, int length) {
    if (!record || length < 0) return 0;
    SegHeader* h = m_impl->header;
    const int ring = m_impl->side;  // side 0 writes ring 0, side 1 ring 1
    const RingDesc& d = m_impl->rings[ring];
    if (uint32_t(length) > d.slotSize) return 0;
    RingState& st = h->state[ring];
    // A writer that died holding the lock left at most a slot written past the tail, which the next
    // record overwrites: nothing to repair.
    if (!lockShared(m_impl->health, &st.writeLock, "ring")) return 0;
    const uint64_t tail = st.tail.load(std::memory_order_relaxed);
    if (tail - st.head.load(std::memory_order_acquire) >= d.count) {
        pthread_mutex_unlock(&st.writeLock);
        return 0;  // full
    }
    char* slot = static_cast<char*>(m_impl->base) + d.offset + (tail % d.count) * d.stride;
    const uint32_t n = uint32_t(length);
    std::memcpy(slot, &n, sizeof n);
    if (n) std::memcpy(slot + sizeof n, record, n);
    peerRelease(h);
    st.tail.store(tail + 1, std::memory_order_release);
    pthread_mutex_unlock(&st.writeLock);
    sem_post(&st.items);
    return 1;
}

IMallcFreeMemObjcPtr* ShareMEMBuffer::getMallckFreeObjcPtr() { return m_impl->allocator; }
void* ShareMEMBuffer::getShareStartMemBuffer() { return m_impl->data; }
uint32_t ShareMEMBuffer::getShareMemSize() const { return m_impl->allocator->size(); }
int ShareMEMBuffer::side() const { return m_impl->side; }
void* ShareMEMBuffer::baseAddress() const { return m_impl->base; }

void* ShareMEMBuffer::fromAddress(uint64_t address, uint64_t length) const {
    const uint64_t start = reinterpret_cast<uintptr_t>(m_impl->data);
    if (address < start) return nullptr;
    return m_impl->allocator->range(address - start, length);
}

void* ShareMEMBuffer::blockAt(uint64_t address, uint64_t length) const {
    const uint64_t start = reinterpret_cast<uintptr_t>(m_impl->data);
    if (address < start) return nullptr;
    return m_impl->allocator->range(address - start, length, true);
}

void* ShareMEMBuffer::peerBlockAt(uint64_t address, uint64_t length) const {
    const uint64_t start = reinterpret_cast<uintptr_t>(m_impl->data);
    if (address < start) return nullptr;
    return m_impl->allocator->peerBlock(address - start, length);
}

bool ShareMEMBuffer::broken() const { return m_impl->health.broken.load(std::memory_order_acquire); }

void ShareMEMBuffer::setLockTimeout(int ms) {
    m_impl->health.lockTimeoutMs.store(ms > 0 ? ms : kDefaultLockTimeoutMs);
}

uint32_t ShareMEMBuffer::toAddress(const void* p) const {
    const uint64_t start = reinterpret_cast<uintptr_t>(m_impl->data);
    const uint64_t at = reinterpret_cast<uintptr_t>(p);
    if (at < start || at - start >= m_impl->allocator->size() ||
        start + m_impl->allocator->size() > k4G)
        return 0;
    return uint32_t(at);
}

uint64_t ShareMEMBuffer::bytesInUse() const { return m_impl->allocator->bytesInUse(); }

bool ShareMEMBuffer::parseBaseAddress(const char* text, void*& base) {
    if (!text || !*text) return false;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + uint64_t(*p - '0');
        if (value >= k4G) return false;  // checked at every digit: no overflow
    }
    if (value == 0 || value % kPage != 0) return false;
    base = reinterpret_cast<void*>(uintptr_t(value));
    return true;
}

namespace {
pthread_mutex_t* lockForTest(SegHeader* h, int side, int which) {
    switch (which) {
    case 0:
        return &h->allocLock;
    case 1:
        return &h->state[side].writeLock;
    default:
        return &h->state[1 - side].writeLock;
    }
}
}  // namespace

void ShareMEMBuffer::holdLockForTest(int which) {
    pthread_mutex_lock(lockForTest(m_impl->header, m_impl->side, which));
}

void ShareMEMBuffer::forgeLockOwnerForTest(int which, int32_t owner) {
    // glibc keeps the owner's thread id in the mutex's first word: a made-up one that no thread
    // of any process has, and that no robust list names, so no one ever reports it dead.
    auto* word = reinterpret_cast<std::atomic<int32_t>*>(lockForTest(m_impl->header, m_impl->side, which));
    word->store(owner);
}

uint64_t ShareMEMBuffer::lockWaitsTimedOutForTest() const {
    return m_impl->health.timedOutWaits.load(std::memory_order_relaxed);
}

std::string ShareMEMBuffer::systemName(const char* name) {
    if (!name) name = "";
    const std::string out = percentEncodeName(name, std::strlen(name));
    std::string full = "/norix-" + std::to_string(unsigned(getuid())) + "-shm-" + out;
    if (full.size() > 200)
        full = "/norix-" + std::to_string(unsigned(getuid())) + "-shm-sha1-" +
               Sha1::hexOf(name, std::strlen(name));
    return full;
}

bool ShareMEMBuffer::unlink(const char* name) {
    if (!name || !*name) return false;
    return ::shm_unlink(systemName(name).c_str()) == 0;
}

}  // namespace Base
}  // namespace Ostrel
