#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "Connection.h"
#include "Listener.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

// A connection over a TCP link to another process: Connect mode dials the peer and shows the
// identity first; Listen mode waits at the manager's listener for the link that shows this
// connection's identity. One receive loop feeds the link's bytes into the receive framing; the
// send path writes the source framing's records to the link one at a time.
class ZRS_TCPConnection : public ZRS_IConnection,
                          public ZRS_Task,
                          public std::enable_shared_from_this<ZRS_TCPConnection> {
public:
    static constexpr uint32_t kRecvRequest = 13140;
    static constexpr uint32_t kRecvRetryMs = 50;
    static constexpr unsigned kSocketBuffer = 1048576;

    ZRS_TCPConnection(ZRS_ISessionManager* manager, const SessionInfo& info);
    ~ZRS_TCPConnection() override;

    KELError open(ZRS_IStreamSession* owner, const std::shared_ptr<ZRS_IMediaFraming>& source,
                  const std::shared_ptr<ZRS_IMediaFraming>& sink, bool useCache) override;
    KELError close() override;
    void sendStatusNotify(unsigned errorCode, const std::string& text) override;

private:
    void identifiedStep(const SocketPtr& socket, const char* leftover, unsigned length);
    void recvLoop(Network::Socket* sock, ZRS_IMediaFraming* framing);
    void onRecv(Network::Socket* socket, int count);
    void sendPath(const char* data, int size);
    void onSent(const char* data, int count);
    void disconnectStep(Network::Socket* socket, const char* reason);
    std::shared_ptr<ZRS_IMediaFraming> recvFraming();
    SocketPtr socket();
    // Drops the link (why: for the log), telling the peer the notice text first when given.
    void dropLink(const char* why, const char* notice);

    // Comes before framingLock_ (the lock order is written in Connection.h).
    Base::AnnotatedMutex sockLock_ ACQUIRED_BEFORE(framingLock_);
    SocketPtr socket_ GUARDED_BY(sockLock_);
    std::shared_ptr<ZRS_IdentiyConnecter> connecter_ GUARDED_BY(sockLock_);
    ReaderHandle reader_ GUARDED_BY(sockLock_) = nullptr;
    bool closed_ GUARDED_BY(sockLock_) = false;
    // closed_, for the receive path to read without the lock.
    std::atomic<bool> linkClosed_{false};
    bool listening_ GUARDED_BY(sockLock_) = false;
    // The receive path's framing: set before the first read, used by one read at a time,
    // dropped by close once no completion or retry of the link can run. These three are written
    // under sockLock_ but read by the completions without it (the link's start and close order
    // them against every completion), so they are not declared guarded.
    std::shared_ptr<ZRS_IMediaFraming> recvFraming_;
    // The same for the send completions: the source they report to, and the reader.
    std::shared_ptr<ZRS_IMediaFraming> sentSource_;
    ReaderHandle sentReader_ = nullptr;
    Network::RecvCallback recvDone_;
    Network::SendCallback sendDone_;
};

}  // namespace ZRS
}  // namespace Ostrel
