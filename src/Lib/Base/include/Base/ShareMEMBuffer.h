#pragma once

// A two-way record link between two processes over named shared memory, with a data area
// that both processes map at the same address.
//
// The shared memory holds two rings of fixed-size record slots, one per direction, and a
// data area with its own allocator. The first process to open a name takes the first side
// (it writes into ring 0 and receives from ring 1), the second takes the other side; a side
// whose process has died may be taken again. Each side receives on a thread of its own
// ("ShareMEMRecv"), which calls the receive callback once per record, in order.
//
// The data area is mapped at the base address given to open in every process, so pointers
// into it are valid on both sides; a block allocated by one process may be freed by the
// other. Everything shared is guarded by process-shared robust locks: a process that dies
// while holding one does not block the other.
//
// Names are mapped to one system name ("/norix-<uid>-<encoded name>"); a name from a peer can
// never reach outside that namespace. Sizes read from an existing segment are checked before
// they are used.

#include <cstdint>
#include <string>

#include "Base/BaseExport.h"
#include "Base/Function.h"
#include "Base/MemPool.h"

namespace Ostrel {
namespace Base {

class BASE_API ShareMEMBuffer {
public:
    // onReceive(record, length): record points into the receiving ring and is valid only
    // during the call.
    typedef Function2<void, void*, int> ReceiveCallback;

    // Opens or creates the named link. ring 0 has sendCount slots of sendSize bytes, ring 1
    // recvCount slots of recvSize bytes (as the creating side sees them); dataSize is the
    // data area's size. baseAddress: where the data area (and the whole segment) is mapped;
    // null lets the system choose (then pointers are valid in this process only). Null when
    // the link cannot be opened (bad sizes, the address is taken, both sides are in use, a
    // segment of the name with another layout exists).
    static ShareMEMBuffer* open(const char* name, int sendCount, int sendSize, int recvCount,
                                int recvSize, int dataSize, void* baseAddress,
                                const ReceiveCallback& onReceive);
    // Stops the receive thread, gives up this side and unmaps the memory. The side that
    // created the segment also removes its name.
    virtual ~ShareMEMBuffer();
    ShareMEMBuffer(const ShareMEMBuffer&) = delete;
    ShareMEMBuffer& operator=(const ShareMEMBuffer&) = delete;

    // Queues one record to the other side: non-zero when written, 0 when the ring is full,
    // the record is larger than a slot or the arguments are bad. Safe from several threads
    // (and processes) at once.
    int write(void* record, int length);

    // The data area's allocator (valid while this object lives).
    IMallcFreeMemObjcPtr* getMallckFreeObjcPtr();
    // Start of the data area.
    void* getShareStartMemBuffer();
    // Size of the data area in bytes.
    uint32_t getShareMemSize() const;
    // 0 for the side that writes ring 0, 1 for the other.
    int side() const;

    // Removes a name left by a process that ended without closing it; true when it existed.
    static bool unlink(const char* name);

private:
    struct Impl;
    explicit ShareMEMBuffer(Impl* impl);
    Impl* m_impl;
};

}  // namespace Base
}  // namespace Ostrel
