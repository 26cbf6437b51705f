#pragma once

// Cuts a received byte stream into media records.
//
// The owner asks for room with allocBuffer, writes received bytes there and then reports how
// many it wrote:
//  - push mode: addBufferPos(n) cuts every complete record and hands each to the package
//    callback. The package is a view into the framing's buffer, valid only during the call;
//    a receiver that keeps it clones it. The callback must not call back into the framing.
//  - pull mode: addRecvDataSize(n) only stores the bytes; getMediaPacket() returns the next
//    complete record as a new package the caller owns; getUnusedData() shows what is left.
//
// The buffer grows to hold a record announced by a valid header (up to the 16 MiB record
// limit) and shrinks back once it is empty. After an invalid header the framing scans
// forward byte by byte to the next offset where a valid header starts; the skipped bytes are
// reported once per run of garbage. A record cut off at the end waits for more bytes.
// allocBuffer never grants zero bytes: it returns null instead.
//
// One framing is used by one thread at a time (the owner's receive path).

#include <cstdint>

#include "Base/BaseExport.h"
#include "Base/Function.h"

namespace Ostrel {
namespace Base {

class IMallcFreeMemObjcPtr;
class MediaPackage;

class BASE_API MediaFraming {
public:
    typedef Function1<void, const MediaPackage*> PackageCallback;

    // bufferSize: initial buffer (at least 64 bytes are used). allocator: for the buffer and
    // for packages returned by getMediaPacket; null uses the process heap.
    MediaFraming(const PackageCallback& callback, uint32_t bufferSize,
                 IMallcFreeMemObjcPtr* allocator);
    ~MediaFraming();
    MediaFraming(const MediaFraming&) = delete;
    MediaFraming& operator=(const MediaFraming&) = delete;

    void setPackageCallback(const PackageCallback& callback);

    // Room to write received bytes. length in: bytes wanted (0: as many as fit); out: bytes
    // granted, never more than asked. Null (length 0) when no room can be made.
    char* allocBuffer(uint32_t& length);
    // n bytes were written at the last granted room (more than granted counts as granted):
    // cuts and delivers every complete record. Without a callback the records stay for
    // getMediaPacket.
    void addBufferPos(uint32_t n);
    // n bytes were written; nothing is cut yet (pull mode).
    void addRecvDataSize(uint32_t n);
    // The next complete record as a new package owned by the caller, or null.
    MediaPackage* getMediaPacket();
    // The bytes held behind the records taken so far.
    const char* getUnusedData(uint32_t& length) const;
    // Drops every byte held.
    void reset();

    // Bytes skipped as invalid since construction.
    uint64_t skippedBytes() const { return m_skippedTotal; }
    // Number of separate runs of invalid bytes reported.
    uint64_t skipReports() const { return m_skipReports; }
    // Bytes held and not yet cut.
    uint32_t bufferedBytes() const { return m_write - m_read; }
    uint32_t capacity() const { return m_capacity; }

private:
    enum Step { NeedMore, Record };
    // Advances over invalid bytes and finds the next complete record at m_read.
    Step nextRecord(uint32_t& recordSize);
    void skip(uint32_t n);
    void reportSkip();
    bool ensureCapacity(uint32_t needed);
    char* allocRaw(uint32_t size, uint32_t& got);
    void freeRaw(char* p);

    PackageCallback m_callback;
    IMallcFreeMemObjcPtr* m_allocator;
    char* m_buffer = nullptr;
    uint32_t m_initial = 0;
    uint32_t m_capacity = 0;
    uint32_t m_read = 0;
    uint32_t m_write = 0;
    uint32_t m_granted = 0;
    uint64_t m_skipPending = 0;
    uint64_t m_skippedTotal = 0;
    uint64_t m_skipReports = 0;
};

}  // namespace Base
}  // namespace Ostrel
