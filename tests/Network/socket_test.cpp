// Sockets on loopback: connect, accept, receive and send, the error model and lifetimes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>

#include "NetTestUtil.h"

using namespace Ostrel::Network;
using namespace nettest;

namespace {

// Records what a client socket reports: connect completions, disconnects with their reasons
// and on which thread they ran.
struct ClientProbe {
    explicit ClientProbe(IOWorker& w) : worker(w), client(std::make_shared<TCPClient>(w)) {
        client->setDisconnectCallback(DisconnectCallback(&ClientProbe::onDisconnect, this));
    }
    ~ClientProbe() { client->disconnect(); }

    bool connect(const NetAddr& a) {
        return client->async_connect(a, ConnectCallback(&ClientProbe::onConnect, this));
    }
    // Connects and waits for the one connect callback.
    ::testing::AssertionResult connected(const NetAddr& a) {
        if (!connect(a)) return ::testing::AssertionFailure() << "async_connect refused";
        if (!waitUntil([&] { return connectCount() == 1; })) return ::testing::AssertionFailure() << "no connect callback";
        return ::testing::AssertionSuccess();
    }
    void onConnect(Socket* s) {
        std::lock_guard<std::mutex> lk(lock);
        ++connects;
        connectOnIoThread = worker.runningInThisThread();
        connectSocket = s;
    }
    void onDisconnect(Socket* s, const char* reason) {
        std::lock_guard<std::mutex> lk(lock);
        ++disconnects;
        reasons.push_back(reason ? reason : "");
        disconnectSocket = s;
    }
    int connectCount() {
        std::lock_guard<std::mutex> lk(lock);
        return connects;
    }
    int disconnectCount() {
        std::lock_guard<std::mutex> lk(lock);
        return disconnects;
    }
    std::string lastReason() {
        std::lock_guard<std::mutex> lk(lock);
        return reasons.empty() ? std::string() : reasons.back();
    }

    IOWorker& worker;
    std::shared_ptr<TCPClient> client;
    std::mutex lock;
    int connects = 0;
    int disconnects = 0;
    bool connectOnIoThread = false;
    Socket* connectSocket = nullptr;
    Socket* disconnectSocket = nullptr;
    std::vector<std::string> reasons;
};

// A port on 127.0.0.1 with nothing listening on it.
int closedPort() {
    uint16_t p = Host::getAvailablePort(0, Host::TCP);
    return p;
}

}  // namespace

TEST(ThreadNum, CountRule) {
    struct Case {
        IOWorker::ThreadNum n;
        unsigned expected;
    } cases[] = {
        {IOWorker::ThreadNum(1, 4, 8), 4},   {IOWorker::ThreadNum(2, 8, 32), 8},
        {IOWorker::ThreadNum(1), 1},         {IOWorker::ThreadNum(3), 3},
        {IOWorker::ThreadNum(), 0},          {IOWorker::ThreadNum(3, 1, 8), 3},
        {IOWorker::ThreadNum(1, 16, 8), 8},  {IOWorker::ThreadNum(0, 5, 0), 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, c.n.getNum())
            << c.n.getMin() << "," << c.n.getPreferred() << "," << c.n.getMax();

    unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) cores = 1;
    EXPECT_EQ(std::min(cores, 2u), IOWorker::ThreadNum(1, 0, 2).getNum());
    EXPECT_EQ(std::max(cores, 64u), IOWorker::ThreadNum(64, 0, 0).getNum());

    IOWorker none((IOWorker::ThreadNum()));
    EXPECT_EQ(1u, none.threadCount());
    IOWorker three((IOWorker::ThreadNum(3)));
    EXPECT_EQ(3u, three.threadCount());
    EXPECT_FALSE(three.runningInThisThread());
}

TEST(NetAddr, Text) {
    EXPECT_EQ("127.0.0.1:80", NetAddr("127.0.0.1", 80).toString());
    EXPECT_EQ("*:10000", NetAddr(10000).toString());
    EXPECT_EQ("[::1]:5", NetAddr("::1", 5).toString());
    EXPECT_TRUE(NetAddr().isEmpty());
    EXPECT_FALSE(NetAddr(1).isEmpty());
    EXPECT_FALSE(NetAddr("x", 70000).hasValidPort());
    EXPECT_FALSE(NetAddr("x", -1).hasValidPort());
}

TEST(Socket, ConnectAcceptSendReceiveOnIoThreads) {
    IOWorker worker(IOWorker::ThreadNum(2));
    Listener listener(worker);
    ASSERT_TRUE(listener.ok());
    ASSERT_GT(listener.port(), 0);
    EXPECT_EQ(Socket::StatusListening, listener.server().getStatus());

    ClientProbe probe(worker);
    EXPECT_EQ(Socket::StatusIdle, probe.client->getStatus());
    ASSERT_TRUE(probe.connected(listener.address()));
    EXPECT_TRUE(probe.connectOnIoThread);
    EXPECT_EQ(probe.client.get(), probe.connectSocket);
    EXPECT_EQ(Socket::StatusConnected, probe.client->getStatus());
    EXPECT_GE(probe.client->getHandle(), 0);

    std::shared_ptr<Socket> peer = listener.accepted(0);
    ASSERT_TRUE(peer);
    EXPECT_EQ(Socket::NetTypeTcpAccepted, peer->getNetType());
    EXPECT_EQ(probe.client->getMyAddr(), peer->getOhterAddr());
    EXPECT_EQ(listener.port(), probe.client->getOhterAddr().getPort());

    // Client -> server, then the server answers; completions report the caller's buffers.
    Sink serverSide(peer);
    std::atomic<int> sendDone(0);
    std::atomic<bool> sendOnIo(false);
    static const char hello[] = "hello, server";
    const char* reported = nullptr;
    int reportedCount = 0;
    ASSERT_TRUE(probe.client->async_send(
        hello, sizeof hello - 1, SendCallback([&](Socket*, const char* d, int n) {
            reported = d;
            reportedCount = n;
            sendOnIo = worker.runningInThisThread();
            ++sendDone;
        })));
    ASSERT_TRUE(serverSide.waitSize(sizeof hello - 1));
    EXPECT_EQ(std::string(hello), serverSide.data());
    ASSERT_TRUE(waitUntil([&] { return sendDone == 1; }));
    EXPECT_EQ(hello, reported);
    EXPECT_EQ(int(sizeof hello - 1), reportedCount);
    EXPECT_TRUE(sendOnIo);

    Sink clientSide(probe.client);
    EXPECT_EQ(3, peer->send("abc", 3));
    ASSERT_TRUE(clientSide.waitSize(3));
    EXPECT_EQ("abc", clientSide.data());
    EXPECT_EQ(0, probe.disconnectCount());
}

TEST(Socket, ConnectByHostName) {
    IOWorker worker;
    Listener listener(worker);
    ASSERT_TRUE(listener.ok());
    ClientProbe probe(worker);
    ASSERT_TRUE(probe.connect(NetAddr("localhost", listener.port())));
    ASSERT_TRUE(waitUntil([&] { return probe.connectCount() + probe.disconnectCount() > 0; }));
    EXPECT_EQ(1, probe.connectCount()) << probe.lastReason();
}

TEST(Socket, RefusedArguments) {
    IOWorker worker;
    TCPClient client(worker);
    char buf[16];
    RecvCallback recv([](Socket*, const char*, int) {});
    SendCallback sent([](Socket*, const char*, int) {});
    // Not connected yet.
    EXPECT_FALSE(client.async_recv(buf, sizeof buf, recv));
    EXPECT_FALSE(client.async_send("x", 1, sent));
    EXPECT_EQ(-1, client.send("x", 1));
    EXPECT_FALSE(client.async_accept(AcceptCallback([](Socket*, Socket*) {})));
    EXPECT_FALSE(client.bind(NetAddr("127.0.0.1", 0), true));
    // Bad addresses.
    EXPECT_FALSE(client.async_connect(NetAddr("", 80), ConnectCallback()));
    EXPECT_FALSE(client.async_connect(NetAddr("127.0.0.1", 0), ConnectCallback()));
    EXPECT_FALSE(client.async_connect(NetAddr("127.0.0.1", 70000), ConnectCallback()));

    TCPServer server(worker, NetAddr());
    EXPECT_FALSE(server.async_accept(AcceptCallback([](Socket*, Socket*) {})));  // not bound
    EXPECT_FALSE(server.async_connect(NetAddr("127.0.0.1", 1), ConnectCallback()));
    ASSERT_TRUE(server.bind(NetAddr("127.0.0.1", 0), false));
    EXPECT_FALSE(server.bind(NetAddr("127.0.0.1", 0), false));  // already bound
    EXPECT_FALSE(server.async_accept(AcceptCallback()));          // no callback

    // A port that is in use cannot be bound again.
    TCPServer other(worker, NetAddr());
    EXPECT_FALSE(other.bind(NetAddr("127.0.0.1", server.getMyAddr().getPort()), false));
    EXPECT_EQ(Socket::StatusIdle, other.getStatus());
}

TEST(Socket, OneReceiveAtATimeAndEmptySends) {
    IOWorker worker;
    Listener listener(worker);
    ClientProbe probe(worker);
    ASSERT_TRUE(probe.connected(listener.address()));
    char a[8], b[8];
    RecvCallback recv([](Socket*, const char*, int) {});
    EXPECT_TRUE(probe.client->async_recv(a, sizeof a, recv));
    EXPECT_FALSE(probe.client->async_recv(b, sizeof b, recv));
    EXPECT_FALSE(probe.client->async_recv(b, 0, recv));
    EXPECT_FALSE(probe.client->async_send("x", 0, SendCallback()));
    EXPECT_EQ(0, probe.client->send("x", 0));
    EXPECT_EQ(-1, probe.client->send(nullptr, 3));
}

TEST(Socket, LargeTransferArrivesInOrder) {
    IOWorker worker(IOWorker::ThreadNum(4));
    Listener listener(worker);
    ClientProbe probe(worker);
    ASSERT_TRUE(probe.connected(listener.address()));
    Sink sink(listener.accepted(0));

    // 24 MiB in 200 sends of varied sizes, all queued at once; bytes follow one sequence.
    const size_t total = 24u << 20;
    std::vector<char> data(total);
    uint32_t x = 12345;
    for (size_t i = 0; i < total; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 16);
    }
    std::mutex lock;
    std::vector<size_t> completedOffsets;
    size_t offset = 0;
    int sends = 0;
    while (offset < total) {
        size_t len = std::min(total - offset, size_t(1000 + (sends * 7919) % 250000));
        const size_t at = offset;
        ASSERT_TRUE(probe.client->async_send(
            data.data() + at, static_cast<unsigned>(len),
            SendCallback([&, at](Socket*, const char* d, int n) {
                std::lock_guard<std::mutex> lk(lock);
                completedOffsets.push_back(static_cast<size_t>(d - data.data()));
                EXPECT_EQ(at, static_cast<size_t>(d - data.data()));
            })));
        offset += len;
        ++sends;
    }
    ASSERT_TRUE(sink.waitSize(total, 30000));
    std::string got = sink.data();
    ASSERT_EQ(total, got.size());
    EXPECT_TRUE(std::memcmp(got.data(), data.data(), total) == 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lk(lock);
        return completedOffsets.size() == size_t(sends);
    }));
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_TRUE(std::is_sorted(completedOffsets.begin(), completedOffsets.end()));
}

// The disconnect callback fires exactly once, with a reason, and nothing of the socket runs
// after it: peer close, local disconnect, connect refused.
TEST(Socket, DisconnectCallbackExactlyOnce) {
    IOWorker worker(IOWorker::ThreadNum(2));
    Listener listener(worker);
    ASSERT_TRUE(listener.ok());

    {  // The peer closes the link.
        ClientProbe probe(worker);
        ASSERT_TRUE(probe.connected(listener.address()));
        char buf[64];
        std::atomic<int> received(0);
        ASSERT_TRUE(probe.client->async_recv(buf, sizeof buf,
                                             RecvCallback([&](Socket*, const char*, int) { ++received; })));
        std::shared_ptr<Socket> peer = listener.accepted(0);
        ASSERT_TRUE(peer);
        peer.reset();  // destroying the accepted socket closes it
        listener.clear();
        ASSERT_TRUE(waitUntil([&] { return probe.disconnectCount() == 1; }));
        EXPECT_NE(std::string::npos, probe.lastReason().find("closed by the peer"));
        EXPECT_EQ(probe.client.get(), probe.disconnectSocket);
        EXPECT_EQ(0, received.load());
        EXPECT_EQ(Socket::StatusBroken, probe.client->getStatus());
        // Nothing more: no receive, no send, and disconnect() does not fire again.
        EXPECT_FALSE(probe.client->async_recv(buf, sizeof buf, RecvCallback()));
        EXPECT_EQ(-1, probe.client->send("x", 1));
        EXPECT_TRUE(probe.client->disconnect());
        EXPECT_FALSE(probe.client->disconnect());
        EXPECT_EQ(1, probe.disconnectCount());
    }
    {  // Local disconnect: fires on the calling thread, once.
        ClientProbe probe(worker);
        ASSERT_TRUE(probe.connected(listener.address()));
        EXPECT_TRUE(probe.client->disconnect());
        EXPECT_EQ(1, probe.disconnectCount());  // synchronous
        EXPECT_EQ("disconnected locally", probe.lastReason());
        EXPECT_FALSE(probe.client->disconnect());
        EXPECT_EQ(1, probe.disconnectCount());
        EXPECT_EQ(Socket::StatusClosed, probe.client->getStatus());
        EXPECT_EQ(-1, probe.client->getHandle());
        // The peer sees the link close.
        Sink peer(listener.accepted(0));
        ASSERT_TRUE(waitUntil([&] { return peer.disconnects() == 1; }));
    }
    {  // Connect refused: no connect completion, one disconnect.
        ClientProbe probe(worker);
        ASSERT_TRUE(probe.connect(NetAddr("127.0.0.1", closedPort())));
        ASSERT_TRUE(waitUntil([&] { return probe.disconnectCount() == 1; }));
        EXPECT_EQ(0, probe.connectCount());
        EXPECT_NE(std::string::npos, probe.lastReason().find("connect failed"));
        EXPECT_FALSE(probe.client->async_connect(listener.address(), ConnectCallback()));
        EXPECT_TRUE(probe.client->disconnect());
        EXPECT_EQ(1, probe.disconnectCount());
    }
}

TEST(Socket, DisconnectCallbackInstalledAfterTheFailureStillFiresOnce) {
    IOWorker worker;
    TCPClient client(worker);
    std::atomic<int> connects(0);
    ASSERT_TRUE(client.async_connect(NetAddr("127.0.0.1", closedPort()),
                                     ConnectCallback([&](Socket*) { ++connects; })));
    ASSERT_TRUE(waitUntil([&] { return client.getStatus() == Socket::StatusBroken; }));
    std::mutex lock;
    int fired = 0;
    std::string reason;
    bool onIo = false;
    ASSERT_TRUE(client.setDisconnectCallback(DisconnectCallback([&](Socket*, const char* r) {
        std::lock_guard<std::mutex> lk(lock);
        ++fired;
        reason = r;
        onIo = worker.runningInThisThread();
    })));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lk(lock);
        return fired == 1;
    }));
    client.disconnect();
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_EQ(1, fired);
    EXPECT_TRUE(onIo);
    EXPECT_NE(std::string::npos, reason.find("connect failed"));
    EXPECT_EQ(0, connects.load());
}

TEST(Socket, ConnectTimesOut) {
    // A listener that never accepts and whose queue is full drops further SYNs, so a connect
    // to it hangs until the socket's time-out.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(fd, 0));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }

    IOWorker worker;
    ClientProbe probe(worker);
    unsigned sendMs = 0, connectMs = 0;
    ASSERT_TRUE(probe.client->getSocketTimeout(sendMs, connectMs));
    EXPECT_EQ(10000u, sendMs);
    EXPECT_EQ(10000u, connectMs);
    ASSERT_TRUE(probe.client->setSocketTimeout(0, 300));
    ASSERT_TRUE(probe.connect(NetAddr("127.0.0.1", ntohs(a.sin_port))));
    ASSERT_TRUE(waitUntil([&] { return probe.disconnectCount() == 1; }));
    EXPECT_EQ(0, probe.connectCount());
    EXPECT_EQ("connect timed out", probe.lastReason());

    for (int c : fillers) ::close(c);
    ::close(fd);
}

// An owner whose socket delegates are bound to it by plain pointer: once the owner is gone
// (it disconnects in its destructor), none of them may run.
namespace {
std::atomic<int> g_callsAfterDeath(0);

struct Owner {
    explicit Owner(IOWorker& w) : socket(std::make_shared<TCPClient>(w)) {}
    ~Owner() {
        socket->disconnect();
        alive = 0;
        dead.store(true);
    }
    void onConnect(Socket*) {
        check();
        arm();
    }
    void arm() { socket->async_recv(buf, sizeof buf, RecvCallback(&Owner::onRecv, this)); }
    void onRecv(Socket*, const char*, int n) {
        check();
        bytes += n;
        // Keep a send in flight too.
        socket->async_send(&out, 1, SendCallback(&Owner::onSent, this));
        arm();
    }
    void onSent(Socket*, const char*, int) { check(); }
    void onDisconnect(Socket*, const char*) { check(); }
    void check() {
        if (dead.load() || alive != 0x600DF00D) ++g_callsAfterDeath;
    }

    std::shared_ptr<TCPClient> socket;
    char buf[4096];
    char out = 'o';
    std::atomic<long> bytes{0};
    std::atomic<bool> dead{false};
    unsigned alive = 0x600DF00D;
};
}  // namespace

TEST(Socket, NothingRunsAfterTheOwnerIsDestroyed) {
    IOWorker worker(IOWorker::ThreadNum(4));
    Listener listener(worker);
    ASSERT_TRUE(listener.ok());
    static char junk[65536];
    for (int round = 0; round < 20; ++round) {
        auto owner = std::make_unique<Owner>(worker);
        owner->socket->setDisconnectCallback(DisconnectCallback(&Owner::onDisconnect, owner.get()));
        ASSERT_TRUE(owner->socket->async_connect(listener.address(),
                                                 ConnectCallback(&Owner::onConnect, owner.get())));
        std::shared_ptr<Socket> peer = listener.accepted(size_t(round));
        ASSERT_TRUE(peer);
        // The peer floods the owner with data while the owner is destroyed.
        std::atomic<bool> stop(false);
        std::shared_ptr<Socket> keep = peer;
        std::thread pump([keep, &stop] {
            while (!stop.load() && keep->send(junk, sizeof junk) > 0) {
            }
        });
        ASSERT_TRUE(waitUntil([&] { return owner->bytes.load() > 100000; }));
        owner.reset();
        stop = true;
        peer->disconnect();
        pump.join();
    }
    EXPECT_EQ(0, g_callsAfterDeath.load());
}

TEST(Socket, SocketDestroyedInsideItsOwnCompletion) {
    IOWorker worker(IOWorker::ThreadNum(2));
    Listener listener(worker);
    std::mutex lock;
    std::shared_ptr<TCPClient> client = std::make_shared<TCPClient>(worker);
    std::atomic<int> done(0);
    char buf[16];
    ASSERT_TRUE(client->async_connect(listener.address(), ConnectCallback([&](Socket* s) {
        s->async_recv(buf, sizeof buf, RecvCallback([&](Socket*, const char*, int) {
            std::shared_ptr<TCPClient> last;
            {
                std::lock_guard<std::mutex> lk(lock);
                last.swap(client);
            }
            last.reset();  // the socket goes while its own completion runs
            ++done;
        }));
    })));
    std::shared_ptr<Socket> peer = listener.accepted(0);
    ASSERT_TRUE(peer);
    ASSERT_EQ(1, peer->send("x", 1));
    ASSERT_TRUE(waitUntil([&] { return done == 1; }));
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_FALSE(client);
}

// Synchronous sends take their place in the send queue: records written from several threads,
// asynchronously and synchronously, from outside and from inside completions, arrive whole.
TEST(Socket, SyncSendNeverInterleavesWithQueuedSends) {
    IOWorker worker(IOWorker::ThreadNum(3));
    Listener listener(worker);
    ClientProbe probe(worker);
    ASSERT_TRUE(probe.connected(listener.address()));
    Sink sink(listener.accepted(0));
    Socket& s = *probe.client;

    // A record: u32 length, then `length` copies of one byte.
    auto makeRecord = [](uint32_t len, char fill) {
        std::string r(4 + len, fill);
        std::memcpy(&r[0], &len, 4);
        return r;
    };
    const int asyncCount = 40;
    std::vector<std::string> big;
    for (int i = 0; i < asyncCount; ++i) big.push_back(makeRecord(200000 + i * 1000, char('A' + i % 20)));
    std::atomic<int> asyncDone(0);
    std::string inner = makeRecord(300, 'z');
    size_t expected = 0;
    for (auto& r : big) expected += r.size();
    const int syncThreads = 3, syncEach = 30;
    std::string small = makeRecord(5000, 's');
    expected += size_t(syncThreads) * syncEach * small.size();
    expected += size_t(asyncCount) * inner.size();

    std::thread producer([&] {
        for (auto& r : big)
            EXPECT_TRUE(s.async_send(r.data(), static_cast<unsigned>(r.size()),
                                     SendCallback([&](Socket* sock, const char*, int) {
                                         // From a worker thread: queued behind, not waited for.
                                         EXPECT_EQ(int(inner.size()),
                                                   sock->send(inner.data(), unsigned(inner.size())));
                                         ++asyncDone;
                                     })));
    });
    std::vector<std::thread> syncers;
    for (int t = 0; t < syncThreads; ++t)
        syncers.emplace_back([&] {
            for (int i = 0; i < syncEach; ++i)
                EXPECT_EQ(int(small.size()), s.send(small.data(), unsigned(small.size())));
        });
    producer.join();
    for (auto& t : syncers) t.join();
    ASSERT_TRUE(sink.waitSize(expected, 30000));
    ASSERT_TRUE(waitUntil([&] { return asyncDone == asyncCount; }));

    std::string got = sink.data();
    ASSERT_EQ(expected, got.size());
    size_t pos = 0;
    int records = 0, syncSeen = 0, innerSeen = 0;
    while (pos < got.size()) {
        ASSERT_LE(pos + 4, got.size());
        uint32_t len;
        std::memcpy(&len, got.data() + pos, 4);
        ASSERT_LE(pos + 4 + len, got.size()) << "record " << records;
        const char fill = got[pos + 4];
        const size_t other = got.find_first_not_of(fill, pos + 4);
        ASSERT_TRUE(other == std::string::npos || other >= pos + 4 + len)
            << "record " << records << " is interleaved";
        if (fill == 's') ++syncSeen;
        if (fill == 'z') ++innerSeen;
        pos += 4 + len;
        ++records;
    }
    EXPECT_EQ(syncThreads * syncEach, syncSeen);
    EXPECT_EQ(asyncCount, innerSeen);
    EXPECT_EQ(0, probe.disconnectCount());
}

TEST(Socket, SyncSendTimesOutAgainstAStalledPeer) {
    IOWorker worker(IOWorker::ThreadNum(2));
    Listener listener(worker);
    ClientProbe probe(worker);
    ASSERT_TRUE(probe.client->setSocketBuffer(16384, 16384));
    ASSERT_TRUE(probe.connected(listener.address()));
    std::shared_ptr<Socket> peer = listener.accepted(0);  // never reads
    ASSERT_TRUE(peer);
    ASSERT_TRUE(probe.client->setSocketTimeout(200, 0));
    std::vector<char> lots(16 << 20, 'x');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, probe.client->send(lots.data(), unsigned(lots.size())));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_TRUE(waitUntil([&] { return probe.disconnectCount() == 1; }));
    EXPECT_EQ("send timed out", probe.lastReason());
    EXPECT_EQ(Socket::StatusBroken, probe.client->getStatus());
}

TEST(Socket, DisconnectWhileASyncSendIsBlocked) {
    IOWorker worker(IOWorker::ThreadNum(2));
    Listener listener(worker);
    ClientProbe probe(worker);
    ASSERT_TRUE(probe.client->setSocketBuffer(16384, 16384));
    ASSERT_TRUE(probe.connected(listener.address()));
    std::shared_ptr<Socket> peer = listener.accepted(0);  // never reads
    std::vector<char> lots(16 << 20, 'x');
    std::atomic<int> result(0);
    std::atomic<bool> started(false);
    std::thread sender([&] {
        started = true;
        result = probe.client->send(lots.data(), unsigned(lots.size()));
    });
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block in the kernel
    EXPECT_TRUE(probe.client->disconnect());
    sender.join();
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(1, probe.disconnectCount());
    EXPECT_EQ(-1, probe.client->getHandle());
}

TEST(Socket, PersistentAcceptHandsOverEveryLink) {
    IOWorker worker(IOWorker::ThreadNum(2));
    Listener listener(worker);
    std::vector<std::unique_ptr<ClientProbe>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back(new ClientProbe(worker));
        ASSERT_TRUE(clients.back()->connect(listener.address()));
    }
    ASSERT_TRUE(waitUntil([&] { return listener.count() == 20; }));
    for (auto& c : clients) ASSERT_TRUE(waitUntil([&] { return c->connectCount() == 1; }));
    std::set<int> peerPorts, clientPorts;
    for (size_t i = 0; i < 20; ++i) {
        peerPorts.insert(listener.accepted(i)->getOhterAddr().getPort());
        clientPorts.insert(clients[i]->client->getMyAddr().getPort());
    }
    EXPECT_EQ(clientPorts, peerPorts);
    // Closing the server stops accepting; the accepted links live on.
    EXPECT_TRUE(listener.server().disconnect());
    EXPECT_EQ(Socket::StatusClosed, listener.server().getStatus());
    // Links are accepted in whatever order they arrive: find client 3's peer.
    std::shared_ptr<Socket> peer3;
    for (size_t i = 0; i < 20; ++i)
        if (listener.accepted(i)->getOhterAddr() == clients[3]->client->getMyAddr()) peer3 = listener.accepted(i);
    ASSERT_TRUE(peer3);
    Sink s(peer3);
    EXPECT_EQ(2, clients[3]->client->send("ok", 2));
    ASSERT_TRUE(s.waitSize(2));
}

TEST(Socket, SocketBufferSizes) {
    IOWorker worker;
    Listener listener(worker);
    ClientProbe probe(worker);
    unsigned snd = 0, rcv = 0;
    // Before the socket opens the wanted sizes are kept, then applied.
    ASSERT_TRUE(probe.client->setSocketBuffer(65536, 32768));
    ASSERT_TRUE(probe.client->getSocketBuffer(snd, rcv));
    EXPECT_EQ(65536u, snd);
    EXPECT_EQ(32768u, rcv);
    ASSERT_TRUE(probe.connected(listener.address()));
    ASSERT_TRUE(probe.client->getSocketBuffer(snd, rcv));
    // The kernel doubles what it is given (for its own bookkeeping).
    EXPECT_GE(snd, 65536u);
    EXPECT_GE(rcv, 32768u);
    EXPECT_LT(rcv, snd);
    ASSERT_TRUE(probe.client->setSocketBuffer(8192, 8192));
    ASSERT_TRUE(probe.client->getSocketBuffer(snd, rcv));
    EXPECT_LT(snd, 65536u);
    EXPECT_LT(rcv, 32768u);
}

TEST(Socket, AThrowingCallbackDoesNotTakeTheWorkerDown) {
    IOWorker worker;
    Listener listener(worker);
    ClientProbe probe(worker);
    ASSERT_TRUE(probe.connected(listener.address()));
    std::shared_ptr<Socket> peer = listener.accepted(0);
    char buf[8];
    std::atomic<int> calls(0);
    ASSERT_TRUE(probe.client->async_recv(buf, sizeof buf, RecvCallback([&](Socket*, const char*, int) {
        ++calls;
        throw std::runtime_error("callback failure");
    })));
    ASSERT_EQ(1, peer->send("a", 1));
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    // The socket and the worker still work.
    ASSERT_TRUE(probe.client->async_recv(buf, sizeof buf, RecvCallback([&](Socket*, const char*, int) { ++calls; })));
    ASSERT_EQ(1, peer->send("b", 1));
    ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
}

TEST(IOWorker, DestroyingTheWorkerClosesItsSocketsSilently) {
    auto worker = std::make_unique<IOWorker>(IOWorker::ThreadNum(2));
    IOWorker other;  // the peer lives on another worker
    Listener listener(other);
    ClientProbe probe(*worker);
    ASSERT_TRUE(probe.connected(listener.address()));
    char buf[16];
    std::atomic<int> received(0);
    ASSERT_TRUE(probe.client->async_recv(buf, sizeof buf, RecvCallback([&](Socket*, const char*, int) { ++received; })));
    Sink peer(listener.accepted(0));
    worker.reset();
    EXPECT_EQ(Socket::StatusClosed, probe.client->getStatus());
    EXPECT_EQ(0, probe.disconnectCount());
    EXPECT_EQ(-1, probe.client->send("x", 1));
    EXPECT_FALSE(probe.client->async_recv(buf, sizeof buf, RecvCallback()));
    EXPECT_FALSE(probe.client->disconnect());
    ASSERT_TRUE(waitUntil([&] { return peer.disconnects() == 1; }));
    EXPECT_EQ(0, received.load());
    // A socket made on the worker after it went is closed from the start.
}

TEST(IOWorker, WorkerDestroyedFromItsOwnThread) {
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>(IOWorker::ThreadNum(1));
    IOWorker other;
    Listener listener(other);
    auto client = std::make_shared<TCPClient>(*worker);
    std::atomic<bool> done(false);
    std::mutex lock;
    ASSERT_TRUE(client->async_connect(listener.address(), ConnectCallback([&](Socket*) {
        std::shared_ptr<IOWorker> last;
        {
            std::lock_guard<std::mutex> lk(lock);
            last.swap(worker);
        }
        last.reset();  // the worker goes while its own thread runs this
        done = true;
    })));
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(Socket::StatusClosed, client->getStatus());
    client.reset();
}

TEST(Host, GetAvailablePort) {
    uint16_t any = Host::getAvailablePort(0, Host::TCP);
    ASSERT_NE(0, any);
    IOWorker worker;
    TCPServer taken(worker, NetAddr());
    ASSERT_TRUE(taken.bind(NetAddr(any), false));
    // The taken port is skipped; the answer can really be bound.
    uint16_t next = Host::getAvailablePort(any, Host::TCP);
    ASSERT_NE(0, next);
    EXPECT_NE(any, next);
    if (any < 65535) {
        EXPECT_GT(next, any);
    }
    TCPServer s2(worker, NetAddr());
    EXPECT_TRUE(s2.bind(NetAddr(next), false));
    EXPECT_NE(0, Host::getAvailablePort(0, Host::UDP));
    EXPECT_EQ(0, Host::getAvailablePort(1000, 7));
    EXPECT_TRUE(NetworkSystem::init());
    NetworkSystem::uninit();
}

TEST(Guid, RandomAndWellFormed) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        Guid g = Guid::createGuid();
        std::string s = g.getStringStream();
        ASSERT_EQ(36u, s.size());
        for (size_t k = 0; k < s.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                ASSERT_EQ('-', s[k]);
            else
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(s[k])) && !std::islower(s[k])) << s;
        }
        EXPECT_EQ('4', s[14]);
        EXPECT_NE(std::string::npos, std::string("89AB").find(s[19]));
        EXPECT_FALSE(g.isNull());
        seen.insert(s);
    }
    EXPECT_EQ(2000u, seen.size());
    EXPECT_TRUE(Guid().isNull());
    Guid a = Guid::createGuid();
    Guid b = a;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == Guid::createGuid());
}

// A burst of links from several threads, each writing its bytes together with the connect and
// closing at once: every link is accepted, and the receive armed inside the accept completion
// gets every byte of it (none lost between the accept and the first read), with the persistent
// accept re-armed while completions run on both worker threads.
TEST(Socket, BurstOfLinksWithDataOnArrivalIsAcceptedAndReadWhole) {
    IOWorker worker(IOWorker::ThreadNum(2));
    std::mutex lock;
    std::vector<std::unique_ptr<Sink>> sinks;
    TCPServer server(worker, NetAddr("127.0.0.1", 0));
    ASSERT_TRUE(server.bind(NetAddr(), true));
    ASSERT_TRUE(server.async_accept(AcceptCallback([&](Socket*, Socket* accepted) {
        std::unique_ptr<Sink> s(new Sink(std::shared_ptr<Socket>(accepted)));
        std::lock_guard<std::mutex> lk(lock);
        sinks.push_back(std::move(s));
    })));
    const int port = server.getMyAddr().getPort();
    const int kThreads = 4, kPerThread = 64;
    std::atomic<int> connectFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ++connectFailures;
                    if (fd >= 0) ::close(fd);
                    continue;
                }
                char msg[32];
                const int n = std::snprintf(msg, sizeof msg, "link-%03d-%03d|", t, i);
                if (::send(fd, msg, static_cast<size_t>(n), MSG_NOSIGNAL) != n) ++connectFailures;
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(0, connectFailures.load());
    const size_t total = static_cast<size_t>(kThreads * kPerThread);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lk(lock);
        return sinks.size() == total;
    }, 8000));
    std::set<std::string> seen;
    {
        std::lock_guard<std::mutex> lk(lock);
        for (auto& s : sinks) {
            // Every link carries one whole message and then ends.
            ASSERT_TRUE(waitUntil([&] { return s->size() >= 13 && s->disconnects() == 1; }, 8000));
            const std::string d = s->data();
            EXPECT_EQ(13u, d.size()) << d;
            EXPECT_EQ('|', d.back()) << d;
            seen.insert(d);
        }
    }
    EXPECT_EQ(total, seen.size());
    server.disconnect();
    std::lock_guard<std::mutex> lk(lock);
    sinks.clear();
}

TEST(Socket, AReceiveBufferIsNeverWrittenOnceDisconnectReturns) {
    // The owner of a pending receive may free its buffer as soon as disconnect() returns, even
    // while the peer keeps writing (a link dropped by a watchdog, say). Under the address
    // sanitizer a late write into the freed buffer is reported; without it, the bytes of a
    // buffer kept alive are checked untouched.
    IOWorker worker(IOWorker::ThreadNum(4));
    Listener listener(worker);
    ASSERT_TRUE(listener.ok());
    static char junk[4096];
    for (int round = 0; round < 20; ++round) {
        TCPClient client(worker);
        std::atomic<bool> up(false);
        ASSERT_TRUE(client.async_connect(listener.address(),
                                         ConnectCallback([&](Socket*) { up = true; })));
        std::shared_ptr<Socket> peer = listener.accepted(size_t(round));
        ASSERT_TRUE(peer);
        ASSERT_TRUE(waitUntil([&] { return up.load(); }));
        std::unique_ptr<char[]> freed(new char[1024]);
        std::vector<char> kept(1024);
        std::atomic<int> completions(0);
        ASSERT_TRUE(client.async_recv(round % 2 ? freed.get() : kept.data(), 1024,
                                      RecvCallback([&](Socket*, const char*, int) { ++completions; })));
        std::atomic<bool> stop(false);
        std::thread pump([&] {
            while (!stop.load() && peer->send(junk, sizeof junk) > 0) {
            }
        });
        client.disconnect();
        freed.reset();
        std::fill(kept.begin(), kept.end(), '\x5a');
        // Enough further bytes that a receive still pending would have taken some.
        for (int i = 0; i < 64 && peer->send(junk, sizeof junk) > 0; ++i) {
        }
        stop = true;
        pump.join();
        EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](char c) { return c == '\x5a'; }));
        EXPECT_LE(completions.load(), 1);
        peer->disconnect();
    }
}

namespace {

// Lowers the process's descriptor limit and opens descriptors up to it, so that no socket can be
// made; gives them back, and the limit, when it goes.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0) return;
        ::close(lowest);
        rlimit low = saved_;
        low.rlim_cur = rlim_t(lowest) + 64;
        if (low.rlim_cur > saved_.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        lowered_ = true;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                usedUp_ = errno == EMFILE;
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~DescriptorsUsedUp() {
        giveBack();
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool usedUp() const { return usedUp_; }
    // Closes `count` of the descriptors (all by default).
    void giveBack(size_t count = SIZE_MAX) {
        for (; count > 0 && !fds_.empty(); --count) {
            ::close(fds_.back());
            fds_.pop_back();
        }
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
    bool usedUp_ = false;
    std::vector<int> fds_;
};

}  // namespace

// With no descriptor left, a connect by address or by name fails as any connect does: one
// disconnect callback with the reason, and the socket is broken; a socket made then, on a worker
// that has not made one before, reports the same. A worker cannot be made then: its constructor
// throws std::system_error.
//
// UndefinedBehaviorSanitizer checks a polymorphic type the first time it meets it through a
// pipe, which cannot be made while no descriptor is left (it then reports an "invalid vptr" on
// sound objects): each case first runs once with descriptors to spare, against a closed port,
// so that every type on the failing path is known to it before the descriptors run out.
TEST(Socket, NoDescriptorLeftIsAnOrdinaryConnectFailure) {
    IOWorker worker(IOWorker::ThreadNum(2));
    Listener listener(worker);
    ASSERT_TRUE(listener.ok());
    const int closed = closedPort();
    struct Case {
        const char* title;
        std::string host;
        bool madeBefore;  // the socket object exists before the descriptors run out
    } cases[] = {
        {"by address", "127.0.0.1", true},
        {"by name", "localhost", true},
        {"by address, socket made without descriptors", "127.0.0.1", false},
        {"by name, socket made without descriptors", "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        for (bool withDescriptors : {true, false}) {
            SCOPED_TRACE(withDescriptors ? "refused connect" : "no descriptor left");
            // A worker made before the descriptors ran out: its sockets are made whatever comes.
            IOWorker own(IOWorker::ThreadNum(1));
            std::unique_ptr<ClientProbe> probe;
            auto make = [&] { probe.reset(new ClientProbe(own)); };
            const NetAddr target(c.host, withDescriptors ? closed : listener.port());
            if (c.madeBefore || withDescriptors) make();
            // Checked once the descriptors are back: a failure's report needs some.
            bool usedUp = false, connecting = false, failed = false;
            {
                DescriptorsUsedUp used;
                usedUp = used.usedUp();
                if (withDescriptors) used.giveBack();
                if (!probe) make();
                connecting = probe->connect(target);
                failed = connecting && waitUntil([&] { return probe->disconnectCount() == 1; });
            }
            ASSERT_TRUE(usedUp);
            ASSERT_TRUE(connecting);
            ASSERT_TRUE(failed);
            EXPECT_EQ(0, probe->connectCount());
            EXPECT_EQ(Socket::StatusBroken, probe->client->getStatus());
            EXPECT_EQ(0u, probe->lastReason().find("connect failed")) << probe->lastReason();
            EXPECT_EQ(-1, probe->client->getHandle());
            probe.reset();
        }
        bool usedUp = false, threw = false;
        {
            DescriptorsUsedUp used;
            usedUp = used.usedUp();
            try {
                IOWorker late(IOWorker::ThreadNum(1));
            } catch (const std::system_error&) {
                threw = true;
            }
        }
        ASSERT_TRUE(usedUp);
        EXPECT_TRUE(threw) << "a worker made without descriptors";
        // Descriptors are back: the worker connects again.
        ClientProbe again(worker);
        EXPECT_TRUE(again.connected(listener.address()));
    }
}

// A server that cannot accept for want of descriptors keeps listening, without spinning, and
// hands over the waiting link once descriptors are back.
TEST(Socket, AcceptWithoutDescriptorsWaitsForThem) {
    IOWorker worker(IOWorker::ThreadNum(2));
    Listener listener(worker);
    ASSERT_TRUE(listener.ok());
    // A link accepted and closed with descriptors to spare first: the sanitizer meets every
    // type on the way (a failed accept drops the socket it had made ready) while it can still
    // make its pipe (see above).
    ClientProbe first(worker);
    ASSERT_TRUE(first.connected(listener.address()));
    ASSERT_TRUE(listener.accepted(0));
    ASSERT_TRUE(first.client->disconnect());
    ClientProbe probe(worker);
    auto cpuMs = [] {
        rusage r{};
        ::getrusage(RUSAGE_SELF, &r);
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000L + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000L;
    };
    // Checked once the descriptors are back: a failure's report needs some.
    bool usedUp = false, connected = false;
    long cpuUsedMs = 0;
    size_t acceptedMeanwhile = 0;
    int status = 0;
    {
        DescriptorsUsedUp used;
        usedUp = used.usedUp();
        // One descriptor for the client's socket; none is left for the server's accept.
        used.giveBack(1);
        connected = probe.connected(listener.address());  // the kernel completes the link
        // The processor time the process takes in 300 ms while the accept keeps failing.
        const long before = cpuMs();
        const auto start = std::chrono::steady_clock::now();
        waitUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); });
        cpuUsedMs = cpuMs() - before;
        acceptedMeanwhile = listener.count();
        status = listener.server().getStatus();
    }
    ASSERT_TRUE(usedUp);
    ASSERT_TRUE(connected);
    EXPECT_LT(cpuUsedMs, 200) << "the server spins on the failing accept";
    EXPECT_EQ(1u, acceptedMeanwhile);
    EXPECT_EQ(Socket::StatusListening, status);
    ASSERT_TRUE(listener.accepted(1));
    EXPECT_EQ(0, probe.disconnectCount());
}
