// Login, registration, heartbeats and their loss, on a real broker with short waits.

#include <atomic>
#include <chrono>
#include <iostream>
#include <list>
#include <mutex>
#include <vector>

#include "Platform.h"
#include "Protocol/Messages.h"
#include "Protocol/ProtoUtil.h"
#include "ZRQClient/ZRQClient.h"

using namespace Ostrel::Kel::Public;
namespace P = Ostrel::Kel::Protocol;
using testbed::ModuleKit;
using zrqtest::waitFor;

namespace {

struct StatusLog {
    std::mutex lock;
    std::vector<std::pair<int, int>> events;
    ZRQClient::RegistCallback callback() {
        return ZRQClient::RegistCallback([this](ZRQClient::RegistStatus s, int code) {
            std::lock_guard<std::mutex> lk(lock);
            events.emplace_back(static_cast<int>(s), code);
        });
    }
    std::vector<std::pair<int, int>> snapshot() {
        std::lock_guard<std::mutex> lk(lock);
        return events;
    }
    bool has(int s, int code) {
        for (auto& e : snapshot())
            if (e.first == s && e.second == code) return true;
        return false;
    }
};

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(p.start());
        p.kit.handle("NORIX_UserManager", "loginKel", [this](const ZRQ_Message& req) {
            P::LoginKelRequest in;
            if (!P::parseMessage(&in, req.getBody())) return ModuleKit::errorReply(req, -605, "bad login");
            P::LoginKelResponse out;
            out.set_userid(501);
            out.set_period(period);
            out.mutable_version()->set_major(3);
            return ModuleKit::okReply(req, &out);
        });
        ASSERT_EQ(p.initialize(m).code, 0);
        rpc.reset(m.createRPCClient());
        ASSERT_TRUE(rpc);
        login.set_sessionid(0);
        login.set_netaddr("127.0.0.1");
    }
    KELError doLogin(StatusLog& log, int timeoutMs = 2000) {
        return rpc->userLogin(route, &login, log.callback(), ModuleKit::kDispatcherId, 0, timeoutMs);
    }
    int loginRequests() { return p.kit.requestsReceived("NORIX_UserManager", "loginKel"); }
    // Logs outlive the clients whose callbacks write into them (a tick may run until a client
    // is deleted).
    StatusLog& newLog() {
        logs.emplace_back();
        return logs.back();
    }

    zrqtest::Platform p;
    ZRQClientManager m;
    std::list<StatusLog> logs;
    std::unique_ptr<ZRQClient> rpc;
    std::atomic<unsigned> period{300};
    P::LoginKelRequest login;
    MessageFilterMeta route{"NORIX_UserManager", "loginKel", "Client_KELSDK", "loginKelResponse"};
};

}  // namespace

TEST_F(Registration, LoginHeartbeatLossAndReregistration) {
    StatusLog& log = newLog();
    EXPECT_EQ(rpc->getSessionId(), 0u);
    const KELError e = doLogin(log);
    ASSERT_EQ(e.code, 0) << e.text;
    EXPECT_EQ(rpc->getSessionId(), 501u);
    // A second login while online sends nothing.
    const int sent = loginRequests();
    EXPECT_EQ(doLogin(log).code, 0);
    EXPECT_EQ(loginRequests(), sent);
    // Heartbeats flow (period 300 ms: one about every 60 ms) and keep the session.
    ASSERT_TRUE(waitFor([&] { return p.kit.heartbeatsReceived() >= 10; }));
    EXPECT_EQ(rpc->getSessionId(), 501u);
    EXPECT_TRUE(log.snapshot().empty());  // userLogin itself never reports

    // The platform stops answering: offline (1, 0), session id 0, then re-registration.
    p.kit.setAnswerHeartbeats(false);
    ASSERT_TRUE(waitFor([&] { return log.has(1, 0); }, 4000));
    p.kit.setAnswerHeartbeats(true);
    ASSERT_TRUE(waitFor([&] { return log.has(0, 0); }, 4000));
    EXPECT_EQ(rpc->getSessionId(), 501u);
    EXPECT_GT(loginRequests(), sent);

    // After disConnect nothing more is sent.
    ASSERT_TRUE(rpc->disConnect());
    EXPECT_EQ(rpc->getSessionId(), 0u);
    const int beats = p.kit.heartbeatsReceived();
    const int logins = loginRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LE(p.kit.heartbeatsReceived(), beats + 1);
    EXPECT_EQ(loginRequests(), logins);
}

TEST_F(Registration, LoginWritesTheVersionLog) {
    zrqtest::LogCapture capture;
    StatusLog& log = newLog();
    ASSERT_EQ(doLogin(log).code, 0);
    const std::string stars(49, '*');
    EXPECT_EQ(capture.find(Ostrel::Base::LOG_INFO, stars).size(), 2u);
    // The fixture's platform answers with version 3 (minor, revision and build unset).
    EXPECT_EQ(capture.find(Ostrel::Base::LOG_INFO, "KEL Version:3.0.0 svn:0 Built in Jul  5 2016").size(), 1u);
}

TEST_F(Registration, AClientRemovesOnlyAHeartbeatEntryItStillHolds) {
    // Two clients of one manager share the heartbeat manager, whose entries are found by id.
    std::unique_ptr<ZRQClient> other(m.createRPCClient());
    ASSERT_TRUE(other);
    period = 300;
    StatusLog& logA = newLog();
    StatusLog& logB = newLog();
    ASSERT_EQ(doLogin(logA).code, 0);
    ASSERT_TRUE(rpc->disConnect());  // drops its entry of id 501
    ASSERT_EQ(other->userLogin(route, &login, logB.callback(), ModuleKit::kDispatcherId, 0, 2000).code, 0);
    EXPECT_EQ(other->getSessionId(), 501u);
    // The first client goes; the second one's entry of the same id stays and keeps beating.
    rpc.reset();
    const int beats = p.kit.heartbeatsReceived();
    EXPECT_TRUE(waitFor([&] { return p.kit.heartbeatsReceived() >= beats + 5; }, 3000));
    EXPECT_EQ(other->getSessionId(), 501u);
}

TEST_F(Registration, LoginFailuresCarryTheirCodes) {
    StatusLog& log = newLog();
    EXPECT_EQ(rpc->userLogin(route, nullptr, log.callback(), ModuleKit::kDispatcherId, 0, 500).code, -103);
    p.kit.setRefuse("NORIX_UserManager", "loginKel", -505, "");
    KELError e = doLogin(log);
    EXPECT_EQ(e.code, -505);
    EXPECT_EQ(e.text, "用户名或密码错误");  // an empty platform text takes the table text
    p.kit.setRefuse("NORIX_UserManager", "loginKel", 0, "zero");
    e = doLogin(log);
    EXPECT_EQ(e.code, -604);
    EXPECT_EQ(e.text, "!result but errorcode == 0");
    p.kit.clearFaults();
    p.kit.setDrop("NORIX_UserManager", "loginKel", true);
    e = doLogin(log, 200);
    EXPECT_EQ(e.code, -603);
    // Nobody serves the destination: -603 with the transport's text, at once.
    MessageFilterMeta nowhere("NORIX_UserManager", "loginKel", "Client_KELSDK", "loginKelResponse");
    const auto start = std::chrono::steady_clock::now();
    e = rpc->userLogin(nowhere, &login, log.callback(), 6543, 0, 5000);
    EXPECT_EQ(e.code, -603);
    EXPECT_EQ(e.text, std::string("ZRQ通讯失败,") + ZRQ_Message::errorInfo(503));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(rpc->getSessionId(), 0u);
    // A transport code that is present but no number is no success either.
    p.kit.clearFaults();
    p.kit.handle("NORIX_UserManager", "loginKel", [](const ZRQ_Message& req) {
        P::LoginKelResponse out;
        out.set_userid(501);
        out.set_period(300);
        ZRQ_Message* r = ModuleKit::okReply(req, &out);
        r->setMetaData("_sys_ErrorCode", "fine");
        return r;
    });
    e = doLogin(log);
    EXPECT_EQ(e.code, -603);
    EXPECT_EQ(e.text.compare(0, std::string("ZRQ通讯失败,").size(), "ZRQ通讯失败,"), 0) << e.text;
    EXPECT_EQ(rpc->getSessionId(), 0u);
}

TEST_F(Registration, StartConnectReportsFailureOnceThenSuccess) {
    p.kit.setDrop("NORIX_UserManager", "loginKel", true);
    StatusLog& log = newLog();
    ASSERT_TRUE(rpc->startConnect(route, &login, log.callback(), ModuleKit::kDispatcherId, 0));
    ASSERT_TRUE(waitFor([&] { return log.has(1, -603); }, 4000));
    // Several more failing ticks (100 ms apart, 500 ms each) report nothing new.
    ASSERT_TRUE(waitFor([&] { return loginRequests() >= 3; }, 5000));
    EXPECT_EQ(log.snapshot().size(), 1u);
    // A login while the timer is re-registering is refused with -1.
    KELError busy = doLogin(log);
    EXPECT_EQ(busy.code, -1);
    EXPECT_EQ(busy.text, "未知错误");
    p.kit.clearFaults();
    ASSERT_TRUE(waitFor([&] { return log.has(0, 0); }, 4000));
    EXPECT_EQ(rpc->getSessionId(), 501u);
    EXPECT_FALSE(rpc->startConnect(route, nullptr, log.callback(), ModuleKit::kDispatcherId, 0));
    EXPECT_EQ(rpc->getSessionId(), 0u);
}

TEST_F(Registration, ZeroPeriodFromThePlatformDoesNotSpin) {
    period = 0;
    StatusLog& log = newLog();
    ASSERT_EQ(doLogin(log).code, 0);
    // The floor (400 ms in tests) keeps the entry alive while the kit answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(log.has(1, 0));
    EXPECT_EQ(rpc->getSessionId(), 501u);
    EXPECT_LT(p.kit.heartbeatsReceived(), 100);
}

TEST_F(Registration, BrokerRestartMidSessionThenRequestsWorkAgain) {
    period = 1000;
    StatusLog& log = newLog();
    ASSERT_EQ(doLogin(log).code, 0);
    ASSERT_TRUE(p.broker.restart());
    p.kit.handle("NORIX_UserManager", "ping", [](const ZRQ_Message& req) { return ModuleKit::okReply(req, nullptr); });
    P::AppVersionInfo body;
    const bool ok = waitFor([&] {
        ZRQ_Message* reply = nullptr;
        if (!rpc->sendMsg(MessageFilterMeta("NORIX_UserManager", "ping", "Client_KELSDK", "pingResponse"), &body, reply,
                          ModuleKit::kDispatcherId, 0, 500))
            return false;
        std::unique_ptr<ZRQ_Message> r(reply);
        return reply->getMetaData("_sys_ErrorCode").value == "200";
    }, 8000);
    EXPECT_TRUE(ok);
    // The session is (or becomes again) online.
    EXPECT_TRUE(waitFor([&] { return rpc->getSessionId() == 501u; }, 5000));
}

TEST_F(Registration, DeletingTheClientDuringTicksIsSafe) {
    p.kit.setDelay("NORIX_UserManager", "loginKel", 150);
    StatusLog& log = newLog();
    ASSERT_TRUE(rpc->startConnect(route, &login, log.callback(), ModuleKit::kDispatcherId, 0));
    ASSERT_TRUE(waitFor([&] { return loginRequests() >= 1; }));
    rpc.reset();  // waits for a running tick
    const int sent = loginRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(loginRequests(), sent);  // the timer died with the client
    EXPECT_EQ(m.unInitialize().code, 0);
}

TEST_F(Registration, AReregistrationWaitingForASilentPlatformIsCutWhenItsClientGoes) {
    // The platform stops answering (heartbeats and logins): the lost session re-registers, and
    // that request would wait 5 s for its answer. Whoever ends the client meanwhile does not
    // wait for it. Rows: the client deleted while its manager stays open (another user keeps
    // the connection), and the manager closed first (as the last user's logout does).
    struct Row {
        const char* name;
        bool closeManagerFirst;
    };
    const Row rows[] = {{"the client deleted, its manager open", false}, {"the manager closed, then the client", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ZRQClientTimings t = getZRQClientTimings();
        t.registerTimeoutMs = 5000;
        setZRQClientTimingsForTests(t);
        p.kit.setHold("NORIX_UserManager", "loginKel", false);
        p.kit.setAnswerHeartbeats(true);
        rpc.reset(m.createRPCClient());
        ASSERT_TRUE(rpc);
        StatusLog& log = newLog();
        ASSERT_EQ(doLogin(log).code, 0);
        const int sent = loginRequests();
        p.kit.setHold("NORIX_UserManager", "loginKel", true);
        p.kit.setAnswerHeartbeats(false);
        // The session is lost and its re-registration waits for the platform.
        ASSERT_TRUE(waitFor([&] { return log.has(1, 0) && loginRequests() > sent; }, 5000));
        const auto t0 = std::chrono::steady_clock::now();
        if (row.closeManagerFirst) {
            EXPECT_EQ(m.unInitialize().code, 0);
        }
        rpc.reset();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, 200) << "the client's end waited for its re-registration's answer";
        std::cout << "  " << row.name << ": " << ms << " ms" << std::endl;
    }
    p.kit.setHold("NORIX_UserManager", "loginKel", false);
}

TEST_F(Registration, TwoClientsUnderOneIdOneLeavesTheOtherKeepsItsHeartbeat) {
    // Two logins of one account on one broker share the heartbeat entry of their id.
    std::unique_ptr<ZRQClient> other(m.createRPCClient());
    ASSERT_TRUE(other);
    StatusLog& logA = newLog();
    StatusLog& logB = newLog();
    ASSERT_EQ(doLogin(logA).code, 0);
    ASSERT_EQ(other->userLogin(route, &login, logB.callback(), ModuleKit::kDispatcherId, 0, 2000).code, 0);
    ASSERT_EQ(rpc->getSessionId(), 501u);
    ASSERT_EQ(other->getSessionId(), 501u);
    // The first one leaves; the second one's heartbeats go on and keep it online.
    ASSERT_TRUE(rpc->disConnect());
    const int beats = p.kit.heartbeatsReceived();
    ASSERT_TRUE(waitFor([&] { return p.kit.heartbeatsReceived() >= beats + 5; }, 5000));
    EXPECT_EQ(other->getSessionId(), 501u);
    EXPECT_FALSE(logB.has(1, 0));
    // The platform goes silent: the one still online hears of it, the one that left does not.
    p.kit.setAnswerHeartbeats(false);
    EXPECT_TRUE(waitFor([&] { return logB.has(1, 0); }, 5000));
    EXPECT_FALSE(logA.has(1, 0));
}

TEST_F(Registration, LostHeartbeatReRegistersAtOnceAndIsOfflineUntilThen) {
    // The application takes 300 ms over the Offline of a lost heartbeat: nothing is re-sent
    // while it is told, and the re-sent login (and so its Online) comes after it.
    struct Row {
        const char* name;
        unsigned periodMs;  // the registration timer's period
        bool atOnce;        // the re-send is checked to come well before a period
    };
    const Row rows[] = {
        // A period far longer than the waits below: the re-send must not wait for it.
        {"a long period", 60000, true},
        // A period that ticks several times while the Offline is being told: no tick sends.
        {"a period shorter than the callback", 40, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ZRQClientTimings t = getZRQClientTimings();
        t.registerPeriodMs = row.periodMs;
        t.registerTimeoutMs = 5000;
        setZRQClientTimingsForTests(t);
        p.kit.setDelay("NORIX_UserManager", "loginKel", 0);
        p.kit.setAnswerHeartbeats(true);
        rpc.reset(m.createRPCClient());
        ASSERT_TRUE(rpc);
        std::mutex lock;
        std::vector<unsigned> sessionAtLoss;
        std::vector<int> told;  // statuses in the order the callback got them
        int sentDuringLoss = -1;
        std::chrono::steady_clock::time_point lostAt;
        ZRQClient::RegistCallback cb([&](ZRQClient::RegistStatus s, int code) {
            if (code != 0) return;
            if (s == ZRQClient::Regist_Online) {
                std::lock_guard<std::mutex> lk(lock);
                told.push_back(s);
                return;
            }
            const unsigned id = rpc->getSessionId();
            // A slow application callback: the re-sent login, and so its Online, must wait for it.
            const int before = loginRequests();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const int after = loginRequests();
            std::lock_guard<std::mutex> lk(lock);
            told.push_back(s);
            sessionAtLoss.push_back(id);
            sentDuringLoss = after - before;
            lostAt = std::chrono::steady_clock::now();
        });
        // The client goes before what its callback writes into, however the row ends.
        struct DeleteFirst {
            std::unique_ptr<ZRQClient>& client;
            ~DeleteFirst() { client.reset(); }
        } deleteFirst{rpc};
        ASSERT_EQ(rpc->userLogin(route, &login, cb, ModuleKit::kDispatcherId, 0, 2000).code, 0);
        const int logins = loginRequests();
        // The re-sent login is held by the platform for a while, so the offline state can be seen.
        p.kit.setDelay("NORIX_UserManager", "loginKel", 1000);
        p.kit.setAnswerHeartbeats(false);
        // The Offline has been told (its callback has returned) ...
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lk(lock);
            return !sessionAtLoss.empty();
        }, 10000));
        {
            std::lock_guard<std::mutex> lk(lock);
            ASSERT_EQ(sessionAtLoss.size(), 1u);
            EXPECT_EQ(sessionAtLoss[0], 0u);
            EXPECT_EQ(sentDuringLoss, 0) << "logins sent while the Offline was being told";
        }
        // ... then the login is re-sent, and is not answered yet.
        ASSERT_TRUE(waitFor([&] { return loginRequests() > logins; }, 10000));
        const auto resentAt = std::chrono::steady_clock::now();
        EXPECT_EQ(rpc->getSessionId(), 0u);
        if (row.atOnce) {
            // Sent on the timer manager's next pass, not a period later (generous for a busy machine).
            std::lock_guard<std::mutex> lk(lock);
            EXPECT_LT(resentAt - lostAt, std::chrono::milliseconds(3000));
        }
        p.kit.setAnswerHeartbeats(true);
        EXPECT_TRUE(waitFor([&] { return rpc->getSessionId() == 501u; }, 5000));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lk(lock);
            return told.size() >= 2;
        }, 5000));
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_EQ(told, (std::vector<int>{ZRQClient::Regist_Offline, ZRQClient::Regist_Online}));
    }
}

TEST_F(Registration, OnlyHeartbeatAnswersWithCode200KeepTheSession) {
    struct Case {
        const char* name;
        bool present;
        const char* code;
        bool staysOnline;
    };
    const Case cases[] = {
        {"200", true, "200", true},
        {"no code", false, "", false},
        {"not a number", true, "fine", false},
        {"transport error", true, "500", false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ZRQClient> client(m.createRPCClient());
        ASSERT_TRUE(client);
        p.kit.setHeartbeatReplyCode(c.present, c.code);
        StatusLog& log = newLog();
        ASSERT_EQ(client->userLogin(route, &login, log.callback(), ModuleKit::kDispatcherId, 0, 2000).code, 0) << c.name;
        if (c.staysOnline) {
            // Period 300 ms: lost after 600 ms of silence; 15 heartbeats span about 900 ms.
            const int beats = p.kit.heartbeatsReceived();
            ASSERT_TRUE(waitFor([&] { return p.kit.heartbeatsReceived() >= beats + 15; }, 5000)) << c.name;
            EXPECT_FALSE(log.has(1, 0)) << c.name;
            EXPECT_EQ(client->getSessionId(), 501u) << c.name;
        } else {
            EXPECT_TRUE(waitFor([&] { return log.has(1, 0); }, 5000)) << c.name;
        }
        client->disConnect();
    }
}

namespace {

std::atomic<uint64_t> g_fakeNow{0};
uint64_t fakeClock() { return g_fakeNow.load(); }

}  // namespace

TEST(HeartbeatClock, LongPeriodsAreCappedAndAClockMovedBackExpires) {
    zrqtest::Platform p;
    ZRQClientTimings t = getZRQClientTimings();
    t.clockMs = &fakeClock;
    setZRQClientTimingsForTests(t);
    g_fakeNow = 10000000;
    ASSERT_TRUE(p.start());
    std::atomic<unsigned> period{300000};
    p.kit.handle("NORIX_UserManager", "loginKel", [&](const ZRQ_Message& req) {
        P::LoginKelResponse out;
        out.set_userid(501);
        out.set_period(period);
        return ModuleKit::okReply(req, &out);
    });
    ZRQClientManager m;
    ASSERT_EQ(p.initialize(m).code, 0);
    StatusLog log;  // outlives the client
    std::unique_ptr<ZRQClient> rpc(m.createRPCClient());
    ASSERT_TRUE(rpc);
    const MessageFilterMeta route("NORIX_UserManager", "loginKel", "Client_KELSDK", "loginKelResponse");
    P::LoginKelRequest login;
    const uint64_t t0 = g_fakeNow;
    ASSERT_EQ(rpc->userLogin(route, &login, log.callback(), ModuleKit::kDispatcherId, 0, 2000).code, 0);
    p.kit.setAnswerHeartbeats(false);  // last heard stays at t0
    const int beats = p.kit.heartbeatsReceived();
    // 300000 ms is capped at 120000: a heartbeat every 24000 ms (not 60000).
    g_fakeNow = t0 + 24000;
    ASSERT_TRUE(waitFor([&] { return p.kit.heartbeatsReceived() > beats; }, 5000));
    // Exactly two capped periods of silence is not yet a loss; the tick that sends the next
    // heartbeat checks it.
    const int beats2 = p.kit.heartbeatsReceived();
    g_fakeNow = t0 + 240000;
    ASSERT_TRUE(waitFor([&] { return p.kit.heartbeatsReceived() > beats2; }, 5000));
    EXPECT_EQ(rpc->getSessionId(), 501u);
    EXPECT_FALSE(log.has(1, 0));
    // One more millisecond is (not 600000 ms as the uncapped period would give).
    g_fakeNow = t0 + 240001;
    ASSERT_TRUE(waitFor([&] { return log.has(1, 0); }, 5000));

    // Back online (the re-registration is answered), then the clock moves back behind the
    // entry's last heard time: the entry expires at the next tick.
    p.kit.setAnswerHeartbeats(true);
    ASSERT_TRUE(waitFor([&] { return log.has(0, 0); }, 5000));
    ASSERT_EQ(rpc->getSessionId(), 501u);
    const size_t events = log.snapshot().size();
    g_fakeNow = t0 + 240001 - 5000;
    EXPECT_TRUE(waitFor([&] { return log.snapshot().size() > events && log.snapshot()[events] == std::make_pair(1, 0); },
                        5000));
    rpc.reset();
    m.unInitialize();
    t.clockMs = nullptr;
    setZRQClientTimingsForTests(t);
}
