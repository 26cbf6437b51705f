// The server-role relay against peers that misbehave, and its life cycle.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "MessageProtoBufferZRS.pb.h"
#include "PublicTestUtil.h"
#include "RawClient.h"
#include "TestUtil.h"
#include "ZRS/ZRSTesting.h"
#include "ZRS/ZRS_Service.h"
#include "ZRS/ZRS_Session.h"
#include "testbed/MediaServer.h"

using namespace Ostrel::ZRS;
using zrstest::connectInfo;
using zrstest::initTargetManager;
using zrstest::listenInfo;
using zrstest::parseNotice;
using zrstest::sendPlay;
using zrstest::RawClient;
using zrstest::waitFor;
namespace proto = Ostrel::Kel::Protocol;

namespace {

class Service : public zrstest::FastTimings {
protected:
    void SetUp() override {
        ZRSTestTimings t = zrstest::fastTimings();
        t.listenerIdleMs = 300;
        ZRS_setTestTimings(t);
    }
};

// Index of the first link with bytes to read, or -1 once timeoutMs pass.
int firstReadable(const std::vector<std::unique_ptr<RawClient>>& links, int timeoutMs) {
    std::vector<pollfd> fds;
    for (const auto& l : links) fds.push_back(pollfd{l->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return -1;
    for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents) return static_cast<int>(i);
    return -1;
}

// The identity record a target shows first (command 1).
std::string identityRecord(const std::string& url, const std::string& sessionId) {
    proto::ZRSShowIdentiyRequest req;
    req.set_url(url);
    req.set_sessionid(sessionId);
    req.set_type(proto::IdentiyType_Target);
    const std::string body = req.SerializeAsString();
    Ostrel::Base::MediaPackage p(15, 1, 0, uint32_t(body.size()), 0, 0, nullptr);
    p.addFrameData(body.data());
    return std::string(p.getBuffer(), p.size());
}

}  // namespace

TEST_F(Service, AStalledViewerDoesNotStallTheOthers) {
    // A playback stream (kind 2: its targets never lose data on their own) relayed to two
    // viewers. One shows its identity and then never reads; the other plays. The playing
    // viewer must get many laps of the relay's 1 MiB buffer, and the stalled one is dropped.
    ZRSTestTimings t = zrstest::fastTimings();
    t.readerStallMs = 300;
    ZRS_setTestTimings(t);
    std::atomic<uint64_t> bytes{0};
    auto content = zrstest::h264(100, 25);
    ASSERT_TRUE(content);
    testbed::MediaServer server;
    ASSERT_TRUE(server.start());
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::Live;
    plan.content = content;
    plan.loop = true;
    plan.pace = 0;  // as fast as the relay takes it
    server.setPlan("src", plan);

    ZRS_Service relay;
    ASSERT_EQ(relay.start(0, 1, ZRS_Service::NotifyCallback()).code, 0);
    const std::string url = "VDR://1/dvsid=2/Cameras=3";
    const SessionInfo src = connectInfo(url, "src", server.port(), 2);
    ASSERT_EQ(relay.creatSession(url, src, listenInfo(url, "stalled", 2)).code, 0);
    ASSERT_EQ(relay.creatSession(url, src, listenInfo(url, "live", 2)).code, 0);

    RawClient stalled;
    ASSERT_TRUE(stalled.connect(relay.listenPort(), 4096));
    ASSERT_TRUE(stalled.send(identityRecord(url, "stalled")));

    ZRS_SessionManager client;
    ASSERT_TRUE(initTargetManager(client));
    Ostrel::Base::shared_ptr<ZRS_Session> live;
    ASSERT_EQ(client.creatSession(live, connectInfo(url, "live", relay.listenPort(), 2)).code, 0);
    live->setStreamCallback(ZRSStreamCallback(
        [&](ZRS_Session*, const Ostrel::Base::MediaPackage* p) { bytes += p->size(); }));
    ASSERT_TRUE(sendPlay(live));

    EXPECT_TRUE(waitFor([&] { return bytes.load() >= 8u * 1024 * 1024; }, 60000))
        << "the playing viewer got " << bytes.load() << " bytes";
    EXPECT_TRUE(stalled.waitClosed());
    client.destorySession(live);
}

TEST_F(Service, IdleLinksWritingAfterTheTimeOutNoticeDoNoHarm) {
    // 256 links that never identify themselves. When the relay's watchdog sends the first of
    // its time-out notices, every other link writes 32 bytes at once, into receives that were
    // pending on the links being dropped.
    ZRS_Service relay;
    ASSERT_EQ(relay.start(0, 1, ZRS_Service::NotifyCallback()).code, 0);
    const int port = relay.listenPort();
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<RawClient>> links;
    for (int i = 0; i < 256; ++i) {
        links.emplace_back(new RawClient);
        ASSERT_TRUE(links.back()->connect(port)) << i;
    }
    const int first = firstReadable(links, 10000);
    ASSERT_GE(first, 0) << "no time-out notice came";
    const std::string junk(32, 'x');
    for (size_t i = 0; i < links.size(); ++i)
        if (int(i) != first) links[i]->send(junk);  // a link may be closed already
    unsigned code = 0;
    std::string text;
    ASSERT_TRUE(parseNotice(links[first]->readRecord(), code, text));
    EXPECT_EQ(code, 12294u);
    EXPECT_EQ(text, "zrs server nobody used the connection ,waiting timeout");
    // Every link is dropped, by the time-out or for its bytes that are no record.
    for (size_t i = 0; i < links.size(); ++i) EXPECT_TRUE(links[i]->waitClosed()) << i;
    // The relay still serves: a new silent link gets its notice in turn.
    RawClient late;
    ASSERT_TRUE(late.connect(port));
    ASSERT_TRUE(parseNotice(late.readRecord(), code, text));
    EXPECT_EQ(code, 12294u);
    EXPECT_EQ(relay.stop().code, 0);
}

TEST_F(Service, StartAgainAfterStopRunsItsTimersAndTakesSessions) {
    std::atomic<int> reports{0};
    ZRS_Service relay;
    const auto notify = ZRS_Service::NotifyCallback([&](proto::ZoneNetbandwidthNotify& n) {
        if (n.zrscode() == 3) ++reports;
    });
    ASSERT_EQ(relay.start(0, 3, notify).code, 0);
    ASSERT_TRUE(waitFor([&] { return reports.load() > 0; }));
    EXPECT_EQ(relay.stop().code, 0);
    reports = 0;

    ASSERT_EQ(relay.start(0, 3, notify).code, 0);
    ASSERT_GT(relay.listenPort(), 0);
    // The bandwidth timer reports again.
    EXPECT_TRUE(waitFor([&] { return reports.load() > 0; }));
    // The listener's watchdog runs again: a silent link is told and dropped.
    RawClient silent;
    ASSERT_TRUE(silent.connect(relay.listenPort()));
    unsigned code = 0;
    std::string text;
    ASSERT_TRUE(parseNotice(silent.readRecord(), code, text));
    EXPECT_EQ(code, 12294u);
    EXPECT_TRUE(silent.waitClosed());
    // Sessions are taken again.
    EXPECT_EQ(relay.creatSession("u", SessionInfo(), listenInfo("u", "t")).code, 0);
    EXPECT_EQ(relay.stop().code, 0);
}
