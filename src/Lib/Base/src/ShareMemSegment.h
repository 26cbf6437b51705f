#pragma once

// The layout of a ShareMEMBuffer segment, as both processes map it, and the private views one side
// keeps of it (private to Base).
//
// The segment: a header (SegHeader) written once by the creator, two rings of record slots (ring s
// is written by side s), two free rings of u32 area offsets (free ring s names blocks of side
// 1 - s that side s is done with), then, page-aligned, the data area. Every word in it may be
// written by the peer at any time: each side keeps its own indices in private memory (RingView) and
// only stores them into the segment, and what it knows of the link's health lives in private
// memory too (LinkHealth).

#include <atomic>
#include <cstdint>

namespace Ostrel {
namespace Base {
namespace shm {

constexpr uint32_t kMagic = 0x4E534D42;  // "NSMB"
constexpr uint32_t kVersion = 3;
constexpr int kMaxCount = 1 << 20;
constexpr int kMaxSlot = 16 << 20;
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

static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared atomics must be lock-free");

inline uint64_t align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// True for 1, 2, 4, 8, ...: counts that are logged (once per power of two).
inline bool logWorthy(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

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

// The layout for ring 0 of sendCount slots of sendSize bytes, ring 1 of recvCount slots of
// recvSize bytes and a data area of dataSize bytes; false for sizes out of range.
bool computeLayout(int sendCount, int sendSize, int recvCount, int recvSize, int dataSize,
                   Layout& out);

// What this process knows of the link's health, beside the shared memory (which the peer can
// write and so never holds it).
struct LinkHealth {
    std::atomic<bool> broken{false};
    std::atomic<uint64_t> refusedFrees{0};
    std::atomic<uint64_t> droppedFrees{0};
    // What the peer has done, for an owner that judges whether it still makes progress: records
    // taken from its ring, and blocks of this side it gave back (free records accepted).
    std::atomic<uint64_t> recordsTaken{0};
    std::atomic<uint64_t> blocksReturned{0};

    // The peer wrote an index that no honest peer writes: the link is given up for good.
    void breakLink(const char* why);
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

inline RingView viewOf(RingWords* words, char* segment, uint64_t offset, uint32_t count,
                       uint64_t stride) {
    RingView v;
    v.words = words;
    v.entries = segment + offset;
    v.count = count;
    v.stride = stride;
    return v;
}

}  // namespace shm
}  // namespace Base
}  // namespace Ostrel
