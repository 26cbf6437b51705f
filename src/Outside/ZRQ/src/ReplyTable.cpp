// The reply table: synchronous senders waiting for their reply (and the cancels that cut their
// wait), multi-part replies buffered until their reader asks, and asynchronous requests whose
// "no responders" becomes a reply.

#include <memory>
#include <mutex>

#include "Base/Log.h"
#include "DispatcherImpl.h"
#include "RouteKeys.h"

namespace Ostrel {
namespace ZRQ {

bool ZRQ_Dispatcher::Impl::deliverReply(ZRQ_Message* m) {
    Base::LockGuard lk(waitMutex);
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

void ZRQ_Dispatcher::Impl::clearPartialLocked(PartialBuffer& b) {
    for (ZRQ_Message* m : b.parts) delete m;
    b.parts.clear();
    partialTotal -= b.bytes;
    b.bytes = 0;
}

void ZRQ_Dispatcher::Impl::erasePartialLocked(std::unordered_map<uint32_t, PartialBuffer>::iterator it) {
    clearPartialLocked(it->second);
    partials.erase(it);
}

void ZRQ_Dispatcher::Impl::handleNoResponders(uint32_t sn) {
    ZRQ_Message* reply = nullptr;
    {
        Base::LockGuard lk(waitMutex);
        auto w = waiters.find(sn);
        if (w != waiters.end() && w->second->reply == nullptr) {
            ZRQ_Message* r = new ZRQ_Message();
            r->serial_ = sn;
            r->direction_ = ZRQDirection_Reply;
            r->addMetaData(ZRQ_ErrorCodeKey, std::to_string(static_cast<int>(ZRQCode_NoResponders)));
            w->second->reply = r;
            w->second->cv.notify_one();
            return;
        }
        auto o = outstanding.find(sn);
        if (o == outstanding.end()) return;
        reply = new ZRQ_Message();
        reply->serial_ = sn;
        reply->direction_ = ZRQDirection_Reply;
        reply->queue_ = o->second.queue;
        reply->dstDispatcher_ = id.load();
        reply->addMetaData(kDstModule, o->second.srcModule);
        reply->addMetaData(kDstMethod, o->second.srcMethod);
        reply->addMetaData(kSrcModule, o->second.dstModule);
        reply->addMetaData(kSrcMethod, o->second.dstMethod);
        reply->addMetaData(ZRQ_ErrorCodeKey, std::to_string(static_cast<int>(ZRQCode_NoResponders)));
        outstanding.erase(o);
    }
    dispatch(reply, std::string(), true);
}

void ZRQ_Dispatcher::Impl::pruneLocked() {
    const auto now = Clock::now();
    for (auto it = partials.begin(); it != partials.end();) {
        if (now - it->second.touched > std::chrono::minutes(5) && !waiters.count(it->first) && !it->second.reader) {
            clearPartialLocked(it->second);
            it = partials.erase(it);
        } else {
            ++it;
        }
    }
    pruneOutstandingLocked(now);
}

void ZRQ_Dispatcher::Impl::pruneOutstandingLocked(Clock::time_point now) {
    // A pass at most every quarter of the age: an entry goes at most 1.25 ages after it was
    // sent, and a pass's scan is shared by every request sent since the one before.
    const auto age = std::chrono::milliseconds(limits.outstandingAgeMs);
    if (outstanding.empty() || now - lastOutstandingPrune < age / 4) return;
    lastOutstandingPrune = now;
    for (auto it = outstanding.begin(); it != outstanding.end();) {
        if (now - it->second.sent >= age) {
            it = outstanding.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- Cancels of synchronous sends ----------------------------------------------------------------

// Its lock comes before the waitMutex of the dispatcher a send waits on (DispatcherImpl.h).
struct ZRQ_SendCancel::State {
    mutable Base::AnnotatedMutex lock;
    bool cancelled GUARDED_BY(lock) = false;
    // The send waiting with it now: its dispatcher's state and its waiter (null when none).
    ZRQ_Dispatcher::Impl* impl GUARDED_BY(lock) = nullptr;
    Waiter* waiter GUARDED_BY(lock) = nullptr;
};

ZRQ_SendCancel::ZRQ_SendCancel() : state_(new State()) {}
ZRQ_SendCancel::~ZRQ_SendCancel() {}

void ZRQ_SendCancel::cancel() {
    Base::LockGuard lk(state_->lock);
    state_->cancelled = true;
    // The send clears these under this lock before it returns: its waiter and its dispatcher's
    // state are there while they are set.
    if (!state_->waiter) return;
    Base::LockGuard w(state_->impl->waitMutex);
    state_->waiter->cancelled = true;
    state_->waiter->cv.notify_one();
}

bool ZRQ_SendCancel::cancelled() const {
    Base::LockGuard lk(state_->lock);
    return state_->cancelled;
}

namespace {

// A send's registration with its cancel, for as long as the send runs; made and undone with
// no lock of the dispatcher held.
class CancelScope {
public:
    CancelScope(ZRQ_SendCancel::State* state, ZRQ_Dispatcher::Impl* impl, Waiter* waiter) : m_state(state) {
        if (!m_state) return;
        Base::LockGuard lk(m_state->lock);
        if (m_state->cancelled) {
            m_refused = true;
            return;
        }
        m_state->impl = impl;
        m_state->waiter = waiter;
    }
    ~CancelScope() {
        if (!m_state || m_refused) return;
        Base::LockGuard lk(m_state->lock);
        m_state->impl = nullptr;
        m_state->waiter = nullptr;
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    // Cancelled before the send began: nothing is sent.
    bool refused() const { return m_refused; }

private:
    ZRQ_SendCancel::State* const m_state;
    bool m_refused = false;
};

}  // namespace

bool ZRQ_Dispatcher::sendMsg(const std::string& queue, ZRQ_Message* request, ZRQ_Message*& reply, int timeoutMs) {
    return send(queue, request, reply, timeoutMs, nullptr);
}

bool ZRQ_Dispatcher::sendMsg(const std::string& queue, ZRQ_Message* request, ZRQ_Message*& reply, int timeoutMs,
                             ZRQ_SendCancel& cancel) {
    return send(queue, request, reply, timeoutMs, &cancel);
}

bool ZRQ_Dispatcher::send(const std::string& queue, ZRQ_Message* request, ZRQ_Message*& reply, int timeoutMs,
                          ZRQ_SendCancel* cancel) {
    reply = nullptr;
    std::unique_ptr<ZRQ_Message> req(request);
    Impl& d = *impl_;
    if (!req || req->direction_ != ZRQDirection_Request) return false;
    CallGuard::Scope g(d.guard);
    if (!g.ok || !d.nc) return false;
    if (req->dstDispatcher_ == 0) return false;  // a synchronous request needs a dispatcher
    Waiter w;
    // Undone after the wait's lock below is let go (declared before it).
    const CancelScope registered(cancel ? cancel->state_.get() : nullptr, &d, &w);
    if (registered.refused()) return false;
    const uint32_t sn = req->serial_;
    {
        Base::LockGuard lk(d.waitMutex);
        if (d.waitClosed || w.cancelled) return false;
        d.waiters[sn] = &w;
    }
    int code = 0;
    bool sent = d.publish(*req, queue, false, code);
    Base::UniqueLock lk(d.waitMutex);
    if (sent) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
        w.cv.wait_until(lk.native(), deadline, [&]() REQUIRES(d.waitMutex) {
            return w.reply != nullptr || d.waitClosed || w.cancelled;
        });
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

bool ZRQ_Dispatcher::getResponseByPartial(ZRQ_PartialResponseCheckComplete& check, ZRQ_Message*& reply, int timeoutMs) {
    reply = nullptr;
    Impl& d = *impl_;
    const uint32_t sn = check.getMessageSN();
    Base::UniqueLock lk(d.waitMutex);
    if (d.waitClosed) return false;
    auto it = d.partials.find(sn);
    if (it == d.partials.end()) return false;  // no multi-part reply in progress for this serial
    if (it->second.reader) return false;       // another thread already waits for this reply
    std::condition_variable cv;
    it->second.reader = &cv;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    cv.wait_until(lk.native(), deadline, [&]() REQUIRES(d.waitMutex) {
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

}  // namespace ZRQ
}  // namespace Ostrel
