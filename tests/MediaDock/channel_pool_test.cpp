// The stream channel pool: replies matched to the right channel of the right user (pending
// requests are keyed by the user's client manager and the serial number), removal of a channel whose request is pending, late replies.
// A late reply never reaches a new channel that took the memory of a removed one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "DockPlatform.h"
#include "MediaDockTestHooks.h"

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

class ChannelPool : public DockPlatform {};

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

    // A new channel whose object lies where the deleted one's did. The allocator hands the
    // freed block out again at once or after a few others (ASan's quarantine drained first).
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
    others.clear();
    if (!b) GTEST_SKIP() << "the allocator gave the deleted channel's block to no new channel";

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
