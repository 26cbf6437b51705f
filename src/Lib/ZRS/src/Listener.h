#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "Connection.h"
#include "Network/Socket.h"
#include "RecvFraming.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

using SocketPtr = std::shared_ptr<Network::Socket>;

// (socket, identity, leftover bytes read behind the identity record, their length)
using IdentifiedFn =
    std::function<void(const SocketPtr&, const ZRSIdentiy&, const char*, unsigned)>;

// The identity record (ZRSCmd_ShowIdentiy) for an identity; null on failure.
MediaPackage* makeIdentityPackage(const ZRSIdentiy& identity);
// Parses a record as an identity record.
bool parseIdentityRecord(const char* record, uint32_t size, ZRSIdentiy& out);
// The status notice record (ZRSCmd_StatusNotify) with status ZrsNotifyStatus_DisConnected, the
// code and the text.
MediaPackage* makeStatusNotice(unsigned errorCode, const std::string& text);
// Writes a status notice to a link (synchronously).
void sendStatusNotify(const SocketPtr& socket, unsigned errorCode, const std::string& text);

// The connecting side of a link: dials, sends its identity first, and hands the link over.
// A failed attempt is not handed over (and sends nothing); its owner times it out (at once
// when it hears of the failure through the socket's disconnect callback).
class ZRS_IdentiyConnecter : public Network::TCPClient,
                             public std::enable_shared_from_this<ZRS_IdentiyConnecter> {
public:
    ZRS_IdentiyConnecter(Network::IOWorker& worker, const ZRSIdentiy& identity,
                         const IdentifiedFn& onIdentified);
    ~ZRS_IdentiyConnecter() override;

    bool connect(const Network::NetAddr& address);
    // Drops the callback: nothing is handed over any more.
    void detach();

private:
    void onConnect(Network::Socket* socket);

    ZRSIdentiy identity_;
    // Taken alone; the callback runs outside it.
    Base::AnnotatedMutex lock_;
    IdentifiedFn onIdentified_ GUARDED_BY(lock_);
};

// Accepts links on one port for all the sessions of a manager, reads each until its identity
// arrives, and hands it to the connection that waits for that identity.
//
// Locks, in the order they are taken:
//   lock_     the listener's tables (GUARDED_BY below). A waiter's callback runs under it (the
//             connection's identified step: the connection's locks, its session's scheduling,
//             the socket's), so it comes before every lock of the connections (Connection.h).
//             A connection calls addWaiter and removeWaiter with none of its locks held.
//   Gate::m   the completion gate; taken with no other lock held.
// A socket is disconnected, and a status notice written, only outside lock_.
class ZRS_ListenerManager : public ZRS_Task {
public:
    // Links waiting for their identity, and identified links nobody has claimed, are bounded;
    // the excess is closed.
    static constexpr size_t kMaxPendingLinks = 256;
    static constexpr size_t kMaxUnclaimedLinks = 256;
    // An identity record is small; a larger first record is not an identity.
    static constexpr uint32_t kCheckBufferBytes = 10240;
    static constexpr uint32_t kMaxCheckRecord = 65536;

    ZRS_ListenerManager(Network::IOWorker& worker, const std::shared_ptr<ZRS_TASKManager>& tm);
    ~ZRS_ListenerManager() override;

    bool start(const std::string& name, const Network::NetAddr& address);
    bool stop();
    int port() const { return port_.load(); }

    void addWaiter(const ZRSIdentiy& identity, const IdentifiedFn& callback);
    void removeWaiter(const ZRSIdentiy& identity);

    size_t pendingCount();
    size_t unclaimedCount();

private:
    // One accepted link waiting for its identity. Its framing is the buffer of the link's
    // outstanding receive: a check is released only once its socket is disconnected (or
    // failed) or from inside its own completion, never while a receive into it can still
    // run. The socket is declared after the framing so that, when the check holds the last
    // reference, the socket closes (and waits for its completions) before the framing goes.
    struct Check {
        RecvFraming framing{kCheckBufferBytes, kMaxCheckRecord};
        SocketPtr socket;
        uint64_t acceptedMs = 0;
    };
    struct Unclaimed {
        SocketPtr socket;
        ZRSIdentiy identity;
        std::vector<char> leftover;
        uint64_t identifiedMs = 0;
    };

    void onAccept(Network::Socket* server, Network::Socket* accepted);
    void readCheck(Network::Socket* socket);
    void onCheckData(Network::Socket* socket, const char* data, int count);
    void onCheckDisconnect(Network::Socket* socket, const char* reason);
    void identified(Network::Socket* socket, const ZRSIdentiy& identity, const char* leftover,
                    unsigned length);
    void watchdog();

public:
    // One watchdog pass at the given monotonic time, without re-arming (the watchdog runs it
    // with the clock read under the listener's lock; tests call it directly). A link accepted
    // or identified later than `now` has age 0.
    void sweep(uint64_t now);

private:
    void sweepAt(const uint64_t* now);

    // Network completions name the listener by address. A socket can still complete (or report
    // its disconnect) on an I/O thread after stop() has handed it off, for example while that
    // thread is itself dropping a link. Every completion passes this gate; the destructor
    // closes it and waits until no other thread is inside, so no completion runs on a freed
    // listener.
    struct Gate {
        Base::AnnotatedMutex m;
        std::condition_variable cv;
        bool open GUARDED_BY(m) = true;
        std::vector<std::thread::id> inside GUARDED_BY(m);
    };
    class GatePass {
    public:
        explicit GatePass(const std::shared_ptr<Gate>& gate);
        ~GatePass();
        explicit operator bool() const { return entered_; }

    private:
        std::shared_ptr<Gate> gate_;
        bool entered_ = false;
    };
    void closeGate();

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    Network::IOWorker& worker_;
    Base::AnnotatedMutex lock_;
    std::unique_ptr<Network::TCPServer> server_ GUARDED_BY(lock_);
    std::string name_ GUARDED_BY(lock_);
    // Written by start(), read by any thread (the session manager's listenPort).
    std::atomic<int> port_{0};
    bool stopped_ GUARDED_BY(lock_) = false;
    std::map<std::string, IdentifiedFn> waiters_ GUARDED_BY(lock_);
    std::map<std::string, std::shared_ptr<Unclaimed>> unclaimedByKey_ GUARDED_BY(lock_);
    std::map<Network::Socket*, std::shared_ptr<Unclaimed>> unclaimedBySocket_ GUARDED_BY(lock_);
    std::map<Network::Socket*, std::shared_ptr<Check>> checks_ GUARDED_BY(lock_);
    // Sockets released outside their own completion.
    std::list<SocketPtr> finished_ GUARDED_BY(lock_);
};

}  // namespace ZRS
}  // namespace Ostrel
