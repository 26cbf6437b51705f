// Queue opens: the request to the system service, its answer or time-out, and the queue's
// fan-out subscription once it is open.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "Base/Log.h"
#include "DispatcherImpl.h"

namespace Ostrel {
namespace ZRQ {

// The system service's answer to the open request with this token (or "no responders").
void ZRQ_Dispatcher::Impl::handleOpenAnswer(uint64_t token, natsMsg* msg) {
    PendingOpen open;
    {
        Base::LockGuard lk(waitMutex);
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
    // of it): done on a pool thread, not on the library's delivery thread.
    std::weak_ptr<Impl> weak = shared_from_this();
    post([weak, open] {
        auto self = weak.lock();
        if (!self) return;
        CallGuard::Scope g(self->guard);
        if (!g.ok) return;
        self->reportOpen(open, self->subscribeQueue(open.queue) ? OpenQueue_Opened : OpenQueue_Failed);
    });
}

// Subscribes to the queue's fan-out once; true when it is subscribed.
bool ZRQ_Dispatcher::Impl::subscribeQueue(const std::string& queue) {
    Base::LockGuard lk(connMutex);
    if (!nc) return false;
    // A queue opened a second time (a second initialisation of the owner) keeps its one
    // subscription: a second one would deliver every notice of the queue twice.
    if (queueSubs.count(queue)) return true;
    const std::string subject = subjects.queue(queue);
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, nc, subject.c_str(), &Impl::onMessage, this) != NATS_OK) return false;
    applyPendingLimits(sub);
    watchCompletion(sub);
    subs.push_back(sub);
    queueSubs.insert(queue);
    natsConnection_FlushTimeout(nc, 5000);
    return true;
}

void ZRQ_Dispatcher::Impl::reportOpen(const PendingOpen& open, OpenQueueStatus result) {
    if (open.callback.empty()) return;
    try {
        open.callback(open.queue, result);
    } catch (...) {
        Base::logwarn("ZRQ: a queue-open callback threw\r\n");
    }
}

// The open watchdog: reports opens whose time ran out; sleeps until the earliest deadline.
void ZRQ_Dispatcher::Impl::watchOpens() {
    Base::UniqueLock lk(waitMutex);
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
                CallGuard::Scope g(guard);
                if (g.ok) {
                    for (const PendingOpen& o : expired) reportOpen(o, OpenQueue_TimedOut);
                }
            }
            lk.lock();
            continue;
        }
        if (next == Clock::time_point::max()) {
            openCv.wait(lk.native());
        } else {
            openCv.wait_until(lk.native(), next);
        }
    }
}

bool ZRQ_Dispatcher::openQueue(const std::string& queue, const std::string& accessKey, const OpenQueueCallback& callback,
                               int timeoutMs) {
    Impl& d = *impl_;
    CallGuard::Scope g(d.guard);
    if (!g.ok || !d.nc) return false;
    if (queue.empty() || queue.find_first_of(" \t\r\n*>.") != std::string::npos) return false;
    if (timeoutMs <= 0) timeoutMs = 10000;
    // The request goes out now and nothing waits for it here: its answer comes back on this
    // dispatcher's reply subscription, and the open watchdog reports a time-out. So every open
    // has its own time, and many opens do not queue behind each other on the pool threads.
    ZRQ_Message req;
    req.addMetaData("queue", queue);
    req.addMetaData("accessKey", accessKey);
    req.addMetaData("centreId", std::to_string(d.centre.load()));
    req.addMetaData("dispatcherId", std::to_string(d.id.load()));
    std::string wire;
    if (!req.serializeTo(wire)) return false;
    uint64_t token;
    {
        Base::LockGuard lk(d.waitMutex);
        if (d.waitClosed) return false;
        token = d.nextOpen++;
        PendingOpen& o = d.opens[token];
        o.queue = queue;
        o.callback = callback;
        o.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        d.openCv.notify_all();
    }
    const std::string reply = d.subjects.openAnswerTo(token);
    if (natsConnection_PublishRequest(d.nc, kOpenQueueSubject, reply.c_str(), wire.data(),
                                      static_cast<int>(wire.size())) != NATS_OK) {
        Base::LockGuard lk(d.waitMutex);
        d.opens.erase(token);
        return false;
    }
    return true;
}

}  // namespace ZRQ
}  // namespace Ostrel
