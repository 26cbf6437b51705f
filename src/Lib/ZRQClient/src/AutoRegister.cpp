#include "AutoRegister.h"

#include "Base/Log.h"
#include "HeartBeatManager.h"
#include "Protocol/Messages.h"
#include "Protocol/ProtoUtil.h"

namespace Ostrel {
namespace Kel {
namespace Public {

struct AutoRegister::State {
    // Never held across a synchronous send; the order of the library's locks is in Internal.h.
    Base::AnnotatedMutex lock;
    MessageFilterMeta routing GUARDED_BY(lock);
    unsigned destDispatcher GUARDED_BY(lock) = 0;
    unsigned destCode GUARDED_BY(lock) = 0;
    unsigned sessionId GUARDED_BY(lock) = 0;
    std::string request GUARDED_BY(lock);
    ZRQClient::RegistCallback statusCallback GUARDED_BY(lock);
    int offline GUARDED_BY(lock) = 1;
    bool started GUARDED_BY(lock) = false;
    int lastCode GUARDED_BY(lock) = -1;
    // Set while a lost heartbeat's Offline is being told: no tick re-sends until it has been,
    // so the re-registration's Online can never reach the application before that Offline.
    bool tellingLoss GUARDED_BY(lock) = false;
    // Bumped by every call that replaces what a tick would use.
    uint64_t generation GUARDED_BY(lock) = 0;
    // The registration timer while its owner lives (null from the owner's destruction on), and
    // the tick it runs: a lost heartbeat starts it again so that the re-send goes out at once.
    Base::Timer* timer GUARDED_BY(lock) = nullptr;
    Base::Timer::Callback tickCallback GUARDED_BY(lock);
    // Cancelled by the owner's destruction: a tick's request that waits for the platform then
    // is cut, and no later tick sends (the answer would be thrown away, and the destruction
    // waits for the tick). Ticks run one at a time, so one send at most waits with it.
    ZRQ::ZRQ_SendCancel ownerGone;
    unsigned registerPeriod GUARDED_BY(lock) = 5000;
    std::shared_ptr<ZRQClientContext> context GUARDED_BY(lock);
    // Set before the state is shared, then only read.
    std::string queueName;
    Client_Type_e type = Client_Type_UnKnown;
};

namespace {

typedef std::shared_ptr<AutoRegister::State> StatePtr;

void versionLog(const Protocol::AppVersionInfo& v) {
    const char* stars = "*************************************************";
    Base::loginfo("%s\r\n", stars);
    Base::loginfo("KEL Version:%d.%d.%d svn:%d Built in %s\r\n", static_cast<int>(v.major()),
                  static_cast<int>(v.minor()), static_cast<int>(v.revision()), static_cast<int>(v.build()),
                  "Jul  5 2016");
    Base::loginfo("%s\r\n", stars);
}

// One synchronous exchange of the stored request; the reply's inner message goes into out.
// A cancel (may be null) cuts the wait for the reply (-603).
KELError sendStored(const std::shared_ptr<ZRQClientContext>& context, const std::string& queue,
                    const MessageFilterMeta& meta, const std::string& body, unsigned destDispatcher, unsigned destCode,
                    int timeoutMs, ZRQ::ZRQ_SendCancel* cancel, google::protobuf::Message& out) {
    ZRQ_Message* req = buildRoutedRequest(meta, body, destDispatcher, destCode);
    req->setQueueName(queue);
    Base::shared_ptr<ZRQ_Dispatcher> dispatcher = context ? context->getDispatcher() : Base::shared_ptr<ZRQ_Dispatcher>();
    if (!dispatcher) {
        delete req;
        return KELError(-603);
    }
    ZRQ_Message* reply = nullptr;
    const bool sent = cancel ? dispatcher->sendMsg(queue, req, reply, timeoutMs, *cancel)
                             : dispatcher->sendMsg(queue, req, reply, timeoutMs);
    if (!sent || !reply) {
        delete reply;
        return KELError(-603);
    }
    std::unique_ptr<ZRQ_Message> owned(reply);
    unsigned code = ZRQ::ZRQCode_OK;
    if (reply->hasMetaData(ZRQ::ZRQ_ErrorCodeKey) && !reply->getMetaData(ZRQ::ZRQ_ErrorCodeKey, code)) {
        code = 0;  // present but not a number: not a success either
    }
    if (code != ZRQ::ZRQCode_OK || reply->getBody().empty()) {
        return KELError(-603, std::string("ZRQ通讯失败,") + ZRQ_Message::errorInfo(static_cast<int>(code)));
    }
    Protocol::MessageProtoBufferResponse wrapper;
    if (!Protocol::parseMessage(&wrapper, reply->getBody())) return KELError(-604, "MessageProtoBufferResponse失败");
    if (!wrapper.result()) {
        if (wrapper.errorcode() == 0) return KELError(-604, "!result but errorcode == 0");
        return KELError(wrapper.errorcode(), wrapper.errordescription());
    }
    if (!Protocol::parseMessage(&out, wrapper.response())) return KELError(-604);
    return KELError(0);
}

void onHeartBeatLost(const std::weak_ptr<AutoRegister::State>& weak, HeartBeatManager*, Client_Type_e, uint64_t id,
                     ZRQClient::HearBeatStatus status) {
    StatePtr s = weak.lock();
    if (!s) return;  // the registration object is gone
    if (status != ZRQClient::HearBeat_Expired) {
        Base::logdebug("AutoRegister::_registerHearbeatCallback %d\r\n", 225);
        return;
    }
    ZRQClient::RegistCallback cb;
    {
        Base::LockGuard lk(s->lock);
        if (s->offline != 0 || s->sessionId != id) return;  // disconnected or replaced meanwhile
        s->offline = 1;
        s->lastCode = -1;
        s->started = true;
        ++s->generation;
        cb = s->statusCallback;
        s->tellingLoss = true;
    }
    if (!cb.empty()) cb(ZRQClient::Regist_Offline, 0);
    Base::LockGuard lk(s->lock);
    s->tellingLoss = false;
    // Due at once: the next pass of the timer manager re-sends the stored request instead of
    // the next period (unless the callback disconnected, or the owner is being destroyed).
    // Timer::start never waits for a running tick, so the lock is safe.
    if (s->timer && s->started && s->offline == 1) s->timer->start(s->tickCallback, 0, s->registerPeriod, 0, 60000);
}

ZRQClient::HeartBeatCallback heartbeatCallback(const StatePtr& s) {
    std::weak_ptr<AutoRegister::State> weak = s;
    return ZRQClient::HeartBeatCallback([weak](Client_Type_e type, uint64_t id, ZRQClient::HearBeatStatus status) {
        onHeartBeatLost(weak, nullptr, type, id, status);
    });
}

// Records the session and creates the sender heartbeat entry.
void goOnline(const StatePtr& s, unsigned sessionId, unsigned period) REQUIRES(s->lock) {
    if (s->context && s->context->heartbeats) {
        s->context->heartbeats->addSender(s.get(), s->type, sessionId, s->destDispatcher, s->destCode, period,
                                          heartbeatCallback(s), s->context->getDispatcher());
    }
    s->offline = 0;
    s->sessionId = sessionId;
}

void tick(const std::weak_ptr<AutoRegister::State>& weak) {
    StatePtr s = weak.lock();
    if (!s) return;
    MessageFilterMeta routing;
    std::string body, queue;
    unsigned destDispatcher, destCode;
    uint64_t gen;
    std::shared_ptr<ZRQClientContext> context;
    {
        Base::LockGuard lk(s->lock);
        if (!s->started || s->offline != 1 || s->tellingLoss) return;
        routing = s->routing;
        body = s->request;
        queue = s->queueName;
        destDispatcher = s->destDispatcher;
        destCode = s->destCode;
        gen = s->generation;
        context = s->context;
    }
    Protocol::RegisteServiceResponse resp;
    const KELError r = sendStored(context, queue, routing, body, destDispatcher, destCode,
                                  static_cast<int>(getZRQClientTimings().registerTimeoutMs), &s->ownerGone, resp);
    ZRQClient::RegistCallback cb;
    int offline = 1;
    {
        Base::LockGuard lk(s->lock);
        if (s->generation != gen || !s->started || s->offline != 1) return;  // replaced meanwhile
        if (r.code == 0) {
            goOnline(s, resp.sessionid(), resp.period());
            versionLog(resp.version());
        }
        offline = s->offline;
        if (r.code != s->lastCode) {
            cb = s->statusCallback;
            s->lastCode = r.code;
        }
    }
    if (!cb.empty()) cb(offline == 0 ? ZRQClient::Regist_Online : ZRQClient::Regist_Offline, r.code);
}

}  // namespace

AutoRegister::AutoRegister(const std::string& queueName, Client_Type_e type,
                           const std::shared_ptr<ZRQClientContext>& context)
    : m_state(std::make_shared<State>()), m_timer("Auto Register") {
    m_state->queueName = queueName;
    m_state->type = type;
    std::weak_ptr<State> weak = m_state;
    Base::Timer::Callback cb([weak](unsigned long) { tick(weak); });
    const unsigned period = getZRQClientTimings().registerPeriodMs;
    {
        Base::LockGuard lk(m_state->lock);
        m_state->context = context;
        m_state->timer = &m_timer;
        m_state->tickCallback = cb;
        m_state->registerPeriod = period;
    }
    m_timer.start(cb, 0, period, 0, 60000);
}

AutoRegister::~AutoRegister() {
    unsigned id;
    std::shared_ptr<ZRQClientContext> context;
    {
        // From here on a heartbeat loss reported late cannot start the timer again.
        Base::LockGuard lk(m_state->lock);
        m_state->timer = nullptr;
        id = m_state->sessionId;
        context = m_state->context;
        ++m_state->generation;
    }
    // A tick's request waiting for the platform (a re-registration the platform leaves
    // unanswered) is cut, and no later tick sends: the timer's stop below waits for the tick.
    m_state->ownerGone.cancel();
    m_timer.stopAndWait();
    if (context && context->heartbeats) context->heartbeats->release(m_state.get(), m_state->type, id);
    Base::LockGuard lk(m_state->lock);
    m_state->context.reset();
}

KELError AutoRegister::userLogin(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                                 const ZRQClient::RegistCallback& statusCallback, unsigned dispatcherId,
                                 unsigned zrqCode, int timeoutMs) {
    if (!request) return KELError(-103);
    const std::string body = Protocol::serializeMessage(*request);
    StatePtr s = m_state;
    uint64_t gen;
    std::string queue;
    std::shared_ptr<ZRQClientContext> context;
    {
        Base::LockGuard lk(s->lock);
        if (s->offline == 0) return KELError(0);
        s->routing = meta;
        s->request = body;
        s->destDispatcher = dispatcherId;
        s->destCode = zrqCode;
        s->statusCallback = statusCallback;
        if (s->started) return KELError(-1);
        gen = ++s->generation;
        queue = s->queueName;
        context = s->context;
    }
    Protocol::LoginKelResponse resp;
    KELError r = sendStored(context, queue, meta, body, dispatcherId, zrqCode, timeoutMs, nullptr, resp);
    if (r.code == 0) {
        Base::LockGuard lk(s->lock);
        if (s->generation == gen && !s->started) {
            goOnline(s, resp.userid(), resp.period());
            versionLog(resp.version());
        }
    }
    return r;
}

bool AutoRegister::startConnect(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                                const ZRQClient::RegistCallback& statusCallback, unsigned dispatcherId,
                                unsigned zrqCode) {
    disConnect();
    if (!request) return false;
    const std::string body = Protocol::serializeMessage(*request);
    StatePtr s = m_state;
    Base::LockGuard lk(s->lock);
    s->routing = meta;
    s->request = body;
    s->destDispatcher = dispatcherId;
    s->destCode = zrqCode;
    s->statusCallback = statusCallback;
    s->started = true;
    return true;
}

// Stops registering: the state goes offline, a tick in flight is discarded (generation), and
// this client lets go of its heartbeat entry (which stays while other clients hold it).
void AutoRegister::disConnect() {
    StatePtr s = m_state;
    unsigned id;
    std::shared_ptr<ZRQClientContext> context;
    {
        Base::LockGuard lk(s->lock);
        id = s->sessionId;
        context = s->context;
        s->started = false;
        s->lastCode = -1;
        s->offline = 1;
        ++s->generation;
    }
    if (context && context->heartbeats) context->heartbeats->release(s.get(), s->type, id);
}

unsigned AutoRegister::getSessionId() const {
    Base::LockGuard lk(m_state->lock);
    return m_state->offline == 0 ? m_state->sessionId : 0;
}

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
