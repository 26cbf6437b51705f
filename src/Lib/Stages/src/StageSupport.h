#pragma once

// Pieces shared by the stages: an output pin whose peer may change while a stage thread sends
// through it, a gate that lets stop() wait for calls downstream in flight, a queue of records
// that grows only, and a pump: a queue with a thread that hands records downstream in order.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "Common/Filter.h"

namespace Ostrel {
namespace Stages {

using Kel::Decoder::FilterCore;
using Kel::Decoder::IInputPin;
using Kel::Decoder::IOutputPin;
using Kel::Decoder::ISourceFilter;
using Kel::Decoder::tagFilterState;
using Base::MediaPackage;

// The most a stage holds ahead of its consumer before it pushes back: frames and bytes.
constexpr size_t kStageMaxFrames = 64;
// How long a record offered to a stage whose queue is full waits for room before the caller is
// told FILTER_BUSY.
constexpr auto kStageRoomWait = std::chrono::milliseconds(40);
constexpr uint64_t kStageMaxBytes = 16u * 1024u * 1024u;

// An output pin whose peer is read and written atomically: the graph re-pairs pins (the
// decryption splice) while the stage's own thread sends through them.
class LivePin final : public IOutputPin {
public:
    LivePin(const std::string& name, ISourceFilter* owner);
    const char* getId() override { return id_.c_str(); }
    std::string getName() override { return name_; }
    IInputPin* getConnectedPin() override { return peer_.load(std::memory_order_acquire); }
    void connect(IInputPin* pin) override { peer_.store(pin, std::memory_order_release); }
    void request() override;

private:
    std::string id_;
    std::string name_;
    ISourceFilter* owner_;
    std::atomic<IInputPin*> peer_{nullptr};
};

// Calls downstream pass through the gate; close() shuts it and waits for the calls inside.
class CallGate {
public:
    // True when open; the caller then calls leave() when done.
    bool enter();
    void leave();
    void open();
    void close();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int inside_ = 0;
    bool open_ = false;
};

class GateScope {
public:
    explicit GateScope(CallGate& gate) : gate_(gate), in_(gate.enter()) {}
    ~GateScope() {
        if (in_) gate_.leave();
    }
    bool in() const { return in_; }

private:
    CallGate& gate_;
    bool in_;
};

// A FIFO of owned records and their byte total. Its storage only grows, so a steady stream
// allocates nothing once the queue has reached its working size.
class PacketRing {
public:
    ~PacketRing() { clear(); }
    // False (the record not taken) when there is no memory to grow.
    bool push(MediaPackage* p);
    MediaPackage* front() const { return count_ ? slots_[head_] : nullptr; }
    MediaPackage* pop();
    void clear();
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    uint64_t bytes() const { return bytes_; }

private:
    std::vector<MediaPackage*> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t bytes_ = 0;
};

// A queue with one thread that offers each record, in order, to the peer of `out` (read again for
// every record). A record refused with FILTER_BUSY is offered again every millisecond; any other
// answer hands it over. Without a peer the record waits. While paused nothing is offered.
class PacketPump {
public:
    PacketPump(IOutputPin& out, const char* threadName);
    ~PacketPump();

    // Queues p unless the limits (0: none) would be passed; FILTER_BUSY then (p stays the
    // caller's).
    // An empty queue takes a record of any size, so one large record cannot wedge the stream.
    int push(MediaPackage* p, uint64_t maxBytes, size_t maxCount);
    // True when a record of `bytes` would be queued under those limits now.
    bool hasRoom(uint64_t bytes, uint64_t maxBytes, size_t maxCount);
    // As hasRoom, but waits up to `limit` for the room: woken when a record leaves the queue, at
    // clean and at stop.
    bool waitForRoom(uint64_t bytes, uint64_t maxBytes, size_t maxCount,
                     std::chrono::milliseconds limit);
    void start();
    // Joins the thread and drops what is queued; nothing is offered after it returns.
    void stop();
    void setPaused(bool paused);
    void clean();
    uint64_t bytes();
    size_t count();

private:
    void loop();
    bool hasRoomLocked(uint64_t bytes, uint64_t maxBytes, size_t maxCount) const;

    IOutputPin& out_;
    const char* threadName_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable room_;  // a record left the queue, clean, stop
    PacketRing queue_;
    MediaPackage* held_ = nullptr;  // refused as busy: offered again before the queue
    bool delivering_ = false;
    uint64_t inFlightBytes_ = 0;  // of the record being offered (counted as buffered)
    bool cleanedWhileDelivering_ = false;
    bool paused_ = false;
    bool quit_ = false;
    std::thread thread_;
    std::mutex startStop_;  // start() and stop() one at a time
};

// Offers p to the peer of `out` again every millisecond while it answers FILTER_BUSY and
// `keepTrying` holds; returns the last answer (FILTER_BUSY: p is still the caller's), or
// FILTER_REFUSED with p deleted when the pin has no peer.
template <class KeepTrying>
int offerUntilTaken(IOutputPin& out, MediaPackage* p, KeepTrying keepTrying) {
    for (;;) {
        IInputPin* peer = out.getConnectedPin();
        if (!peer) {
            delete p;
            return Kel::Decoder::FILTER_REFUSED;
        }
        int rc = peer->receive(p);
        if (rc != Kel::Decoder::FILTER_BUSY || !keepTrying()) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Names the calling thread (best effort, for debuggers and logs).
void nameThisThread(const char* name);

}  // namespace Stages
}  // namespace Ostrel
