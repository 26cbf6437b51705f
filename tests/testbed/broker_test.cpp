// The broker side of the testbed: the nats-server fixture, the system service and the
// platform-module kit, driven through real dispatchers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "../Base/WaitFor.h"
#include "Protocol/Messages.h"
#include "Protocol/ProtoUtil.h"
#include "testbed/ModuleKit.h"
#include "testbed/NatsServer.h"
#include "testbed/SystemService.h"
#include "ZRQ/ZRQ.h"

using namespace Ostrel::ZRQ;

namespace {

// Tells by a plain TCP connect on loopback whether something listens on the port. Whatever listens
// counts, not just a broker, and no byte is exchanged.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// Open results and notices arrive through callbacks, so the tests wait on a condition with this
// instead of reading a result straight after the call that asked for it.
constexpr testwait::Waiter waitFor{std::chrono::seconds(5), std::chrono::milliseconds(5)};

// The server is declared before the service, so C++ destroys the service first, while its server
// still exists. Call start() before dispatcher(), which needs the server's URL and the service's
// answer.
struct Broker {
    testbed::NatsServer nats;
    testbed::SystemService system;
    bool start() {
        // The server has to be up first, because the service connects to its URL.
        if (!nats.start()) return false;
        testbed::SystemService::Config c;
        c.centreId = 7;
        // The second string is the access key that openQueue() must give for that queue.
        c.queues = {{"NORIX_Alarm", "k1"}, {"_sys_rpc", "k2"}};
        return system.start(nats.url(), c);
    }
    // With id 0 the service hands out an id; another value is kept, as the dispatcher asked for as
    // 8888 shows. Returns null when the connect fails, so callers check the pointer before use.
    std::unique_ptr<ZRQ_Dispatcher> dispatcher(unsigned id = 0) {
        std::unique_ptr<ZRQ_Dispatcher> d(new ZRQ_Dispatcher("Client", ZRQ_Dispatcher::DoThreadPool(), 0, id));
        if (!d->connectZRQ(ZRQ_Addr(nats.url()), ZRQ_Dispatcher::StatusCallback(), 0, 3000)) return nullptr;
        return d;
    }
};

// Builds a call for the dispatcher `dest`. The reply method is derived from the method, so "get"
// names "getResponse". The raw pointer goes to sendMsg(), and the callers here do not delete it
// afterwards.
ZRQ_Message* request(const std::string& module, const std::string& method, unsigned dest) {
    ZRQ_Message* m = ZRQ_Message::buildRequest();
    m->setDestDispatcherID(dest);
    m->addMetaData("_sys_DstModule", module);
    m->addMetaData("_sys_DstMethod", method);
    m->addMetaData("_sys_SrcModule", "Test");
    m->addMetaData("_sys_SrcMethod", method + "Response");
    return m;
}

}  // namespace

TEST(NatsServerFixture, StartsStopsAndRestartsOnTheSamePort) {
    int port = 0;
    {
        // The inner scope ends the server's life before the last check, which looks at the port
        // after the destructor has run.
        testbed::NatsServer s;
        ASSERT_TRUE(s.start());
        port = s.port();
        EXPECT_TRUE(accepts(port));
        EXPECT_EQ(s.url(), "nats://127.0.0.1:" + std::to_string(port));
        s.stop();
        EXPECT_FALSE(s.running());
        EXPECT_FALSE(accepts(port));
        ASSERT_TRUE(s.restart());
        EXPECT_EQ(s.port(), port);
        EXPECT_TRUE(accepts(port));
    }
    // The destructor leaves no server behind.
    EXPECT_FALSE(accepts(port));
}

// The port of a stopped broker taken by another listener meanwhile: the restart fails rather
// than take that listener for the broker (a test would then talk to another test's broker, or
// to nobody).
TEST(NatsServerFixture, RestartOnAPortTakenMeanwhileFails) {
    testbed::NatsServer s;
    ASSERT_TRUE(s.start());
    const int port = s.port();
    s.stop();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // SO_REUSEADDR lets the bind succeed even while old connections of the stopped broker linger
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
    // Once listening, the kernel completes connects on this port although nobody calls accept(),
    // so a restart that merely tried to connect would be fooled.
    ASSERT_EQ(::listen(fd, 16), 0);
    EXPECT_FALSE(s.restart(3000));
    EXPECT_FALSE(s.running());
    ::close(fd);
    // Free again, the port takes the broker.
    EXPECT_TRUE(s.restart());
    EXPECT_TRUE(accepts(port));
}

TEST(SystemServiceBroker, AssignsIdsAndChecksAccessKeys) {
    Broker b;
    ASSERT_TRUE(b.start());
    auto d1 = b.dispatcher();
    auto d2 = b.dispatcher();
    auto fixed = b.dispatcher(8888);
    ASSERT_TRUE(d1 && d2 && fixed);
    EXPECT_NE(d1->getDispathcerId(), d2->getDispathcerId());
    EXPECT_EQ(fixed->getDispathcerId(), 8888u);
    EXPECT_EQ(d1->getCenterID(), 7u);
    // One hello for each of the three dispatchers above.
    EXPECT_EQ(b.system.helloCount(), 3);

    // -1 means not called back yet; the wait below takes a value from 0 up as an answer.
    std::atomic<int> good{-1}, bad{-1}, unknown{-1}, refused{-1};
    // Makes a callback that stores the status in the given atomic. It holds a reference, so the
    // atomic must outlive the callback.
    auto cb = [](std::atomic<int>& out) {
        return ZRQ_Dispatcher::OpenQueueCallback(
            [&out](const std::string&, ZRQ_Dispatcher::OpenQueueStatus s) { out = static_cast<int>(s); });
    };
    ASSERT_TRUE(d1->openQueue("NORIX_Alarm", "k1", cb(good), 2000));
    // A true return means just that the request was made. With the wrong key it is true as well,
    // and the refusal arrives through the callback.
    ASSERT_TRUE(d1->openQueue("NORIX_Alarm", "wrong", cb(bad), 2000));
    ASSERT_TRUE(d1->openQueue("Nope", "k1", cb(unknown), 2000));
    // The key k2 used next is the right one, so the refusal can come from this knob alone.
    b.system.setRefuseQueueOpen("_sys_rpc", true);
    ASSERT_TRUE(d1->openQueue("_sys_rpc", "k2", cb(refused), 2000));
    ASSERT_TRUE(waitFor([&] { return good >= 0 && bad >= 0 && unknown >= 0 && refused >= 0; }));
    EXPECT_EQ(good.load(), ZRQ_Dispatcher::OpenQueue_Opened);
    EXPECT_EQ(bad.load(), ZRQ_Dispatcher::OpenQueue_Refused);
    EXPECT_EQ(unknown.load(), ZRQ_Dispatcher::OpenQueue_Refused);
    EXPECT_EQ(refused.load(), ZRQ_Dispatcher::OpenQueue_Refused);
    // Queue names that would change the subject are refused locally.
    EXPECT_FALSE(d1->openQueue("a.>", "k1", cb(good), 2000));
}

TEST(SystemServiceBroker, WithoutTheServiceNoDispatcherConnects) {
    testbed::NatsServer nats;
    ASSERT_TRUE(nats.start());
    ZRQ_Dispatcher d("Client", ZRQ_Dispatcher::DoThreadPool(), 0, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(d.connectZRQ(ZRQ_Addr(nats.url()), ZRQ_Dispatcher::StatusCallback(), 0, 5000));
    // The connect was given 5000, so ending within 2 s shows that it failed on an answer and did
    // not sit out its time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // no responders
}

TEST(ModuleKitBroker, HandlersFaultKnobsHeartbeatsAndNotices) {
    Broker b;
    ASSERT_TRUE(b.start());
    testbed::ModuleKit kit;
    ASSERT_TRUE(kit.start(b.nats.url()));
    EXPECT_EQ(kit.dispatcher()->getDispathcerId(), testbed::ModuleKit::kDispatcherId);
    kit.handle("Users", "get", [](const ZRQ_Message& r) { return testbed::ModuleKit::okReply(r, nullptr); });
    auto client = b.dispatcher();
    ASSERT_TRUE(client);
    namespace P = Ostrel::Kel::Protocol;

    // Sends one request to the kit and parses the answer into `w`. False means that no answer came
    // in time or that it did not parse; a refusal by the module is an answer, so it gives true
    // with result() false.
    auto call = [&](const std::string& module, const std::string& method, int timeoutMs, P::MessageProtoBufferResponse& w) {
        ZRQ_Message* reply = nullptr;
        if (!client->sendMsg("_sys_rpc", request(module, method, 8888), reply, timeoutMs)) return false;
        // The reply belongs to the caller, and this frees it on both ways out.
        std::unique_ptr<ZRQ_Message> r(reply);
        return P::parseMessage(&w, reply->getBody());
    };
    P::MessageProtoBufferResponse w;
    ASSERT_TRUE(call("Users", "get", 2000, w));
    EXPECT_TRUE(w.result());

    kit.setRefuse("Users", "get", -802, "未认证");
    ASSERT_TRUE(call("Users", "get", 2000, w));
    EXPECT_FALSE(w.result());
    EXPECT_EQ(w.errorcode(), -802);
    // Faults stay set until cleared, so they are cleared between the steps to test one knob at a
    // time.
    kit.clearFaults();

    // The same 300 ms delay fails a caller that waits 100 ms and passes one that waits 2000 ms.
    kit.setDelay("Users", "get", 300);
    EXPECT_FALSE(call("Users", "get", 100, w));  // later than the caller waits
    ASSERT_TRUE(call("Users", "get", 2000, w));
    kit.clearFaults();
    kit.setDrop("Users", "get", true);
    EXPECT_FALSE(call("Users", "get", 200, w));
    // Five calls so far: the plain one, the refused one, two delayed ones and the dropped one.
    // Requests count on arrival, even when no answer goes out.
    EXPECT_GE(kit.requestsReceived("Users", "get"), 5);
    kit.clearFaults();

    // Heartbeats are answered with result true while enabled; not at all when disabled.
    P::HeartbeatRequest hb;
    hb.set_sessionid(1);
    hb.set_type(6);
    const std::string body = P::serializeMessage(hb);
    // Like call(), but with a body, and true only if the answer also says result true.
    auto beat = [&](int timeoutMs) {
        ZRQ_Message* m = request("HeartBeatManager", "HeartBeat", 8888);
        m->addBody(body.size(), body.data());
        ZRQ_Message* reply = nullptr;
        if (!client->sendMsg("_sys_rpc", m, reply, timeoutMs)) return false;
        std::unique_ptr<ZRQ_Message> r(reply);
        P::MessageProtoBufferResponse hw;
        return P::parseMessage(&hw, reply->getBody()) && hw.result();
    };
    EXPECT_TRUE(beat(2000));
    kit.setAnswerHeartbeats(false);
    EXPECT_FALSE(beat(200));
    // The beat that got no answer is counted too.
    EXPECT_EQ(kit.heartbeatsReceived(), 2);

    // Notices to a dispatcher and to a queue.
    std::atomic<int> direct{0}, fanout{0};
    client->registerRPCHandler("SDK", "notify", ZRQ_Dispatcher::Handler([&](ZRQ_Message*) -> ZRQ_Message* {
                                   ++direct;
                                   return nullptr;
                               }),
                               ZRQ_Dispatcher::HandlerMode_NoReply, {});
    std::atomic<int> opened{-1};
    ASSERT_TRUE(client->openQueue("NORIX_Alarm", "k1",
                                  ZRQ_Dispatcher::OpenQueueCallback(
                                      [&](const std::string&, ZRQ_Dispatcher::OpenQueueStatus s) { opened = s; }),
                                  2000));
    // Core NATS keeps nothing for later subscribers, so a notice pushed before the queue is open
    // would be lost.
    ASSERT_TRUE(waitFor([&] { return opened == 0; }));
    client->registerQueueHandler("NORIX_Alarm", "SDK", "alarm", ZRQ_Dispatcher::Handler([&](ZRQ_Message*) -> ZRQ_Message* {
                                     ++fanout;
                                     return nullptr;
                                 }));
    // The first push names this client's id, the second just the queue; each has its own handler
    // and counter, so a notice on the wrong path shows up.
    ASSERT_TRUE(kit.pushToDispatcher(client->getDispathcerId(), "_sys_rpc", "SDK", "notify", hb));
    ASSERT_TRUE(kit.pushToQueue("NORIX_Alarm", "SDK", "alarm", hb));
    EXPECT_TRUE(waitFor([&] { return direct == 1 && fanout == 1; }));
}
