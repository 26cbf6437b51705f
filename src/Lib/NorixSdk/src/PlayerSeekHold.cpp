/*
 * Queues copies of packages under the lock up to a byte limit, past which they are only counted.
 */
#include "PlayerSeekHold.h"

#include "Base/Log.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

bool PlayerSeekHold::hold(const MediaPackage* package, uint32_t playHandle) {
    std::lock_guard<std::mutex> lk(m_lock);
    // release may have lifted the hold since the caller looked; false lets the package go straight
    // to the player.
    if (!m_on.load()) return false;
    if (m_bytes + package->size() > kMaxBytes) {
        const uint64_t dropped = ++m_dropped;
        // True for powers of two, so drops 1, 2, 4 and 8 are logged and 3 is not.
        if ((dropped & (dropped - 1)) == 0)
            Base::logwarn("playback %u: %llu packages past the seek's hold were not given to the player\r\n",
                          playHandle, static_cast<unsigned long long>(dropped));
        return true;
    }
    std::unique_ptr<MediaPackage> copy(package->clone(nullptr));
    if (!copy || !copy->isValid()) return true;  // no memory: passed over like one past the limit
    m_held.push(std::move(copy));
    m_bytes += package->size();
    return true;
}

}  // namespace NorixSdk
}  // namespace Ostrel
