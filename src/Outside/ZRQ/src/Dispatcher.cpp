// The dispatcher: the public class, connecting and closing, sending, and receiving messages
// and handing them to their handlers. DispatcherImpl.h says where the other parts live and the
// order of the locks.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "Base/Log.h"
#include "DispatcherImpl.h"
#include "RouteKeys.h"
#include "ZRQ/NatsLibrary.h"

namespace Ostrel {
namespace ZRQ {

namespace {

const char kRpcQueue[] = "_sys_rpc";

void logWarn(const char* what, const std::string& subject, int size) {
    Base::logwarn("ZRQ: %s (%s, %d bytes)\r\n", what, subject.c_str(), size);
}

bool filterMatches(const std::list<FileterMetaInfo>& filters, const ZRQ_Message& msg) {
    if (filters.empty()) return true;
    std::string text;
    if (!msg.getMetaData("_sys_Fileter", text)) return true;  // unfiltered messages reach everyone
    // Every condition of the handler must be among the message's "key=value" items.
    for (const auto& f : filters) {
        const std::string item = f.key + "=" + f.value;
        bool found = false;
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find(';', pos);
            if (end == std::string::npos) end = text.size();
            if (text.compare(pos, end - pos, item) == 0) {
                found = true;
                break;
            }
            pos = end + 1;
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

// What a queued or buffered message costs, for the byte bounds.
size_t messageBytes(const ZRQ_Message& m) {
    size_t n = sizeof(ZRQ_Message) + m.getBodyLength() + m.getQueueName().size();
    for (const MetaData& md : m.getAllMetaData()) n += sizeof(MetaData) + md.key.size() + md.value.size();
    return n;
}

ZRQ_Dispatcher::Impl::~Impl() {
    for (auto& h : handlers) {
        for (ZRQ_Message* m : h->pending) delete m;
    }
    for (auto& p : partials) {
        for (ZRQ_Message* m : p.second.parts) delete m;
    }
    if (openWatchdog.joinable()) openWatchdog.detach();  // only when uninit ran on it
}

// --- sending ---------------------------------------------------------------------------
// A reply goes to its requester's reply subject, a request or notice with a destination to that
// dispatcher (with this dispatcher's reply subject), anything else to the queue's fan-out.
std::string ZRQ_Dispatcher::Impl::subjectFor(const ZRQ_Message& m, const std::string& queue, bool& withReply) const {
    withReply = false;
    if (m.direction_ == ZRQDirection_Reply) return subjects.replyAt(m.dstDispatcher_, m.serial_);
    if (m.dstDispatcher_ != 0) {
        withReply = true;
        return subjects.dispatcher(m.dstDispatcher_);
    }
    return subjects.queue(queue.empty() ? m.queue_ : queue);
}

bool ZRQ_Dispatcher::Impl::publish(ZRQ_Message& m, const std::string& queue, bool fireAndForget, int& code) {
    code = ZRQCode_Internal;
    if (!queue.empty()) m.queue_ = queue;
    // A new request comes from here; a forwarded one keeps its sender, who gets the reply.
    if (m.direction_ == ZRQDirection_Request && m.srcDispatcher_ == 0) m.srcDispatcher_ = id.load();
    bool withReply = false;
    const std::string subject = subjectFor(m, queue, withReply);
    if (m.direction_ == ZRQDirection_Reply && m.dstDispatcher_ == 0) {
        code = ZRQCode_BadMessage;
        return false;
    }
    if (subject.find_first_of(" \t\r\n*>") != std::string::npos) {
        code = ZRQCode_BadMessage;  // queue names never carry wildcards or blanks
        return false;
    }
    const int64_t limit = maxPayload.load();
    if (limit > 0 && static_cast<int64_t>(m.body_.size()) > limit) {
        // Over the limit by its body alone: no need to build the wire form to know.
        code = ZRQCode_TooLarge;
        logWarn("message larger than the broker accepts", subject, static_cast<int>(m.body_.size()));
        return false;
    }
    std::string wire;
    if (!m.serializeTo(wire)) return false;
    if (limit > 0 && static_cast<int64_t>(wire.size()) > limit) {
        code = ZRQCode_TooLarge;
        logWarn("message larger than the broker accepts", subject, static_cast<int>(wire.size()));
        return false;
    }
    natsStatus s;
    if (withReply && !fireAndForget) {
        const std::string reply = subjects.replyTo(m.serial_);
        s = natsConnection_PublishRequest(nc, subject.c_str(), reply.c_str(), wire.data(), static_cast<int>(wire.size()));
    } else {
        s = natsConnection_Publish(nc, subject.c_str(), wire.data(), static_cast<int>(wire.size()));
    }
    if (s == NATS_MAX_PAYLOAD) code = ZRQCode_TooLarge;
    if (s == NATS_OK) code = ZRQCode_OK;
    return s == NATS_OK;
}

// --- receiving -------------------------------------------------------------------------
// The dispatcher whose subscription callback this thread is running, if any: uninit called
// from there (an exception handler given a stray reply) cannot wait for that
// subscription's completion, which comes only after the callback returns.
const ZRQ_Dispatcher::Impl*& ZRQ_Dispatcher::Impl::inSubscriptionCallback() {
    thread_local const Impl* current = nullptr;
    return current;
}

void ZRQ_Dispatcher::Impl::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    Impl* self = static_cast<Impl*>(closure);
    CallGuard::Scope g(self->guard);
    if (g.ok) {
        const Impl*& marker = inSubscriptionCallback();
        const Impl* const outer = marker;
        marker = self;
        self->handleIncoming(msg);
        marker = outer;
    }
    natsMsg_Destroy(msg);
}

// The library calls back after uninit has returned, and so possibly after the owner has
// destroyed the dispatcher: a handler that calls uninit is still running, and the last
// callbacks (a subscription's completion, the connection's "closed") come after it. So each
// subscription's completion and the connection's callbacks hold the state (an anchor, freed
// by the last callback); a subscription's messages always come before its completion.
void ZRQ_Dispatcher::Impl::onSubComplete(void* closure) {
    const Anchor keep = std::move(*static_cast<Anchor*>(closure));
    delete static_cast<Anchor*>(closure);
    Base::LockGuard lk(keep->guard.mutex);
    --keep->guard.liveSubs;
    keep->guard.cv.notify_all();
}

// Sets a subscription's completion callback, which also frees its anchor. A subscription
// already closed has no completion to come, and is not counted.
void ZRQ_Dispatcher::Impl::watchCompletion(natsSubscription* sub) {
    {
        Base::LockGuard lk(guard.mutex);
        ++guard.liveSubs;
    }
    Anchor* anchor = newAnchor();
    if (natsSubscription_SetOnCompleteCB(sub, &Impl::onSubComplete, anchor) == NATS_OK) return;
    delete anchor;
    Base::LockGuard lk(guard.mutex);
    --guard.liveSubs;
    guard.cv.notify_all();
}

// The dispatcher whose status callback this thread is running, if any. The library calls
// every connection's callbacks on one thread of its own, so uninit called from there (of
// this dispatcher or another) cannot wait for a connection's "closed": it comes on this
// same thread, after the running callback.
const ZRQ_Dispatcher::Impl*& ZRQ_Dispatcher::Impl::inConnectionCallback() {
    thread_local const Impl* current = nullptr;
    return current;
}

void ZRQ_Dispatcher::Impl::reportConnectionStatus(ZRQStatus s) {
    const Impl*& marker = inConnectionCallback();
    const Impl* const outer = marker;
    marker = this;
    reportStatus(s);
    marker = outer;
}

void ZRQ_Dispatcher::Impl::onDisconnected(natsConnection*, void* closure) {
    Impl* self = static_cast<Anchor*>(closure)->get();
    CallGuard::Scope g(self->guard);
    if (!g.ok) return;
    self->connected = false;
    self->reportConnectionStatus(ZRQStatus_Disconnected);
}

void ZRQ_Dispatcher::Impl::onReconnected(natsConnection* nc, void* closure) {
    Impl* self = static_cast<Anchor*>(closure)->get();
    CallGuard::Scope g(self->guard);
    if (!g.ok) return;
    self->maxPayload = natsConnection_GetMaxPayload(nc);
    self->connected = true;
    self->reportConnectionStatus(ZRQStatus_Connected);
}
// The connection's last callback: it frees the anchor of the connection's callbacks.
void ZRQ_Dispatcher::Impl::onClosed(natsConnection*, void* closure) {
    const Anchor keep = std::move(*static_cast<Anchor*>(closure));
    delete static_cast<Anchor*>(closure);
    Base::LockGuard lk(keep->guard.mutex);
    keep->guard.closedCbPending = false;
    keep->guard.cv.notify_all();
}

void ZRQ_Dispatcher::Impl::reportStatus(ZRQStatus s) {
    {
        Base::LockGuard lk(guard.mutex);
        if (!live.load()) return;  // nothing is reported for a connection attempt that failed
        statusQueue.push_back(s);
        if (statusDelivering) return;  // the thread giving the queue gives this one too
        statusDelivering = true;
    }
    deliverStatuses();
}

// The callback may call the dispatcher back (close it, connect, send, open a queue), so it runs
// with no lock held; one thread at a time gives the queue so that statuses keep their order.
void ZRQ_Dispatcher::Impl::deliverStatuses() {
    for (;;) {
        StatusCallback cb;
        ZRQStatus next;
        {
            Base::LockGuard lk(guard.mutex);
            if (statusQueue.empty() || guard.closing) {
                // Closed: nothing more is reported, as after uninit.
                statusQueue.clear();
                statusDelivering = false;
                return;
            }
            next = statusQueue.front();
            statusQueue.pop_front();
            cb = status;
        }
        if (cb.empty()) continue;
        try {
            cb(owner, next);
        } catch (...) {
            Base::logwarn("ZRQ: a status callback threw\r\n");
        }
    }
}

// Messages from the inbox pass runHere: a handler the message made ready is returned there
// for the reader to run, instead of being scheduled on the strand pool.
void ZRQ_Dispatcher::Impl::handleIncoming(natsMsg* msg, std::shared_ptr<HandlerEntry>* runHere) {
    // Per message: the subject is looked at in place, no copy of it is made.
    const char* subject = natsMsg_GetSubject(msg);
    if (!subject) subject = "";
    const size_t subjectLength = std::strlen(subject);
    const std::string& rPrefix = subjects.replyPrefix();
    const std::string& qPrefix = subjects.queuePrefix();
    const bool onReply = subjectLength >= rPrefix.size() && rPrefix.compare(0, rPrefix.size(), subject, rPrefix.size()) == 0;
    if (onReply && subjectLength > rPrefix.size() && subject[rPrefix.size()] == 'o') {
        handleOpenAnswer(std::strtoull(subject + rPrefix.size() + 1, nullptr, 10), msg);
        return;
    }
    if (onReply && natsMsg_IsNoResponders(msg)) {
        const unsigned long sn = std::strtoul(subject + rPrefix.size(), nullptr, 10);
        handleNoResponders(static_cast<uint32_t>(sn));
        return;
    }
    ZRQ_Message* m = new ZRQ_Message();
    if (!m->parseFrom(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))) {
        delete m;
        logWarn("dropped a malformed message", subject, natsMsg_GetDataLength(msg));
        return;
    }
    if (m->direction_ == ZRQDirection_Reply) {
        if (deliverReply(m)) return;
        dispatch(m, std::string(), true);
        return;
    }
    if (!qPrefix.empty() && subjectLength > qPrefix.size() && qPrefix.compare(0, qPrefix.size(), subject, qPrefix.size()) == 0) {
        dispatch(m, std::string(subject + qPrefix.size()), false, runHere);
    } else {
        dispatch(m, std::string(), true, runHere);
    }
}

// Hands m (owned) to every matching handler; unhandled requests are answered with ZRQCode_NoHandler.
void ZRQ_Dispatcher::Impl::dispatch(ZRQ_Message* m, const std::string& fanoutQueue, bool onDispatcherSubject,
                                    std::shared_ptr<HandlerEntry>* runHere) {
    std::string module, method;
    m->getMetaData(kDstModule, module);
    m->getMetaData(kDstMethod, method);
    std::vector<std::shared_ptr<HandlerEntry>> targets;
    bool overflowed = false;
    {
        Base::LockGuard lk(handlerMutex);
        for (auto& h : handlers) {
            if (h->module != module || h->method != method) continue;
            if (onDispatcherSubject) {
                if (!h->rpc && h->queue != m->queue_) continue;
            } else {
                if (h->rpc || h->queue != fanoutQueue) continue;
            }
            if (!filterMatches(h->filters, *m)) continue;
            targets.push_back(h);
        }
        // RPC handlers win over queue handlers of the same pair on the dispatcher subject.
        if (onDispatcherSubject &&
            std::any_of(targets.begin(), targets.end(), [](const std::shared_ptr<HandlerEntry>& h) { return h->rpc; })) {
            targets.erase(std::remove_if(targets.begin(), targets.end(),
                                         [](const std::shared_ptr<HandlerEntry>& h) { return !h->rpc; }),
                          targets.end());
        }
        // A handler whose queue is full takes nothing more until it catches up.
        const size_t size = targets.empty() ? 0 : messageBytes(*m);
        size_t full = 0;
        for (auto& t : targets) {
            if (t->pending.size() >= limits.handlerMessages || t->pendingBytes + size > limits.handlerBytes) {
                t.reset();
                ++full;
            }
        }
        if (full > 0) {
            targets.erase(std::remove(targets.begin(), targets.end(), nullptr), targets.end());
            if (targets.empty()) {
                overflowed = true;
            } else {
                countDropped(full, module, method);
            }
        }
        for (size_t i = 0; i < targets.size(); ++i) {
            HandlerEntry& h = *targets[i];
            h.pending.push_back(i + 1 == targets.size() ? m : new ZRQ_Message(*m));
            h.pendingBytes += size;
            if (!h.scheduled) {
                h.scheduled = true;
                if (runHere && !*runHere) {
                    *runHere = targets[i];
                } else {
                    scheduleStrand(targets[i]);
                }
            }
        }
    }
    if (!targets.empty()) return;
    if (overflowed) {
        // A request waiting for its reply learns at once that it was not taken; anything
        // else is dropped.
        if (onDispatcherSubject && m->direction_ == ZRQDirection_Request && m->srcDispatcher_ != 0) {
            std::unique_ptr<ZRQ_Message> r(
                ZRQ_Message::buildResponse(m, ZRQCode_NoResponders, ZRQ_Message::errorInfo(ZRQCode_NoResponders)));
            int code = 0;
            publish(*r, std::string(), false, code);
        } else {
            countDropped(1, module, method);
        }
        delete m;
        return;
    }
    ExceptionHandler eh;
    {
        Base::LockGuard lk(exceptionMutex);
        eh = exceptionHandler;
    }
    if (!eh.empty()) {
        try {
            eh(m);
        } catch (...) {
            Base::logwarn("ZRQ: the exception handler threw\r\n");
        }
    }
    // Only a request addressed to this dispatcher is answered "no handler": a queue's
    // fan-out reaches every process that opened the queue, and each one without a handler
    // answering would flood the sender with replies it never asked for.
    if (onDispatcherSubject && m->direction_ == ZRQDirection_Request && m->srcDispatcher_ != 0) {
        ZRQ_Message* r = ZRQ_Message::buildResponse(m, ZRQCode_NoHandler, ZRQ_Message::errorInfo(ZRQCode_NoHandler));
        int code = 0;
        publish(*r, std::string(), false, code);
        delete r;
    }
    delete m;
}

void ZRQ_Dispatcher::Impl::countDropped(size_t n, const std::string& module, const std::string& method) {
    const uint64_t before = droppedNotices.fetch_add(n);
    // One line for the first drop and then at every power of two: a flood cannot flood the log.
    const uint64_t after = before + n;
    if ((after & (after - 1)) == 0 || before == 0) {
        Base::logwarn("ZRQ: handler queue of %s.%s full, %llu messages dropped so far\r\n", module.c_str(),
                      method.c_str(), static_cast<unsigned long long>(after));
    }
}

// Sends what a handler returned. A reply that cannot go out because it is larger than the
// broker takes is replaced by a short reply with ZRQCode_TooLarge, so that the requester
// learns it at once instead of waiting out its time-out.
void ZRQ_Dispatcher::Impl::sendHandlerReply(const ZRQ_Message& request, ZRQ_Message& reply) {
    const std::string queue = reply.queue_.empty() ? request.queue_ : reply.queue_;
    int code = 0;
    if (publish(reply, queue, false, code) || code != ZRQCode_TooLarge || reply.direction_ != ZRQDirection_Reply)
        return;
    ZRQ_Message small;
    small.serial_ = reply.serial_;
    small.direction_ = ZRQDirection_Reply;
    small.queue_ = reply.queue_;
    small.srcCode_ = reply.srcCode_;
    small.srcDispatcher_ = reply.srcDispatcher_;
    small.dstCode_ = reply.dstCode_;
    small.dstDispatcher_ = reply.dstDispatcher_;
    for (const MetaData& md : reply.meta_) {
        if (md.key == kDstModule || md.key == kDstMethod || md.key == kSrcModule || md.key == kSrcMethod) {
            small.meta_.push_back(md);
        }
    }
    small.addMetaData(ZRQ_ErrorCodeKey, std::to_string(static_cast<int>(ZRQCode_TooLarge)));
    small.addMetaData("_sys_ErrorInfo", ZRQ_Message::errorInfo(ZRQCode_TooLarge));
    publish(small, queue, false, code);
}

void ZRQ_Dispatcher::Impl::applyPendingLimits(natsSubscription* sub) {
    int msgs, bytes;
    {
        Base::LockGuard lk(waitMutex);
        msgs = limits.pendingMessages;
        bytes = limits.pendingBytes;
    }
    if (bytes <= 0) {
        const int64_t most = std::max<int64_t>(maxPayload.load(), 1 << 20);
        bytes = static_cast<int>(std::min<int64_t>(4 * most, 1 << 30));
    }
    natsSubscription_SetPendingLimits(sub, msgs > 0 ? msgs : 65536, bytes);
}

// -----------------------------------------------------------------------------------------------
ZRQ_Dispatcher::ZRQ_Dispatcher(const std::string& moduleName, const DoThreadPool& pool, unsigned centreId,
                               unsigned dispatcherId)
    : impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
    impl_->module = moduleName;
    impl_->poolOptions = pool;
    impl_->centre = centreId;
    impl_->id = dispatcherId;
}

ZRQ_Dispatcher::~ZRQ_Dispatcher() { uninit(); }

bool ZRQ_Dispatcher::connectZRQ(const ZRQ_Addr& address, const StatusCallback& status, unsigned, int timeoutMs) {
    // Kept alive through the first status, whose callback may close and destroy this dispatcher.
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    // The first status is given once connMutex is released: its callback may call the
    // dispatcher back, and a call that needs connMutex would wait on this thread for ever. It
    // runs under a call guard, as the library's callbacks do, so that uninit from another thread
    // waits for it.
    CallGuard::Scope g(d.guard);
    if (!g.ok) return false;
    if (!d.openConnection(address, status, timeoutMs)) return false;
    d.deliverStatuses();
    return true;
}

bool ZRQ_Dispatcher::Impl::openConnection(const ZRQ_Addr& address, const StatusCallback& statusCb, int timeoutMs) {
    Impl& d = *this;
    Base::LockGuard connLock(d.connMutex);
    {
        Base::LockGuard lk(d.guard.mutex);
        if (d.guard.closing || d.nc) return false;
        d.status = statusCb;
    }
    if (!address.valid()) return false;
    if (timeoutMs <= 0) timeoutMs = 10000;
    const std::string url = "nats://" + address.host() + ":" + std::to_string(address.port());
    // One time-out covers the connection and the system service's answer together.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    // The library stays open while this connection lives: held from here, given back by every
    // failure below once its objects are gone, and by uninit for a connection made.
    NatsLibrary::hold();
    struct LibraryHold {
        bool kept = false;
        ~LibraryHold() {
            if (!kept) NatsLibrary::release();
        }
    } libraryHold;
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return false;
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetName(opts, d.module.c_str());
    natsOptions_SetTimeout(opts, timeoutMs);
    natsOptions_SetSendAsap(opts, true);  // a request goes out at once, not on the flush timer
    natsOptions_SetAllowReconnect(opts, true);
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 200);
    Impl::Anchor* anchor = d.newAnchor();  // freed by the closed callback
    natsOptions_SetDisconnectedCB(opts, &Impl::onDisconnected, anchor);
    natsOptions_SetReconnectedCB(opts, &Impl::onReconnected, anchor);
    natsOptions_SetClosedCB(opts, &Impl::onClosed, anchor);
    natsConnection* nc = nullptr;
    {
        Base::LockGuard lk(d.guard.mutex);
        d.guard.closedCbPending = true;
    }
    if (natsConnection_Connect(&nc, opts) != NATS_OK) {
        Base::LockGuard lk(d.guard.mutex);
        d.guard.closedCbPending = false;  // no connection, no callbacks
        natsOptions_Destroy(opts);
        delete anchor;
        return false;
    }
    // Gives up a connection made here: its callbacks arrive on the library's own thread, so
    // wait for the last one (closed) before the connection and the options go.
    auto abandon = [&d, nc, opts]() {
        natsConnection_Close(nc);
        {
            CallGuard& g = d.guard;
            Base::UniqueLock lk(g.mutex);
            g.cv.wait_for(lk.native(), std::chrono::seconds(10), [&g]() REQUIRES(g.mutex) { return !g.closedCbPending; });
        }
        natsConnection_Destroy(nc);
        natsOptions_Destroy(opts);
    };
    // Ask the system service for the ids.
    ZRQ_Message hello;
    hello.addMetaData("module", d.module);
    hello.addMetaData("dispatcherId", std::to_string(d.id.load()));
    hello.addMetaData("centreId", std::to_string(d.centre.load()));
    std::string wire;
    hello.serializeTo(wire);
    natsMsg* rmsg = nullptr;
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    natsStatus s = natsConnection_Request(&rmsg, nc, kHelloSubject, wire.data(), static_cast<int>(wire.size()),
                                          left > 1 ? left : 1);
    ZRQ_Message answer;
    bool ok = s == NATS_OK && rmsg && answer.parseFrom(natsMsg_GetData(rmsg), static_cast<size_t>(natsMsg_GetDataLength(rmsg)));
    if (rmsg) natsMsg_Destroy(rmsg);
    unsigned code = 0, newId = 0, newCentre = 0;
    ok = ok && answer.getMetaData(ZRQ_ErrorCodeKey, code) && code == ZRQCode_OK &&
         answer.getMetaData("dispatcherId", newId) && newId != 0 && answer.getMetaData("centreId", newCentre);
    if (!ok) {
        abandon();
        return false;
    }
    d.id = newId;
    d.centre = newCentre;
    d.subjects = SubjectBuilder(newCentre, newId);
    d.maxPayload = natsConnection_GetMaxPayload(nc);
    d.startStrandPool();

    // Replies are delivered by the library's thread (a waiting sender is woken from there); the
    // inbox is read by the pool's threads themselves, and is made last so that a failure
    // before it leaves no reader to stop.
    const std::string rSubject = d.subjects.allReplies();
    natsSubscription* sub = nullptr;
    natsStatus subscribed = natsConnection_Subscribe(&sub, nc, rSubject.c_str(), &Impl::onMessage, &d);
    if (subscribed == NATS_OK) {
        d.applyPendingLimits(sub);
        d.watchCompletion(sub);
        d.subs.push_back(sub);
        sub = nullptr;
        subscribed = natsConnection_SubscribeSync(&sub, nc, d.subjects.inbox().c_str());
    }
    if (subscribed != NATS_OK) {
        for (natsSubscription* s2 : d.subs) natsSubscription_Unsubscribe(s2);
        {
            CallGuard& g = d.guard;
            Base::UniqueLock lk(g.mutex);
            g.cv.wait_for(lk.native(), std::chrono::seconds(10), [&g]() REQUIRES(g.mutex) { return g.liveSubs <= 0; });
        }
        abandon();
        for (natsSubscription* s2 : d.subs) natsSubscription_Destroy(s2);
        d.subs.clear();
        d.stopStrandPool();
        return false;
    }
    d.applyPendingLimits(sub);
    d.subs.push_back(sub);
    natsConnection_Flush(nc);
    d.nc = nc;
    d.opts = opts;
    libraryHold.kept = true;
    d.connected = true;
    {
        Base::LockGuard lk(d.strands.mutex);
        d.strands.inbox = sub;
        d.strands.inboxOpen = true;
    }
    d.strands.cv.notify_one();
    {
        std::shared_ptr<Impl> self = d.shared_from_this();
        d.openWatchdog = std::thread([self] { self->watchOpens(); });
    }
    {
        // Live from here: the connection's own callbacks report from now on, queued behind this
        // first status, which the caller gives once connMutex is released.
        Base::LockGuard lk(d.guard.mutex);
        d.live = true;
        d.statusQueue.push_back(ZRQStatus_Connected);
        d.statusDelivering = true;
    }
    return true;
}

void ZRQ_Dispatcher::ready() {}

void ZRQ_Dispatcher::uninit() {
    Impl& d = *impl_;
    {
        Base::LockGuard lk(d.guard.mutex);
        if (d.guard.closing) return;
        d.guard.closing = true;
    }
    // Wake senders, readers of partial replies and the open watchdog; opens still waiting are
    // dropped without an answer.
    {
        Base::LockGuard lk(d.waitMutex);
        d.waitClosed = true;
        for (auto& w : d.waiters) w.second->cv.notify_one();
        for (auto& p : d.partials) {
            if (p.second.reader) p.second.reader->notify_one();
        }
        d.opens.clear();
        d.openCv.notify_all();
    }
    if (d.openWatchdog.joinable()) {
        if (d.openWatchdog.get_id() == std::this_thread::get_id()) {
            d.openWatchdog.detach();  // uninit from an open callback: the thread ends after it
        } else {
            d.openWatchdog.join();
        }
    }
    // Wait for running callbacks (not counting one on this thread, when uninit runs inside a
    // handler: that one holds a guard and returns after us).
    {
        CallGuard& g = d.guard;
        const int mine = g.heldByThisThread();
        Base::UniqueLock lk(g.mutex);
        g.cv.wait(lk.native(), [&g, mine]() REQUIRES(g.mutex) { return g.active <= mine; });
    }
    std::vector<natsSubscription*> subs;
    natsConnection* nc = nullptr;
    natsOptions* opts = nullptr;
    {
        Base::LockGuard lk(d.connMutex);
        subs.swap(d.subs);
        d.queueSubs.clear();
        nc = d.nc;
        opts = d.opts;
    }
    // No thread starts reading the inbox from now on; unsubscribing wakes the one that reads.
    {
        Base::LockGuard lk(d.strands.mutex);
        d.strands.inboxOpen = false;
    }
    for (natsSubscription* s : subs) natsSubscription_Unsubscribe(s);
    if (nc) natsConnection_Close(nc);
    {
        // Subscriptions report completion once their last callback returned (the one this
        // thread may be inside of completes after we return); the connection reports closing
        // from its callback thread. Bounded so that a stuck library cannot hang us.
        const int own = Impl::inSubscriptionCallback() == &d ? 1 : 0;
        const bool onConnectionThread = Impl::inConnectionCallback() != nullptr;
        CallGuard& g = d.guard;
        Base::UniqueLock lk(g.mutex);
        g.cv.wait_for(lk.native(), std::chrono::seconds(10), [&g, own, onConnectionThread]() REQUIRES(g.mutex) {
            return g.liveSubs <= own && (onConnectionThread || !g.closedCbPending);
        });
    }
    {
        // The inbox goes once its reader has left it (not waited for when uninit runs on the
        // reader itself, inside the exception handler: it reads no more after the flag).
        const auto self = std::this_thread::get_id();
        StrandPool& p = d.strands;
        Base::UniqueLock lk(p.mutex);
        p.readerCv.wait(lk.native(), [&p, self]() REQUIRES(p.mutex) { return !p.reading || p.readerThread == self; });
        p.inbox = nullptr;
    }
    for (natsSubscription* s : subs) natsSubscription_Destroy(s);
    if (nc) natsConnection_Destroy(nc);
    if (opts) natsOptions_Destroy(opts);
    if (nc) NatsLibrary::release();
    {
        Base::LockGuard lk(d.connMutex);
        d.nc = nullptr;
        d.opts = nullptr;
    }
    d.connected = false;
    d.stopStrandPool();
    // Handlers are left registered but will never run; their queued messages are freed.
    {
        Base::LockGuard lk(d.handlerMutex);
        for (auto& h : d.handlers) {
            for (ZRQ_Message* m : h->pending) delete m;
            h->pending.clear();
            h->pendingBytes = 0;
            h->scheduled = false;
        }
    }
    {
        Base::LockGuard lk(d.waitMutex);
        for (auto& p : d.partials) d.clearPartialLocked(p.second);
        d.partials.clear();
        d.outstanding.clear();
    }
}

unsigned ZRQ_Dispatcher::getCenterID() const { return impl_->centre.load(); }
unsigned ZRQ_Dispatcher::getDispathcerId() const { return impl_->id.load(); }
const std::string& ZRQ_Dispatcher::getModuleName() const { return impl_->module; }
bool ZRQ_Dispatcher::isConnected() const { return impl_->connected.load(); }
size_t ZRQ_Dispatcher::maxPayload() const {
    const int64_t v = impl_->maxPayload.load();
    return v > 0 ? static_cast<size_t>(v) : 0;
}

void ZRQ_Dispatcher::registerExceptionHandler(const ExceptionHandler& handler) {
    Base::LockGuard lk(impl_->exceptionMutex);
    impl_->exceptionHandler = handler;
}

void ZRQ_Dispatcher::registerRPCHandler(const std::string& module, const std::string& method, const Handler& handler,
                                        HandlerMode, const std::list<FileterMetaInfo>& filters) {
    if (handler.empty()) return;
    auto e = std::make_shared<HandlerEntry>();
    e->rpc = true;
    e->queue = kRpcQueue;
    e->module = module;
    e->method = method;
    e->handler = handler;
    e->filters = filters;
    Base::LockGuard lk(impl_->handlerMutex);
    impl_->handlers.push_back(std::move(e));
}

void ZRQ_Dispatcher::registerQueueHandler(const std::string& queue, const std::string& module, const std::string& method,
                                          const Handler& handler) {
    if (handler.empty()) return;
    auto e = std::make_shared<HandlerEntry>();
    e->rpc = false;
    e->queue = queue;
    e->module = module;
    e->method = method;
    e->handler = handler;
    Base::LockGuard lk(impl_->handlerMutex);
    impl_->handlers.push_back(std::move(e));
}

void ZRQ_Dispatcher::unRegisterHandler(const Handler& handler) {
    impl_->removeHandlers([&](const HandlerEntry& e) { return e.handler == handler; });
}

void ZRQ_Dispatcher::unregistAllHandlerInThisObject(const void* object) {
    if (!object) return;
    impl_->removeHandlers([&](const HandlerEntry& e) { return e.handler.object() == object; });
}

bool ZRQ_Dispatcher::putMsg(const std::string& queue, ZRQ_Message* message) {
    std::unique_ptr<ZRQ_Message> m(message);
    Impl& d = *impl_;
    if (!m) return false;
    CallGuard::Scope g(d.guard);
    if (!g.ok || !d.nc) return false;
    bool kept = false;
    if (m->direction_ == ZRQDirection_Request && m->dstDispatcher_ != 0) {
        OutstandingRequest o;
        m->getMetaData(kSrcModule, o.srcModule);
        m->getMetaData(kSrcMethod, o.srcMethod);
        // A request without a source (a notice: no answer awaited) has nobody to turn a "no
        // responders" into a reply for: it is not kept.
        if (!o.srcModule.empty() || !o.srcMethod.empty()) {
            m->getMetaData(kDstModule, o.dstModule);
            m->getMetaData(kDstMethod, o.dstMethod);
            o.queue = queue.empty() ? m->queue_ : queue;
            Base::LockGuard lk(d.waitMutex);
            o.sent = Clock::now();
            d.pruneOutstandingLocked(o.sent);
            d.outstanding[m->serial_] = std::move(o);
            kept = true;
        }
    }
    int code = 0;
    const bool ok = d.publish(*m, queue, false, code);
    if (!ok && kept) {
        Base::LockGuard lk(d.waitMutex);
        d.outstanding.erase(m->serial_);
    }
    return ok;
}

bool ZRQ_Dispatcher::putRTCMsg(ZRQ_Message* message) {
    std::unique_ptr<ZRQ_Message> m(message);
    Impl& d = *impl_;
    if (!m) return false;
    CallGuard::Scope g(d.guard);
    if (!g.ok || !d.nc) return false;
    int code = 0;
    return d.publish(*m, std::string(), true, code);
}

void ZRQ_Dispatcher::setLimits(const Limits& limits) {
    Impl& d = *impl_;
    Base::LockGuard lk1(d.handlerMutex);
    Base::LockGuard lk2(d.waitMutex);
    d.limits = limits;
}

ZRQ_Dispatcher::Limits ZRQ_Dispatcher::getLimits() const {
    Base::LockGuard lk(impl_->waitMutex);
    return impl_->limits;
}

size_t ZRQ_Dispatcher::outstandingRequests() const {
    Base::LockGuard lk(impl_->waitMutex);
    return impl_->outstanding.size();
}

uint64_t ZRQ_Dispatcher::droppedMessages() const {
    Impl& d = *impl_;
    uint64_t n = d.droppedNotices.load();
    Base::LockGuard lk(d.connMutex);
    for (natsSubscription* sub : d.subs) {
        int64_t dropped = 0;
        if (natsSubscription_GetDropped(sub, &dropped) == NATS_OK && dropped > 0) n += static_cast<uint64_t>(dropped);
    }
    return n;
}

}  // namespace ZRQ
}  // namespace Ostrel
