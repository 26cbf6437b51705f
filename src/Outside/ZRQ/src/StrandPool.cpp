// The strand pool: the threads that run the handlers, each handler's messages one at a time,
// and the inbox reader's turn that they pass among themselves.

#include <pthread.h>

#include <memory>
#include <mutex>
#include <thread>

#include "Base/Log.h"
#include "DispatcherImpl.h"

namespace Ostrel {
namespace ZRQ {

void ZRQ_Dispatcher::Impl::startStrandPool() {
    unsigned n = poolOptions.threads;
    if (n == 0) n = 1;
    if (poolOptions.maxThreads && n > poolOptions.maxThreads) n = poolOptions.maxThreads;
    if (n > 64) n = 64;
    strands.slots = n;
    for (unsigned i = 0; i <= n; ++i) {
        // Each thread holds the state: a thread detached by uninit inside a handler outlives
        // the dispatcher object safely.
        std::shared_ptr<Impl> self = shared_from_this();
        strands.threads.emplace_back([self] {
            Impl* d = self.get();
            d->poolThreadLoop();
        });
    }
}

void ZRQ_Dispatcher::Impl::poolThreadLoop() {
    pthread_setname_np(pthread_self(), "ZRQ_Strand");
    if (!poolOptions.onThreadStart.empty()) poolOptions.onThreadStart();
    StrandPool& p = strands;
    Base::UniqueLock lk(p.mutex);
    for (;;) {
        p.cv.wait(lk.native(), [&p]() REQUIRES(p.mutex) { return p.stop || p.workRunnable() || p.turnFree(); });
        if (p.stop) return;
        std::shared_ptr<HandlerEntry> entry;
        if (p.workRunnable()) {
            StrandPool::Work next = std::move(p.work.front());
            p.work.pop_front();
            ++p.running;
            // One wake-up per event: pass on what is left to another idle thread.
            const bool more = p.workRunnable() || p.turnFree();
            lk.unlock();
            if (more) p.cv.notify_one();
            if (next.entry) {
                runStrand(next.entry);
            } else if (next.task) {
                next.task();
            }
            next = StrandPool::Work();
            lk.lock();
            --p.running;
            continue;
        }
        p.reading = true;
        p.readerThread = std::this_thread::get_id();
        lk.unlock();
        entry = readInbox();
        lk.lock();
        if (!entry) continue;  // the inbox closed; readInbox gave the turn up
        // Running the strand here: readInbox took a slot and gave the turn to another thread.
        lk.unlock();
        runStrand(entry);
        entry.reset();
        lk.lock();
        --p.running;
    }
}

std::shared_ptr<HandlerEntry> ZRQ_Dispatcher::Impl::readInbox() {
    StrandPool& p = strands;
    for (;;) {
        natsStatus s = NATS_INVALID_SUBSCRIPTION;
        natsMsg* msg = nullptr;
        // uninit closes the inbox before it unsubscribes and waits for the reader before it
        // destroys the subscription, so the pointer is good while the flag is set.
        if (p.inboxOpen.load()) s = natsSubscription_NextMsg(&msg, p.inbox, 60000);
        if (s == NATS_TIMEOUT || s == NATS_SLOW_CONSUMER) continue;  // drops are counted by the library
        if (s != NATS_OK) {
            Base::LockGuard lk(p.mutex);
            p.inboxOpen = false;
            p.reading = false;
            p.readerThread = std::thread::id();
            p.readerCv.notify_all();  // uninit waits for the reader
            return nullptr;
        }
        std::shared_ptr<HandlerEntry> entry;
        {
            CallGuard::Scope g(guard);
            if (g.ok) handleIncoming(msg, &entry);
        }
        natsMsg_Destroy(msg);
        if (!entry) continue;
        bool handOver = false;
        {
            Base::LockGuard lk(p.mutex);
            if (p.running < p.slots && !p.stop) {
                ++p.running;
                p.reading = false;
                p.readerThread = std::thread::id();
                handOver = p.turnFree();
            } else {
                // Every slot is taken: the strand waits its turn, and this thread keeps reading.
                p.work.push_back(StrandPool::Work{std::move(entry), nullptr});
                continue;
            }
        }
        // Woken after the lock is let go, so that the next reader does not wake only to wait for it.
        if (handOver) p.cv.notify_one();
        p.readerCv.notify_all();  // no waiter but an uninit that came in between
        return entry;
    }
}

void ZRQ_Dispatcher::Impl::scheduleStrand(const std::shared_ptr<HandlerEntry>& entry) {
    {
        Base::LockGuard lk(strands.mutex);
        if (strands.stop) return;
        strands.work.push_back(StrandPool::Work{entry, nullptr});
        if (strands.running >= strands.slots) return;  // a thread finishing its work takes it
    }
    strands.cv.notify_one();
}

void ZRQ_Dispatcher::Impl::post(std::function<void()> task) {
    {
        Base::LockGuard lk(strands.mutex);
        if (strands.stop) return;
        strands.work.push_back(StrandPool::Work{nullptr, std::move(task)});
        if (strands.running >= strands.slots) return;
    }
    strands.cv.notify_one();
}

void ZRQ_Dispatcher::Impl::stopStrandPool() {
    {
        Base::LockGuard lk(strands.mutex);
        strands.stop = true;
        strands.work.clear();
    }
    strands.cv.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& t : strands.threads) {
        if (!t.joinable()) continue;
        if (t.get_id() == self) {
            t.detach();  // uninit from a handler: this thread leaves when the handler returns
        } else {
            t.join();
        }
    }
    strands.threads.clear();
}

void ZRQ_Dispatcher::Impl::runStrand(const std::shared_ptr<HandlerEntry>& entry) {
    Base::UniqueLock lk(handlerMutex);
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
            CallGuard::Scope g(guard);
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
                if (threw && m->direction_ == ZRQDirection_Request && m->srcDispatcher_ != 0) {
                    std::unique_ptr<ZRQ_Message> r(
                        ZRQ_Message::buildResponse(m, ZRQCode_Internal, ZRQ_Message::errorInfo(ZRQCode_Internal)));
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
    // Let other strands have the threads; come back for the rest.
    lk.unlock();
    scheduleStrand(entry);
}

void ZRQ_Dispatcher::Impl::removeHandlers(const std::function<bool(const HandlerEntry&)>& pred) {
    Base::UniqueLock lk(handlerMutex);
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
    handlerCv.wait(lk.native(), [&] {
        for (auto& h : removed) {
            if (h->running > 0 && h->runningThread != self) return false;
        }
        return true;
    });
}

}  // namespace ZRQ
}  // namespace Ostrel
