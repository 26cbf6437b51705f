#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageProtoBufferZRS.pb.h"
#include "PublicTestUtil.h"
#include "TestUtil.h"
#include "ZRS/ZRSTesting.h"
#include "ZRS/ZRS_Service.h"
#include "ZRS/ZRS_Session.h"
#include "testbed/HeldDial.h"
#include "testbed/MediaServer.h"

using namespace Ostrel::ZRS;
using Ostrel::Base::MediaPackage;
using zrstest::connectInfo;
using zrstest::filePlan;
using zrstest::h264;
using zrstest::initTargetManager;
using zrstest::sendPlay;
using zrstest::waitFor;
namespace proto = Ostrel::Kel::Protocol;

namespace {

const char* const kVc = "ZRS_VirtualConnectionSessionId";

// Everything one client session observes through its three callbacks.
struct Observer {
    std::mutex m;
    struct Status {
        std::string id;
        int status;
        std::string text;
    };
    std::vector<Status> statuses;
    struct Frame {
        int frameType;
        uint32_t timeStamp;
        std::string payload;
    };
    std::vector<Frame> frames;
    struct Command {
        int id;
        std::string body;
    };
    std::vector<Command> commands;

    void install(const Ostrel::Base::shared_ptr<ZRS_Session>& s) {
        s->setStatusCallback(ZRSStatusCallback(
            [this](ZRS_Session*, const std::string& id, ZRSConnectionStatus st, const std::string& t) {
                std::lock_guard<std::mutex> g(m);
                statuses.push_back(Status{id, int(st), t});
            }));
        s->setStreamCallback(ZRSStreamCallback([this](ZRS_Session*, const MediaPackage* p) {
            std::lock_guard<std::mutex> g(m);
            frames.push_back(Frame{p->getFrameType(), p->getTimeStamp(),
                                   std::string(p->getFrameBuffer(), p->getFrameSize())});
        }));
        s->setCommandCallback(
            ZRSCommandCallback([this](ZRS_Session*, int id, const char* body, int n) {
                std::lock_guard<std::mutex> g(m);
                commands.push_back(Command{id, std::string(body, size_t(n))});
            }));
    }
    bool hasStatus(const std::string& id, int st, const std::string& text = std::string()) {
        return statusCount(id, st, text) > 0;
    }
    size_t statusCount(const std::string& id, int st, const std::string& text = std::string()) {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto& s : statuses)
            if (s.id == id && s.status == st && (text.empty() || s.text == text)) ++n;
        return n;
    }
    size_t frameCount() {
        std::lock_guard<std::mutex> g(m);
        return frames.size();
    }
    std::vector<Command> commandsWithId(int id) {
        std::lock_guard<std::mutex> g(m);
        std::vector<Command> out;
        for (auto& c : commands)
            if (c.id == id) out.push_back(c);
        return out;
    }
    // Status notices (command 34) received, as (error code).
    std::vector<uint32_t> noticeCodes() {
        std::vector<uint32_t> out;
        for (auto& c : commandsWithId(34)) {
            proto::ZrsStatusNotify n;
            if (n.ParseFromString(c.body)) out.push_back(n.errorcode());
        }
        return out;
    }
};


// Commands of one id the server received on a link.
std::vector<testbed::ReceivedRecord> received(const testbed::LinkReport& l, uint16_t id) {
    std::vector<testbed::ReceivedRecord> out;
    for (const auto& r : l.received)
        if (r.frameType == 15 && r.commandId == id) out.push_back(r);
    return out;
}

using ClientSession = zrstest::FastTimings;
using Relay = zrstest::FastTimings;

}  // namespace

TEST_F(ClientSession, ReceivesHeaderThenEveryRecordInOrderWithStatuses) {
    // Observers outlive the managers: callbacks may run until a manager is gone.
    Observer obs;
    auto content = h264(60, 20);
    ASSERT_TRUE(content);
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    testbed::SessionPlan plan = filePlan(content);
    plan.loop = false;
    server.setPlan("live-1", plan);

    ZRS_SessionManager mgr;
    ASSERT_TRUE(initTargetManager(mgr));
    Ostrel::Base::shared_ptr<ZRS_Session> session;
    KELError r = mgr.creatSession(session, connectInfo("VDR://1/dvsid=2/Cameras=3", "live-1", server.port()));
    ASSERT_EQ(r.code, 0) << r.text;
    ASSERT_TRUE(session);
    obs.install(session);
    // The two links connect independently: either report may come first.
    ASSERT_TRUE(waitFor([&] { return obs.hasStatus("live-1", 2, "MediaDock source连接成功"); }));
    EXPECT_TRUE(waitFor([&] { return obs.hasStatus(kVc, 2, "MediaDock target连接成功"); }));
    EXPECT_TRUE(obs.hasStatus("live-1", 0, "source连接中"));
    EXPECT_TRUE(obs.hasStatus(kVc, 0, "MediaDock target连接中"));
    EXPECT_EQ(session->getConnctionSize(), 1);

    ASSERT_TRUE(sendPlay(session));
    const size_t expected = content->frames.size() + 1;
    ASSERT_TRUE(waitFor([&] { return obs.frameCount() >= expected; }));
    std::lock_guard<std::mutex> g(obs.m);
    ASSERT_EQ(obs.frames.size(), expected);
    EXPECT_EQ(obs.frames[0].frameType, 3);
    EXPECT_EQ(obs.frames[0].payload, content->headerPayload);
    for (size_t i = 0; i < content->frames.size(); ++i) {
        EXPECT_EQ(obs.frames[i + 1].frameType, content->frames[i].frameType) << i;
        EXPECT_TRUE(obs.frames[i + 1].payload == content->frames[i].data) << i;
    }
    auto links = server.links();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_FALSE(links[0].firstRecordNotIdentity);
    EXPECT_EQ(links[0].identityCount, 1);
    EXPECT_EQ(links[0].url, "VDR://1/dvsid=2/Cameras=3");
    EXPECT_EQ(links[0].identityType, 0);
}

TEST_F(ClientSession, CommandsRoundTrip) {
    // Observers outlive the managers: callbacks may run until a manager is gone.
    Observer obs;
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    testbed::SessionPlan plan = filePlan(h264(10, 5));
    plan.streamMode = 2;
    plan.dcName = "DecX";
    plan.fileName = "clip.dat";
    plan.fileTotalTimeMs = 12345;
    server.setPlan("pb-1", plan);

    ZRS_SessionManager mgr;
    ASSERT_TRUE(initTargetManager(mgr));
    Ostrel::Base::shared_ptr<ZRS_Session> session;
    ASSERT_EQ(mgr.creatSession(session, connectInfo("u-pb", "pb-1", server.port(), 2)).code, 0);
    obs.install(session);
    ASSERT_TRUE(waitFor([&] { return obs.hasStatus("pb-1", 2); }));
    const char empty = 0;
    ASSERT_TRUE(session->sendCommand(ZRSCmd_QueryFileInfo, &empty, 1));
    ASSERT_TRUE(session->sendCommand(ZRSCmd_QueryStreamMode, &empty, 1));
    proto::StreamPlayCtrlRequst ctrl;
    ctrl.set_cmd(proto::StreamPlayCmd_Seek);
    ctrl.set_iparam(1000);
    std::string body = ctrl.SerializeAsString();
    ASSERT_TRUE(session->sendCommand(ZRSCmd_PlayCtrl, body.data(), int(body.size())));

    ASSERT_TRUE(waitFor([&] {
        return !obs.commandsWithId(36).empty() && !obs.commandsWithId(38).empty() &&
               !obs.commandsWithId(49).empty();
    }));
    proto::QueryZRSFileInfoResponse fi;
    ASSERT_TRUE(fi.ParseFromString(obs.commandsWithId(36)[0].body));
    EXPECT_EQ(fi.filename(), "clip.dat");
    EXPECT_EQ(fi.filetotaltime(), 12345u);
    proto::QueryStreamModeResponse mode;
    ASSERT_TRUE(mode.ParseFromString(obs.commandsWithId(38)[0].body));
    EXPECT_EQ(mode.mode(), 2u);
    EXPECT_EQ(mode.dcname(), "DecX");
    proto::StreamPlayCtrlResponse pc;
    ASSERT_TRUE(pc.ParseFromString(obs.commandsWithId(49)[0].body));
    EXPECT_TRUE(pc.result());
    EXPECT_EQ(pc.cmd(), proto::StreamPlayCmd_Seek);
    // The server saw the empty commands with their one-byte body.
    ASSERT_TRUE(server.waitForLink("pb-1", [](const testbed::LinkReport& l) {
        return !received(l, 35).empty() && !received(l, 37).empty();
    }));
    EXPECT_EQ(received(server.links()[0], 35)[0].payload, std::string(1, '\0'));
}

TEST_F(ClientSession, FourMegabyteKeyFramePasses) {
    // Observers outlive the managers: callbacks may run until a manager is gone.
    Observer obs;
    auto content = std::make_shared<testbed::StreamContent>();
    content->headerPayload = "hdr";
    testbed::MediaFrame big;
    big.frameType = 0;
    big.data.assign(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.data.size(); ++i) big.data[i] = char(i * 7);
    content->frames.push_back(big);
    testbed::MediaFrame p;
    p.frameType = 1;
    p.timeStampMs = 40;
    p.data = "after";
    content->frames.push_back(p);
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    testbed::SessionPlan plan = filePlan(content);
    server.setPlan("big", plan);

    ZRS_SessionManager mgr;
    ASSERT_TRUE(initTargetManager(mgr));
    Ostrel::Base::shared_ptr<ZRS_Session> session;
    ASSERT_EQ(mgr.creatSession(session, connectInfo("u-big", "big", server.port())).code, 0);
    obs.install(session);
    ASSERT_TRUE(waitFor([&] { return obs.hasStatus("big", 2); }));
    ASSERT_TRUE(sendPlay(session));
    ASSERT_TRUE(waitFor([&] { return obs.frameCount() >= 3; }));
    std::lock_guard<std::mutex> g(obs.m);
    EXPECT_TRUE(obs.frames[1].payload == big.data);
    EXPECT_EQ(obs.frames[2].payload, "after");
}

TEST_F(ClientSession, GarbageOversizeAndCutEndTheLinkWithStatus) {
    struct Case {
        const char* name;
        int garbageAfter, oversizeAfter, cutAfter;
    };
    const Case cases[] = {{"garbage", 3, -1, -1}, {"oversize", -1, 3, -1}, {"cut", -1, -1, 3}};
    for (const auto& c : cases) {
        testbed::MediaServer server;
        ASSERT_TRUE(server.start());
        testbed::SessionPlan plan = filePlan(h264(20, 10));
        plan.garbageAfter = c.garbageAfter;
        plan.oversizeAfter = c.oversizeAfter;
        plan.cutAfter = c.cutAfter;
        server.setPlan("f", plan);
        Observer obs;  // outlives the manager
        ZRS_SessionManager mgr;
        ASSERT_TRUE(initTargetManager(mgr));
        Ostrel::Base::shared_ptr<ZRS_Session> session;
        ASSERT_EQ(mgr.creatSession(session, connectInfo("u-f", "f", server.port())).code, 0);
        obs.install(session);
        ASSERT_TRUE(waitFor([&] { return obs.hasStatus("f", 2); })) << c.name;
        ASSERT_TRUE(sendPlay(session));
        ASSERT_TRUE(waitFor([&] { return obs.hasStatus("f", 9, "MediaDock source断开连接"); }))
            << c.name;
        // With the source gone the virtual target is dropped at the next watchdog pass.
        EXPECT_TRUE(waitFor([&] { return obs.hasStatus(kVc, 9, "MediaDock source被关闭target断开"); }))
            << c.name;
        // The records before the fault arrived intact and in order.
        {
            std::lock_guard<std::mutex> g(obs.m);
            EXPECT_GE(obs.frames.size(), 3u) << c.name;
            if (!obs.frames.empty()) {
                EXPECT_EQ(obs.frames[0].frameType, 3) << c.name;
            }
            for (size_t i = 1; i < obs.frames.size() && i <= plan.content->frames.size(); ++i)
                EXPECT_TRUE(obs.frames[i].payload == plan.content->frames[i - 1].data) << c.name << i;
        }
        EXPECT_EQ(session->getConnctionSize(), 0);
        EXPECT_EQ(mgr.destorySession(session).code, 0);
    }
}

TEST_F(ClientSession, FailedConnectIsNeverReportedConnectedAndTimesOut) {
    // Observers outlive the managers: callbacks may run until a manager is gone.
    Observer obs;
    const testbed::RefusingLoopbackPort refusing;
    const int deadPort = refusing.port();
    ASSERT_NE(deadPort, 0);

    // The watchdog at its own period: the refused dial is not left to its next round.
    ZRSTestTimings timings = zrstest::fastTimings();
    timings.watchdogPeriodMs = ZRSTestTimings().watchdogPeriodMs;
    ZRS_setTestTimings(timings);

    ZRS_SessionManager mgr;
    ASSERT_TRUE(initTargetManager(mgr));
    Ostrel::Base::shared_ptr<ZRS_Session> session;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(mgr.creatSession(session, connectInfo("u-dead", "dead", deadPort)).code, 0);
    obs.install(session);
    ASSERT_TRUE(waitFor([&] { return obs.hasStatus("dead", 8, "MediaDock source连接失败"); }));
    // Timed out at once, well within a round (1 s), let alone the link time-out (5 s).
    const auto told = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(told, std::chrono::milliseconds(timings.watchdogPeriodMs / 4));
    EXPECT_TRUE(waitFor([&] { return obs.hasStatus(kVc, 9, "MediaDock source被关闭target断开"); }));
    // The session, released by the manager at the watchdog's next round, lets go of the handle
    // it gave out: once the caller drops it (without destorySession) nothing is left behind.
    EXPECT_TRUE(waitFor([&] { return session.use_count() == 1; }));
    // Told once, never connected.
    EXPECT_EQ(obs.statusCount("dead", 8), 1u);
    EXPECT_EQ(obs.statusCount(kVc, 9), 1u);
    EXPECT_FALSE(obs.hasStatus("dead", 2));
    std::printf("refused dial told after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(told).count()));
}

TEST_F(ClientSession, CreationErrorsAndEmptyHandles) {
    // Observers outlive the managers: callbacks may run until a manager is gone.
    Observer obs;
    ZRS_SessionManager mgr;
    Ostrel::Base::shared_ptr<ZRS_Session> none;
    EXPECT_EQ(mgr.destorySession(none).code, 0);
    ASSERT_TRUE(initTargetManager(mgr, 1));
    Ostrel::Base::shared_ptr<ZRS_Session> s;
    SessionInfo bad = connectInfo("u", "x", 0);
    KELError r = mgr.creatSession(s, bad);
    EXPECT_EQ(r.code, -401);
    EXPECT_EQ(r.text, "创建链路失败：工作在Connect模式，但地址或端口错误!");
    EXPECT_FALSE(s);
    bad.port = 1000;
    bad.address.clear();
    EXPECT_EQ(mgr.creatSession(s, bad).code, -401);
    proto::ZRSStreamStatusNotify info;
    mgr.getStreamSessionInfo(info);
    EXPECT_EQ(info.infos_size(), 0);

    // An empty session id: the virtual connection is the only target, nothing connects.
    SessionInfo noSource = connectInfo("u-empty", "", 1000);
    ASSERT_EQ(mgr.creatSession(s, noSource).code, 0);
    obs.install(s);
    EXPECT_TRUE(waitFor([&] { return obs.hasStatus(kVc, 2); }));
    EXPECT_EQ(s->getConnctionSize(), 0);
    EXPECT_EQ(mgr.destorySession(s).code, 0);
    const char b = 0;
    EXPECT_FALSE(s->sendCommand(ZRSCmd_QueryStreamMode, &b, 1));
    EXPECT_EQ(s->getConnctionSize(), 0);
}

TEST_F(ClientSession, DestroyingFromInsideTheStatusCallbackDoesNotDeadlock) {
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    ZRS_SessionManager mgr;
    ASSERT_TRUE(initTargetManager(mgr));
    Ostrel::Base::shared_ptr<ZRS_Session> session;
    ASSERT_EQ(mgr.creatSession(session, connectInfo("u-d", "d", server.port())).code, 0);
    std::atomic<bool> destroyed{false};
    ZRS_SessionManager* m = &mgr;
    Ostrel::Base::shared_ptr<ZRS_Session> keep = session;
    session->setStatusCallback(ZRSStatusCallback(
        [&, m](ZRS_Session*, const std::string& id, ZRSConnectionStatus st, const std::string&) {
            if (id == "d" && st == ZRSConnectionStatus_Connected && !destroyed) {
                m->destorySession(keep);
                destroyed = true;
            }
        }));
    ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
    EXPECT_EQ(session->getConnctionSize(), 0);
    // Clearing the stream callback from another thread while none runs returns at once.
    session->setStreamCallback(ZRSStreamCallback());
}

// A status callback that destroys its own session runs inside one of the session's items, so a
// stop on another thread does not wait for that item: the item must keep the session alive
// until it returns, or the stop frees it under the callback's caller.
TEST_F(ClientSession, StopWhileACallbackThatDestroyedItsSessionIsStillRunning) {
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    ZRS_SessionManager mgr;
    ASSERT_TRUE(initTargetManager(mgr));
    Ostrel::Base::shared_ptr<ZRS_Session> session;
    ASSERT_EQ(mgr.creatSession(session, connectInfo("u-s", "s", server.port())).code, 0);
    std::atomic<bool> destroyed{false}, stopping{false};
    ZRS_SessionManager* m = &mgr;
    Ostrel::Base::shared_ptr<ZRS_Session> keep = session;
    session->setStatusCallback(ZRSStatusCallback(
        [&, m](ZRS_Session*, const std::string& id, ZRSConnectionStatus st, const std::string&) {
            if (id != "s" || st != ZRSConnectionStatus_Connected || destroyed) return;
            m->destorySession(keep);
            destroyed = true;
            // The stop below starts while this callback is still on the stack; the pause lets it
            // reach the point where it drops the manager's hold on the session.
            waitFor([&] { return stopping.load(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }));
    ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
    // Releasing the handles waits for the running callback, so it is done on its own thread.
    std::thread release([&] {
        keep.reset();
        session.reset();
    });
    stopping = true;
    EXPECT_TRUE(mgr.unInit());
    release.join();
}

TEST_F(Relay, ClientThroughRelayToSourceWithNoticesAndLateReader) {
    // Observers outlive the managers: callbacks may run until a manager is gone.
    Observer o1;
    Observer o2;
    auto content = h264(200, 25);
    ASSERT_TRUE(content);
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::Live;
    plan.content = content;
    plan.loop = true;
    plan.pace = 4.0;  // four times real time: a steady flow
    server.setPlan("src", plan);

    ZRS_Service relay;
    ASSERT_EQ(relay.start(0, 77, ZRS_Service::NotifyCallback()).code, 0);
    ASSERT_GT(relay.listenPort(), 0);
    const std::string url = "VDR://1/dvsid=2/Cameras=3";
    SessionInfo src = connectInfo(url, "src", server.port());
    SessionInfo tgt1;
    tgt1.url = url;
    tgt1.mode = ZRSConnectionMode_Listen;
    tgt1.sessionId = "tgt-1";
    tgt1.streamType = 1;
    ASSERT_EQ(relay.creatSession(url, src, tgt1).code, 0);
    EXPECT_TRUE(relay.getStreamStatus(url));
    EXPECT_FALSE(relay.getStreamStatus("nothing"));

    ZRS_SessionManager client;
    ASSERT_TRUE(initTargetManager(client));
    Ostrel::Base::shared_ptr<ZRS_Session> s1;
    ASSERT_EQ(client.creatSession(s1, connectInfo(url, "tgt-1", relay.listenPort())).code, 0);
    o1.install(s1);
    ASSERT_TRUE(waitFor([&] { return o1.hasStatus("tgt-1", 2); }));
    ASSERT_TRUE(sendPlay(s1));  // goes up through the relay to the source
    ASSERT_TRUE(server.waitForLink("src", [](const testbed::LinkReport& l) { return l.playing; }));
    ASSERT_TRUE(waitFor([&] { return o1.frameCount() >= 30; }));

    // A second target joins late: it gets the stream header, then a key frame first.
    SessionInfo tgt2 = tgt1;
    tgt2.sessionId = "tgt-2";
    ASSERT_EQ(relay.creatSession(url, src, tgt2).code, 0);
    Ostrel::Base::shared_ptr<ZRS_Session> s2;
    ASSERT_EQ(client.creatSession(s2, connectInfo(url, "tgt-2", relay.listenPort())).code, 0);
    o2.install(s2);
    ASSERT_TRUE(waitFor([&] { return o2.frameCount() >= 5; }));
    {
        std::lock_guard<std::mutex> g(o2.m);
        EXPECT_EQ(o2.frames[0].frameType, 3);
        EXPECT_EQ(o2.frames[0].payload, content->headerPayload);
        EXPECT_EQ(o2.frames[1].frameType, 0);
    }
    // Each client's frames are in order: time stamps never go back.
    {
        std::lock_guard<std::mutex> g(o1.m);
        for (size_t i = 2; i < o1.frames.size(); ++i)
            EXPECT_GE(o1.frames[i].timeStamp, o1.frames[i - 1].timeStamp) << i;
    }
    proto::ZRSStreamStatusNotify st;
    ASSERT_TRUE(waitFor([&] {
        st.Clear();
        relay.getSessionInfo(st);
        return st.infos_size() == 1 && st.infos(0).targetinfo_size() == 2;
    }));
    EXPECT_EQ(st.infos(0).streamurl(), url);
    EXPECT_GT(st.infos(0).sourceinfo().totalsize(), 0u);

    // The source link breaks: every remote target gets 12291, then loses its link.
    ASSERT_EQ(server.cut("src"), 1);
    ASSERT_TRUE(waitFor([&] {
        auto c = o1.noticeCodes();
        return std::find(c.begin(), c.end(), 12291u) != c.end();
    }));
    EXPECT_TRUE(waitFor([&] { return o1.hasStatus("tgt-1", 9); }));
    EXPECT_TRUE(waitFor([&] { return !relay.getStreamStatus(url); }));
}

TEST_F(Relay, SourceTimeOutAndCloseNotices) {
    // Observers outlive the managers: callbacks may run until a manager is gone.
    Observer obs;
    Observer obs2;
    const testbed::RefusingLoopbackPort refusing;
    const int deadPort = refusing.port();
    ASSERT_NE(deadPort, 0);
    ZRS_Service relay;
    ASSERT_EQ(relay.start(0, 1, ZRS_Service::NotifyCallback()).code, 0);
    ZRS_SessionManager client;
    ASSERT_TRUE(initTargetManager(client));
    SessionInfo tgt;
    tgt.url = "u1";
    tgt.mode = ZRSConnectionMode_Listen;
    tgt.sessionId = "t1";

    // A source that never connects: the target gets 12288. The relay tells it as soon as the
    // target's link is up, and a session drops what comes before its callbacks are installed:
    // the client dials through a held listener, let through only once the observer is in.
    ASSERT_EQ(relay.creatSession("u1", connectInfo("u1", "s1", deadPort), tgt).code, 0);
    testbed::HeldDial held;
    ASSERT_TRUE(held.start("127.0.0.1", relay.listenPort()));
    Ostrel::Base::shared_ptr<ZRS_Session> s;
    ASSERT_EQ(client.creatSession(s, connectInfo("u1", "t1", held.port())).code, 0);
    obs.install(s);
    held.releaseAfter(0);
    ASSERT_TRUE(waitFor([&] {
        auto c = obs.noticeCodes();
        return std::find(c.begin(), c.end(), 12288u) != c.end();
    }));
    EXPECT_EQ(client.destorySession(s).code, 0);

    // A source closed by the relay's owner: the target gets 12294.
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    SessionInfo tgt2 = tgt;
    tgt2.url = "u2";
    tgt2.sessionId = "t2";
    ASSERT_EQ(relay.creatSession("u2", connectInfo("u2", "s2", server.port()), tgt2).code, 0);
    Ostrel::Base::shared_ptr<ZRS_Session> s2;
    ASSERT_EQ(client.creatSession(s2, connectInfo("u2", "t2", relay.listenPort())).code, 0);
    obs2.install(s2);
    ASSERT_TRUE(waitFor([&] { return obs2.hasStatus("t2", 2); }));
    ASSERT_TRUE(server.waitForLink("s2", [](const testbed::LinkReport& l) { return l.identified; }));
    // The relay's own target link has taken the client's link (state 3, running).
    ASSERT_TRUE(waitFor([&] {
        proto::ZRSStreamStatusNotify st;
        relay.getSessionInfo(st);
        for (const auto& i : st.infos())
            if (i.streamurl() == "u2")
                for (const auto& t : i.targetinfo())
                    if (t.sessionid() == "t2" && t.status() == 3) return true;
        return false;
    }));
    EXPECT_EQ(relay.closeSession("u2", "s2").code, 1);
    ASSERT_TRUE(waitFor([&] {
        auto c = obs2.noticeCodes();
        return std::find(c.begin(), c.end(), 12294u) != c.end();
    }));
    // The source's own peer was told too.
    EXPECT_TRUE(server.waitForLink("s2", [](const testbed::LinkReport& l) { return !l.open; }));
    EXPECT_FALSE(relay.getStreamStatus("u2"));
}

TEST_F(Relay, ZoneBandwidthLimitsPlaybackThroughTheRelay) {
    // Observers outlive the managers: callbacks may run until a manager is gone.
    Observer obs;
    auto content = h264(60, 20);
    ASSERT_TRUE(content);
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    testbed::SessionPlan plan = filePlan(content);  // as fast as the relay lets it
    server.setPlan("pb-src", plan);

    std::mutex m;
    std::vector<uint32_t> used;
    ZRS_Service relay;
    ASSERT_EQ(relay.start(0, 5, ZRS_Service::NotifyCallback([&](proto::ZoneNetbandwidthNotify& n) {
                             std::lock_guard<std::mutex> g(m);
                             for (auto& e : n.netbandwidthinfos()) used.push_back(e.netbandwidthused());
                         }))
                  .code,
              0);
    proto::ZoneNetBandWidthLimiteInfo zone;
    zone.set_zonecode(3);
    zone.set_zonenetbandwidth(1);  // 1 KiB per period
    zone.set_keepnetbandwidth(0);
    auto* cam = zone.add_cameralist();
    cam->set_centerid(1);
    cam->set_deviceid(2);
    cam->set_cameraindex(3);
    relay.setZoneInfo(zone);

    const std::string url = "VDR://1/dvsid=2/Cameras=3";
    SessionInfo tgt;
    tgt.url = url;
    tgt.mode = ZRSConnectionMode_Listen;
    tgt.sessionId = "pb-tgt";
    tgt.streamType = 2;
    ASSERT_EQ(relay.creatSession(url, connectInfo(url, "pb-src", server.port(), 2), tgt).code, 0);
    ZRS_SessionManager client;
    ASSERT_TRUE(initTargetManager(client));
    Ostrel::Base::shared_ptr<ZRS_Session> s;
    ASSERT_EQ(client.creatSession(s, connectInfo(url, "pb-tgt", relay.listenPort(), 2)).code, 0);
    obs.install(s);
    ASSERT_TRUE(waitFor([&] { return obs.hasStatus("pb-tgt", 2); }));
    ASSERT_TRUE(sendPlay(s));
    // Reports come every 500 ms; the usage of a period never exceeds the limit.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m);
        size_t nonzero = 0;
        for (auto u : used) nonzero += u > 0;
        return nonzero >= 2;
    }));
    {
        std::lock_guard<std::mutex> g(m);
        for (auto u : used) EXPECT_LE(u, 1024u);
    }
    // Throttled, not lost: what arrives is intact and in order.
    const size_t got = obs.frameCount();
    size_t total = content->headerPayload.size();
    for (const auto& f : content->frames) total += f.data.size();
    ASSERT_GT(total, 8u * 1024);
    EXPECT_LT(got, content->frames.size() + 1);  // 1 KiB per period cannot carry it all yet
    std::lock_guard<std::mutex> g(obs.m);
    for (size_t i = 1; i < obs.frames.size(); ++i)
        EXPECT_TRUE(obs.frames[i].payload == content->frames[i - 1].data) << i;
}

// A command callback destroys its session (on the link's socket thread) while the application
// keeps sending commands on its own thread. The send runs through the link's sender and may end
// holding the last reference to the link, whose socket then waits for the callback to return:
// the close must not wait for that send in turn.
TEST_F(ClientSession, DestroyingFromACommandCallbackWhileAnotherThreadSends) {
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    testbed::SessionPlan plan = filePlan(h264(4, 2));
    plan.fileName = "clip.dat";
    std::atomic<bool> finished{false};
    // A deadlock leaves nothing that could end the process normally.
    std::thread watchdog([&] {
        if (waitFor([&] { return finished.load(); }, 60000)) return;
        std::fprintf(stderr, "FAILED: the close from the command callback and the send wait for each other\n");
        std::fflush(stderr);
        std::_Exit(1);
    });
    {
        ZRS_SessionManager mgr;
        ASSERT_TRUE(initTargetManager(mgr));
        ZRS_SessionManager* m = &mgr;
        Observer obs;  // outlives every session of the manager
        for (int round = 0; round < 40; ++round) {
            const std::string sid = "cd-" + std::to_string(round);
            server.setPlan(sid, plan);
            Ostrel::Base::shared_ptr<ZRS_Session> session;
            ASSERT_EQ(mgr.creatSession(session, connectInfo("u-cd", sid, server.port(), 2)).code, 0);
            obs.install(session);
            ASSERT_TRUE(waitFor([&] { return obs.hasStatus(sid, 2); }));
            std::atomic<bool> claimed{false}, destroyed{false};
            Ostrel::Base::shared_ptr<ZRS_Session> keep = session;
            session->setCommandCallback(ZRSCommandCallback([&, m](ZRS_Session*, int id, const char*, int) {
                if (id != 36 || claimed.exchange(true)) return;
                m->destorySession(keep);
                destroyed = true;
            }));
            const char empty = 0;
            while (!destroyed.load() && session->sendCommand(ZRSCmd_QueryFileInfo, &empty, 1)) {
            }
            ASSERT_TRUE(waitFor([&] { return destroyed.load(); })) << round;
            keep.reset();
            session.reset();
        }
        EXPECT_TRUE(mgr.unInit());
    }
    finished = true;
    watchdog.join();
}

TEST_F(ClientSession, ClearingTheStreamCallbackWaitsForARunningCall) {
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    testbed::SessionPlan plan = filePlan(h264(20, 10));
    server.setPlan("cb", plan);
    ZRS_SessionManager mgr;
    ASSERT_TRUE(initTargetManager(mgr));
    Ostrel::Base::shared_ptr<ZRS_Session> s;
    ASSERT_EQ(mgr.creatSession(s, connectInfo("u-cb", "cb", server.port())).code, 0);
    std::atomic<bool> inside{false}, finished{false};
    std::atomic<int> callsAfterClear{0};
    std::atomic<bool> cleared{false};
    s->setStreamCallback(ZRSStreamCallback([&](ZRS_Session*, const MediaPackage*) {
        if (cleared) callsAfterClear++;
        if (!inside.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
        }
    }));
    ASSERT_TRUE(waitFor([&] { return s->getConnctionSize() == 1; }));
    ASSERT_TRUE(sendPlay(s));
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    s->setStreamCallback(ZRSStreamCallback());
    cleared = true;
    EXPECT_TRUE(finished.load());  // the running call was waited for
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(callsAfterClear.load(), 0);
    EXPECT_EQ(mgr.destorySession(s).code, 0);
}

TEST_F(ClientSession, SecondCreationOnTheSameStreamReturnsTheSameSessionAndKeepsDelivering) {
    Observer obs;  // outlives the manager
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    testbed::SessionPlan plan = filePlan(h264(20, 10));
    server.setPlan("twice", plan);
    ZRS_SessionManager mgr;
    ASSERT_TRUE(initTargetManager(mgr));
    const SessionInfo info = connectInfo("u-twice", "twice", server.port());
    Ostrel::Base::shared_ptr<ZRS_Session> s1, s2;
    ASSERT_EQ(mgr.creatSession(s1, info).code, 0);
    obs.install(s1);
    ASSERT_TRUE(waitFor([&] { return obs.hasStatus("twice", 2); }));
    ASSERT_EQ(mgr.creatSession(s2, info).code, 0);
    EXPECT_EQ(s1.get(), s2.get());
    ASSERT_TRUE(sendPlay(s1));
    EXPECT_TRUE(waitFor([&] { return obs.frameCount() == plan.content->frames.size() + 1; }));
    EXPECT_EQ(mgr.destorySession(s1).code, 0);
}
