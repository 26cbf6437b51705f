// The stream channel pool: replies matched to the right channel of the right user (pending
// requests are keyed by the user's client manager and the serial number), removal of a channel whose request is pending, late replies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DockPlatform.h"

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
