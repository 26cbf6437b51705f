#pragma once

// The pacing funnel of recorded streams: a queue with its own thread ("StreamFunnel") that
// hands the received records to the collection at the stream's frame rate times a speed
// factor, and asks the sender for more data (channel->getStream) only when the previous
// request has arrived in full and the queue has drained to a third of its window.
//
// A sender that ignores the requested sizes cannot make the queue grow without bound: past
// kSoftCap queued bytes the funnel asks for nothing more until the queue has drained empty,
// and a record that would take it past kHardCap empties the queue and is refused, as is every
// record after it until a flush (overflowed() tells the owner, which fails the stream).
//
// The collection's handlers may delete the funnel (the channel that owns it) from the
// funnel's own thread; the thread then leaves without touching the funnel again.

#include <cstdint>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "Base/Thread.h"
#include "MediaDock/MediaDockExport.h"
#include "MediaDock/StreamTypes.h"

namespace Ostrel {
namespace MediaDock {

class MEDIADOCK_API StreamBlockFunnel : public Base::Thread {
public:
    static constexpr uint64_t kDefaultWindow = 2097152;
    static constexpr uint64_t kSoftCap = kDefaultWindow;
    static constexpr uint64_t kHardCap = 16 * kDefaultWindow;

    // The hard cap of funnels made from now on: kHardCap, unless a test lowers it so that a
    // flood reaches it in a few records whatever the build's cost per byte. 0 restores
    // kHardCap; a value below kSoftCap is raised to kSoftCap.
    static void setHardCapForTests(uint64_t bytes);

    // Starts the thread at once.
    StreamBlockFunnel(StreamChannel* channel, StreamCollection* collection, unsigned firstRequest);
    ~StreamBlockFunnel() override;

    // Queues a copy of the record; false when the copy cannot be made or the queue is over
    // its hard cap (then overflowed() is true).
    bool push(const Base::MediaPackage* package);
    // Drops everything queued and resets the counters, the end flags and the overflow.
    void flush();
    // The sender overran the hard cap: the queue was emptied and records are refused.
    bool overflowed() const;
    // The queued bytes past which a record overruns this funnel.
    uint64_t hardCap() const { return m_hardCap; }
    // Frame-rate multiplier; 0 pauses. Fractional speeds below 1 go through setSpeed.
    void setSpeedFactor(int factor);
    // Any positive speed (0.5 plays at half speed); 0 or less pauses.
    void setSpeed(float speed);
    // The sender has reported the end of the file.
    void setEnd();

    int speedFactor() const;
    uint32_t frameRate() const;
    uint64_t queuedBytes() const;
    size_t queuedPackages() const;
    // Milliseconds between two video records at the current rate and speed.
    uint64_t intervalMs() const;

protected:
    void threadProc() override;

private:
    uint64_t intervalLocked() const;
    void flowControlLocked();

    mutable std::mutex m_lock;
    StreamChannel* const m_channel;
    StreamCollection* const m_collection;
    const uint64_t m_hardCap;
    float m_speed = 1.0f;
    uint64_t m_queuedBytes = 0;
    std::deque<Base::MediaPackage*> m_queue;
    uint64_t m_window = kDefaultWindow;
    uint32_t m_frameRate = 25;
    uint64_t m_requested;
    uint64_t m_received = 0;
    bool m_end = false;
    bool m_endReported = false;
    bool m_overSoftCap = false;  // no request until the queue has drained empty
    bool m_overflowed = false;
    // Set by the destructor; the thread holds its own reference.
    const std::shared_ptr<std::atomic<bool>> m_destroyed;
};

}  // namespace MediaDock
}  // namespace Ostrel
