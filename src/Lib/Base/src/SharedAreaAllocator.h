#pragma once

// The data area's allocator of one side of a ShareMEMBuffer (private to Base).
//
// The side allocates only in its own part of the area, and everything it knows of its blocks lives
// in this process's memory: by granule of its part, where each block starts and how long it is,
// which blocks are free (segregated by size class into lists, with a tag at each free block's last
// granule so that neighbours merge), and a bitmap of block starts. Nothing of it is in the segment.
//
// A block of the peer's part is never freed here: free() sends its address to the peer in a free
// record, and the peer frees it in its own books. Free records of the peer, naming blocks of this
// side, are drained here (before each allocation, by bytesInUse and by the receive thread): an
// address that is not the start of a block this side handed out and has not taken back is
// refused, counted and logged once per power of two.
//
// Thread safety: every call may come from any thread. m_lock guards the books and the peer's free
// ring (the one this side reads); m_outLock guards this side's free ring. No call holds both.

#include <cstdint>
#include <mutex>

#include "Base/MemPool.h"
#include "ShareMemSegment.h"

namespace Ostrel {
namespace Base {
namespace shm {

class SharedAreaAllocator : public IMallcFreeMemObjcPtr {
public:
    // The allocator of `side` over the area at data (areaSize bytes; side 0 owns [0, split), side
    // 1 [split, areaSize)). outFrees: the free ring this side writes; inFrees: the one it reads.
    // Throws std::bad_alloc when its books cannot be had.
    SharedAreaAllocator(char* segment, char* data, uint64_t areaSize, uint64_t split, int side,
                        RingView outFrees, RingView inFrees, LinkHealth& health);
    ~SharedAreaAllocator() override { release(); }
    SharedAreaAllocator(const SharedAreaAllocator&) = delete;
    SharedAreaAllocator& operator=(const SharedAreaAllocator&) = delete;

    void* malloc(unsigned size, unsigned& got) override;
    void free(void* p) override;

    // The pointer for [offset, offset + length) of the area: in this side's part, when the range
    // lies inside one block handed out now (atStart: and begins where it begins); in the peer's
    // part, when it lies inside that part (what the peer handed out is its own to know).
    void* range(uint64_t offset, uint64_t length, bool atStart, bool peerOnly);

    // Takes the peer's free records naming this side's blocks.
    void drain();

    uint64_t bytesInUse();

    // Tells the peer that this side is done with a block of the peer's part.
    void sendFree(uint64_t off);

    uint32_t size() const { return uint32_t(m_areaSize); }
    uint64_t split() const { return m_side == 0 ? m_ownEnd : m_ownBegin; }
    std::mutex& lockForTest() { return m_lock; }
    std::mutex& freeLockForTest() { return m_outLock; }

private:
    static constexpr uint32_t kNil = 0xFFFFFFFFu;
    enum : uint8_t { kNone = 0, kFree = 1, kUsed = 2 };

    static unsigned classOf(uint32_t n) { return 31u - unsigned(__builtin_clz(n)); }

    void setStart(uint32_t g, bool on);
    void insertFree(uint32_t g, uint32_t n);
    // Takes free block g off its list; it stays a block start until the caller changes it.
    void unlinkFree(uint32_t g);
    void clearStart(uint32_t g);
    // A block of `need` granules, split off the front of a free one; kNil when none is large
    // enough. Its own size class is searched for a fit first (a few entries), then the first block
    // of any larger class fits whole.
    uint32_t take(uint32_t need);
    // Frees the block that starts at area offset off, when this side handed it out and has not
    // taken it back; else the free is refused (who: whose free it was, for the log).
    void freeOwnLocked(uint64_t off, const char* who);
    // The block start at or before granule g (blocks, free and used, tile the part).
    uint64_t startAtOrBefore(uint64_t g) const;
    // The peer's free records: its head read once and checked against the ring's size, each
    // entry read once and checked against this side's books.
    void drainLocked();
    void release();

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

}  // namespace shm
}  // namespace Base
}  // namespace Ostrel
