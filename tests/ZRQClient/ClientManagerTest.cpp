// The client manager: initialise result codes, queue file, clients of opened queues.

#include <list>

#include "Platform.h"
#include "Protocol/Messages.h"
#include "ZRQClient/ZRQClient.h"

using namespace Ostrel::Kel::Public;
using zrqtest::Platform;

// Runs each row against a fresh platform: arrange breaks one thing, initialize must return the
// row's code, and unInitialize must then succeed whether initialize worked or failed.
TEST(ZRQClientManager, InitializeResultCodes) {
    struct Case {
        const char* name;
        int expected;
        // Applied after the platform has started and before initialize, so a row changes only the
        // surroundings the manager meets. An empty lambda leaves them intact.
        std::function<void(Platform&)> arrange;
        Client_Type_e type;
    };
    // The two -702 rows reach the same code by different routes: one queue answers with a refusal,
    // the other gives no answer until the wait runs out.
    const Case cases[] = {
        {"KEL type with centre 0", -103, [](Platform&) {}, Client_Type_KEL},
        {"missing queue file", -302, [](Platform& p) { std::filesystem::remove(p.queueFile); }, Client_Type_Client},
        {"malformed queue file", -302, [](Platform& p) { p.writeQueueFile("<ZRQ><SystemQueues><Queue name="); },
         Client_Type_Client},
        {"broker unreachable", -710, [](Platform& p) { p.system.stop(); p.broker.stop(); }, Client_Type_Client},
        {"queue open refused", -702, [](Platform& p) { p.system.setRefuseQueueOpen("NORIX_Alarm", true); },
         Client_Type_Client},
        {"queue open never answered", -702, [](Platform& p) { p.system.setIgnoreQueueOpen("NORIX_Status", true); },
         Client_Type_Client},
        {"success", 0, [](Platform&) {}, Client_Type_Client},
    };
    for (const Case& c : cases) {
        Platform p;
        ASSERT_TRUE(p.start(false)) << c.name;
        c.arrange(p);
        ZRQClientManager m;
        zrqtest::LogCapture log;
        const KELError e = p.initialize(m, c.type, 0);
        // Only the refusal is logged. An open that stays unanswered gives the same -702 without
        // these warnings, so the check is tied to the case name and not to the code.
        if (std::string(c.name) == "queue open refused") {
            // The open callback reports the refusal, then the waiter names the queue.
            EXPECT_EQ(log.find(Ostrel::Base::LOG_WARN, "open queue NORIX_Alarm error ,errorno ").size(), 1u);
            EXPECT_EQ(log.find(Ostrel::Base::LOG_WARN, "zrq Queue NORIX_Alarm open Timeout!").size(), 1u);
        }
        EXPECT_EQ(e.code, c.expected) << c.name;
        if (c.expected == -302) {
            EXPECT_EQ(e.text, "打开ZRQ配置文件失败");
        } else if (c.expected == -702) {
            EXPECT_EQ(e.text, "打开队列失败");
        } else if (c.expected == -710) {
            EXPECT_EQ(e.text, "连接ZRQ错误");
        }
        if (c.expected == 0) {
            // The 12 does not come from this call, which passes 0 as its last argument; with the
            // client type that 0 is accepted, while the KEL type is turned down with -103.
            EXPECT_EQ(m.getZRQDispacherInfo(), "Client:12");
            // The caller owns the returned client. The unique_ptr ends with this block, so the
            // client is gone before unInitialize runs below.
            std::unique_ptr<ZRQClient> rpc(m.createRPCClient());
            EXPECT_TRUE(rpc);
        }
        EXPECT_EQ(m.unInitialize().code, 0);
        EXPECT_EQ(m.unInitialize().code, 0);  // a second call does nothing
    }
}

TEST(ZRQClientManager, QueueFileRulesAndClients) {
    Platform p;
    ASSERT_TRUE(p.start(false));
    // Duplicates: the first record wins (the system queue's key); incomplete records are skipped.
    p.writeQueueFile(
        "<ZRQ><SystemQueues>"
        "<Queue name=\"NORIX_Alarm\" accessKey=\"alarm-key\" description=\"alarms\"/>"
        "<Queue name=\"NoKey\"/>"
        "<Queue accessKey=\"nameless\"/>"
        "</SystemQueues><UserQueues>"
        "<Queue name=\"NORIX_Alarm\" accessKey=\"wrong\"/>"
        "<Queue name=\"NORIX_Status\" accessKey=\"status-key\"/>"
        "</UserQueues></ZRQ>");
    ZRQClientManager m;
    ASSERT_EQ(p.initialize(m).code, 0);
    std::list<Queue_Info_t> queues;
    ASSERT_TRUE(m.getQueueList(queues));
    // Five records shrink to two: NoKey lacks a key, the nameless one lacks a name, and the second
    // NORIX_Alarm is a duplicate.
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_EQ(queues.front().name, "NORIX_Alarm");
    // The key shows which duplicate was kept; had the user queue replaced the system queue, this
    // would read "wrong".
    EXPECT_EQ(queues.front().accessKey, "alarm-key");
    EXPECT_EQ(queues.back().name, "NORIX_Status");
    // No "_sys_rpc" configured: no RPC client; an unknown queue: none either.
    EXPECT_EQ(m.createRPCClient(), nullptr);
    // The extra underscore checks that a queue is found by its whole name, not by a matching
    // beginning.
    EXPECT_EQ(m.createZRQClient("NORIX_Alarm_"), nullptr);
    // Declared after the manager, so it is destroyed first and the client never outlives the
    // manager that created it.
    std::unique_ptr<ZRQClient> alarm(m.createZRQClient("NORIX_Alarm"));
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->getCenterId(), 12u);
    EXPECT_NE(alarm->getDispatcherID(), 0u);
}

// A well-formed file without queues is no error, unlike a missing or malformed one, which gives
// -302. With nothing to open, initialize succeeds and the dispatcher is still available.
TEST(ZRQClientManager, EmptyQueueFileAndKelType) {
    Platform p;
    ASSERT_TRUE(p.start(false));
    p.writeQueueFile("<ZRQ/>");
    ZRQClientManager m;
    // The KEL type needs a non-zero centre: 3 passes here, where 0 yields -103.
    ASSERT_EQ(p.initialize(m, Client_Type_KEL, 3).code, 0);
    EXPECT_EQ(m.getZRQDispacherInfo(), "KEL");
    EXPECT_EQ(m.createRPCClient(), nullptr);
    EXPECT_TRUE(m.getDispatcher());
}

TEST(ZRQClientManager, StatusCallbackSeesBrokerRestartAndNothingAfterUninitialize) {
    Platform p;
    ASSERT_TRUE(p.start(false));
    // Atomic because the test reads these counters while status callbacks may be changing them.
    // They are declared before the manager so that they outlive it and the callback's references
    // stay valid.
    std::atomic<int> disconnected{0}, connected{0};
    std::atomic<ZRQClientManager*> who{nullptr};
    ZRQClientManager m;
    KELError e = m.initialize(Client_Type_Client, ZRQ_Addr(p.broker.url()),
                              ZRQClientManager::StatusCallback([&](ZRQClientManager* mm, ZRQ_Dispatcher::ZRQStatus s) {
                                  who = mm;
                                  (s == ZRQ_Dispatcher::ZRQStatus_Connected ? connected : disconnected)++;
                              }),
                              0, ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), p.queueFile, 0);
    ASSERT_EQ(e.code, 0);
    // Read without waiting, so the callback must already have run, with this manager as its
    // argument, by the time initialize returns.
    EXPECT_EQ(who.load(), &m);
    // The first connection is already counted. If this is 1, the wait below needs at least 2,
    // which only a reconnect after the restart can supply.
    const int before = connected.load();
    ASSERT_TRUE(p.broker.restart());
    EXPECT_TRUE(zrqtest::waitFor([&] { return disconnected >= 1 && connected > before; }, 8000));
    m.unInitialize();
    // Taken once unInitialize has returned. The second restart would raise the sum if the manager
    // were still reporting, and the 300 ms pause gives such a late call time to arrive.
    const int afterUninit = connected + disconnected;
    p.broker.restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(connected + disconnected, afterUninit);
}

TEST(ZRQClientManager, QueueAnsweredLateWithinTheWaitStillOpens) {
    Platform p;
    ASSERT_TRUE(p.start(false));
    // The wait is 1500 ms in these tests; the answer comes after 700 ms.
    p.system.setDelayQueueOpen("NORIX_Status", 700);
    ZRQClientManager m;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(p.initialize(m).code, 0);
    // Proves that initialize really waited for the late answer. The bound sits 50 ms under the 700
    // ms delay to allow for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(650));
    std::unique_ptr<ZRQClient> status(m.createZRQClient("NORIX_Status"));
    EXPECT_TRUE(status);
}

TEST(ZRQClientManager, SecondInitializeDoesNotDeliverQueueNoticesTwice) {
    Platform p;
    ASSERT_TRUE(p.start());
    ZRQClientManager m;
    ASSERT_EQ(p.initialize(m).code, 0);
    // There is no unInitialize in between, so the second call has to replace the first call's
    // queue subscriptions rather than add to them.
    ASSERT_EQ(p.initialize(m).code, 0);  // same broker, queues opened again
    std::unique_ptr<ZRQClient> alarm(m.createZRQClient("NORIX_Alarm"));
    ASSERT_TRUE(alarm);
    std::atomic<int> got{0};
    alarm->registHandler("KELSDK", "alarmNotify", ZRQClient::Handler([&](ZRQ_Message*) -> ZRQ_Message* {
                             ++got;
                             return nullptr;
                         }),
                         ZRQ_Dispatcher::HandlerMode_NoReply, {});
    Ostrel::Kel::Protocol::AppVersionInfo body;
    ASSERT_TRUE(p.kit.pushToQueue("NORIX_Alarm", "KELSDK", "alarmNotify", body));
    // Waits for the first delivery before the pause starts, so a slow first notice cannot use up
    // the time meant for spotting a duplicate.
    ASSERT_TRUE(zrqtest::waitFor([&] { return got >= 1; }));
    // A second subscription of the queue would hand the same notice over again within
    // milliseconds; give it ample time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(got.load(), 1);
}

TEST(ZRQClientManager, VersionPrintGoesThroughTheLog) {
    zrqtest::LogCapture log;
    printZRQClientLibVersion();
    EXPECT_EQ(log.find(Ostrel::Base::LOG_INFO, "ZRQClient Lib version 2.1.2.8129 built Jul  5 2016").size(), 1u);
}

// Both rows must fail with the same code, without a warning and after the full wait, whichever of
// the two time limits is shorter.
TEST(ZRQClientManager, QueueThatNeverAnswersFailsSilentlyAndUninitializeIsPrompt) {
    struct Case {
        const char* name;
        unsigned openTimeoutMs;  // the transport's time-out of one open request
    };
    // Shorter than the wait (the transport gives up first) and longer (the wait ends first).
    const Case cases[] = {{"open time-out inside the wait", 400}, {"open time-out past the wait", 10000}};
    for (const Case& c : cases) {
        Platform p;
        // Starts from the current timings and changes two fields, so the others keep their values.
        // They must be set before initialize, which depends on them.
        ZRQClientTimings t = getZRQClientTimings();
        t.queueOpenTimeoutMs = c.openTimeoutMs;
        t.queueWaitMs = 1200;
        setZRQClientTimingsForTests(t);
        ASSERT_TRUE(p.start(false)) << c.name;
        p.system.setIgnoreQueueOpen("NORIX_Status", true);
        ZRQClientManager m;
        zrqtest::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        const KELError e = p.initialize(m);
        const auto failedAt = std::chrono::steady_clock::now();
        EXPECT_EQ(e.code, -702) << c.name;
        // Holds for the 400 ms row too: the transport giving up early does not cut the 1200 ms
        // wait short. The bound leaves 100 ms of slack.
        EXPECT_GE(failedAt - start, std::chrono::milliseconds(1100)) << c.name;  // the whole wait
        EXPECT_TRUE(log.find(Ostrel::Base::LOG_WARN, "open queue ").empty()) << c.name;
        EXPECT_TRUE(log.find(Ostrel::Base::LOG_WARN, "zrq Queue ").empty()) << c.name;
        // Nothing is left waiting on the transport's threads.
        EXPECT_EQ(m.unInitialize().code, 0);
        // In the 10000 ms row the open request still has more than 8 seconds to run at this point,
        // so unInitialize would miss this limit if it waited for that request to time out.
        EXPECT_LT(std::chrono::steady_clock::now() - failedAt, std::chrono::milliseconds(2000)) << c.name;
    }
}

TEST(ZRQClientManager, OpensRunSideBySideWithMoreQueuesThanHandlerThreads) {
    Platform p;
    // The default queues are removed so that exactly Q0 to Q5, with keys key0 to key5, are opened.
    p.systemQueues.clear();
    p.userQueues.clear();
    for (int i = 0; i < 6; ++i) p.userQueues["Q" + std::to_string(i)] = "key" + std::to_string(i);
    p.writeQueueFile(testbed::queueFileXml(p.systemQueues, p.userQueues));
    ZRQClientTimings t = getZRQClientTimings();
    // Lies between the two outcomes: side by side the answers arrive after about 800 ms, while one
    // after another only three would fit into 2500 ms and initialize would fail.
    t.queueWaitMs = 2500;
    setZRQClientTimingsForTests(t);
    ASSERT_TRUE(p.start(false));
    // Each answer comes 800 ms late: one after another they would need 4800 ms.
    for (auto& q : p.userQueues) p.system.setDelayQueueOpen(q.first, 800);
    ZRQClientManager m;
    // Called directly rather than through the platform's helper in order to pass a smaller thread
    // pool, leaving fewer handler threads than the six queues.
    const KELError e = m.initialize(Client_Type_Client, p.address(), ZRQClientManager::StatusCallback(), 0,
                                    ZRQ_Dispatcher::DoThreadPool(64, 1, 1, 2), p.queueFile, 0);
    ASSERT_EQ(e.code, 0) << e.text;
    for (auto& q : p.userQueues) {
        std::unique_ptr<ZRQClient> client(m.createZRQClient(q.first));
        EXPECT_TRUE(client) << q.first;
    }
}
