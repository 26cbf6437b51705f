#include "Base/ShareMEMBuffer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
constexpr uint32_t kVersion = 3;
constexpr int kMaxCount = 1 << 20;
constexpr int kMaxSlot = 16 << 20;
constexpr int kOpenWaitMs = 2000;
constexpr uint64_t kMaxTotal = 4ull << 30;  // the whole segment
constexpr uint64_t k4G = 1ull << 32;
constexpr uint64_t kPage = 4096;
// The data area's allocation unit: every block starts on one and covers whole ones.
constexpr uint64_t kGranule = 64;
// The most blocks one side may have handed out at once; also the size of each free ring, so that
// an honest peer always finds room for a free.
constexpr uint32_t kMaxBlocks = 65536;
// Side 1's part of the data area: one in kPeerShare bytes.
constexpr uint64_t kPeerShare = 16;
// How long the receive thread sleeps at most before it looks at its ring again.
constexpr int kIdleWaitMs = 200;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared atomics must be lock-free");

struct RingDesc {
    uint32_t count;
    uint32_t slotSize;
    uint64_t offset;  // of the first slot, from the segment start
    uint64_t stride;  // bytes per slot: length word + slot size, rounded to 8
};

// The words of one ring (or free ring) that its writing side alone writes.
struct alignas(64) WriterWords {
    std::atomic<uint64_t> head;  // entries published so far
    std::atomic<uint32_t> wake;  // futex word: bumped when the reader was seen asleep
    uint32_t unused;
};
// The words its reading side alone writes.
struct alignas(64) ReaderWords {
    std::atomic<uint64_t> tail;      // entries taken so far
    std::atomic<uint32_t> sleeping;  // 1 while the reader is about to sleep or sleeps
    uint32_t unused;
};
struct RingWords {
    WriterWords writer;
    ReaderWords reader;
};

// Written once by the creator before `ready`; nothing in it is read by the creator afterwards, and
// the other side reads it only while it attaches (against the sizes it was given itself).
struct SegHeader {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> ready;  // stored last by the creator, with release order
    uint32_t freeCount;           // entries per free ring
    uint64_t totalSize;
    RingDesc rings[2];
    uint64_t dataOffset;
    uint64_t dataSize;
    uint64_t split;          // side 0 allocates in [0, split) of the area, side 1 in [split, dataSize)
    uint64_t freeOffset[2];  // of each free ring's entries, from the segment start
    std::atomic<int32_t> sidePid[2];
    uint32_t unused[2];
    // ring[s]: records side s writes and side 1 - s reads.
    RingWords ring[2];
    // frees[s]: area offsets of blocks of side 1 - s that side s is done with (u32 entries).
    RingWords frees[2];
};

uint64_t align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

bool processAlive(int32_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// The futex calls on a word of the segment. The kernel reads the word and nothing else: a value
// the peer writes there can only end a wait early.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int ms) {
    struct timespec rel;
    rel.tv_sec = ms / 1000;
    rel.tv_nsec = long(ms % 1000) * 1000000L;
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &rel, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The segment's layout for the sizes asked for.
struct Layout {
    RingDesc rings[2];
    uint64_t freeOffset[2];
    uint32_t freeCount;
    uint64_t dataOffset;
    uint64_t areaSize;
    uint64_t split;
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
    out.areaSize = uint64_t(dataSize) / kGranule * kGranule;
    // Side 1 (the worker) allocates only small notices: it gets a sixteenth, side 0 the rest.
    out.split = out.areaSize - out.areaSize / kPeerShare / kGranule * kGranule;
    const uint64_t granules = std::max<uint64_t>(out.split, out.areaSize - out.split) / kGranule;
    out.freeCount = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(kMaxBlocks, granules)));
    for (int s = 0; s < 2; ++s) {
        out.freeOffset[s] = at;
        at = align(at + uint64_t(out.freeCount) * sizeof(uint32_t), 64);
    }
    out.dataOffset = align(at, kPage);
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
// happens before the peer reads it, and a block the peer is done with (a free record) is handed
// out again by a later allocation in this process. ThreadSanitizer sees one process only, so that
// edge through the peer is declared to it: each ring write and each free record releases the
// segment, and each record taken and each free record drained acquires it. Nothing is done in
// other builds.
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

// True for 1, 2, 4, 8, ...: counts that are logged (once per power of two).
bool logWorthy(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

// What this process knows of the link's health, beside the shared memory (which the peer can
// write and so never holds it).
struct LinkHealth {
    std::atomic<bool> broken{false};
    std::atomic<uint64_t> refusedFrees{0};
    std::atomic<uint64_t> droppedFrees{0};

    // The peer wrote an index that no honest peer writes: the link is given up for good.
    void breakLink(const char* why) {
        if (!broken.exchange(true))
            logerror("ShareMEMBuffer: %s; the link is broken\r\n", why);
    }
};

// One direction of records or frees, as one side sees it: the shared words, the entries, and the
// side's own index kept in private memory (never read back from the segment, where the peer could
// have changed it).
struct RingView {
    RingWords* words = nullptr;
    char* entries = nullptr;
    uint32_t count = 0;
    uint64_t stride = 0;
    uint64_t own = 0;  // head when this side writes the ring, tail when it reads it
};

// The data area's allocator of one side. The side allocates only in its own part of the area, and
// everything it knows of its blocks lives in this process's memory: by granule of its part, where
// each block starts and how long it is, which blocks are free (segregated by size class into
// lists, with a tag at each free block's last granule so that neighbours merge), and a bitmap of
// block starts. Nothing of it is in the segment.
//
// A block of the peer's part is never freed here: free() sends its address to the peer in a free
// record, and the peer frees it in its own books. Free records of the peer, naming blocks of this
// side, are drained here (before each allocation, by bytesInUse and by the receive thread): an
// address that is not the start of a block this side handed out and has not taken back is
// refused, counted and logged once per power of two.
class SharedAreaAllocator : public IMallcFreeMemObjcPtr {
public:
    SharedAreaAllocator(char* segment, char* data, uint64_t areaSize, uint64_t split, int side,
                        RingView outFrees, RingView inFrees, LinkHealth& health)
        : m_segment(segment),
          m_data(data),
          m_areaSize(areaSize),
          m_side(side),
          m_out(outFrees),
          m_in(inFrees),
          m_health(health) {
        m_ownBegin = side == 0 ? 0 : split;
        m_ownEnd = side == 0 ? split : areaSize;
        m_peerBegin = side == 0 ? split : 0;
        m_peerEnd = side == 0 ? areaSize : split;
        m_n = (m_ownEnd - m_ownBegin) / kGranule;
        // The peer must always find room to give a block back: never more out than its free ring holds.
        m_maxBlocks = std::min<uint64_t>(m_n, inFrees.count);
        const size_t n = m_n ? size_t(m_n) : 1;
        // Zeroed pages straight from the system: untouched granules cost no memory.
        m_len = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
        m_bytes = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
        m_tail = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
        m_next = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
        m_prev = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
        m_state = static_cast<uint8_t*>(std::calloc(n, 1));
        m_starts = static_cast<uint64_t*>(std::calloc((n + 63) / 64, sizeof(uint64_t)));
        if (!m_len || !m_bytes || !m_tail || !m_next || !m_prev || !m_state || !m_starts) {
            release();
            throw std::bad_alloc();
        }
        for (uint32_t& b : m_bins) b = kNil;
        if (m_n) insertFree(0, uint32_t(m_n));
    }
    ~SharedAreaAllocator() override { release(); }
    SharedAreaAllocator(const SharedAreaAllocator&) = delete;
    SharedAreaAllocator& operator=(const SharedAreaAllocator&) = delete;

    void* malloc(unsigned size, unsigned& got) override {
        got = 0;
        const uint64_t need = (uint64_t(size == 0 ? 1 : size) + kGranule - 1) / kGranule;
        if (need > m_n || m_health.broken.load(std::memory_order_acquire)) return nullptr;
        std::lock_guard<std::mutex> guard(m_lock);
        drainLocked();
        if (m_blocks >= m_maxBlocks) return nullptr;
        const uint32_t g = take(uint32_t(need));
        if (g == kNil) return nullptr;
        ++m_blocks;
        m_used += need * kGranule;
        // What the caller may use: the size asked for, to 16 bytes (the rest of the last granule
        // is nobody's).
        m_bytes[g] = uint32_t((uint64_t(size == 0 ? 1 : size) + 15) / 16 * 16);
        got = m_bytes[g];
        return m_data + m_ownBegin + uint64_t(g) * kGranule;
    }

    void free(void* p) override {
        if (!p) return;
        const char* c = static_cast<const char*>(p);
        if (c < m_data || c >= m_data + m_areaSize) {
            logerror("ShareMEMBuffer: free of %p, outside the data area; ignored\r\n", p);
            return;
        }
        const uint64_t off = uint64_t(c - m_data);
        if (off >= m_ownBegin && off < m_ownEnd) {
            std::lock_guard<std::mutex> guard(m_lock);
            freeOwnLocked(off, "this process");
            return;
        }
        sendFree(off);
    }

    // The pointer for [offset, offset + length) of the area: in this side's part, when the range
    // lies inside one block handed out now (atStart: and begins where it begins); in the peer's
    // part, when it lies inside that part (what the peer handed out is its own to know).
    void* range(uint64_t offset, uint64_t length, bool atStart, bool peerOnly) {
        if (m_health.broken.load(std::memory_order_acquire)) return nullptr;
        if (offset > m_areaSize || length > m_areaSize - offset) return nullptr;
        if (offset >= m_peerBegin && offset < m_peerEnd) {
            if (length > m_peerEnd - offset) return nullptr;
            return m_data + offset;
        }
        if (peerOnly || offset < m_ownBegin || offset >= m_ownEnd) return nullptr;
        std::lock_guard<std::mutex> guard(m_lock);
        drainLocked();
        const uint64_t g = (offset - m_ownBegin) / kGranule;
        const uint64_t s = startAtOrBefore(g);
        if (s == kNil || m_state[s] != kUsed) return nullptr;
        const uint64_t begin = m_ownBegin + s * kGranule;
        const uint64_t end = begin + m_bytes[s];
        if ((atStart && offset != begin) || length > end - offset) return nullptr;
        return m_data + offset;
    }

    // Takes the peer's free records naming this side's blocks.
    void drain() {
        std::lock_guard<std::mutex> guard(m_lock);
        drainLocked();
    }

    uint64_t bytesInUse() {
        std::lock_guard<std::mutex> guard(m_lock);
        drainLocked();
        return m_used;
    }

    uint32_t size() const { return uint32_t(m_areaSize); }
    uint64_t split() const { return m_side == 0 ? m_ownEnd : m_ownBegin; }
    std::mutex& lockForTest() { return m_lock; }
    std::mutex& freeLockForTest() { return m_outLock; }

private:
    static constexpr uint32_t kNil = 0xFFFFFFFFu;
    enum : uint8_t { kNone = 0, kFree = 1, kUsed = 2 };

    static unsigned classOf(uint32_t n) { return 31u - unsigned(__builtin_clz(n)); }

    void setStart(uint32_t g, bool on) {
        if (on)
            m_starts[g / 64] |= 1ull << (g % 64);
        else
            m_starts[g / 64] &= ~(1ull << (g % 64));
    }

    void insertFree(uint32_t g, uint32_t n) {
        m_len[g] = n;
        m_state[g] = kFree;
        m_tail[g + n - 1] = n;
        setStart(g, true);
        const unsigned b = classOf(n);
        m_prev[g] = kNil;
        m_next[g] = m_bins[b];
        if (m_bins[b] != kNil) m_prev[m_bins[b]] = g;
        m_bins[b] = g;
        m_binMask |= 1u << b;
    }

    // Takes free block g off its list; it stays a block start until the caller changes it.
    void unlinkFree(uint32_t g) {
        const uint32_t n = m_len[g];
        const unsigned b = classOf(n);
        if (m_prev[g] != kNil)
            m_next[m_prev[g]] = m_next[g];
        else
            m_bins[b] = m_next[g];
        if (m_next[g] != kNil) m_prev[m_next[g]] = m_prev[g];
        if (m_bins[b] == kNil) m_binMask &= ~(1u << b);
        m_tail[g + n - 1] = 0;
    }

    void clearStart(uint32_t g) {
        m_len[g] = 0;
        m_state[g] = kNone;
        setStart(g, false);
    }

    // A block of `need` granules, split off the front of a free one; kNil when none is large
    // enough. Its own size class is searched for a fit first (a few entries), then the first block
    // of any larger class fits whole.
    uint32_t take(uint32_t need) {
        const unsigned c = classOf(need);
        uint32_t g = kNil;
        int looked = 0;
        for (uint32_t x = m_bins[c]; x != kNil && looked < 8; x = m_next[x], ++looked)
            if (m_len[x] >= need) {
                g = x;
                break;
            }
        if (g == kNil) {
            const uint32_t larger = c >= 31 ? 0 : m_binMask & ~((2u << c) - 1);
            if (!larger) return kNil;
            g = m_bins[__builtin_ctz(larger)];
        }
        const uint32_t n = m_len[g];
        unlinkFree(g);
        if (n > need) insertFree(g + need, n - need);
        m_len[g] = need;
        m_state[g] = kUsed;
        return g;
    }

    // Frees the block that starts at area offset off, when this side handed it out and has not
    // taken it back; else the free is refused (who: whose free it was, for the log).
    void freeOwnLocked(uint64_t off, const char* who) {
        const uint64_t rel = off - m_ownBegin;
        const uint32_t g = uint32_t(rel / kGranule);
        if (off < m_ownBegin || off >= m_ownEnd || rel % kGranule != 0 || m_state[g] != kUsed) {
            const uint64_t n = m_health.refusedFrees.fetch_add(1, std::memory_order_relaxed) + 1;
            if (logWorthy(n))
                logerror("ShareMEMBuffer: free of area offset %llu by %s, which is no block handed "
                         "out; refused (%llu so far)\r\n",
                         static_cast<unsigned long long>(off), who, static_cast<unsigned long long>(n));
            return;
        }
        uint32_t start = g;
        uint32_t n = m_len[g];
        --m_blocks;
        m_used -= uint64_t(n) * kGranule;
        clearStart(g);
        const uint32_t right = start + n;
        if (right < m_n && m_state[right] == kFree) {
            const uint32_t rn = m_len[right];
            unlinkFree(right);
            clearStart(right);
            n += rn;
        }
        if (start > 0 && m_tail[start - 1] != 0) {
            const uint32_t ln = m_tail[start - 1];
            const uint32_t left = start - ln;
            unlinkFree(left);
            clearStart(left);
            start = left;
            n += ln;
        }
        insertFree(start, n);
    }

    // The block start at or before granule g (blocks, free and used, tile the part).
    uint64_t startAtOrBefore(uint64_t g) const {
        uint64_t w = g / 64;
        uint64_t bits = m_starts[w] & (~0ull >> (63 - g % 64));
        for (;;) {
            if (bits) return w * 64 + 63 - uint64_t(__builtin_clzll(bits));
            if (w == 0) return kNil;
            bits = m_starts[--w];
        }
    }

    // The peer's free records: its head read once and checked against the ring's size, each
    // entry read once and checked against this side's books.
    void drainLocked() {
        if (m_health.broken.load(std::memory_order_acquire)) return;
        const uint64_t head = m_in.words->writer.head.load(std::memory_order_acquire);
        const uint64_t waiting = head - m_in.own;
        if (waiting == 0) return;
        if (waiting > m_in.count) {
            m_health.breakLink("the peer's free ring claims more entries than it holds");
            return;
        }
        peerAcquire(m_segment);
        for (uint64_t i = m_in.own; i != head; ++i) {
            uint32_t entry;
            std::memcpy(&entry, m_in.entries + (i % m_in.count) * sizeof(uint32_t), sizeof entry);
            freeOwnLocked(entry, "the peer");
        }
        m_in.own = head;
        m_in.words->reader.tail.store(head, std::memory_order_release);
    }

public:
    // Tells the peer that this side is done with a block of the peer's part.
    void sendFree(uint64_t off) {
        if (m_health.broken.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> guard(m_outLock);
        const uint64_t tail = m_out.words->reader.tail.load(std::memory_order_acquire);
        const uint64_t used = m_out.own - tail;
        if (used > m_out.count) {
            m_health.breakLink("the peer's read index of the free ring is out of range");
            return;
        }
        if (used == m_out.count) {
            // Only a peer that takes no frees fills it (an honest one never has more blocks out).
            const uint64_t n = m_health.droppedFrees.fetch_add(1, std::memory_order_relaxed) + 1;
            if (logWorthy(n))
                logerror("ShareMEMBuffer: the peer takes no frees; %llu dropped\r\n",
                         static_cast<unsigned long long>(n));
            return;
        }
        const uint32_t entry = uint32_t(off);
        std::memcpy(m_out.entries + (m_out.own % m_out.count) * sizeof(uint32_t), &entry, sizeof entry);
        ++m_out.own;
        peerRelease(m_segment);
        m_out.words->writer.head.store(m_out.own, std::memory_order_release);
    }

private:
    void release() {
        std::free(m_len);
        std::free(m_bytes);
        std::free(m_tail);
        std::free(m_next);
        std::free(m_prev);
        std::free(m_state);
        std::free(m_starts);
    }

    char* m_segment;
    char* m_data;
    uint64_t m_areaSize;
    int m_side;
    uint64_t m_ownBegin = 0, m_ownEnd = 0, m_peerBegin = 0, m_peerEnd = 0;
    RingView m_out;  // frees this side sends (guarded by m_outLock)
    RingView m_in;   // frees the peer sends (guarded by m_lock)
    LinkHealth& m_health;
    std::mutex m_outLock;
    // Everything below is guarded by m_lock.
    std::mutex m_lock;
    uint64_t m_n = 0;  // granules in this side's part
    uint64_t m_maxBlocks = 0;
    uint64_t m_blocks = 0;
    uint64_t m_used = 0;
    uint32_t* m_len = nullptr;    // at each block start: its length in granules
    uint32_t* m_bytes = nullptr;  // at each block in use: the bytes its caller got
    uint32_t* m_tail = nullptr;   // at each free block's last granule: its length
    uint32_t* m_next = nullptr;   // free lists, at free block starts
    uint32_t* m_prev = nullptr;
    uint8_t* m_state = nullptr;   // at each block start: kFree or kUsed
    uint64_t* m_starts = nullptr; // a bit per granule where a block starts
    uint32_t m_bins[32];
    uint32_t m_binMask = 0;
};

// The receive thread: takes the records of the ring the peer writes, one copy each, and the
// peer's free records. It sleeps on the ring's futex word when there is nothing to take, at most
// kIdleWaitMs at a time.
class ShareMEMReceiver : public Thread {
public:
    ShareMEMReceiver(char* segment, RingView ring, uint32_t slotSize, SharedAreaAllocator* allocator,
                     LinkHealth& health, const ShareMEMBuffer::ReceiveCallback& callback)
        : Thread("ShareMEMRecv", 64, 0, 0),
          m_segment(segment),
          m_ring(ring),
          m_slotSize(slotSize),
          m_allocator(allocator),
          m_health(health),
          m_callback(callback),
          m_copy(slotSize ? slotSize : 1) {}
    ~ShareMEMReceiver() override { destroyThread(); }

    // Ends a sleep at once (the destructor's way to stop the thread). The word is the peer's; one
    // bump is one spurious wake-up for a receiver that shares it, nothing more.
    void wakeUp() {
        m_ring.words->writer.wake.fetch_add(1, std::memory_order_release);
        futexWake(&m_ring.words->writer.wake);
    }

    void threadProc() override {
        RingWords* w = m_ring.words;
        bool toldBroken = false;
        while (looping()) {
            const bool took = takeAll();
            if (m_allocator) m_allocator->drain();
            if (m_health.broken.load(std::memory_order_acquire) && !toldBroken) {
                // Once: the owner of the link learns that the peer broke it.
                toldBroken = true;
                call(nullptr, 0);
            }
            if (took) continue;
            w->reader.sleeping.store(1, std::memory_order_seq_cst);
            const uint32_t seen = w->writer.wake.load(std::memory_order_seq_cst);
            // A broken link takes nothing more: it only waits to be closed.
            const bool idle = m_health.broken.load(std::memory_order_acquire) ||
                              w->writer.head.load(std::memory_order_seq_cst) == m_ring.own;
            if (idle && looping()) futexWait(&w->writer.wake, seen, kIdleWaitMs);
            w->reader.sleeping.store(0, std::memory_order_relaxed);
        }
    }

private:
    // Takes every record there is now. The peer's head is read once and checked against the
    // ring's size; each record's length word is read once and checked against the slot, and the
    // record is copied out and its slot given back before anything looks at it.
    bool takeAll() {
        if (m_health.broken.load(std::memory_order_acquire)) return false;
        RingWords* w = m_ring.words;
        const uint64_t head = w->writer.head.load(std::memory_order_acquire);
        const uint64_t waiting = head - m_ring.own;
        if (waiting == 0) return false;
        if (waiting > m_ring.count) {
            m_health.breakLink("the peer's write index of its ring is out of range");
            return false;
        }
        peerAcquire(m_segment);
        for (uint64_t i = m_ring.own; i != head && looping(); ++i) {
            const char* slot = m_ring.entries + (i % m_ring.count) * m_ring.stride;
            uint32_t length = 0;
            std::memcpy(&length, slot, sizeof length);
            const bool fits = length <= m_slotSize;
            if (fits && length) std::memcpy(m_copy.data(), slot + sizeof(uint32_t), length);
            m_ring.own = i + 1;
            w->reader.tail.store(m_ring.own, std::memory_order_release);
            if (!fits) {
                const uint64_t n = ++m_skipped;
                if (logWorthy(n))
                    logerror("ShareMEMBuffer: record of %u bytes in a %u-byte slot; skipped (%llu so far)\r\n",
                             length, m_slotSize, static_cast<unsigned long long>(n));
                continue;
            }
            call(m_copy.data(), int(length));
        }
        return true;
    }

    void call(void* record, int length) {
        try {
            m_callback(record, length);
        } catch (...) {
            logerror("ShareMEMBuffer: the receive callback threw an exception\r\n");
        }
    }

    char* m_segment;
    RingView m_ring;
    uint32_t m_slotSize;
    SharedAreaAllocator* m_allocator;
    LinkHealth& m_health;
    ShareMEMBuffer::ReceiveCallback m_callback;
    std::vector<char> m_copy;  // the record being handed on
    uint64_t m_skipped = 0;    // records whose length word did not fit the slot
};

struct ShareMEMBuffer::Impl {
    std::string sysName;
    void* base = MAP_FAILED;
    uint64_t size = 0;
    SegHeader* header = nullptr;
    char* data = nullptr;
    uint64_t areaSize = 0;
    int side = 0;
    bool created = false;
    std::atomic<bool> unlinked{false};
    RingView send;      // the ring this side writes (send.own: its head)
    uint32_t sendSlot = 0;
    std::mutex writeLock;  // the threads of this side take turns at writing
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

RingView viewOf(RingWords* words, char* segment, uint64_t offset, uint32_t count, uint64_t stride) {
    RingView v;
    v.words = words;
    v.entries = segment + offset;
    v.count = count;
    v.stride = stride;
    return v;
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
            header->split = layout.split;
            header->freeCount = layout.freeCount;
            header->freeOffset[0] = layout.freeOffset[0];
            header->freeOffset[1] = layout.freeOffset[1];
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
                        header->dataSize == layout.areaSize && header->split == layout.split &&
                        header->freeCount == layout.freeCount &&
                        header->freeOffset[0] == layout.freeOffset[0] &&
                        header->freeOffset[1] == layout.freeOffset[1];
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

        char* segment = static_cast<char*>(base);
        auto* impl = new Impl;
        impl->sysName = sys;
        impl->base = base;
        impl->size = total;
        impl->header = header;
        impl->data = data;
        impl->areaSize = layout.areaSize;
        impl->side = side;
        impl->created = created;
        // Side s writes ring s and free ring s, and reads the other two. A side taken over from a
        // process that died goes on from the indices that process left.
        const int other = 1 - side;
        impl->send = viewOf(&header->ring[side], segment, layout.rings[side].offset,
                            layout.rings[side].count, layout.rings[side].stride);
        impl->send.own = header->ring[side].writer.head.load(std::memory_order_acquire);
        impl->sendSlot = layout.rings[side].slotSize;
        RingView recv = viewOf(&header->ring[other], segment, layout.rings[other].offset,
                               layout.rings[other].count, layout.rings[other].stride);
        recv.own = header->ring[other].reader.tail.load(std::memory_order_acquire);
        RingView outFrees = viewOf(&header->frees[side], segment, layout.freeOffset[side],
                                   layout.freeCount, sizeof(uint32_t));
        outFrees.own = header->frees[side].writer.head.load(std::memory_order_acquire);
        RingView inFrees = viewOf(&header->frees[other], segment, layout.freeOffset[other],
                                  layout.freeCount, sizeof(uint32_t));
        inFrees.own = header->frees[other].reader.tail.load(std::memory_order_acquire);
        impl->allocator = new SharedAreaAllocator(segment, data, layout.areaSize, layout.split, side,
                                                  outFrees, inFrees, impl->health);
        impl->receiver = new ShareMEMReceiver(segment, recv, layout.rings[other].slotSize,
                                              impl->allocator, impl->health, onReceive);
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
    m_impl->receiver->cancelThread();
    m_impl->receiver->wakeUp();
    delete m_impl->receiver;
    delete m_impl->allocator;
    int32_t self = int32_t(getpid());
    m_impl->header->sidePid[m_impl->side].compare_exchange_strong(self, 0);
    ::munmap(m_impl->base, m_impl->size);
    if (m_impl->created) unlinkName();
    delete m_impl;
}

bool ShareMEMBuffer::unlinkName() {
    if (!m_impl->created || m_impl->unlinked.exchange(true)) return false;
    return ::shm_unlink(m_impl->sysName.c_str()) == 0;
}

int ShareMEMBuffer::write(void* record, int length) {
    if (!record || length < 0) return 0;
    Impl& impl = *m_impl;
    if (uint32_t(length) > impl.sendSlot) return 0;
    if (impl.health.broken.load(std::memory_order_acquire)) return 0;
    RingView& ring = impl.send;
    RingWords* w = ring.words;
    {
        std::lock_guard<std::mutex> guard(impl.writeLock);
        const uint64_t head = ring.own;
        const uint64_t used = head - w->reader.tail.load(std::memory_order_acquire);
        if (used > ring.count) {
            impl.health.breakLink("the peer's read index of this side's ring is out of range");
            return 0;
        }
        if (used == ring.count) return 0;  // full
        char* slot = ring.entries + (head % ring.count) * ring.stride;
        const uint32_t n = uint32_t(length);
        std::memcpy(slot, &n, sizeof n);
        if (n) std::memcpy(slot + sizeof n, record, n);
        ring.own = head + 1;
        peerRelease(impl.header);
        w->writer.head.store(head + 1, std::memory_order_release);
    }
    // A reader about to sleep or asleep is woken; a busy one costs nothing here.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (w->reader.sleeping.load(std::memory_order_relaxed) != 0) {
        w->writer.wake.fetch_add(1, std::memory_order_release);
        futexWake(&w->writer.wake);
    }
    return 1;
}

IMallcFreeMemObjcPtr* ShareMEMBuffer::getMallckFreeObjcPtr() { return m_impl->allocator; }
void* ShareMEMBuffer::getShareStartMemBuffer() { return m_impl->data; }
uint32_t ShareMEMBuffer::getShareMemSize() const { return m_impl->allocator->size(); }
int ShareMEMBuffer::side() const { return m_impl->side; }
void* ShareMEMBuffer::baseAddress() const { return m_impl->base; }

namespace {
// The area offset of an address, when it is at or past the area's start.
bool areaOffset(const char* data, uint64_t address, uint64_t& offset) {
    const uint64_t start = reinterpret_cast<uintptr_t>(data);
    if (address < start) return false;
    offset = address - start;
    return true;
}
}  // namespace

void* ShareMEMBuffer::fromAddress(uint64_t address, uint64_t length) const {
    uint64_t off = 0;
    return areaOffset(m_impl->data, address, off) ? m_impl->allocator->range(off, length, false, false)
                                             : nullptr;
}

void* ShareMEMBuffer::blockAt(uint64_t address, uint64_t length) const {
    uint64_t off = 0;
    return areaOffset(m_impl->data, address, off) ? m_impl->allocator->range(off, length, true, false)
                                             : nullptr;
}

void* ShareMEMBuffer::peerBlockAt(uint64_t address, uint64_t length) const {
    uint64_t off = 0;
    return areaOffset(m_impl->data, address, off) ? m_impl->allocator->range(off, length, false, true)
                                             : nullptr;
}

bool ShareMEMBuffer::broken() const { return m_impl->health.broken.load(std::memory_order_acquire); }

uint64_t ShareMEMBuffer::refusedFrees() const {
    return m_impl->health.refusedFrees.load(std::memory_order_relaxed);
}

uint32_t ShareMEMBuffer::toAddress(const void* p) const {
    const uint64_t start = reinterpret_cast<uintptr_t>(m_impl->data);
    const uint64_t at = reinterpret_cast<uintptr_t>(p);
    if (at < start || at - start >= m_impl->areaSize || start + m_impl->areaSize > k4G) return 0;
    return uint32_t(at);
}

uint64_t ShareMEMBuffer::splitOffset() const { return m_impl->allocator->split(); }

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


void ShareMEMBuffer::holdLockForTest(int which) {
    std::mutex& m = which == 0 ? m_impl->allocator->lockForTest() : m_impl->writeLock;
    m.lock();
}

void ShareMEMBuffer::sendFreeRecordForTest(uint64_t areaOffset) {
    m_impl->allocator->sendFree(areaOffset);
}

void ShareMEMBuffer::forgeIndexForTest(int which, uint64_t value) {
    SegHeader* h = m_impl->header;
    const int s = m_impl->side;
    switch (which) {
    case 0:
        h->ring[1 - s].reader.tail.store(value);
        break;
    case 1:
        h->ring[s].writer.head.store(value);
        break;
    default:
        h->frees[s].writer.head.store(value);
        break;
    }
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
