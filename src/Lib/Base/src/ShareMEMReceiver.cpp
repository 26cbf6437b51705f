#include "ShareMEMReceiver.h"

#include <algorithm>
#include <cstring>

#include "Base/Log.h"
#include "PeerSync.h"

namespace Ostrel {
namespace Base {
namespace shm {

// How long the receive thread sleeps at most before it looks at its ring again.
constexpr int kIdleWaitMs = 200;
// The longest wait after wake-ups that brought nothing.
constexpr int kMaxBackOffMs = 16;

void ShareMEMReceiver::wakeUp() {
    m_ring.words->writer.wake.fetch_add(1, std::memory_order_release);
    futexWake(&m_ring.words->writer.wake);
}

void ShareMEMReceiver::threadProc() {
    RingWords* w = m_ring.words;
    bool toldBroken = false;
    // Wake-ups in a row that brought nothing: from the second on, the next sleep waits first.
    int spurious = 0;
    bool woken = false;  // the last sleep ended before its bound
    while (looping()) {
        const bool took = takeAll();
        if (m_allocator) m_allocator->drain();
        if (m_health.broken.load(std::memory_order_acquire) && !toldBroken) {
            // Once: the owner of the link learns that the peer broke it.
            toldBroken = true;
            call(nullptr, 0);
        }
        if (took) {
            spurious = 0;
            continue;
        }
        if (woken && ++spurious >= 2) {
            // A peer that wakes this thread with nothing to take (its word bumped in a loop)
            // gets an answer later each time, up to kMaxBackOffMs: its wake-ups cost this
            // process a bounded share of a core. An honest writer wakes it only for a record.
            Thread::sleep(std::min(1 << std::min(spurious - 2, 4), kMaxBackOffMs));
        }
        w->reader.sleeping.store(1, std::memory_order_seq_cst);
        const uint32_t seen = w->writer.wake.load(std::memory_order_seq_cst);
        // A broken link takes nothing more: it only waits to be closed.
        const bool idle = m_health.broken.load(std::memory_order_acquire) ||
                          w->writer.head.load(std::memory_order_seq_cst) == m_ring.own;
        woken = false;
        if (idle && looping()) woken = futexWait(&w->writer.wake, seen, kIdleWaitMs);
        w->reader.sleeping.store(0, std::memory_order_relaxed);
    }
}

bool ShareMEMReceiver::takeAll() {
    if (m_health.broken.load(std::memory_order_acquire)) return false;
    RingWords* w = m_ring.words;
    const uint64_t head = w->writer.head.load(std::memory_order_acquire);
    const uint64_t waiting = head - m_ring.own;
    if (waiting == 0) return false;
    if (waiting > m_ring.count) {
        m_health.breakLink("the peer's write index of its ring is out of range");
        return false;
    }
    peerAcquire(m_segment);
    for (uint64_t i = m_ring.own; i != head && looping(); ++i) {
        const char* slot = m_ring.entries + (i % m_ring.count) * m_ring.stride;
        uint32_t length = 0;
        std::memcpy(&length, slot, sizeof length);
        const bool fits = length <= m_slotSize;
        if (fits && length) std::memcpy(m_copy.data(), slot + sizeof(uint32_t), length);
        m_ring.own = i + 1;
        w->reader.tail.store(m_ring.own, std::memory_order_release);
        m_health.recordsTaken.fetch_add(1, std::memory_order_relaxed);
        if (!fits) {
            const uint64_t n = ++m_skipped;
            if (logWorthy(n))
                logerror("ShareMEMBuffer: record of %u bytes in a %u-byte slot; skipped (%llu so far)\r\n",
                         length, m_slotSize, static_cast<unsigned long long>(n));
            continue;
        }
        call(m_copy.data(), int(length));
    }
    return true;
}

void ShareMEMReceiver::call(void* record, int length) {
    try {
        m_callback(record, length);
    } catch (...) {
        logerror("ShareMEMBuffer: the receive callback threw an exception\r\n");
    }
}

}  // namespace shm
}  // namespace Base
}  // namespace Ostrel
