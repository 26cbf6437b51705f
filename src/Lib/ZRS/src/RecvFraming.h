#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace Ostrel {
namespace ZRS {

// Cuts a received byte stream into whole records in one contiguous buffer. The buffer starts at
// initialBytes and grows to fit a record announced by a valid header, up to maxBytes. A header
// that is not valid, or announces a record above maxBytes, breaks the stream: the link that
// carries it cannot be trusted any more and is dropped by its owner.
class RecvFraming {
public:
    using RecordFn = std::function<void(const char* record, uint32_t size)>;

    RecvFraming(uint32_t initialBytes, uint32_t maxBytes);

    // Free space at the end of the buffer (never of length 0): null when broken.
    char* allocBuffer(uint32_t wanted, uint32_t& granted);
    // n bytes were written at the pointer last returned; every complete record goes to fn.
    // Returns false once the stream is broken.
    bool addBufferPos(uint32_t n, const RecordFn& fn);
    // Pull mode: n bytes were written at the pointer last returned; records are taken with
    // nextRecord. Returns false once the stream is broken.
    bool addRecvDataSize(uint32_t n);
    // Pull mode: the next complete record, if any (valid until the next call).
    bool nextRecord(const char*& record, uint32_t& size);
    // Bytes held behind the records taken so far.
    const char* unusedData(uint32_t& length) const;

    bool broken() const { return broken_; }
    uint32_t capacity() const { return static_cast<uint32_t>(buf_.size()); }

private:
    bool checkHead();

    std::vector<char> buf_;
    uint32_t maxBytes_;
    uint32_t begin_ = 0;  // first unconsumed byte
    uint32_t end_ = 0;    // end of received bytes
    bool broken_ = false;
};

}  // namespace ZRS
}  // namespace Ostrel
