/*
 * Drives ZRS_ListenerManager over real loopback connections. An accepted link is pending until an
 * identity record arrives; then it goes to the waiter registered under the same session id and
 * url, together with the bytes that followed the identity, or is kept as unclaimed until such a
 * waiter comes. Links that send garbage, stay idle too long or are replaced get a notice record
 * and are closed. The fixture owns the task manager, the IO worker and the listener, and shortens
 * the idle time just for tests that want links to expire. Its counters change on other threads, so
 * most checks poll with waitFor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Listener.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Network/IOWorker.h"
#include "RawClient.h"
#include "TestUtil.h"
#include "ZRS/ZRSTesting.h"

using namespace Ostrel::ZRS;
using zrstest::RawClient;
using zrstest::recordBytes;
using zrstest::parseNotice;
using zrstest::waitFor;

namespace {

// Session id and url vary because they form the matching key. The other fields are fixed values
// that the handshake test expects to get back unchanged.
ZRSIdentiy ident(const std::string& sid, const std::string& url, int prio = 7) {
    ZRSIdentiy i;
    i.url = url;
    i.sessionId = sid;
    i.appUserName = "alice";
    i.appOrganization = "org";
    i.priority = prio;
    i.userId = 42;
    return i;
}

std::string identityBytes(const ZRSIdentiy& i) {
    // makeIdentityPackage returns a raw pointer that the caller owns, so it is wrapped at once and
    // the bytes are copied out before it is freed.
    std::unique_ptr<MediaPackage> p(makeIdentityPackage(i));
    return std::string(p->getBuffer(), p->size());
}

// Records what a waiter callback receives. The three vectors grow together under the lock, so one
// index describes one handed over link, and the stored sockets are held until a test or TearDown
// clears them.
struct Handed {
    std::mutex m;
    std::vector<ZRSIdentiy> ids;
    std::vector<std::string> leftovers;
    std::vector<SocketPtr> sockets;
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return ids.size();
    }
    IdentifiedFn fn() {
        return [this](const SocketPtr& s, const ZRSIdentiy& id, const char* lo, unsigned n) {
            std::lock_guard<std::mutex> g(m);
            ids.push_back(id);
            // Building a std::string from a null pointer is undefined, so a link without trailing
            // bytes is stored as an empty string.
            leftovers.emplace_back(lo ? std::string(lo, n) : std::string());
            sockets.push_back(s);
        };
    }
};

class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        // The idle time stays long unless a test wants links to expire: a test that looks at
        // a pending or unclaimed link must not lose it to the watchdog when a busy machine
        // leaves the test thread unscheduled for a while.
        setIdleMs(60000);
        tm = std::make_shared<ZRS_TASKManager>(2);
        io.reset(new Ostrel::Network::IOWorker(Ostrel::Network::IOWorker::ThreadNum(2)));
        listener = std::make_shared<ZRS_ListenerManager>(*io, tm);
        // Port 0 lets the system pick a free port, so test runs do not collide; the real number is
        // read back from the listener.
        ASSERT_TRUE(listener->start("test", Ostrel::Network::NetAddr("127.0.0.1", 0)));
        port = listener->port();
        ASSERT_GT(port, 0);
    }
    // The order matters: the listener was built on a reference to the IO worker, so it is stopped
    // and released first, then the sockets, then the worker. The timings are global and are reset
    // so that the next test does not inherit them.
    void TearDown() override {
        listener->stop();
        listener.reset();
        handed.sockets.clear();
        io.reset();
        tm->stop();
        ZRS_resetTestTimings();
    }

    // Also works on a running listener: two tests lower the idle time after the start and see
    // links expire. The sweep interval of 50 ms keeps that expiry prompt.
    static void setIdleMs(uint32_t ms) {
        ZRSTestTimings t;
        t.listenerIdleMs = ms;
        t.listenerSweepMs = 50;
        ZRS_setTestTimings(t);
    }

    std::shared_ptr<ZRS_TASKManager> tm;
    std::unique_ptr<Ostrel::Network::IOWorker> io;
    std::shared_ptr<ZRS_ListenerManager> listener;
    int port = 0;
    Handed handed;
};

}  // namespace

// Each row is sent over its own connection. Records that are valid but not an identity are
// skipped, and whatever follows the identity must come out as leftover. In the slow row the cuts
// fall after bytes 5 and 25, so the 24 byte header is split once and the body starts with a single
// byte.
TEST_F(Listener, IdentityHandshakeTable) {
    const ZRSIdentiy id = ident("s1", "VDR://1/dvsid=2/Cameras=3");
    const std::string good = identityBytes(id);
    const std::string media = recordBytes(0, 300, 9);
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // written one after the other
        int gapMs;                         // pause between writes
        bool identified;
        std::string leftover;
    };
    const Case cases[] = {
        {"good identity with trailing media", {good + media}, 0, true, media},
        {"wrong first record then identity", {recordBytes(15, 4, 1), good}, 0, true, ""},
        {"media first then identity in one write", {recordBytes(1, 50, 1) + good}, 0, true, ""},
        {"slow identity", {good.substr(0, 5), good.substr(5, 20), good.substr(25)}, 60, true, ""},
    };
    for (const auto& c : cases) {
        Handed h;
        listener->addWaiter(id, h.fn());
        RawClient client;
        ASSERT_TRUE(client.connect(port)) << c.name;
        for (const auto& w : c.writes) {
            ASSERT_TRUE(client.send(w));
            if (c.gapMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        }
        // An assertion and not an expectation, because the lines below index the first entry and
        // must not run on empty vectors.
        ASSERT_EQ(waitFor([&] { return h.size() == 1; }), c.identified) << c.name;
        EXPECT_EQ(h.ids[0].sessionId, "s1");
        EXPECT_EQ(h.ids[0].url, id.url);
        EXPECT_EQ(h.ids[0].priority, 7);
        EXPECT_EQ(h.ids[0].userId, 42);
        EXPECT_EQ(h.ids[0].appUserName, "alice");
        EXPECT_EQ(h.leftovers[0], c.leftover) << c.name;
        // The rows share one identity and the callback points at this row's local h, so the waiter
        // has to go before h does.
        listener->removeWaiter(id);
        h.sockets.clear();
    }
}

TEST_F(Listener, GarbageFirstGetsANoticeAndTheLinkIsDropped) {
    listener->addWaiter(ident("s1", "u"), handed.fn());
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    // 64 bytes cover a whole 24 byte header, so the listener can reject the data at once instead
    // of waiting for more.
    ASSERT_TRUE(client.send(std::string(64, 'g')));
    unsigned code = 0;
    std::string text;
    // The notice is read before the close is checked: the listener must get it out before it drops
    // the link.
    ASSERT_TRUE(parseNotice(client.readRecord(), code, text));
    EXPECT_EQ(code, 12294u);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(handed.size(), 0u);
    EXPECT_TRUE(waitFor([&] { return listener->pendingCount() == 0; }));
}

TEST_F(Listener, LinkClosedEarlyIsForgotten) {
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    // Without this wait, the final check for 0 could pass before the link had even been accepted.
    ASSERT_TRUE(waitFor([&] { return listener->pendingCount() == 1; }));
    // Ten bytes are less than one header, so the link closes in the middle of its first record.
    ASSERT_TRUE(client.send(identityBytes(ident("s1", "u")).substr(0, 10)));
    client.close();
    EXPECT_TRUE(waitFor([&] { return listener->pendingCount() == 0; }));
    EXPECT_EQ(handed.size(), 0u);
}

TEST_F(Listener, SilentLinkIsDroppedWithTheTimeOutNotice) {
    setIdleMs(400);
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    unsigned code = 0;
    std::string text;
    ASSERT_TRUE(parseNotice(client.readRecord(), code, text));
    EXPECT_EQ(code, 12294u);
    // The leading word is the name passed to start() in the fixture.
    EXPECT_EQ(text, "test nobody used the connection ,waiting timeout");
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(Listener, UnclaimedLinkWaitsForItsWaiterWithItsLeftover) {
    const ZRSIdentiy id = ident("s2", "url2");
    const std::string media = recordBytes(1, 100, 3);
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    // Identity and media travel in one write, so the listener has already read the media by the
    // time it parks the link and must keep it.
    ASSERT_TRUE(client.send(identityBytes(id) + media));
    ASSERT_TRUE(waitFor([&] { return listener->unclaimedCount() == 1; }));
    listener->addWaiter(id, handed.fn());
    // No polling: addWaiter finds the parked link and runs the callback before it returns.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed.leftovers[0], media);
    EXPECT_EQ(listener->unclaimedCount(), 0u);
}

TEST_F(Listener, KeyIsSessionIdThenUrlAndDoesNotMatchAcross) {
    // Same session id as the link below but another url; both parts of the key have to match.
    listener->addWaiter(ident("s3", "urlA"), handed.fn());
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(identityBytes(ident("s3", "urlB"))));
    ASSERT_TRUE(waitFor([&] { return listener->unclaimedCount() == 1; }));
    EXPECT_EQ(handed.size(), 0u);
    // Nobody claims it: the notice comes once the idle time has passed.
    setIdleMs(400);
    unsigned code = 0;
    std::string text;
    ASSERT_TRUE(parseNotice(client.readRecord(), code, text));
    EXPECT_EQ(code, 12294u);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(listener->unclaimedCount(), 0u);
}

TEST_F(Listener, ReplacedUnclaimedLinkIsReleasedAtOnce) {
    const ZRSIdentiy id = ident("s4", "u4");
    RawClient first, second;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(first.send(identityBytes(id)));
    // Makes sure the first link is already parked, so the second is certain to be the newer one.
    ASSERT_TRUE(waitFor([&] { return listener->unclaimedCount() == 1; }));
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(second.send(identityBytes(id)));
    unsigned code = 0;
    std::string text;
    // Long before the idle time: the replacement, not the watchdog, releases it.
    ASSERT_TRUE(parseNotice(first.readRecord(), code, text));
    EXPECT_EQ(code, 12294u);
    EXPECT_EQ(text, "test connection replaced by a newer one");
    EXPECT_TRUE(first.waitClosed());
    // Still one entry: the key now belongs to the second link, and the first has left.
    EXPECT_EQ(listener->unclaimedCount(), 1u);
}

TEST_F(Listener, PendingLinksAreBounded) {
    // A burst of links, none identified: the listener keeps the first kMaxPendingLinks and
    // closes the next one at once. The idle time is long, so only the bound closes a link.
    std::vector<std::unique_ptr<RawClient>> clients;
    // The clients stay in the vector and therefore connected; a closed link would free its place
    // and the bound would not be reached.
    for (size_t i = 0; i < ZRS_ListenerManager::kMaxPendingLinks; ++i) {
        clients.emplace_back(new RawClient);
        ASSERT_TRUE(clients.back()->connect(port)) << i;
    }
    // Connecting succeeds before the listener has registered the link, so the count must reach the
    // bound before the extra client tries.
    ASSERT_TRUE(waitFor([&] { return listener->pendingCount() == ZRS_ListenerManager::kMaxPendingLinks; }));
    RawClient extra;
    ASSERT_TRUE(extra.connect(port));
    EXPECT_TRUE(extra.waitClosed());
    EXPECT_EQ(listener->pendingCount(), ZRS_ListenerManager::kMaxPendingLinks);
}

TEST_F(Listener, SweepWhoseClockPredatesALinkKeepsTheLink) {
    // A sweep that read its clock before a link was accepted (or identified) sees the link as
    // new, not as one whose age wrapped around.
    const uint64_t before = nowMs();
    RawClient pending, unclaimed;
    ASSERT_TRUE(pending.connect(port));
    ASSERT_TRUE(unclaimed.connect(port));
    ASSERT_TRUE(unclaimed.send(identityBytes(ident("s9", "u9"))));
    ASSERT_TRUE(waitFor([&] { return listener->pendingCount() == 1 && listener->unclaimedCount() == 1; }));
    // Times are unsigned. If the sweep read 1000 and the link was stamped 1005, a plain
    // subtraction would give a value near 2 to the power 64, far beyond any idle time, and a new
    // link would be dropped.
    listener->sweep(before);
    EXPECT_EQ(listener->pendingCount(), 1u);
    EXPECT_EQ(listener->unclaimedCount(), 1u);
    // A sweep at a time past the idle time does drop both, with the notice.
    listener->sweep(nowMs() + 60000);
    // Checked at once, since sweep works on the calling thread. The fixture's idle time is 60000
    // ms, so a clock moved ahead by that much puts both links at or past it.
    EXPECT_EQ(listener->pendingCount(), 0u);
    EXPECT_EQ(listener->unclaimedCount(), 0u);
    for (RawClient* c : {&pending, &unclaimed}) {
        unsigned code = 0;
        std::string text;
        ASSERT_TRUE(parseNotice(c->readRecord(), code, text));
        EXPECT_EQ(code, 12294u);
        EXPECT_TRUE(c->waitClosed());
    }
}

TEST_F(Listener, PortIsReadWhileARestartWritesIt) {
    // The session manager reads the port on its callers' threads while start() may be writing
    // it (a restart on another port); the sanitizer run sees an unguarded read.
    std::atomic<bool> done(false);
    std::atomic<int> reads(0);
    std::thread reader([&] {
        while (!done.load()) {
            // The port must stay positive throughout the restart; a reader may see the old or the
            // new number but not 0.
            EXPECT_GT(listener->port(), 0);
            ++reads;
        }
    });
    // Confirms that the reader loop is running, so the restart really overlaps with reads.
    ASSERT_TRUE(waitFor([&] { return reads.load() > 0; }));
    const bool restarted = listener->start("test", Ostrel::Network::NetAddr("127.0.0.1", 0));
    // Taken after the restart, so the next wait proves that at least one more read happened
    // afterwards.
    const int before = reads.load();
    ASSERT_TRUE(waitFor([&] { return reads.load() > before; }));
    done = true;
    reader.join();
    // Asserted after the join: a failed ASSERT returns from the test, and destroying a thread that
    // is still joinable ends the process.
    ASSERT_TRUE(restarted);
    EXPECT_GT(listener->port(), 0);
    RawClient client;
    EXPECT_TRUE(client.connect(listener->port()));
}

TEST(ListenerStatic, PriorityTextAndMissingPriority) {
    ZRSIdentiy out;
    const std::string rec = identityBytes(ident("a", "b", 7));
    ASSERT_TRUE(parseIdentityRecord(rec.data(), uint32_t(rec.size()), out));
    EXPECT_EQ(out.priority, 7);
    Ostrel::Kel::Protocol::ZRSShowIdentiyRequest req;
    req.set_url("b");
    req.set_sessionid("a");
    req.set_type(Ostrel::Kel::Protocol::IdentiyType_Target);
    std::string body = req.SerializeAsString();
    MediaPackage p(15, 1, 0, uint32_t(body.size()), 0, 0, nullptr);
    // Takes no length; it relies on the body size given to the constructor above.
    p.addFrameData(body.data());
    ASSERT_TRUE(parseIdentityRecord(p.getBuffer(), p.size(), out));
    // out still held 7 from the first parse, so 0 shows that a missing priority is written as 0
    // and does not leave the old value behind.
    EXPECT_EQ(out.priority, 0);
    // A required field missing: not an identity.
    Ostrel::Kel::Protocol::ZRSShowIdentiyRequest bad;
    bad.set_url("b");
    // The partial variant is needed because the session id and the type are unset, and the normal
    // call requires all required fields to be present.
    std::string badBody = bad.SerializePartialAsString();
    MediaPackage q(15, 1, 0, uint32_t(badBody.size()), 0, 0, nullptr);
    q.addFrameData(badBody.data());
    EXPECT_FALSE(parseIdentityRecord(q.getBuffer(), q.size(), out));
}
