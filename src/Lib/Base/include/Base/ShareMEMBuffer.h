#pragma once

// A two-way record link between two processes over named shared memory, with a data area that both
// processes map at the same address.
//
// The shared memory holds two rings of fixed-size record slots, one per direction, and a data area
// with its own allocator. Side 0 writes into ring 0 and receives from ring 1, side 1 the other way
// round; a side whose process has died may be taken again. Each side receives on a thread of its
// own ("ShareMEMRecv"), which calls the receive callback once per record, in order.
//
// Two ways to set a link up:
// - A parent and the worker it starts: the parent calls create (or createBelow4G), which refuses a
//   name that exists, reserves the whole size in /dev/shm (a full /dev/shm fails here with a clear
//   error, not with SIGBUS later) and takes side 0; it passes baseAddress() to the worker (as decimal
//   text; parseBaseAddress reads it back), and the worker calls attach, which never creates.
// - Two peers that meet by name: open creates the name or joins it, whichever comes first.
// A segment that exists must belong to the effective user and be closed to everybody else (mode
// 0600): another local user cannot plant a name to read or feed the records. Sizes read from an
// existing segment are checked before they are used. The creator publishes the segment (a ready
// flag stored last, with release order) only once it is fully set up.
//
// The data area is mapped at the base address in every process, so pointers into it are valid on
// both sides; a block allocated by one process may be freed by the other. createBelow4G maps the
// segment below 4 GiB, so that records may carry 32-bit addresses (toAddress). An address that
// comes from the peer is untrusted: fromAddress turns it into a pointer only when the whole range
// lies inside one allocated block, and nothing the peer names may be read or freed before that
// check.
//
// Everything shared is guarded by process-shared robust locks: a process that dies while holding
// one does not block the other (the allocator rebuilds its lists from the blocks when it takes over
// a lock left by a dead process). The lock words lie in memory the peer can write, so no lock is
// waited for without a deadline: a lock that cannot be taken within the lock time-out
// (setLockTimeout, 1 s by default; a peer stuck inside it, or one that wrote a made-up owner into
// it) breaks the link. The time-out bounds the whole wait, however the peer moves the lock word
// meanwhile. A broken link stays broken: every later write, allocation, free and lookup fails at
// once, and the owner ends the peer and makes a new link.
//
// Every block records the side that allocated it; peerBlockAt resolves only blocks of the other
// side, so that a peer can never hand this side one of its own blocks (to be read or freed) as if
// the peer had made it. Each process also keeps a private record of the blocks it allocated (the
// peer cannot write it): peerBlockAt refuses any block that reaches over one of those, so that a
// header the peer forges inside or across a block of this side is never taken. peerBlockAt reads
// one block header and that record: it does not walk the blocks and takes no lock (but a block
// where this side's record is stale, because the peer freed one of ours there, takes the lock
// once to bring the record up to date).
//
// Names are mapped to one system name ("/norix-<uid>-shm-<encoded name>"); a name from a peer can
// never reach outside that namespace.
//
// Thread safety: write, the allocator, fromAddress and bytesInUse may be called from any thread
// (and process) at once. The receive callback runs on the receive thread only; after the destructor
// returns it runs no more.

#include <cstdint>
#include <string>

#include "Base/BaseExport.h"
#include "Base/Function.h"
#include "Base/MemPool.h"

namespace Ostrel {
namespace Base {

class BASE_API ShareMEMBuffer {
public:
    // onReceive(record, length): record is this side's copy of the record, valid only during
    // the call.
    typedef Function2<void, void*, int> ReceiveCallback;

    // The worker's layout: 500 records of 304 bytes each way and a data area of 0x1E00000 bytes.
    enum { WorkerRecordCount = 500, WorkerRecordSize = 304, WorkerDataSize = 0x1E00000 };

    // Opens or creates the named link. ring 0 has sendCount slots of sendSize bytes, ring 1
    // recvCount slots of recvSize bytes (as the creating side sees them); dataSize is the data
    // area's size. baseAddress: where the whole segment is mapped (never replacing a mapping
    // already there); null lets the system choose (then pointers are valid in this process only).
    // Null when the link cannot be opened (bad sizes, the address is taken, both sides are in use,
    // a segment of the name with another layout exists, or one that belongs to another user or is
    // open to others). error, when given, receives the reason.
    static ShareMEMBuffer* open(const char* name, int sendCount, int sendSize, int recvCount,
                                int recvSize, int dataSize, void* baseAddress,
                                const ReceiveCallback& onReceive, std::string* error = nullptr);
    // The parent's side: creates the name (null when it exists already), with mode 0600 and its
    // whole size reserved, and takes side 0.
    static ShareMEMBuffer* create(const char* name, int sendCount, int sendSize, int recvCount,
                                  int recvSize, int dataSize, void* baseAddress,
                                  const ReceiveCallback& onReceive, std::string* error = nullptr);
    // As create, at a base address the link chooses below 4 GiB (another one is tried when an
    // address is taken in this process). baseAddress() tells where it went.
    static ShareMEMBuffer* createBelow4G(const char* name, int sendCount, int sendSize,
                                         int recvCount, int recvSize, int dataSize,
                                         const ReceiveCallback& onReceive,
                                         std::string* error = nullptr);
    // The worker's side: opens an existing link (never creates one) made with the same sizes and
    // takes its free side.
    static ShareMEMBuffer* attach(const char* name, int sendCount, int sendSize, int recvCount,
                                  int recvSize, int dataSize, void* baseAddress,
                                  const ReceiveCallback& onReceive, std::string* error = nullptr);

    // Stops the receive thread, gives up this side and unmaps the memory. The side that created the
    // segment also removes its name.
    virtual ~ShareMEMBuffer();
    ShareMEMBuffer(const ShareMEMBuffer&) = delete;
    ShareMEMBuffer& operator=(const ShareMEMBuffer&) = delete;

    // Queues one record to the other side: non-zero when written, 0 when the ring is full, the
    // record is larger than a slot or the arguments are bad. Safe from several threads (and
    // processes) at once.
    int write(void* record, int length);

    // The data area's allocator (valid while this object lives).
    IMallcFreeMemObjcPtr* getMallckFreeObjcPtr();
    // Start of the data area.
    void* getShareStartMemBuffer();
    // Size of the data area in bytes.
    uint32_t getShareMemSize() const;
    // 0 for the side that writes ring 0, 1 for the other.
    int side() const;
    // Where the whole segment is mapped (what the other process must pass as its base).
    void* baseAddress() const;

    // The pointer for an address the peer gave, when [address, address + length) lies inside one
    // block of the data area that is allocated now; else null.
    void* fromAddress(uint64_t address, uint64_t length) const;
    // As fromAddress, but only for the start of a block: what a peer hands over to be freed is
    // resolved with this, so that no free ever names the inside of a block (whose bytes the peer
    // may have written to look like a block header).
    void* blockAt(uint64_t address, uint64_t length) const;
    // As blockAt, for a block that the other side allocated and that lies clear of every block
    // this side allocated and has not seen freed. Constant time (see above).
    void* peerBlockAt(uint64_t address, uint64_t length) const;
    // True once a shared lock could not be taken in time (see above).
    bool broken() const;
    // The longest wait for a shared lock, in ms (0 restores the default of 1000).
    void setLockTimeout(int ms);
    // The 32-bit address of a pointer into the data area; 0 when p is not in the area or the area
    // is not below 4 GiB.
    uint32_t toAddress(const void* p) const;
    // Bytes of data-area blocks in use (headers included), by both sides together.
    uint64_t bytesInUse() const;

    // Reads a base address given as decimal text (the worker's "-p" option): digits only, no sign,
    // not 0, page-aligned and below 4 GiB. False (and base untouched) otherwise.
    static bool parseBaseAddress(const char* text, void*& base);

    // Removes a name left by a process that ended without closing it; true when it existed.
    static bool unlink(const char* name);
    // The system name (under /dev/shm) that a link name maps to.
    static std::string systemName(const char* name);

    // For tests of a peer that dies holding a lock: takes the allocation lock (0), this side's
    // ring lock (1) or the other side's ring lock (2) and never gives it back.
    void holdLockForTest(int which);
    // For tests of a hostile peer: writes a made-up owner into one of those lock words.
    void forgeLockOwnerForTest(int which, int32_t owner);
    // For tests: how many slices of a wait for a shared lock (each at most 100 ms, and at most
    // the lock time-out) ran out without the lock, in this process, since the link was opened.
    uint64_t lockWaitsTimedOutForTest() const;

private:
    struct Impl;
    explicit ShareMEMBuffer(Impl* impl);
    // mode: 0 open or create, 1 create only, 2 attach only.
    static ShareMEMBuffer* openLink(const char* name, int sendCount, int sendSize, int recvCount,
                                    int recvSize, int dataSize, void* baseAddress, bool below4G,
                                    int mode, const ReceiveCallback& onReceive, std::string* error);
    Impl* m_impl;
};

}  // namespace Base
}  // namespace Ostrel
