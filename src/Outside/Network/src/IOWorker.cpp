/*
 * Runs an asio context on a fixed set of threads and keeps a weak list of the sockets that use it.
 * start() pins the context with a work guard and launches the threads, which stay in threadMain()
 * until the context runs out of work. shutdown() refuses new sockets, closes the listed ones,
 * releases the guard and then joins the threads, in that order. IOWorker starts this core when
 * built and shuts it down when destroyed.
 */
#include "Network/IOWorker.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "Base/Log.h"
#include "SocketImpl.h"
#include "WorkerCore.h"

namespace Ostrel {
namespace Network {

namespace {
// The worker whose thread this is, if any.
thread_local const detail::WorkerCore* t_currentWorker = nullptr;
}  // namespace

// The minimum is applied last, so it wins over a smaller maximum: preferred 8, minimum 6, maximum
// 4 goes from 8 to 4 to 6. With all three at 0 the result is 0, which WorkerCore turns into one
// thread.
unsigned IOWorker::ThreadNum::getNum() const {
    unsigned n = m_preferred;
    if (n == 0) {
        if (m_min == 0 && m_max == 0) return 0;
        n = std::thread::hardware_concurrency();
        if (n == 0) n = 1;
    }
    if (m_max != 0 && n > m_max) n = m_max;
    if (n < m_min) n = m_min;
    return n;
}

namespace detail {

WorkerCore::WorkerCore(unsigned threads)
    : m_context(static_cast<int>(threads == 0 ? 1 : threads)),
      m_threadCount(threads == 0 ? 1 : threads) {}

WorkerCore::~WorkerCore() {
    // Threads are joined or detached by shutdown(); a detached thread holds a reference, so
    // when this runs no thread of the worker is inside the context any more.
    for (Base::KeptThread& t : m_threads)
        if (t.joinable()) t.detach();
}

void WorkerCore::start() {
    m_guard.emplace(asio::make_work_guard(m_context));
    // Each thread's lambda holds this reference, so the core outlives a thread that shutdown() had
    // to detach.
    std::shared_ptr<WorkerCore> self = shared_from_this();
    m_threads.reserve(m_threadCount);
    for (unsigned i = 0; i < m_threadCount; ++i)
        m_threads.emplace_back([self] { self->threadMain(); });
}

void WorkerCore::threadMain() {
    pthread_setname_np(pthread_self(), "IOWorker");
    t_currentWorker = this;
    // An exception leaves run() without stopping the context, so calling run() again carries on
    // with the remaining handlers.
    for (;;) {
        try {
            m_context.run();
            break;
        } catch (const std::exception& e) {
            Base::logerror("IOWorker: a handler threw: %s", e.what());
        } catch (...) {
            Base::logerror("IOWorker: a handler threw an unknown exception");
        }
    }
    t_currentWorker = nullptr;
}

bool WorkerCore::inThisWorker() const { return t_currentWorker == this; }

bool WorkerCore::add(const std::shared_ptr<SocketImpl>& socket) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_stopped) return false;
    m_sockets[socket.get()] = socket;
    return true;
}

void WorkerCore::remove(SocketImpl* socket) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_sockets.erase(socket);
}

void WorkerCore::shutdown() {
    std::vector<std::shared_ptr<SocketImpl>> open;
    {
        // Strong references are collected under the lock but closed and dropped after it, because
        // a socket's destructor calls remove(), which takes the same lock.
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_stopped) return;
        m_stopped = true;
        for (auto& entry : m_sockets)
            if (std::shared_ptr<SocketImpl> s = entry.second.lock()) open.push_back(std::move(s));
    }
    for (std::shared_ptr<SocketImpl>& s : open) s->closeByWorker();
    open.clear();
    // With every socket closed, the only work left is the aborted operations; the threads
    // run them and return.
    m_guard.reset();
    const std::thread::id me = std::this_thread::get_id();
    for (Base::KeptThread& t : m_threads) {
        if (!t.joinable()) continue;
        // When shutdown() runs inside a handler on one of these threads, that thread cannot join
        // itself.
        if (t.get_id() == me)
            t.detach();
        else
            t.join();
    }
}

}  // namespace detail

IOWorker::IOWorker(const ThreadNum& threads)
    : m_core(std::make_shared<detail::WorkerCore>(threads.getNum())) {
    m_core->start();
}

IOWorker::~IOWorker() { m_core->shutdown(); }

unsigned IOWorker::threadCount() const { return m_core->threadCount(); }

bool IOWorker::runningInThisThread() const { return m_core->inThisWorker(); }

}  // namespace Network
}  // namespace Ostrel
