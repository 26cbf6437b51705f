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
// - Both ends in one process (an in-process worker link): createUnnamedBelow4G makes a segment that
//   has no name at any moment, so nothing is left in /dev/shm however the process ends.
// A segment that exists must belong to the effective user and be closed to everybody else (mode
// 0600): another local user cannot plant a name to read or feed the records. Sizes read from an
// existing segment are checked before they are used. The creator publishes the segment (a ready
// flag stored last, with release order) only once it is fully set up.
//
// The data area is mapped at the base address in every process, so pointers into it are valid on
// both sides. createBelow4G maps the segment below 4 GiB, so that records may carry 32-bit
// addresses (toAddress).
//
// The peer can write every byte of the segment at any time, so nothing in it is followed as a
// pointer or trusted twice, by this code or by a library: there is no lock, condition variable,
// semaphore or allocator bookkeeping in it.
// - Each ring has one writing side and one reading side. The writer alone writes its head (records
//   published), the reader alone writes its tail (records taken); each side keeps its own index in
//   private memory and only stores it into the segment. The index read from the peer is read once
//   and checked against the ring's size; a record's length word is read once and checked against
//   the slot, and the record is copied out once before anything looks at it.
// - The threads of one side take turns at writing through a lock in this process's memory. write
//   never waits for the peer: a full ring returns 0 at once.
// - The receive thread sleeps on a futex word of the ring (at most 200 ms at a time); the writer
//   wakes it only when the reader said it sleeps. A word the peer changes only causes a spurious
//   wake-up or a late one, never a wait past that bound; wake-ups in a row that bring nothing
//   make the thread wait before its next sleep (1 ms doubling to 16 ms), so that a peer bumping
//   the word in a loop costs this process little, while a wake-up with a record costs nothing.
// - The data area is split in two parts at splitOffset(): side 0 (the parent) allocates in the
//   first, fifteen sixteenths of it, side 1 (the worker, which allocates only small notices) in
//   the last sixteenth, each with an allocator whose books are in its own memory. A peer's block
//   is an address and a length, checked against the peer's part (fromAddress, peerBlockAt) and
//   copied once by the caller. free() of a block of the peer's part sends a free record (the block's offset) to the
//   peer, which frees it in its own books; a free record that names no block its receiver
//   handed out and has not taken back (forged, foreign or repeated) is refused, counted
//   (refusedFrees) and logged once per power of two. The books of free records are drained before
//   each allocation, by bytesInUse and by the receive thread.
// - A peer index that no honest peer writes (a head more than a ring ahead, a tail past the head)
//   breaks the link: from then on every write, allocation and lookup fails at once, the receive
//   thread calls the receive callback once with a null record and length 0 so that the owner can
//   end the peer, and takes no more records.
//
// Names are mapped to one system name ("/norix-<uid>-shm-<encoded name>"); a name from a peer can
// never reach outside that namespace.
//
// Thread safety: write, the allocator, fromAddress and bytesInUse may be called from any thread
// (and process) at once. The receive callback runs on the receive thread only; after the destructor
// returns it runs no more.
//
// Who removes the name: the creating side, at unlinkName() (as soon as the peer has attached, so
// that no name outlives the processes) or at the latest in its destructor. A segment that no other
// process has to find is made unnamed (createUnnamedBelow4G): a name removed only at destruction
// stays in /dev/shm, with all its memory, when the process ends without destructors (a signal, a
// time-out's kill, a fuzzer's exit).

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
    // the call. Called once with (null, 0) when the peer breaks the link.
    typedef Function2<void, void*, int> ReceiveCallback;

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
    // As createBelow4G, for a link whose two ends are in this process: the segment never has a
    // name (label only tells it apart in /proc/<pid>/maps), so that it goes with the process however
    // the process ends. No other process can attach to it; unlinkName has nothing to remove.
    static ShareMEMBuffer* createUnnamedBelow4G(const char* label, int sendCount, int sendSize,
                                                int recvCount, int recvSize, int dataSize,
                                                const ReceiveCallback& onReceive,
                                                std::string* error = nullptr);
    // The worker's side: opens an existing link (never creates one) made with the same sizes and
    // takes its free side.
    static ShareMEMBuffer* attach(const char* name, int sendCount, int sendSize, int recvCount,
                                  int recvSize, int dataSize, void* baseAddress,
                                  const ReceiveCallback& onReceive, std::string* error = nullptr);

    // Stops the receive thread, gives up this side and unmaps the memory. The side that created the
    // segment also removes its name (unless unlinkName did already).
    virtual ~ShareMEMBuffer();
    ShareMEMBuffer(const ShareMEMBuffer&) = delete;
    ShareMEMBuffer& operator=(const ShareMEMBuffer&) = delete;

    // Queues one record to the other side: non-zero when written, 0 when the ring is full, the
    // record is larger than a slot or the arguments are bad. Safe from several threads (and
    // processes) at once. position, when given and the record was written, receives the record's
    // index in this side's ring (counting every record ever written): the peer has taken it once
    // PeerProgress::ownRingRead is past it.
    int write(void* record, int length, uint64_t* position = nullptr);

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

    // The pointer for an address: in this side's part, when [address, address + length) lies
    // inside one block this side allocated and has not taken back; in the peer's part, when the
    // range lies inside that part (what the peer handed out is its own business: the caller copies
    // the bytes once and checks the copy). Else null.
    void* fromAddress(uint64_t address, uint64_t length) const;
    // As fromAddress, but in this side's part only for the start of a block.
    void* blockAt(uint64_t address, uint64_t length) const;
    // As fromAddress, for the peer's part only: how a record of the peer's is resolved.
    void* peerBlockAt(uint64_t address, uint64_t length) const;
    // True once the peer wrote an index no honest peer writes (see above).
    bool broken() const;
    // Free records of the peer refused so far (forged, foreign or repeated).
    uint64_t refusedFrees() const;
    // Removes the segment's name now (the creating side only; once). The mappings stay valid.
    // True when this call removed it.
    bool unlinkName();
    // The 32-bit address of a pointer into the data area; 0 when p is not in the area or the area
    // is not below 4 GiB.
    uint32_t toAddress(const void* p) const;
    // The area offset where side 1's part begins.
    uint64_t splitOffset() const;
    // Bytes of this side's blocks in use (whole granules), after the peer's free records so far.
    uint64_t bytesInUse() const;

    // What the peer has done so far, for an owner that judges whether it still makes progress.
    // Counts only grow, but ownRingRead, which is the peer's word (read once, kept within the
    // records written): a peer that moves it back and forth only looks busy.
    struct PeerProgress {
        uint64_t recordsTaken = 0;    // records taken from the peer's ring
        uint64_t ownRingWritten = 0;  // records this side wrote into its ring
        uint64_t ownRingRead = 0;     // of those, the ones the peer has read
        uint64_t blocksReturned = 0;  // blocks of this side the peer gave back
    };
    PeerProgress peerProgress() const;

    // Reads a base address given as decimal text (the worker's "-p" option): digits only, no sign,
    // not 0, page-aligned and below 4 GiB. False (and base untouched) otherwise.
    static bool parseBaseAddress(const char* text, void*& base);

    // Removes a name left by a process that ended without closing it; true when it existed.
    static bool unlink(const char* name);
    // The system name (under /dev/shm) that a link name maps to.
    static std::string systemName(const char* name);

    // The locks of one side, both in this process's memory: the allocator's (its books and the
    // peer's free records) and the one its threads take turns at writing under.
    enum class TestLock : int { Allocation = 0, Write = 1 };
    // For tests of a peer that stops inside a call: takes this side's lock `which` and never gives
    // it back.
    void holdLockForTest(TestLock which);
    // The indices this side writes: its read index of the other side's ring, its write index of its
    // own ring and of its free ring.
    enum class SharedIndex : int { PeerRingRead = 0, OwnRingWrite = 1, OwnFreesWrite = 2 };
    // For tests of a hostile peer: stores value into one of the indices this side writes. The
    // private copy is left as it was.
    void forgeIndexForTest(SharedIndex which, uint64_t value);
    // For tests of a hostile peer: sends a free record naming areaOffset, unchecked.
    void sendFreeRecordForTest(uint64_t areaOffset);
    // For tests of a hostile peer: wakes the peer's receive thread with nothing new to take (the
    // futex word of this side's ring bumped).
    void wakePeerForTest();

private:
    struct Impl;
    explicit ShareMEMBuffer(Impl* impl);
    // How open, create (and createBelow4G) and attach come by the segment.
    enum class OpenMode { OpenOrCreate, CreateOnly, AttachOnly, Unnamed };
    static ShareMEMBuffer* openLink(const char* name, int sendCount, int sendSize, int recvCount,
                                    int recvSize, int dataSize, void* baseAddress, bool below4G,
                                    OpenMode mode, const ReceiveCallback& onReceive,
                                    std::string* error);
    Impl* m_impl;
};

}  // namespace Base
}  // namespace Ostrel
