/*
 * Builds, reads and edits one media record held in a single contiguous block: a fixed header, an
 * area of typed extension entries, then the frame bytes. A record is made empty, copied from
 * received bytes whose header passes peekHeader, or laid as a view over memory owned elsewhere.
 * m_filled counts the bytes present from the start of the block, so a record can arrive in pieces
 * through addRemainData; extension access has to wait until the count covers the extension area.
 * The typed extension writers pack their fields and go through addExtension to setExtension, which
 * rebuilds the area and may move the frame bytes or the whole block.
 */
#include "Base/MediaPackage.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Base/MemPool.h"

namespace Ostrel {
namespace Base {

namespace {

// Assembles the value byte by byte, so the record stays little-endian on any host and p needs no
// alignment: bytes 34 12 (hex) read as 0x1234. The unsigned cast keeps a byte above 0x7F from
// being sign-extended into the upper bits.
inline uint16_t rd16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint16_t(u[0] | (u[1] << 8));
}
inline uint32_t rd32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}
inline void wr16(char* p, uint16_t v) {
    p[0] = char(v & 0xFF);
    p[1] = char(v >> 8);
}
inline void wr32(char* p, uint32_t v) {
    p[0] = char(v & 0xFF);
    p[1] = char((v >> 8) & 0xFF);
    p[2] = char((v >> 16) & 0xFF);
    p[3] = char(v >> 24);
}
// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0. The sum wraps near the top of the
// 32-bit range, but callers pass 16-bit lengths.
inline uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Custom ids must fit in the low 15 bits (0 to 32767), leaving the top bit of the 16-bit type out
// of their range.
const uint16_t kCustomIdMask = 0x7FFF;

}  // namespace

Packet::~Packet() = default;

// Checks the header alone: a true result says nothing about whether the rest of the record has
// arrived, since available is compared with HeaderSize and not with the record size. h is written
// after the last check, so a rejected header leaves it unchanged.
bool MediaPackage::peekHeader(const void* data, size_t available, MediaHeader& h) {
    if (!data || available < HeaderSize) return false;
    const char* p = static_cast<const char*>(data);
    if (uint8_t(p[0]) != 0xA5 || uint8_t(p[1]) != 0x5A || uint8_t(p[2]) != LayoutVersion) return false;
    const uint16_t e = rd16(p + 6);
    const uint32_t f = rd32(p + 8);
    const uint32_t s = rd32(p + 20);
    // setExtension pads entries to 4 bytes, so a well-formed extension area has a size divisible
    // by 4.
    if (e % 4 != 0) return false;
    // Summed in 64 bits: a frame size near 2^32 would wrap in 32 bits and could then match a small
    // stored total.
    const uint64_t want = uint64_t(HeaderSize) + e + f;
    if (want != s || s > MaxRecordSize) return false;
    h.frameType = uint8_t(p[3]);
    h.codecId = uint8_t(p[4]);
    h.packageId = uint8_t(p[5]);
    h.extSize = e;
    h.frameSize = f;
    h.timeStamp = rd32(p + 12);
    h.sequence = rd32(p + 16);
    h.recordSize = s;
    return true;
}

bool MediaPackage::peekHeader(const void* data, size_t available) {
    MediaHeader h;
    return peekHeader(data, available, h);
}

// Sets buffer, capacity and size together, and does not release a block already held; a caller
// replacing one must keep the old pointer itself. After a failure m_size and m_capacity are as
// before, but m_buffer may have become null.
bool MediaPackage::allocate(uint32_t size) {
    if (m_allocator) {
        unsigned got = 0;
        void* p = nullptr;
        // An allocator that throws is treated like one that returns null, so constructors end with
        // an invalid object instead of an exception.
        try {
            p = m_allocator->malloc(size, got);
        } catch (...) {
            p = nullptr;
        }
        // A block shorter than requested is handed back, because later copies rely on the full
        // size.
        if (!p || got < size) {
            if (p) m_allocator->free(p);
            return false;
        }
        m_buffer = static_cast<char*>(p);
        // Keeps the size really granted, which can exceed the request: DynamicMemPool gives 2048
        // bytes for 1500. setExtension uses the spare 548 to grow in place.
        m_capacity = got;
    } else {
        // malloc(0) may return null, which would look like a failure, so at least one byte is
        // requested.
        m_buffer = static_cast<char*>(std::malloc(size ? size : 1));
        if (!m_buffer) return false;
        m_capacity = size;
    }
    m_size = size;
    return true;
}

// Needs a block of at least HeaderSize bytes. The total written at offset 20 is the sum that
// peekHeader verifies, so code that changes the extension or frame size has to update it too.
void MediaPackage::writeHeader(uint8_t frameType, uint8_t codecId, uint8_t packageId,
                               uint16_t extSize, uint32_t frameSize, uint32_t timeStamp,
                               uint32_t sequence) {
    char* p = m_buffer;
    p[0] = char(0xA5);
    p[1] = char(0x5A);
    p[2] = char(LayoutVersion);
    p[3] = char(frameType);
    p[4] = char(codecId);
    p[5] = char(packageId);
    wr16(p + 6, extSize);
    wr32(p + 8, frameSize);
    wr32(p + 12, timeStamp);
    wr32(p + 16, sequence);
    wr32(p + 20, uint32_t(HeaderSize) + extSize + frameSize);
}

// Makes a record with room for the frame and no extensions. A frame that is too large or a failed
// allocation leaves the object without a buffer, which isValid reports.
MediaPackage::MediaPackage(uint8_t frameType, uint8_t codecId, uint8_t packageId,
                           uint32_t frameSize, uint32_t timeStamp, uint32_t sequence,
                           IMallcFreeMemObjcPtr* allocator)
    : m_allocator(allocator) {
    // The subtraction is done on the limit's side because HeaderSize + frameSize could wrap for a
    // huge frameSize.
    if (frameSize > MaxRecordSize - HeaderSize) return;
    if (!allocate(HeaderSize + frameSize)) return;
    writeHeader(frameType, codecId, packageId, 0, frameSize, timeStamp, sequence);
    std::memset(m_buffer + HeaderSize, 0, frameSize);
    // The frame is zeroed but not counted as present. addFrameData, addRemainData or
    // commitFrameData raises the count.
    m_filled = HeaderSize;
    m_tailZeroed = true;
}

MediaPackage::MediaPackage(uint32_t bodySize, IMallcFreeMemObjcPtr* allocator)
    : MediaPackage(0, 0, 0, bodySize, 0, 0, allocator) {}

// Reads just the header from record, yet allocates the full size it announces. The remaining
// bytes, extensions first, are expected through addRemainData.
MediaPackage::MediaPackage(const char* record, IMallcFreeMemObjcPtr* allocator)
    : MediaPackage(record, uint32_t(HeaderSize), allocator) {}

MediaPackage::MediaPackage(const char* record, uint32_t available, IMallcFreeMemObjcPtr* allocator)
    : m_allocator(allocator) {
    MediaHeader h;
    if (!peekHeader(record, available, h)) return;
    if (!allocate(h.recordSize)) return;
    // Bytes beyond the record are ignored, and a short input gives a partly filled record.
    const uint32_t n = available < h.recordSize ? available : h.recordSize;
    std::memcpy(m_buffer, record, n);
    // The source may be memory another process writes (the worker's shared data area): its header
    // may have changed between the check above and the copy. Only the copy is trusted from here
    // on, so its own header must describe the record this object holds, field for field.
    MediaHeader copied;
    if (!peekHeader(m_buffer, n, copied) || copied.recordSize != h.recordSize ||
        copied.extSize != h.extSize || copied.frameSize != h.frameSize) {
        if (m_allocator)
            m_allocator->free(m_buffer);
        else
            std::free(m_buffer);
        // Clearing the pointer keeps the destructor from freeing the block a second time.
        m_buffer = nullptr;
        m_size = 0;
        m_capacity = 0;
        return;
    }
    // Whatever lies past n is uninitialized. m_tailZeroed is not set here, so setExtension clears
    // the whole unfilled part instead of a small piece of it.
    m_filled = n;
}

// Borrows the memory without copying or checking it; record must outlive this object. The
// const_cast goes with m_owned being false, which makes the setters and fill methods refuse to
// write and the destructor leave the block alone.
MediaPackage::MediaPackage(const char* record, uint32_t size, ViewTag) : m_owned(false) {
    m_buffer = const_cast<char*>(record);
    m_size = size;
    m_capacity = size;
    m_filled = size;
}

MediaPackage::~MediaPackage() {
    if (m_buffer && m_owned) {
        if (m_allocator)
            m_allocator->free(m_buffer);
        else
            std::free(m_buffer);
    }
    m_buffer = nullptr;
    m_size = 0;
}

// Tests for a buffer of header size and does not look at the header bytes again.
bool MediaPackage::isValid() const { return m_buffer != nullptr && m_size >= HeaderSize; }

uint32_t MediaPackage::getExtSize() const { return m_buffer ? rd16(m_buffer + 6) : 0; }
uint32_t MediaPackage::getFrameSize() const { return m_buffer ? rd32(m_buffer + 8) : 0; }
// The frame starts after the extension area, so a pointer from here is stale once an extension has
// been added or replaced.
char* MediaPackage::getFrameBuffer() const {
    return m_buffer ? m_buffer + HeaderSize + getExtSize() : nullptr;
}
uint8_t MediaPackage::getFrameType() const { return m_buffer ? uint8_t(m_buffer[3]) : 0; }
uint8_t MediaPackage::getCodecID() const { return m_buffer ? uint8_t(m_buffer[4]) : 0; }
uint8_t MediaPackage::getPackageID() const { return m_buffer ? uint8_t(m_buffer[5]) : 0; }
uint32_t MediaPackage::getTimeStamp() const { return m_buffer ? rd32(m_buffer + 12) : 0; }
uint32_t MediaPackage::getSequence() const { return m_buffer ? rd32(m_buffer + 16) : 0; }
// Like the other header setters, does nothing and reports nothing on a view or an object without a
// buffer.
void MediaPackage::setFrameType(uint8_t v) {
    if (m_buffer && m_owned) m_buffer[3] = char(v);
}
void MediaPackage::setCodecID(uint8_t v) {
    if (m_buffer && m_owned) m_buffer[4] = char(v);
}
void MediaPackage::setPackageID(uint8_t v) {
    if (m_buffer && m_owned) m_buffer[5] = char(v);
}
void MediaPackage::setTimeStamp(uint32_t v) {
    if (m_buffer && m_owned) wr32(m_buffer + 12, v);
}
void MediaPackage::setSequence(uint32_t v) {
    if (m_buffer && m_owned) wr32(m_buffer + 16, v);
}

// False while a record received in pieces still lacks part of its extension area. Without this
// test the entry walk would read bytes that have not arrived.
bool MediaPackage::extAreaPresent() const {
    return m_buffer && m_filled >= HeaderSize + getExtSize();
}

// Copies getFrameSize() bytes, so data must hold at least that many; null is accepted for an empty
// frame. Bytes placed earlier by addRemainData are overwritten.
bool MediaPackage::addFrameData(const char* data) {
    if (!m_buffer || !m_owned || !extAreaPresent()) return false;
    const uint32_t f = getFrameSize();
    if (f && !data) return false;
    if (f) std::memcpy(getFrameBuffer(), data, f);
    m_filled = m_size;
    return true;
}

// Appends at m_filled, whether that falls in the extension area or the frame, and returns the
// count taken. With m_size 100 and m_filled 40, a length of 80 copies 60 and the next call returns
// 0.
uint32_t MediaPackage::addRemainData(const char* data, uint32_t length) {
    if (!m_buffer || !m_owned || !data) return 0;
    uint32_t n = m_size - m_filled;
    if (length < n) n = length;
    std::memcpy(m_buffer + m_filled, data, n);
    m_filled += n;
    return n;
}

// For a caller that wrote the frame straight into getFrameBuffer(). Commit before adding
// extensions: setExtension carries over just the bytes counted in m_filled.
bool MediaPackage::commitFrameData() {
    if (!m_buffer || !m_owned || !extAreaPresent()) return false;
    m_filled = m_size;
    return true;
}

MediaPackage* MediaPackage::clone(IMallcFreeMemObjcPtr* allocator) const {
    if (!isValid()) return nullptr;
    // Passes m_filled and not m_size, so a partly filled record gives a copy that can go on being
    // filled. The constructor checks the header again, and the copy owns its block even when this
    // object is a view. The caller deletes the result.
    auto* copy = new (std::nothrow) MediaPackage(m_buffer, m_filled, allocator);
    if (!copy) return nullptr;
    if (!copy->isValid()) {
        delete copy;
        return nullptr;
    }
    return copy;
}

// Extensions -------------------------------------------------------------------------------

const char* MediaPackage::findExt(uint16_t type, uint16_t& length) const {
    // Walks entries made of a 16-bit type, a 16-bit length and the value padded to 4 bytes. The
    // result points into the record and lasts until the extensions change or the object goes;
    // length is set on a match alone.
    if (!extAreaPresent()) return nullptr;
    const uint32_t e = getExtSize();
    const char* base = m_buffer + HeaderSize;
    uint32_t off = 0;
    while (off + 4 <= e) {
        const uint16_t t = rd16(base + off);
        const uint16_t l = rd16(base + off + 2);
        // A one-byte value takes 4 + 4 = 8 bytes, so the next entry starts 8 further on. The
        // stored length stays 1, without the padding.
        const uint32_t entry = 4 + pad4(l);
        if (off + entry > e) return nullptr;  // malformed entry: stop reading
        if (t == type) {
            length = l;
            return base + off + 4;
        }
        off += entry;
    }
    return nullptr;
}

const char* MediaPackage::getExtension(uint16_t type, uint16_t& length) const {
    uint16_t l = 0;
    const char* v = findExt(type, l);
    if (v) length = l;
    return v;
}

bool MediaPackage::addExtension(uint16_t type, const void* value, uint16_t length) {
    try {
        return setExtension(type, value, length);
    } catch (...) {
        return false;  // no memory for the new extension area: the record is unchanged
    }
}

// Replaces the entries of this type or adds a new one at the end. The new area is built in a
// separate vector before the block is touched, so value may point into this same record, and a
// failure leaves the record as it was. On success, pointers obtained earlier into extensions or
// frame are stale.
bool MediaPackage::setExtension(uint16_t type, const void* value, uint16_t length) {
    if (!m_buffer || !m_owned || !extAreaPresent()) return false;
    if (length && !value) return false;
    const uint32_t oldE = getExtSize();
    const uint32_t f = getFrameSize();
    const char* base = m_buffer + HeaderSize;

    // Keep every other entry (well-formed ones only), then append the new one.
    std::vector<char> ext;
    // Room for the old area plus the new entry is the largest case, so the inserts and the resize
    // below do not reallocate.
    ext.reserve(oldE + 4 + pad4(length));
    uint32_t off = 0;
    while (off + 4 <= oldE) {
        const uint16_t t = rd16(base + off);
        const uint16_t l = rd16(base + off + 2);
        const uint32_t entry = 4 + pad4(l);
        // A malformed entry and what follows it are dropped from the rebuilt area.
        if (off + entry > oldE) break;
        if (t != type) ext.insert(ext.end(), base + off, base + off + entry);
        off += entry;
    }
    const size_t at = ext.size();
    ext.resize(at + 4 + pad4(length), 0);
    wr16(ext.data() + at, type);
    wr16(ext.data() + at + 2, length);
    if (length) std::memcpy(ext.data() + at + 4, value, length);

    // Checked after the old entry of this type was left out, so a replacement can succeed where an
    // additional entry would not fit.
    if (ext.size() > MaxExtSize) return false;
    const uint64_t newSize = uint64_t(HeaderSize) + ext.size() + f;
    if (newSize > MaxRecordSize) return false;

    // Cannot go below zero, because extAreaPresent() has shown that m_filled covers the header and
    // the old extension area.
    const uint32_t payloadPresent = m_filled - HeaderSize - oldE;
    const uint32_t newE = uint32_t(ext.size());
    if (newSize <= m_capacity) {
        // The block has room: move the payload bytes present and rewrite the extension area
        // in place. Payload bytes not filled yet must read as zero afterwards.
        char* oldPayload = m_buffer + HeaderSize + oldE;
        char* payload = m_buffer + HeaderSize + newE;
        // The two ranges can overlap, hence memmove. It must run before the new extension area is
        // copied in, since a larger area covers the start of the old payload.
        std::memmove(payload, oldPayload, payloadPresent);
        const uint32_t unfilled = f - payloadPresent;
        if (!m_tailZeroed) {
            std::memset(payload + payloadPresent, 0, unfilled);
        } else if (newE > oldE) {
            // Old unfilled bytes were zero up to the old end; zero from there to the new end.
            const uint32_t grow = newE - oldE;
            // With a frame of 100 bytes, none filled, and the area growing from 0 to 8, the last 8
            // bytes of the moved frame lie past the old end and are cleared.
            const uint32_t n = grow < unfilled ? grow : unfilled;
            std::memset(payload + f - n, 0, n);
        } else if (newE < oldE) {
            // Bytes just above the moved payload may hold what was there before.
            const uint32_t shrink = oldE - newE;
            // With the area shrinking from 16 to 8 and 10 payload bytes present, the payload moves
            // down 8, leaving old data at payload offsets 10 to 17; those 8 bytes are cleared.
            std::memset(payload + payloadPresent, 0, shrink < unfilled ? shrink : unfilled);
        }
        std::memcpy(m_buffer + HeaderSize, ext.data(), newE);
        // Extension size and total size change together, or peekHeader would reject the record.
        wr16(m_buffer + 6, uint16_t(newE));
        wr32(m_buffer + 20, uint32_t(newSize));
        m_size = uint32_t(newSize);
        m_filled = HeaderSize + newE + payloadPresent;
        m_tailZeroed = true;
        return true;
    }
    char header[HeaderSize];
    std::memcpy(header, m_buffer, HeaderSize);
    char* oldBuffer = m_buffer;
    const uint32_t oldSize = m_size;
    const uint32_t oldCapacity = m_capacity;
    // allocate overwrites the members, so the old block lives on in oldBuffer until its bytes are
    // copied, and is put back if no new block can be had.
    m_buffer = nullptr;
    if (!allocate(uint32_t(newSize))) {
        m_buffer = oldBuffer;
        m_size = oldSize;
        m_capacity = oldCapacity;
        return false;
    }
    std::memcpy(m_buffer, header, HeaderSize);
    wr16(m_buffer + 6, uint16_t(ext.size()));
    wr32(m_buffer + 20, uint32_t(newSize));
    std::memcpy(m_buffer + HeaderSize, ext.data(), ext.size());
    char* payload = m_buffer + HeaderSize + ext.size();
    std::memcpy(payload, oldBuffer + HeaderSize + oldE, payloadPresent);
    std::memset(payload + payloadPresent, 0, f - payloadPresent);
    m_filled = uint32_t(HeaderSize + ext.size() + payloadPresent);
    m_tailZeroed = true;
    if (m_allocator)
        m_allocator->free(oldBuffer);
    else
        std::free(oldBuffer);
    return true;
}

bool MediaPackage::addExtraCodecInfo(uint16_t video, uint16_t audio) {
    char v[4];
    wr16(v, video);
    wr16(v + 2, audio);
    return addExtension(ExtCodecInfo, v, 4);
}

bool MediaPackage::getExtraCodecInfo(uint16_t& video, uint16_t& audio) const {
    uint16_t l = 0;
    const char* v = findExt(ExtCodecInfo, l);
    // A longer value is accepted and its extra bytes ignored; a shorter one counts as absent. The
    // other fixed-layout readers do the same.
    if (!v || l < 4) return false;
    video = rd16(v);
    audio = rd16(v + 2);
    return true;
}

// Goes through 16-bit temporaries, so the caller's ints keep their values when the entry is
// missing.
bool MediaPackage::getExtraCodecInfo(int& video, int& audio) const {
    uint16_t v = 0, a = 0;
    if (!getExtraCodecInfo(v, a)) return false;
    video = v;
    audio = a;
    return true;
}

bool MediaPackage::addExtraFrameRate(uint8_t fps) { return addExtension(ExtFrameRate, &fps, 1); }

bool MediaPackage::getExtraFrameRate(uint8_t& fps) const {
    uint16_t l = 0;
    const char* v = findExt(ExtFrameRate, l);
    if (!v || l < 1) return false;
    fps = uint8_t(v[0]);
    return true;
}

bool MediaPackage::addExtraSolution(uint16_t width, uint16_t height) {
    char v[4];
    wr16(v, width);
    wr16(v + 2, height);
    return addExtension(ExtResolution, v, 4);
}

bool MediaPackage::getExtraSolution(uint16_t& width, uint16_t& height) const {
    uint16_t l = 0;
    const char* v = findExt(ExtResolution, l);
    if (!v || l < 4) return false;
    width = rd16(v);
    height = rd16(v + 2);
    return true;
}

bool MediaPackage::getExtraSolution(int& width, int& height) const {
    uint16_t w = 0, h = 0;
    if (!getExtraSolution(w, h)) return false;
    width = w;
    height = h;
    return true;
}

bool MediaPackage::addExtraEncryptInfo(const PasswordInfo& info) {
    // Bounds the copy into v, which has room for the 2-byte algorithm and a full info array.
    if (info.length > sizeof(info.info)) return false;
    char v[2 + sizeof(info.info)];
    wr16(v, info.algorithm);
    std::memcpy(v + 2, info.info, info.length);
    // Just the used bytes are stored: a length of 16 makes an 18-byte value, from which the reader
    // gets the length back by subtracting 2.
    return addExtension(ExtEncryption, v, uint16_t(2 + info.length));
}

bool MediaPackage::getExtraEncryptInfo(PasswordInfo& info) const {
    uint16_t l = 0;
    const char* v = findExt(ExtEncryption, l);
    if (!v || l < 2) return false;
    PasswordInfo out;
    out.algorithm = rd16(v);
    uint32_t n = l - 2u;
    // A value longer than the info array is cut to fit, and out.length reports the shortened size.
    if (n > sizeof(out.info)) n = sizeof(out.info);
    out.length = uint16_t(n);
    std::memcpy(out.info, v + 2, n);
    info = out;
    return true;
}

bool MediaPackage::addExtraTimeStamp(const MediaExtTime& time) {
    char v[8];
    wr32(v, time.date);
    wr32(v + 4, time.time);
    return addExtension(ExtTime, v, 8);
}

bool MediaPackage::getExtraTimeStamp(MediaExtTime& time) const {
    uint16_t l = 0;
    const char* v = findExt(ExtTime, l);
    if (!v || l < 8) return false;
    time.date = rd32(v);
    time.time = rd32(v + 4);
    return true;
}

bool MediaPackage::addExtraStatistic(uint16_t sequence, uint16_t byteRate, uint8_t frameRate,
                                     uint8_t keyFrames, uint8_t pFrames, uint8_t bFrames) {
    // Two 16-bit fields followed by four single bytes; getExtraStatistic reads the same offsets,
    // so both must change together.
    char v[8];
    wr16(v, sequence);
    wr16(v + 2, byteRate);
    v[4] = char(frameRate);
    v[5] = char(keyFrames);
    v[6] = char(pFrames);
    v[7] = char(bFrames);
    return addExtension(ExtStatistic, v, 8);
}

bool MediaPackage::getExtraStatistic(MediaStatistic& s) const {
    uint16_t l = 0;
    const char* v = findExt(ExtStatistic, l);
    if (!v || l < 8) return false;
    s.sequence = rd16(v);
    s.byteRate = rd16(v + 2);
    s.frameRate = uint8_t(v[4]);
    s.keyFrames = uint8_t(v[5]);
    s.pFrames = uint8_t(v[6]);
    s.bFrames = uint8_t(v[7]);
    return true;
}

bool MediaPackage::getExtraStatistic(uint16_t& sequence, uint16_t& byteRate, uint8_t& frameRate,
                                     uint8_t& keyFrames, uint8_t& pFrames, uint8_t& bFrames) const {
    MediaStatistic s;
    if (!getExtraStatistic(s)) return false;
    sequence = s.sequence;
    byteRate = s.byteRate;
    frameRate = s.frameRate;
    keyFrames = s.keyFrames;
    pFrames = s.pFrames;
    bFrames = s.bFrames;
    return true;
}

bool MediaPackage::addCustomData(int id, const char* data, uint16_t size) {
    // The range test comes before the cast to 16 bits, which would otherwise fold a large or
    // negative id onto another type.
    if (id < 0 || id > kCustomIdMask || size > MaxCustomDataSize) return false;
    return addExtension(uint16_t(ExtCustomFlag | id), data, size);
}

const char* MediaPackage::getCustomData(int id, uint16_t& size) const {
    if (id < 0 || id > kCustomIdMask) return nullptr;
    return getExtension(uint16_t(ExtCustomFlag | id), size);
}

char* MediaPackage::getCustomData(int id, uint16_t& size) {
    // The returned pointer is writable, so a view gets null. The value can be changed in place
    // within size bytes; changing its length takes addCustomData.
    if (!m_owned) return nullptr;
    // The cast to const selects the other overload; without it this method would call itself.
    return const_cast<char*>(static_cast<const MediaPackage*>(this)->getCustomData(id, size));
}

}  // namespace Base
}  // namespace Ostrel
