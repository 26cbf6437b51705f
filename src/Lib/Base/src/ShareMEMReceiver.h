#pragma once

// The receive thread of one side of a ShareMEMBuffer (private to Base): takes the records of the
// ring the peer writes, one copy each, and the peer's free records. It sleeps on the ring's futex
// word when there is nothing to take, at most 200 ms at a time.
//
// Thread safety: the receive callback runs on this thread only, one record at a time, in order;
// wakeUp may be called from any thread. After the destructor returns, the callback runs no more.

#include <cstdint>
#include <vector>

#include "Base/ShareMEMBuffer.h"
#include "Base/Thread.h"
#include "ShareMemSegment.h"
#include "SharedAreaAllocator.h"

namespace Ostrel {
namespace Base {
namespace shm {

class ShareMEMReceiver : public Thread {
public:
    ShareMEMReceiver(char* segment, RingView ring, uint32_t slotSize, SharedAreaAllocator* allocator,
                     LinkHealth& health, const ShareMEMBuffer::ReceiveCallback& callback)
        : Thread("ShareMEMRecv", 64, 0, 0),
          m_segment(segment),
          m_ring(ring),
          m_slotSize(slotSize),
          m_allocator(allocator),
          m_health(health),
          m_callback(callback),
          m_copy(slotSize ? slotSize : 1) {}
    ~ShareMEMReceiver() override { destroyThread(); }

    // Ends a sleep at once (the destructor's way to stop the thread). The word is the peer's; one
    // bump is one spurious wake-up for a receiver that shares it, nothing more.
    void wakeUp();

    void threadProc() override;

private:
    // Takes every record there is now. The peer's head is read once and checked against the
    // ring's size; each record's length word is read once and checked against the slot, and the
    // record is copied out and its slot given back before anything looks at it.
    bool takeAll();

    void call(void* record, int length);

    char* m_segment;
    RingView m_ring;
    uint32_t m_slotSize;
    SharedAreaAllocator* m_allocator;
    LinkHealth& m_health;
    ShareMEMBuffer::ReceiveCallback m_callback;
    std::vector<char> m_copy;  // the record being handed on
    uint64_t m_skipped = 0;    // records whose length word did not fit the slot
};

}  // namespace shm
}  // namespace Base
}  // namespace Ostrel
