#pragma once

// Writes one media stream to disk as a ZRMD record file: a data file of media records behind a
// 72-byte header, and an index file (the data file's path + ".index") of 16-byte key-frame
// entries behind a 24-byte header. Every number is little-endian; both headers are built field
// by field.
//
// Data header: 0 "FZRMD" | 8 u16 version 1 | 12 u32 size of the stream-header record that opened
// the file (0 when the file did not open with one) | 16 u16 video codec | 18 u16 audio codec |
// 20 u64 start time (s) | 28 u64 duration (s) | 36 u64 frame count | 44 u64 frame bytes |
// 54 u16 frame rate | 56 u32, 60 u16, 62 u16 reserved | 70 u16 byte sum of bytes 0..69.
// Index header: 0 "IZRMDF" | 8 u32 version 2 | 12 u32 entries | 16 u32 0x00010001 |
// 20 u32 byte sum of bytes 0..19. Index entry: u64 elapsed seconds, u64 data offset of the key
// frame's record.
//
// Rules:
//   - Key frame: FrameKey, or FrameKeyPart whose time stamp differs from the previous video
//     package's (FrameKey, FrameP, FrameB, FrameKeyPart); further FrameKeyPart parts with that
//     time stamp belong to it, even with audio between them. Counted frames: FrameKey, FrameP,
//     FrameB and FrameKeyPart key frames.
//   - Both headers stay zero until the first key frame. At each key frame its record is written
//     first, then its index entry, the index header and the data header: what the headers
//     describe is always on disk.
//   - Types 14, 15 and 16 are never written.
//   - Every write is checked. The first failure (a full disk, a file size limit) stops the
//     writer: the data file is cut back to the end of the last whole record, nothing more is
//     written, and writeError() tells what happened.
//   - A fresh open starts a new file: every counter, the start time and the last time stamp are
//     cleared.
//   - Resume (setBrokenPos, then createDownloadFile): the key frame of the break position is
//     looked up through the index; both files are cut right behind it (its record and its
//     index entry) and the counters are recounted from the data kept. Packages are then
//     discarded until that key frame arrives again, and writing goes on behind it.
//
// Thread safety: none. The owner calls one writer from one thread at a time (or under its own
// lock).

#include <cstdint>
#include <string>

#include "MediaDock/CmdResponse.h"

namespace Ostrel {
namespace Base {
class MediaPackage;
}

namespace NorixSdk {

class SDKWriteZRMDFile {
public:
    static constexpr uint32_t kDataHeaderSize = 72;
    static constexpr uint32_t kIndexHeaderSize = 24;
    static constexpr uint32_t kIndexEntrySize = 16;

    SDKWriteZRMDFile();
    ~SDKWriteZRMDFile();
    SDKWriteZRMDFile(const SDKWriteZRMDFile&) = delete;
    SDKWriteZRMDFile& operator=(const SDKWriteZRMDFile&) = delete;

    // Opens the pair for `path`: reopened for a pending resume (-302 when either cannot be
    // opened, -201 when the break position is not found), else created empty (-302).
    MediaDock::CmdResponse::ErrorInfo createDownloadFile(const std::string& path);
    // Records the break position; a resume is pending when both files of `path` exist and can be
    // opened for reading and writing. Returns whether it is pending.
    bool setBrokenPos(const std::string& path, uint64_t sequence, uint64_t time);
    // Accepts one package (the caller keeps it).
    void writePackage(const Base::MediaPackage* package);
    // Closes both files; a pair that never received a byte of frame data (and is not waiting
    // for a resume) is deleted.
    void closeFile();

    bool isOpen() const { return m_dataFd >= 0 && m_indexFd >= 0; }
    // True after a failed write; writeError() then holds -302 and a text naming the file.
    bool failed() const { return m_failed; }
    const MediaDock::CmdResponse::ErrorInfo& writeError() const { return m_writeError; }

    uint64_t frameBytes() const { return m_frameBytes; }
    uint64_t duration() const { return m_duration; }
    uint64_t frameCount() const { return m_frameCount; }
    uint64_t keyFrameCount() const { return m_keyFrames; }
    // The last key frame written: the position a later run resumes at.
    uint64_t lastKeySequence() const { return m_lastKeySequence; }
    uint64_t lastKeyTime() const { return m_lastKeyTime; }
    bool resumePending() const { return m_resumePending; }
    // After a resumed open: the time (s) of the first record written behind the stream header
    // that precedes the break key frame, i.e. where the record holding the break began; the
    // break's time when that is not earlier (the break is its record's first second).
    uint64_t breakRecordStart() const { return m_breakRecordStart; }

    // The time of a package in whole seconds: its time extension's wall-clock time, else its
    // time stamp / 1000.
    static uint64_t packageTime(const Base::MediaPackage& package);

private:
    void clearCounters();
    void closeDescriptors();
    bool isKeyFrame(uint8_t frameType, uint32_t timeStamp) const;
    void noteVideo(uint8_t frameType, uint32_t timeStamp);
    uint64_t perRate(uint64_t frames) const;
    bool writeAt(int fd, uint64_t offset, const void* data, size_t length, const char* what);
    bool writeHeaders();
    void fail(const char* what, int error);
    struct RecordHead {
        uint64_t sequence = 0;
        uint64_t time = 0;  // packageTime
        uint32_t size = 0;  // of the whole record
    };
    // The record at `offset`, its payload not read: 1, 0 when it is no valid record or its
    // extensions cannot be read, -1 when not even its header can.
    static int readRecordHead(int fd, uint64_t offset, RecordHead& out);
    bool locateBreak();
    bool recount(uint64_t end);

    std::string m_path;
    int m_dataFd = -1;
    int m_indexFd = -1;

    uint32_t m_headerRecordSize = 0;
    uint16_t m_videoCodec = 0;
    uint16_t m_audioCodec = 0;
    uint16_t m_frameRate = 0;
    uint32_t m_reserved0 = 0;
    uint16_t m_reserved1 = 0;
    uint16_t m_reserved2 = 0;

    uint64_t m_frameCount = 0;
    uint64_t m_frameBytes = 0;
    uint64_t m_duration = 0;
    uint64_t m_keyFrames = 0;
    uint64_t m_startTime = 0;

    uint64_t m_dataPos = 0;   // 0: headers not reserved yet
    uint64_t m_indexPos = 0;

    uint64_t m_breakSequence = 0;
    uint64_t m_breakTime = 0;
    uint64_t m_breakRecordStart = 0;
    bool m_resumePending = false;

    uint64_t m_lastKeySequence = 0;
    uint64_t m_lastKeyTime = 0;
    uint32_t m_lastVideoTimeStamp = 0; // of the last video package written
    bool m_haveLastVideo = false;

    bool m_created = false;  // this open created the pair (only then may closeFile delete it)
    bool m_failed = false;
    MediaDock::CmdResponse::ErrorInfo m_writeError;
};

}  // namespace NorixSdk
}  // namespace Ostrel
