#include "MediaBuffer.h"

#include <cstdlib>
#include <cstring>

#include "Base/Log.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Netbandwidth.h"
#include "Timings.h"

namespace Ostrel {
namespace ZRS {

using Base::MediaHeader;

namespace {
bool isKeyFrame(uint32_t ft) { return ft == MediaPackage::FrameKey || ft == MediaPackage::FrameKeyPart; }
bool isControl(uint32_t ft) {
    return ft == MediaPackage::FrameLink || ft == MediaPackage::FrameCommand || ft == MediaPackage::FrameStatistic;
}
bool intersects(const char* a, uint32_t alen, const char* b, uint32_t blen) {
    return a < b + blen && b < a + alen;
}
}  // namespace

void ReaderPieces::send() {
    auto one = [](ReaderPiece& p) {
        ZRS_MediaBufferReader* r = p.reader.get();
        if (r->sink_) r->sink_(r, p.data, p.length, p.frameType);
        p.reader.reset();
    };
    for (size_t i = 0; i < count_; ++i) one(inline_[i]);
    for (auto& p : more_) one(p);
    count_ = 0;
    more_.clear();
}

// ---------------------------------------------------------------------------------------------
// Reader

ZRS_MediaBufferReader::ZRS_MediaBufferReader(ZRS_MediaBuffer* buffer, const FramingInfo& info,
                                             const std::string& key, const ReaderSink& sink,
                                             const ReaderStallFn& onStall)
    : ZRS_Task(info.taskManager),
      buffer_(buffer),
      sink_(sink),
      onStall_(onStall),
      kind_(info.streamKind),
      key_(key),
      bandwidth_(info.bandwidth) {}

ZRS_MediaBufferReader::~ZRS_MediaBufferReader() { unregisterTasks(); }

void ZRS_MediaBufferReader::pushRecord(const char* data, uint32_t size, uint32_t frameType,
                                       ReaderPieces& out) {
    const Entry e{frameType, size, data, data, size};
    if (!started_) {
        // Before it starts, a reader keeps the stream from the last key frame on.
        if (isControl(frameType)) return;
        if (isKeyFrame(frameType)) queue_.clear();
        queue_.push_back(e);
        return;
    }
    if (frameType == MediaPackage::FrameCommand) {
        MediaHeader h;
        if (!MediaPackage::peekHeader(data, size, h) || h.recordSize != size) return;
        const int cmd = (h.packageId << 8) | h.codecId;
        if (cmd == ZRSCmd_PlayCtrlResponse) {
            Kel::Protocol::StreamPlayCtrlResponse resp;
            const char* body = data + MediaPackage::HeaderSize + h.extSize;
            if (resp.ParseFromArray(body, static_cast<int>(h.frameSize)) && resp.cmd() == Kel::Protocol::StreamPlayCmd_Seek &&
                resp.result()) {
                // A successful seek: the target gets the answer before any data of the old
                // position. The front entry may be partly sent already and stays.
                queue_.truncate(entriesInFlight_ > 1 ? entriesInFlight_ : 1);
            }
        }
    }
    queue_.push_back(e);
    if (state_ == Idle) next(out);
}

void ZRS_MediaBufferReader::setStreamHeader(const MediaPackage* header) {
    header_ = header;
    headerCursor_ = header ? header->getBuffer() : nullptr;
    headerRemaining_ = header ? header->size() : 0;
}

void ZRS_MediaBufferReader::next(ReaderPieces& out) {
    if (state_ == Sending || !started_) return;
    ReaderPiece piece;
    if (headerPending_ && header_ && headerRemaining_ > 0) {
        piece.data = headerCursor_;
        piece.length = static_cast<int>(headerRemaining_);
        piece.frameType = MediaPackage::FrameStreamHeader;
        entriesInFlight_ = 0;
    } else if (queue_.empty()) {
        state_ = Idle;
        return;
    } else {
        Entry& front = queue_.front();
        uint32_t granted = front.remaining;
        if (front.frameType != MediaPackage::FrameCommand && bandwidth_) {
            granted = bandwidth_->allow(key_, front.remaining);
            if (granted < 1) {
                limited_ = true;
                if (state_ != Waiting) {
                    state_ = Waiting;
                    ZRS_MediaBuffer* buffer = buffer_;
                    postTask([buffer, this] { buffer->retry(this); }, 50);
                }
                return;
            }
            if (granted > front.remaining) granted = front.remaining;
        }
        piece.data = front.cursor;
        piece.length = static_cast<int>(granted);
        piece.frameType = static_cast<int>(front.frameType);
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
            piece.length = static_cast<int>(total);
        }
    }
    state_ = Sending;
    piece.reader = shared_from_this();
    out.add(std::move(piece));
}

void ZRS_MediaBufferReader::onSent(const char* data, int n, ReaderPieces& out) {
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
    next(out);
}

void ZRS_MediaBufferReader::dropFrontGroup() {
    queue_.pop_front();
    while (!queue_.empty() && !isKeyFrame(queue_.front().frameType)) queue_.pop_front();
}

// ---------------------------------------------------------------------------------------------
// Buffer

ZRS_MediaBuffer::ZRS_MediaBuffer(const FramingInfo& info)
    : ZRS_IMediaFraming(info) {
    gopIndex_.reserve(kMaxIndex);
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
    std::vector<std::shared_ptr<ZRS_MediaBufferReader>> readers;
    {
        Base::LockGuard g(lock_);
        closing_ = true;
        readers.swap(readers_);
        gopIndex_.clear();
    }
    // Destroyed without the lock: a reader's destructor waits for its running task, which
    // may be waiting for the lock.
    readers.clear();
    if (memory_) {
        if (Base::DynamicMemPool* pool = Base::DynamicMemPool::instance()) pool->Free(memory_);
    }
    memory_ = nullptr;
    capacity_ = 0;
    streamHeader_.reset();
}

std::shared_ptr<ZRS_MediaBufferReader> ZRS_MediaBuffer::find(ReaderHandle reader) {
    for (const auto& r : readers_)
        if (r.get() == reader) return r;
    return nullptr;
}

bool ZRS_MediaBuffer::canOverwrite(const char* start, uint32_t length) {
    if (closing_) return true;
    size_t blocking = 0;
    size_t free = 0;
    for (auto& rp : readers_) {
        ZRS_MediaBufferReader* r = rp.get();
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
        if (!hit) {
            r->blockingSinceMs_ = 0;
            ++free;
            continue;
        }
        const bool live = r->kind_ == Kel::Protocol::ZR_LiveStream || r->kind_ == Kel::Protocol::ZR_TalkbackStream;
        if (!r->inFlight() && live) {
            // A live or talkback target loses whole groups of pictures.
            r->queue_.drop_front(last);
            r->dropFrontGroup();
            r->blockingSinceMs_ = 0;
            ++free;
            continue;
        }
        // Bytes that are with the sink are never overwritten, and a target that may not lose
        // data holds the writer back.
        r->hitLast_ = last;
        ++blocking;
    }
    if (blocking > 0) {
        // One target must not stall the others for long: a reader that has held the writer
        // back for the stall time while another could go on is moved to its next key frame
        // (as a late joiner starts), or, when its link has bytes in flight that do not move,
        // its link is dropped.
        const uint64_t now = nowMs();
        const uint64_t stallMs = timings().readerStallMs.load();
        size_t stillBlocking = 0;
        for (auto& rp : readers_) {
            ZRS_MediaBufferReader* r = rp.get();
            if (r->hitLast_ == SIZE_MAX) continue;
            const size_t last = r->hitLast_;
            r->hitLast_ = SIZE_MAX;
            if (r->blockingSinceMs_ == 0 || r->blockingSinceMs_ > now) r->blockingSinceMs_ = now;
            if (free == 0 || now - r->blockingSinceMs_ < stallMs) {
                ++stillBlocking;
                continue;
            }
            if (!r->inFlight()) {
                r->queue_.drop_front(last);
                r->dropFrontGroup();
                r->blockingSinceMs_ = 0;
                continue;
            }
            if (!r->stallReported_) {
                r->stallReported_ = true;
                Base::logwarn("media buffer: target %s holds the stream back, dropping it",
                              r->key_.c_str());
                ZRS_MediaBufferReader* self = r;
                r->postTask([self] {
                    if (self->onStall_) self->onStall_();
                }, 0);
            }
            ++stillBlocking;
        }
        if (stillBlocking > 0) return false;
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
    Base::LockGuard g(lock_);
    return allocLocked(wanted, granted);
}

char* ZRS_MediaBuffer::allocLocked(uint32_t wanted, uint32_t& granted) {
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

void ZRS_MediaBuffer::recordComplete(const char* rec, uint32_t size, uint32_t frameType,
                                     ReaderPieces& out) {
    if (frameType == MediaPackage::FrameStreamHeader && !streamHeader_) {
        streamHeader_.reset(new MediaPackage(rec, size, packageAllocator()));
        if (!streamHeader_->isValid() || !streamHeader_->isComplete()) {
            streamHeader_.reset();
        } else {
            // Every reader sends the header first; the same record is not queued again, so a
            // target never gets the stream header twice.
            for (auto& r : readers_) {
                r->setStreamHeader(streamHeader_.get());
                r->next(out);
            }
            return;
        }
    }
    for (auto& r : readers_) r->pushRecord(rec, size, frameType, out);
    if (!isControl(frameType)) {
        if (isKeyFrame(frameType) || gopIndex_.size() >= kMaxIndex) gopIndex_.clear();
        gopIndex_.push_back(IndexEntry{frameType, size, rec});
    }
}

bool ZRS_MediaBuffer::addBufferPos(uint32_t n) {
    ReaderPieces pieces;
    bool ok = true;
    {
        Base::LockGuard g(lock_);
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
                ok = false;
                break;
            }
            if (h.recordSize > partialBytes_) break;
            recordComplete(rec, h.recordSize, h.frameType, pieces);
            partialBytes_ -= h.recordSize;
        }
    }
    pieces.send();
    return ok;
}

bool ZRS_MediaBuffer::pushPackage(const MediaPackage* package) {
    if (!package || !package->isValid()) return false;
    const uint32_t size = package->size();
    // One lock per record: the record is copied in under it. A reader's send completion may
    // wait behind the copy (at most one record, microseconds), while the kernel still holds
    // up to a socket buffer of that reader's bytes to send, so the link does not run dry.
    ReaderPieces pieces;
    {
        Base::LockGuard g(lock_);
        if (partialBytes_ != 0) return false;  // a link is writing a record right now
        uint32_t granted = 0;
        char* dst = allocLocked(size, granted);
        if (!dst || granted < size) return false;
        std::memcpy(dst, package->getBuffer(), size);
        writePos_ += size;
        recordComplete(dst, size, package->getFrameType(), pieces);
    }
    pieces.send();
    return true;
}

ReaderHandle ZRS_MediaBuffer::addReader(const std::string& key, const ReaderSink& sink,
                                        const ReaderStallFn& onStall) {
    auto r = std::make_shared<ZRS_MediaBufferReader>(this, info_, key, sink, onStall);
    Base::LockGuard g(lock_);
    readers_.push_back(r);
    if (streamHeader_) r->setStreamHeader(streamHeader_.get());
    ReaderPieces none;  // a reader that has not started sends nothing
    for (const auto& e : gopIndex_) r->pushRecord(e.data, e.size, e.frameType, none);
    return r.get();
}

bool ZRS_MediaBuffer::startReader(ReaderHandle reader) {
    ReaderPieces pieces;
    {
        Base::LockGuard g(lock_);
        auto r = find(reader);
        if (!r) return false;
        r->started_ = true;
        r->next(pieces);
    }
    pieces.send();
    return true;
}

bool ZRS_MediaBuffer::removeReader(ReaderHandle reader) {
    std::shared_ptr<ZRS_MediaBufferReader> gone;
    {
        Base::LockGuard g(lock_);
        for (auto it = readers_.begin(); it != readers_.end(); ++it) {
            if (it->get() == reader) {
                gone = *it;
                readers_.erase(it);
                break;
            }
        }
    }
    // Released without the lock: its destructor waits for its running task.
    return gone != nullptr;
}

void ZRS_MediaBuffer::readerSent(ReaderHandle reader, const char* data, int n) {
    ReaderPieces pieces;
    {
        Base::LockGuard g(lock_);
        auto r = find(reader);
        if (r) r->onSent(data, n, pieces);
    }
    pieces.send();
}

void ZRS_MediaBuffer::retry(ZRS_MediaBufferReader* reader) {
    ReaderPieces pieces;
    {
        Base::LockGuard g(lock_);
        auto r = find(reader);
        if (!r || r->state_ != ZRS_MediaBufferReader::Waiting) return;
        r->state_ = ZRS_MediaBufferReader::Idle;
        r->next(pieces);
    }
    pieces.send();
}

bool ZRS_MediaBuffer::readerBusy(ReaderHandle reader) {
    Base::LockGuard g(lock_);
    auto r = find(reader);
    return r && r->limited_ && !r->queue_.empty();
}

size_t ZRS_MediaBuffer::indexSize() {
    Base::LockGuard g(lock_);
    return gopIndex_.size();
}

size_t ZRS_MediaBuffer::readerQueueSize(ReaderHandle reader) {
    Base::LockGuard g(lock_);
    auto r = find(reader);
    return r ? r->queue_.size() : 0;
}

}  // namespace ZRS
}  // namespace Ostrel
