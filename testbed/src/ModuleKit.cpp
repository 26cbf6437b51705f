/*
 * Stands in for the modules at the far end of a message bus: callers register handlers per module
 * and method, and can inject faults before those handlers run. A request enters through the
 * dispatcher, is counted, passes the fault checks, and reaches its handler, whose returned message
 * becomes the reply. Heartbeats take a separate path with their own settings. One mutex guards the
 * shared tables but is released before handlers run. Handlers and faults may be set before start,
 * which registers the known pairs on its new dispatcher, and they survive a stop.
 */
#include "testbed/ModuleKit.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Protocol/Messages.h"
#include "Protocol/ProtoUtil.h"

namespace testbed {

using Ostrel::ZRQ::FileterMetaInfo;
using Ostrel::ZRQ::ZRQ_Dispatcher;
using Ostrel::ZRQ::ZRQ_Message;

namespace {

// Faults set for one pair combine, and onMessage tries them in a fixed order: drop, hold, delay,
// refuse. Drop therefore hides the others, while a held request can still be delayed and then
// refused.
struct Fault {
    bool drop = false;
    int delayMs = 0;
    bool hold = false;  // the request waits until the hold is lifted
    bool refuse = false;
    int refuseAfter = -1;  // with refuse: requests still answered before the refusals start
    int code = 0;
    std::string text;
};

typedef std::pair<std::string, std::string> Key;

}  // namespace

struct ModuleKit::Impl {
    // Guards the fields below except the dispatcher, and is mutable so that the const counters can
    // take it. It is not recursive, so code holding it must not call a method that locks again.
    mutable std::mutex lock;
    // Wakes the requests held back when a hold is lifted or the kit stops.
    std::condition_variable holdLifted;
    bool stopping = false;
    std::map<Key, Handler> handlers;
    std::map<Key, Fault> faults;
    std::map<Key, int> counts;
    // Pairs already registered or waiting for a dispatcher. It outlives the dispatcher, which lets
    // start register the same pairs on a new one.
    std::set<Key> installed;
    bool answerHeartbeats = true;
    std::set<uint64_t> ignoredSessions;
    bool heartbeatCodePresent = true;
    std::string heartbeatCode = "200";
    int heartbeats = 0;
    std::unique_ptr<ZRQ_Dispatcher> dispatcher;

    // Copies the handler and the fault under the lock, then acts on the copies, so a slow handler
    // does not block the kit and may itself call the kit's setters.
    ZRQ_Message* onMessage(ZRQ_Message* m) {
        Key key;
        m->getMetaData("_sys_DstModule", key.first);
        m->getMetaData("_sys_DstMethod", key.second);
        Handler h;
        Fault f;
        {
            std::lock_guard<std::mutex> lk(lock);
            // Counting comes before the fault checks, so dropped, held and refused requests are
            // included in requestsReceived.
            ++counts[key];
            auto it = handlers.find(key);
            if (it != handlers.end()) h = it->second;
            auto ft = faults.find(key);
            if (ft != faults.end()) {
                // Uses up one answered request and replaces the whole fault with a blank one, so
                // drop, hold and delay are skipped for it too. With refuseAfter at 2, the first
                // request lowers it to 1, the second to 0, and the third is refused.
                if (ft->second.refuse && ft->second.refuseAfter > 0 && m->getDirection() == Ostrel::ZRQ::ZRQDirection_Request) {
                    --ft->second.refuseAfter;
                    f = Fault();
                } else {
                    f = ft->second;
                }
            }
        }
        if (m->getDirection() != Ostrel::ZRQ::ZRQDirection_Request) return nullptr;  // replies to our own notices: nothing to do
        if (f.drop) return nullptr;
        if (f.hold) {
            std::unique_lock<std::mutex> lk(lock);
            // The wait looks at the live table, not the copy, because the hold is lifted there. A
            // missing entry counts as lifted, which is how clearFaults frees waiting requests. The
            // delay and refusal applied afterwards still come from the copy made on arrival.
            holdLifted.wait(lk, [&] {
                auto ft = faults.find(key);
                return stopping || ft == faults.end() || !ft->second.hold;
            });
            // The kit is going away (and the modules behind the handlers may be gone already).
            if (stopping) return nullptr;
        }
        if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
        if (f.refuse) return errorReply(*m, f.code, f.text);
        // A pair that was installed only for its faults has no handler and gives no reply.
        if (!h) return nullptr;
        return h(*m);
    }

    // Counts every heartbeat, even one left unanswered, then builds the reply from settings copied
    // under the lock.
    ZRQ_Message* onHeartbeat(ZRQ_Message* m) {
        bool answer, present;
        std::string code;
        {
            std::lock_guard<std::mutex> lk(lock);
            ++heartbeats;
            answer = answerHeartbeats;
            present = heartbeatCodePresent;
            code = heartbeatCode;
        }
        if (m->getDirection() != Ostrel::ZRQ::ZRQDirection_Request || !answer) return nullptr;
        Ostrel::Kel::Protocol::HeartbeatRequest hb;
        if (!Ostrel::Kel::Protocol::parseMessage(&hb, m->getBody())) return errorReply(*m, -605, "KEL_RESULT_REQUESTPACKET_EXCEPTION");
        {
            // The session is known only after the body is parsed, so this check needs a second,
            // short lock.
            std::lock_guard<std::mutex> lk(lock);
            if (ignoredSessions.count(hb.sessionid())) return nullptr;
        }
        ZRQ_Message* r = okReply(*m, nullptr);
        // Only the error code in the metadata is removed or replaced; the wrapper in the body
        // still reports success.
        if (!present) r->removeMetaData(Ostrel::ZRQ::ZRQ_ErrorCodeKey);
        else r->setMetaData(Ostrel::ZRQ::ZRQ_ErrorCodeKey, code);
        return r;
    }

    // Registers the kit's handler for key once (also for pairs that only have fault knobs).
    void ensureInstalled(const Key& key) {
        {
            std::lock_guard<std::mutex> lk(lock);
            // The insert doubles as the test for a first registration, so repeated setter calls
            // for a pair do not register it again.
            if (!installed.insert(key).second) return;
        }
        install(key);
    }
    void install(const Key& key) {  // lock not held
        // Before start there is nothing to register with; the pair is already in installed, and
        // start picks it up from there.
        if (!dispatcher) return;
        dispatcher->registerRPCHandler(key.first, key.second,
                                       ZRQ_Dispatcher::Handler([this](ZRQ_Message* m) { return onMessage(m); }),
                                       ZRQ_Dispatcher::HandlerMode_Reply, std::list<FileterMetaInfo>());
    }
};

ModuleKit::ModuleKit() : impl_(std::make_shared<Impl>()) {}

ModuleKit::~ModuleKit() { stop(); }

// Returns false if a dispatcher already exists or the connection fails. A failed connection
// discards the dispatcher, so start can be tried again.
bool ModuleKit::start(const std::string& url, int timeoutMs) {
    Impl& d = *impl_;
    if (d.dispatcher) return false;
    {
        std::lock_guard<std::mutex> lk(d.lock);
        // Clears the flag left by an earlier stop; otherwise held requests would return at once
        // without a reply.
        d.stopping = false;
    }
    d.dispatcher.reset(new ZRQ_Dispatcher("KEL", ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), 0, kDispatcherId));
    d.dispatcher->registerRPCHandler("HeartBeatManager", "HeartBeat",
                                     ZRQ_Dispatcher::Handler([&d](ZRQ_Message* m) { return d.onHeartbeat(m); }),
                                     ZRQ_Dispatcher::HandlerMode_Reply, std::list<FileterMetaInfo>());
    std::set<Key> existing;
    {
        std::lock_guard<std::mutex> lk(d.lock);
        // Works on a copy because install must be called without the lock.
        existing = d.installed;
    }
    for (auto& k : existing) d.install(k);
    if (!d.dispatcher->connectZRQ(Ostrel::ZRQ::ZRQ_Addr(url), ZRQ_Dispatcher::StatusCallback(), 0, timeoutMs)) {
        d.dispatcher.reset();
        return false;
    }
    d.dispatcher->ready();
    return true;
}

// Can be called repeatedly, and the destructor relies on it. Held requests are woken before the
// dispatcher is shut down, so they do not stay blocked on a hold that nobody will lift.
void ModuleKit::stop() {
    {
        std::lock_guard<std::mutex> lk(impl_->lock);
        impl_->stopping = true;
    }
    impl_->holdLifted.notify_all();
    if (impl_->dispatcher) {
        impl_->dispatcher->uninit();
        impl_->dispatcher.reset();
    }
}

ZRQ_Dispatcher* ModuleKit::dispatcher() const { return impl_->dispatcher.get(); }

// A second call for the same pair replaces the handler. It is stored before the pair is
// registered, so the first request to arrive already finds it.
void ModuleKit::handle(const std::string& module, const std::string& method, const Handler& handler) {
    {
        std::lock_guard<std::mutex> lk(impl_->lock);
        impl_->handlers[Key(module, method)] = handler;
    }
    impl_->ensureInstalled(Key(module, method));
}

void ModuleKit::setDrop(const std::string& module, const std::string& method, bool drop) {
    impl_->ensureInstalled(Key(module, method));
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->faults[Key(module, method)].drop = drop;
}

void ModuleKit::setDelay(const std::string& module, const std::string& method, int delayMs) {
    impl_->ensureInstalled(Key(module, method));
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->faults[Key(module, method)].delayMs = delayMs;
}

void ModuleKit::setHold(const std::string& module, const std::string& method, bool hold) {
    impl_->ensureInstalled(Key(module, method));
    {
        std::lock_guard<std::mutex> lk(impl_->lock);
        impl_->faults[Key(module, method)].hold = hold;
    }
    // Notifying is harmless when a hold is being set, since each waiter checks its own pair again
    // and goes back to sleep.
    impl_->holdLifted.notify_all();
}

void ModuleKit::setRefuse(const std::string& module, const std::string& method, int code, const std::string& text) {
    impl_->ensureInstalled(Key(module, method));
    std::lock_guard<std::mutex> lk(impl_->lock);
    Fault& f = impl_->faults[Key(module, method)];
    f.refuse = true;
    // Drops any countdown left by setRefuseAfter, so refusals begin with the next request.
    f.refuseAfter = -1;
    f.code = code;
    f.text = text;
}

void ModuleKit::setRefuseAfter(const std::string& module, const std::string& method, int answered, int code,
                               const std::string& text) {
    setRefuse(module, method, code, text);
    // The count has to be written after setRefuse, which resets it to -1. A count of 0 or less
    // refuses from the first request.
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->faults[Key(module, method)].refuseAfter = answered;
}

// Resets every pair to normal handling, but keeps handlers, registrations, request counts and the
// heartbeat settings.
void ModuleKit::clearFaults() {
    {
        std::lock_guard<std::mutex> lk(impl_->lock);
        impl_->faults.clear();
    }
    impl_->holdLifted.notify_all();
}

void ModuleKit::setAnswerHeartbeats(bool answer) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->answerHeartbeats = answer;
}

void ModuleKit::setIgnoreHeartbeatsOf(uint64_t sessionId, bool ignore) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    if (ignore)
        impl_->ignoredSessions.insert(sessionId);
    else
        impl_->ignoredSessions.erase(sessionId);
}

void ModuleKit::setHeartbeatReplyCode(bool present, const std::string& code) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->heartbeatCodePresent = present;
    impl_->heartbeatCode = code;
}

int ModuleKit::heartbeatsReceived() const {
    std::lock_guard<std::mutex> lk(impl_->lock);
    return impl_->heartbeats;
}

int ModuleKit::requestsReceived(const std::string& module, const std::string& method) const {
    std::lock_guard<std::mutex> lk(impl_->lock);
    auto it = impl_->counts.find(Key(module, method));
    // Looks the pair up without inserting it; one that was never seen reports 0.
    return it == impl_->counts.end() ? 0 : it->second;
}

// Builds a request sent by the kit itself, with the target method also given as the source method.
static ZRQ_Message* notice(const std::string& module, const std::string& method, const google::protobuf::Message& body) {
    ZRQ_Message* m = ZRQ_Message::buildRequest();
    m->addMetaData("_sys_DstModule", module);
    m->addMetaData("_sys_DstMethod", method);
    m->addMetaData("_sys_SrcModule", "KEL");
    m->addMetaData("_sys_SrcMethod", method);
    const std::string bytes = Ostrel::Kel::Protocol::serializeMessage(body);
    m->addBody(bytes.size(), bytes.data());
    return m;
}

bool ModuleKit::pushToDispatcher(unsigned dispatcherId, const std::string& queue, const std::string& module,
                                 const std::string& method, const google::protobuf::Message& body) {
    if (!impl_->dispatcher) return false;
    ZRQ_Message* m = notice(module, method, body);
    m->setDestDispatcherID(dispatcherId);
    // The comma expression sets the queue name on the message before the pointer is handed over.
    return impl_->dispatcher->putRTCMsg((m->setQueueName(queue), m));
}

bool ModuleKit::pushToQueue(const std::string& queue, const std::string& module, const std::string& method,
                            const google::protobuf::Message& body) {
    if (!impl_->dispatcher) return false;
    ZRQ_Message* m = notice(module, method, body);
    // The destination ID is set to 0 here, and the queue goes to putMsg as an argument instead of
    // being stored on the message.
    m->setDestDispatcherID(0);
    return impl_->dispatcher->putMsg(queue, m);
}

namespace {
// The reply wrapper of the schema, serialised into the reply's body.
ZRQ_Message* withWrapper(ZRQ_Message* r, bool ok, const google::protobuf::Message* body, int code,
                         const std::string& text) {
    // Passes on a failed build as null, so the reply builders can return null and callers such as
    // send have to accept it.
    if (!r) return nullptr;
    Ostrel::Kel::Protocol::MessageProtoBufferResponse w;
    w.set_result(ok);
    if (ok) {
        // A null body still sets the response field, to an empty string.
        w.set_response(body ? Ostrel::Kel::Protocol::serializeMessage(*body) : std::string());
    } else {
        w.set_errorcode(code);
        w.set_errordescription(text);
    }
    const std::string bytes = Ostrel::Kel::Protocol::serializeMessage(w);
    r->addBody(bytes.size(), bytes.data());
    return r;
}
}  // namespace

ZRQ_Message* ModuleKit::okReply(const ZRQ_Message& request, const google::protobuf::Message* body) {
    return withWrapper(ZRQ_Message::buildResponse(&request, Ostrel::ZRQ::ZRQCode_OK, std::string()), true, body, 0, std::string());
}

// The message itself carries ZRQCode_OK even for an error. The failure shows only in the wrapper,
// through a false result, the code and the text.
ZRQ_Message* ModuleKit::errorReply(const ZRQ_Message& request, int code, const std::string& text) {
    return withWrapper(ZRQ_Message::buildResponse(&request, Ostrel::ZRQ::ZRQCode_OK, std::string()), false, nullptr, code, text);
}

ZRQ_Message* ModuleKit::okPart(Ostrel::ZRQ::ZRQ_PartialResponse& partial, const google::protobuf::Message* body,
                               bool last) {
    return withWrapper(last ? partial.buildEndResponse() : partial.buildPartialResponse(), true, body, 0,
                       std::string());
}

// An error does not end the series by itself; the caller must pass last as true to build the end
// response.
ZRQ_Message* ModuleKit::errorPart(Ostrel::ZRQ::ZRQ_PartialResponse& partial, int code, const std::string& text,
                                  bool last) {
    return withWrapper(last ? partial.buildEndResponse() : partial.buildPartialResponse(), false, nullptr, code,
                       text);
}

// Takes over the reply: without a dispatcher it is deleted here, so the caller must not use or
// delete the pointer afterwards. A null reply just returns false.
bool ModuleKit::send(ZRQ_Message* reply) {
    if (!reply) return false;
    if (!impl_->dispatcher) {
        delete reply;
        return false;
    }
    return impl_->dispatcher->putMsg(std::string(), reply);
}

}  // namespace testbed
