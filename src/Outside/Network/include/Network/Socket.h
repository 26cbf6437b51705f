#pragma once

// TCP sockets whose completions run on the threads of an IOWorker.
//
// Completions and the disconnect callback are foundation delegates. The rules:
//  - A completion runs only on success: a connect completion once the link is up, an accept
//    completion for every accepted link, a receive completion with 1 or more bytes, a send
//    completion once every byte of that send was written.
//  - Any error (connect refused or timed out, the peer closing the link, a failed receive or
//    send) closes the link and fires the disconnect callback exactly once, with a reason text.
//    `disconnect()` fires it too (on the calling thread) when it has not fired yet. After it
//    fired nothing else of that socket runs: no completion, no second disconnect callback.
//    When the link failed before a callback was installed, installing one fires it (once).
//  - After `disconnect()` or the destructor returns, no completion or callback of the socket
//    runs any more, and none is still running on another thread (a completion that calls
//    `disconnect()` or destroys its own socket is the one exception: it finishes). So a
//    delegate bound by plain pointer to the socket's owner is safe when the owner disconnects
//    or destroys the socket before it goes. A class that derives from a socket and whose
//    completions touch its own members calls `disconnect()` first in its destructor.
//  - Sends are queued per socket and written in call order; each send's bytes stay together.
//    Their completions run one at a time, in the same order (a receive completion of the same
//    socket may run at the same time on another thread).
//    The synchronous `send` takes its place in the same queue, so it never interleaves with
//    queued sends. A completion's `data` is the caller's buffer, which must stay valid until
//    the completion has run or the socket is closed.
//  - At most one receive is outstanding per socket; a second `async_recv` is refused.
//  - Operations refused (wrong state, closed socket, bad arguments) return false (or -1) and
//    never run their delegate.
//  - A delegate that throws is caught; the exception is logged as an error and dropped.

#include <memory>

#include "Base/Function.h"
#include "Network/IOWorker.h"
#include "Network/NetAddr.h"
#include "Network/NetworkExport.h"

namespace Ostrel {
namespace Network {

class Socket;

namespace detail {
class SocketImpl;
}

// (socket) once the connection is up.
typedef Base::Function1<void, Socket*> ConnectCallback;
// (listening socket, accepted socket): the accepted socket is a new heap object that the
// callback owns from then on (delete it, or wrap it in a shared pointer).
typedef Base::Function2<void, Socket*, Socket*> AcceptCallback;
// (socket, data, count): for a receive, data is the caller's buffer and count the bytes
// written into it (above 0); for a send, data is the sent buffer and count its length.
typedef Base::Function3<void, Socket*, const char*, int> RecvCallback;
typedef Base::Function3<void, Socket*, const char*, int> SendCallback;
// (socket, reason text).
typedef Base::Function2<void, Socket*, const char*> DisconnectCallback;

class NETWORK_API Socket {
public:
    enum Status {
        StatusIdle = 0,        // made, not connected or listening
        StatusConnecting = 1,  // async_connect in progress
        StatusConnected = 2,   // link up
        StatusListening = 3,   // bound and listening (servers)
        StatusBroken = 4,      // failed; the disconnect callback fired or is pending
        StatusClosed = 5       // disconnect() called, or the worker went
    };
    enum NetType { NetTypeTcpClient = 0, NetTypeTcpServer = 1, NetTypeTcpAccepted = 2 };

    virtual ~Socket();

    // Closes the link or the listening socket; fires the disconnect callback if it has not
    // fired yet (reason "disconnected locally"). Waits until no completion of this socket runs
    // on another thread. False when it was already closed.
    virtual bool disconnect();
    // Servers: opens, binds and listens on the address (empty host: every address; port 0: a
    // free port, see getMyAddr). reuseAddress sets SO_REUSEADDR. False on failure.
    virtual bool bind(const NetAddr& address, bool reuseAddress);
    // Kernel send and receive buffer sizes in bytes.
    virtual bool getSocketBuffer(unsigned& sendBytes, unsigned& recvBytes);
    // Sets them; before the socket is open the sizes are kept and applied when it opens.
    virtual bool setSocketBuffer(unsigned sendBytes, unsigned recvBytes);
    // Time-outs in ms: sendMs bounds the synchronous send (default 10000); connectMs bounds
    // async_connect (default 10000). 0 leaves a value unchanged.
    virtual bool getSocketTimeout(unsigned& sendMs, unsigned& connectMs);
    virtual bool setSocketTimeout(unsigned sendMs, unsigned connectMs);
    // Servers, once bound: calls the callback for every accepted link until the socket closes.
    virtual bool async_accept(const AcceptCallback& callback);
    // Clients: connects to the address (numeric or a host name). The completion runs once the
    // link is up; a failure fires the disconnect callback instead.
    virtual bool async_connect(const NetAddr& address, const ConnectCallback& callback);
    // Installs (or, with an empty delegate, removes) the disconnect callback.
    virtual bool setDisconnectCallback(const DisconnectCallback& callback);
    // Reads up to length bytes (length above 0) into buffer.
    virtual bool async_recv(char* buffer, unsigned length, const RecvCallback& callback);
    // Queues length bytes (length above 0) for sending; the data is not copied.
    virtual bool async_send(const char* data, unsigned length, const SendCallback& callback);
    // Sends the whole buffer, behind the sends already queued. Returns length, or -1 when the
    // socket is not connected or the send failed (the link is then closed as failed). On a
    // thread of the socket's worker it returns once the bytes are queued (copied) if other
    // sends are in flight, since waiting there could stall the worker; elsewhere it returns
    // once the bytes are written, or fails after the send time-out.
    virtual int send(const char* data, unsigned length);
    // The native descriptor, or -1.
    virtual int getHandle() const;
    virtual int getStatus() const;
    virtual int getNetType() const;
    // Local and peer addresses (numeric host); an empty address when unknown.
    virtual NetAddr getMyAddr() const;
    virtual NetAddr getOhterAddr() const;

protected:
    Socket(IOWorker& worker, NetType type);

private:
    friend class detail::SocketImpl;
    // An accepted link.
    explicit Socket(const std::shared_ptr<detail::SocketImpl>& impl);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    std::shared_ptr<detail::SocketImpl> m_impl;
};

// A connecting TCP socket.
class NETWORK_API TCPClient : public Socket {
public:
    explicit TCPClient(IOWorker& worker);
    ~TCPClient() override;
};

// A listening TCP socket. The address given here is used by bind() when bind is called with
// an empty address.
class NETWORK_API TCPServer : public Socket {
public:
    TCPServer(IOWorker& worker, const NetAddr& address);
    ~TCPServer() override;

    bool bind(const NetAddr& address, bool reuseAddress) override;

private:
    NetAddr m_address;
};

}  // namespace Network
}  // namespace Ostrel
