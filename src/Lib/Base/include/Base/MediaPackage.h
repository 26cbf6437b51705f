#pragma once

// One media record: header | extensions | payload, in one buffer.
//
// All fields little-endian:
//   0  u8[2] magic 0xA5 0x5A      2  u8 layout version (1)   3  u8 frame type
//   4  u8  codec id                5  u8 package id          6  u16 E: extension bytes (multiple of 4)
//   8  u32 F: payload size        12  u32 time stamp (ms)    16  u32 sequence
//   20 u32 S: whole record size = 24 + E + F (at most 16 MiB)
// Extensions: entries of u16 type, u16 value length, value, zero padding to a multiple of 4.
// The same bytes travel on the media link, in media files and to the player.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

class IMallcFreeMemObjcPtr;

// Decoded header fields of a record; filled by MediaPackage::peekHeader.
struct MediaHeader {
    uint8_t frameType = 0;
    uint8_t codecId = 0;
    uint8_t packageId = 0;
    uint16_t extSize = 0;     // E
    uint32_t frameSize = 0;   // F
    uint32_t timeStamp = 0;
    uint32_t sequence = 0;
    uint32_t recordSize = 0;  // S
};

// Encryption information carried by a key frame: the algorithm and an opaque description of
// the key (for example a key check value); the key itself never travels in a record.
struct PasswordInfo {
    uint16_t algorithm = 0;
    uint16_t length = 0;      // bytes of info in use
    uint8_t info[64] = {};
};

// Wall-clock time of a frame: year in the low 16 bits and month in the top 4 bits of date;
// day, hour, minute and second in the four bytes of time, lowest byte first.
struct MediaExtTime {
    uint32_t date = 0;
    uint32_t time = 0;

    static MediaExtTime make(int year, int month, int day, int hour, int minute, int second) {
        MediaExtTime t;
        t.date = (uint32_t(year) & 0xFFFFu) | ((uint32_t(month) & 0xFu) << 28);
        t.time = (uint32_t(day) & 0xFFu) | ((uint32_t(hour) & 0xFFu) << 8) |
                 ((uint32_t(minute) & 0xFFu) << 16) | ((uint32_t(second) & 0xFFu) << 24);
        return t;
    }
    int year() const { return int(date & 0xFFFF); }
    int month() const { return int(date >> 28); }
    int day() const { return int(time & 0xFF); }
    int hour() const { return int((time >> 8) & 0xFF); }
    int minute() const { return int((time >> 16) & 0xFF); }
    int second() const { return int(time >> 24); }
};

// Group-of-pictures statistics (extension 6).
struct MediaStatistic {
    uint16_t sequence = 0;
    uint16_t byteRate = 0;
    uint8_t frameRate = 0;
    uint8_t keyFrames = 0;
    uint8_t pFrames = 0;
    uint8_t bFrames = 0;
};

// Base of every record: the whole record as one block of bytes.
class BASE_API Packet {
public:
    virtual ~Packet();
    virtual bool isValid() const = 0;
    // The whole record (header, extensions, payload); null for an invalid record.
    char* getBuffer() const { return m_buffer; }
    // Size of the whole record in bytes; 0 for an invalid record.
    uint32_t size() const { return m_size; }

protected:
    Packet() = default;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    char* m_buffer = nullptr;
    uint32_t m_size = 0;
};

class BASE_API MediaPackage : public Packet {
public:
    enum : uint32_t {
        HeaderSize = 24,
        LayoutVersion = 1,
        MaxRecordSize = 16u * 1024u * 1024u,
        MaxExtSize = 65532,
        MaxCustomDataSize = 65528,
    };
    enum ExtType : uint16_t {
        ExtCodecInfo = 1,
        ExtFrameRate = 2,
        ExtResolution = 3,
        ExtEncryption = 4,
        ExtTime = 5,
        ExtStatistic = 6,
        ExtCustomFlag = 0x8000,
    };
    enum FrameType : uint8_t {
        FrameKey = 0,
        FrameP = 1,
        FrameB = 2,
        FrameStreamHeader = 3,
        FrameKeyPart = 4,
        FrameLink = 14,        // link upkeep between the media server and the client
        FrameCommand = 15,
        FrameStatistic = 16,
        FrameAudio = 32,
    };
    // Custom data id of the decoded-frame record.
    static const int CustomFrameData = 49;

    // A new record with a zeroed payload of frameSize bytes; fill it with addFrameData or
    // addRemainData. A null allocator uses the process heap.
    MediaPackage(uint8_t frameType, uint8_t codecId, uint8_t packageId, uint32_t frameSize,
                 uint32_t timeStamp, uint32_t sequence, IMallcFreeMemObjcPtr* allocator);
    // A new record of frame type 0, codec 0, package 0 whose payload is bodySize bytes.
    MediaPackage(uint32_t bodySize, IMallcFreeMemObjcPtr* allocator);
    // A record read from its first 24 bytes; the rest follows with addRemainData. Nothing is
    // allocated when the header is not valid (isValid() is false then).
    MediaPackage(const char* record, IMallcFreeMemObjcPtr* allocator);
    // As above, also copying up to `available` bytes of the record at once.
    MediaPackage(const char* record, uint32_t available, IMallcFreeMemObjcPtr* allocator);
    ~MediaPackage() override;

    // Valid header and a buffer to hold the record.
    bool isValid() const override;
    // Every byte of the record is present.
    bool isComplete() const { return m_buffer && m_filled == m_size; }

    // Copies getFrameSize() bytes into the payload; the record is complete afterwards.
    // Fails when the header or extensions are not all present yet.
    bool addFrameData(const char* data);
    // Appends up to `length` bytes after those present; returns the bytes taken.
    uint32_t addRemainData(const char* data, uint32_t length);
    // The payload was written in place through getFrameBuffer() (the header and every extension
    // being present): the record is complete. Saves a copy for records filled by a producer
    // that writes straight into them. False when the header or extensions are not all there.
    bool commitFrameData();
    // Bytes of the record present so far, i.e. the offset at which addRemainData writes.
    uint32_t getHeaderOffset() const { return m_filled; }
    // Bytes still missing.
    uint32_t getRemainSize() const { return m_size - m_filled; }

    char* getFrameBuffer() const;
    uint32_t getFrameSize() const;
    uint32_t getExtSize() const;

    uint8_t getFrameType() const;
    uint8_t getCodecID() const;
    uint8_t getPackageID() const;
    uint32_t getTimeStamp() const;
    uint32_t getSequence() const;
    void setFrameType(uint8_t type);
    void setCodecID(uint8_t codec);
    void setPackageID(uint8_t id);
    void setTimeStamp(uint32_t ms);
    void setSequence(uint32_t sequence);

    // A complete copy that the caller owns and deletes; null when no memory or not valid.
    MediaPackage* clone(IMallcFreeMemObjcPtr* allocator) const;

    // Extensions. An add replaces an entry of the same type (custom data: the same id). Adds
    // need the header and every extension present and keep the payload bytes already there;
    // they fail when the record would grow past its limits. Gets read only bytes present and
    // leave their outputs untouched when the entry is absent or malformed.
    bool addExtraCodecInfo(uint16_t videoCodec, uint16_t audioCodec);
    bool getExtraCodecInfo(uint16_t& videoCodec, uint16_t& audioCodec) const;
    bool getExtraCodecInfo(int& videoCodec, int& audioCodec) const;
    template <class E, class = typename std::enable_if<std::is_enum<E>::value>::type>
    bool getExtraCodecInfo(E& videoCodec, E& audioCodec) const {
        uint16_t v = 0, a = 0;
        if (!getExtraCodecInfo(v, a)) return false;
        videoCodec = static_cast<E>(v);
        audioCodec = static_cast<E>(a);
        return true;
    }
    bool addExtraFrameRate(uint8_t fps);
    bool getExtraFrameRate(uint8_t& fps) const;
    bool addExtraSolution(uint16_t width, uint16_t height);
    bool getExtraSolution(uint16_t& width, uint16_t& height) const;
    bool getExtraSolution(int& width, int& height) const;
    bool addExtraEncryptInfo(const PasswordInfo& info);
    bool getExtraEncryptInfo(PasswordInfo& info) const;
    bool addExtraTimeStamp(const MediaExtTime& time);
    bool getExtraTimeStamp(MediaExtTime& time) const;
    bool addExtraStatistic(uint16_t sequence, uint16_t byteRate, uint8_t frameRate,
                           uint8_t keyFrames, uint8_t pFrames, uint8_t bFrames);
    bool getExtraStatistic(uint16_t& sequence, uint16_t& byteRate, uint8_t& frameRate,
                           uint8_t& keyFrames, uint8_t& pFrames, uint8_t& bFrames) const;
    bool getExtraStatistic(MediaStatistic& statistic) const;
    // Custom data by id (0..0x7FFF), at most MaxCustomDataSize bytes.
    bool addCustomData(int id, const char* data, uint16_t size);
    char* getCustomData(int id, uint16_t& size);
    const char* getCustomData(int id, uint16_t& size) const;
    // Any extension by its raw type; null when absent.
    const char* getExtension(uint16_t type, uint16_t& length) const;
    bool addExtension(uint16_t type, const void* value, uint16_t length);

    // Checks a header from its first 24 bytes alone: magic, version, E % 4 == 0,
    // S == 24 + E + F and S <= 16 MiB. Fills `header` when valid.
    static bool peekHeader(const void* data, size_t available, MediaHeader& header);
    static bool peekHeader(const void* data, size_t available);

private:
    friend class MediaFraming;
    struct ViewTag {};
    // A read-only view over a complete record owned by someone else (framing buffers).
    MediaPackage(const char* record, uint32_t size, ViewTag);

    bool allocate(uint32_t size);
    void writeHeader(uint8_t frameType, uint8_t codecId, uint8_t packageId, uint16_t extSize,
                     uint32_t frameSize, uint32_t timeStamp, uint32_t sequence);
    bool extAreaPresent() const;
    const char* findExt(uint16_t type, uint16_t& length) const;
    bool setExtension(uint16_t type, const void* value, uint16_t length);

    IMallcFreeMemObjcPtr* m_allocator = nullptr;
    uint32_t m_filled = 0;
    uint32_t m_capacity = 0;  // bytes of the buffer block (at least m_size)
    bool m_owned = true;
    bool m_tailZeroed = false;  // the bytes after m_filled are known to be zero
};

}  // namespace Base
}  // namespace Ostrel
