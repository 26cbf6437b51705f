/*
 * Reads a recorded media file one record at a time and hands each record to a callback from a
 * dedicated thread. The reader checks the file header, finds the time base and loads an optional
 * key frame index; after that it reads forward from a single offset. The source wraps it with
 * open, run, pause, seek and stop, which steer the thread through flags guarded by one mutex. A
 * file must be open before Run, and closing it stops the thread first. Both callbacks run with
 * that mutex released, so they may call seek or pause.
 */
#include "Stages/ZRMDFileSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "Base/File.h"
#include "Base/MediaPackage.h"
#include "StageSupport.h"

namespace Ostrel {
namespace Stages {

using namespace Kel::Decoder;

namespace {

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }

// The sum is cut to its low 8 bits, so bytes adding up to 300 give 44. Callers compare it with a
// wider stored field, whose upper bytes must therefore be zero.
unsigned byteSum(const uint8_t* p, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s & 0xFF;
}

bool isMedia(uint8_t type) {
    return type == MediaPackage::FrameKey || type == MediaPackage::FrameP ||
           type == MediaPackage::FrameB || type == MediaPackage::FrameKeyPart ||
           type == MediaPackage::FrameAudio;
}

int64_t fileSize(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

constexpr int kFirstMediaScan = 64;  // records looked at for the file's first media record

}  // namespace

ZRMDReader::~ZRMDReader() { close(); }

// Returns the reader to its freshly built state. Setting the descriptors to -1 makes a repeated
// call harmless, and load() relies on the cleared key frames and header because it only fills them
// in.
void ZRMDReader::close() {
    if (dataFd_ >= 0) ::close(dataFd_);
    if (indexFd_ >= 0) ::close(indexFd_);
    dataFd_ = indexFd_ = -1;
    dataSize_ = 0;
    header_ = ZRMDFileHeader();
    keyFrames_.clear();
    baseTs_ = 0;
    readOffset_ = kDataHeaderSize;
}

int ZRMDReader::open(const std::string& path) {
    close();
    int data = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (data < 0) return ZRMD_IO_ERROR;
    int index = ::open((path + ".index").c_str(), O_RDONLY | O_CLOEXEC);
    return openDescriptors(data, index);
}

// Takes ownership of both descriptors: on any failure they are closed here. A negative indexFd is
// accepted and means playing without an index, while a negative dataFd fails and still closes the
// index.
int ZRMDReader::openDescriptors(int dataFd, int indexFd) {
    close();
    dataFd_ = dataFd;
    indexFd_ = indexFd;
    if (dataFd_ < 0) {
        close();
        return ZRMD_IO_ERROR;
    }
    int rc = load();
    if (rc != ZRMD_OK) close();
    return rc;
}

bool ZRMDReader::readAt(int fd, uint64_t offset, void* buffer, size_t length) const {
    return Base::File::readAt(fd, offset, buffer, length);
}

int ZRMDReader::load() {
    const int64_t size = fileSize(dataFd_);
    if (size < 0) return ZRMD_IO_ERROR;
    if (uint64_t(size) < kDataHeaderSize) return ZRMD_NOT_ZRMD;
    dataSize_ = uint64_t(size);

    uint8_t h[kDataHeaderSize];
    if (!readAt(dataFd_, 0, h, sizeof h)) return ZRMD_IO_ERROR;
    // A header of nothing but zero bytes is accepted, with header_.present left unset and the
    // fields at their defaults. Any other content must pass the magic, version and checksum tests.
    bool zero = true;
    for (uint8_t b : h) zero = zero && b == 0;
    if (!zero) {
        if (std::memcmp(h, "FZRMD", 5) != 0 || rd16(h + 8) != 1 ||
            rd16(h + 70) != byteSum(h, 70))
            return ZRMD_NOT_ZRMD;
        header_.present = true;
        header_.headerRecordSize = rd32(h + 12);
        header_.videoCodec = rd16(h + 16);
        header_.audioCodec = rd16(h + 18);
        header_.startTime = rd64(h + 20);
        header_.duration = rd64(h + 28);
        header_.frameCount = rd64(h + 36);
        header_.frameBytes = rd64(h + 44);
        header_.frameRate = rd16(h + 54);
    }

    // The time base: the first media record (a stream header may come first).
    uint64_t offset = kDataHeaderSize;
    bool haveFirst = false;
    // A bad or unreadable record ends the scan without failing the open. If no media record turns
    // up, the time stamp of the first record read stays as the base, or 0 if there was none.
    for (int i = 0; i < kFirstMediaScan && offset + MediaPackage::HeaderSize <= dataSize_; ++i) {
        uint8_t head[MediaPackage::HeaderSize];
        Base::MediaHeader mh;
        if (!readAt(dataFd_, offset, head, sizeof head) ||
            !MediaPackage::peekHeader(head, sizeof head, mh))
            break;
        if (!haveFirst) {
            baseTs_ = mh.timeStamp;
            haveFirst = true;
        }
        if (isMedia(mh.frameType)) {
            baseTs_ = mh.timeStamp;
            break;
        }
        offset += mh.recordSize;
    }

    // The index: optional; only entries that point at valid record heads are kept.
    if (indexFd_ < 0) return ZRMD_OK;
    const int64_t indexSize = fileSize(indexFd_);
    uint8_t ih[kIndexHeaderSize];
    if (indexSize < int64_t(kIndexHeaderSize) || !readAt(indexFd_, 0, ih, sizeof ih) ||
        std::memcmp(ih, "IZRMDF", 6) != 0 || rd32(ih + 8) != 2 || rd32(ih + 20) != byteSum(ih, 20))
        return ZRMD_OK;
    uint64_t count = rd32(ih + 12);
    // The stored count is not relied on for the allocation: it is limited to the whole 16-byte
    // entries the file has room for. With 40 bytes after the index header, held is 2, so a count
    // of 5 becomes 2.
    const uint64_t held = (uint64_t(indexSize) - kIndexHeaderSize) / 16;
    if (count > held) count = held;
    if (count > kMaxIndexEntries) count = kMaxIndexEntries;
    std::vector<uint8_t> entries;
    try {
        entries.resize(size_t(count) * 16);
        keyFrames_.reserve(size_t(count));
    } catch (const std::bad_alloc&) {
        return ZRMD_OK;
    }
    if (count && !readAt(indexFd_, kIndexHeaderSize, entries.data(), entries.size())) {
        keyFrames_.clear();
        return ZRMD_OK;
    }
    uint64_t last = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // The record offset is the second 8 bytes of an entry; the first 8 are not used, since the
        // position is taken from the record's own time stamp below.
        const uint64_t at = rd64(&entries[size_t(i) * 16 + 8]);
        // Accepted offsets strictly rise, which also drops duplicates. Testing at > dataSize_
        // before the subtraction keeps the unsigned difference from wrapping.
        if (at < kDataHeaderSize || at <= last || at > dataSize_ ||
            dataSize_ - at < MediaPackage::HeaderSize)
            continue;
        uint8_t head[MediaPackage::HeaderSize];
        Base::MediaHeader mh;
        // A key frame whose record runs past the end of the data is left out, because next() would
        // report end of file there.
        if (!readAt(dataFd_, at, head, sizeof head) ||
            !MediaPackage::peekHeader(head, sizeof head, mh) || mh.recordSize > dataSize_ - at)
            continue;
        keyFrames_.push_back({positionOf(mh.timeStamp), at});
        last = at;
    }
    return ZRMD_OK;
}

// The 32-bit subtraction survives a wrap of the time stamp: base 0xFFFFFFF0 and stamp 0x00000010
// give 32 ms. A stamp earlier than the base gives 0.
uint64_t ZRMDReader::positionOf(uint32_t timeStamp) const {
    const int32_t d = int32_t(timeStamp - baseTs_);
    return d < 0 ? 0 : uint64_t(d);
}

// Picks the latest key frame at or before the position: with frames at 0, 2000 and 4000, a request
// for 3500 yields 2000. The whole list is scanned because it is ordered by file offset, which does
// not guarantee rising positions.
int ZRMDReader::keyFrameAt(uint64_t positionMs, ZRMDKeyFrame& out) const {
    if (keyFrames_.empty()) return ZRMD_NO_INDEX;
    const ZRMDKeyFrame* best = nullptr;
    for (const ZRMDKeyFrame& k : keyFrames_) {
        if (k.positionMs > positionMs) continue;
        if (!best || k.positionMs > best->positionMs) best = &k;
    }
    // Every key frame lies after the request, so the earliest one is used: frames at 500 and 900
    // with a request for 100 yield 500.
    if (!best) {
        best = &keyFrames_.front();
        for (const ZRMDKeyFrame& k : keyFrames_)
            if (k.positionMs < best->positionMs) best = &k;
    }
    out = *best;
    return ZRMD_OK;
}

// Returns 1 with a record, 0 at the end of the data, or a negative code. The offset moves only
// after a complete read, so a failed call leaves it on the same record.
int ZRMDReader::next(std::vector<char>& record) {
    if (dataFd_ < 0) return ZRMD_NOT_OPEN;
    if (readOffset_ >= dataSize_ || dataSize_ - readOffset_ < MediaPackage::HeaderSize) return 0;
    char head[MediaPackage::HeaderSize];
    Base::MediaHeader mh;
    if (!readAt(dataFd_, readOffset_, head, sizeof head)) return ZRMD_IO_ERROR;
    if (!MediaPackage::peekHeader(head, sizeof head, mh)) return ZRMD_DAMAGED;
    if (mh.recordSize > dataSize_ - readOffset_) return 0;  // cut off by the end of the file
    try {
        record.resize(mh.recordSize);
    } catch (const std::bad_alloc&) {
        return ZRMD_IO_ERROR;
    }
    if (!readAt(dataFd_, readOffset_, record.data(), mh.recordSize)) return ZRMD_IO_ERROR;
    readOffset_ += mh.recordSize;
    return 1;
}

struct ZRMDFileSource::Impl {
    Impl(FilterCore& c, const DataCallback& d, const EndCallback& e) : core(c), data(d), end(e) {}

    FilterCore& core;  // the stage's own (FilterBase), which outlives this
    DataCallback data;  // called on the thread only
    EndCallback end;

    // Guards the reader and the flags below up to seeks. Where startStop is needed too, it is
    // taken first; keep that order, or Run and join could deadlock.
    std::mutex mutex;
    std::condition_variable wake;
    ZRMDReader reader;
    std::thread thread;
    bool quit = false;
    bool paused = false;
    bool ended = false;
    // Counts successful seeks, so the thread can tell that the record it is still offering belongs
    // to the old place.
    uint64_t seeks = 0;
    // Held through the whole of a start or a join, so a Run on another thread cannot begin a new
    // thread while the old one is being waited for.
    std::mutex startStop;
    std::vector<char> record;  // the thread's own

    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> busy{0};

    void loop();
    void join();
};

void ZRMDFileSource::Impl::loop() {
    nameThisThread("ZRMDFileSource");
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit) {
        if (paused || ended) {
            wake.wait(lock);
            continue;
        }
        const int rc = reader.next(record);
        if (rc <= 0) {
            // Set before the lock is released: a seek made during the end callback clears it
            // again, and the loop then reads on from the new place. Otherwise the thread sleeps
            // until it is woken.
            ended = true;
            lock.unlock();
            end(rc == 0 ? 0 : rc);
            lock.lock();
            continue;
        }
        const uint64_t seeksBefore = seeks;
        lock.unlock();
        for (;;) {
            // Each attempt builds a new package from the record buffer, which stays unchanged
            // until the next read.
            auto* p = new (std::nothrow)
                MediaPackage(record.data(), uint32_t(record.size()), nullptr);
            if (!p || !p->isComplete()) {
                delete p;
                break;  // no memory for this record: go on with the next
            }
            const int answer = data(p);
            if (answer != FILTER_BUSY) {
                delivered.fetch_add(1);
                break;
            }
            busy.fetch_add(1);
            // The callee deleted the record it refused; a fresh copy goes after a short wait.
            std::unique_lock<std::mutex> again(mutex);
            // A notification can cut the wait short. pause() sends none, so it is noticed when the
            // wait ends; the refused record is then held and offered again after resume, unless a
            // stop or seek discards it.
            wake.wait_for(again, std::chrono::milliseconds(5));
            if (quit || seeks != seeksBefore) break;
            while (paused && !quit && seeks == seeksBefore) wake.wait(again);
            // Tested again because the paused wait also ends on a stop or seek. The inner lock is
            // released on leaving this scope, before the outer one is taken again.
            if (quit || seeks != seeksBefore) break;
        }
        lock.lock();
    }
}

void ZRMDFileSource::Impl::join() {
    std::lock_guard<std::mutex> ss(startStop);
    {
        // Released before the join below, since the thread needs this mutex to see quit and leave
        // its loop.
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
        wake.notify_all();
    }
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();  // a misuse (see the header); the thread ends after the callback
        else
            thread.join();
    }
}

ZRMDFileSource::ZRMDFileSource(const DataCallback& data, const EndCallback& end)
    : FilterBase("ZRMDFileSource"), d_(new Impl(core(), data, end)) {}

ZRMDFileSource::~ZRMDFileSource() {
    closeFile();
    delete d_;
}

bool ZRMDFileSource::run() { return Run() == ZRMD_OK; }

int ZRMDFileSource::Run() {
    std::lock_guard<std::mutex> ss(d_->startStop);
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        if (!d_->reader.isOpen()) return ZRMD_NOT_OPEN;
        // A thread that already exists is only unpaused and woken; no second one is started.
        if (d_->thread.joinable()) {
            d_->paused = false;
            d_->wake.notify_all();
            return ZRMD_OK;
        }
        d_->quit = false;
        d_->paused = false;
    }
    d_->core.toRunning();
    d_->core.toResumed();
    d_->thread = std::thread([this] { d_->loop(); });
    return ZRMD_OK;
}

void ZRMDFileSource::stop() {
    d_->core.toStopped();
    d_->join();
}

void ZRMDFileSource::pause() {
    d_->core.toPaused();
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->paused = true;
}

void ZRMDFileSource::resume() {
    d_->core.toResumed();
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->paused = false;
    d_->wake.notify_all();
}

int ZRMDFileSource::openFile(const char* path) {
    if (!path) return ZRMD_IO_ERROR;
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (d_->reader.isOpen()) return ZRMD_NOT_OPEN;
    d_->ended = false;
    return d_->reader.open(path);
}

// The thread is stopped before the reader is closed, so the descriptors are not closed between two
// of its reads. A later openFile starts with a clean end flag.
int ZRMDFileSource::closeFile() {
    stop();
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->reader.close();
    d_->ended = false;
    return ZRMD_OK;
}

int ZRMDFileSource::getKeyFramePos(uint64_t positionMs, uint64_t* keyFramePositionMs) {
    if (!keyFramePositionMs) return ZRMD_IO_ERROR;
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (!d_->reader.isOpen()) return ZRMD_NOT_OPEN;
    ZRMDKeyFrame k;
    int rc = d_->reader.keyFrameAt(positionMs, k);
    if (rc != ZRMD_OK) return rc;
    *keyFramePositionMs = k.positionMs;
    return ZRMD_OK;
}

// Returns the position of the key frame actually chosen, which may differ from the request, or -1
// if no file is open or there is no index. It wakes a thread that had reached the end, but a
// paused source stays paused.
long ZRMDFileSource::seek(unsigned long positionMs) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (!d_->reader.isOpen()) return -1;
    ZRMDKeyFrame k;
    if (d_->reader.keyFrameAt(positionMs, k) != ZRMD_OK) return -1;
    d_->reader.setReadOffset(k.offset);
    d_->ended = false;
    ++d_->seeks;
    d_->wake.notify_all();
    return long(k.positionMs);
}

// Counts every record the callback answered with anything but FILTER_BUSY, so other error answers
// are included; busyCount counts each refusal, several for one record if it was retried.
uint64_t ZRMDFileSource::deliveredCount() { return d_->delivered.load(); }
uint64_t ZRMDFileSource::busyCount() { return d_->busy.load(); }

}  // namespace Stages
}  // namespace Ostrel
