/*
 * Implements the sockets in two layers: Socket and its subclasses forward to a shared SocketImpl,
 * which keeps the asio objects, the queues and the state under one lock. Asio handlers hold a
 * reference to that state, take the lock, check that the socket is still usable, and run the
 * user's delegate unlocked between enterLocked() and leave(). Errors go through fail(), which
 * closes the link and fires or posts the disconnect callback. disconnect() and detach() serve the
 * owner and wait for delegates on other threads; closeByWorker() serves the worker's shutdown and
 * does not wait.
 */
#include "Network/Socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include "Base/Log.h"
#include "SocketImpl.h"

namespace Ostrel {
namespace Network {

namespace {

// Exceptions must stop here so that the caller goes on to leave(). Otherwise the thread would stay
// listed in m_running and a disconnect() on another thread would wait forever.
template <class F, class... A>
void safeCall(const F& f, A... a) {
    try {
        f(a...);
    } catch (const std::exception& e) {
        Base::logerror("Network: a socket callback threw: %s", e.what());
    } catch (...) {
        Base::logerror("Network: a socket callback threw an unknown exception");
    }
}

NetAddr toNetAddr(const asio::ip::tcp::endpoint& ep) {
    return NetAddr(ep.address().to_string(), ep.port());
}

// Writes all bytes on a descriptor, waiting for room at most timeoutMs in total.
bool writeAll(int fd, const char* data, size_t length, unsigned timeoutMs, std::string& error) {
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (length > 0) {
        // MSG_DONTWAIT keeps the call from blocking whatever mode the descriptor is in, so waiting
        // happens in poll alone, where it can be bounded. MSG_NOSIGNAL turns a broken link into an
        // error code.
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - Clock::now())
                                 .count();
            // The deadline is set once and partial progress does not extend it. It is tested just
            // when the kernel buffer is full, so bytes that fit at once are written without
            // looking at the clock.
            if (left <= 0) {
                error = "send timed out";
                return false;
            }
            pollfd p;
            p.fd = fd;
            p.events = POLLOUT;
            p.revents = 0;
            int r = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (r < 0 && errno != EINTR) {
                error = std::string("send failed: ") + std::strerror(errno);
                return false;
            }
            // Room, a time-out, a hang-up and a signal all lead back to the top, where the next
            // send and the deadline test decide what happened.
            continue;
        }
        error = std::string("send failed: ") + (n == 0 ? "nothing written" : std::strerror(errno));
        return false;
    }
    return true;
}

// Errors that spoil one accept but leave the listening socket usable. onAccepted() retries after
// these and fails the server on others.
bool transientAcceptError(const asio::error_code& ec) {
    if (ec.category() != asio::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EINTR:
        case EAGAIN:
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace detail {

// Registration needs a shared pointer to the object, which does not exist yet inside the
// constructor, hence this factory. When the worker has already shut down, add() refuses and the
// socket starts its life closed, so calls such as asyncConnect() return false.
std::shared_ptr<SocketImpl> SocketImpl::create(const std::shared_ptr<WorkerCore>& worker,
                                               int netType) {
    std::shared_ptr<SocketImpl> s = std::make_shared<SocketImpl>(worker, netType);
    // Accepted sockets join the worker once the accept has completed.
    if (netType != Socket::NetTypeTcpAccepted && !worker->add(s)) {
        s->m_closed = true;
        s->m_status = Socket::StatusClosed;
    }
    return s;
}

SocketImpl::SocketImpl(const std::shared_ptr<WorkerCore>& worker, int netType)
    : m_worker(worker),
      m_socket(worker->context()),
      m_acceptor(worker->context()),
      m_timer(worker->context()),
      m_netType(netType) {}

// An accepted peer whose accept never completed was not added; erasing a missing key does nothing.
SocketImpl::~SocketImpl() { m_worker->remove(this); }

void SocketImpl::attach(Socket* facade) {
    Lock lk(m_lock);
    m_facade = facade;
}

// The suffix Locked marks methods that must be entered with m_lock held.
bool SocketImpl::usableLocked() const { return !m_closed && !m_failed; }

// Lists this thread as being inside a delegate so that disconnect() and detach() can wait for it.
// A true result must be paired with leave(); after false the delegate must not run.
bool SocketImpl::enterLocked() {
    if (m_closed || m_failed || !m_facade) return false;
    m_running.push_back(std::this_thread::get_id());
    return true;
}

// Returns with the lock held. It removes a single entry of this thread, since entries can nest: a
// receive delegate that calls disconnect() gets a second one from fireLocked(), and the outer
// entry has to stay until its own leave().
void SocketImpl::leave(Lock& lk) {
    if (!lk.owns_lock()) lk.lock();
    const std::thread::id me = std::this_thread::get_id();
    for (size_t i = 0; i < m_running.size(); ++i) {
        if (m_running[i] == me) {
            m_running.erase(m_running.begin() + static_cast<long>(i));
            break;
        }
    }
    m_cond.notify_all();
}

// The calling thread's own entries are skipped, or a delegate closing its own socket would wait
// for itself. The wait releases the lock, which the other threads need to get through leave().
void SocketImpl::waitForOthersLocked(Lock& lk) {
    const std::thread::id me = std::this_thread::get_id();
    m_cond.wait(lk, [&] {
        for (const std::thread::id& t : m_running)
            if (t != me) return false;
        return true;
    });
}

// Moves the delegates and queued sends into the caller's Trash, which is declared before the lock
// and so destroyed after the unlock. Dropping a delegate can run the destructor of whatever it
// holds, and that code may call into this socket again. The disconnect callback is not taken,
// because it may still have to fire.
void SocketImpl::collectLocked(Trash& trash) {
    trash.connects.push_back(std::move(m_connectCb));
    trash.accepts.push_back(std::move(m_acceptCb));
    trash.recvs.push_back(std::move(m_recvCb));
    for (SendEntry& e : m_sendQueue) trash.sends.push_back(std::move(e));
    m_sendQueue.clear();
    // These sends were written but their completions have not run, and now they will not: the loop
    // in onWrite() finds the list empty and ends.
    for (SendEntry& e : m_sendDone) trash.sends.push_back(std::move(e));
    m_sendDone.clear();
    m_writing = false;
    m_reading = false;
    m_recvBuffer = nullptr;
    m_accepting = false;
}

// Callers set m_closed or m_failed first. The aborted operations still call their handlers later,
// and it is those flags that make the handlers return without touching anything.
void SocketImpl::closeLocked(Trash& trash) {
    asio::error_code ec;
    m_timer.cancel();
    if (m_resolver) m_resolver->cancel();
    if (m_acceptor.is_open()) m_acceptor.close(ec);
    if (m_socket.is_open()) {
        if (m_directWriting) {
            // A synchronous send is writing on the descriptor without the lock: wake it with a
            // shutdown and close the descriptor once it is out, so that its number cannot be
            // reused under it.
            ::shutdown(m_socket.native_handle(), SHUT_RDWR);
            m_socket.cancel(ec);
            m_closeDeferred = true;
        } else {
            m_socket.close(ec);
        }
    }
    collectLocked(trash);
}

// m_fired is set before the lock is released, so no other path can fire a second time. The
// delegate gets copies of the callback and the text, because it may replace the callback or
// destroy the facade while it runs.
void SocketImpl::fireLocked(Lock& lk, const std::string& reason) {
    m_fired = true;
    DisconnectCallback cb = m_disconnectCb;
    Socket* facade = m_facade;
    std::string text = reason;
    // enterLocked() would refuse here, as the socket is already closed or failed, so the entry is
    // added by hand.
    m_running.push_back(std::this_thread::get_id());
    lk.unlock();
    safeCall(cb, facade, text.c_str());
    // The copy is dropped while this thread is still listed, so a waiting disconnect() does not
    // return as long as the delegate is held here.
    cb.clear();
    leave(lk);
}

// The conditions are tested again when the handler runs. By then disconnect() may have fired the
// callback itself, or the owner may have removed it.
void SocketImpl::postFireLocked() {
    std::shared_ptr<SocketImpl> self = shared_from_this();
    asio::post(m_worker->context(), [self] {
        Lock lk(self->m_lock);
        if (self->m_closed || self->m_fired || self->m_disconnectCb.empty() || !self->m_facade)
            return;
        self->fireLocked(lk, self->m_failReason);
    });
}

// The common error path; it takes the lock itself, so callers release theirs first. The first
// failure wins: later ones find m_failed set and leave m_failReason alone. On a worker thread the
// callback runs right here. On another thread, for instance in a send() that timed out, it is
// posted to the worker, so it does not run inside the caller's own call.
void SocketImpl::fail(const std::string& reason) {
    Trash trash;
    Lock lk(m_lock);
    if (m_closed || m_failed) return;
    m_failed = true;
    m_status = Socket::StatusBroken;
    m_failReason = reason;
    closeLocked(trash);
    // Wakes a send() that waits for its queued copy; it sees m_failed and returns -1.
    m_cond.notify_all();
    if (m_fired || m_disconnectCb.empty() || !m_facade) return;  // fired when one is installed
    if (m_worker->inThisWorker())
        fireLocked(lk, reason);
    else
        postFireLocked();
}

// The order matters: setting m_closed stops new delegates from starting, the wait lets those on
// other threads finish, and the disconnect callback comes after that, on the calling thread.
bool SocketImpl::disconnect() {
    Trash trash;
    Lock lk(m_lock);
    if (m_closed) return false;
    m_closed = true;
    if (!m_failed && m_socket.is_open() && !m_directWriting) {
        // Let the peer read what was sent before the close: send the FIN first and drop what
        // it sent us, so that the close does not reset the link.
        asio::error_code ec;
        m_socket.shutdown(asio::socket_base::shutdown_send, ec);
        char scratch[16384];
        // At most 64 reads of 16384 bytes, 1 MiB in all, so a peer that keeps sending cannot hold
        // this thread and the lock here indefinitely. The loop ends early once nothing is waiting.
        for (int i = 0; i < 64; ++i) {
            ssize_t n = ::recv(m_socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
            if (n <= 0) break;
        }
    }
    closeLocked(trash);
    m_status = Socket::StatusClosed;
    m_cond.notify_all();
    waitForOthersLocked(lk);
    // A failure whose callback was still pending is reported here with its own reason. The handler
    // posted for it then sees m_closed and does nothing.
    if (!m_fired && !m_disconnectCb.empty() && m_facade)
        fireLocked(lk, m_failed ? m_failReason : std::string("disconnected locally"));
    return true;
}

// Called when the facade is destroyed. Unlike disconnect() it discards the disconnect callback
// without firing it. The facade pointer is cleared and the wait done even on a closed socket,
// because closeByWorker() may have closed it while a delegate was still running.
void SocketImpl::detach() {
    Trash trash;
    Lock lk(m_lock);
    if (!m_closed) {
        m_closed = true;
        closeLocked(trash);
        m_status = Socket::StatusClosed;
        m_cond.notify_all();
    }
    m_facade = nullptr;
    trash.disconnects.push_back(std::move(m_disconnectCb));
    waitForOthersLocked(lk);
}

// Neither fires the callback nor waits: WorkerCore::shutdown() joins its threads afterwards, and
// that join lets running delegates finish.
void SocketImpl::closeByWorker() {
    Trash trash;
    Lock lk(m_lock);
    if (m_closed) return;
    m_closed = true;
    closeLocked(trash);
    m_status = Socket::StatusClosed;
    trash.disconnects.push_back(std::move(m_disconnectCb));
    m_cond.notify_all();
}

// A size of 0 means none was requested, so the kernel's default stays. Errors are dropped, so a
// size the kernel refuses does not fail the bind or connect in progress.
void SocketImpl::applyBuffersLocked() {
    asio::error_code ec;
    if (m_socket.is_open()) {
        if (m_sendBufferBytes)
            m_socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(m_sendBufferBytes)), ec);
        if (m_recvBufferBytes)
            m_socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(m_recvBufferBytes)), ec);
    } else if (m_acceptor.is_open()) {
        if (m_sendBufferBytes)
            m_acceptor.set_option(asio::socket_base::send_buffer_size(static_cast<int>(m_sendBufferBytes)), ec);
        if (m_recvBufferBytes)
            m_acceptor.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(m_recvBufferBytes)), ec);
    }
}

void SocketImpl::linkUpLocked() {
    m_status = Socket::StatusConnected;
    asio::error_code ec;
    // Records are written whole; do not hold small commands back.
    m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
    applyBuffersLocked();
}

bool SocketImpl::bind(const NetAddr& address, bool reuseAddress) {
    Lock lk(m_lock);
    if (m_netType != Socket::NetTypeTcpServer || m_status != Socket::StatusIdle || !usableLocked())
        return false;
    if (!address.hasValidPort()) return false;
    asio::error_code ec;
    asio::ip::tcp::endpoint ep;
    const unsigned short port = static_cast<unsigned short>(address.getPort());
    if (address.getHost().empty()) {
        ep = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
    } else {
        asio::ip::address ip = asio::ip::make_address(address.getHost(), ec);
        // Not a numeric address, so the name is looked up synchronously; bind() can block here.
        // The first result is used.
        if (ec) {
            asio::ip::tcp::resolver resolver(m_worker->context());
            asio::ip::tcp::resolver::results_type r =
                resolver.resolve(address.getHost(), std::to_string(port), ec);
            if (ec || r.empty()) return false;
            ep = r.begin()->endpoint();
        } else {
            ep = asio::ip::tcp::endpoint(ip, port);
        }
    }
    m_acceptor.open(ep.protocol(), ec);
    if (ec) return false;
    if (reuseAddress) m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    applyBuffersLocked();
    // Each step runs only while ec is clear, so the first error skips the rest. The acceptor is
    // then closed and the status stays idle, which lets the owner call bind() again with another
    // address.
    if (!ec) m_acceptor.bind(ep, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignored;
        m_acceptor.close(ignored);
        return false;
    }
    m_status = Socket::StatusListening;
    return true;
}

bool SocketImpl::getSocketBuffer(unsigned& sendBytes, unsigned& recvBytes) {
    Lock lk(m_lock);
    asio::error_code ec;
    asio::socket_base::send_buffer_size snd;
    asio::socket_base::receive_buffer_size rcv;
    // An open socket is asked for its real sizes, which can differ from those set: Linux typically
    // reports 131072 after 65536 was requested.
    if (m_socket.is_open()) {
        m_socket.get_option(snd, ec);
        if (!ec) m_socket.get_option(rcv, ec);
    } else if (m_acceptor.is_open()) {
        m_acceptor.get_option(snd, ec);
        if (!ec) m_acceptor.get_option(rcv, ec);
    } else {
        sendBytes = m_sendBufferBytes;
        recvBytes = m_recvBufferBytes;
        return true;
    }
    if (ec) return false;
    sendBytes = static_cast<unsigned>(snd.value());
    recvBytes = static_cast<unsigned>(rcv.value());
    return true;
}

bool SocketImpl::setSocketBuffer(unsigned sendBytes, unsigned recvBytes) {
    Lock lk(m_lock);
    if (m_closed) return false;
    // The socket options take an int; a larger size would not survive the cast in
    // applyBuffersLocked().
    if (sendBytes > INT_MAX || recvBytes > INT_MAX) return false;
    if (sendBytes) m_sendBufferBytes = sendBytes;
    if (recvBytes) m_recvBufferBytes = recvBytes;
    applyBuffersLocked();
    return true;
}

bool SocketImpl::getSocketTimeout(unsigned& sendMs, unsigned& connectMs) {
    Lock lk(m_lock);
    sendMs = m_sendTimeoutMs;
    connectMs = m_connectTimeoutMs;
    return true;
}

// A new connect time-out counts from the next asyncConnect(), as a running timer keeps its old
// expiry. A send() reads its time-out when it starts.
bool SocketImpl::setSocketTimeout(unsigned sendMs, unsigned connectMs) {
    Lock lk(m_lock);
    if (sendMs) m_sendTimeoutMs = sendMs;
    if (connectMs) m_connectTimeoutMs = connectMs;
    return true;
}

bool SocketImpl::asyncAccept(const AcceptCallback& callback) {
    Trash trash;
    Lock lk(m_lock);
    if (m_netType != Socket::NetTypeTcpServer || m_status != Socket::StatusListening ||
        !usableLocked() || m_accepting || callback.empty())
        return false;
    trash.accepts.push_back(std::move(m_acceptCb));
    m_acceptCb = callback;
    // Stays set until the socket closes or fails, so a second asyncAccept() is refused and
    // handlers can tell that accepting is still wanted.
    m_accepting = true;
    startAcceptLocked();
    return true;
}

// A fresh peer is made for each accept as the place where the link lands. The handler owns it, so
// an aborted accept frees the peer together with the handler.
void SocketImpl::startAcceptLocked() {
    std::shared_ptr<SocketImpl> peer = SocketImpl::create(m_worker, Socket::NetTypeTcpAccepted);
    std::shared_ptr<SocketImpl> self = shared_from_this();
    m_acceptor.async_accept(peer->m_socket, [self, peer](const asio::error_code& ec) {
        self->onAccepted(ec, peer);
    });
}

void SocketImpl::onAccepted(const asio::error_code& ec, const std::shared_ptr<SocketImpl>& peer) {
    AcceptCallback cb;
    Lock lk(m_lock);
    if (m_closed || m_failed || !m_accepting) return;
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        if (transientAcceptError(ec)) {
            // Out of descriptors or a link aborted before accept: try again shortly rather
            // than spin.
            std::shared_ptr<SocketImpl> self = shared_from_this();
            m_timer.expires_after(std::chrono::milliseconds(100));
            m_timer.async_wait([self](const asio::error_code& e) {
                if (e) return;
                Lock l(self->m_lock);
                if (self->m_closed || self->m_failed || !self->m_accepting) return;
                self->startAcceptLocked();
            });
            return;
        }
        std::string reason = "accept failed: " + ec.message();
        // fail() locks m_lock itself; calling it with the lock held would deadlock. The other
        // handlers release it for the same reason.
        lk.unlock();
        fail(reason);
        return;
    }
    // The next accept starts before the callback runs, so a slow callback does not hold up further
    // links. With several worker threads, accept callbacks of one server can therefore overlap,
    // which is why the callback is copied and not moved.
    startAcceptLocked();
    cb = m_acceptCb;
    if (!enterLocked()) return;
    Socket* facade = m_facade;
    lk.unlock();

    Socket* accepted = nullptr;
    // add() refuses once the worker is shutting down. The peer is then closed with its last
    // reference and the callback is not called.
    if (m_worker->add(peer)) {
        {
            Lock pl(peer->m_lock);
            peer->linkUpLocked();
        }
        accepted = new Socket(peer);
    }
    if (accepted) safeCall(cb, facade, accepted);
    cb.clear();
    leave(lk);
}

bool SocketImpl::asyncConnect(const NetAddr& address, const ConnectCallback& callback) {
    Lock lk(m_lock);
    if (m_netType != Socket::NetTypeTcpClient || m_status != Socket::StatusIdle || !usableLocked())
        return false;
    if (address.getHost().empty() || address.getPort() <= 0 || address.getPort() > 65535)
        return false;
    m_connectCb = callback;
    m_status = Socket::StatusConnecting;
    std::shared_ptr<SocketImpl> self = shared_from_this();
    asio::error_code ec;
    asio::ip::address ip = asio::ip::make_address(address.getHost(), ec);
    if (!ec) {
        startConnectLocked(asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(address.getPort())));
    } else {
        m_resolver.emplace(m_worker->context());
        m_resolver->async_resolve(
            address.getHost(), std::to_string(address.getPort()),
            [self](const asio::error_code& e, const asio::ip::tcp::resolver::results_type& r) {
                self->onResolved(e, r);
            });
    }
    // One timer covers lookup and connect together: with 10000 ms, a lookup of 4 seconds leaves 6
    // for the connect. The lock is still held, so a handler of the operation started above cannot
    // get ahead and cancel the timer before it is armed.
    m_timer.expires_after(std::chrono::milliseconds(m_connectTimeoutMs));
    m_timer.async_wait([self](const asio::error_code& e) { self->onConnectTimer(e); });
    return true;
}

void SocketImpl::startConnectLocked(const asio::ip::tcp::endpoint& endpoint) {
    asio::error_code ec;
    m_socket.open(endpoint.protocol(), ec);
    if (ec) {
        std::shared_ptr<SocketImpl> self = shared_from_this();
        std::string reason = "connect failed: " + ec.message();
        // Report from a worker thread, as every connect outcome.
        asio::post(m_worker->context(), [self, reason] { self->fail(reason); });
        return;
    }
    // Sizes are applied before the connect because TCP settles its window scale during the
    // handshake.
    applyBuffersLocked();
    std::shared_ptr<SocketImpl> self = shared_from_this();
    m_socket.async_connect(endpoint, [self](const asio::error_code& e) { self->onConnected(e); });
}

void SocketImpl::onResolved(const asio::error_code& ec,
                            const asio::ip::tcp::resolver::results_type& results) {
    Lock lk(m_lock);
    if (m_closed || m_failed || m_status != Socket::StatusConnecting) return;
    if (ec || results.empty()) {
        std::string reason = "connect failed: cannot resolve the host" +
                             (ec ? ": " + ec.message() : std::string());
        lk.unlock();
        fail(reason);
        return;
    }
    // The first IPv4 result is preferred; without one, the first result is used. Just this one
    // address is tried, with no fallback to the others.
    asio::ip::tcp::endpoint chosen = results.begin()->endpoint();
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            chosen = entry.endpoint();
            break;
        }
    }
    startConnectLocked(chosen);
}

void SocketImpl::onConnected(const asio::error_code& ec) {
    ConnectCallback cb;
    Lock lk(m_lock);
    if (m_closed || m_failed) return;
    if (ec) {
        std::string reason = "connect failed: " + ec.message();
        lk.unlock();
        fail(reason);
        return;
    }
    // The timer's handler may already be queued without an error, and then cancelling comes too
    // late. The status test in onConnectTimer() covers that case, since linkUpLocked() changes the
    // status under this same lock.
    m_timer.cancel();
    linkUpLocked();
    cb = std::move(m_connectCb);
    if (!enterLocked()) return;
    Socket* facade = m_facade;
    lk.unlock();
    safeCall(cb, facade);
    cb.clear();
    leave(lk);
}

void SocketImpl::onConnectTimer(const asio::error_code& ec) {
    if (ec) return;
    {
        Lock lk(m_lock);
        if (m_closed || m_failed || m_status != Socket::StatusConnecting) return;
    }
    fail("connect timed out");
}

bool SocketImpl::setDisconnectCallback(const DisconnectCallback& callback) {
    Trash trash;
    Lock lk(m_lock);
    if (m_closed) return false;
    // The old delegate goes to the trash, which is emptied after the lock is released.
    trash.disconnects.push_back(std::move(m_disconnectCb));
    m_disconnectCb = callback;
    // A failure that found no callback is reported now, from a worker thread and not from inside
    // this call. If callbacks are swapped quickly, two posts can be pending; m_fired lets just one
    // of them fire.
    if (m_failed && !m_fired && !m_disconnectCb.empty() && m_facade) postFireLocked();
    return true;
}

bool SocketImpl::asyncRecv(char* buffer, unsigned length, const RecvCallback& callback) {
    Lock lk(m_lock);
    if (!buffer || length == 0 || !usableLocked() || m_status != Socket::StatusConnected ||
        m_reading)
        return false;
    // The completion reports its count as an int, so a longer buffer is used only up to INT_MAX.
    if (length > INT_MAX) length = INT_MAX;
    m_reading = true;
    m_recvCb = callback;
    m_recvBuffer = buffer;
    std::shared_ptr<SocketImpl> self = shared_from_this();
    m_socket.async_read_some(asio::buffer(buffer, length),
                             [self](const asio::error_code& ec, size_t n) { self->onRead(ec, n); });
    return true;
}

void SocketImpl::onRead(const asio::error_code& ec, size_t count) {
    RecvCallback cb;
    Lock lk(m_lock);
    if (m_closed || m_failed) return;
    // The receive state is cleared before the delegate runs, so the delegate can start the next
    // asyncRecv() itself, even on the same buffer.
    m_reading = false;
    cb = std::move(m_recvCb);
    char* buffer = m_recvBuffer;
    m_recvBuffer = nullptr;
    if (ec || count == 0) {
        std::string reason = (ec == asio::error::eof || (!ec && count == 0))
                                 ? std::string("connection closed by the peer")
                                 : "receive failed: " + ec.message();
        lk.unlock();
        fail(reason);
        return;
    }
    if (!enterLocked()) return;
    Socket* facade = m_facade;
    lk.unlock();
    safeCall(cb, facade, static_cast<const char*>(buffer), static_cast<int>(count));
    cb.clear();
    leave(lk);
}

bool SocketImpl::asyncSend(const char* data, unsigned length, const SendCallback& callback) {
    Lock lk(m_lock);
    if (!data || length == 0 || length > INT_MAX || !usableLocked() ||
        m_status != Socket::StatusConnected)
        return false;
    SendEntry e;
    e.data = data;
    e.length = length;
    e.callback = callback;
    e.id = ++m_nextSendId;
    m_sendQueue.push_back(std::move(e));
    // m_writing means that someone already owns the write side, either an asynchronous write or a
    // direct send(). That owner starts the next entry when it is done, so here the entry just
    // waits in the queue.
    if (!m_writing) {
        m_writing = true;
        startWriteLocked();
    }
    return true;
}

// Writes the unsent rest of the front entry, and the kernel may take less than offered. If 60 of
// 100 bytes go out, sent becomes 60 and the next round offers 40 bytes from data + 60. The entry
// stays at the front until it is complete, which keeps its bytes together.
void SocketImpl::startWriteLocked() {
    SendEntry& e = m_sendQueue.front();
    std::shared_ptr<SocketImpl> self = shared_from_this();
    m_socket.async_write_some(asio::buffer(e.data + e.sent, e.length - e.sent),
                              [self](const asio::error_code& ec, size_t n) { self->onWrite(ec, n); });
}

void SocketImpl::onWrite(const asio::error_code& ec, size_t count) {
    Lock lk(m_lock);
    // An empty queue means there is no entry this result could belong to.
    if (m_closed || m_failed || m_sendQueue.empty()) return;
    if (ec) {
        std::string reason = "send failed: " + ec.message();
        lk.unlock();
        fail(reason);
        return;
    }
    SendEntry& front = m_sendQueue.front();
    front.sent += count;
    if (front.sent < front.length) {
        startWriteLocked();
        return;
    }
    SendEntry done = std::move(front);
    m_sendQueue.pop_front();
    // Ids are handed out in queue order under the lock, so every queued send up to this id has
    // been written. A waiting send() compares its own id with it.
    m_writtenId = done.id;
    // Keep the link busy while the completion runs.
    if (!m_sendQueue.empty())
        startWriteLocked();
    else
        m_writing = false;
    if (done.sync) {
        m_cond.notify_all();
        return;
    }
    if (done.callback.empty()) return;
    m_sendDone.push_back(std::move(done));
    if (m_delivering) return;  // the delivering thread takes it, in order
    // Completions of one socket's sends run one at a time, in the order of the sends.
    m_delivering = true;
    // The lock is free during each callback, so another thread may append completions meanwhile
    // and this loop picks them up. If a callback closes the socket, the list is emptied and the
    // loop ends.
    while (!m_sendDone.empty() && enterLocked()) {
        SendEntry next = std::move(m_sendDone.front());
        m_sendDone.pop_front();
        Socket* facade = m_facade;
        lk.unlock();
        safeCall(next.callback, facade, next.data, static_cast<int>(next.length));
        next.callback.clear();
        leave(lk);
    }
    m_delivering = false;
}

// With no write in progress the bytes are written on the calling thread; otherwise a copy joins
// the queue and the call waits for its turn. Zero bytes on a connected socket return 0 without
// touching the queue.
int SocketImpl::send(const char* data, unsigned length) {
    if (!data || length > INT_MAX) return -1;
    Lock lk(m_lock);
    if (!usableLocked() || m_status != Socket::StatusConnected) return -1;
    if (length == 0) return 0;
    if (!m_writing) {
        // Nothing queued: write here, directly; sends queued meanwhile wait behind.
        m_writing = true;
        m_directWriting = true;
        // The descriptor and the time-out are read while the lock is held, since the write below
        // runs without it.
        const int fd = m_socket.native_handle();
        const unsigned timeoutMs = m_sendTimeoutMs;
        lk.unlock();
        std::string error;
        const bool ok = writeAll(fd, data, length, timeoutMs, error);
        lk.lock();
        m_directWriting = false;
        // closeLocked() left the descriptor to this thread, which has now stopped using it.
        if (m_closeDeferred) {
            m_closeDeferred = false;
            asio::error_code ec;
            m_socket.close(ec);
        }
        // The socket closed or failed during the write. Bytes the kernel had already taken still
        // count as sent, and closeLocked() has emptied the queue, so there is nothing left to
        // start.
        if (m_closed || m_failed) return ok ? static_cast<int>(length) : -1;
        if (!ok) {
            lk.unlock();
            fail(error);
            return -1;
        }
        // Sends queued during the direct write start now, and m_writing stays set on their behalf.
        if (!m_sendQueue.empty())
            startWriteLocked();
        else
            m_writing = false;
        return static_cast<int>(length);
    }
    // Sends are in flight: queue a copy behind them.
    SendEntry e;
    // The copy is needed because this call can return before the bytes are written, on a worker
    // thread or after a time-out, and the caller may then reuse its buffer. The heap block keeps
    // its address when the entry is moved into the queue.
    e.owned.reset(new char[length]);
    std::memcpy(e.owned.get(), data, length);
    e.data = e.owned.get();
    e.length = length;
    e.sync = true;
    e.id = ++m_nextSendId;
    const uint64_t id = e.id;
    m_sendQueue.push_back(std::move(e));
    // A worker thread must not wait for the worker.
    if (m_worker->inThisWorker()) return static_cast<int>(length);
    const bool finished = m_cond.wait_for(lk, std::chrono::milliseconds(m_sendTimeoutMs), [&] {
        return m_writtenId >= id || m_closed || m_failed;
    });
    // The id is tested before the flags: if the bytes were written, the send succeeded even when
    // the link closed before this thread woke up.
    if (m_writtenId >= id) return static_cast<int>(length);
    // The entry may be partly written and cannot be withdrawn, so the link is failed; the peer
    // would otherwise receive a truncated record followed by other data.
    if (!finished) {
        lk.unlock();
        fail("send timed out");
    }
    return -1;
}

int SocketImpl::handle() const {
    Lock lk(m_lock);
    SocketImpl* self = const_cast<SocketImpl*>(this);  // native_handle() is not const
    if (m_socket.is_open()) return self->m_socket.native_handle();
    if (m_acceptor.is_open()) return self->m_acceptor.native_handle();
    return -1;
}

int SocketImpl::status() const {
    Lock lk(m_lock);
    return m_status;
}

NetAddr SocketImpl::localAddress() const {
    Lock lk(m_lock);
    asio::error_code ec;
    asio::ip::tcp::endpoint ep;
    // A client or accepted link has m_socket open, while a server has just the acceptor.
    if (m_socket.is_open())
        ep = m_socket.local_endpoint(ec);
    else if (m_acceptor.is_open())
        ep = m_acceptor.local_endpoint(ec);
    else
        return NetAddr();
    if (ec) return NetAddr();
    return toNetAddr(ep);
}

NetAddr SocketImpl::remoteAddress() const {
    Lock lk(m_lock);
    if (!m_socket.is_open()) return NetAddr();
    asio::error_code ec;
    // A socket that is still connecting is open but has no peer yet; the query fails and the
    // address stays empty.
    asio::ip::tcp::endpoint ep = m_socket.remote_endpoint(ec);
    if (ec) return NetAddr();
    return toNetAddr(ep);
}

}  // namespace detail

// ---- Socket ------------------------------------------------------------------------------

Socket::Socket(IOWorker& worker, NetType type)
    : m_impl(detail::SocketImpl::create(worker.core(), type)) {
    // Until the facade is attached, enterLocked() refuses to run delegates, as there is no Socket
    // to pass them.
    m_impl->attach(this);
}

Socket::Socket(const std::shared_ptr<detail::SocketImpl>& impl) : m_impl(impl) {
    m_impl->attach(this);
}

Socket::~Socket() {
    // Pending handlers may hold the state beyond this object's life. After detach() they find no
    // facade and return.
    std::shared_ptr<detail::SocketImpl> impl = m_impl;
    impl->detach();
}

// Every operation keeps its own reference to the state: a delegate run from inside it may
// destroy this object.
bool Socket::disconnect() {
    std::shared_ptr<detail::SocketImpl> impl = m_impl;
    return impl->disconnect();
}
// No delegate runs or is dropped inside this call, so the member's own reference is enough.
bool Socket::bind(const NetAddr& address, bool reuseAddress) {
    return m_impl->bind(address, reuseAddress);
}
bool Socket::getSocketBuffer(unsigned& sendBytes, unsigned& recvBytes) {
    return m_impl->getSocketBuffer(sendBytes, recvBytes);
}
bool Socket::setSocketBuffer(unsigned sendBytes, unsigned recvBytes) {
    return m_impl->setSocketBuffer(sendBytes, recvBytes);
}
bool Socket::getSocketTimeout(unsigned& sendMs, unsigned& connectMs) {
    return m_impl->getSocketTimeout(sendMs, connectMs);
}
bool Socket::setSocketTimeout(unsigned sendMs, unsigned connectMs) {
    return m_impl->setSocketTimeout(sendMs, connectMs);
}
bool Socket::async_accept(const AcceptCallback& callback) {
    // The call can drop an earlier delegate on its way out, and the destructor of what that
    // delegate holds might destroy this object.
    std::shared_ptr<detail::SocketImpl> impl = m_impl;
    return impl->asyncAccept(callback);
}
bool Socket::async_connect(const NetAddr& address, const ConnectCallback& callback) {
    std::shared_ptr<detail::SocketImpl> impl = m_impl;
    return impl->asyncConnect(address, callback);
}
bool Socket::setDisconnectCallback(const DisconnectCallback& callback) {
    std::shared_ptr<detail::SocketImpl> impl = m_impl;
    return impl->setDisconnectCallback(callback);
}
bool Socket::async_recv(char* buffer, unsigned length, const RecvCallback& callback) {
    std::shared_ptr<detail::SocketImpl> impl = m_impl;
    return impl->asyncRecv(buffer, length, callback);
}
bool Socket::async_send(const char* data, unsigned length, const SendCallback& callback) {
    std::shared_ptr<detail::SocketImpl> impl = m_impl;
    return impl->asyncSend(data, length, callback);
}
int Socket::send(const char* data, unsigned length) {
    std::shared_ptr<detail::SocketImpl> impl = m_impl;
    return impl->send(data, length);
}
int Socket::getHandle() const { return m_impl->handle(); }
int Socket::getStatus() const { return m_impl->status(); }
int Socket::getNetType() const { return m_impl->netType(); }
NetAddr Socket::getMyAddr() const { return m_impl->localAddress(); }
NetAddr Socket::getOhterAddr() const { return m_impl->remoteAddress(); }

TCPClient::TCPClient(IOWorker& worker) : Socket(worker, NetTypeTcpClient) {}
TCPClient::~TCPClient() {}

TCPServer::TCPServer(IOWorker& worker, const NetAddr& address)
    : Socket(worker, NetTypeTcpServer), m_address(address) {}
TCPServer::~TCPServer() {}

bool TCPServer::bind(const NetAddr& address, bool reuseAddress) {
    // The qualified call is needed; a plain bind() would come back to this override.
    return Socket::bind(address.isEmpty() ? m_address : address, reuseAddress);
}

}  // namespace Network
}  // namespace Ostrel
