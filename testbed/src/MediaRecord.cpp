/*
 * Builds, encodes and decodes the binary records of the media link: a 24-byte header, an extension
 * area padded to 4-byte steps, then the payload, with numbers stored low byte first. The encoder
 * derives the length fields from the record, and the header check requires them to add up.
 * RecordReader gathers stream bytes of any split and cuts whole records out of them; where no
 * valid record starts, it moves on byte by byte and counts what it skipped.
 */
#include "testbed/MediaRecord.h"

#include <cstring>

namespace testbed {

namespace {

void putU16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void putU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Rounds up to a multiple of 4: 5 gives 8, while 8 and 0 stay as they are.
size_t padded(size_t n) { return (n + 3) & ~size_t(3); }

// Each extension costs 4 bytes for type and length plus its padded value, so a one-byte frame rate
// takes 8.
size_t extensionBytes(const MediaRecord& r) {
    size_t e = 0;
    for (const RecordExtension& x : r.extensions) e += 4 + padded(x.value.size());
    return e;
}

}  // namespace

MediaRecord MediaRecord::command(uint16_t id, const std::string& body) {
    MediaRecord r;
    r.frameType = record::kCommand;
    r.codecId = static_cast<uint8_t>(id & 0xFF);
    r.packageId = static_cast<uint8_t>(id >> 8);
    r.payload = body;
    return r;
}

void MediaRecord::addCodecInfo(uint16_t video, uint16_t audio) {
    RecordExtension x;
    x.type = record::kExtCodecInfo;
    putU16(x.value, video);
    putU16(x.value, audio);
    extensions.push_back(x);
}

void MediaRecord::addFrameRate(uint8_t fps) {
    RecordExtension x;
    x.type = record::kExtFrameRate;
    x.value.assign(1, static_cast<char>(fps));
    extensions.push_back(x);
}

void MediaRecord::addResolution(uint16_t width, uint16_t height) {
    RecordExtension x;
    x.type = record::kExtResolution;
    putU16(x.value, width);
    putU16(x.value, height);
    extensions.push_back(x);
}

// Null when the type is absent. With duplicates the first one wins, and the pointer lasts only as
// long as the extensions list is unchanged.
const std::string* MediaRecord::extension(uint16_t type) const {
    for (const RecordExtension& x : extensions)
        if (x.type == type) return &x.value;
    return nullptr;
}

// The outputs are written only on success. A value longer than 4 bytes is accepted and its tail
// ignored.
bool MediaRecord::codecInfo(uint16_t& video, uint16_t& audio) const {
    const std::string* v = extension(record::kExtCodecInfo);
    if (!v || v->size() < 4) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v->data());
    video = getU16(p);
    audio = getU16(p + 2);
    return true;
}

bool MediaRecord::frameRate(uint8_t& fps) const {
    const std::string* v = extension(record::kExtFrameRate);
    if (!v || v->empty()) return false;
    fps = static_cast<uint8_t>((*v)[0]);
    return true;
}

bool MediaRecord::resolution(uint16_t& width, uint16_t& height) const {
    const std::string* v = extension(record::kExtResolution);
    if (!v || v->size() < 4) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v->data());
    width = getU16(p);
    height = getU16(p + 2);
    return true;
}

size_t MediaRecord::encodedSize() const {
    return record::kHeaderSize + extensionBytes(*this) + payload.size();
}

// All limits are checked before out is touched, so a refused record leaves the caller's string as
// it was.
bool encodeRecord(const MediaRecord& r, std::string& out) {
    const size_t ext = extensionBytes(r);
    const size_t total = record::kHeaderSize + ext + r.payload.size();
    if (ext > record::kMaxExtSize || total > record::kMaxRecordSize) return false;
    for (const RecordExtension& x : r.extensions)
        if (x.value.size() > 0xFFFF) return false;
    out.clear();
    out.reserve(total);
    out += static_cast<char>(0xA5);
    out += static_cast<char>(0x5A);
    out += static_cast<char>(1);
    out += static_cast<char>(r.frameType);
    out += static_cast<char>(r.codecId);
    out += static_cast<char>(r.packageId);
    putU16(out, static_cast<uint16_t>(ext));
    putU32(out, static_cast<uint32_t>(r.payload.size()));
    putU32(out, r.timeStamp);
    putU32(out, r.sequence);
    putU32(out, static_cast<uint32_t>(total));
    for (const RecordExtension& x : r.extensions) {
        putU16(out, x.type);
        // The length written is the unpadded one; the reader works out the padding again from it.
        putU16(out, static_cast<uint16_t>(x.value.size()));
        out += x.value;
        out.append(padded(x.value.size()) - x.value.size(), '\0');
    }
    out += r.payload;
    return true;
}

std::string encodeRecord(const MediaRecord& r) {
    std::string out;
    if (!encodeRecord(r, out)) out.clear();
    return out;
}

// Reads 24 bytes without a length check, so the caller must have that many. recordSize is set only
// on success.
bool checkRecordHeader(const uint8_t* h, uint32_t& recordSize) {
    if (h[0] != 0xA5 || h[1] != 0x5A || h[2] != 1) return false;
    const uint32_t e = getU16(h + 6);
    const uint32_t f = getU32(h + 8);
    const uint32_t s = getU32(h + 20);
    if (e % 4 != 0) return false;
    // Summed in 64 bits because a payload length of 0xFFFFFFFF would wrap to a total of 23 in 32
    // bits and could then match a small announced size.
    const uint64_t expected = uint64_t(record::kHeaderSize) + e + f;
    if (expected != s || s > record::kMaxRecordSize) return false;
    recordSize = s;
    return true;
}

// The length must be exactly one record. Parsing goes into a local record, so out changes only
// when everything fits.
bool decodeRecord(const char* data, size_t length, MediaRecord& out) {
    if (length < record::kHeaderSize) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    uint32_t size = 0;
    if (!checkRecordHeader(p, size) || size != length) return false;
    MediaRecord r;
    r.frameType = p[3];
    r.codecId = p[4];
    r.packageId = p[5];
    const size_t e = getU16(p + 6);
    const size_t f = getU32(p + 8);
    r.timeStamp = getU32(p + 12);
    r.sequence = getU32(p + 16);
    size_t at = record::kHeaderSize;
    const size_t extEnd = at + e;
    while (at < extEnd) {
        if (extEnd - at < 4) return false;
        RecordExtension x;
        x.type = getU16(p + at);
        const size_t len = getU16(p + at + 2);
        at += 4;
        // A value, padding included, must end inside the extension area; otherwise it would run
        // into the payload or past the data.
        if (padded(len) > extEnd - at) return false;
        x.value.assign(data + at, len);
        at += padded(len);
        r.extensions.push_back(std::move(x));
    }
    r.payload.assign(data + extEnd, f);
    out = std::move(r);
    return true;
}

void RecordReader::feed(const char* data, size_t length) {
    // Consumed bytes are dropped only once they make up half the buffer, so an erase moves no more
    // bytes than it frees.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    m_buffer.append(data, length);
}

// False means more bytes are needed; call again after the next feed, and repeat while it returns
// true.
bool RecordReader::next(MediaRecord& out) {
    for (;;) {
        const size_t have = m_buffer.size() - m_start;
        if (have < record::kHeaderSize) return false;
        const uint8_t* h = reinterpret_cast<const uint8_t*>(m_buffer.data() + m_start);
        uint32_t size = 0;
        if (!checkRecordHeader(h, size)) {
            // One byte at a time, because a real header may begin right behind a false start.
            ++m_start;
            ++m_skipped;
            continue;
        }
        if (have < size) return false;
        if (decodeRecord(m_buffer.data() + m_start, size, out)) {
            m_start += size;
            return true;
        }
        ++m_start;  // a valid header over a malformed extension area
        ++m_skipped;
    }
}

}  // namespace testbed
