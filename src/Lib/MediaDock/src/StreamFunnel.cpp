/*
 * Buffers media packages and hands them to the collection at the pace set by frame rate and speed.
 * push queues clones, the funnel's own thread takes them out, waits for each slot and calls
 * streamHandler, and between packages it asks the channel for more data when the queue runs low.
 * The queue, counters and flags are shared under m_lock, which is released around the collection's
 * handlers because these may delete the funnel. After an overflow push refuses everything until
 * flush resets the state.
 */
#include "MediaDock/StreamFunnel.h"

#include <algorithm>

#include "Base/Log.h"
#include "Base/MediaPackage.h"
#include "Base/Time.h"

namespace Ostrel {
namespace MediaDock {

namespace {
// Copied by the constructor, so a change affects only funnels created afterwards.
std::atomic<uint64_t> g_hardCap{StreamBlockFunnel::kHardCap};
}  // namespace

void StreamBlockFunnel::setHardCapForTests(uint64_t bytes) {
    // 0 restores the default, and a value below kSoftCap is raised to it, so the hard cap set here
    // is not under the soft one.
    g_hardCap = bytes == 0 ? kHardCap : std::max(bytes, kSoftCap);
}

StreamBlockFunnel::StreamBlockFunnel(StreamChannel* channel, StreamCollection* collection, unsigned firstRequest)
    : Base::Thread("StreamFunnel", 64, 0, 0),
      m_channel(channel),
      m_collection(collection),
      m_hardCap(g_hardCap.load()),
      m_requested(firstRequest),
      m_destroyed(std::make_shared<std::atomic<bool>>(false)) {
    // Started last, when the members the thread reads are initialised.
    createThread();
}

StreamBlockFunnel::~StreamBlockFunnel() {
    // From the funnel's own thread (a handler deleted the channel) destroyThread only ends the
    // loop; the thread sees the flag when the handler returns and leaves.
    *m_destroyed = true;
    destroyThread();
    // The queue holds raw pointers, so clones not yet delivered are freed here.
    flush();
}

// The caller keeps its package, as the queue owns a clone. False means nothing was queued: null
// package, overflow or a failed clone.
bool StreamBlockFunnel::push(const Base::MediaPackage* package) {
    if (!package) return false;
    std::deque<Base::MediaPackage*> dropped;
    bool overflowNow = false;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_overflowed) return false;
        // Landing exactly on the cap is accepted; only a package that would pass it triggers the
        // overflow.
        if (m_queuedBytes + package->size() > m_hardCap) {
            overflowNow = true;
            // The sender ignores the requested sizes: everything queued goes, and so does what
            // follows until the owner has dealt with it.
            m_overflowed = true;
            dropped.swap(m_queue);
            m_queuedBytes = 0;
        }
    }
    if (overflowNow) {
        for (Base::MediaPackage* p : dropped) delete p;
        Base::logwarn("StreamFunnel: the sender went past %llu queued bytes; the queue was dropped\r\n",
                      static_cast<unsigned long long>(m_hardCap));
        return false;
    }
    // Cloned without the lock so that copying does not hold up the thread. Another push may
    // overflow meanwhile, hence the second look at m_overflowed.
    Base::MediaPackage* copy = package->clone(nullptr);
    if (!copy) return false;
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_overflowed) {
        delete copy;
        return false;
    }
    m_queue.push_back(copy);
    m_queuedBytes += copy->size();
    m_received += copy->size();
    uint8_t fps = 0;
    if (copy->getFrameType() == Base::MediaPackage::FrameKey && copy->getExtraFrameRate(fps) && fps != 0)
        m_frameRate = fps;
    return true;
}

// Besides emptying the queue this sets both request counters to 0, so the next flow control pass
// sees nothing outstanding and asks at once. Speed and frame rate are kept.
void StreamBlockFunnel::flush() {
    std::deque<Base::MediaPackage*> dropped;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        dropped.swap(m_queue);
        m_queuedBytes = 0;
        m_received = 0;
        m_requested = 0;
        m_end = false;
        m_endReported = false;
        m_overSoftCap = false;
        m_overflowed = false;
    }
    for (Base::MediaPackage* p : dropped) delete p;
}

bool StreamBlockFunnel::overflowed() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_overflowed;
}

void StreamBlockFunnel::setSpeedFactor(int factor) { setSpeed(static_cast<float>(factor)); }

void StreamBlockFunnel::setSpeed(float speed) {
    std::lock_guard<std::mutex> lk(m_lock);
    // Negative values and NaN become 0, which threadProc treats as a pause.
    m_speed = speed > 0.0f ? speed : 0.0f;
}

void StreamBlockFunnel::setEnd() {
    std::lock_guard<std::mutex> lk(m_lock);
    m_end = true;
}

int StreamBlockFunnel::speedFactor() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return static_cast<int>(m_speed);
}

uint32_t StreamBlockFunnel::frameRate() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_frameRate;
}

uint64_t StreamBlockFunnel::queuedBytes() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_queuedBytes;
}

size_t StreamBlockFunnel::queuedPackages() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_queue.size();
}

uint64_t StreamBlockFunnel::intervalMs() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return intervalLocked();
}

// The interval is computed in floating point from rate x speed, so that a fractional speed
// (0.5) slows the stream down instead of truncating to a pause.
uint64_t StreamBlockFunnel::intervalLocked() const {
    // 25 frames at speed 2 give 20 ms, at 0.5 they give 80 ms. A rate of 0 gives no wait at all.
    const float product = static_cast<float>(m_frameRate) * m_speed;
    if (product <= 0.0f) return 0;
    return static_cast<uint64_t>(1000.0f / product);
}

void StreamBlockFunnel::flowControlLocked() {
    // Past the soft cap the sender is sending more than it was asked for: asking adds nothing
    // until it has stopped and the queue has drained.
    if (m_queuedBytes > kSoftCap) m_overSoftCap = true;
    if (m_queue.empty()) m_overSoftCap = false;
    if (m_overSoftCap) return;
    // Asks again only when the last request has fully arrived and at most a third of the window is
    // queued. With a window of 3000, that is 1000 bytes or less, and 1500 are requested.
    if (m_received >= m_requested && m_queuedBytes <= m_window / 3 && !m_end) {
        m_requested = m_window / 2;
        m_received = 0;
        // Runs with m_lock held, so getStream must not call back into a funnel method that takes
        // this non-recursive lock.
        if (m_channel) m_channel->getStream(static_cast<unsigned>(m_requested));
    }
}

void StreamBlockFunnel::threadProc() {
    // This copy keeps the flag readable after a handler has deleted the funnel.
    const std::shared_ptr<std::atomic<bool>> destroyed = m_destroyed;
    float previous;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        previous = m_speed;
    }
    uint64_t due = 0;
    while (looping()) {
        std::unique_lock<std::mutex> lk(m_lock);
        // Leaving a pause restarts the timetable; otherwise the paused time would count as
        // lateness and packages would rush out to catch up.
        if (previous == 0.0f && m_speed != 0.0f) due = 0;
        previous = m_speed;
        if (m_speed == 0.0f) {
            lk.unlock();
            Base::Thread::sleep(10);
            continue;
        }
        const uint64_t interval = intervalLocked();
        const uint64_t now = Base::Time::getCurrentMilliSecond();
        if (due != 0 && now - due < interval) {
            lk.unlock();
            Base::Thread::sleep(10);
            lk.lock();
            flowControlLocked();
            continue;
        }
        if (m_queue.empty()) {
            bool report = false;
            // Tested only on an empty queue, so the end is reported after the last package, and
            // once until flush.
            if (m_end && !m_endReported) {
                m_endReported = true;
                report = true;
            }
            flowControlLocked();
            lk.unlock();
            if (report && m_collection) {
                m_collection->cmdEndOfFileHandler(m_channel);
                if (*destroyed) return;
            }
            Base::Thread::sleep(10);
            continue;
        }
        Base::MediaPackage* p = m_queue.front();
        m_queue.pop_front();
        m_queuedBytes -= p->size();
        // Advances by the interval, not to the current time, so lateness does not add up: due
        // 1000, interval 40, now 1045 gives 1040. Audio leaves the slot open, so the frame behind
        // it can follow immediately.
        if (p->getFrameType() != Base::MediaPackage::FrameAudio) due = due == 0 ? now : due + interval;
        lk.unlock();
        if (m_collection) m_collection->streamHandler(m_channel, p);
        // The package belongs to this loop, not the funnel, so it is freed even if the handler
        // deleted the funnel. The handler's pointer is valid only during the call.
        delete p;
        if (*destroyed) return;
        lk.lock();
        flowControlLocked();
    }
}

}  // namespace MediaDock
}  // namespace Ostrel
