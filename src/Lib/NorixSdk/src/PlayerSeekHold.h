#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Base/MediaPackage.h"
#include "Base/RingQueue.h"
#include "StreamCredit.h"

namespace Ostrel {
namespace NorixSdk {

// The packages that come after a seek's answer, from the sought place, held back from the
// player on the media thread until the seeking thread has moved and emptied the player (no
// player call on the media thread). At most kMaxBytes are held; more are passed over for the
// player (counted and logged; the raw-data callback still gets them). Thread safe.
class PlayerSeekHold {
public:
    static constexpr uint64_t kMaxBytes = 4 * StreamCredit::kCredit;

    // Packages are held from now on (the seek's answer came).
    void begin() { m_on.store(true); }
    bool on() const { return m_on.load(); }
    // Media thread: true when the package is not for the player now (held or passed over).
    bool hold(const Base::MediaPackage* package, uint32_t playHandle);
    // Seeking thread, after moving the player: hands the held packages to input(package) in
    // their order and lifts the hold once none is left.
    template <class Input>
    void release(Input input) {
        for (;;) {
            std::unique_ptr<Base::MediaPackage> next;
            {
                std::lock_guard<std::mutex> lk(m_lock);
                if (m_held.empty()) {
                    m_on.store(false);
                    m_bytes = 0;
                    return;
                }
                next = m_held.pop();
                m_bytes -= next->size();
            }
            input(next.get());
        }
    }

private:
    std::mutex m_lock;
    std::atomic<bool> m_on{false};
    // In a ring that keeps its slots across seeks.
    Base::RingQueue<std::unique_ptr<Base::MediaPackage>> m_held;
    uint64_t m_bytes = 0;
    uint64_t m_dropped = 0;
};

}  // namespace NorixSdk
}  // namespace Ostrel
