/*
 * Appends media packages to a data file and indexes its key frames, or takes up an earlier pair of
 * files at a known break. createDownloadFile opens the pair, writePackage appends each accepted
 * record at m_dataPos, and a key frame also adds an index entry and rewrites both headers. A
 * resume needs setBrokenPos before createDownloadFile: locateBreak then finds the break through
 * the index and recount rebuilds the counters from the data kept. Writes carry explicit offsets,
 * so rewriting a header at 0 does not disturb appending. A failed write sets m_failed, which
 * blocks writePackage until the next createDownloadFile.
 */
#include "SDKWriteZRMDFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Base/File.h"
#include "Base/Log.h"
#include "Base/MediaPackage.h"
#include "Base/Time.h"
#include "SdkFrame.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;
using MediaDock::CmdResponse;

namespace {

// Used while m_frameRate is 0, so that perRate has no division by zero.
constexpr uint32_t kDefaultRate = 25;

// Writing byte by byte fixes the order on every host and allows unaligned positions: 0x0102 is
// stored as 02 01.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as an int, a top byte of 0x80 or more would be shifted
// into the sign bit.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// The sum is kept modulo 256, even where its field is wider: 200 + 100 gives 44. The bytes it
// covers must be filled in before the call.
uint8_t byteSum(const uint8_t* p, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return uint8_t(s);
}

// Audio and stream headers are left out, so one arriving between two parts of a key frame does not
// replace the time stamp the parts are matched by.
bool isVideo(uint8_t type) {
    return type == MediaPackage::FrameKey || type == MediaPackage::FrameP || type == MediaPackage::FrameB ||
           type == MediaPackage::FrameKeyPart;
}

// The public frame types are the record's own: the SDK hands records on unchanged.
static_assert(NORIX_SDK_FRAME_KEY == MediaPackage::FrameKey && NORIX_SDK_FRAME_P == MediaPackage::FrameP &&
                  NORIX_SDK_FRAME_B == MediaPackage::FrameB &&
                  NORIX_SDK_FRAME_STREAM_HEADER == MediaPackage::FrameStreamHeader &&
                  NORIX_SDK_FRAME_KEY_PART == MediaPackage::FrameKeyPart &&
                  NORIX_SDK_FRAME_AUDIO == MediaPackage::FrameAudio && NORIX_SDK_FRAME_LINK == MediaPackage::FrameLink &&
                  NORIX_SDK_FRAME_COMMAND == MediaPackage::FrameCommand &&
                  NORIX_SDK_FRAME_STATISTIC == MediaPackage::FrameStatistic,
              "NORIX_SDK_FRAME_* and Base::MediaPackage::FrameType must name the same values");

bool isNeverWritten(uint8_t type) {
    return type == MediaPackage::FrameLink || type == MediaPackage::FrameCommand || type == MediaPackage::FrameStatistic;
}

bool readAt(int fd, uint64_t offset, void* buffer, size_t length) { return Base::File::readAt(fd, offset, buffer, length); }

bool cutTo(int fd, uint64_t size) { return ::ftruncate(fd, off_t(size)) == 0; }

// The result is signed so that a failed fstat (-1) compares as shorter than any record end in
// locateBreak.
int64_t sizeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

int openFile(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) Base::logerror("SDKWriteZRMDFile::createDownloadFile %s errorno %d\r\n", path.c_str(), errno);
    return fd;
}

}  // namespace

SDKWriteZRMDFile::SDKWriteZRMDFile() = default;

SDKWriteZRMDFile::~SDKWriteZRMDFile() { closeFile(); }

// Fractions of a second are dropped: a time stamp of 1999 gives 1. locateBreak and writePackage
// both compare this value with m_breakTime, so the break time must be counted the same way.
uint64_t SDKWriteZRMDFile::packageTime(const MediaPackage& package) {
    Base::MediaExtTime t;
    if (package.getExtraTimeStamp(t))
        return Base::Time(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second()).makeTime() / 1000;
    return package.getTimeStamp() / 1000;
}

// m_startTime and the last video time stamp are not touched here: a fresh open resets them in
// createDownloadFile, a resume takes them from the file.
void SDKWriteZRMDFile::clearCounters() {
    m_headerRecordSize = 0;
    m_videoCodec = m_audioCodec = m_frameRate = 0;
    m_reserved0 = 0;
    m_reserved1 = m_reserved2 = 0;
    m_frameCount = m_frameBytes = m_duration = m_keyFrames = 0;
    m_dataPos = m_indexPos = 0;
    m_lastKeySequence = m_lastKeyTime = 0;
}

// Setting -1 makes a second call harmless and isOpen() false. The counters stay readable after
// closing.
void SDKWriteZRMDFile::closeDescriptors() {
    if (m_dataFd >= 0) ::close(m_dataFd);
    if (m_indexFd >= 0) ::close(m_indexFd);
    m_dataFd = m_indexFd = -1;
}

// Whole seconds, rounded down: at rate 25, 24 frames give 0 and 60 give 2.
uint64_t SDKWriteZRMDFile::perRate(uint64_t frames) const { return frames / (m_frameRate ? m_frameRate : kDefaultRate); }

// Must run before noteVideo sees the same package, which would make the time stamps equal. Key
// parts stamped 1000, 1000, 1040 give key, not key, key.
bool SDKWriteZRMDFile::isKeyFrame(uint8_t frameType, uint32_t timeStamp) const {
    if (frameType == MediaPackage::FrameKey) return true;
    return frameType == MediaPackage::FrameKeyPart && (!m_haveLastVideo || timeStamp != m_lastVideoTimeStamp);
}

// m_haveLastVideo tells "no video yet" from a time stamp of 0, so a first key part stamped 0 still
// counts as a key frame.
void SDKWriteZRMDFile::noteVideo(uint8_t frameType, uint32_t timeStamp) {
    if (!isVideo(frameType)) return;
    m_lastVideoTimeStamp = timeStamp;
    m_haveLastVideo = true;
}

// m_resumePending chooses the branch and is not cleared here, even on failure: a later call tries
// the resume again unless setBrokenPos changes it.
CmdResponse::ErrorInfo SDKWriteZRMDFile::createDownloadFile(const std::string& path) {
    closeDescriptors();
    m_path = path;
    m_created = false;
    m_failed = false;
    m_writeError = CmdResponse::ErrorInfo();
    clearCounters();

    if (m_resumePending) {
        // Neither O_CREAT nor O_TRUNC: a resume must keep what is there and must not make an empty
        // file to search.
        m_dataFd = openFile(path, O_RDWR);
        m_indexFd = openFile(path + ".index", O_RDWR);
        if (m_dataFd < 0 || m_indexFd < 0) {
            closeDescriptors();
            return CmdResponse::ErrorInfo(uint32_t(kFileError), "断点续传，打开源视频文件/索引文件失败");
        }
        if (!locateBreak()) {
            // Nothing may be written into a pair whose break was not found.
            closeDescriptors();
            // locateBreak may have filled in positions and counters before it failed.
            clearCounters();
            return CmdResponse::ErrorInfo(uint32_t(kInitFailed), "断点续传，未在源文件中找到断点续传点");
        }
        // The resume stays pending on success too, so that writePackage discards packages up to
        // the break.
        return CmdResponse::ErrorInfo();
    }

    m_dataFd = openFile(path, O_RDWR | O_CREAT | O_TRUNC);
    m_indexFd = openFile(path + ".index", O_RDWR | O_CREAT | O_TRUNC);
    if (m_dataFd < 0 || m_indexFd < 0) {
        // Noted before closeDescriptors sets both descriptors to -1.
        const bool madeData = m_dataFd >= 0, madeIndex = m_indexFd >= 0;
        closeDescriptors();
        // Only what this call created goes again.
        if (madeData) Base::File::remove(path.c_str());
        if (madeIndex) Base::File::remove((path + ".index").c_str());
        return CmdResponse::ErrorInfo(uint32_t(kFileError), "打开/创建源视频文件/索引文件失败");
    }
    // Stays false on the resume path, so closeFile cannot delete a pair that an earlier run wrote.
    m_created = true;
    m_startTime = 0;
    m_haveLastVideo = false;
    m_lastVideoTimeStamp = 0;
    return CmdResponse::ErrorInfo();
}

// The files are opened just to test access. A false result also cancels an earlier pending resume,
// so the next createDownloadFile starts a fresh pair and empties whatever exists at its path.
bool SDKWriteZRMDFile::setBrokenPos(const std::string& path, uint64_t sequence, uint64_t time) {
    m_breakSequence = sequence;
    m_breakTime = time;
    bool usable = true;
    for (const std::string& p : {path, path + ".index"}) {
        const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            usable = false;
        } else {
            ::close(fd);
        }
    }
    m_resumePending = usable;
    return usable;
}

// Records the failure and leaves the files alone; cutting them back is up to the caller, which
// knows where the last whole record ends.
void SDKWriteZRMDFile::fail(const char* what, int error) {
    m_failed = true;
    const std::string text = "写入媒体文件失败: " + m_path + (std::strcmp(what, "index") == 0 ? ".index" : "") +
                             " (" + std::strerror(error) + ")";
    Base::logerror("SDKWriteZRMDFile write %s failed, errorno %d\r\n", m_path.c_str(), error);
    m_writeError = CmdResponse::ErrorInfo(uint32_t(kFileError), text);
}

// pwrite may take less than asked: if it takes 600 of 1000 bytes, the loop goes on with 400 at
// offset + 600. On failure the part already written stays in the file.
bool SDKWriteZRMDFile::writeAt(int fd, uint64_t offset, const void* data, size_t length, const char* what) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, p, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so it is reported as a full disk.
            fail(what, n < 0 ? errno : ENOSPC);
            return false;
        }
        p += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

// Both headers are rebuilt from the members, so m_keyFrames, m_duration and the other counters
// must be up to date before the call.
bool SDKWriteZRMDFile::writeHeaders() {
    uint8_t index[kIndexHeaderSize] = {};
    std::memcpy(index, "IZRMDF", 6);
    put32(index + 8, 2);
    put32(index + 12, uint32_t(m_keyFrames));
    put32(index + 16, 0x00010001u);
    put32(index + 20, byteSum(index, 20));
    if (!writeAt(m_indexFd, 0, index, sizeof index, "index")) return false;

    // Bytes between the fields stay zero and add nothing to the sum, which is taken last.
    uint8_t data[kDataHeaderSize] = {};
    std::memcpy(data, "FZRMD", 5);
    put16(data + 8, 1);
    put32(data + 12, m_headerRecordSize);
    put16(data + 16, m_videoCodec);
    put16(data + 18, m_audioCodec);
    put64(data + 20, m_startTime);
    put64(data + 28, m_duration);
    put64(data + 36, m_frameCount);
    put64(data + 44, m_frameBytes);
    put16(data + 54, m_frameRate);
    put32(data + 56, m_reserved0);
    put16(data + 60, m_reserved1);
    put16(data + 62, m_reserved2);
    put16(data + 70, byteSum(data, 70));
    return writeAt(m_dataFd, 0, data, sizeof data, "data");
}

// Unusable packages and calls after a failure are ignored without a result; the caller learns of a
// failed write from failed().
void SDKWriteZRMDFile::writePackage(const MediaPackage* package) {
    if (!package || !package->isValid() || !package->isComplete() || !isOpen() || m_failed) return;
    const uint8_t type = package->getFrameType();
    if (isNeverWritten(type)) return;
    const uint32_t timeStamp = package->getTimeStamp();

    // The matching package is dropped as well, since locateBreak kept its record; writing starts
    // with the one after it. If the break is a key part, recount has left its time stamp as the
    // last one, so further parts with that stamp are written without counting as a new key frame.
    if (m_resumePending) {
        // Everything up to and including the break key frame is in the file already.
        if ((type == MediaPackage::FrameKey || type == MediaPackage::FrameKeyPart) &&
            package->getSequence() == m_breakSequence && packageTime(*package) == m_breakTime)
            m_resumePending = false;
        return;
    }

    // Decided before noteVideo below overwrites the time stamp it compares with.
    const bool key = isKeyFrame(type, timeStamp);
    // Without a time extension the start time stays 0, and the next key frame package is tried.
    if (m_startTime == 0 && (type == MediaPackage::FrameKey || type == MediaPackage::FrameKeyPart)) {
        Base::MediaExtTime t;
        if (package->getExtraTimeStamp(t)) m_startTime = packageTime(*package);
    }
    // A key frame sent in three parts counts as one frame, while m_frameBytes takes in the payload
    // of all three.
    if (type == MediaPackage::FrameKey || type == MediaPackage::FrameP || type == MediaPackage::FrameB || key) {
        ++m_frameCount;
        uint8_t fps = 0;
        if (m_frameRate == 0 && package->getExtraFrameRate(fps)) m_frameRate = fps;
    }
    // Holds just for the record that opens a new file. Later stream headers are appended like
    // other records, and after a resume m_dataPos is already past 0.
    if (type == MediaPackage::FrameStreamHeader && m_dataPos == 0 && m_headerRecordSize == 0) {
        uint16_t video = 0, audio = 0;
        package->getExtraCodecInfo(video, audio);
        m_videoCodec = video;
        m_audioCodec = audio;
        m_headerRecordSize = package->size();
    }
    if (m_dataPos == 0) {
        // Room for both headers; they stay zero until the first key frame.
        const uint8_t zeros[kDataHeaderSize] = {};
        if (!writeAt(m_dataFd, 0, zeros, kDataHeaderSize, "data") ||
            !writeAt(m_indexFd, 0, zeros, kIndexHeaderSize, "index"))
            return;
        m_dataPos = kDataHeaderSize;
        m_indexPos = kIndexHeaderSize;
    }
    m_frameBytes += package->getFrameSize();
    noteVideo(type, timeStamp);

    // Kept because m_dataPos moves on before the index entry needs the record's start.
    const uint64_t recordAt = m_dataPos;
    if (!writeAt(m_dataFd, recordAt, package->getBuffer(), package->size(), "data")) {
        // Cut the partial record off: the file ends with the last whole one.
        cutTo(m_dataFd, recordAt);
        return;
    }
    m_dataPos += package->size();
    // Other records leave the headers as they are, so the counts on disk reach up to the latest
    // key frame.
    if (!key) return;

    // The key frame's record is on disk; now its index entry, then both headers.
    ++m_keyFrames;
    // The count includes this key frame: as frame 51 at rate 25 it gets 51 / 25 = 2 seconds, in
    // the header and in its index entry.
    m_duration = perRate(m_frameCount);
    uint8_t entry[kIndexEntrySize];
    put64(entry, perRate(m_frameCount));
    put64(entry + 8, recordAt);
    if (!writeAt(m_indexFd, m_indexPos, entry, sizeof entry, "index") || !writeHeaders()) {
        // The headers on disk still describe the data up to the previous key frame.
        cutTo(m_dataFd, recordAt);
        cutTo(m_indexFd, m_indexPos);
        return;
    }
    // Moved on after entry and headers are written, so the position offered for a later resume is
    // one the index can find.
    m_indexPos += kIndexEntrySize;
    m_lastKeySequence = package->getSequence();
    m_lastKeyTime = packageTime(*package);
}

// The two failures differ for locateBreak: it skips an entry on -1 and gives up the search on 0.
int SDKWriteZRMDFile::readRecordHead(int fd, uint64_t offset, RecordHead& out) {
    char head[MediaPackage::HeaderSize];
    if (!readAt(fd, offset, head, sizeof head)) return -1;
    MediaPackage package(head, nullptr);
    if (!package.isValid()) return 0;
    // The header and extensions, enough for the sequence number and the time extension.
    const uint32_t rest = package.size() - package.getFrameSize() - MediaPackage::HeaderSize;
    std::vector<char> ext(rest);
    if (rest && !readAt(fd, offset + MediaPackage::HeaderSize, ext.data(), rest)) return 0;
    if (rest) package.addRemainData(ext.data(), rest);
    out.sequence = package.getSequence();
    out.time = packageTime(package);
    out.size = package.size();
    return 1;
}

// Everything up to and including recount just reads, so a break that is not found leaves both
// files unchanged. Cutting and rewriting the headers come last.
bool SDKWriteZRMDFile::locateBreak() {
    uint8_t indexHeader[kIndexHeaderSize];
    if (!readAt(m_indexFd, 0, indexHeader, sizeof indexHeader) || std::memcmp(indexHeader, "IZRMDF", 6) != 0)
        return false;

    // The entry count in the index header is not used; the search ends when no further entry can
    // be read.
    for (uint64_t at = kIndexHeaderSize;; at += kIndexEntrySize) {
        uint8_t entry[kIndexEntrySize];
        if (!readAt(m_indexFd, at, entry, sizeof entry)) return false;
        const uint64_t offset = get64(entry + 8);
        RecordHead head;
        const int got = readRecordHead(m_dataFd, offset, head);
        if (got < 0) continue;
        if (got == 0) return false;
        // Sequence and time must both match, the same test writePackage applies to the arriving
        // package.
        if (head.sequence != m_breakSequence || head.time != m_breakTime) continue;
        // A break record cut off by the end of the file is no place to go on from.
        if (sizeOf(m_dataFd) < int64_t(offset + head.size)) return false;

        m_lastKeySequence = m_breakSequence;
        m_lastKeyTime = m_breakTime;
        // The break's own entry is kept: as the third entry it lies at 24 + 2 * 16 = 56, and the
        // next one goes to 72.
        m_indexPos = at + kIndexEntrySize;
        m_dataPos = offset + head.size;

        uint8_t h[kDataHeaderSize];
        if (!readAt(m_dataFd, 0, h, sizeof h)) return false;
        // These values are taken over from the old header; frame, byte and key-frame counts are
        // recounted instead. The frame rate must be loaded before recount, which divides by it.
        m_headerRecordSize = get32(h + 12);
        m_videoCodec = get16(h + 16);
        m_audioCodec = get16(h + 18);
        m_startTime = get64(h + 20);
        m_frameRate = get16(h + 54);
        m_reserved0 = get32(h + 56);
        m_reserved1 = get16(h + 60);
        m_reserved2 = get16(h + 62);
        if (!recount(m_dataPos)) return false;

        // Whatever the earlier run wrote behind the break goes; the headers describe what stays.
        if (!cutTo(m_dataFd, m_dataPos) || !cutTo(m_indexFd, m_indexPos)) {
            fail("data", errno);
            return false;
        }
        return writeHeaders();
    }
}

// Steps from record to record by the size in each header, applying the counting rules of
// writePackage. `end` is the end of the break record, so the break is the last one counted. An
// unreadable header on the way fails the resume.
bool SDKWriteZRMDFile::recount(uint64_t end) {
    m_frameCount = m_keyFrames = m_frameBytes = 0;
    m_haveLastVideo = false;
    // The first record behind the last stream header: where the break's record began.
    uint64_t recordBegan = kDataHeaderSize;
    // With records header, A, B, header, C, break, the start moves to A and then to C. Without a
    // stream header it stays at the first record.
    bool afterHeader = false;
    for (uint64_t at = kDataHeaderSize; at < end;) {
        char head[MediaPackage::HeaderSize];
        Base::MediaHeader h;
        if (!readAt(m_dataFd, at, head, sizeof head) || !MediaPackage::peekHeader(head, sizeof head, h)) return false;
        if (h.frameType == MediaPackage::FrameStreamHeader) {
            afterHeader = true;
        } else if (afterHeader) {
            recordBegan = at;
            afterHeader = false;
        }
        const bool key = isKeyFrame(h.frameType, h.timeStamp);
        if (key) ++m_keyFrames;
        if (h.frameType == MediaPackage::FrameKey || h.frameType == MediaPackage::FrameP ||
            h.frameType == MediaPackage::FrameB || key)
            ++m_frameCount;
        m_frameBytes += h.frameSize;
        noteVideo(h.frameType, h.timeStamp);
        at += h.recordSize;
    }
    m_duration = perRate(m_frameCount);
    RecordHead began;
    // A start of 100 with a break at 130 gives 100; a start that is unreadable or not earlier
    // gives 130.
    m_breakRecordStart = readRecordHead(m_dataFd, recordBegan, began) > 0 && began.time < m_breakTime ? began.time
                                                                                                   : m_breakTime;
    return true;
}

// No header is written here; the ones on disk date from the last key frame or the resume.
void SDKWriteZRMDFile::closeFile() {
    closeDescriptors();
    if (m_created && m_duration == 0 && m_frameBytes == 0 && !m_resumePending) {
        Base::File::remove(m_path.c_str());
        Base::File::remove((m_path + ".index").c_str());
    }
    // A second call, such as the destructor's, then deletes nothing.
    m_created = false;
}

}  // namespace NorixSdk
}  // namespace Ostrel
