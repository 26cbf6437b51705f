#pragma once

// Local media files (ZRMD): a data file of media records behind a 72-byte header, and an index
// file (the data file's path + ".index") of 16-byte key-frame entries behind a 24-byte header.
//
// ZRMDReader reads the pair with no threads; ZRMDFileSource plays it: a thread of its own reads
// record after record and hands each to the data callback as a new record the callee owns.
//
// Choices made here:
//   - The data header must carry "FZRMD", version 1 and its byte-sum checksum, or be all zero
//     (a recording that never reached its first key frame); anything else is refused (-2).
//   - The index is optional: a missing or damaged index ("IZRMDF", version 2, checksum) only
//     turns seeking off. Its entries are trusted only where they point at a valid record head
//     inside the data file, at increasing offsets; the others are left out. At most the entries
//     the file really holds are read, however large the count in its header.
//   - Positions are milliseconds from the file start: a record's time stamp minus the time stamp
//     of the file's first media record (video or audio), never below 0. A key frame's position
//     is read from its own record (the index's whole seconds are too coarse).
//   - getKeyFramePos / seek choose the key frame with the greatest position not after the
//     target; a target before the first key frame takes the first.
//   - Reading ends at the end of the data, at a last record cut off by the end of the file
//     (a recording interrupted mid-write: the end callback gets 0), or at the first record whose
//     head is not valid (the end callback gets -3). The thread then waits for a seek (which
//     starts reading again) or for closeFile().
//   - A record the data callback refuses with FILTER_BUSY is offered again, after 5 ms, as a
//     fresh copy: the callee deleted the one it refused. Any other non-zero answer is final for
//     that record (the callee deleted it) and reading goes on with the next.
//
// Contract:
//   - Callbacks run on the source's thread with no lock of the source held. They may call
//     seek(), getKeyFramePos() and pause/resume, not closeFile() or stop().
//   - closeFile(), stop() and the destructor join the thread: after they return no callback
//     runs. closeFile() also closes the files.
//   - Result codes: 0 success; -1 the file cannot be opened or read; -2 not a ZRMD file; -3 a
//     damaged record; -4 no file open, or already open (openFile); -5 no usable index.
//   - Every call may come from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "Base/Function.h"
#include "Stages/StageTypes.h"

namespace Ostrel {
namespace Stages {

enum ZRMDResult : int {
    ZRMD_OK = 0,
    ZRMD_IO_ERROR = -1,
    ZRMD_NOT_ZRMD = -2,
    ZRMD_DAMAGED = -3,
    ZRMD_NOT_OPEN = -4,
    ZRMD_NO_INDEX = -5,
};

// The fields of the 72-byte data header that a reader uses.
struct ZRMDFileHeader {
    bool present = false;        // false: the header was all zero
    uint32_t headerRecordSize = 0;
    uint16_t videoCodec = 0;
    uint16_t audioCodec = 0;
    uint64_t startTime = 0;      // seconds
    uint64_t duration = 0;       // seconds
    uint64_t frameCount = 0;
    uint64_t frameBytes = 0;
    uint16_t frameRate = 0;
};

struct ZRMDKeyFrame {
    uint64_t positionMs = 0;
    uint64_t offset = 0;         // of the key frame's record in the data file
};

class STAGES_API ZRMDReader {
public:
    static constexpr uint64_t kDataHeaderSize = 72;
    static constexpr uint64_t kIndexHeaderSize = 24;
    static constexpr size_t kMaxIndexEntries = size_t(1) << 22;

    ZRMDReader() = default;
    ~ZRMDReader();
    ZRMDReader(const ZRMDReader&) = delete;
    ZRMDReader& operator=(const ZRMDReader&) = delete;

    // Opens `path` and `path`.index.
    int open(const std::string& path);
    // Takes two open descriptors (the index may be -1); they are closed by close().
    int openDescriptors(int dataFd, int indexFd);
    void close();
    bool isOpen() const { return dataFd_ >= 0; }

    const ZRMDFileHeader& header() const { return header_; }
    const std::vector<ZRMDKeyFrame>& keyFrames() const { return keyFrames_; }
    uint32_t baseTimeStamp() const { return baseTs_; }
    // Position (ms from the file start) of a record with this time stamp.
    uint64_t positionOf(uint32_t timeStamp) const;
    // The key frame with the greatest position not after `positionMs` (the first when all are
    // after it); ZRMD_NO_INDEX without key frames.
    int keyFrameAt(uint64_t positionMs, ZRMDKeyFrame& out) const;

    // Where next() reads.
    void setReadOffset(uint64_t offset) { readOffset_ = offset; }
    uint64_t readOffset() const { return readOffset_; }
    // The next whole record into `record` (resized to it): 1 read, 0 end of data (or a last
    // record cut off), or ZRMD_DAMAGED / ZRMD_IO_ERROR (the read offset stays at the bad record).
    int next(std::vector<char>& record);

private:
    int load();
    bool readAt(int fd, uint64_t offset, void* buffer, size_t length) const;

    int dataFd_ = -1;
    int indexFd_ = -1;
    uint64_t dataSize_ = 0;
    ZRMDFileHeader header_;
    std::vector<ZRMDKeyFrame> keyFrames_;
    uint32_t baseTs_ = 0;
    uint64_t readOffset_ = kDataHeaderSize;
};

class STAGES_API ZRMDFileSource : public FilterBase {
public:
    typedef Base::Function1<int, MediaPackage*> DataCallback;
    typedef Base::Function1<void, int> EndCallback;

    ZRMDFileSource(const DataCallback& data, const EndCallback& end);
    ~ZRMDFileSource() override;
    ZRMDFileSource(const ZRMDFileSource&) = delete;
    ZRMDFileSource& operator=(const ZRMDFileSource&) = delete;

    // Starts (or, after stop(), continues) reading; false when no file is open.
    bool run() override;
    // Joins the reading thread; the file stays open and the position is kept.
    void stop() override;
    void pause() override;
    void resume() override;
    void clean() override {}

    int openFile(const char* path);
    // run(), as a result code.
    int Run();
    int closeFile();
    int getKeyFramePos(uint64_t positionMs, uint64_t* keyFramePositionMs);
    // -1 on failure, else the key frame's position, where reading goes on.
    long seek(unsigned long positionMs);

    // For tests: records handed over, and offers refused with FILTER_BUSY.
    uint64_t deliveredCount();
    uint64_t busyCount();

private:
    struct Impl;
    Impl* d_;
};

}  // namespace Stages
}  // namespace Ostrel
