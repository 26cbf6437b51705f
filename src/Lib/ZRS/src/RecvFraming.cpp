/*
 * Collects received bytes in one buffer and hands them out as whole records. allocBuffer gives the
 * caller space at end_, and after writing there the caller reports the count to addBufferPos,
 * which passes each record to a callback, or to addRecvDataSize, after which nextRecord is polled.
 * checkHead goes before each use of an announced length, so the later peekHeader calls repeat a
 * parse that has already succeeded.
 */
#include "RecvFraming.h"

#include <cstring>

#include "Base/MediaPackage.h"

namespace Ostrel {
namespace ZRS {

using Base::MediaHeader;
using Base::MediaPackage;

RecvFraming::RecvFraming(uint32_t initialBytes, uint32_t maxBytes)
    : buf_(initialBytes < 64 ? 64 : initialBytes), maxBytes_(maxBytes) {}

bool RecvFraming::checkHead() {
    // Validity and length of a record are known from its first 24 bytes.
    if (end_ - begin_ < MediaPackage::HeaderSize) return true;
    MediaHeader h;
    if (!MediaPackage::peekHeader(buf_.data() + begin_, end_ - begin_, h) ||
        h.recordSize > maxBytes_) {
        broken_ = true;
        return false;
    }
    return true;
}

char* RecvFraming::allocBuffer(uint32_t wanted, uint32_t& granted) {
    granted = 0;
    if (broken_ || !checkHead()) return nullptr;
    if (begin_ == end_) begin_ = end_ = 0;
    uint32_t need = MediaPackage::HeaderSize;
    if (end_ - begin_ >= MediaPackage::HeaderSize) {
        // With 64 bytes, begin_ 40, end_ 64 and a record of 100, the 24 held bytes move to the
        // front, the buffer grows to 100 and 76 are granted.
        MediaHeader h;
        MediaPackage::peekHeader(buf_.data() + begin_, end_ - begin_, h);
        need = h.recordSize;
    }
    // Move the incomplete record to the front when the end of the buffer has no room left, or
    // when the record would not fit behind its current start.
    if (begin_ > 0 && (end_ == buf_.size() || buf_.size() - begin_ < need)) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buf_.size() < need) buf_.resize(need);
    uint32_t room = static_cast<uint32_t>(buf_.size()) - end_;
    // Full here means an untaken complete record fills the buffer from its start; it must be taken
    // first.
    if (room == 0) return nullptr;
    granted = (wanted == 0 || wanted > room) ? room : wanted;
    return buf_.data() + end_;
}

bool RecvFraming::addRecvDataSize(uint32_t n) {
    if (broken_) return false;
    // Clamped so that end_ cannot pass the buffer, whatever count the caller gives.
    if (n > buf_.size() - end_) n = static_cast<uint32_t>(buf_.size()) - end_;
    end_ += n;
    return checkHead();
}

bool RecvFraming::nextRecord(const char*& record, uint32_t& size) {
    if (broken_ || !checkHead()) return false;
    if (end_ - begin_ < MediaPackage::HeaderSize) return false;
    MediaHeader h;
    MediaPackage::peekHeader(buf_.data() + begin_, end_ - begin_, h);
    if (end_ - begin_ < h.recordSize) return false;
    record = buf_.data() + begin_;
    size = h.recordSize;
    begin_ += h.recordSize;  // the buffer is compacted by the next allocBuffer
    return true;
}

bool RecvFraming::addBufferPos(uint32_t n, const RecordFn& fn) {
    if (broken_) return false;
    if (n > buf_.size() - end_) n = static_cast<uint32_t>(buf_.size()) - end_;
    end_ += n;
    for (;;) {
        if (!checkHead()) return false;
        if (end_ - begin_ < MediaPackage::HeaderSize) break;
        MediaHeader h;
        MediaPackage::peekHeader(buf_.data() + begin_, end_ - begin_, h);
        if (end_ - begin_ < h.recordSize) break;
        const char* rec = buf_.data() + begin_;
        // Advanced before the callback, so unusedData called from inside it starts behind this
        // record.
        begin_ += h.recordSize;
        if (fn) fn(rec, h.recordSize);
    }
    if (begin_ == end_) begin_ = end_ = 0;
    return true;
}

const char* RecvFraming::unusedData(uint32_t& length) const {
    length = end_ - begin_;
    return length ? buf_.data() + begin_ : nullptr;
}

}  // namespace ZRS
}  // namespace Ostrel
