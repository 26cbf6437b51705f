#pragma once

#include <memory>

#include "Network/NetworkExport.h"

namespace Ostrel {
namespace Network {

namespace detail {
class WorkerCore;
}

// A pool of IO threads ("IOWorker") on which every socket completion of the sockets made on
// this worker runs. Sockets may run their completions on any of the worker's threads, and two
// completions of one socket (a receive and a send) may run at the same time on two threads.
//
// Destroying the worker closes, silently, every socket still open on it (no completion and no
// disconnect callback runs any more for them), then joins its threads. A socket object may
// outlive its worker; every operation on it then fails.
class NETWORK_API IOWorker {
public:
    // Thread count of a worker, from three numbers (minimum, preferred, maximum):
    //   count = preferred, or the number of CPU cores when preferred is 0;
    //   then at most `maximum` (when maximum is not 0) and at least `minimum`.
    // ThreadNum(n) is (n, n, n): exactly n threads. ThreadNum() is (0, 0, 0) and gives 0,
    // which a worker (and every other user of a ThreadNum) turns into 1.
    // Examples: (1, 4, 8) -> 4; (2, 8, 32) -> 8; (1, 0, 8) -> cores clamped to 1..8.
    class NETWORK_API ThreadNum {
    public:
        ThreadNum() : m_min(0), m_preferred(0), m_max(0) {}
        explicit ThreadNum(unsigned n) : m_min(n), m_preferred(n), m_max(n) {}
        ThreadNum(unsigned minimum, unsigned preferred, unsigned maximum)
            : m_min(minimum), m_preferred(preferred), m_max(maximum) {}

        unsigned getNum() const;
        unsigned getMin() const { return m_min; }
        unsigned getPreferred() const { return m_preferred; }
        unsigned getMax() const { return m_max; }

    private:
        unsigned m_min;
        unsigned m_preferred;
        unsigned m_max;
    };

    // Throws std::system_error when the process has no descriptor left for the worker's poller
    // (or cannot start a thread); sockets made on a worker never fail to be made.
    explicit IOWorker(const ThreadNum& threads = ThreadNum(1));
    ~IOWorker();
    IOWorker(const IOWorker&) = delete;
    IOWorker& operator=(const IOWorker&) = delete;

    // Number of threads running (at least 1).
    unsigned threadCount() const;
    // True when the calling thread is one of this worker's threads.
    bool runningInThisThread() const;

    // For the sockets of this library.
    const std::shared_ptr<detail::WorkerCore>& core() const { return m_core; }

private:
    std::shared_ptr<detail::WorkerCore> m_core;
};

}  // namespace Network
}  // namespace Ostrel
