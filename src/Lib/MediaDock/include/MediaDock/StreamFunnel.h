#pragma once

// The pacing funnel of recorded streams: a queue with its own thread ("StreamFunnel") that
// hands the received records to the collection at the stream's frame rate times a speed
// factor, and asks the sender for more data (channel->getStream) only when the previous
// request has arrived in full and the queue has drained to a third of its window.

#include <cstdint>
#include <deque>
#include <mutex>

#include "Base/Thread.h"
#include "MediaDock/MediaDockExport.h"
#include "MediaDock/StreamTypes.h"

namespace Ostrel {
namespace MediaDock {

class MEDIADOCK_API StreamBlockFunnel : public Base::Thread {
public:
    static constexpr uint64_t kDefaultWindow = 2097152;

    // Starts the thread at once.
    StreamBlockFunnel(StreamChannel* channel, StreamCollection* collection, unsigned firstRequest);
    ~StreamBlockFunnel() override;

    // Queues a copy of the record; false only when the copy cannot be made.
    bool push(const Base::MediaPackage* package);
    // Drops everything queued and resets the counters and end flags.
    void flush();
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
    float m_speed = 1.0f;
    uint64_t m_queuedBytes = 0;
    std::deque<Base::MediaPackage*> m_queue;
    uint64_t m_window = kDefaultWindow;
    uint32_t m_frameRate = 25;
    uint64_t m_requested;
    uint64_t m_received = 0;
    bool m_end = false;
    bool m_endReported = false;
};

}  // namespace MediaDock
}  // namespace Ostrel
