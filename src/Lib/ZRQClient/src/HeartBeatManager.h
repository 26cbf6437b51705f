#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "Base/SharedPtr.h"
#include "Base/Timer.h"
#include "Internal.h"

namespace Ostrel {
namespace Kel {
namespace Public {

// Who is told when an entry expires. Sender entries are shared by every client of the manager
// that logged in under one id: each of them holds the entry, and it goes when the last holder
// lets go (or it expires, when every holder is told). Receiver entries have one holder, owner
// null.
struct HeartBeatHolder {
    const void* owner = nullptr;
    ZRQClient::HeartBeatCallback callback;
};

struct HeartBeatEntry {
    Base::shared_ptr<ZRQ_Dispatcher> dispatcher;
    Client_Type_e type = Client_Type_UnKnown;
    uint64_t id = 0;
    unsigned destDispatcher = 0;
    unsigned destCode = 0;
    unsigned period = 0;
    uint64_t lastHeard = 0;
    uint64_t lastSent = 0;
    uint64_t lastSerial = 0;
    std::vector<HeartBeatHolder> holders;
    bool sender = false;
};

// Liveness of sessions with platform modules: sender entries send heartbeats and expect answers;
// receiver entries expect heartbeats from a peer and answer them. An entry silent for more than
// two periods is dropped and its owner told on the process thread pool.
class HeartBeatManager {
public:
    HeartBeatManager();
    ~HeartBeatManager();

    void addReceiver(Client_Type_e type, uint64_t id, int periodMs, const ZRQClient::HeartBeatCallback& callback,
                     const Base::shared_ptr<ZRQ_Dispatcher>& dispatcher);
    // Adds a sender entry held by owner, or makes owner one more holder of the entry of id.
    void addSender(const void* owner, Client_Type_e type, uint64_t id, unsigned destDispatcher, unsigned destCode,
                   unsigned periodMs, const ZRQClient::HeartBeatCallback& callback,
                   const Base::shared_ptr<ZRQ_Dispatcher>& dispatcher);
    // owner lets go of the entry of id; the entry goes with its last holder. Nothing when owner
    // does not hold it (it expired, or another client made it later).
    void release(const void* owner, Client_Type_e type, uint64_t id);
    // Removes the entry of id, whoever holds it.
    void remove(Client_Type_e type, uint64_t id);
    // Stops the timer (without waiting for a running tick) and drops every entry.
    void stop();

    size_t entryCount() const;
    bool hasEntry(uint64_t id) const;

    // Tick, on a timer worker (public for the timer binding).
    void onTick(unsigned long);
    ZRQ_Message* onHeartBeat(ZRQ_Message* message);

private:
    uint64_t now() const { return m_clock(); }
    unsigned effectivePeriod(unsigned period) const;
    void ensureHandler(const Base::shared_ptr<ZRQ_Dispatcher>& dispatcher) REQUIRES(m_lock);

    // Comes after a registration's lock and before the dispatcher's (the order is in Internal.h).
    mutable Base::AnnotatedMutex m_lock;
    std::list<HeartBeatEntry> m_entries GUARDED_BY(m_lock);
    // Dispatchers our handler is on.
    std::vector<Base::shared_ptr<ZRQ_Dispatcher>> m_handlerOn GUARDED_BY(m_lock);
    unsigned m_minPeriod;
    uint64_t (*m_clock)();  // milliseconds; tests may give a clock they move
    Base::Timer m_timer;
};

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
