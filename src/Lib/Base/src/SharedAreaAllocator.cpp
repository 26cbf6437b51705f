/*
 * Hands out 64-byte granules of one side's part of the shared area, with its books in private
 * arrays indexed by granule. An allocation first takes in the blocks the peer has given back, then
 * cuts a block from lists sorted by size class. A free either merges the block into its free
 * neighbours or, for a block of the peer's part, posts its offset on the outgoing ring. Ring
 * indices read from the segment are checked against the private ones, and an impossible distance
 * breaks the link, after which no ring is read or written here.
 */
#include "SharedAreaAllocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Base/Log.h"
#include "PeerSync.h"

namespace Ostrel {
namespace Base {
namespace shm {

SharedAreaAllocator::SharedAreaAllocator(char* segment, char* data, uint64_t areaSize, uint64_t split,
                                         int side, RingView outFrees, RingView inFrees,
                                         LinkHealth& health)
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
    // At least one element, because calloc of zero may return null, which the check below would
    // take for lack of memory.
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
        // The destructor does not run when the constructor throws, so the arrays that were had are
        // given back here; freeing the null ones does nothing.
        release();
        throw std::bad_alloc();
    }
    for (uint32_t& b : m_bins) b = kNil;
    // The whole part starts as one free block. An empty part is left out, since classOf(0) would
    // be undefined.
    if (m_n) insertFree(0, uint32_t(m_n));
}

void* SharedAreaAllocator::malloc(unsigned size, unsigned& got) {
    got = 0;
    // Widened to 64 bits so that a size near 4 GiB does not wrap. A size of 100 needs 2 granules:
    // the caller is told 112 bytes, while m_used grows by 128. A size of 0 counts as 1.
    const uint64_t need = (uint64_t(size == 0 ? 1 : size) + kGranule - 1) / kGranule;
    if (need > m_n || m_health.broken.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    // Comes before the block count and the search, as blocks the peer has returned may make room
    // for this one.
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

void SharedAreaAllocator::free(void* p) {
    if (!p) return;
    const char* c = static_cast<const char*>(p);
    if (c < m_data || c >= m_data + m_areaSize) {
        logerror("ShareMEMBuffer: free of %p, outside the data area; ignored\r\n", p);
        return;
    }
    // The offset alone decides whose block it is: this side's own part goes to its books, the rest
    // of the area to the peer.
    const uint64_t off = uint64_t(c - m_data);
    if (off >= m_ownBegin && off < m_ownEnd) {
        std::lock_guard<std::mutex> guard(m_lock);
        freeOwnLocked(off, "this process");
        return;
    }
    sendFree(off);
}

void* SharedAreaAllocator::range(uint64_t offset, uint64_t length, bool atStart, bool peerOnly) {
    if (m_health.broken.load(std::memory_order_acquire)) return nullptr;
    // Written as a subtraction because offset + length could wrap; the first test keeps the
    // difference from going below zero.
    if (offset > m_areaSize || length > m_areaSize - offset) return nullptr;
    if (offset >= m_peerBegin && offset < m_peerEnd) {
        if (length > m_peerEnd - offset) return nullptr;
        return m_data + offset;
    }
    if (peerOnly || offset < m_ownBegin || offset >= m_ownEnd) return nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    // Without this, a block the peer has already given back would still count as handed out.
    drainLocked();
    const uint64_t g = (offset - m_ownBegin) / kGranule;
    const uint64_t s = startAtOrBefore(g);
    if (s == kNil || m_state[s] != kUsed) return nullptr;
    const uint64_t begin = m_ownBegin + s * kGranule;
    const uint64_t end = begin + m_bytes[s];
    if ((atStart && offset != begin) || length > end - offset) return nullptr;
    return m_data + offset;
}

void SharedAreaAllocator::drain() {
    std::lock_guard<std::mutex> guard(m_lock);
    drainLocked();
}

// Counts whole granules, not the smaller byte counts told to callers, and leaves out blocks whose
// free records are waiting now.
uint64_t SharedAreaAllocator::bytesInUse() {
    std::lock_guard<std::mutex> guard(m_lock);
    drainLocked();
    return m_used;
}

void SharedAreaAllocator::setStart(uint32_t g, bool on) {
    if (on)
        m_starts[g / 64] |= 1ull << (g % 64);
    else
        m_starts[g / 64] &= ~(1ull << (g % 64));
}

// Expects a block on no list and with no free neighbour. It writes the length at both ends, so
// that a block freed later on its right can find its start, and pushes it on the front of its
// class list: 5 granules go to class 2, which holds lengths 4 to 7.
void SharedAreaAllocator::insertFree(uint32_t g, uint32_t n) {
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

// Reads the length from m_len, so it must run before clearStart sets that to 0. The tag at the
// last granule is cleared too, or a later free on the right would merge with a block that is no
// longer free.
void SharedAreaAllocator::unlinkFree(uint32_t g) {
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

void SharedAreaAllocator::clearStart(uint32_t g) {
    m_len[g] = 0;
    m_state[g] = kNone;
    setStart(g, false);
}

uint32_t SharedAreaAllocator::take(uint32_t need) {
    const unsigned c = classOf(need);
    uint32_t g = kNil;
    int looked = 0;
    // Entries of the same class may still be too short: for a need of 5, class 2 may hold a block
    // of 4. The limit of eight bounds the time under the lock, and a fit deeper in the list is not
    // seen.
    for (uint32_t x = m_bins[c]; x != kNil && looked < 8; x = m_next[x], ++looked)
        if (m_len[x] >= need) {
            g = x;
            break;
        }
    if (g == kNil) {
        // Keeps the bits of the classes above c: for c = 2 the mask is ~7, so classes 3 and up
        // remain. Every block there has at least 8 granules, so the first of the lowest such class
        // fits without a look at its length.
        const uint32_t larger = c >= 31 ? 0 : m_binMask & ~((2u << c) - 1);
        if (!larger) return kNil;
        g = m_bins[__builtin_ctz(larger)];
    }
    const uint32_t n = m_len[g];
    unlinkFree(g);
    // The remainder needs no merge: its right neighbour cannot be free, or the two would have been
    // one block already.
    if (n > need) insertFree(g + need, n - need);
    // The start bit is still set from when the block was free, so only length and state change.
    m_len[g] = need;
    m_state[g] = kUsed;
    return g;
}

void SharedAreaAllocator::freeOwnLocked(uint64_t off, const char* who) {
    const uint64_t rel = off - m_ownBegin;
    const uint32_t g = uint32_t(rel / kGranule);
    // The bounds come before m_state[g], which they keep inside the array. The state is kUsed only
    // at the start of a block handed out, so an offset inside a block and a second free of the
    // same block both fail here.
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
    // The right neighbour is found by its state, the left one by the tag on its last granule.
    // Freeing granules 10 and 11 with 12 to 15 free adds 4; a tag of 3 at granule 9 then gives
    // left = 7, and one block of 9 granules results.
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

uint64_t SharedAreaAllocator::startAtOrBefore(uint64_t g) const {
    uint64_t w = g / 64;
    // Keeps bits 0 to g % 64 of the word: for g = 70 that is word 1 and its lowest 7 bits. If none
    // is set, the loop walks down word by word, and the highest bit left is the nearest start.
    uint64_t bits = m_starts[w] & (~0ull >> (63 - g % 64));
    for (;;) {
        if (bits) return w * 64 + 63 - uint64_t(__builtin_clzll(bits));
        if (w == 0) return kNil;
        bits = m_starts[--w];
    }
}

void SharedAreaAllocator::drainLocked() {
    if (m_health.broken.load(std::memory_order_acquire)) return;
    const uint64_t head = m_in.words->writer.head.load(std::memory_order_acquire);
    // Unsigned, so a head that moved behind the private index wraps to a huge number and fails the
    // same check as one too far ahead.
    const uint64_t waiting = head - m_in.own;
    if (waiting == 0) return;
    if (waiting > m_in.count) {
        m_health.breakLink("the peer's free ring claims more entries than it holds");
        return;
    }
    peerAcquire(m_segment);
    const uint64_t blocksBefore = m_blocks;
    for (uint64_t i = m_in.own; i != head; ++i) {
        uint32_t entry;
        std::memcpy(&entry, m_in.entries + (i % m_in.count) * sizeof(uint32_t), sizeof entry);
        // A refused entry is still consumed, so one bad record does not hold up those behind it.
        freeOwnLocked(entry, "the peer");
    }
    // Only accepted frees lower m_blocks, so the difference is their number.
    if (m_blocks != blocksBefore)
        m_health.blocksReturned.fetch_add(blocksBefore - m_blocks, std::memory_order_relaxed);
    m_in.own = head;
    // Stored after the last entry is read, because it allows the peer to overwrite those slots.
    m_in.words->reader.tail.store(head, std::memory_order_release);
}

void SharedAreaAllocator::sendFree(uint64_t off) {
    if (m_health.broken.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(m_outLock);
    const uint64_t tail = m_out.words->reader.tail.load(std::memory_order_acquire);
    // A tail ahead of the private head wraps to a huge number and is caught below.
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
    // Fits in 32 bits, as computeLayout takes the area's size as an int.
    const uint32_t entry = uint32_t(off);
    std::memcpy(m_out.entries + (m_out.own % m_out.count) * sizeof(uint32_t), &entry, sizeof entry);
    ++m_out.own;
    peerRelease(m_segment);
    // Published last: a peer that sees the new head must also find the entry written.
    m_out.words->writer.head.store(m_out.own, std::memory_order_release);
}

void SharedAreaAllocator::release() {
    std::free(m_len);
    std::free(m_bytes);
    std::free(m_tail);
    std::free(m_next);
    std::free(m_prev);
    std::free(m_state);
    std::free(m_starts);
}

}  // namespace shm
}  // namespace Base
}  // namespace Ostrel
