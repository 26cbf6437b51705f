#pragma once

#include <atomic>
#include <mutex>

#include "Base/Timer.h"
#include "MediaDock/StreamTypes.h"

namespace Ostrel {
namespace NorixSdk {

using MediaDock::StreamChannel;

// Calls that ask the player, moved off the media thread: kick() from any thread schedules one
// call of the body on a timer worker (none more while one is pending); the body calls ran()
// first. After stop() returns no call runs or starts.
class PlayerCall {
public:
    explicit PlayerCall(const char* name) : m_timer(name) {}
    void kick(const Base::Timer::Callback& body) {
        if (m_pending.exchange(true)) return;
        std::lock_guard<std::mutex> lk(m_lock);
        if (!m_stopped) m_timer.start(body, 0, 0);
    }
    void ran() { m_pending.store(false); }
    void stop() {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_stopped = true;
        }
        m_timer.stopAndWait();
    }

private:
    std::atomic<bool> m_pending{false};
    std::mutex m_lock;  // starts against the stop
    bool m_stopped = false;
    Base::Timer m_timer;
};

// Single frames (command 7): holds the source while the player is two thirds full or more and
// lets it go on once there is more room; `paused` is whether it is held by this now.
void holdForSingleFrames(StreamChannel* channel, int playerChannel, std::atomic<bool>& paused);

}  // namespace NorixSdk
}  // namespace Ostrel
