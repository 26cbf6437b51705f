#pragma once

// The state of a dispatcher: one NATS connection, its subscriptions, the strand pool that runs
// the handlers, and the tables of waiting senders, buffered partial replies and queue opens.
//
// Where the parts live:
//   Dispatcher.cpp   the public class, connecting and closing, sending, receiving and handing
//                    messages to their handlers
//   CallGuard.cpp    the call guard that closing waits on
//   StrandPool.cpp   the threads that run the handlers, each handler one message at a time
//   ReplyTable.cpp   waiting senders, buffered multi-part replies, outstanding requests
//   QueueOpens.cpp   opening a queue through the system service, and its fan-out subscription
//   Subjects.h       every subject
//
// Lock order. A thread that holds a lock of a line takes only locks further down that line:
//   connMutex    -> guard.mutex    (connecting; a queue's subscription counts itself in)
//   connMutex    -> strands.mutex  (connecting hands the inbox to the pool, or stops it)
//   connMutex    -> waitMutex      (a new subscription reads the pending limits)
//   handlerMutex -> strands.mutex  (a message for an idle handler schedules its strand)
//   handlerMutex -> waitMutex      (setting the limits)
//   a send cancel's lock -> waitMutex  (a cancel wakes the send waiting with it)
// exceptionMutex is taken alone. No lock is held while a handler, a queue-open callback, the
// status callback or the exception handler runs. connMutex is held while connectZRQ waits for
// the broker, and while a queue's subscription waits for the broker's flush.
// Clang checks these orders and every GUARDED_BY / REQUIRES below (Base/ThreadAnnotations.h).

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Base/KeptThread.h"
#include "Base/ThreadAnnotations.h"
#include "Subjects.h"
#include "ZRQ/ZRQ.h"

namespace Ostrel {
namespace ZRQ {

typedef std::chrono::steady_clock Clock;

// What a queued or buffered message costs, for the byte bounds.
size_t messageBytes(const ZRQ_Message& m);

// A registered handler and its strand: a queue of messages that run one at a time, in arrival
// order, on the dispatcher's strand pool.
struct HandlerEntry {
    bool rpc = true;
    std::string queue, module, method;
    ZRQ_Dispatcher::Handler handler;
    std::list<FileterMetaInfo> filters;
    // Guarded by Impl::handlerMutex.
    std::deque<ZRQ_Message*> pending;
    size_t pendingBytes = 0;
    bool scheduled = false;  // the strand is queued on the pool or running
    bool removed = false;
    int running = 0;
    std::thread::id runningThread;
};

// One waiting synchronous sender, woken alone when its reply comes or its send is cancelled
// (guarded by waitMutex).
struct Waiter {
    ZRQ_Message* reply = nullptr;
    bool cancelled = false;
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

struct OutstandingRequest {  // asynchronous requests, to turn "no responders" into a reply
    std::string srcModule, srcMethod, dstModule, dstMethod, queue;
    Clock::time_point sent;
};

// Call guard: every callback from libnats and every public operation that uses the connection
// counts itself in; uninit sets `closing` (no one enters any more) and waits until the count
// drops to the guards its own thread holds. The same mutex counts the subscriptions and the
// connection callbacks still to come, which closing also waits for.
class CallGuard {
public:
    Base::AnnotatedMutex mutex;
    std::condition_variable cv;
    int active GUARDED_BY(mutex) = 0;
    bool closing GUARDED_BY(mutex) = false;
    int liveSubs GUARDED_BY(mutex) = 0;  // subscriptions whose completion callback has not run yet
    bool closedCbPending GUARDED_BY(mutex) = false;

    // Counts this thread in; false once closing.
    bool enter();
    // Counts this thread out of its innermost guard.
    void leave();
    // Guards of this dispatcher that this thread holds: uninit called from inside a handler or
    // a callback does not wait for itself.
    int heldByThisThread() const;

    // Holds the guard for its scope when `ok`.
    struct Scope {
        CallGuard& guard;
        bool ok;
        explicit Scope(CallGuard& g) : guard(g), ok(g.enter()) {}
        ~Scope() {
            if (ok) guard.leave();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

// The strand pool: a bounded set of threads shared by every handler of the dispatcher, each
// handler a strand whose messages run one at a time. There is one thread more than slots: at
// most `slots` threads run strands or posted tasks at a time, and the one left over reads the
// inbox (requests and notices addressed to this dispatcher, a synchronous subscription). The
// threads take the reader's turn in turn: a reader that takes a message for an idle handler
// hands its turn to an idle thread and runs the strand itself, so a request wakes one thread on
// its way from the socket to its handler. A reader that finds no slot free keeps reading, so the
// handler queues' bounds (and the ZRQCode_NoResponders for a request beyond them) hold however
// long handlers take.
struct StrandPool {
    // Work, run in the order it came: a strand with messages to run (one item per scheduled
    // run, so that handing a message to a pool thread allocates no task) or a posted task. One
    // queue keeps posted tasks (a queue open's completion) from waiting behind handlers that
    // keep getting messages.
    struct Work {
        std::shared_ptr<HandlerEntry> entry;
        std::function<void()> task;
    };

    Base::AnnotatedMutex mutex;
    std::condition_variable cv;
    std::deque<Work> work GUARDED_BY(mutex);
    std::vector<Base::KeptThread> threads;  // started by connectZRQ, ended by uninit
    bool stop GUARDED_BY(mutex) = false;
    unsigned slots = 1;                   // set before the threads start
    unsigned running GUARDED_BY(mutex) = 0;  // slots in use
    bool reading GUARDED_BY(mutex) = false;  // a thread holds the reader's turn
    std::thread::id readerThread GUARDED_BY(mutex);
    natsSubscription* inbox = nullptr;   // set by connectZRQ before inboxOpen, destroyed by uninit
    std::atomic<bool> inboxOpen{false};  // written under mutex
    std::condition_variable readerCv;    // the reader left a closed inbox

    bool workRunnable() const REQUIRES(mutex) { return !work.empty() && running < slots; }
    bool turnFree() const REQUIRES(mutex) { return inboxOpen.load() && !reading; }
};

struct ZRQ_Dispatcher::Impl : std::enable_shared_from_this<ZRQ_Dispatcher::Impl> {
    ZRQ_Dispatcher* owner = nullptr;
    std::string module;
    DoThreadPool poolOptions;
    std::atomic<unsigned> centre{0};
    std::atomic<unsigned> id{0};

    // --- connection (Dispatcher.cpp) ---------------------------------------------------------
    // nc is set once by connectZRQ and cleared by uninit; readers hold a call guard.
    natsConnection* nc = nullptr;
    natsOptions* opts = nullptr;
    Base::AnnotatedMutex connMutex ACQUIRED_BEFORE(guard.mutex, strands.mutex, waitMutex);
    std::vector<natsSubscription*> subs GUARDED_BY(connMutex);
    std::set<std::string> queueSubs GUARDED_BY(connMutex);  // queues with a fan-out subscription
    std::atomic<bool> connected{false};
    std::atomic<bool> live{false};  // connectZRQ succeeded
    std::atomic<int64_t> maxPayload{0};
    SubjectBuilder subjects;  // set by connectZRQ before any subscription

    // --- call guard (CallGuard.cpp) ----------------------------------------------------------
    CallGuard guard;
    StatusCallback status GUARDED_BY(guard.mutex);  // called under the call guard, on a copy
    // Statuses not yet given to the callback, oldest first, and whether a thread is giving them
    // (then it also gives those queued meanwhile, so they arrive one at a time and in order).
    std::deque<ZRQStatus> statusQueue GUARDED_BY(guard.mutex);
    bool statusDelivering GUARDED_BY(guard.mutex) = false;
    Base::AnnotatedMutex exceptionMutex;
    ExceptionHandler exceptionHandler GUARDED_BY(exceptionMutex);

    // --- handlers and their strands (StrandPool.cpp) -----------------------------------------
    Base::AnnotatedMutex handlerMutex ACQUIRED_BEFORE(strands.mutex, waitMutex);
    std::condition_variable handlerCv;
    std::vector<std::shared_ptr<HandlerEntry>> handlers GUARDED_BY(handlerMutex);
    StrandPool strands;

    // --- waiting senders, partial replies (ReplyTable.cpp) and queue opens (QueueOpens.cpp) --
    Base::AnnotatedMutex waitMutex;
    std::unordered_map<uint32_t, Waiter*> waiters GUARDED_BY(waitMutex);
    std::unordered_map<uint32_t, PartialBuffer> partials GUARDED_BY(waitMutex);
    size_t partialTotal GUARDED_BY(waitMutex) = 0;  // bytes of all buffered parts
    // Asynchronous requests with a source, for their "no responders" status: kept until their
    // reply, that status, shutdown, or limits.outstandingAgeMs (pruned by age as requests go out).
    std::unordered_map<uint32_t, OutstandingRequest> outstanding GUARDED_BY(waitMutex);
    Clock::time_point lastOutstandingPrune GUARDED_BY(waitMutex);
    std::map<uint64_t, PendingOpen> opens GUARDED_BY(waitMutex);
    uint64_t nextOpen GUARDED_BY(waitMutex) = 1;
    std::condition_variable openCv;  // wakes the open watchdog
    std::thread openWatchdog;
    bool waitClosed GUARDED_BY(waitMutex) = false;

    // Bounds; written under both handlerMutex and waitMutex, read under either.
    ZRQ_Dispatcher::Limits limits;
    std::atomic<uint64_t> droppedNotices{0};

    ~Impl();

    // --- strand pool (StrandPool.cpp) --------------------------------------------------------
    void startStrandPool();
    void stopStrandPool();
    void poolThreadLoop();
    // The reader's turn: reads the inbox until a message is for a handler this thread can run
    // at once (returned, with a slot taken and the turn given up) or the inbox closes (null).
    std::shared_ptr<HandlerEntry> readInbox();
    // Queues a handler's strand on the pool (the pool's threads hold the state).
    void scheduleStrand(const std::shared_ptr<HandlerEntry>& entry);
    void post(std::function<void()> task);
    // Runs up to 32 of a strand's messages, then lets other strands have the thread.
    void runStrand(const std::shared_ptr<HandlerEntry>& entry);
    // Removes the handlers `pred` picks and waits until none of them runs on another thread.
    void removeHandlers(const std::function<bool(const HandlerEntry&)>& pred);

    // --- sending (Dispatcher.cpp) ------------------------------------------------------------
    std::string subjectFor(const ZRQ_Message& m, const std::string& queue, bool& withReply) const;
    // Publishes m; code is set to the transport code of a local failure.
    bool publish(ZRQ_Message& m, const std::string& queue, bool fireAndForget, int& code);
    // Sends what a handler returned; a reply too large for the broker becomes a short ZRQCode_TooLarge.
    void sendHandlerReply(const ZRQ_Message& request, ZRQ_Message& reply);

    // --- receiving (Dispatcher.cpp) ----------------------------------------------------------
    static const Impl*& inSubscriptionCallback();
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
    // Each subscription's completion and the connection's callbacks hold the state (an anchor,
    // freed by the last callback).
    typedef std::shared_ptr<Impl> Anchor;
    Anchor* newAnchor() { return new Anchor(shared_from_this()); }
    static void onSubComplete(void* closure);
    void watchCompletion(natsSubscription* sub);
    // connectZRQ's work under connMutex: connects, asks for the ids, subscribes; on success the
    // dispatcher is live and its first status is queued, claimed for the caller to give.
    bool openConnection(const ZRQ_Addr& address, const StatusCallback& statusCb, int timeoutMs);
    static const Impl*& inConnectionCallback();
    void reportConnectionStatus(ZRQStatus s);
    static void onDisconnected(natsConnection*, void* closure);
    static void onReconnected(natsConnection* nc, void* closure);
    static void onClosed(natsConnection*, void* closure);
    // Queues s for the status callback (nothing before connectZRQ has succeeded) and gives the
    // queue to it unless another thread is giving it now. The caller holds no lock of the
    // dispatcher, and a call guard unless it is connectZRQ.
    void reportStatus(ZRQStatus s);
    // Gives the queued statuses to the callback, without a lock, until the queue is empty or the
    // dispatcher closes; the calling thread has claimed the delivery.
    void deliverStatuses();
    void applyPendingLimits(natsSubscription* sub);
    void handleIncoming(natsMsg* msg, std::shared_ptr<HandlerEntry>* runHere = nullptr);
    // Hands m (owned) to every matching handler; unhandled requests are answered with ZRQCode_NoHandler.
    void dispatch(ZRQ_Message* m, const std::string& fanoutQueue, bool onDispatcherSubject,
                  std::shared_ptr<HandlerEntry>* runHere = nullptr);
    void countDropped(size_t n, const std::string& module, const std::string& method);

    // --- reply table (ReplyTable.cpp) --------------------------------------------------------
    // A reply for a waiting sender or a buffered multi-part reply: takes m and returns true.
    bool deliverReply(ZRQ_Message* m);
    void handleNoResponders(uint32_t sn);
    void clearPartialLocked(PartialBuffer& b) REQUIRES(waitMutex);
    void erasePartialLocked(std::unordered_map<uint32_t, PartialBuffer>::iterator it) REQUIRES(waitMutex);
    void pruneLocked() REQUIRES(waitMutex);
    // Drops the outstanding requests older than limits.outstandingAgeMs; a pass over the map
    // runs at most every quarter of that age.
    void pruneOutstandingLocked(Clock::time_point now) REQUIRES(waitMutex);

    // --- queue opens (QueueOpens.cpp) --------------------------------------------------------
    void handleOpenAnswer(uint64_t token, natsMsg* msg);
    bool subscribeQueue(const std::string& queue);
    void reportOpen(const PendingOpen& open, OpenQueueStatus result);
    void watchOpens();
};

}  // namespace ZRQ
}  // namespace Ostrel
