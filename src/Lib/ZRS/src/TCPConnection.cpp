#include "TCPConnection.h"

#include <cstring>

#include "Base/Log.h"
#include "Network/IOWorker.h"
#include "Timings.h"

namespace Ostrel {
namespace ZRS {

using Network::Socket;

ZRS_TCPConnection::ZRS_TCPConnection(ZRS_ISessionManager* manager, const SessionInfo& info)
    : ZRS_IConnection(manager, info), ZRS_Task(manager ? manager->taskManager : nullptr) {}

ZRS_TCPConnection::~ZRS_TCPConnection() { close(); }

SocketPtr ZRS_TCPConnection::socket() {
    Base::LockGuard g(sockLock_);
    return socket_;
}

std::shared_ptr<ZRS_IMediaFraming> ZRS_TCPConnection::recvFraming() {
    Base::LockGuard g(framingLock_);
    return cache_ ? cache_ : sink_;
}

KELError ZRS_TCPConnection::open(ZRS_IStreamSession* owner,
                                 const std::shared_ptr<ZRS_IMediaFraming>& source,
                                 const std::shared_ptr<ZRS_IMediaFraming>& sink, bool useCache) {
    KELError r = ZRS_IConnection::open(owner, source, sink, useCache);
    if (r.code != 0) return r;
    std::weak_ptr<ZRS_TCPConnection> weak = weak_from_this();
    // The completions are made once and shared by every receive and send of the link.
    recvDone_ = Network::RecvCallback([weak](Socket* s, const char*, int n) {
        if (auto self = weak.lock()) self->onRecv(s, n);
    });
    sendDone_ = Network::SendCallback([weak](Socket*, const char* d, int n) {
        if (auto self = weak.lock()) self->onSent(d, n);
    });
    if (source) {
        ReaderHandle h = source->addReader(
            info_.sessionId,
            [weak](ReaderHandle, const char* d, int n, int) {
                if (auto self = weak.lock()) self->sendPath(d, n);
            },
            [weak] {
                // The peer stopped taking the stream while the other targets go on; it is
                // not told (a notice would wait behind what it does not read).
                if (auto self = weak.lock()) self->dropLink("does not take its stream", nullptr);
            });
        Base::LockGuard g(sockLock_);
        reader_ = h;
    }
    IdentifiedFn onIdentified = [weak](const SocketPtr& s, const ZRSIdentiy&, const char* lo,
                                       unsigned len) {
        if (auto self = weak.lock()) self->identifiedStep(s, lo, len);
    };
    if (info_.mode == ZRSConnectionMode_Connect) {
        if (info_.address.empty() || info_.port <= 0 || info_.port > 65535)
            return KELError(-401, "创建链路失败：工作在Connect模式，但地址或端口错误!");
        if (!sessionManager_ || !sessionManager_->ioWorker) return KELError(-401, "new SourceConnectionType err");
        auto connecter =
            std::make_shared<ZRS_IdentiyConnecter>(*sessionManager_->ioWorker, identity(), onIdentified);
        {
            Base::LockGuard g(sockLock_);
            connecter_ = connecter;
            socket_ = connecter;
        }
        connecter->setSocketBuffer(kSocketBuffer, kSocketBuffer);
        // A dial that fails (refused, unreachable, no descriptor left) times the link out at
        // once rather than after the link time-out; the identified step installs the link's
        // own callback once it is up.
        connecter->setDisconnectCallback(Network::DisconnectCallback([weak](Socket*, const char*) {
            if (auto self = weak.lock()) self->dialFailed();
        }));
        connecter->connect(Network::NetAddr(info_.address, info_.port));
    } else {
        {
            Base::LockGuard g(sockLock_);
            listening_ = true;
        }
        if (sessionManager_ && sessionManager_->listener) sessionManager_->listener->addWaiter(identity(), onIdentified);
    }
    return KELError(0);
}

void ZRS_TCPConnection::identifiedStep(const SocketPtr& sock, const char* leftover,
                                       unsigned length) {
    ReaderHandle reader = nullptr;
    // The receive path keeps its framing for the life of the link: one read at a time uses it,
    // so a read takes no lock of the connection. Likewise the send completions keep the
    // source they report to.
    std::shared_ptr<ZRS_IMediaFraming> fr = recvFraming();
    std::shared_ptr<ZRS_IMediaFraming> src = source();
    {
        Base::LockGuard g(sockLock_);
        if (closed_ || !sock) return;
        if (sock != socket_) {
            // Listen mode takes the first link; a second link for the same identity, or a
            // stray one, is ignored and released by whoever holds it.
            if (!listening_ || socket_) return;
            socket_ = sock;
        }
        reader = reader_;
        recvFraming_ = fr;
        sentSource_ = src;
        sentReader_ = reader;
    }
    sock->setSocketBuffer(kSocketBuffer, kSocketBuffer);
    std::weak_ptr<ZRS_TCPConnection> weak = weak_from_this();
    sock->setDisconnectCallback(Network::DisconnectCallback([weak](Socket* s, const char* reason) {
        if (auto self = weak.lock()) self->disconnectStep(s, reason);
    }));
    state_ = LinkIdentified;
    if (ZRS_IStreamSession* owner = owner_.load()) owner->onConnected(identity(), this);
    // The reader starts before the peer's first commands are taken: bytes that came behind the
    // identity can hold a Play, which the source may answer at once, and a reader started after
    // that would join late and skip to the next key frame.
    if (src && reader) src->startReader(reader);
    // Bytes that arrived behind the identity go into the receive framing first.
    bool broken = false;
    while (fr && length > 0) {
        uint32_t granted = 0;
        char* buf = fr->allocBuffer(length, granted);
        if (!buf || granted == 0) break;
        const uint32_t n = granted < length ? granted : length;
        std::memcpy(buf, leftover, n);
        statisticReceiverDataSize(n);
        if (!fr->addBufferPos(n)) {
            broken = true;
            break;
        }
        leftover += n;
        length -= n;
    }
    if (broken) {
        dropLink("carries an invalid media record", " invalid media record");
        return;
    }
    recvLoop(sock.get(), fr.get());
    int expected = LinkIdentified;
    state_.compare_exchange_strong(expected, LinkRunning);
}

void ZRS_TCPConnection::recvLoop(Socket* sock, ZRS_IMediaFraming* fr) {
    // Both stay alive while the caller runs: a completion of the link (a close from another
    // thread waits for it), the identified step or the retry (they hold them). A close made
    // on this thread, from a callback of the records just read, may have released the
    // socket: nothing of the link is touched after it.
    if (!sock || linkClosed_.load()) return;
    uint32_t granted = 0;
    char* buf = fr ? fr->allocBuffer(kRecvRequest, granted) : nullptr;
    if (buf && granted > 0) {
        sock->async_recv(buf, granted, recvDone_);
        return;
    }
    // The framing is full: the next read waits, which holds the peer back.
    std::weak_ptr<ZRS_TCPConnection> weak = weak_from_this();
    postTask(
        [weak] {
            if (auto self = weak.lock()) {
                SocketPtr s;
                std::shared_ptr<ZRS_IMediaFraming> f;
                {
                    Base::LockGuard g(self->sockLock_);
                    s = self->socket_;
                    f = self->recvFraming_;
                }
                self->recvLoop(s.get(), f.get());
            }
        },
        kRecvRetryMs);
}

void ZRS_TCPConnection::onRecv(Socket* sock, int count) {
    if (count <= 0) return;
    statisticReceiverDataSize(static_cast<uint32_t>(count));
    // A strong reference for the call: a callback of the records may close the connection,
    // which drops the member. Copied without a lock: a close on another thread changes the
    // member only after this completion has returned.
    std::shared_ptr<ZRS_IMediaFraming> fr = recvFraming_;
    if (fr && !fr->addBufferPos(static_cast<uint32_t>(count))) {
        // An invalid or oversize record header: the byte stream cannot be cut any more.
        dropLink("carries an invalid media record", " invalid media record");
        return;
    }
    recvLoop(sock, fr.get());
}

void ZRS_TCPConnection::dropLink(const char* why, const char* notice) {
    // Closing the link reports it broken to the stream session, which closes this connection
    // and its reader. The notice, if any, tells the peer why first.
    SocketPtr sock = socket();
    if (!sock) return;
    std::string name = sessionManager_ ? sessionManager_->name : std::string();
    Base::logwarn("%s: link %s %s, dropping it", name.c_str(), info_.sessionId.c_str(), why);
    if (notice) ZRS::sendStatusNotify(sock, ZRS_RESULT_CLOSED, name + notice);
    sock->disconnect();
}

void ZRS_TCPConnection::sendPath(const char* data, int size) {
    SocketPtr sock = socket();
    if (!sock || size <= 0) return;
    sock->async_send(data, static_cast<unsigned>(size), sendDone_);
}

void ZRS_TCPConnection::onSent(const char* data, int count) {
    if (count > 0) countSent(data, count);
    // A send completion runs only after the identified step set these, and close drops them
    // only once no completion can run.
    std::shared_ptr<ZRS_IMediaFraming> src = sentSource_;
    if (src) src->readerSent(sentReader_, data, count);
}

void ZRS_TCPConnection::disconnectStep(Socket* s, const char* reason) {
    {
        Base::LockGuard g(sockLock_);
        if (!socket_ || socket_.get() != s) return;
    }
    state_ = LinkBroken;
    if (ZRS_IStreamSession* owner = owner_.load())
        owner->onDisconnected(identity(), this, reason ? reason : "");
}

void ZRS_TCPConnection::sendStatusNotify(unsigned errorCode, const std::string& text) {
    ZRS::sendStatusNotify(socket(), errorCode, text);
}

KELError ZRS_TCPConnection::close() {
    unregisterTasks();
    SocketPtr sock;
    std::shared_ptr<ZRS_IdentiyConnecter> connecter;
    ReaderHandle reader = nullptr;
    bool listening = false;
    {
        Base::LockGuard g(sockLock_);
        if (closed_) {
            // Closed before: only the base part is left to release, and nothing of the manager
            // (which may be gone by now) is touched again.
            return ZRS_IConnection::close();
        }
        closed_ = true;
        linkClosed_ = true;
        sock.swap(socket_);
        connecter.swap(connecter_);
        reader = reader_;
        reader_ = nullptr;
        listening = listening_;
    }
    std::shared_ptr<ZRS_IMediaFraming> src = source();
    if (src && reader) src->removeReader(reader);
    if (listening && sessionManager_ && sessionManager_->listener) sessionManager_->listener->removeWaiter(identity());
    if (connecter) connecter->detach();
    // No completion of the socket runs once disconnect has returned.
    if (sock) sock->disconnect();
    sock.reset();
    connecter.reset();
    // No receive completion or retry runs any more.
    std::shared_ptr<ZRS_IMediaFraming> fr, sent;
    {
        Base::LockGuard g(sockLock_);
        fr.swap(recvFraming_);
        sent.swap(sentSource_);
        sentReader_ = nullptr;
    }
    fr.reset();
    sent.reset();
    owner_ = nullptr;
    return ZRS_IConnection::close();
}

}  // namespace ZRS
}  // namespace Ostrel
