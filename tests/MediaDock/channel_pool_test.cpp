// The stream channel pool: replies matched to the right channel of the right user (pending
// requests are keyed by the user's client manager and the serial number), removal of a channel whose request is pending, late replies.
// A late reply never reaches a new channel that took the memory of a removed one, nor a close
// notice for a stream the channel no longer has open (one stream id a channel, however often the
// monitor restarts it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "../Base/DeadlockGuard.h"
#include "DockPlatform.h"
#include "MediaDockTestHooks.h"
#include "StreamChannelPool.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(POOL_TEST_ASAN)
#define POOL_TEST_ASAN 1
#endif
#ifdef POOL_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

using namespace docktest;

namespace {
bool acceptsOnLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The pool's removal of a channel about to wait for another thread working on the channel:
// a hook of the library tells the test (under the pool's lock, so it only records).
class RemovalWaits {
public:
    RemovalWaits() {
        {
            std::lock_guard<std::mutex> lk(s_lock);
            s_waits = 0;
        }
        hooks()->setForTests(MD::MediaDockTestHooks::PoolRemovalWaits, &RemovalWaits::onWait);
    }
    ~RemovalWaits() { hooks()->setForTests(MD::MediaDockTestHooks::PoolRemovalWaits, nullptr); }

    int count() {
        std::lock_guard<std::mutex> lk(s_lock);
        return s_waits;
    }
    // Blocks until a removal waits, or the limit passes.
    static bool waitForOne(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(s_lock);
        return s_cv.wait_for(lk, limit, [] { return s_waits > 0; });
    }

private:
    static MD::MediaDockTestHooks* hooks() { return MD::MediaDockTestHooks::instance(); }
    static void onWait(const void*) {
        {
            std::lock_guard<std::mutex> lk(s_lock);
            ++s_waits;
        }
        s_cv.notify_all();
    }
    static std::mutex s_lock;
    static std::condition_variable s_cv;
    static int s_waits;
};
std::mutex RemovalWaits::s_lock;
std::condition_variable RemovalWaits::s_cv;
int RemovalWaits::s_waits = 0;

// A collection whose next pool tick, once armed, stays inside the collection until a removal of
// its channel waits for it: the tick's hold on the channel goes only after the removal began.
class TickHeldForRemoval : public Recorder {
public:
    void arm() { m_armed = true; }
    void poolCollectionProc() override {
        Recorder::poolCollectionProc();
        if (!m_armed.exchange(false)) return;
        m_inside = true;
        m_heldThrough = RemovalWaits::waitForOne(std::chrono::seconds(30));
    }
    bool inside() const { return m_inside; }
    bool heldThrough() const { return m_heldThrough; }

private:
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_heldThrough{false};
};

}  // namespace
using State = MD::StreamState;

class ChannelPool : public DockPlatform {
protected:
    static MD::StreamChannelPoolInternal& pool() { return *MD::StreamChannelPoolInternal::instance(); }
    // A fault of the pool's holds leaves threads stuck inside the library, and the tear-down
    // with them: past a minute the process ends with a failure rather than at ctest's time-out.
    testwait::DeadlockGuard guard{"a stream pool test", std::chrono::seconds(90)};
};

TEST_F(ChannelPool, TwoUsersOnTwoManagersGetTheirOwnReplies) {
    loginUser();
    ASSERT_TRUE(user);
    K::ZRQClientManager otherManager;
    ASSERT_EQ(otherManager.initialize(K::Client_Type_Client, Ostrel::ZRQ::ZRQ_Addr(broker.url()),
                                      K::ZRQClientManager::StatusCallback(), 0,
                                      Ostrel::ZRQ::ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), queueFile, 0)
                  .code,
              0);
    {
        MD::User other;
        ASSERT_EQ(other.init(&otherManager, MD::User::AppInfo(), MD::User::StatusCallback(), 0,
                             Ostrel::Network::IOWorker::ThreadNum(1))
                      .code,
                  0u);
        ASSERT_EQ(other.login(MD::User::LoginMode_Once, "alice", "secret", 3000).code, 0u);

        Recorder ra, rb;
        std::unique_ptr<MD::StreamChannel> ca(
            user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &ra, MD::StreamTransferType_Default));
        std::unique_ptr<MD::StreamChannel> cb(
            other.createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &rb, MD::StreamTransferType_Default));
        EXPECT_EQ(ca->start(MD::StreamChannel::StreamMode_Async).code, 0u);
        EXPECT_EQ(cb->start(MD::StreamChannel::StreamMode_Async).code, 0u);
        EXPECT_TRUE(ra.waitState(State::StreamState_Connected));
        EXPECT_TRUE(rb.waitState(State::StreamState_Connected));
        EXPECT_FALSE(ra.hasState(State::StreamState_LiveStartFailed));
        EXPECT_FALSE(rb.hasState(State::StreamState_LiveStartFailed));
        // Each stream session went to the user that asked for it.
        const auto streams = userManager->streams();
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_NE(streams[0].userSession, streams[1].userSession);
    }
    otherManager.unInitialize();
}

TEST_F(ChannelPool, ChannelStoppedWhileItsRequestIsPendingHearsNothing) {
    loginUser();
    ASSERT_TRUE(user);
    setStartReplyMs(1000);
    kit.setDelay("NORIX_UserManager", "startLiveStream", 300);
    Recorder rec;
    std::unique_ptr<MD::StreamChannel> ch(
        user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &rec, MD::StreamTransferType_Default));
    ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    ASSERT_EQ(ch->stop().code, 0u);
    // The reply comes, and later the time-out would have struck: neither reaches the channel.
    ASSERT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& v) { return !v.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_TRUE(rec.states().empty());
    EXPECT_TRUE(media.links().empty());
    // ...and the stream the platform started for it is stopped once the reply names it.
    EXPECT_TRUE(userManager->waitForStreams(
        [](const std::vector<testbed::UserManager::Stream>& v) { return v.size() == 1 && v[0].stopped; }));
}

TEST_F(ChannelPool, ReplyAfterTheTimeOutIsIgnored) {
    loginUser();
    ASSERT_TRUE(user);
    setStartReplyMs(1000);
    kit.setDelay("NORIX_UserManager", "startLiveStream", 1600);  // beyond the start wait
    Recorder rec;
    std::unique_ptr<MD::StreamChannel> ch(
        user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &rec, MD::StreamTransferType_Default));
    ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    ASSERT_TRUE(rec.waitState(State::StreamState_LiveStartFailed));
    kit.clearFaults();
    // The late reply opens nothing; the restarts that follow get answered and connect.
    ASSERT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& v) { return v.size() >= 2; }));
    EXPECT_TRUE(rec.waitState(State::StreamState_Connected));
    // The stream the late reply started is stopped: nobody uses it.
    EXPECT_TRUE(userManager->waitForStreams(
        [](const std::vector<testbed::UserManager::Stream>& v) { return !v.empty() && v[0].stopped; }));
    EXPECT_EQ(userManager->streams()[0].stopMethod, "stopLiveStream");
}

TEST_F(ChannelPool, SecondInitKeepsTheClientAndDeliversEachReplyOnce) {
    loginUser();
    ASSERT_TRUE(user);
    const unsigned handle = user->getUserHandle();
    const uint16_t firstPort = user->ZRSPort();
    ASSERT_EQ(user->init(&manager, MD::User::AppInfo(), MD::User::StatusCallback(), 0,
                         Ostrel::Network::IOWorker::ThreadNum(1))
                  .code,
              0u);
    EXPECT_EQ(user->getUserHandle(), handle);
    EXPECT_EQ(user->loginStatus(), K::ZRQClient::Regist_Online);
    EXPECT_GE(user->ZRSPort(), 10000);
    // The session manager was started again on the port the start requests now announce.
    EXPECT_NE(user->ZRSPort(), firstPort);
    EXPECT_TRUE(acceptsOnLoopback(user->ZRSPort())) << "nothing listens on port " << user->ZRSPort();
    Recorder rec;
    std::unique_ptr<MD::StreamChannel> ch(
        user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &rec, MD::StreamTransferType_Default));
    ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    ASSERT_TRUE(rec.waitState(State::StreamState_Connected));
    // A reply handled twice would open the media session twice (a second link).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(media.links().size(), 1u);
    EXPECT_EQ(userManager->streams().size(), 1u);
}

// The application deletes a channel whose start is unanswered while the pool's tick is inside
// the channel's collection: the removal waits for the tick, and the tick's end takes the
// registration with it. A new channel then takes the deleted one's memory. The late answer
// belongs to the deleted channel only: it stops the stream it started, and the new channel
// hears nothing of it (no state, no media link, no media).
TEST_F(ChannelPool, LateAnswerOfAChannelRemovedBehindTheTickReachesNoNewChannelAtItsAddress) {
    loginUser();
    ASSERT_TRUE(user);
    setStartReplyMs(60000);  // the answer is late, but no time-out strikes before it
    kit.setHold("NORIX_UserManager", "startLiveStream", true);
    TickHeldForRemoval first;
    std::unique_ptr<MD::StreamChannel> a(
        user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &first, MD::StreamTransferType_Default));
    ASSERT_EQ(a->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    ASSERT_TRUE(waitUntil([&] { return kit.requestsReceived("NORIX_UserManager", "startLiveStream") == 1; }));

    RemovalWaits removal;
    first.arm();
    ASSERT_TRUE(waitUntil([&] { return first.inside(); }));
    const void* const old = a.get();
    a.reset();
    // The deletion did wait for the tick, which let its hold go only then.
    EXPECT_EQ(removal.count(), 1);
    EXPECT_TRUE(first.heldThrough());

    // A new channel, whose object lies where the deleted one's did when the allocator hands the
    // freed block out again (at once or after a few others; ASan's quarantine drained first).
    // Where it gives the block to none, the last channel made stands in: it must hear nothing
    // either. (AnAnswerGoesOnlyToTheRegistrationThatSentIt makes the same address for certain.)
#ifdef POOL_TEST_ASAN
    __sanitizer_purge_allocator();
#endif
    Recorder second;
    std::vector<std::unique_ptr<MD::StreamChannel>> others;
    std::unique_ptr<MD::StreamChannel> b;
    for (int i = 0; i < 20000 && !b; ++i) {
        std::unique_ptr<MD::StreamChannel> c(user->createStreamChannel(
            kLiveUrl, MD::StreamChannel::StreamType_Live, &second, MD::StreamTransferType_Default));
        if (static_cast<const void*>(c.get()) == old)
            b = std::move(c);
        else
            others.push_back(std::move(c));  // kept, so that the allocator moves on
    }
    if (!b) {
        b = std::move(others.back());
        others.pop_back();
    }
    std::cout << "a new channel at the deleted one's address: " << (b.get() == old ? "yes" : "no") << std::endl;
    others.clear();

    kit.setHold("NORIX_UserManager", "startLiveStream", false);
    // The answer has come and gone to the stop of the stream it started.
    EXPECT_TRUE(userManager->waitForStreams(
        [](const std::vector<testbed::UserManager::Stream>& v) { return v.size() == 1 && v[0].stopped; }))
        << "the late answer did not stop its stream";
    const auto started = userManager->streams();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].stopMethod, "stopLiveStream");
    EXPECT_TRUE(second.states().empty()) << second.stateTrace();
    EXPECT_EQ(second.mediaCount(), 0u);
    EXPECT_TRUE(media.links().empty());

    // The new channel's own start gets a stream of its own.
    ASSERT_EQ(b->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    EXPECT_TRUE(second.waitState(State::StreamState_Connected)) << second.stateTrace();
    const auto streams = userManager->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_FALSE(streams[1].stopped);
    EXPECT_NE(streams[1].sessionId, streams[0].sessionId);
}

// A channel removed (stopped or deleted) while the pool's tick is inside its collection: the
// removal waits for the tick, whose release takes the registration away. Right when the removal
// returns, no unanswered start is left to the channel's address: the start only stops what it
// started once its answer comes.
TEST_F(ChannelPool, RemovalBehindTheTickLeavesNoStartToTheChannelsAddress) {
    loginUser();
    ASSERT_TRUE(user);
    setStartReplyMs(60000);  // the answer is late, but no time-out strikes before it
    int round = 0;
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "stopped");
        ++round;
        kit.setHold("NORIX_UserManager", "startLiveStream", true);
        TickHeldForRemoval first;
        std::unique_ptr<MD::StreamChannel> a(
            user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &first, MD::StreamTransferType_Default));
        ASSERT_EQ(a->start(MD::StreamChannel::StreamMode_Async).code, 0u);
        ASSERT_TRUE(waitUntil([&] { return kit.requestsReceived("NORIX_UserManager", "startLiveStream") == round; }));
        const void* const address = MD::StreamChannelPoolInternal::addressForTests(a.get());
        ASSERT_EQ(pool().pendingStartsForTests(address), 1u);

        RemovalWaits removal;
        first.arm();
        ASSERT_TRUE(waitUntil([&] { return first.inside(); }));
        if (deleted)
            a.reset();
        else
            EXPECT_EQ(a->stop().code, 0u);
        EXPECT_EQ(pool().pendingStartsForTests(address), 0u) << "a start is left to whatever channel lives at the address";
        // The removal did wait for the tick, which let its hold go only then.
        EXPECT_EQ(removal.count(), 1);
        EXPECT_TRUE(first.heldThrough());

        kit.setHold("NORIX_UserManager", "startLiveStream", false);
        EXPECT_TRUE(userManager->waitForStreams([&](const std::vector<testbed::UserManager::Stream>& v) {
            return static_cast<int>(v.size()) == round && v.back().stopped;
        })) << "the late answer did not stop its stream";
        EXPECT_TRUE(first.states().empty()) << first.stateTrace();
        EXPECT_TRUE(media.links().empty());
    }
}

// An unanswered start of a channel whose registration was replaced by a new one at the same
// address (as a channel deleted and another made in its memory): the answer belongs to the
// registration that sent it. It stops the stream it started; the channel under its new
// registration hears nothing of it and opens no media link.
TEST_F(ChannelPool, AnAnswerGoesOnlyToTheRegistrationThatSentIt) {
    loginUser();
    ASSERT_TRUE(user);
    setStartReplyMs(60000);
    kit.setHold("NORIX_UserManager", "startLiveStream", true);
    Recorder rec;
    std::unique_ptr<MD::StreamChannel> ch(
        user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &rec, MD::StreamTransferType_Default));
    ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    ASSERT_TRUE(waitUntil([&] { return kit.requestsReceived("NORIX_UserManager", "startLiveStream") == 1; }));
    const void* const address = MD::StreamChannelPoolInternal::addressForTests(ch.get());
    pool().registerAgainForTests(ch.get());
    // The old registration's start is still bound to the address, beside the new registration.
    ASSERT_EQ(pool().pendingStartsForTests(address), 1u);

    kit.setHold("NORIX_UserManager", "startLiveStream", false);
    EXPECT_TRUE(userManager->waitForStreams(
        [](const std::vector<testbed::UserManager::Stream>& v) { return v.size() == 1 && v[0].stopped; }))
        << "the answer went to the new registration instead of stopping its stream";
    EXPECT_EQ(pool().pendingStartsForTests(address), 0u);
    EXPECT_TRUE(media.links().empty()) << media.links().size() << " links";
    EXPECT_TRUE(rec.states().empty()) << rec.stateTrace();
}

// A live channel comes to a new stream, with a new id, again and again: the monitor restarts it
// each time the platform closes its stream, or its owner starts it again while it plays (the
// session of the stream before is closed on the client's side either way). The pool knows the
// channel by its current stream's id alone, and close notices for the old streams (the
// platform's late word on them) reach nobody: the channel hears only the notice for the stream
// it has open.
TEST_F(ChannelPool, AChannelOnANewStreamIsKnownByItAloneAndHearsNoNoticeOfAnOldOne) {
    loginUser();
    ASSERT_TRUE(user);
    enum How { RestartedByTheMonitor, StartedAgain };
    for (const How how : {RestartedByTheMonitor, StartedAgain}) {
        const char* const name = how == RestartedByTheMonitor ? "restarted by the monitor" : "started again";
        SCOPED_TRACE(name);
        const size_t first = userManager->streams().size();
        Recorder rec;
        std::unique_ptr<MD::StreamChannel> ch(
            user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &rec, MD::StreamTransferType_Default));
        ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
        ASSERT_TRUE(rec.waitState(State::StreamState_Connected));
        EXPECT_EQ(pool().sessionsForTests(), 1u);
        constexpr int kNewStreams = 4;
        for (int i = 0; i < kNewStreams; ++i) {
            if (how == RestartedByTheMonitor)
                ASSERT_TRUE(userManager->pushCloseReason(sessionOf(first + static_cast<size_t>(i)), 3, "closed by platform"));
            else
                ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
            // Connected again, on a stream of its own.
            ASSERT_TRUE(waitUntil([&] { return rec.stateCount(State::StreamState_Connected) == i + 2; }, 15000))
                << rec.stateTrace();
            ASSERT_EQ(userManager->streams().size(), first + static_cast<size_t>(i) + 2);
        }
        const size_t held = pool().sessionsForTests();
        std::cout << name << ", " << kNewStreams << " times: " << held << " stream ids in the pool" << std::endl;
        EXPECT_EQ(held, 1u);

        // Late notices for every old stream, then one for the current stream. The pool handles
        // the old ones first; the channel's states are told in the order they were raised, so
        // once the current stream's notice is told, any old one that reached the channel would
        // have been told before it. The current stream's close is a failure of a live channel,
        // which its monitor restarts at once when it has made no restart lately (the channel
        // started again by its owner): the restart's Connected may follow the close notice
        // before the states are read, so the states are checked up to the close notice only.
        const size_t told = rec.states().size();
        const uint64_t handled = pool().closeNoticesForTests();
        for (int i = 0; i < kNewStreams; ++i)
            ASSERT_TRUE(userManager->pushCloseReason(sessionOf(first + static_cast<size_t>(i)), 0, "old stream", 7));
        ASSERT_TRUE(waitUntil([&] { return pool().closeNoticesForTests() == handled + kNewStreams; }));
        ASSERT_TRUE(userManager->pushCloseReason(sessionOf(first + kNewStreams), 0, "current stream", 9));
        size_t closedAt = 0;
        ASSERT_TRUE(waitUntil([&] {
            const auto s = rec.states();
            for (size_t i = told; i < s.size(); ++i)
                if (s[i].streamState() == State::StreamState_LiveConnectionLimit) return closedAt = i, true;
            return false;
        })) << rec.stateTrace();
        const auto states = rec.states();
        // Nothing between the states told before and the close notice: the first state told
        // after the old notices is the current stream's close.
        ASSERT_EQ(closedAt, told) << rec.stateTrace();
        EXPECT_EQ(states[closedAt].description(), "current stream") << rec.stateTrace();
        EXPECT_EQ(states[closedAt].streamParam().connectTotal, 9);
        ch.reset();
        EXPECT_EQ(pool().sessionsForTests(), 0u);
    }
}

// A channel removed while another of its calls still holds it (a stop from one of its own
// callbacks keeps the registration, marked, until that call ends): the removal itself takes the
// channel's stream id out of the map, whether or not the channel closes its session after it,
// and a session the channel opens meanwhile (a start whose answer came just before the stop) is
// not put in. Once the hold goes, the pool keeps no id of the channel, and a late notice for its
// stream reaches nobody.
TEST_F(ChannelPool, AChannelBeingRemovedHoldsNoStreamId) {
    loginUser();
    ASSERT_TRUE(user);
    const size_t first = userManager->streams().size();
    Recorder rec;
    std::unique_ptr<MD::StreamChannel> ch(
        user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &rec, MD::StreamTransferType_Default));
    ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
    ASSERT_TRUE(rec.waitState(State::StreamState_Connected));
    ASSERT_EQ(pool().sessionsForTests(), 1u);
    const uint64_t serial = pool().holdForTests(ch.get());
    ASSERT_NE(serial, 0u);
    // The pool's part of a stop made inside that call; the channel's session is still open.
    pool().removeForTests(ch.get());
    EXPECT_EQ(pool().sessionsForTests(), 0u) << "the stream id of a channel being removed was kept";
    pool().putSessionForTests(ch.get(), "a-stream-opened-while-removed");
    EXPECT_EQ(pool().sessionsForTests(), 0u) << "a stream id was put in for a channel being removed";
    pool().releaseForTests(ch.get(), serial);
    EXPECT_EQ(pool().sessionsForTests(), 0u) << "a stream id outlived the channel's registration";
    const size_t told = rec.states().size();
    const uint64_t handled = pool().closeNoticesForTests();
    ASSERT_TRUE(userManager->pushCloseReason(sessionOf(first), 0, "late", 7));
    ASSERT_TRUE(waitUntil([&] { return pool().closeNoticesForTests() == handled + 1; }));
    EXPECT_EQ(rec.states().size(), told) << rec.stateTrace();
    ch.reset();
    EXPECT_EQ(pool().sessionsForTests(), 0u);
}

// A stop while the channel's synchronous start waits for the platform's answer (held back by the
// testbed, so the stop always meets a waiting start): the stop returns at once and so does the
// start, which fails with -402 instead of waiting out its whole wait. The answer that still comes
// stops the stream it started.
TEST_F(ChannelPool, AStopWakesItsChannelsSynchronousStart) {
    loginUser();
    ASSERT_TRUE(user);
    setStartReplyMs(8000);  // what a start left waiting would sit out
    struct Case {
        const char* name;
        MD::StreamChannel::StreamType type;
        const char* url;
        const char* method;
    } const cases[] = {
        {"live", MD::StreamChannel::StreamType_Live, kLiveUrl, "startLiveStream"},
        {"playback", MD::StreamChannel::StreamType_Playback, kRecordUrl, "startPlaybackStream"},
        {"download", MD::StreamChannel::StreamType_Download, kRecordUrl, "startDownloadStream"},
    };
    size_t started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kit.setHold("NORIX_UserManager", c.method, true);
        Recorder rec;
        std::unique_ptr<MD::StreamChannel> ch(
            user->createStreamChannel(c.url, c.type, &rec, MD::StreamTransferType_Default));
        ASSERT_TRUE(ch);
        using Clock = std::chrono::steady_clock;
        MD::CmdResponse::ErrorInfo result;
        std::atomic<bool> returned{false};
        Clock::time_point startEnded;
        std::thread starter([&] {
            result = ch->start(MD::StreamChannel::StreamMode_Sync);
            startEnded = Clock::now();
            returned = true;
        });
        const bool asked = waitUntil([&] { return kit.requestsReceived("NORIX_UserManager", c.method) == 1; });
        EXPECT_TRUE(asked);
        const Clock::time_point t0 = Clock::now();
        EXPECT_EQ(ch->stop().code, 0u);
        const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        const bool woken = waitUntil([&] { return returned.load(); }, 4000);
        testwait::endIfHung(waitUntil([&] { return returned.load(); }, 20000), "a synchronous start after its stop");
        starter.join();
        const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(startEnded - t0).count();
        std::cout << c.name << ": stop returned in " << stopMs << " ms, the start " << startMs
                  << " ms after the stop began (" << result.signedCode() << ")" << std::endl;
        EXPECT_TRUE(woken) << "the start sat out its wait after the stop";
        EXPECT_LT(stopMs, 2000);
        EXPECT_EQ(result.signedCode(), -402);
        EXPECT_EQ(result.text, "stopped while it started");
        kit.setHold("NORIX_UserManager", c.method, false);
        ++started;
        EXPECT_TRUE(userManager->waitForStreams(
            [&](const std::vector<testbed::UserManager::Stream>& v) { return v.size() == started && v.back().stopped; }))
            << "the answer that came after the stop did not stop its stream";
        EXPECT_TRUE(rec.states().empty()) << rec.stateTrace();
    }
    EXPECT_TRUE(media.links().empty());
}
