/*
 * Keeps sessions alive and notices when they die, with one list of entries that m_lock guards.
 * addSender and addReceiver put entries in and put onHeartBeat on the entry's dispatcher; on a
 * timer tick onTick sends the heartbeats that are due and takes out the entries that stayed silent
 * too long. onHeartBeat renews lastHeard, from answers for sender entries and from requests for
 * receiver entries. Entries are looked up by id alone, and since both add methods search first, an
 * id has at most one entry. Expiry callbacks are handed to the thread pool after m_lock is
 * released.
 */
#include "HeartBeatManager.h"

#include <algorithm>
#include <chrono>

#include "Base/Log.h"
#include "Base/Time.h"
#include "Base/ThreadPool.h"
#include "Protocol/Messages.h"
#include "Protocol/ProtoUtil.h"

namespace Ostrel {
namespace Kel {
namespace Public {

namespace {

// Upper limit in milliseconds that onTick puts on an entry's period, so that however long a period
// the peer asks for, silence is noticed after about 240000 ms.
const unsigned kMaxPeriod = 120000;

uint64_t monotonicMs() { return Base::Time::getCurrentMilliSecond(); }

void logLoss(const HeartBeatEntry& e) {
    Base::logdebug("HeartBeatManager::delHeartBeat by timeout type %d id %d !\r\n", static_cast<int>(e.type),
                   static_cast<int>(e.id));
}

}  // namespace

HeartBeatManager::HeartBeatManager() : m_minPeriod(1), m_clock(&monotonicMs), m_timer("HeartBeatManager") {
    // The platform client's temporary folder is looked for under the system's Windows folder;
    // this system has none, so the search never matches and nothing is deleted.
    const ZRQClientTimings t = getZRQClientTimings();
    // A floor of 0 is raised to 1, so effectivePeriod never yields 0.
    m_minPeriod = t.minHeartbeatPeriodMs ? t.minHeartbeatPeriodMs : 1;
    if (t.clockMs) m_clock = t.clockMs;
    // Started last: a tick may run on a worker thread at once and reads m_clock, which must be set
    // by then.
    m_timer.start(Base::Timer::Callback(&HeartBeatManager::onTick, this), 0, t.heartbeatTickMs ? t.heartbeatTickMs : 1000,
                  0, 60000);
}

HeartBeatManager::~HeartBeatManager() {
    m_timer.stopAndWait();
    std::vector<Base::shared_ptr<ZRQ_Dispatcher>> dispatchers;
    {
        Base::LockGuard lk(m_lock);
        // Taken out so that the waiting below happens without m_lock: a running onHeartBeat needs
        // that lock to finish, and waiting for it while holding the lock would hang.
        dispatchers.swap(m_handlerOn);
    }
    // Waits for a handler call in progress, so none can reach this object afterwards.
    for (auto& d : dispatchers) d->unregistAllHandlerInThisObject(this);
    Base::LockGuard lk(m_lock);
    m_entries.clear();
}

void HeartBeatManager::stop() {
    // A tick may still be running; if it has already taken out expired entries, their callbacks
    // can still come after stop has returned.
    m_timer.stop(false);
    // Declared outside the locked block, so the callbacks and dispatcher references in the entries
    // are destroyed after m_lock is released.
    std::list<HeartBeatEntry> dropped;
    {
        Base::LockGuard lk(m_lock);
        dropped.swap(m_entries);
    }
}

unsigned HeartBeatManager::effectivePeriod(unsigned period) const {
    // A peer-given period of 0 (or a tiny one) would expire the entry at every tick and make its
    // owner log in again and again; a floor (1000 ms unless a test sets another) prevents that.
    return std::max(period, m_minPeriod);
}

void HeartBeatManager::ensureHandler(const Base::shared_ptr<ZRQ_Dispatcher>& dispatcher) {
    if (!dispatcher) return;
    for (auto& d : m_handlerOn) {
        // One registration per dispatcher: a second one would run the handler twice for every
        // heartbeat and answer each request twice.
        if (d.get() == dispatcher.get()) return;
    }
    dispatcher->registerRPCHandler("HeartBeatManager", "HeartBeat",
                                   ZRQ_Dispatcher::Handler(&HeartBeatManager::onHeartBeat, this),
                                   ZRQ_Dispatcher::HandlerMode_Reply, std::list<FileterMetaInfo>());
    m_handlerOn.push_back(dispatcher);
}

void HeartBeatManager::addReceiver(Client_Type_e type, uint64_t id, int periodMs,
                                   const ZRQClient::HeartBeatCallback& callback,
                                   const Base::shared_ptr<ZRQ_Dispatcher>& dispatcher) {
    // A negative period is turned into 0 before the cast, since -1 would otherwise become a huge
    // unsigned period.
    const unsigned period = effectivePeriod(periodMs > 0 ? static_cast<unsigned>(periodMs) : 0);
    Base::LockGuard lk(m_lock);
    const uint64_t t = now();
    for (auto& e : m_entries) {
        // A known id is only renewed: it gets the new period and a fresh lastHeard, but keeps its
        // first type, callback and dispatcher.
        if (e.id == id) {
            e.lastHeard = t;
            e.period = period;
            Base::logdebug("HeartBeatManager::addHeartBeat type %d id %d Exprie %d %s!\r\n", static_cast<int>(type),
                           static_cast<int>(id), periodMs, "Have Exist");
            return;
        }
    }
    HeartBeatEntry e;
    e.dispatcher = dispatcher;
    e.type = type;
    e.id = id;
    e.period = period;
    // Counting both times from now gives a new entry two full periods before it can expire.
    e.lastHeard = e.lastSent = t;
    e.holders.push_back(HeartBeatHolder{nullptr, callback});
    e.sender = false;
    m_entries.push_back(e);
    ensureHandler(dispatcher);
    Base::logdebug("HeartBeatManager::addHeartBeat type %d id %d Exprie %d %s!\r\n", static_cast<int>(type),
                   static_cast<int>(id), periodMs, "Not Exist And Add");
}

void HeartBeatManager::addSender(const void* owner, Client_Type_e type, uint64_t id, unsigned destDispatcher,
                                 unsigned destCode, unsigned periodMs, const ZRQClient::HeartBeatCallback& callback,
                                 const Base::shared_ptr<ZRQ_Dispatcher>& dispatcher) {
    Base::LockGuard lk(m_lock);
    const uint64_t t = now();
    for (auto& e : m_entries) {
        // Joining an entry renews it but leaves its period and destination as they were first set.
        if (e.id == id) {
            e.lastHeard = t;
            // Another client's login under the same id: both hold the entry, so that one
            // leaving does not silence the other, and both hear of its expiry.
            auto held = std::find_if(e.holders.begin(), e.holders.end(),
                                     [owner](const HeartBeatHolder& h) { return h.owner == owner; });
            if (held == e.holders.end()) e.holders.push_back(HeartBeatHolder{owner, callback});
            else held->callback = callback;
            Base::logdebug("HeartBeatManager::createHearBeat type %d id %d Exprie %d %s!\r\n", static_cast<int>(type),
                           static_cast<int>(id), static_cast<int>(periodMs), "Have Exist");
            return;
        }
    }
    HeartBeatEntry e;
    e.dispatcher = dispatcher;
    e.type = type;
    e.id = id;
    e.destDispatcher = destDispatcher;
    e.destCode = destCode;
    e.period = effectivePeriod(periodMs);
    e.lastHeard = e.lastSent = t;
    e.holders.push_back(HeartBeatHolder{owner, callback});
    e.sender = true;
    m_entries.push_back(e);
    ensureHandler(dispatcher);
    Base::logdebug("HeartBeatManager::createHearBeat type %d id %d Exprie %d %s!\r\n", static_cast<int>(type),
                   static_cast<int>(id), static_cast<int>(periodMs), "Not Exist And Add");
}

void HeartBeatManager::remove(Client_Type_e type, uint64_t id) {
    HeartBeatEntry dropped;
    {
        Base::LockGuard lk(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->id == id) {
                dropped = *it;  // released outside the lock
                m_entries.erase(it);
                break;
            }
        }
    }
    Base::logdebug("HeartBeatManager::delHeartBeat type by user %d id %d !\r\n", static_cast<int>(type),
                   static_cast<int>(id));
}

void HeartBeatManager::release(const void* owner, Client_Type_e type, uint64_t id) {
    HeartBeatEntry dropped;
    bool gone = false;
    {
        Base::LockGuard lk(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->id != id) continue;
            auto& holders = it->holders;
            auto held = std::find_if(holders.begin(), holders.end(),
                                     [owner](const HeartBeatHolder& h) { return h.owner == owner; });
            if (held == holders.end()) return;
            holders.erase(held);
            if (holders.empty()) {
                dropped = std::move(*it);  // released outside the lock
                m_entries.erase(it);
                gone = true;
            }
            break;
        }
    }
    if (gone) {
        Base::logdebug("HeartBeatManager::delHeartBeat type by user %d id %d !\r\n", static_cast<int>(type),
                       static_cast<int>(id));
    }
}

size_t HeartBeatManager::entryCount() const {
    Base::LockGuard lk(m_lock);
    return m_entries.size();
}

bool HeartBeatManager::hasEntry(uint64_t id) const {
    Base::LockGuard lk(m_lock);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const HeartBeatEntry& e) { return e.id == id; });
}

// Works in two steps: under m_lock it sends what is due and moves expired entries to a local list,
// then it reports that list with the lock released, so a slow thread pool cannot hold up
// onHeartBeat.
void HeartBeatManager::onTick(unsigned long) {
    std::list<HeartBeatEntry> expired;
    {
        Base::LockGuard lk(m_lock);
        const uint64_t t = now();
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            HeartBeatEntry& e = *it;
            // Due after a fifth of the period: with 5000 ms a heartbeat goes out after 1000 ms, or
            // at the next tick after that, so several may get lost before the 10000 ms limit. The
            // first comparison keeps the unsigned subtraction from wrapping when the clock reads
            // earlier than lastSent.
            if (e.sender && t >= e.lastSent && t - e.lastSent >= e.period / 5 && e.dispatcher) {
                Protocol::HeartbeatRequest hb;
                hb.set_sessionid(e.id);
                hb.set_type(static_cast<uint32_t>(e.type));
                ZRQ_Message* req = ZRQ_Message::buildRequest();
                req->setDestZRQCode(e.destCode);
                req->setDestDispatcherID(e.destDispatcher);
                req->addMetaData("_sys_DstModule", "HeartBeatManager");
                req->addMetaData("_sys_DstMethod", "HeartBeat");
                req->addMetaData("_sys_SrcModule", "HeartBeatManager");
                req->addMetaData("_sys_SrcMethod", "HeartBeat");
                const std::string body = Protocol::serializeMessage(hb);
                req->addBody(body.size(), body.data());
                // Noted for onHeartBeat to match the answer with, and read before the message is
                // handed to the dispatcher.
                e.lastSerial = req->getMessageSN();
                e.dispatcher->putRTCMsg(req);
                e.lastSent = t;
            }
            if (e.period > kMaxPeriod) e.period = kMaxPeriod;
            // Exactly two periods of silence are still allowed: with a period of 1000, 2000 ms
            // keeps the entry and 2001 ms drops it. A clock that reads earlier than lastHeard
            // drops it too, as the difference would wrap.
            if (t < e.lastHeard || t - e.lastHeard > 2ull * e.period) {
                // splice moves the node without copying, and the iterator goes with it into the
                // other list, so the next position has to be taken first.
                auto next = std::next(it);
                expired.splice(expired.end(), m_entries, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (auto& e : expired) {
        logLoss(e);
        for (const HeartBeatHolder& h : e.holders) {
            if (h.callback.empty()) continue;
            // The job may run after the expired list is gone, so it captures copies of the
            // callback, type and id rather than the entry.
            const ZRQClient::HeartBeatCallback cb = h.callback;
            const Client_Type_e type = e.type;
            const uint64_t id = e.id;
            Base::ThreadPool* pool = Base::ThreadPool::instance();
            if (!pool ||
                !pool->Dispatch(Base::ThreadPool::Job([cb, type, id](void*) { cb(type, id, ZRQClient::HearBeat_Expired); }),
                                nullptr)) {
                Base::logwarn("HeartBeatManager: expiry of id %d could not be reported\r\n", static_cast<int>(id));
            }
        }
    }
}

// Handles both directions of the traffic: answers to the heartbeats onTick sent, and heartbeats
// from peers. A null result means that there is nothing left to send back.
ZRQ_Message* HeartBeatManager::onHeartBeat(ZRQ_Message* message) {
    if (!message) return nullptr;
    if (message->getDirection() != ZRQ::ZRQDirection_Request) {
        // Only a delivered reply (transport code ZRQCode_OK) that the platform marks as a success is a
        // sign of life; a missing or unreadable code is a failure, as for a login reply.
        unsigned code = 0;
        Protocol::MessageProtoBufferResponse wrapper;
        if (!message->getMetaData(ZRQ::ZRQ_ErrorCodeKey, code) || code != ZRQ::ZRQCode_OK ||
            !Protocol::parseMessage(&wrapper, message->getBody()) || !wrapper.result()) {
            return nullptr;
        }
        Base::LockGuard lk(m_lock);
        const uint64_t t = now();
        for (auto& e : m_entries) {
            // onTick overwrites lastSerial with each send, so only the answer to the latest
            // heartbeat counts.
            if (e.sender && e.lastSerial == message->getMessageSN()) {
                e.lastHeard = t;
                break;
            }
        }
        return nullptr;
    }
    auto answer = [&](bool result, int errorCode, const char* text) {
        Protocol::PROTO_RESPONSE* r = new Protocol::PROTO_RESPONSE();
        r->result = result;
        r->errorCode = errorCode;
        r->errorDescription = text;
        return ZRQClient::buildResponseMsg(r, message, std::list<FileterMetaInfo>());
    };
    Protocol::HeartbeatRequest hb;
    if (!Protocol::parseMessage(&hb, message->getBody())) {
        return answer(false, -605, "KEL_RESULT_REQUESTPACKET_EXCEPTION");
    }
    Base::LockGuard lk(m_lock);
    const uint64_t t = now();
    for (auto& e : m_entries) {
        if (!e.sender && e.id == hb.sessionid()) {
            e.lastHeard = t;
            ZRQ_Message* reply = answer(true, 0, "");
            // The reply goes out through the dispatcher of the entry, on the queue the request
            // came from, so null is returned below to avoid a second answer.
            if (reply && e.dispatcher) e.dispatcher->putMsg(message->getQueueName(), reply);
            else delete reply;
            return nullptr;
        }
    }
    // The peer sees result false; a HeartBeatManager there does not count this as a sign of life,
    // so its sender entry expires after two periods and its owner is told.
    return answer(false, -202, "Session Not Exist");
}

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
