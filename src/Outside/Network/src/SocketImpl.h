#pragma once

#include <asio.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Network/Socket.h"
#include "WorkerCore.h"

namespace Ostrel {
namespace Network {
namespace detail {

// The state of one socket, shared by its Socket object and by the handlers in flight. Every
// call into the Asio objects happens under `m_lock`; user delegates are called without it,
// through the gate (`m_running`), and are released only after the lock is dropped (releasing
// one may destroy the object that owns the socket).
class SocketImpl : public std::enable_shared_from_this<SocketImpl> {
public:
    static std::shared_ptr<SocketImpl> create(const std::shared_ptr<WorkerCore>& worker,
                                              int netType);
    SocketImpl(const std::shared_ptr<WorkerCore>& worker, int netType);
    ~SocketImpl();

    void attach(Socket* facade);
    // The Socket object is going: close silently and wait for completions on other threads.
    void detach();
    // The worker is going: close silently.
    void closeByWorker();

    bool disconnect();
    bool bind(const NetAddr& address, bool reuseAddress);
    bool getSocketBuffer(unsigned& sendBytes, unsigned& recvBytes);
    bool setSocketBuffer(unsigned sendBytes, unsigned recvBytes);
    bool getSocketTimeout(unsigned& sendMs, unsigned& connectMs);
    bool setSocketTimeout(unsigned sendMs, unsigned connectMs);
    bool asyncAccept(const AcceptCallback& callback);
    bool asyncConnect(const NetAddr& address, const ConnectCallback& callback);
    bool setDisconnectCallback(const DisconnectCallback& callback);
    bool asyncRecv(char* buffer, unsigned length, const RecvCallback& callback);
    bool asyncSend(const char* data, unsigned length, const SendCallback& callback);
    int send(const char* data, unsigned length);
    int handle() const;
    int status() const;
    int netType() const { return m_netType; }
    NetAddr localAddress() const;
    NetAddr remoteAddress() const;

private:
    struct SendEntry {
        const char* data = nullptr;
        size_t length = 0;
        size_t sent = 0;
        std::unique_ptr<char[]> owned;  // copy of a synchronous send's bytes
        SendCallback callback;
        bool sync = false;
        uint64_t id = 0;
    };
    // Delegates and buffers taken out under the lock, released after it.
    struct Trash {
        std::vector<ConnectCallback> connects;
        std::vector<AcceptCallback> accepts;
        std::vector<RecvCallback> recvs;
        std::deque<SendEntry> sends;
        std::vector<DisconnectCallback> disconnects;
    };
    typedef std::unique_lock<std::mutex> Lock;

    bool usableLocked() const;
    bool enterLocked();
    void leave(Lock& lk);
    void waitForOthersLocked(Lock& lk);
    void closeLocked(Trash& trash);
    void collectLocked(Trash& trash);
    void fireLocked(Lock& lk, const std::string& reason);
    void postFireLocked();
    void fail(const std::string& reason);

    void startConnectLocked(const asio::ip::tcp::endpoint& endpoint);
    void onResolved(const asio::error_code& ec, const asio::ip::tcp::resolver::results_type& r);
    void onConnected(const asio::error_code& ec);
    void onConnectTimer(const asio::error_code& ec);
    void startAcceptLocked();
    void onAccepted(const asio::error_code& ec, const std::shared_ptr<SocketImpl>& peer);
    void onRead(const asio::error_code& ec, size_t count);
    void startWriteLocked();
    void onWrite(const asio::error_code& ec, size_t count);
    void applyBuffersLocked();
    void linkUpLocked();

    std::shared_ptr<WorkerCore> m_worker;  // first: outlives the Asio objects below
    asio::ip::tcp::socket m_socket;
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_timer;  // connect time-out, accept retry
    // Made for a connect by host name only: a socket that never resolves (an accepted one, a
    // connect by address, a server) has no resolver to cancel when it closes.
    std::optional<asio::ip::tcp::resolver> m_resolver;

    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    Socket* m_facade = nullptr;
    const int m_netType;
    int m_status = Socket::StatusIdle;
    bool m_closed = false;   // disconnect(), the Socket object or the worker went
    bool m_failed = false;   // an error closed the link
    bool m_fired = false;    // the disconnect callback was called (or claimed)
    std::string m_failReason;
    std::vector<std::thread::id> m_running;  // threads inside a delegate of this socket

    DisconnectCallback m_disconnectCb;
    ConnectCallback m_connectCb;
    AcceptCallback m_acceptCb;
    bool m_accepting = false;
    RecvCallback m_recvCb;
    char* m_recvBuffer = nullptr;
    bool m_reading = false;

    std::deque<SendEntry> m_sendQueue;
    std::deque<SendEntry> m_sendDone;  // written, completion not yet delivered
    bool m_delivering = false;         // a thread is delivering send completions
    bool m_writing = false;        // an asynchronous write or a direct send is in progress
    bool m_directWriting = false;  // a synchronous send writes on the descriptor right now
    bool m_closeDeferred = false;  // close the descriptor once the direct send is out
    uint64_t m_nextSendId = 0;
    uint64_t m_writtenId = 0;      // id of the last send written completely

    unsigned m_sendTimeoutMs = 10000;
    unsigned m_connectTimeoutMs = 10000;
    unsigned m_sendBufferBytes = 0;  // wanted sizes, applied when the socket opens
    unsigned m_recvBufferBytes = 0;
};

}  // namespace detail
}  // namespace Network
}  // namespace Ostrel
