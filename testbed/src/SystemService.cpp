/*
 * Answers two request subjects on a NATS server, the hello that hands out a dispatcher id and the
 * queue opening that checks an access key, and builds the queue list as XML. start takes a hold on
 * the NATS library, connects and subscribes; from then on the library's threads run the callbacks,
 * which read the configuration and the per-queue overrides under one mutex. An answer is published
 * at once or, for a delayed queue, passed to a single thread that sends it when due. stop undoes
 * this in a fixed order, because the callbacks and that thread use the connection and the shared
 * state until they have ended.
 */
#include "testbed/SystemService.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZRQ/NatsLibrary.h"
#include "ZRQ/ZRQ.h"

namespace testbed {

using Ostrel::ZRQ::ZRQ_Message;

struct SystemService::Impl {
    std::mutex lock;
    // Shared by the late-answer thread and by stop, which wait for different conditions, so every
    // signal is a notify_all.
    std::condition_variable cv;
    Config config;
    std::set<std::string> refused, ignored;
    std::map<std::string, int> delays;
    unsigned nextId = 10001;
    natsConnection* nc = nullptr;
    natsSubscription* helloSub = nullptr;
    natsSubscription* openSub = nullptr;
    // Subscriptions whose completion callback has not run yet; stop waits for this to reach 0
    // before it destroys them.
    int liveSubs = 0;
    // Raised before a request is parsed, so unreadable and ignored requests count too.
    std::atomic<int> hellos{0}, opens{0};
    // Late answers wait in `due` (by the time each is due, counted from its request's arrival)
    // for the one late-answer thread, so one late queue holds back no other and taking a
    // request never waits for a thread to start.
    struct LateAnswer {
        std::string to, wire;
    };
    std::multimap<std::chrono::steady_clock::time_point, LateAnswer> due;
    std::thread late;
    bool stopping = false;

    // After each wait the loop starts again from the top, so a stop, a spurious wake-up or a newly
    // added earlier answer is noticed. If it sleeps towards an answer due in 500 ms and one due in
    // 200 ms arrives, the next pass finds the new one at begin().
    void sendLateAnswers() {
        std::unique_lock<std::mutex> lk(lock);
        while (!stopping) {
            if (due.empty()) {
                cv.wait(lk);
                continue;
            }
            const auto first = due.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                cv.wait_until(lk, first->first);
                continue;
            }
            // Taken out of the map before the lock is released, so callbacks can add answers while
            // this one is being published.
            const LateAnswer answer = std::move(first->second);
            due.erase(first);
            lk.unlock();
            if (!answer.to.empty())
                natsConnection_Publish(nc, answer.to.c_str(), answer.wire.data(), static_cast<int>(answer.wire.size()));
            lk.lock();
        }
    }

    static void onComplete(void* closure) {
        Impl* self = static_cast<Impl*>(closure);
        std::lock_guard<std::mutex> lk(self->lock);
        --self->liveSubs;
        self->cv.notify_all();
    }

    // A message without a reply subject gets no answer. The length is passed along because the
    // serialized message may contain zero bytes.
    void respond(natsMsg* msg, const ZRQ_Message& answer) {
        const char* reply = natsMsg_GetReply(msg);
        if (!reply || !*reply) return;
        std::string wire;
        answer.serializeTo(wire);
        natsConnection_Publish(nc, reply, wire.data(), static_cast<int>(wire.size()));
    }

    static void onHello(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        Impl* self = static_cast<Impl*>(closure);
        ++self->hellos;
        ZRQ_Message req, answer;
        if (!req.parseFrom(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))) {
            answer.addMetaData(Ostrel::ZRQ::ZRQ_ErrorCodeKey, std::to_string(Ostrel::ZRQ::ZRQCode_BadMessage));
        } else {
            unsigned asked = 0;
            req.getMetaData("dispatcherId", asked);
            unsigned id, centre;
            {
                std::lock_guard<std::mutex> lk(self->lock);
                // An id the client asks for is given back unchanged and leaves the counter alone.
                // With nextId at 10001, two hellos that ask for 0 get 10001 and 10002, and one
                // that asks for 10050 gets 10050.
                id = asked != 0 ? asked : self->nextId++;
                centre = self->config.centreId;
            }
            answer.addMetaData(Ostrel::ZRQ::ZRQ_ErrorCodeKey, std::to_string(Ostrel::ZRQ::ZRQCode_OK));
            answer.addMetaData("dispatcherId", std::to_string(id));
            answer.addMetaData("centreId", std::to_string(centre));
        }
        self->respond(msg, answer);
        // The callback owns the message and must destroy it on every path, but not before respond
        // has read the reply subject from it.
        natsMsg_Destroy(msg);
    }

    static void onOpenQueue(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        Impl* self = static_cast<Impl*>(closure);
        ++self->opens;
        ZRQ_Message req, answer;
        // 1 means refused and stays in place for an unreadable request, an unknown queue, a wrong
        // key or a refused queue; the error code in the answer is OK in all these cases.
        int result = 1;
        int delayMs = 0;
        if (req.parseFrom(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))) {
            std::string queue, key;
            req.getMetaData("queue", queue);
            req.getMetaData("accessKey", key);
            std::lock_guard<std::mutex> lk(self->lock);
            // No answer at all goes out, which leaves the requester waiting. This is tested first,
            // so a queue that is both ignored and refused stays silent.
            if (self->ignored.count(queue)) {
                natsMsg_Destroy(msg);
                return;
            }
            auto it = self->config.queues.find(queue);
            if (it != self->config.queues.end() && it->second == key && !self->refused.count(queue)) result = 0;
            auto d = self->delays.find(queue);
            // The delay applies to acceptances and refusals alike.
            if (d != self->delays.end()) delayMs = d->second;
        }
        answer.addMetaData(Ostrel::ZRQ::ZRQ_ErrorCodeKey, std::to_string(Ostrel::ZRQ::ZRQCode_OK));
        answer.addMetaData("result", std::to_string(result));
        if (delayMs > 0) {
            const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            const char* replyTo = natsMsg_GetReply(msg);
            // The reply subject is copied because the message it points into is destroyed before
            // the late answer is sent.
            LateAnswer late{replyTo ? replyTo : "", std::string()};
            answer.serializeTo(late.wire);
            std::lock_guard<std::mutex> lk(self->lock);
            // Checked under the same lock in which stop sets the flag and takes the thread, so no
            // new thread can start behind its back.
            if (!self->stopping) {
                if (!self->late.joinable()) self->late = std::thread([self] { self->sendLateAnswers(); });
                self->due.emplace(at, std::move(late));
                self->cv.notify_all();
            }
        } else {
            self->respond(msg, answer);
        }
        natsMsg_Destroy(msg);
    }
};

SystemService::SystemService() : impl_(std::make_shared<Impl>()) {}

SystemService::~SystemService() { stop(); }

bool SystemService::start(const std::string& url, const Config& config) {
    Impl& d = *impl_;
    // A running service is not started twice; stop has to come first.
    if (d.nc) return false;
    {
        std::lock_guard<std::mutex> lk(d.lock);
        // Configuration and id counter start afresh, while the refused, ignored and delayed queues
        // and the request counts survive a restart.
        d.config = config;
        d.nextId = config.firstDispatcherId;
        d.stopping = false;
    }
    // The library stays open for this connection while the SDK in the same process closes its
    // own (NatsLibrary.h).
    Ostrel::ZRQ::NatsLibrary::hold();
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) {
        Ostrel::ZRQ::NatsLibrary::release();
        return false;
    }
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetName(opts, "testbed-system-service");
    // Publishes go out at once instead of being gathered in the buffer, which keeps answer times
    // close to the configured delays.
    natsOptions_SetSendAsap(opts, true);
    // A negative limit makes the library try to reconnect for ever, here every 100 ms.
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 100);
    natsStatus s = natsConnection_Connect(&d.nc, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
        d.nc = nullptr;
        Ostrel::ZRQ::NatsLibrary::release();
        return false;
    }
    if (natsConnection_Subscribe(&d.helloSub, d.nc, "zrq.sys.hello", &Impl::onHello, &d) != NATS_OK ||
        natsConnection_Subscribe(&d.openSub, d.nc, "zrq.sys.openQueue", &Impl::onOpenQueue, &d) != NATS_OK) {
        // stop copes with a subscription that is still null, and liveSubs has not been raised yet,
        // so it does not wait for completion callbacks that were never set.
        stop();
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(d.lock);
        // Set before the callbacks are registered, since each one lowers it; in the other order a
        // completion could be overwritten.
        d.liveSubs = 2;
    }
    natsSubscription_SetOnCompleteCB(d.helloSub, &Impl::onComplete, &d);
    natsSubscription_SetOnCompleteCB(d.openSub, &Impl::onComplete, &d);
    // The flush is a round trip to the server, so once it succeeds the server knows both
    // subscriptions and requests sent afterwards reach them.
    return natsConnection_Flush(d.nc) == NATS_OK;
}

void SystemService::stop() {
    Impl& d = *impl_;
    if (!d.nc) return;
    for (natsSubscription* s : {d.helloSub, d.openSub}) {
        if (s) natsSubscription_Unsubscribe(s);
    }
    std::thread late;
    {
        std::lock_guard<std::mutex> lk(d.lock);
        // The flag is set and the thread handed over in one locked step, and the join follows
        // outside the lock, because the thread needs the lock to see the flag and leave.
        d.stopping = true;
        d.cv.notify_all();
        // No callback adds a late answer once stopping is set; those not sent yet are dropped.
        late.swap(d.late);
        d.due.clear();
    }
    if (late.joinable()) late.join();
    // Closed only after the join, as the late-answer thread publishes on this connection.
    natsConnection_Close(d.nc);
    {
        std::unique_lock<std::mutex> lk(d.lock);
        // The completion callbacks take the lock, which wait_for gives up while it sleeps. After
        // five seconds stop goes on regardless.
        d.cv.wait_for(lk, std::chrono::seconds(5), [&] { return d.liveSubs <= 0; });
    }
    for (natsSubscription* s : {d.helloSub, d.openSub}) {
        if (s) natsSubscription_Destroy(s);
    }
    natsConnection_Destroy(d.nc);
    // The null pointer makes a second stop return at once and lets start run again.
    d.nc = nullptr;
    d.helloSub = d.openSub = nullptr;
    Ostrel::ZRQ::NatsLibrary::release();
}

void SystemService::setRefuseQueueOpen(const std::string& queue, bool refuse) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    if (refuse) impl_->refused.insert(queue);
    else impl_->refused.erase(queue);
}

void SystemService::setIgnoreQueueOpen(const std::string& queue, bool ignore) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    if (ignore) impl_->ignored.insert(queue);
    else impl_->ignored.erase(queue);
}

void SystemService::setDelayQueueOpen(const std::string& queue, int delayMs) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    // A delay of 0 or less removes the entry, so the queue is answered directly again.
    if (delayMs > 0) impl_->delays[queue] = delayMs;
    else impl_->delays.erase(queue);
}

unsigned SystemService::centreId() const {
    std::lock_guard<std::mutex> lk(impl_->lock);
    return impl_->config.centreId;
}

int SystemService::helloCount() const { return impl_->hellos.load(); }
int SystemService::openQueueCount() const { return impl_->opens.load(); }

// Works character by character in a single pass, so the ampersands it writes are not escaped
// again: a&b becomes a&amp;b. Apostrophes can stay because the values stand in double quotes.
static std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The queues come out in name order, as the maps are sorted; an empty map leaves an empty section.
std::string queueFileXml(const std::map<std::string, std::string>& systemQueues,
                         const std::map<std::string, std::string>& userQueues) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZRQ>\n  <SystemQueues>\n";
    for (auto& q : systemQueues)
        x += "    <Queue name=\"" + xmlEscape(q.first) + "\" accessKey=\"" + xmlEscape(q.second) + "\"/>\n";
    x += "  </SystemQueues>\n  <UserQueues>\n";
    for (auto& q : userQueues)
        x += "    <Queue name=\"" + xmlEscape(q.first) + "\" accessKey=\"" + xmlEscape(q.second) + "\"/>\n";
    x += "  </UserQueues>\n</ZRQ>\n";
    return x;
}

}  // namespace testbed
