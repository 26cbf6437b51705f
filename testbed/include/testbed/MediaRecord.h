#pragma once

// The media record of the media link, written here on its own (not with the foundation's
// record class) so that the testbed media server and the libraries check each other:
//
//   0 u8[2] magic A5 5A | 2 u8 version 1 | 3 u8 frame type | 4 u8 codec id | 5 u8 package id
//   6 u16 E (extension bytes, multiple of 4) | 8 u32 F (payload) | 12 u32 time stamp ms
//   16 u32 sequence | 20 u32 S = 24 + E + F (at most 16 MiB); all little-endian.
//   Extensions: u16 type, u16 value length, value, zero padding to a multiple of 4.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

namespace record {
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kMaxRecordSize = 16u * 1024u * 1024u;
constexpr uint32_t kMaxExtSize = 65532;

// Frame types.
constexpr uint8_t kKeyFrame = 0;
constexpr uint8_t kPFrame = 1;
constexpr uint8_t kBFrame = 2;
constexpr uint8_t kStreamHeader = 3;
constexpr uint8_t kCommand = 15;
constexpr uint8_t kStatistics = 16;
constexpr uint8_t kAudio = 32;

// Extension types.
constexpr uint16_t kExtCodecInfo = 1;
constexpr uint16_t kExtFrameRate = 2;
constexpr uint16_t kExtResolution = 3;
constexpr uint16_t kExtTime = 5;
constexpr uint16_t kExtCustom = 0x8000;
}  // namespace record

// Command ids of the media link (frame type 15; id = package id << 8 | codec id).
namespace cmd {
constexpr uint16_t kShowIdentity = 1;
constexpr uint16_t kPlay = 16;
constexpr uint16_t kStopNotify = 18;
constexpr uint16_t kStatusNotify = 34;
constexpr uint16_t kQueryFileInfo = 35;
constexpr uint16_t kFileInfo = 36;
constexpr uint16_t kQueryStreamMode = 37;
constexpr uint16_t kStreamMode = 38;
constexpr uint16_t kNoDataNotify = 42;
constexpr uint16_t kFlagNotify = 43;
constexpr uint16_t kPlayCtrl = 48;
constexpr uint16_t kPlayCtrlResponse = 49;
}  // namespace cmd

struct RecordExtension {
    uint16_t type = 0;
    std::string value;
};

struct TESTBED_API MediaRecord {
    uint8_t frameType = 0;
    uint8_t codecId = 0;
    uint8_t packageId = 0;
    uint32_t timeStamp = 0;
    uint32_t sequence = 0;
    std::vector<RecordExtension> extensions;
    std::string payload;

    uint16_t commandId() const { return static_cast<uint16_t>(packageId << 8 | codecId); }
    // A command record (frame type 15) with the body as payload.
    static MediaRecord command(uint16_t id, const std::string& body);

    void addCodecInfo(uint16_t video, uint16_t audio);
    void addFrameRate(uint8_t fps);
    void addResolution(uint16_t width, uint16_t height);
    // The value of the first extension of that type, or null.
    const std::string* extension(uint16_t type) const;
    bool codecInfo(uint16_t& video, uint16_t& audio) const;
    bool frameRate(uint8_t& fps) const;
    bool resolution(uint16_t& width, uint16_t& height) const;

    // Size of the encoded record.
    size_t encodedSize() const;
};

// The record's bytes; false (and nothing written) when it breaks the size limits.
TESTBED_API bool encodeRecord(const MediaRecord& r, std::string& out);
// As above, returning the bytes (empty on failure).
TESTBED_API std::string encodeRecord(const MediaRecord& r);

// Checks the first 24 bytes of a record: true with the whole size when they form a valid
// header (magic, version, E % 4 == 0, S == 24 + E + F, S <= 16 MiB).
TESTBED_API bool checkRecordHeader(const uint8_t* header, uint32_t& recordSize);
// Decodes one whole record of exactly `length` bytes. False on any inconsistency, including
// extension entries that overrun the extension area.
TESTBED_API bool decodeRecord(const char* data, size_t length, MediaRecord& out);

// Cuts a byte stream into records. After an invalid header it skips forward byte by byte to
// the next offset where a valid header starts, and counts the skipped bytes.
class TESTBED_API RecordReader {
public:
    void feed(const char* data, size_t length);
    // The next whole record, if one is complete.
    bool next(MediaRecord& out);
    // Bytes skipped because they did not start a valid record (or a record that did not decode).
    size_t skippedBytes() const { return m_skipped; }
    // Bytes held that are not yet a whole record.
    size_t pending() const { return m_buffer.size() - m_start; }

private:
    std::string m_buffer;
    size_t m_start = 0;
    size_t m_skipped = 0;
};

}  // namespace testbed
