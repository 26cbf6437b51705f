/*
 * Sorts incoming TCP links by the identity they announce. An accepted link waits in checks_ until
 * an identity record has been read from it; it then goes to the waiter registered under the same
 * session and url key, or is parked as unclaimed until addWaiter asks for it or the sweep times it
 * out. The dialling side is here too: it sends its identity first and then hands over its own
 * link. lock_ guards the tables, while notices and disconnects happen after it is released. Links
 * the listener drops while running pass through finished_ or the sweep, so that their last
 * reference here does not go inside their own callback.
 */
#include "Listener.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MessageProtoBufferZRS.pb.h"
#include "Protocol/ProtoUtil.h"
#include "Timings.h"

namespace Ostrel {
namespace ZRS {

using Base::MediaHeader;
using Network::Socket;

// Returns a package the caller owns, or null when the request cannot be serialized. The priority
// travels as decimal text, which parseIdentityRecord turns back into a number.
MediaPackage* makeIdentityPackage(const ZRSIdentiy& identity) {
    Kel::Protocol::ZRSShowIdentiyRequest req;
    req.set_url(identity.url);
    req.set_sessionid(identity.sessionId);
    req.set_appusername(identity.appUserName);
    // The longest 32-bit value, -2147483648, takes 11 characters and a terminator, so 16 bytes
    // hold any priority.
    char prio[16];
    std::snprintf(prio, sizeof prio, "%d", identity.priority);
    req.set_appuserpriority(prio);
    req.set_apporganization(identity.appOrganization);
    req.set_userid(static_cast<uint32_t>(identity.userId));
    req.set_type(Kel::Protocol::IdentiyType_Target);
    std::string body;
    if (Kel::Protocol::serializeMessage(req, &body) == Kel::Protocol::SerializeStatus::Failed)
        return nullptr;
    return makeCommandPackage(ZRSCmd_ShowIdentiy, body.data(), static_cast<int>(body.size()));
}

// Expects exactly one whole record: a size that differs from the header's own is rejected. out is
// written only after all checks have passed, so a false result leaves it as it was.
bool parseIdentityRecord(const char* record, uint32_t size, ZRSIdentiy& out) {
    MediaHeader h;
    if (!MediaPackage::peekHeader(record, size, h) || h.recordSize != size) return false;
    // The command number is split over two header fields, its low 8 bits in codecId and the rest
    // in packageId: packageId 0x12 with codecId 0x34 reads as 0x1234.
    if (h.frameType != MediaPackage::FrameCommand || ((h.packageId << 8) | h.codecId) != ZRSCmd_ShowIdentiy) return false;
    Kel::Protocol::ZRSShowIdentiyRequest req;
    const char* body = record + MediaPackage::HeaderSize + h.extSize;
    if (!req.ParseFromArray(body, static_cast<int>(h.frameSize))) return false;
    out.url = req.url();
    out.sessionId = req.sessionid();
    out.appUserName = req.appusername();
    out.appOrganization = req.apporganization();
    // Text that does not start with a number gives priority 0.
    out.priority = std::atoi(req.appuserpriority().c_str());
    out.userId = static_cast<int>(req.userid());
    return true;
}

MediaPackage* makeStatusNotice(unsigned errorCode, const std::string& text) {
    Kel::Protocol::ZrsStatusNotify n;
    n.set_status(Kel::Protocol::ZrsNotifyStatus_DisConnected);
    n.set_errorcode(errorCode);
    n.set_errorinfo(text);
    std::string body;
    if (Kel::Protocol::serializeMessage(n, &body) == Kel::Protocol::SerializeStatus::Failed)
        return nullptr;
    return makeCommandPackage(ZRSCmd_StatusNotify, body.data(), static_cast<int>(body.size()));
}

// Best effort: a null socket, a failed serialization and a failed send are all passed over,
// because the callers here disconnect the link right afterwards anyway.
void sendStatusNotify(const SocketPtr& socket, unsigned errorCode, const std::string& text) {
    if (!socket) return;
    std::unique_ptr<MediaPackage> pkg(makeStatusNotice(errorCode, text));
    if (pkg) socket->send(pkg->getBuffer(), pkg->size());
}

// ---------------------------------------------------------------------------------------------

ZRS_IdentiyConnecter::ZRS_IdentiyConnecter(Network::IOWorker& worker, const ZRSIdentiy& identity,
                                           const IdentifiedFn& onIdentified)
    : Network::TCPClient(worker), identity_(identity), onIdentified_(onIdentified) {}

// The connect completion captures this, so the link is disconnected while identity_, lock_ and
// onIdentified_ still exist.
ZRS_IdentiyConnecter::~ZRS_IdentiyConnecter() { disconnect(); }

bool ZRS_IdentiyConnecter::connect(const Network::NetAddr& address) {
    return async_connect(address, Network::ConnectCallback([this](Socket* s) { onConnect(s); }));
}

// A completion that has not yet copied the callback finds none after this. One that has already
// copied it still calls it; detach does not wait for that call.
void ZRS_IdentiyConnecter::detach() {
    Base::LockGuard g(lock_);
    onIdentified_ = nullptr;
}

void ZRS_IdentiyConnecter::onConnect(Socket*) {
    // The completion runs only for a link that is up. The identity goes first; a link that
    // fails to carry it is not handed over.
    std::unique_ptr<MediaPackage> pkg(makeIdentityPackage(identity_));
    if (!pkg) return;
    // When the identity cannot be built or sent, onIdentified_ is not called, so no success is
    // reported for the link.
    if (send(pkg->getBuffer(), pkg->size()) < 0) return;
    pkg.reset();
    IdentifiedFn fn;
    {
        // The callback is copied under the lock and called after it is released, so it may itself
        // call detach().
        Base::LockGuard g(lock_);
        fn = onIdentified_;
    }
    // Holds a reference for the length of the callback, so the connecter survives even if its
    // owner lets go of it meanwhile.
    std::shared_ptr<ZRS_IdentiyConnecter> self;
    try {
        self = shared_from_this();
    } catch (...) {
        return;  // not owned by a shared pointer: nobody to hand the link to
    }
    // Nothing has been read from this link yet, hence no leftover bytes.
    if (fn) fn(self, identity_, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------

ZRS_ListenerManager::ZRS_ListenerManager(Network::IOWorker& worker,
                                         const std::shared_ptr<ZRS_TASKManager>& tm)
    : ZRS_Task(tm), worker_(worker) {}

// stop() ends the server and the sockets first; closing the gate then waits for completions still
// running in other threads. A completion that starts later finds the gate closed and does not
// touch the listener.
ZRS_ListenerManager::~ZRS_ListenerManager() {
    stop();
    closeGate();
}

// Testing open and entering the thread in inside happen under one lock, so closeGate either sees
// this pass and waits for it, or the pass is refused.
ZRS_ListenerManager::GatePass::GatePass(const std::shared_ptr<Gate>& gate) : gate_(gate) {
    Base::LockGuard g(gate_->m);
    if (!gate_->open) return;
    gate_->inside.push_back(std::this_thread::get_id());
    entered_ = true;
}

ZRS_ListenerManager::GatePass::~GatePass() {
    if (!entered_) return;
    {
        Base::LockGuard g(gate_->m);
        auto& v = gate_->inside;
        // Removes one entry only: a thread nested in two passes is listed twice and stays counted
        // until both have ended.
        auto it = std::find(v.begin(), v.end(), std::this_thread::get_id());
        if (it != v.end()) v.erase(it);
    }
    gate_->cv.notify_all();
}

// After it returns no new pass is granted and no other thread is inside, so the members may be
// destroyed.
void ZRS_ListenerManager::closeGate() {
    const auto self = std::this_thread::get_id();
    Base::UniqueLock g(gate_->m);
    gate_->open = false;
    // A completion of this thread (the listener destroyed from inside one of its own
    // callbacks) is not waited for: it is this very call's caller.
    gate_->cv.wait(g.native(), [&]() REQUIRES(gate_->m) {
        return std::all_of(gate_->inside.begin(), gate_->inside.end(),
                           [&](const std::thread::id& id) { return id == self; });
    });
}

bool ZRS_ListenerManager::start(const std::string& name, const Network::NetAddr& address) {
    std::unique_ptr<Network::TCPServer> old;
    {
        Base::LockGuard g(lock_);
        name_ = name;
        stopped_ = false;
        old.swap(server_);
    }
    // The old server goes before the new one binds, so a restart on the same address does not
    // compete with it. lock_ is free meanwhile, because a running accept needs it in onAccept.
    if (old) old->disconnect();
    old.reset();
    auto server = std::unique_ptr<Network::TCPServer>(new Network::TCPServer(worker_, address));
    bool ok = server->bind(address, true);
    if (ok) {
        port_ = server->getMyAddr().getPort();
        ok = server->async_accept(
            Network::AcceptCallback([this, gate = gate_](Socket* srv, Socket* acc) {
                // The lambda owns a share of the gate, so the gate can be asked even after the
                // listener is gone; this is used only once the pass is granted.
                GatePass pass(gate);
                if (pass) {
                    onAccept(srv, acc);
                } else if (acc) {
                    // onAccept would have taken ownership of the raw socket. With the pass refused
                    // nobody does, so it is closed and deleted here.
                    acc->disconnect();
                    delete acc;
                }
            }));
    }
    {
        Base::LockGuard g(lock_);
        server_ = std::move(server);
    }
    postTask([this] { watchdog(); }, 0);
    return ok;
}

// stopped_ is set first, so that a link accepted while the server is closing is refused rather
// than added to checks_. Waiters are dropped without being called.
bool ZRS_ListenerManager::stop() {
    std::unique_ptr<Network::TCPServer> server;
    {
        Base::LockGuard g(lock_);
        stopped_ = true;
        server.swap(server_);
    }
    if (server) server->disconnect();
    server.reset();
    unregisterTasks();
    std::vector<SocketPtr> sockets;
    std::vector<std::shared_ptr<Check>> checks;
    {
        Base::LockGuard g(lock_);
        for (auto& c : checks_) {
            sockets.push_back(c.second->socket);
            checks.push_back(c.second);
        }
        // Walking one of the two unclaimed tables is enough, since both refer to the same objects.
        for (auto& u : unclaimedBySocket_) sockets.push_back(u.second->socket);
        checks_.clear();
        unclaimedByKey_.clear();
        unclaimedBySocket_.clear();
        waiters_.clear();
        for (auto& s : finished_) sockets.push_back(s);
        finished_.clear();
    }
    // Disconnecting waits for the sockets' running completions, so it happens outside the lock.
    for (auto& s : sockets)
        if (s) s->disconnect();
    // Only now can no receive write into a check's buffer any more.
    checks.clear();
    return true;
}

size_t ZRS_ListenerManager::pendingCount() {
    Base::LockGuard g(lock_);
    return checks_.size();
}

size_t ZRS_ListenerManager::unclaimedCount() {
    Base::LockGuard g(lock_);
    return unclaimedBySocket_.size();
}

// Takes ownership of accepted, whose address is also its key in checks_. The disconnect callback
// is set before the first read, so a link that breaks before identifying itself still leaves the
// table.
void ZRS_ListenerManager::onAccept(Socket*, Socket* accepted) {
    SocketPtr socket(accepted);
    {
        Base::LockGuard g(lock_);
        // With a limit of N, a link arriving while N are unidentified is refused. Parked links do
        // not count here; they have a limit of their own.
        if (stopped_ || checks_.size() >= kMaxPendingLinks) {
            // Too many links waiting for their identity: the new one is closed at once.
            finished_.push_back(socket);
            socket.reset();
        } else {
            auto check = std::make_shared<Check>();
            check->socket = socket;
            check->acceptedMs = nowMs();
            checks_[accepted] = check;
        }
    }
    if (!socket) {
        accepted->disconnect();
        return;
    }
    socket->setDisconnectCallback(Network::DisconnectCallback(
        [this, gate = gate_](Socket* s, const char* reason) {
            GatePass pass(gate);
            if (pass) onCheckDisconnect(s, reason);
        }));
    readCheck(accepted);
}

// Starts one receive; onCheckData calls it again while no identity has come. A missing entry means
// the link was dropped or handed on, and the socket is then left alone.
void ZRS_ListenerManager::readCheck(Socket* socket) {
    bool drop = false;
    {
        Base::LockGuard g(lock_);
        auto it = checks_.find(socket);
        if (it == checks_.end()) return;
        uint32_t granted = 0;
        char* buf = it->second->framing.allocBuffer(0, granted);
        if (!buf || granted == 0) {
            drop = true;
        } else {
            // Started under lock_, so the check that owns the buffer cannot leave the table
            // between the lookup and the start of the receive.
            socket->async_recv(buf, granted,
                               Network::RecvCallback([this, gate = gate_](Socket* s, const char* d, int n) {
                                   GatePass pass(gate);
                                   if (pass) onCheckData(s, d, n);
                               }));
        }
    }
    if (drop) socket->disconnect();
}

// The received bytes already lie in the framing's buffer, so only their count is used. The local
// reference to the check keeps that buffer, and the leftover pointing into it, valid after lock_
// is released.
void ZRS_ListenerManager::onCheckData(Socket* socket, const char*, int count) {
    std::shared_ptr<Check> check;
    bool broken = false;
    bool found = false;
    ZRSIdentiy identity;
    std::string name;
    {
        Base::LockGuard g(lock_);
        auto it = checks_.find(socket);
        if (it == checks_.end()) return;
        check = it->second;
        // A negative count must not reach the unsigned parameter, where -1 would become
        // 4294967295.
        if (!check->framing.addRecvDataSize(count > 0 ? static_cast<uint32_t>(count) : 0)) {
            broken = true;
        } else {
            // Every complete record is examined: records that are not an identity are
            // discarded and the link is still identified by a following identity record.
            const char* rec = nullptr;
            uint32_t size = 0;
            while (check->framing.nextRecord(rec, size)) {
                if (parseIdentityRecord(rec, size, identity)) {
                    found = true;
                    break;
                }
            }
            // Checked only when no identity was found: an identity record ahead of invalid bytes
            // still identifies the link, and the bytes behind it go to whoever takes it over.
            if (!found && check->framing.broken()) broken = true;
        }
        if (broken) {
            checks_.erase(socket);
            finished_.push_back(check->socket);
            name = name_;
        }
    }
    if (broken) {
        // Bytes that are not records: the link is dropped with a notice.
        sendStatusNotify(check->socket, ZRS_RESULT_CLOSED, name + " invalid data before identity");
        socket->disconnect();
        return;
    }
    if (found) {
        // A read may run past the identity record. If 300 bytes came and the record took 120, the
        // other 180 are the start of the stream and must go along with the link.
        uint32_t length = 0;
        const char* leftover = check->framing.unusedData(length);
        identified(socket, identity, leftover, length);
        return;
    }
    readCheck(socket);
}

// The same callback stays set while a link moves from waiting to parked, so both tables are
// searched. A link already removed elsewhere is found in neither and is not queued a second time.
void ZRS_ListenerManager::onCheckDisconnect(Socket* socket, const char*) {
    std::shared_ptr<Check> check;
    std::shared_ptr<Unclaimed> unclaimed;
    {
        Base::LockGuard g(lock_);
        auto c = checks_.find(socket);
        if (c != checks_.end()) {
            check = c->second;
            checks_.erase(c);
        }
        auto u = unclaimedBySocket_.find(socket);
        if (u != unclaimedBySocket_.end()) {
            unclaimed = u->second;
            unclaimedBySocket_.erase(u);
            auto k = unclaimedByKey_.find(unclaimed->identity.key());
            // The key may by now belong to a newer link; only this link's own entry is removed.
            if (k != unclaimedByKey_.end() && k->second == unclaimed) unclaimedByKey_.erase(k);
        }
        // The socket may not be destroyed inside its own callback by a lock holder elsewhere;
        // it is released at the next watchdog pass.
        if (check) finished_.push_back(check->socket);
        if (unclaimed) finished_.push_back(unclaimed->socket);
    }
}

void ZRS_ListenerManager::identified(Socket* socket, const ZRSIdentiy& identity,
                                     const char* leftover, unsigned length) {
    SocketPtr replaced;
    SocketPtr refused;
    std::string name;
    {
        Base::LockGuard g(lock_);
        // Looked up again because onCheckData released the lock in between: a sweep, a disconnect
        // or stop() may have taken the link out.
        auto c = checks_.find(socket);
        if (c == checks_.end()) return;  // the link was dropped meanwhile
        SocketPtr sock = c->second->socket;
        checks_.erase(c);
        const std::string key = identity.key();
        // A match does not use the waiter up. It stays until removeWaiter or stop(), so a later
        // link with the same key goes to it as well.
        auto w = waiters_.find(key);
        if (w != waiters_.end()) {
            sock->setDisconnectCallback(Network::DisconnectCallback());
            // The waiter's callback runs under the lock; it must not call back into the
            // listener.
            IdentifiedFn fn = w->second;
            // Tested before the key is looked up among the parked links, so at the limit a link is
            // refused even if it would have replaced one.
            fn(sock, identity, leftover, length);
        } else if (unclaimedBySocket_.size() >= kMaxUnclaimedLinks) {
            refused = sock;
            finished_.push_back(sock);
        } else {
            auto u = std::make_shared<Unclaimed>();
            u->socket = sock;
            u->identity = identity;
            // Copied, because the framing that holds these bytes is released when onCheckData
            // returns.
            if (length > 0 && leftover) u->leftover.assign(leftover, leftover + length);
            // The idle time of a parked link counts from its identification, not from its
            // acceptance.
            u->identifiedMs = nowMs();
            auto old = unclaimedByKey_.find(key);
            if (old != unclaimedByKey_.end()) {
                // A newer link with the same key replaces the unclaimed one, which is
                // released at once.
                replaced = old->second->socket;
                unclaimedBySocket_.erase(old->second->socket.get());
                finished_.push_back(replaced);
            }
            unclaimedByKey_[key] = u;
            unclaimedBySocket_[socket] = u;
        }
        if (replaced || refused) name = name_;
    }
    if (replaced) {
        sendStatusNotify(replaced, ZRS_RESULT_CLOSED, name + " connection replaced by a newer one");
        replaced->disconnect();
    }
    if (refused) {
        sendStatusNotify(refused, ZRS_RESULT_CLOSED, name + " too many unclaimed connections");
        refused->disconnect();
    }
}

// Registering the waiter and looking for a parked link happen under one lock, so a link identified
// at the same moment either is found here or finds the waiter. The callback runs under that lock
// and must not call back into the listener. A second waiter with the same key replaces the first.
void ZRS_ListenerManager::addWaiter(const ZRSIdentiy& identity, const IdentifiedFn& callback) {
    Base::LockGuard g(lock_);
    const std::string key = identity.key();
    waiters_[key] = callback;
    auto u = unclaimedByKey_.find(key);
    if (u == unclaimedByKey_.end()) return;
    // Both table entries are erased next, so this reference keeps the leftover bytes alive. The
    // pointer given to the callback is good only during the call.
    std::shared_ptr<Unclaimed> link = u->second;
    unclaimedByKey_.erase(u);
    unclaimedBySocket_.erase(link->socket.get());
    link->socket->setDisconnectCallback(Network::DisconnectCallback());
    callback(link->socket, link->identity, link->leftover.empty() ? nullptr : link->leftover.data(),
             static_cast<unsigned>(link->leftover.size()));
}

// Waiter callbacks run under lock_, so once this returns none is running for this key and none
// will start until it is added again.
void ZRS_ListenerManager::removeWaiter(const ZRSIdentiy& identity) {
    Base::LockGuard g(lock_);
    waiters_.erase(identity.key());
}

void ZRS_ListenerManager::watchdog() {
    sweepAt(nullptr);
    postTask([this] { watchdog(); }, timings().listenerSweepMs.load());
}

void ZRS_ListenerManager::sweep(uint64_t now) { sweepAt(&now); }

void ZRS_ListenerManager::sweepAt(const uint64_t* at) {
    // With a limit of 5000 ms, a link stamped at 1000 is kept at 5999 and expires at 6000.
    const uint64_t idle = timings().listenerIdleMs.load();
    // Age of a link stamped at t: a stamp later than now (possible only for a time given by a
    // caller) counts as age 0, never as a wrapped huge age.
    auto expiredAt = [idle](uint64_t now, uint64_t t) { return now > t && now - t >= idle; };
    std::vector<SocketPtr> expired;
    // Expired checks keep their framing, the buffer of a receive that may still be pending,
    // until their socket is disconnected below.
    std::vector<std::shared_ptr<Check>> expiredChecks;
    std::list<SocketPtr> finished;
    std::string name;
    {
        Base::LockGuard g(lock_);
        // The clock is read under the lock: every link stamped before it was taken is older
        // than now, and one accepted meanwhile waits for the lock and the next pass.
        const uint64_t now = at ? *at : nowMs();
        name = name_;
        for (auto it = unclaimedBySocket_.begin(); it != unclaimedBySocket_.end();) {
            if (expiredAt(now, it->second->identifiedMs)) {
                expired.push_back(it->second->socket);
                auto k = unclaimedByKey_.find(it->second->identity.key());
                if (k != unclaimedByKey_.end() && k->second == it->second) unclaimedByKey_.erase(k);
                it = unclaimedBySocket_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = checks_.begin(); it != checks_.end();) {
            if (expiredAt(now, it->second->acceptedMs)) {
                expired.push_back(it->second->socket);
                expiredChecks.push_back(it->second);
                it = checks_.erase(it);
            } else {
                ++it;
            }
        }
        // Taken over under the lock but released at the end of the pass, without it. Sockets
        // queued after this swap wait for the next pass.
        finished.swap(finished_);
    }
    for (auto& s : expired) {
        sendStatusNotify(s, ZRS_RESULT_CLOSED, name + " nobody used the connection ,waiting timeout");
        s->disconnect();
    }
    expiredChecks.clear();
    expired.clear();
    finished.clear();
}

}  // namespace ZRS
}  // namespace Ostrel
