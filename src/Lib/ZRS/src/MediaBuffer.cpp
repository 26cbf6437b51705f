#include "MediaBuffer.h"

#include <cstdlib>
#include <cstring>

#include "MessageProtoBufferZRS.pb.h"
#include "Netbandwidth.h"

namespace Ostrel {
namespace ZRS {

using Base::MediaHeader;

namespace {
bool isKeyFrame(uint32_t ft) { return ft == 0 || ft == 4; }
bool isControl(uint32_t ft) { return ft == 14 || ft == 15 || ft == 16; }
bool intersects(const char* a, uint32_t alen, const char* b, uint32_t blen) {
    return a < b + blen && b < a + alen;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

ZRS_MediaBufferReader::ZRS_MediaBufferReader(const FramingInfo& info, const std::string& key,
                                             const ReaderSink& sink)
    : ZRS_Task(info.taskManager),
      sink_(sink),
      kind_(info.streamKind),
      key_(key),
      bandwidth_(info.bandwidth) {}

ZRS_MediaBufferReader::~ZRS_MediaBufferReader() { unregisterTasks(); }

void ZRS_MediaBufferReader::pushRecord(const char* data, uint32_t size, uint32_t frameType) {
    Entry e{frameType, size, data, data, size};
    std::unique_lock<std::mutex> g(lock_);
    if (!started_) {
        // Before it starts, a reader keeps the stream from the last key frame on.
        if (isControl(frameType)) return;
        if (isKeyFrame(frameType)) queue_.clear();
        queue_.push_back(e);
        return;
    }
    if (frameType == 15) {
        MediaHeader h;
        if (!MediaPackage::peekHeader(data, size, h) || h.recordSize != size) return;
        const int cmd = (h.packageId << 8) | h.codecId;
        if (cmd == 49) {
            Kel::Protocol::StreamPlayCtrlResponse resp;
            const char* body = data + MediaPackage::HeaderSize + h.extSize;
            if (resp.ParseFromArray(body, static_cast<int>(h.frameSize)) && resp.cmd() == 3 &&
                resp.result()) {
                // A successful seek: the target gets the answer before any data of the old
                // position. The front entry may be partly sent already and stays.
                const size_t keep = entriesInFlight_ > 1 ? entriesInFlight_ : 1;
                if (queue_.size() > keep) queue_.erase(queue_.begin() + keep, queue_.end());
            }
        }
    }
    queue_.push_back(e);
    if (state_ == Idle) {
        g.unlock();
        sendNext();
    }
}

void ZRS_MediaBufferReader::setStreamHeader(const MediaPackage* header) {
    std::lock_guard<std::mutex> g(lock_);
    header_ = header;
    headerCursor_ = header ? header->getBuffer() : nullptr;
    headerRemaining_ = header ? header->size() : 0;
}

void ZRS_MediaBufferReader::sendNext() {
    const char* data = nullptr;
    int length = 0;
    int frameType = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_ == Sending || !started_) return;
        if (headerPending_ && header_ && headerRemaining_ > 0) {
            data = headerCursor_;
            length = static_cast<int>(headerRemaining_);
            frameType = 3;
            entriesInFlight_ = 0;
        } else if (queue_.empty()) {
            state_ = Idle;
            return;
        } else {
            Entry& front = queue_.front();
            uint32_t granted = front.remaining;
            if (front.frameType != 15 && bandwidth_) {
                granted = bandwidth_->allow(key_, front.remaining);
                if (granted < 1) {
                    limited_ = true;
                    if (state_ != Waiting) {
                        state_ = Waiting;
                        postTask(
                            [this] {
                                {
                                    std::lock_guard<std::mutex> g2(lock_);
                                    if (state_ != Waiting) return;
                                    state_ = Idle;
                                }
                                sendNext();
                            },
                            50);
                    }
                    return;
                }
                if (granted > front.remaining) granted = front.remaining;
            }
            data = front.cursor;
            length = static_cast<int>(granted);
            frameType = static_cast<int>(front.frameType);
            entriesInFlight_ = 1;
            if (granted == front.remaining && (!bandwidth_ || !bandwidth_->enabled())) {
                // Whole records that follow each other in the block go out together.
                const char* end = front.cursor + front.remaining;
                uint32_t total = front.remaining;
                for (size_t i = 1; i < queue_.size(); ++i) {
                    const Entry& e = queue_[i];
                    if (e.cursor != end || total + e.remaining > kMaxPiece) break;
                    end += e.remaining;
                    total += e.remaining;
                    ++entriesInFlight_;
                }
                length = static_cast<int>(total);
            }
        }
        state_ = Sending;
    }
    if (sink_) sink_(this, data, length, frameType);
}

void ZRS_MediaBufferReader::onSent(const char* data, int n) {
    {
        std::lock_guard<std::mutex> g(lock_);
        const uint32_t bytes = n > 0 ? static_cast<uint32_t>(n) : 0;
        if (headerPending_ && header_ && data == headerCursor_) {
            headerCursor_ += bytes;
            headerRemaining_ = headerRemaining_ > bytes ? headerRemaining_ - bytes : 0;
            if (headerRemaining_ == 0) headerPending_ = false;
        } else if (!queue_.empty() && queue_.front().cursor == data) {
            // The piece may span several whole records, or part of the front one.
            uint32_t left = bytes;
            while (left > 0 && !queue_.empty()) {
                Entry& front = queue_.front();
                const uint32_t take = left < front.remaining ? left : front.remaining;
                front.cursor += take;
                front.remaining -= take;
                left -= take;
                if (front.remaining == 0) queue_.pop_front();
            }
        }
        entriesInFlight_ = 0;
        state_ = Idle;
    }
    sendNext();
}

void ZRS_MediaBufferReader::dropFrontGroup() {
    queue_.pop_front();
    while (!queue_.empty() && !isKeyFrame(queue_.front().frameType)) queue_.pop_front();
}

// ---------------------------------------------------------------------------------------------
// Buffer

ZRS_MediaBuffer::ZRS_MediaBuffer(const FramingInfo& info)
    : ZRS_IMediaFraming(info), kind_(info.streamKind) {
    // One block from the memory pool; the buffer uses all of it (the pool rounds up to a
    // power of two). Without a block the capacity stays 0 and every write is refused.
    if (info.bufferBytes > 0) {
        if (Base::DynamicMemPool* pool = Base::DynamicMemPool::instance()) {
            unsigned granted = 0;
            memory_ = static_cast<char*>(pool->Malloc(info.bufferBytes, granted));
            if (memory_) capacity_ = granted;
        }
    }
}

ZRS_MediaBuffer::~ZRS_MediaBuffer() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    closing_ = true;
    for (auto* r : readers_) delete r;
    readers_.clear();
    gopIndex_.clear();
    if (memory_) {
        if (Base::DynamicMemPool* pool = Base::DynamicMemPool::instance()) pool->Free(memory_);
    }
    memory_ = nullptr;
    capacity_ = 0;
    streamHeader_.reset();
}

ZRS_MediaBufferReader* ZRS_MediaBuffer::find(ReaderHandle reader) {
    auto* r = static_cast<ZRS_MediaBufferReader*>(reader);
    return readers_.count(r) ? r : nullptr;
}

bool ZRS_MediaBuffer::canOverwrite(const char* start, uint32_t length) {
    if (closing_) return true;
    for (auto* r : readers_) {
        std::lock_guard<std::mutex> g(r->lock_);
        // A queue holds records oldest first. Records of earlier laps of the writer all lie at
        // or behind `start` (none straddles it: each overwrite was checked here), those of the
        // current lap all before it. So the scan stops at the first record of the current lap:
        // a reader that keeps up costs one look per write, not a walk of its whole queue.
        // Every earlier-lap record is checked, not only the front one: after the writer
        // wrapped twice with records of different sizes, the oldest entries of a reader may
        // lie further back than the region being written.
        size_t last = 0;
        bool hit = false;
        for (size_t i = 0; i < r->queue_.size(); ++i) {
            const auto& e = r->queue_[i];
            if (e.data < start) break;
            if (intersects(e.data, e.size, start, length)) {
                last = i;
                hit = true;
            }
        }
        if (!hit) continue;
        // Bytes that are with the sink are never overwritten: the writer waits for the
        // completion. Readers that may not lose data hold the writer back.
        if (r->state_ == ZRS_MediaBufferReader::Sending && r->entriesInFlight_ > 0) return false;
        if (r->kind_ != 1 && r->kind_ != 4) return false;
        // A live or talkback target loses whole groups of pictures.
        r->queue_.erase(r->queue_.begin(), r->queue_.begin() + last);
        r->dropFrontGroup();
    }
    // The index must never hand a late reader bytes that are about to be reused.
    // Oldest first as well: the scan ends at the first record of the writer's current lap.
    for (const auto& e : gopIndex_) {
        if (e.data < start) break;
        if (intersects(e.data, e.size, start, length)) {
            gopIndex_.clear();
            break;
        }
    }
    return true;
}

char* ZRS_MediaBuffer::allocBuffer(uint32_t wanted, uint32_t& granted) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    granted = 0;
    if (closing_ || capacity_ < wanted || wanted == 0) return nullptr;
    if (capacity_ - writePos_ < wanted) {
        // No room at the end: the incomplete record moves to the front and writing goes on
        // behind it.
        if (partialBytes_ != 0) {
            if (!canOverwrite(memory_, partialBytes_)) return nullptr;
            std::memmove(memory_, memory_ + writePos_ - partialBytes_, partialBytes_);
        }
        writePos_ = partialBytes_;
    }
    // A record can be as large as the block: behind a large incomplete record the grant may be
    // shorter than wanted, but never empty while the record is incomplete.
    if (wanted > capacity_ - writePos_) wanted = capacity_ - writePos_;
    if (wanted == 0) return nullptr;
    if (!canOverwrite(memory_ + writePos_, wanted)) return nullptr;
    granted = wanted;
    return memory_ + writePos_;
}

void ZRS_MediaBuffer::recordComplete(const char* rec, uint32_t size, uint32_t frameType) {
    if (frameType == 3 && !streamHeader_) {
        streamHeader_.reset(new MediaPackage(rec, size, packageAllocator()));
        if (!streamHeader_->isValid() || !streamHeader_->isComplete()) {
            streamHeader_.reset();
        } else {
            // Every reader sends the header first; the same record is not queued again, so a
            // target never gets the stream header twice.
            for (auto* r : readers_) r->setStreamHeader(streamHeader_.get());
            return;
        }
    }
    for (auto* r : readers_) r->pushRecord(rec, size, frameType);
    if (!isControl(frameType)) {
        if (isKeyFrame(frameType) || gopIndex_.size() >= 100) gopIndex_.clear();
        gopIndex_.push_back(IndexEntry{frameType, size, rec});
    }
}

bool ZRS_MediaBuffer::addBufferPos(uint32_t n) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (closing_ || !memory_) return true;
    if (n > capacity_ - writePos_) n = capacity_ - writePos_;
    writePos_ += n;
    partialBytes_ += n;
    while (partialBytes_ >= MediaPackage::HeaderSize) {
        const char* rec = memory_ + writePos_ - partialBytes_;
        MediaHeader h;
        if (!MediaPackage::peekHeader(rec, partialBytes_, h) || h.recordSize > capacity_) {
            // A broken byte stream: nothing after this point can be cut reliably.
            writePos_ -= partialBytes_;
            partialBytes_ = 0;
            return false;
        }
        if (h.recordSize > partialBytes_) break;
        recordComplete(rec, h.recordSize, h.frameType);
        partialBytes_ -= h.recordSize;
    }
    return true;
}

bool ZRS_MediaBuffer::pushPackage(const MediaPackage* package) {
    if (!package || !package->isValid()) return false;
    const uint32_t size = package->size();
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (partialBytes_ != 0) return false;  // a link is writing a record right now
    uint32_t granted = 0;
    char* dst = allocBuffer(size, granted);
    if (!dst || granted < size) return false;
    std::memcpy(dst, package->getBuffer(), size);
    writePos_ += size;
    recordComplete(dst, size, package->getFrameType());
    return true;
}

ReaderHandle ZRS_MediaBuffer::addReader(const std::string& key, const ReaderSink& sink) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* r = new ZRS_MediaBufferReader(info_, key, sink);
    readers_.insert(r);
    if (streamHeader_) r->setStreamHeader(streamHeader_.get());
    for (const auto& e : gopIndex_) r->pushRecord(e.data, e.size, e.frameType);
    return r;
}

bool ZRS_MediaBuffer::startReader(ReaderHandle reader) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* r = find(reader);
    if (!r) return false;
    {
        std::lock_guard<std::mutex> rg(r->lock_);
        r->started_ = true;
    }
    r->sendNext();
    return true;
}

bool ZRS_MediaBuffer::removeReader(ReaderHandle reader) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* r = find(reader);
    if (!r) return false;
    readers_.erase(r);
    delete r;
    return true;
}

void ZRS_MediaBuffer::readerSent(ReaderHandle reader, const char* data, int n) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* r = find(reader);
    if (r) r->onSent(data, n);
}

bool ZRS_MediaBuffer::readerBusy(ReaderHandle reader) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* r = find(reader);
    if (!r) return false;
    std::lock_guard<std::mutex> rg(r->lock_);
    return r->limited_ && !r->queue_.empty();
}

size_t ZRS_MediaBuffer::indexSize() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return gopIndex_.size();
}

size_t ZRS_MediaBuffer::readerQueueSize(ReaderHandle reader) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto* r = find(reader);
    if (!r) return 0;
    std::lock_guard<std::mutex> rg(r->lock_);
    return r->queue_.size();
}

}  // namespace ZRS
}  // namespace Ostrel
