#pragma once

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Base/KeptThread.h"
#include <unordered_map>
#include <vector>

namespace Ostrel {
namespace Network {
namespace detail {

class SocketImpl;

// The io_context of an IOWorker, its threads and the sockets made on it. Each thread keeps the
// core alive while it runs, so the core always outlives the handlers it executes.
class WorkerCore : public std::enable_shared_from_this<WorkerCore> {
public:
    explicit WorkerCore(unsigned threads);
    ~WorkerCore();
    WorkerCore(const WorkerCore&) = delete;
    WorkerCore& operator=(const WorkerCore&) = delete;

    void start();
    // Refuses new sockets, closes the open ones silently, lets the threads finish the work
    // left (aborted operations) and joins them (detaches the calling thread if it is one).
    void shutdown();

    // False when the worker is shut down (the socket must then stay closed).
    bool add(const std::shared_ptr<SocketImpl>& socket);
    void remove(SocketImpl* socket);

    bool inThisWorker() const;
    unsigned threadCount() const { return m_threadCount; }

    asio::io_context& context() { return m_context; }

private:
    void threadMain();

    asio::io_context m_context;
    // Made with the worker: its service opens the descriptors that every socket of the worker
    // shares (the poller and its wake-up). Without descriptors the worker cannot be made (a
    // std::system_error from its constructor), and a socket made later never fails to be made.
    asio::steady_timer m_poller{m_context};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_guard;
    unsigned m_threadCount;
    std::vector<Base::KeptThread> m_threads;

    std::mutex m_lock;
    bool m_stopped = false;
    std::unordered_map<SocketImpl*, std::weak_ptr<SocketImpl>> m_sockets;
};

}  // namespace detail
}  // namespace Network
}  // namespace Ostrel
