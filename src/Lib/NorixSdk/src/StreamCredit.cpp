/*
 * Credit left is the difference of two running byte totals, granted minus received; received()
 * reports when it runs low and next() raises the granted total.
 */
#include "StreamCredit.h"

#include "ViewerKitBinding.h"

namespace Ostrel {
namespace NorixSdk {

bool StreamCredit::received(uint64_t bytes) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_received += bytes;
    // Compared before subtracting, as the unsigned difference would wrap after an overrun. A first
    // window turns low at 838861 bytes received, with 209715 left.
    return m_started && (m_granted <= m_received || m_granted - m_received <= kCreditLow);
}

uint64_t StreamCredit::next(bool reset, bool force, bool topUp, int playerChannel) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_granted < m_received) m_granted = m_received;
        if (reset && (force || m_granted == 0)) {
            m_received = 0;
            m_granted = kCredit;
            m_started = true;
            return kCredit;
        }
        if (!m_started || !topUp || m_granted - m_received > kCreditLow || m_asking) return 0;
        m_asking = true;
    }
    // Asked without the lock: the worker may be slow to answer.
    uint32_t size = 0, free = 0;
    ZR_Player_GetBufferSize(playerChannel, &size, &free);
    std::lock_guard<std::mutex> lk(m_lock);
    // Cleared before the early returns below; left set, it would block every later top-up.
    m_asking = false;
    if (free < kPlayerRoom) return 0;
    // received() may have counted more bytes while the lock was free.
    if (m_granted < m_received) m_granted = m_received;
    // A reset meanwhile granted a fresh window.
    if (m_granted - m_received > kCreditLow) return 0;
    // Adds to what is left: 209715 becomes 1258291.
    m_granted += kCredit;
    return kCredit;
}

}  // namespace NorixSdk
}  // namespace Ostrel
