/*
 * Cuts a received byte stream into MediaPackage records, skipping bytes that cannot belong to one.
 * The caller gets space from allocBuffer, fills it, and reports the count either through
 * addBufferPos, which feeds the callback, or through addRecvDataSize, after which getMediaPacket
 * hands out records one by one. Bytes not yet consumed lie between m_read and m_write in a single
 * buffer, and nextRecord decides what stands at the front. Nothing here locks, so calls on one
 * object must not overlap.
 */
#include "Base/MediaFraming.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Base/Log.h"
#include "Base/MediaPackage.h"
#include "Base/MemPool.h"

namespace Ostrel {
namespace Base {

namespace {

// Leaves room for a complete header, from which allocBuffer learns how far the buffer must grow.
const uint32_t kMinBuffer = 64;

// Whether the first n (< 24) bytes at p can still begin a valid header.
bool plausiblePrefix(const unsigned char* p, uint32_t n) {
    if (n >= 1 && p[0] != 0xA5) return false;
    if (n >= 2 && p[1] != 0x5A) return false;
    if (n >= 3 && p[2] != MediaPackage::LayoutVersion) return false;
    if (n >= 8) {
        // Little-endian: bytes 06 00 give 6, which is no multiple of 4, so the prefix is refused.
        const uint32_t e = uint32_t(p[6]) | (uint32_t(p[7]) << 8);
        if (e % 4 != 0) return false;
        if (n >= 12) {
            const uint32_t f = uint32_t(p[8]) | (uint32_t(p[9]) << 8) | (uint32_t(p[10]) << 16) |
                               (uint32_t(p[11]) << 24);
            // Summed in 64 bits, since a large f would wrap a 32-bit sum and pass the limit.
            if (uint64_t(MediaPackage::HeaderSize) + e + f > MediaPackage::MaxRecordSize) return false;
        }
    }
    return true;
}

}  // namespace

MediaFraming::MediaFraming(const PackageCallback& callback, uint32_t bufferSize,
                           IMallcFreeMemObjcPtr* allocator)
    : m_callback(callback), m_allocator(allocator) {
    // The first size is kept within kMinBuffer and MaxRecordSize: a request for 10 becomes 64. If
    // the allocation below fails, the object stays usable and allocBuffer tries again.
    m_initial = bufferSize < kMinBuffer ? kMinBuffer : bufferSize;
    if (m_initial > MediaPackage::MaxRecordSize) m_initial = MediaPackage::MaxRecordSize;
    uint32_t got = 0;
    m_buffer = allocRaw(m_initial, got);
    m_capacity = m_buffer ? got : 0;
}

MediaFraming::~MediaFraming() {
    reportSkip();
    freeRaw(m_buffer);
}

void MediaFraming::setPackageCallback(const PackageCallback& callback) { m_callback = callback; }

// On success got holds the usable size, which an allocator may make larger than asked. A block
// that is too small is given back and counts as a failure, as does an exception from the
// allocator.
char* MediaFraming::allocRaw(uint32_t size, uint32_t& got) {
    got = 0;
    if (m_allocator) {
        unsigned g = 0;
        void* p = nullptr;
        try {
            p = m_allocator->malloc(size, g);
        } catch (...) {
            p = nullptr;
        }
        if (!p) return nullptr;
        if (g < size) {
            m_allocator->free(p);
            return nullptr;
        }
        got = g;
        return static_cast<char*>(p);
    }
    char* p = static_cast<char*>(std::malloc(size));
    if (p) got = size;
    return p;
}

// Tests m_allocator just as allocRaw does, so a block returns to where it came from.
void MediaFraming::freeRaw(char* p) {
    if (!p) return;
    if (m_allocator)
        m_allocator->free(p);
    else
        std::free(p);
}

bool MediaFraming::ensureCapacity(uint32_t needed) {
    if (m_buffer && m_capacity >= needed) return true;
    // Asks for m_initial bytes beyond the need, so that reading can go on behind a large record:
    // with m_initial 4096, a need of 100000 asks for 104096, if the limit allows it.
    uint64_t want = uint64_t(needed) + m_initial;
    const uint64_t limit = uint64_t(MediaPackage::MaxRecordSize) + m_initial;
    if (want > limit) want = limit;
    uint32_t got = 0;
    char* fresh = allocRaw(uint32_t(want), got);
    // The old buffer and its bytes are untouched so far, so a failure loses nothing.
    if (!fresh) return false;
    const uint32_t held = m_write - m_read;
    if (held) std::memcpy(fresh, m_buffer + m_read, held);
    freeRaw(m_buffer);
    m_buffer = fresh;
    m_capacity = got;
    m_read = 0;
    m_write = held;
    return true;
}

// On entry length is the space wanted, 0 meaning as much as there is; on return it is the space
// granted, which may be less. Any call may move or replace the buffer, so earlier pointers into it
// are no longer valid.
char* MediaFraming::allocBuffer(uint32_t& length) {
    const uint32_t wanted = length;
    length = 0;
    m_granted = 0;
    if (m_read == m_write) {
        m_read = m_write = 0;
        // A buffer grown for one large record goes back to its first size once empty.
        if (m_buffer && m_capacity > m_initial && m_capacity - m_initial > m_initial) {
            uint32_t got = 0;
            char* small = allocRaw(m_initial, got);
            // If the small block cannot be had, the large one simply stays in use.
            if (small) {
                freeRaw(m_buffer);
                m_buffer = small;
                m_capacity = got;
            }
        }
    }
    if (!m_buffer && !ensureCapacity(m_initial)) return nullptr;

    // Drop invalid bytes at the front (records are left in place), so that garbage never
    // fills the buffer.
    uint32_t ignored = 0;
    nextRecord(ignored);

    // Make room for the whole record a valid header announces.
    MediaHeader h;
    // Taken only now, because nextRecord may have moved both offsets.
    const uint32_t held = m_write - m_read;
    if (MediaPackage::peekHeader(m_buffer + m_read, held, h) && h.recordSize > m_capacity) {
        if (!ensureCapacity(h.recordSize)) return nullptr;
    }

    uint32_t tail = m_capacity - m_write;
    // Held bytes move to the front only when the tail is too short or the consumed part fills half
    // the buffer, which keeps copying rare. With capacity 100, m_read 60 and m_write 90, 30 bytes
    // move and the tail grows from 10 to 70.
    if (m_read > 0 && (tail == 0 || (wanted && tail < wanted) || m_read >= m_capacity / 2)) {
        std::memmove(m_buffer, m_buffer + m_read, m_write - m_read);
        m_write -= m_read;
        m_read = 0;
        tail = m_capacity - m_write;
    }
    // The buffer is full of unconsumed bytes: records must be taken out before space is asked for
    // again.
    if (tail == 0) return nullptr;
    length = (wanted && wanted < tail) ? wanted : tail;
    m_granted = length;
    return m_buffer + m_write;
}

void MediaFraming::addRecvDataSize(uint32_t n) {
    // Capped to the grant, so m_write cannot pass the buffer's end. A grant counts once: a second
    // report without a new allocBuffer adds nothing.
    if (n > m_granted) n = m_granted;
    m_granted = 0;
    m_write += n;
}

void MediaFraming::skip(uint32_t n) {
    m_read += n;
    m_skipPending += n;
    m_skippedTotal += n;
    if (m_read == m_write) m_read = m_write = 0;
}

// Neighbouring skips add up in m_skipPending and give one warning, at the next valid header, at
// reset or at destruction, rather than one for each piece.
void MediaFraming::reportSkip() {
    if (!m_skipPending) return;
    ++m_skipReports;
    logwarn("MediaFraming skipped %llu bytes of invalid data\r\n",
            static_cast<unsigned long long>(m_skipPending));
    m_skipPending = 0;
}

// Record means that a whole record starts at m_read. It is not consumed: the caller must advance
// m_read by recordSize, or the same record is found again.
MediaFraming::Step MediaFraming::nextRecord(uint32_t& recordSize) {
    for (;;) {
        const uint32_t avail = m_write - m_read;
        if (avail == 0) return NeedMore;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m_buffer + m_read);
        if (avail >= MediaPackage::HeaderSize) {
            MediaHeader h;
            if (MediaPackage::peekHeader(p, avail, h)) {
                reportSkip();
                if (avail < h.recordSize) return NeedMore;
                recordSize = h.recordSize;
                return Record;
            }
        } else if (plausiblePrefix(p, avail)) {
            return NeedMore;
        }
        // Invalid at this offset: look for the next offset where a header can start.
        const unsigned char* end = p + avail;
        // The search starts one byte on, so every round makes progress. For 00 11 A5 5A it finds
        // offset 2, where two bytes are still a plausible start; 2 bytes are skipped and the next
        // round returns NeedMore.
        const unsigned char* q = static_cast<const unsigned char*>(std::memchr(p + 1, 0xA5, avail - 1));
        while (q) {
            const uint32_t rest = uint32_t(end - q);
            if (rest >= MediaPackage::HeaderSize ? MediaPackage::peekHeader(q, rest)
                                                 : plausiblePrefix(q, rest))
                break;
            q = (rest > 1) ? static_cast<const unsigned char*>(std::memchr(q + 1, 0xA5, rest - 1))
                           : nullptr;
        }
        skip(q ? uint32_t(q - p) : avail);
    }
}

void MediaFraming::addBufferPos(uint32_t n) {
    addRecvDataSize(n);
    // Without a callback the records stay in the buffer for getMediaPacket.
    if (m_callback.isEmpty()) return;
    uint32_t size = 0;
    while (nextRecord(size) == Record) {
        // This package lives for one round of the loop, so a callback must not keep the pointer.
        MediaPackage view(m_buffer + m_read, size, MediaPackage::ViewTag());
        // Advanced before the call, so a record whose callback throws is not delivered a second
        // time.
        m_read += size;
        m_callback(&view);
    }
    if (m_read == m_write) m_read = m_write = 0;
}

MediaPackage* MediaFraming::getMediaPacket() {
    uint32_t size = 0;
    if (nextRecord(size) != Record) return nullptr;
    const char* record = m_buffer + m_read;
    m_read += size;
    // Only the offsets change; the bytes at record stay in place for the constructor below.
    if (m_read == m_write) m_read = m_write = 0;
    // The caller owns the package and must delete it. Null can also mean that creating it failed;
    // the record is consumed by then and is not offered again.
    auto* package = new (std::nothrow) MediaPackage(record, size, m_allocator);
    if (package && !package->isValid()) {
        delete package;
        package = nullptr;
    }
    return package;
}

// Points into the buffer without copying, so the data must be used before the next allocBuffer. It
// may include whole records not yet taken.
const char* MediaFraming::getUnusedData(uint32_t& length) const {
    length = m_write - m_read;
    return m_buffer ? m_buffer + m_read : nullptr;
}

// Drops the held bytes without counting them as skipped, and cancels an open grant, so a late
// addRecvDataSize adds nothing. The buffer itself is kept.
void MediaFraming::reset() {
    reportSkip();
    m_read = m_write = 0;
    m_granted = 0;
}

}  // namespace Base
}  // namespace Ostrel
