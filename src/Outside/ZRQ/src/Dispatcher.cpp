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
#include <cstring>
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
#include "RouteKeys.h"
#include "ZRQ/ZRQ.h"

namespace Ostrel {
namespace ZRQ {

namespace {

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
    size_t pendingBytes = 0;
    bool scheduled = false;
    bool removed = false;
    int running = 0;
    std::thread::id runningThread;
};

// One waiting synchronous sender, woken alone when its reply comes (guarded by waitMutex).
struct Waiter {
    ZRQ_Message* reply = nullptr;
    std::condition_variable cv;
};

// Parts of a multi-part reply that arrived before its reader asked (guarded by waitMutex).
struct PartialBuffer {
    std::deque<ZRQ_Message*> parts;
    size_t bytes = 0;
    Clock::time_point touched;
    bool failed = false;                        // over a bound: given up, later parts dropped
    std::condition_variable* reader = nullptr;  // the reader waiting in getResponseByPartial
};

// A queue-open request waiting for the system service's answer (guarded by waitMutex).
struct PendingOpen {
    std::string queue;
    ZRQ_Dispatcher::OpenQueueCallback callback;
    Clock::time_point deadline;
};

// What a queued or buffered message costs, for the byte bounds.
size_t messageBytes(const ZRQ_Message& m) {
    size_t n = sizeof(ZRQ_Message) + m.getBodyLength() + m.getQueueName().size();
    for (const MetaData& md : m.getAllMetaData()) n += sizeof(MetaData) + md.key.size() + md.value.size();
    return n;
}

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
    std::string dSubject, rPrefix, qPrefix;  // set by connectZRQ before any subscription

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

    // Handler threads. There is one thread more than handler slots: at most `slots` threads run
    // handlers or posted tasks at a time, and the one left over reads the inbox (requests and
    // notices addressed to this dispatcher, a synchronous subscription). The threads take the
    // reader's turn in turn: a reader that takes a message for an idle handler hands its turn to
    // an idle thread and runs the handler itself, so a request wakes one thread on its way from
    // the socket to its handler. A reader that finds no slot free keeps reading, so the handler
    // queues' bounds (and the 503 for a request beyond them) hold however long handlers take.
    std::mutex taskMutex;
    std::condition_variable taskCv;
    // Work for the handler threads, run in the order it came: a handler with messages to run
    // (one item per scheduled drain, so that handing a message to a handler thread allocates
    // no task) or a posted task. One queue keeps posted tasks (a queue open's completion) from
    // waiting behind handlers that keep getting messages.
    struct Work {
        std::shared_ptr<HandlerEntry> entry;
        std::function<void()> task;
    };
    std::deque<Work> work;
    std::vector<std::thread> threads;
    bool stopThreads = false;
    unsigned slots = 1;       // handler slots
    unsigned running = 0;     // slots in use
    bool reading = false;     // a thread holds the reader's turn
    std::thread::id readerThread;
    natsSubscription* inbox = nullptr;   // set by connectZRQ before inboxOpen, destroyed by uninit
    std::atomic<bool> inboxOpen{false};  // written under taskMutex
    std::condition_variable readerCv;    // the reader left a closed inbox

    // Waiting senders, partial replies and queue opens.
    std::mutex waitMutex;
    std::unordered_map<uint32_t, Waiter*> waiters;
    std::unordered_map<uint32_t, PartialBuffer> partials;
    size_t partialTotal = 0;  // bytes of all buffered parts
    std::unordered_map<uint32_t, OutstandingRequest> outstanding;
    std::map<uint64_t, PendingOpen> opens;
    uint64_t nextOpen = 1;
    std::condition_variable openCv;  // wakes the open watchdog
    std::thread openWatchdog;
    bool waitClosed = false;

    // Bounds; written under both handlerMutex and waitMutex, read under either.
    ZRQ_Dispatcher::Limits limits;
    std::atomic<uint64_t> droppedNotices{0};

    ~Impl() {
        for (auto& h : handlers) {
            for (ZRQ_Message* m : h->pending) delete m;
        }
        for (auto& p : partials) {
            for (ZRQ_Message* m : p.second.parts) delete m;
        }
        if (openWatchdog.joinable()) openWatchdog.detach();  // only when uninit ran on it
    }

    // --- call guard ----------------------------------------------------------------------
    // Guards held by this thread, per dispatcher: uninit called from inside a handler or a
    // callback does not wait for itself. Every message passes through a guard, so the list
    // costs no allocation: a fixed thread_local array (trivially destructible, so it is still
    // there at process exit for static objects that send through a dispatcher) with an
    // overflow list, created only for guards nested deeper than the array.
    struct HeldGuards {
        static constexpr int kInline = 16;
        const Impl* inline_[kInline];
        int count;
        std::vector<const Impl*>* overflow;
    };
    static HeldGuards& heldHere() {
        thread_local HeldGuards held{};
        return held;
    }
    int heldByThisThread() const {
        const HeldGuards& held = heldHere();
        const int n = std::min(held.count, HeldGuards::kInline);
        int mine = static_cast<int>(std::count(held.inline_, held.inline_ + n, this));
        if (held.overflow) mine += static_cast<int>(std::count(held.overflow->begin(), held.overflow->end(), this));
        return mine;
    }
    bool enter() {
        {
            std::lock_guard<std::mutex> lk(guardMutex);
            if (closing) return false;
            ++active;
        }
        HeldGuards& held = heldHere();
        if (held.count < HeldGuards::kInline) {
            held.inline_[held.count] = this;
        } else {
            if (!held.overflow) held.overflow = new std::vector<const Impl*>();
            held.overflow->push_back(this);
        }
        ++held.count;
        return true;
    }
    void leave() {
        // Guards nest: the one leaving is the innermost, the last one entered.
        HeldGuards& held = heldHere();
        if (held.count > 0) {
            --held.count;
            if (held.count >= HeldGuards::kInline && held.overflow) {
                held.overflow->pop_back();
                if (held.overflow->empty()) {
                    delete held.overflow;
                    held.overflow = nullptr;
                }
            }
        }
        std::lock_guard<std::mutex> lk(guardMutex);
        --active;
        // Only uninit waits for the guards to be left, and it sets closing first.
        if (closing) guardCv.notify_all();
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
        slots = n;
        for (unsigned i = 0; i <= n; ++i) {
            // Each thread holds the state: a thread detached by uninit inside a handler outlives
            // the dispatcher object safely.
            std::shared_ptr<Impl> self = shared_from_this();
            threads.emplace_back([self] {
                Impl* d = self.get();
                d->threadLoop();
            });
        }
    }
    bool workRunnable() const { return !work.empty() && running < slots; }  // taskMutex held
    bool turnFree() const { return inboxOpen.load() && !reading; }          // taskMutex held
    void threadLoop() {
        if (!pool.onThreadStart.empty()) pool.onThreadStart();
        std::unique_lock<std::mutex> lk(taskMutex);
        for (;;) {
            taskCv.wait(lk, [this] { return stopThreads || workRunnable() || turnFree(); });
            if (stopThreads) return;
            std::shared_ptr<HandlerEntry> entry;
            if (workRunnable()) {
                Work next = std::move(work.front());
                work.pop_front();
                ++running;
                // One wake-up per event: pass on what is left to another idle thread.
                const bool more = workRunnable() || turnFree();
                lk.unlock();
                if (more) taskCv.notify_one();
                if (next.entry) {
                    drain(next.entry);
                } else if (next.task) {
                    next.task();
                }
                next = Work();
                lk.lock();
                --running;
                continue;
            }
            reading = true;
            readerThread = std::this_thread::get_id();
            lk.unlock();
            entry = readInbox();
            lk.lock();
            if (!entry) continue;  // the inbox closed; readInbox gave the turn up
            // Running the handler here: readInbox took a slot and gave the turn to another thread.
            lk.unlock();
            drain(entry);
            entry.reset();
            lk.lock();
            --running;
        }
    }
    // The reader's turn: reads the inbox until a message is for a handler this thread can run
    // at once (returned, with a slot taken and the turn given up) or the inbox closes (null).
    std::shared_ptr<HandlerEntry> readInbox() {
        for (;;) {
            natsStatus s = NATS_INVALID_SUBSCRIPTION;
            natsMsg* msg = nullptr;
            // uninit closes the inbox before it unsubscribes and waits for the reader before it
            // destroys the subscription, so the pointer is good while the flag is set.
            if (inboxOpen.load()) s = natsSubscription_NextMsg(&msg, inbox, 60000);
            if (s == NATS_TIMEOUT || s == NATS_SLOW_CONSUMER) continue;  // drops are counted by the library
            if (s != NATS_OK) {
                std::lock_guard<std::mutex> lk(taskMutex);
                inboxOpen = false;
                reading = false;
                readerThread = std::thread::id();
                readerCv.notify_all();  // uninit waits for the reader
                return nullptr;
            }
            std::shared_ptr<HandlerEntry> entry;
            {
                Guard g(this);
                if (g.ok) handleIncoming(msg, &entry);
            }
            natsMsg_Destroy(msg);
            if (!entry) continue;
            bool handOver = false;
            {
                std::lock_guard<std::mutex> lk(taskMutex);
                if (running < slots && !stopThreads) {
                    ++running;
                    reading = false;
                    readerThread = std::thread::id();
                    handOver = turnFree();
                } else {
                    // Every slot is taken: the handler waits its turn, and this thread keeps reading.
                    work.push_back(Work{std::move(entry), nullptr});
                    continue;
                }
            }
            // Woken after the lock is let go, so that the next reader does not wake only to wait for it.
            if (handOver) taskCv.notify_one();
            readerCv.notify_all();  // no waiter but an uninit that came in between
            return entry;
        }
    }
    // Hands a handler with waiting messages to a handler thread (the thread holds the state).
    void schedule(const std::shared_ptr<HandlerEntry>& entry) {
        {
            std::lock_guard<std::mutex> lk(taskMutex);
            if (stopThreads) return;
            work.push_back(Work{entry, nullptr});
            if (running >= slots) return;  // a thread finishing its work takes it
        }
        taskCv.notify_one();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lk(taskMutex);
            if (stopThreads) return;
            work.push_back(Work{nullptr, std::move(task)});
            if (running >= slots) return;
        }
        taskCv.notify_one();
    }
    void stopAllThreads() {
        {
            std::lock_guard<std::mutex> lk(taskMutex);
            stopThreads = true;
            work.clear();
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
    // The dispatcher whose subscription callback this thread is running, if any: uninit called
    // from there (an exception handler given a stray reply) cannot wait for that
    // subscription's completion, which comes only after the callback returns.
    static const Impl*& inSubscriptionCallback() {
        thread_local const Impl* current = nullptr;
        return current;
    }
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        Impl* self = static_cast<Impl*>(closure);
        Guard g(self);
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
    typedef std::shared_ptr<Impl> Anchor;
    Anchor* newAnchor() { return new Anchor(shared_from_this()); }
    static void onSubComplete(void* closure) {
        const Anchor keep = std::move(*static_cast<Anchor*>(closure));
        delete static_cast<Anchor*>(closure);
        std::lock_guard<std::mutex> lk(keep->guardMutex);
        --keep->liveSubs;
        keep->guardCv.notify_all();
    }
    // Sets a subscription's completion callback, which also frees its anchor. A subscription
    // already closed has no completion to come, and is not counted.
    void watchCompletion(natsSubscription* sub) {
        {
            std::lock_guard<std::mutex> lk(guardMutex);
            ++liveSubs;
        }
        Anchor* anchor = newAnchor();
        if (natsSubscription_SetOnCompleteCB(sub, &Impl::onSubComplete, anchor) == NATS_OK) return;
        delete anchor;
        std::lock_guard<std::mutex> lk(guardMutex);
        --liveSubs;
        guardCv.notify_all();
    }
    // The dispatcher whose status callback this thread is running, if any. The library calls
    // every connection's callbacks on one thread of its own, so uninit called from there (of
    // this dispatcher or another) cannot wait for a connection's "closed": it comes on this
    // same thread, after the running callback.
    static const Impl*& inConnectionCallback() {
        thread_local const Impl* current = nullptr;
        return current;
    }
    void reportConnectionStatus(ZRQStatus s) {
        const Impl*& marker = inConnectionCallback();
        const Impl* const outer = marker;
        marker = this;
        reportStatus(s);
        marker = outer;
    }
    static void onDisconnected(natsConnection*, void* closure) {
        Impl* self = static_cast<Anchor*>(closure)->get();
        Guard g(self);
        if (!g.ok) return;
        self->connected = false;
        self->reportConnectionStatus(ZRQStatus_Disconnected);
    }
    static void onReconnected(natsConnection* nc, void* closure) {
        Impl* self = static_cast<Anchor*>(closure)->get();
        Guard g(self);
        if (!g.ok) return;
        self->maxPayload = natsConnection_GetMaxPayload(nc);
        self->connected = true;
        self->reportConnectionStatus(ZRQStatus_Connected);
    }
    // The connection's last callback: it frees the anchor of the connection's callbacks.
    static void onClosed(natsConnection*, void* closure) {
        const Anchor keep = std::move(*static_cast<Anchor*>(closure));
        delete static_cast<Anchor*>(closure);
        std::lock_guard<std::mutex> lk(keep->guardMutex);
        keep->closedCbPending = false;
        keep->guardCv.notify_all();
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

    // Messages from the inbox pass runHere: a handler the message made ready is returned there
    // for the reader to run, instead of being handed to the handler threads.
    void handleIncoming(natsMsg* msg, std::shared_ptr<HandlerEntry>* runHere = nullptr) {
        // Per message: the subject is looked at in place, no copy of it is made.
        const char* subject = natsMsg_GetSubject(msg);
        if (!subject) subject = "";
        const size_t subjectLength = std::strlen(subject);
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
        if (m->direction_ == 1) {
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
            w->second->cv.notify_one();
            return true;
        }
        auto p = partials.find(m->serial_);
        if (p != partials.end()) {
            PartialBuffer& b = p->second;
            b.touched = Clock::now();
            if (b.failed) {
                delete m;  // the rest of a reply already given up
                return true;
            }
            const size_t size = messageBytes(*m);
            if (b.parts.size() >= limits.partialParts || b.bytes + size > limits.partialBytes ||
                partialTotal + size > limits.partialTotalBytes) {
                // A peer sending more than its reader takes: give the whole reply up rather than
                // hold it all or hand out a reply with parts missing.
                Base::logwarn("ZRQ: multi-part reply %u given up: %zu parts, %zu bytes buffered\r\n",
                              static_cast<unsigned>(m->serial_), b.parts.size(), b.bytes);
                clearPartialLocked(b);
                b.failed = true;
                if (b.reader) b.reader->notify_one();
                delete m;
                return true;
            }
            b.parts.push_back(m);
            b.bytes += size;
            partialTotal += size;
            if (b.reader) b.reader->notify_one();
            return true;
        }
        return false;
    }

    void clearPartialLocked(PartialBuffer& b) {  // waitMutex held
        for (ZRQ_Message* m : b.parts) delete m;
        b.parts.clear();
        partialTotal -= b.bytes;
        b.bytes = 0;
    }
    void erasePartialLocked(std::unordered_map<uint32_t, PartialBuffer>::iterator it) {  // waitMutex held
        clearPartialLocked(it->second);
        partials.erase(it);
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
                w->second->cv.notify_one();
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
    void dispatch(ZRQ_Message* m, const std::string& fanoutQueue, bool onDispatcherSubject,
                  std::shared_ptr<HandlerEntry>* runHere = nullptr) {
        std::string module, method;
        m->getMetaData(kDstModule, module);
        m->getMetaData(kDstMethod, method);
        std::vector<std::shared_ptr<HandlerEntry>> targets;
        bool overflowed = false;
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
                        schedule(targets[i]);
                    }
                }
            }
        }
        if (!targets.empty()) return;
        if (overflowed) {
            // A request waiting for its reply learns at once that it was not taken; anything
            // else is dropped.
            if (onDispatcherSubject && m->direction_ == 0 && m->srcDispatcher_ != 0) {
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

    void countDropped(size_t n, const std::string& module, const std::string& method) {
        const uint64_t before = droppedNotices.fetch_add(n);
        // One line for the first drop and then at every power of two: a flood cannot flood the log.
        const uint64_t after = before + n;
        if ((after & (after - 1)) == 0 || before == 0) {
            Base::logwarn("ZRQ: handler queue of %s.%s full, %llu messages dropped so far\r\n", module.c_str(),
                          method.c_str(), static_cast<unsigned long long>(after));
        }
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
            entry->pendingBytes -= messageBytes(*m);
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
        lk.unlock();
        schedule(entry);
    }

    // --- queue opens --------------------------------------------------------------------------
    void applyPendingLimits(natsSubscription* sub) {
        int msgs, bytes;
        {
            std::lock_guard<std::mutex> lk(waitMutex);
            msgs = limits.pendingMessages;
            bytes = limits.pendingBytes;
        }
        if (bytes <= 0) {
            const int64_t most = std::max<int64_t>(maxPayload.load(), 1 << 20);
            bytes = static_cast<int>(std::min<int64_t>(4 * most, 1 << 30));
        }
        natsSubscription_SetPendingLimits(sub, msgs > 0 ? msgs : 65536, bytes);
    }

    // The system service's answer to the open request with this token (or "no responders").
    void handleOpenAnswer(uint64_t token, natsMsg* msg) {
        PendingOpen open;
        {
            std::lock_guard<std::mutex> lk(waitMutex);
            auto it = opens.find(token);
            if (it == opens.end()) return;  // timed out already, or a stray answer
            open = std::move(it->second);
            opens.erase(it);
        }
        OpenQueueStatus result = OpenQueue_Failed;
        if (natsMsg_IsNoResponders(msg)) {
            result = OpenQueue_NoService;
        } else {
            ZRQ_Message answer;
            int code = -1;
            if (answer.parseFrom(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))) &&
                answer.getMetaData("result", code)) {
                result = code == 0 ? OpenQueue_Opened : OpenQueue_Refused;
            }
        }
        if (result != OpenQueue_Opened) {
            reportOpen(open, result);
            return;
        }
        // Subscribing waits for the broker (the subscription is live before the caller hears
        // of it): done on a handler thread, not on the library's delivery thread.
        std::weak_ptr<Impl> weak = shared_from_this();
        post([weak, open] {
            auto self = weak.lock();
            if (!self) return;
            Guard g(self.get());
            if (!g.ok) return;
            self->reportOpen(open, self->subscribeQueue(open.queue) ? OpenQueue_Opened : OpenQueue_Failed);
        });
    }

    // Subscribes to the queue's fan-out once; true when it is subscribed.
    bool subscribeQueue(const std::string& queue) {
        std::lock_guard<std::mutex> lk(connMutex);
        if (!nc) return false;
        // A queue opened a second time (a second initialisation of the owner) keeps its one
        // subscription: a second one would deliver every notice of the queue twice.
        if (queueSubs.count(queue)) return true;
        const std::string subject = "zrq." + std::to_string(centre.load()) + ".q." + queue;
        natsSubscription* sub = nullptr;
        if (natsConnection_Subscribe(&sub, nc, subject.c_str(), &Impl::onMessage, this) != NATS_OK) return false;
        applyPendingLimits(sub);
        watchCompletion(sub);
        subs.push_back(sub);
        queueSubs.insert(queue);
        natsConnection_FlushTimeout(nc, 5000);
        return true;
    }

    void reportOpen(const PendingOpen& open, OpenQueueStatus result) {
        if (open.callback.empty()) return;
        try {
            open.callback(open.queue, result);
        } catch (...) {
            Base::logwarn("ZRQ: a queue-open callback threw\r\n");
        }
    }

    // Reports opens whose time ran out; sleeps until the earliest deadline.
    void watchOpens() {
        std::unique_lock<std::mutex> lk(waitMutex);
        while (!waitClosed) {
            const auto now = Clock::now();
            std::vector<PendingOpen> expired;
            Clock::time_point next = Clock::time_point::max();
            for (auto it = opens.begin(); it != opens.end();) {
                if (it->second.deadline <= now) {
                    expired.push_back(std::move(it->second));
                    it = opens.erase(it);
                } else {
                    next = std::min(next, it->second.deadline);
                    ++it;
                }
            }
            if (!expired.empty()) {
                lk.unlock();
                {
                    Guard g(this);
                    if (g.ok) {
                        for (const PendingOpen& o : expired) reportOpen(o, OpenQueue_TimedOut);
                    }
                }
                lk.lock();
                continue;
            }
            if (next == Clock::time_point::max()) {
                openCv.wait(lk);
            } else {
                openCv.wait_until(lk, next);
            }
        }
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
                (*it)->pendingBytes = 0;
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
            if (now - it->second.touched > std::chrono::minutes(5) && !waiters.count(it->first) && !it->second.reader) {
                clearPartialLocked(it->second);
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
    Impl::Anchor* anchor = d.newAnchor();  // freed by the closed callback
    natsOptions_SetDisconnectedCB(opts, &Impl::onDisconnected, anchor);
    natsOptions_SetReconnectedCB(opts, &Impl::onReconnected, anchor);
    natsOptions_SetClosedCB(opts, &Impl::onClosed, anchor);
    natsConnection* nc = nullptr;
    {
        std::lock_guard<std::mutex> lk(d.guardMutex);
        d.closedCbPending = true;
    }
    if (natsConnection_Connect(&nc, opts) != NATS_OK) {
        std::lock_guard<std::mutex> lk(d.guardMutex);
        d.closedCbPending = false;  // no connection, no callbacks
        natsOptions_Destroy(opts);
        delete anchor;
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
    d.qPrefix = "zrq." + std::to_string(newCentre) + ".q.";
    d.maxPayload = natsConnection_GetMaxPayload(nc);
    d.startThreads();

    // Replies are delivered by the library's thread (a waiting sender is woken from there); the
    // inbox is read by the handler threads themselves, and is made last so that a failure
    // before it leaves no reader to stop.
    const std::string rSubject = d.rPrefix + "*";
    natsSubscription* sub = nullptr;
    natsStatus subscribed = natsConnection_Subscribe(&sub, nc, rSubject.c_str(), &Impl::onMessage, &d);
    if (subscribed == NATS_OK) {
        d.applyPendingLimits(sub);
        d.watchCompletion(sub);
        d.subs.push_back(sub);
        sub = nullptr;
        subscribed = natsConnection_SubscribeSync(&sub, nc, d.dSubject.c_str());
    }
    if (subscribed != NATS_OK) {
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
    d.applyPendingLimits(sub);
    d.subs.push_back(sub);
    natsConnection_Flush(nc);
    d.nc = nc;
    d.opts = opts;
    d.live = true;
    d.connected = true;
    {
        std::lock_guard<std::mutex> lk(d.taskMutex);
        d.inbox = sub;
        d.inboxOpen = true;
    }
    d.taskCv.notify_one();
    {
        std::shared_ptr<Impl> self = d.shared_from_this();
        d.openWatchdog = std::thread([self] { self->watchOpens(); });
    }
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
    // The request goes out now and nothing waits for it here: its answer comes back on this
    // dispatcher's reply subscription, and the open watchdog reports a time-out. So every open
    // has its own time, and many opens do not queue behind each other on the handler threads.
    ZRQ_Message req;
    req.addMetaData("queue", queue);
    req.addMetaData("accessKey", accessKey);
    req.addMetaData("centreId", std::to_string(d.centre.load()));
    req.addMetaData("dispatcherId", std::to_string(d.id.load()));
    std::string wire;
    if (!req.serializeTo(wire)) return false;
    uint64_t token;
    {
        std::lock_guard<std::mutex> lk(d.waitMutex);
        if (d.waitClosed) return false;
        token = d.nextOpen++;
        PendingOpen& o = d.opens[token];
        o.queue = queue;
        o.callback = callback;
        o.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        d.openCv.notify_all();
    }
    const std::string reply = d.rPrefix + "o" + std::to_string(token);
    if (natsConnection_PublishRequest(d.nc, "zrq.sys.openQueue", reply.c_str(), wire.data(),
                                      static_cast<int>(wire.size())) != NATS_OK) {
        std::lock_guard<std::mutex> lk(d.waitMutex);
        d.opens.erase(token);
        return false;
    }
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
    // Wake senders, readers of partial replies and the open watchdog; opens still waiting are
    // dropped without an answer.
    {
        std::lock_guard<std::mutex> lk(d.waitMutex);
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
    // No thread starts reading the inbox from now on; unsubscribing wakes the one that reads.
    {
        std::lock_guard<std::mutex> lk(d.taskMutex);
        d.inboxOpen = false;
    }
    for (natsSubscription* s : subs) natsSubscription_Unsubscribe(s);
    if (nc) natsConnection_Close(nc);
    {
        // Subscriptions report completion once their last callback returned (the one this
        // thread may be inside of completes after we return); the connection reports closing
        // from its callback thread. Bounded so that a stuck library cannot hang us.
        const int own = Impl::inSubscriptionCallback() == &d ? 1 : 0;
        const bool onConnectionThread = Impl::inConnectionCallback() != nullptr;
        std::unique_lock<std::mutex> lk(d.guardMutex);
        d.guardCv.wait_for(lk, std::chrono::seconds(10),
                           [&] { return d.liveSubs <= own && (onConnectionThread || !d.closedCbPending); });
    }
    {
        // The inbox goes once its reader has left it (not waited for when uninit runs on the
        // reader itself, inside the exception handler: it reads no more after the flag).
        const auto self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lk(d.taskMutex);
        d.readerCv.wait(lk, [&] { return !d.reading || d.readerThread == self; });
        d.inbox = nullptr;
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
            h->pendingBytes = 0;
            h->scheduled = false;
        }
    }
    {
        std::lock_guard<std::mutex> lk(d.waitMutex);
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
        w.cv.wait_until(lk, deadline, [&] { return w.reply != nullptr || d.waitClosed; });
    }
    d.waiters.erase(sn);
    if (!w.reply) {
        // Nobody will ask for the rest of a reply that never came.
        auto p = d.partials.find(sn);
        if (p != d.partials.end()) d.erasePartialLocked(p);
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
    if (it->second.reader) return false;       // another thread already waits for this reply
    std::condition_variable cv;
    it->second.reader = &cv;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    cv.wait_until(lk, deadline, [&] {
        auto p = d.partials.find(sn);
        return d.waitClosed || p == d.partials.end() || p->second.failed || !p->second.parts.empty();
    });
    it = d.partials.find(sn);
    if (it == d.partials.end()) return false;
    it->second.reader = nullptr;
    if (d.waitClosed) return false;
    if (it->second.failed) {
        d.erasePartialLocked(it);  // given up over a bound: the reader hears it now
        return false;
    }
    if (it->second.parts.empty()) return false;
    reply = it->second.parts.front();
    it->second.parts.pop_front();
    const size_t size = messageBytes(*reply);
    it->second.bytes -= size;
    d.partialTotal -= size;
    it->second.touched = Clock::now();
    check.addPartialResponse(reply);
    // The buffer goes once every part was handed out. A last part that overtook an earlier one
    // leaves the buffer in place for the part still missing; parts left over when it goes (a
    // peer sending after its last part) are freed with it.
    if (!reply->isPartial() || check.checkComplete()) d.erasePartialLocked(it);
    return true;
}

void ZRQ_Dispatcher::setLimits(const Limits& limits) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lk1(d.handlerMutex);
    std::lock_guard<std::mutex> lk2(d.waitMutex);
    d.limits = limits;
}

ZRQ_Dispatcher::Limits ZRQ_Dispatcher::getLimits() const {
    std::lock_guard<std::mutex> lk(impl_->waitMutex);
    return impl_->limits;
}

uint64_t ZRQ_Dispatcher::droppedMessages() const {
    Impl& d = *impl_;
    uint64_t n = d.droppedNotices.load();
    std::lock_guard<std::mutex> lk(d.connMutex);
    for (natsSubscription* sub : d.subs) {
        int64_t dropped = 0;
        if (natsSubscription_GetDropped(sub, &dropped) == NATS_OK && dropped > 0) n += static_cast<uint64_t>(dropped);
    }
    return n;
}

}  // namespace ZRQ
}  // namespace Ostrel
