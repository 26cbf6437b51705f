#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Base/MediaPackage.h"
#include "Base/MemPool.h"

namespace Ostrel {
namespace ZRS {

class ZRS_TASKManager;
class ZRS_Netbandwidth;

using Base::MediaPackage;

// The library's package allocator: every record the library makes or copies (commands,
// identities, cache copies, stream headers, statistics records) draws its bytes from the
// foundation's memory pool, which reuses blocks of like-sized records instead of going to the
// system for each one. The object is never destroyed, so records freed late at exit still
// find it.
Base::IMallcFreeMemObjcPtr* packageAllocator();

// Description handed to every framing.
struct FramingInfo {
    uint32_t maxPackages = 0;  // queue limit of a framing cache (0: no limit)
    uint32_t bufferBytes = 0;  // size of a media buffer
    uint32_t streamKind = 0;   // 1 and 4 make droppable readers; 2 and 3 are bandwidth-limited
    std::shared_ptr<ZRS_TASKManager> taskManager;
    std::shared_ptr<ZRS_Netbandwidth> bandwidth;
};

using ReaderHandle = void*;
// (reader, bytes, byte count, frame type): hands the next piece of a record to a reader's sender.
using ReaderSink = std::function<void(ReaderHandle, const char*, int, int)>;
using PackageCallback = std::function<void(const MediaPackage*)>;
// Called (on a task thread, with no lock of the framing held) when a reader has held the
// framing's writer back too long while other readers could go on: its owner drops the link.
using ReaderStallFn = std::function<void()>;

// What a connection reads from and writes into.
class ZRS_IMediaFraming {
public:
    explicit ZRS_IMediaFraming(const FramingInfo& info) : info_(info) {}
    virtual ~ZRS_IMediaFraming() = default;

    virtual void setPackageCallback(const PackageCallback&) {}
    // Where the caller may write up to `wanted` bytes; granted gets the bytes allowed.
    virtual char* allocBuffer(uint32_t wanted, uint32_t& granted) = 0;
    // The caller wrote n bytes at the pointer last returned. False: the byte stream is broken
    // (an invalid or oversize record header) and the link should be dropped.
    virtual bool addBufferPos(uint32_t n) = 0;
    virtual bool pushPackage(const MediaPackage* package) = 0;
    virtual ReaderHandle addReader(const std::string& key, const ReaderSink& sink,
                                   const ReaderStallFn& onStall = ReaderStallFn()) = 0;
    virtual bool startReader(ReaderHandle reader) = 0;
    virtual bool removeReader(ReaderHandle reader) = 0;
    virtual void readerSent(ReaderHandle reader, const char* data, int n) = 0;
    virtual bool readerBusy(ReaderHandle) { return false; }

    const FramingInfo& info() const { return info_; }

protected:
    FramingInfo info_;
};

}  // namespace ZRS
}  // namespace Ostrel
