// The dispatcher: one NATS connection, its subscriptions, the handler threads and the tables
// of waiting senders and buffered partial replies.
//
// Subjects (C = centre id, D = dispatcher id):
//   zrq.C.d.D          requests and notices addressed to this dispatcher
//   zrq.C.d.D.r.SN     replies to the request with serial number SN (also NATS "no responders")
//   zrq.C.q.QUEUE      fan-out of an opened queue
//   zrq.sys.hello, zrq.sys.openQueue   the platform's system service

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "Base/Log.h"
#include "ZRQ/ZRQ.h"

namespace Ostrel {
namespace ZRQ {

namespace {

const char kDstModule[] = "_sys_DstModule";
const char kDstMethod[] = "_sys_DstMethod";
const char kSrcModule[] = "_sys_SrcModule";
const char kSrcMethod[] = "_sys_SrcMethod";
const char kRpcQueue[] = "_sys_rpc";

typedef std::chrono::steady_clock Clock;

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

// A registered handler with its own queue of messages: one call at a time, in arrival order.
struct HandlerEntry {
    bool rpc = true;
    std::string queue, module, method;
    ZRQ_Dispatcher::Handler handler;
    int mode = 0;
    std::list<FileterMetaInfo> filters;
    // Guarded by Impl::handlerMutex.
    std::deque<ZRQ_Message*> pending;
    bool scheduled = false;
    bool removed = false;
    int running = 0;
    std::thread::id runningThread;
};

struct Waiter {
    ZRQ_Message* reply = nullptr;
};

struct PartialBuffer {
    std::deque<ZRQ_Message*> parts;
    Clock::time_point touched;
};

struct OutstandingRequest {  // asynchronous requests, to turn "no responders" into a reply
    std::string srcModule, srcMethod, dstModule, dstMethod, queue;
    Clock::time_point sent;
};

struct ZRQ_Dispatcher::Impl : std::enable_shared_from_this<ZRQ_Dispatcher::Impl> {
    ZRQ_Dispatcher* owner = nullptr;
    std::string module;
    DoThreadPool pool;
    std::atomic<unsigned> centre{0};
    std::atomic<unsigned> id{0};

    // Connection. nc is set once by connectZRQ and cleared by uninit; readers hold a call guard.
    natsConnection* nc = nullptr;
    natsOptions* opts = nullptr;
    std::vector<natsSubscription*> subs;  // guarded by connMutex
    std::set<std::string> queueSubs;      // queues with a fan-out subscription; guarded by connMutex
    std::mutex connMutex;
    std::atomic<bool> connected{false};
    std::atomic<bool> live{false};  // connectZRQ succeeded
    std::atomic<int64_t> maxPayload{0};
    std::string dSubject, rPrefix;

    // Call guard: every callback from libnats and every public operation that uses the
    // connection counts itself in; uninit waits until the count drops to 0 after closing.
    std::mutex guardMutex;
    std::condition_variable guardCv;
    int active = 0;
    bool closing = false;
    int liveSubs = 0;           // subscriptions whose completion callback has not run yet
    bool closedCbPending = false;

    StatusCallback status;  // guarded by guardMutex for assignment; called under the call guard
    ExceptionHandler exceptionHandler;
    std::mutex exceptionMutex;

    // Handlers.
    std::mutex handlerMutex;
    std::condition_variable handlerCv;
    std::vector<std::shared_ptr<HandlerEntry>> handlers;

    // Handler threads.
    std::mutex taskMutex;
    std::condition_variable taskCv;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    bool stopThreads = false;

    // Waiting senders and partial replies.
    std::mutex waitMutex;
    std::condition_variable waitCv;
    std::unordered_map<uint32_t, Waiter*> waiters;
    std::unordered_map<uint32_t, PartialBuffer> partials;
    std::unordered_map<uint32_t, OutstandingRequest> outstanding;
    bool waitClosed = false;

    ~Impl() {
        for (auto& h : handlers) {
            for (ZRQ_Message* m : h->pending) delete m;
        }
        for (auto& p : partials) {
            for (ZRQ_Message* m : p.second.parts) delete m;
        }
    }

    // --- call guard ----------------------------------------------------------------------
    // Guards held by this thread, per dispatcher: uninit called from inside a handler or a
    // callback does not wait for itself. The list is a plain thread_local pointer, created on
    // the first enter and freed when it empties: a thread_local object with a destructor would
    // be gone at process exit before static objects that still send through a dispatcher.
    static std::vector<const Impl*>*& heldHere() {
        thread_local std::vector<const Impl*>* held = nullptr;
        return held;
    }
    int heldByThisThread() const {
        const std::vector<const Impl*>* held = heldHere();
        return held ? static_cast<int>(std::count(held->begin(), held->end(), this)) : 0;
    }
    bool enter() {
        std::lock_guard<std::mutex> lk(guardMutex);
        if (closing) return false;
        ++active;
        std::vector<const Impl*>*& held = heldHere();
        if (!held) held = new std::vector<const Impl*>();
        held->push_back(this);
        return true;
    }
    void leave() {
        std::vector<const Impl*>*& held = heldHere();
        if (held) {
            auto it = std::find(held->rbegin(), held->rend(), this);
            if (it != held->rend()) held->erase(std::next(it).base());
            if (held->empty()) {
                delete held;
                held = nullptr;
            }
        }
        std::lock_guard<std::mutex> lk(guardMutex);
        --active;
        guardCv.notify_all();
    }
    struct Guard {
        Impl* impl;
        bool ok;
        explicit Guard(Impl* i) : impl(i), ok(i->enter()) {}
        ~Guard() {
            if (ok) impl->leave();
        }
    };

    // --- threads ---------------------------------------------------------------------------
    void startThreads() {
        unsigned n = pool.threads;
        if (n == 0) n = 1;
        if (pool.maxThreads && n > pool.maxThreads) n = pool.maxThreads;
        if (n > 64) n = 64;
        for (unsigned i = 0; i < n; ++i) {
            // Each thread holds the state: a thread detached by uninit inside a handler outlives
            // the dispatcher object safely.
            std::shared_ptr<Impl> self = shared_from_this();
            threads.emplace_back([self] {
                Impl* d = self.get();
                d->threadLoop();
            });
        }
    }
    void threadLoop() {
                if (!pool.onThreadStart.empty()) pool.onThreadStart();
                for (;;) {
                    std::function<void()> task;
                    {
                        std::unique_lock<std::mutex> lk(taskMutex);
                        taskCv.wait(lk, [this] { return stopThreads || !tasks.empty(); });
                        if (stopThreads) return;
                        task = std::move(tasks.front());
                        tasks.pop_front();
                    }
                    task();
                }
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lk(taskMutex);
            if (stopThreads) return;
            tasks.push_back(std::move(task));
        }
        taskCv.notify_one();
    }
    void stopAllThreads() {
        {
            std::lock_guard<std::mutex> lk(taskMutex);
            stopThreads = true;
            tasks.clear();
        }
        taskCv.notify_all();
        const auto self = std::this_thread::get_id();
        for (auto& t : threads) {
            if (!t.joinable()) continue;
            if (t.get_id() == self) {
                t.detach();  // uninit from a handler: this thread leaves when the handler returns
            } else {
                t.join();
            }
        }
        threads.clear();
    }

    // --- sending ---------------------------------------------------------------------------
    std::string subjectFor(const ZRQ_Message& m, const std::string& queue, bool& withReply) const {
        const std::string c = std::to_string(centre.load());
        withReply = false;
        if (m.direction_ == 1) {
            return "zrq." + c + ".d." + std::to_string(m.dstDispatcher_) + ".r." + std::to_string(m.serial_);
        }
        if (m.dstDispatcher_ != 0) {
            withReply = true;
            return "zrq." + c + ".d." + std::to_string(m.dstDispatcher_);
        }
        return "zrq." + c + ".q." + (queue.empty() ? m.queue_ : queue);
    }

    // Publishes m; code is set to the transport code of a local failure.
    bool publish(ZRQ_Message& m, const std::string& queue, bool fireAndForget, int& code) {
        code = ZRQCode_Internal;
        if (!queue.empty()) m.queue_ = queue;
        // A new request comes from here; a forwarded one keeps its sender, who gets the reply.
        if (m.direction_ == 0 && m.srcDispatcher_ == 0) m.srcDispatcher_ = id.load();
        bool withReply = false;
        const std::string subject = subjectFor(m, queue, withReply);
        if (m.direction_ == 1 && m.dstDispatcher_ == 0) {
            code = ZRQCode_BadMessage;
            return false;
        }
        if (subject.find_first_of(" \t\r\n*>") != std::string::npos) {
            code = ZRQCode_BadMessage;  // queue names never carry wildcards or blanks
            return false;
        }
        std::string wire;
        if (!m.serializeTo(wire)) return false;
        const int64_t limit = maxPayload.load();
        if (limit > 0 && static_cast<int64_t>(wire.size()) > limit) {
            code = ZRQCode_TooLarge;
            logWarn("message larger than the broker accepts", subject, static_cast<int>(wire.size()));
            return false;
        }
        natsStatus s;
        if (withReply && !fireAndForget) {
            const std::string reply = rPrefix + std::to_string(m.serial_);
            s = natsConnection_PublishRequest(nc, subject.c_str(), reply.c_str(), wire.data(), static_cast<int>(wire.size()));
        } else {
            s = natsConnection_Publish(nc, subject.c_str(), wire.data(), static_cast<int>(wire.size()));
        }
        if (s == NATS_MAX_PAYLOAD) code = ZRQCode_TooLarge;
        if (s == NATS_OK) code = ZRQCode_OK;
        return s == NATS_OK;
    }

    // --- receiving -------------------------------------------------------------------------
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        Impl* self = static_cast<Impl*>(closure);
        Guard g(self);
        if (g.ok) self->handleIncoming(msg);
        natsMsg_Destroy(msg);
    }
    static void onSubComplete(void* closure) {
        Impl* self = static_cast<Impl*>(closure);
        std::lock_guard<std::mutex> lk(self->guardMutex);
        --self->liveSubs;
        self->guardCv.notify_all();
    }
    static void onDisconnected(natsConnection*, void* closure) {
        Impl* self = static_cast<Impl*>(closure);
        Guard g(self);
        if (!g.ok) return;
        self->connected = false;
        self->reportStatus(ZRQStatus_Disconnected);
    }
    static void onReconnected(natsConnection* nc, void* closure) {
        Impl* self = static_cast<Impl*>(closure);
        Guard g(self);
        if (!g.ok) return;
        self->maxPayload = natsConnection_GetMaxPayload(nc);
        self->connected = true;
        self->reportStatus(ZRQStatus_Connected);
    }
    static void onClosed(natsConnection*, void* closure) {
        Impl* self = static_cast<Impl*>(closure);
        std::lock_guard<std::mutex> lk(self->guardMutex);
        self->closedCbPending = false;
        self->guardCv.notify_all();
    }
    void reportStatus(ZRQStatus s) {
        if (!live.load()) return;  // nothing is reported for a connection attempt that failed
        StatusCallback cb;
        {
            std::lock_guard<std::mutex> lk(guardMutex);
            cb = status;
        }
        if (cb.empty()) return;
        try {
            cb(owner, s);
        } catch (...) {
            Base::logwarn("ZRQ: a status callback threw\r\n");
        }
    }

    void handleIncoming(natsMsg* msg) {
        const char* subject = natsMsg_GetSubject(msg);
        const std::string subj = subject ? subject : "";
        const bool onReply = subj.compare(0, rPrefix.size(), rPrefix) == 0;
        if (onReply && natsMsg_IsNoResponders(msg)) {
            const unsigned long sn = std::strtoul(subj.c_str() + rPrefix.size(), nullptr, 10);
            handleNoResponders(static_cast<uint32_t>(sn));
            return;
        }
        ZRQ_Message* m = new ZRQ_Message();
        if (!m->parseFrom(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))) {
            delete m;
            logWarn("dropped a malformed message", subj, natsMsg_GetDataLength(msg));
            return;
        }
        if (m->direction_ == 1) {
            if (deliverReply(m)) return;
            dispatch(m, std::string(), true);
            return;
        }
        const std::string qPrefix = "zrq." + std::to_string(centre.load()) + ".q.";
        if (subj.compare(0, qPrefix.size(), qPrefix) == 0) {
            dispatch(m, subj.substr(qPrefix.size()), false);
        } else {
            dispatch(m, std::string(), true);
        }
    }

    // A reply for a waiting sender or a buffered multi-part reply: takes m and returns true.
    bool deliverReply(ZRQ_Message* m) {
        std::lock_guard<std::mutex> lk(waitMutex);
        outstanding.erase(m->serial_);
        auto w = waiters.find(m->serial_);
        if (w != waiters.end() && w->second->reply == nullptr) {
            if (m->partial_ && !m->lastPart_) {
                // Buffers of multi-part replies whose reader stopped asking long ago go now, so
                // that abandoned ones do not pile up.
                if (!partials.empty()) pruneLocked();
                PartialBuffer& b = partials[m->serial_];
                b.touched = Clock::now();
            }
            w->second->reply = m;
            waitCv.notify_all();
            return true;
        }
        auto p = partials.find(m->serial_);
        if (p != partials.end()) {
            if (p->second.parts.size() >= 100000) {  // a peer flooding parts: drop the oldest
                delete p->second.parts.front();
                p->second.parts.pop_front();
            }
            p->second.parts.push_back(m);
            p->second.touched = Clock::now();
            waitCv.notify_all();
            return true;
        }
        return false;
    }

    void handleNoResponders(uint32_t sn) {
        ZRQ_Message* reply = nullptr;
        {
            std::lock_guard<std::mutex> lk(waitMutex);
            auto w = waiters.find(sn);
            if (w != waiters.end() && w->second->reply == nullptr) {
                ZRQ_Message* r = new ZRQ_Message();
                r->serial_ = sn;
                r->direction_ = 1;
                r->addMetaData("_sys_ErrorCode", std::to_string(static_cast<int>(ZRQCode_NoResponders)));
                w->second->reply = r;
                waitCv.notify_all();
                return;
            }
            auto o = outstanding.find(sn);
            if (o == outstanding.end()) return;
            reply = new ZRQ_Message();
            reply->serial_ = sn;
            reply->direction_ = 1;
            reply->queue_ = o->second.queue;
            reply->dstDispatcher_ = id.load();
            reply->addMetaData(kDstModule, o->second.srcModule);
            reply->addMetaData(kDstMethod, o->second.srcMethod);
            reply->addMetaData(kSrcModule, o->second.dstModule);
            reply->addMetaData(kSrcMethod, o->second.dstMethod);
            reply->addMetaData("_sys_ErrorCode", std::to_string(static_cast<int>(ZRQCode_NoResponders)));
            outstanding.erase(o);
        }
        dispatch(reply, std::string(), true);
    }

    // Hands m (owned) to every matching handler; unhandled requests are answered with 404.
    void dispatch(ZRQ_Message* m, const std::string& fanoutQueue, bool onDispatcherSubject) {
        std::string module, method;
        m->getMetaData(kDstModule, module);
        m->getMetaData(kDstMethod, method);
        std::vector<std::shared_ptr<HandlerEntry>> targets;
        {
            std::lock_guard<std::mutex> lk(handlerMutex);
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
            for (size_t i = 0; i < targets.size(); ++i) {
                HandlerEntry& h = *targets[i];
                h.pending.push_back(i + 1 == targets.size() ? m : new ZRQ_Message(*m));
                if (!h.scheduled) {
                    h.scheduled = true;
                    std::weak_ptr<Impl> weak = shared_from_this();
                    std::shared_ptr<HandlerEntry> entry = targets[i];
                    post([weak, entry] {
                        if (auto self = weak.lock()) self->drain(entry);
                    });
                }
            }
        }
        if (!targets.empty()) return;
        ExceptionHandler eh;
        {
            std::lock_guard<std::mutex> lk(exceptionMutex);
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
        if (onDispatcherSubject && m->direction_ == 0 && m->srcDispatcher_ != 0) {
            ZRQ_Message* r = ZRQ_Message::buildResponse(m, ZRQCode_NoHandler, ZRQ_Message::errorInfo(ZRQCode_NoHandler));
            int code = 0;
            publish(*r, std::string(), false, code);
            delete r;
        }
        delete m;
    }

    // Sends what a handler returned. A reply that cannot go out because it is larger than the
    // broker takes is replaced by a short reply with "_sys_ErrorCode" 413, so that the requester
    // learns it at once instead of waiting out its time-out.
    void sendHandlerReply(const ZRQ_Message& request, ZRQ_Message& reply) {
        const std::string queue = reply.queue_.empty() ? request.queue_ : reply.queue_;
        int code = 0;
        if (publish(reply, queue, false, code) || code != ZRQCode_TooLarge || reply.direction_ != 1) return;
        ZRQ_Message small;
        small.serial_ = reply.serial_;
        small.direction_ = 1;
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
        small.addMetaData("_sys_ErrorCode", std::to_string(static_cast<int>(ZRQCode_TooLarge)));
        small.addMetaData("_sys_ErrorInfo", ZRQ_Message::errorInfo(ZRQCode_TooLarge));
        publish(small, queue, false, code);
    }

    void drain(const std::shared_ptr<HandlerEntry>& entry) {
        std::unique_lock<std::mutex> lk(handlerMutex);
        for (int n = 0; n < 32; ++n) {
            if (entry->removed || entry->pending.empty()) {
                entry->scheduled = false;
                return;
            }
            ZRQ_Message* m = entry->pending.front();
            entry->pending.pop_front();
            ++entry->running;
            entry->runningThread = std::this_thread::get_id();
            ZRQ_Dispatcher::Handler handler = entry->handler;
            lk.unlock();
            ZRQ_Message* reply = nullptr;
            {
                Guard g(this);
                if (g.ok) {
                    bool threw = false;
                    try {
                        reply = handler(m);
                    } catch (...) {
                        // A handler's exception must not end the thread (and the process); a
                        // waiting requester is told at once.
                        threw = true;
                        reply = nullptr;
                        Base::logwarn("ZRQ: a handler threw (%s)\r\n", entry->method.c_str());
                    }
                    if (threw && m->direction_ == 0 && m->srcDispatcher_ != 0) {
                        std::unique_ptr<ZRQ_Message> r(ZRQ_Message::buildResponse(m, ZRQCode_Internal,
                                                                                  ZRQ_Message::errorInfo(ZRQCode_Internal)));
                        int code = 0;
                        publish(*r, m->queue_, false, code);
                    }
                    if (reply && reply != m) sendHandlerReply(*m, *reply);
                }
            }
            if (reply != m) delete reply;
            delete m;
            lk.lock();
            --entry->running;
            entry->runningThread = std::thread::id();
            handlerCv.notify_all();
        }
        // Let other handlers have the threads; come back for the rest.
        std::weak_ptr<Impl> weak = shared_from_this();
        std::shared_ptr<HandlerEntry> e = entry;
        post([weak, e] {
            if (auto self = weak.lock()) self->drain(e);
        });
    }

    template <class Pred>
    void removeHandlers(Pred pred) {
        std::unique_lock<std::mutex> lk(handlerMutex);
        std::vector<std::shared_ptr<HandlerEntry>> removed;
        for (auto it = handlers.begin(); it != handlers.end();) {
            if (pred(**it)) {
                (*it)->removed = true;
                for (ZRQ_Message* m : (*it)->pending) delete m;
                (*it)->pending.clear();
                removed.push_back(*it);
                it = handlers.erase(it);
            } else {
                ++it;
            }
        }
        const auto self = std::this_thread::get_id();
        handlerCv.wait(lk, [&] {
            for (auto& h : removed) {
                if (h->running > 0 && h->runningThread != self) return false;
            }
            return true;
        });
    }

    void pruneLocked() {  // waitMutex held
        const auto now = Clock::now();
        for (auto it = partials.begin(); it != partials.end();) {
            if (now - it->second.touched > std::chrono::minutes(5) && !waiters.count(it->first)) {
                for (ZRQ_Message* m : it->second.parts) delete m;
                it = partials.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = outstanding.begin(); it != outstanding.end();) {
            if (now - it->second.sent > std::chrono::minutes(2)) {
                it = outstanding.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// -----------------------------------------------------------------------------------------------
ZRQ_Dispatcher::ZRQ_Dispatcher(const std::string& moduleName, const DoThreadPool& pool, unsigned centreId,
                               unsigned dispatcherId)
    : impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
    impl_->module = moduleName;
    impl_->pool = pool;
    impl_->centre = centreId;
    impl_->id = dispatcherId;
}

ZRQ_Dispatcher::~ZRQ_Dispatcher() { uninit(); }

bool ZRQ_Dispatcher::connectZRQ(const ZRQ_Addr& address, const StatusCallback& status, unsigned, int timeoutMs) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> connLock(d.connMutex);
    {
        std::lock_guard<std::mutex> lk(d.guardMutex);
        if (d.closing || d.nc) return false;
        d.status = status;
    }
    if (!address.valid()) return false;
    if (timeoutMs <= 0) timeoutMs = 10000;
    const std::string url = "nats://" + address.host() + ":" + std::to_string(address.port());
    // One time-out covers the connection and the system service's answer together.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return false;
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetName(opts, d.module.c_str());
    natsOptions_SetTimeout(opts, timeoutMs);
    natsOptions_SetSendAsap(opts, true);  // a request goes out at once, not on the flush timer
    natsOptions_SetAllowReconnect(opts, true);
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 200);
    natsOptions_SetDisconnectedCB(opts, &Impl::onDisconnected, &d);
    natsOptions_SetReconnectedCB(opts, &Impl::onReconnected, &d);
    natsOptions_SetClosedCB(opts, &Impl::onClosed, &d);
    natsConnection* nc = nullptr;
    {
        std::lock_guard<std::mutex> lk(d.guardMutex);
        d.closedCbPending = true;
    }
    if (natsConnection_Connect(&nc, opts) != NATS_OK) {
        std::lock_guard<std::mutex> lk(d.guardMutex);
        d.closedCbPending = false;  // no connection, no callbacks
        natsOptions_Destroy(opts);
        return false;
    }
    // Gives up a connection made here: its callbacks arrive on the library's own thread, so
    // wait for the last one (closed) before the connection and the options go.
    auto abandon = [&d, nc, opts]() {
        natsConnection_Close(nc);
        {
            std::unique_lock<std::mutex> lk(d.guardMutex);
            d.guardCv.wait_for(lk, std::chrono::seconds(10), [&] { return !d.closedCbPending; });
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
    natsStatus s = natsConnection_Request(&rmsg, nc, "zrq.sys.hello", wire.data(), static_cast<int>(wire.size()),
                                          left > 1 ? left : 1);
    ZRQ_Message answer;
    bool ok = s == NATS_OK && rmsg && answer.parseFrom(natsMsg_GetData(rmsg), static_cast<size_t>(natsMsg_GetDataLength(rmsg)));
    if (rmsg) natsMsg_Destroy(rmsg);
    unsigned code = 0, newId = 0, newCentre = 0;
    ok = ok && answer.getMetaData("_sys_ErrorCode", code) && code == ZRQCode_OK &&
         answer.getMetaData("dispatcherId", newId) && newId != 0 && answer.getMetaData("centreId", newCentre);
    if (!ok) {
        abandon();
        return false;
    }
    d.id = newId;
    d.centre = newCentre;
    d.dSubject = "zrq." + std::to_string(newCentre) + ".d." + std::to_string(newId);
    d.rPrefix = d.dSubject + ".r.";
    d.maxPayload = natsConnection_GetMaxPayload(nc);
    d.startThreads();

    const std::string rSubject = d.rPrefix + "*";
    for (const std::string* subj : {static_cast<const std::string*>(&d.dSubject), &rSubject}) {
        natsSubscription* sub = nullptr;
        if (natsConnection_Subscribe(&sub, nc, subj->c_str(), &Impl::onMessage, &d) != NATS_OK) {
            for (natsSubscription* s2 : d.subs) natsSubscription_Unsubscribe(s2);
            {
                std::unique_lock<std::mutex> lk(d.guardMutex);
                d.guardCv.wait_for(lk, std::chrono::seconds(10), [&] { return d.liveSubs <= 0; });
            }
            abandon();
            for (natsSubscription* s2 : d.subs) natsSubscription_Destroy(s2);
            d.subs.clear();
            d.stopAllThreads();
            return false;
        }
        natsSubscription_SetPendingLimits(sub, -1, -1);
        {
            std::lock_guard<std::mutex> lk(d.guardMutex);
            ++d.liveSubs;
        }
        natsSubscription_SetOnCompleteCB(sub, &Impl::onSubComplete, &d);
        d.subs.push_back(sub);
    }
    natsConnection_Flush(nc);
    d.nc = nc;
    d.opts = opts;
    d.live = true;
    d.connected = true;
    d.reportStatus(ZRQStatus_Connected);
    return true;
}

bool ZRQ_Dispatcher::openQueue(const std::string& queue, const std::string& accessKey, const OpenQueueCallback& callback,
                               int timeoutMs) {
    Impl& d = *impl_;
    Impl::Guard g(&d);
    if (!g.ok || !d.nc) return false;
    if (queue.empty() || queue.find_first_of(" \t\r\n*>.") != std::string::npos) return false;
    if (timeoutMs <= 0) timeoutMs = 10000;
    std::weak_ptr<Impl> weak = d.shared_from_this();
    d.post([weak, queue, accessKey, callback, timeoutMs] {
        auto self = weak.lock();
        if (!self) return;
        Impl::Guard g2(self.get());
        if (!g2.ok) return;
        ZRQ_Message req;
        req.addMetaData("queue", queue);
        req.addMetaData("accessKey", accessKey);
        req.addMetaData("centreId", std::to_string(self->centre.load()));
        req.addMetaData("dispatcherId", std::to_string(self->id.load()));
        std::string wire;
        req.serializeTo(wire);
        natsMsg* rmsg = nullptr;
        natsStatus s = natsConnection_Request(&rmsg, self->nc, "zrq.sys.openQueue", wire.data(),
                                              static_cast<int>(wire.size()), timeoutMs);
        OpenQueueStatus result = OpenQueue_Failed;
        if (s == NATS_NO_RESPONDERS) {
            result = OpenQueue_NoService;
        } else if (s == NATS_TIMEOUT) {
            result = OpenQueue_TimedOut;
        } else if (s == NATS_OK && rmsg) {
            ZRQ_Message answer;
            int code = -1;
            if (answer.parseFrom(natsMsg_GetData(rmsg), static_cast<size_t>(natsMsg_GetDataLength(rmsg))) &&
                answer.getMetaData("result", code)) {
                result = code == 0 ? OpenQueue_Opened : OpenQueue_Refused;
            }
        }
        if (rmsg) natsMsg_Destroy(rmsg);
        std::unique_lock<std::mutex> lk(self->connMutex);
        // A queue opened a second time (a second initialisation of the owner) keeps its one
        // subscription: a second one would deliver every notice of the queue twice.
        if (result == OpenQueue_Opened && !self->queueSubs.count(queue)) {
            const std::string subject = "zrq." + std::to_string(self->centre.load()) + ".q." + queue;
            natsSubscription* sub = nullptr;
            if (natsConnection_Subscribe(&sub, self->nc, subject.c_str(), &Impl::onMessage, self.get()) == NATS_OK) {
                natsSubscription_SetPendingLimits(sub, -1, -1);
                {
                    std::lock_guard<std::mutex> lk2(self->guardMutex);
                    ++self->liveSubs;
                }
                natsSubscription_SetOnCompleteCB(sub, &Impl::onSubComplete, self.get());
                self->subs.push_back(sub);
                self->queueSubs.insert(queue);
                natsConnection_Flush(self->nc);  // the subscription is live before we say so
            } else {
                result = OpenQueue_Failed;
            }
        }
        lk.unlock();
        if (!callback.empty()) {
            try {
                callback(queue, result);
            } catch (...) {
                Base::logwarn("ZRQ: a queue-open callback threw\r\n");
            }
        }
    });
    return true;
}

void ZRQ_Dispatcher::ready() {}

void ZRQ_Dispatcher::uninit() {
    Impl& d = *impl_;
    {
        std::unique_lock<std::mutex> lk(d.guardMutex);
        if (d.closing) return;
        d.closing = true;
    }
    // Wake senders and waiters.
    {
        std::lock_guard<std::mutex> lk(d.waitMutex);
        d.waitClosed = true;
    }
    d.waitCv.notify_all();
    // Wait for running callbacks (not counting one on this thread, when uninit runs inside a
    // handler: that one holds a guard and returns after us).
    {
        const int mine = d.heldByThisThread();
        std::unique_lock<std::mutex> lk(d.guardMutex);
        d.guardCv.wait(lk, [&] { return d.active <= mine; });
    }
    std::vector<natsSubscription*> subs;
    natsConnection* nc = nullptr;
    natsOptions* opts = nullptr;
    {
        std::lock_guard<std::mutex> lk(d.connMutex);
        subs.swap(d.subs);
        d.queueSubs.clear();
        nc = d.nc;
        opts = d.opts;
    }
    for (natsSubscription* s : subs) natsSubscription_Unsubscribe(s);
    if (nc) natsConnection_Close(nc);
    {
        // Subscriptions report completion once their last callback returned; the connection
        // reports closing from its callback thread. Bounded so that a stuck library cannot hang us.
        std::unique_lock<std::mutex> lk(d.guardMutex);
        d.guardCv.wait_for(lk, std::chrono::seconds(10), [&] { return d.liveSubs <= 0 && !d.closedCbPending; });
    }
    for (natsSubscription* s : subs) natsSubscription_Destroy(s);
    if (nc) natsConnection_Destroy(nc);
    if (opts) natsOptions_Destroy(opts);
    {
        std::lock_guard<std::mutex> lk(d.connMutex);
        d.nc = nullptr;
        d.opts = nullptr;
    }
    d.connected = false;
    d.stopAllThreads();
    // Handlers are left registered but will never run; their queued messages are freed.
    {
        std::lock_guard<std::mutex> lk(d.handlerMutex);
        for (auto& h : d.handlers) {
            for (ZRQ_Message* m : h->pending) delete m;
            h->pending.clear();
            h->scheduled = false;
        }
    }
    {
        std::lock_guard<std::mutex> lk(d.waitMutex);
        for (auto& p : d.partials) {
            for (ZRQ_Message* m : p.second.parts) delete m;
        }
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
    std::lock_guard<std::mutex> lk(impl_->exceptionMutex);
    impl_->exceptionHandler = handler;
}

void ZRQ_Dispatcher::registerRPCHandler(const std::string& module, const std::string& method, const Handler& handler,
                                        HandlerMode mode, const std::list<FileterMetaInfo>& filters) {
    if (handler.empty()) return;
    auto e = std::make_shared<HandlerEntry>();
    e->rpc = true;
    e->queue = kRpcQueue;
    e->module = module;
    e->method = method;
    e->handler = handler;
    e->mode = mode;
    e->filters = filters;
    std::lock_guard<std::mutex> lk(impl_->handlerMutex);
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
    std::lock_guard<std::mutex> lk(impl_->handlerMutex);
    impl_->handlers.push_back(std::move(e));
}

void ZRQ_Dispatcher::unRegisterHandler(const Handler& handler) {
    impl_->removeHandlers([&](const HandlerEntry& e) { return e.handler == handler; });
}

void ZRQ_Dispatcher::unregistAllHandlerInThisObject(const void* object) {
    if (!object) return;
    impl_->removeHandlers([&](const HandlerEntry& e) { return e.handler.object() == object; });
}

bool ZRQ_Dispatcher::sendMsg(const std::string& queue, ZRQ_Message* request, ZRQ_Message*& reply, int timeoutMs) {
    reply = nullptr;
    std::unique_ptr<ZRQ_Message> req(request);
    Impl& d = *impl_;
    if (!req || req->direction_ != 0) return false;
    Impl::Guard g(&d);
    if (!g.ok || !d.nc) return false;
    if (req->dstDispatcher_ == 0) return false;  // a synchronous request needs a dispatcher
    Waiter w;
    const uint32_t sn = req->serial_;
    {
        std::lock_guard<std::mutex> lk(d.waitMutex);
        if (d.waitClosed) return false;
        d.waiters[sn] = &w;
    }
    int code = 0;
    bool sent = d.publish(*req, queue, false, code);
    std::unique_lock<std::mutex> lk(d.waitMutex);
    if (sent) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
        d.waitCv.wait_until(lk, deadline, [&] { return w.reply != nullptr || d.waitClosed; });
    }
    d.waiters.erase(sn);
    if (!w.reply) {
        // Nobody will ask for the rest of a reply that never came.
        d.partials.erase(sn);
        return false;
    }
    reply = w.reply;
    return true;
}

bool ZRQ_Dispatcher::putMsg(const std::string& queue, ZRQ_Message* message) {
    std::unique_ptr<ZRQ_Message> m(message);
    Impl& d = *impl_;
    if (!m) return false;
    Impl::Guard g(&d);
    if (!g.ok || !d.nc) return false;
    if (m->direction_ == 0 && m->dstDispatcher_ != 0) {
        OutstandingRequest o;
        m->getMetaData(kSrcModule, o.srcModule);
        m->getMetaData(kSrcMethod, o.srcMethod);
        m->getMetaData(kDstModule, o.dstModule);
        m->getMetaData(kDstMethod, o.dstMethod);
        o.queue = queue.empty() ? m->queue_ : queue;
        o.sent = Clock::now();
        std::lock_guard<std::mutex> lk(d.waitMutex);
        if (d.outstanding.size() > 4096) d.pruneLocked();
        d.outstanding[m->serial_] = std::move(o);
    }
    int code = 0;
    const bool ok = d.publish(*m, queue, false, code);
    if (!ok && m->direction_ == 0) {
        std::lock_guard<std::mutex> lk(d.waitMutex);
        d.outstanding.erase(m->serial_);
    }
    return ok;
}

bool ZRQ_Dispatcher::putRTCMsg(ZRQ_Message* message) {
    std::unique_ptr<ZRQ_Message> m(message);
    Impl& d = *impl_;
    if (!m) return false;
    Impl::Guard g(&d);
    if (!g.ok || !d.nc) return false;
    int code = 0;
    return d.publish(*m, std::string(), true, code);
}

bool ZRQ_Dispatcher::getResponseByPartial(ZRQ_PartialResponseCheckComplete& check, ZRQ_Message*& reply, int timeoutMs) {
    reply = nullptr;
    Impl& d = *impl_;
    const uint32_t sn = check.getMessageSN();
    std::unique_lock<std::mutex> lk(d.waitMutex);
    if (d.waitClosed) return false;
    auto it = d.partials.find(sn);
    if (it == d.partials.end()) return false;  // no multi-part reply in progress for this serial
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    d.waitCv.wait_until(lk, deadline, [&] {
        auto p = d.partials.find(sn);
        return d.waitClosed || p == d.partials.end() || !p->second.parts.empty();
    });
    it = d.partials.find(sn);
    if (d.waitClosed || it == d.partials.end() || it->second.parts.empty()) return false;
    reply = it->second.parts.front();
    it->second.parts.pop_front();
    it->second.touched = Clock::now();
    check.addPartialResponse(reply);
    // The buffer goes once every part was handed out. A last part that overtook an earlier one
    // leaves the buffer in place for the part still missing; parts left over when it goes (a
    // peer sending after its last part) are freed with it.
    if (!reply->isPartial() || check.checkComplete()) {
        for (ZRQ_Message* m : it->second.parts) delete m;
        d.partials.erase(it);
    }
    return true;
}

}  // namespace ZRQ
}  // namespace Ostrel
