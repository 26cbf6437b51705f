// Live view and talkback channels end to end: the start request through the stream pool, the
// testbed media server's H.264 records in the collection, stop, platform close notices, a
// media link that drops, automatic restart, time-outs and refusals.

#include "DockPlatform.h"

using namespace docktest;
using ErrorInfo = MD::CmdResponse::ErrorInfo;
using State = MD::StreamState;

class LiveChannel : public DockPlatform {
protected:
    void SetUp() override {
        DockPlatform::SetUp();
        if (HasFatalFailure()) return;
        content = makeH264Content(50);
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::Live;
        plan.content = content;
        plan.pace = 4.0;
        userManager->setPlan("startLiveStream", plan);
        userManager->setPlan("startTalkbackStream", plan);
        loginUser();
    }
    void TearDown() override {
        channel.reset();
        DockPlatform::TearDown();
    }

    std::unique_ptr<MD::StreamChannel> open(MD::StreamChannel::StreamType type = MD::StreamChannel::StreamType_Live,
                                            const std::string& url = kLiveUrl) {
        return std::unique_ptr<MD::StreamChannel>(
            user->createStreamChannel(url, type, &recorder, MD::StreamTransferType_Default));
    }

    std::shared_ptr<const testbed::StreamContent> content;
    Recorder recorder;
    std::unique_ptr<MD::StreamChannel> channel;
};

TEST_F(LiveChannel, RecordsReachTheCollectionInOrderAfterConnected) {
    ASSERT_TRUE(user && content);
    channel = open();
    ASSERT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Connected));
    EXPECT_EQ(recorder.mediaCount(), 0u);  // no media before the play request
    State connected;
    recorder.lastState(State::StreamState_Connected, connected);
    EXPECT_EQ(connected.streamParam().serverAddress, "127.0.0.1");
    EXPECT_EQ(connected.streamParam().serverPort, media.port());
    EXPECT_EQ(connected.description(), "连接成功");

    ASSERT_EQ(channel->getStream(12345).code, 0u);
    const std::string session = sessionOf(0);
    ASSERT_TRUE(media.waitForLink(session, [](const testbed::LinkReport& l) { return !l.playSizes.empty(); }));
    // A live play request always asks for size 0.
    EXPECT_EQ(media.links().back().playSizes.front(), 0u);
    ASSERT_TRUE(waitUntil([&] { return recorder.mediaCount() >= 31; }, 8000));

    const std::vector<Seen> seen = recorder.media();
    ASSERT_EQ(seen[0].frameType, Ostrel::Base::MediaPackage::FrameStreamHeader);
    EXPECT_EQ(seen[0].payload, content->headerPayload);
    for (size_t i = 1; i <= 30; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].payload, content->frames[i - 1].data);
        EXPECT_EQ(seen[i].frameType, content->frames[i - 1].frameType);
        EXPECT_GT(seen[i].sequence, seen[i - 1].sequence);
        if (i > 1) {
            EXPECT_GE(seen[i].timeStamp, seen[i - 1].timeStamp);
        }
    }
    // Connected is told once, for the media server's link: the session's local end, which
    // connects first, is no news to the channel (a second report used to reset its media watch).
    EXPECT_EQ(recorder.stateCount(State::StreamState_Connected), 1) << recorder.stateTrace();
    // The identity that opened the link named the stream session.
    const testbed::LinkReport link = media.links().back();
    EXPECT_TRUE(link.identified);
    EXPECT_EQ(link.sessionId, session);
    EXPECT_FALSE(link.firstRecordNotIdentity);

    // The request itself: first start, connect mode, the user's media port.
    const testbed::UserManager::Stream s = userManager->streams().at(0);
    EXPECT_EQ(s.method, "startLiveStream");
    EXPECT_FALSE(s.reconnect);
    EXPECT_EQ(s.workMode, 2);
    EXPECT_EQ(s.listenPort, user->ZRSPort());
    EXPECT_EQ(s.userSession, user->getUserHandle());
    EXPECT_GT(recorder.procs.load(), 0);

    // Stop: the stop notice goes up the link, the platform hears the stop request.
    ASSERT_EQ(channel->stop().code, 0u);
    EXPECT_TRUE(media.waitForLink(session, [](const testbed::LinkReport& l) { return !l.open; }));
    EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& v) {
        return v.size() == 1 && v[0].stopped && v[0].stopMethod == "stopLiveStream";
    }));
    const size_t after = recorder.mediaCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.mediaCount(), after);
    // A stopped channel cannot start again: the pool no longer knows it.
    EXPECT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).signedCode(), -1);
}

TEST_F(LiveChannel, AsynchronousStartOpensTheSessionOnTheReply) {
    ASSERT_TRUE(user);
    channel = open();
    ASSERT_EQ(channel->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Connected));
    ASSERT_EQ(channel->getStream(0).code, 0u);
    EXPECT_TRUE(waitUntil([&] { return recorder.mediaCount() >= 5; }));
}

TEST_F(LiveChannel, PlatformCloseNoticeReachesTheChannel) {
    ASSERT_TRUE(user);
    channel = open();
    ASSERT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Connected));
    const std::string session = sessionOf(0);
    ASSERT_TRUE(userManager->pushCloseReason(session, 0, "too many viewers", 7));
    ASSERT_TRUE(recorder.waitState(State::StreamState_LiveConnectionLimit));
    State s;
    recorder.lastState(State::StreamState_LiveConnectionLimit, s);
    EXPECT_EQ(s.streamParam().connectTotal, 7);
    EXPECT_EQ(s.description(), "too many viewers");
}

TEST_F(LiveChannel, CloseNoticeKindsCarryTheirDetails) {
    ASSERT_TRUE(user);
    struct Case {
        uint32_t errcode;
        State::Stream_State expected;
    } cases[] = {{1, State::StreamState_LiveBandwidthLimit}, {2, State::StreamState_LiveClosed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errcode);
        Recorder r;
        std::unique_ptr<MD::StreamChannel> ch(
            user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &r, MD::StreamTransferType_Default));
        ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
        ASSERT_TRUE(r.waitState(State::StreamState_Connected));
        const std::string session = userManager->streams().back().sessionId;
        testbed::UserManager::Steal steal;
        steal.username = "bob";
        steal.ip = "10.1.2.3";
        steal.port = 4321;
        steal.priority = 9;
        steal.code = 3;
        ASSERT_TRUE(userManager->pushCloseReason(session, c.errcode, "closed by platform", 800, &steal));
        ASSERT_TRUE(r.waitState(c.expected));
        State s;
        r.lastState(c.expected, s);
        if (c.errcode == 1) {
            EXPECT_EQ(s.streamParam().netBandwidth, 800);
        }
        if (c.errcode == 2) {
            EXPECT_EQ(s.streamParam().userSteals.username, "bob");
            EXPECT_EQ(s.streamParam().userSteals.ip, "10.1.2.3");
            EXPECT_EQ(s.streamParam().userSteals.port, 4321);
            EXPECT_EQ(s.streamParam().userSteals.priority, 9);
            EXPECT_EQ(s.streamParam().userSteals.userStealsCode, 3);
        }
    }
}

TEST_F(LiveChannel, DroppedMediaLinkWhilePlayingIsReportedAndRestarted) {
    ASSERT_TRUE(user);
    channel = open();
    ASSERT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Connected));
    ASSERT_EQ(channel->getStream(0).code, 0u);
    ASSERT_TRUE(waitUntil([&] { return recorder.mediaCount() >= 3; }));
    const std::string session = sessionOf(0);
    ASSERT_EQ(media.cut(session), 1);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Failed));
    State failed;
    recorder.lastState(State::StreamState_Failed, failed);
    EXPECT_EQ(failed.streamParam().serverStatus, 12292);
    EXPECT_EQ(failed.streamParam().serverPort, media.port());
    // The monitor restarts the stream on its own: stop request, then a start marked reconnect.
    ASSERT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& v) {
        return v.size() >= 2 && v[0].stopped;
    }));
    EXPECT_TRUE(userManager->streams()[1].reconnect);
    // ...and the new session connects again after the failure.
    EXPECT_TRUE(waitUntil([&] {
        bool failedSeen = false;
        for (const State& s : recorder.states()) {
            if (s.streamState() == State::StreamState_Failed) failedSeen = true;
            if (failedSeen && s.streamState() == State::StreamState_Connected) return true;
        }
        return false;
    }));
    // The client reports "connected" once its side is up; the server files the new link once it
    // has read the client's identity, which can come a moment later.
    EXPECT_TRUE(waitUntil([&] { return media.links().size() >= 2u; })) << media.links().size() << " links";
}

// A start the platform answers after the channel was stopped or deleted still started a
// stream there; the client stops that stream once the answer tells it which one it is.
TEST_F(LiveChannel, StreamStartedByAnUnansweredStartIsStoppedWhenTheAnswerComes) {
    ASSERT_TRUE(user);
    enum How { RestartThenStop, AsyncStartThenStop, AsyncStartThenDelete };
    for (How how : {RestartThenStop, AsyncStartThenStop, AsyncStartThenDelete}) {
        SCOPED_TRACE(how == RestartThenStop ? "restart, then stop" : how == AsyncStartThenStop ? "start, then stop"
                                                                                                : "start, then delete");
        kit.clearFaults();
        const size_t before = userManager->streams().size();
        const int startsBefore = kit.requestsReceived("NORIX_UserManager", "startLiveStream");
        Recorder states;
        std::unique_ptr<MD::StreamChannel> c(
            user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &states, MD::StreamTransferType_Default));
        if (how == RestartThenStop) {
            ASSERT_EQ(c->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
            ASSERT_TRUE(states.waitState(State::StreamState_Connected));
            // The next start is answered late: the channel's own restart will be waiting for it.
            kit.setDelay("NORIX_UserManager", "startLiveStream", 1000);
            // The client reports "connected" once its side is up; the server holds the link
            // once it has read the client's identity, which can come a moment later.
            ASSERT_TRUE(waitUntil([&] { return media.cut(sessionOf(before)) == 1; }));
            ASSERT_TRUE(waitUntil([&] { return kit.requestsReceived("NORIX_UserManager", "startLiveStream") >= startsBefore + 2; }));
        } else {
            kit.setDelay("NORIX_UserManager", "startLiveStream", 1000);
            ASSERT_EQ(c->start(MD::StreamChannel::StreamMode_Async).code, 0u);
            ASSERT_TRUE(waitUntil([&] { return kit.requestsReceived("NORIX_UserManager", "startLiveStream") >= startsBefore + 1; }));
        }
        if (how == AsyncStartThenDelete)
            c.reset();
        else
            EXPECT_EQ(c->stop().code, 0u);
        const size_t started = how == RestartThenStop ? 2 : 1;
        // Every stream the platform started for the channel ends stopped, the late one included.
        EXPECT_TRUE(userManager->waitForStreams(
            [&](const std::vector<testbed::UserManager::Stream>& v) {
                if (v.size() < before + started) return false;
                for (size_t i = before; i < v.size(); ++i)
                    if (!v[i].stopped) return false;
                return true;
            },
            10000));
        const auto streams = userManager->streams();
        ASSERT_EQ(streams.size(), before + started);
        EXPECT_EQ(streams.back().stopMethod, "stopLiveStream");
        c.reset();
    }
}

// A synchronous start gives up waiting; the platform's answer comes afterwards, before the pool
// would next look at its unanswered requests. The stream that answer started is stopped, the
// channel opens nothing, and a later start of the same channel works.
TEST_F(LiveChannel, AnswerAfterTheSynchronousStartGaveUpStopsTheStream) {
    ASSERT_TRUE(user);
    setStartReplyMs(300);
    // No tick during the test: only the answer itself can lead to the stop.
    setPoolTickMs(600000);
    kit.setDelay("NORIX_UserManager", "startLiveStream", 1500);
    channel = open();
    EXPECT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).signedCode(), -603);
    EXPECT_TRUE(userManager->waitForStreams(
        [](const std::vector<testbed::UserManager::Stream>& v) { return v.size() == 1 && v[0].stopped; }, 10000))
        << "the stream started by the late answer keeps running";
    ASSERT_EQ(userManager->streams().size(), 1u);
    EXPECT_EQ(userManager->streams()[0].stopMethod, "stopLiveStream");
    EXPECT_TRUE(media.links().empty());
    EXPECT_TRUE(recorder.states().empty());

    kit.clearFaults();
    setStartReplyMs(3000);
    ASSERT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Connected, 10000));
    ASSERT_EQ(userManager->streams().size(), 2u);
    EXPECT_FALSE(userManager->streams()[1].stopped);
}

// States reach the collection as they happen, not on the pool's next tick: with a tick far
// longer than the test, the connected state and the failure of a dropped link still arrive,
// each once, in order, on the pool's timer thread as before.
TEST_F(LiveChannel, StatesArriveAsTheyHappenNotOnTheTick) {
    ASSERT_TRUE(user);
    for (MD::StreamChannel::StreamMode mode : {MD::StreamChannel::StreamMode_Sync, MD::StreamChannel::StreamMode_Async}) {
        SCOPED_TRACE(mode == MD::StreamChannel::StreamMode_Sync ? "synchronous start" : "asynchronous start");
        setPoolTickMs(600000);
        const size_t before = userManager->streams().size();
        Recorder states;
        std::unique_ptr<MD::StreamChannel> c(
            user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &states, MD::StreamTransferType_Default));
        ASSERT_EQ(c->start(mode).code, 0u);
        ASSERT_TRUE(states.waitState(State::StreamState_Connected, 10000)) << "the state waits for the tick";
        ASSERT_EQ(c->getStream(0).code, 0u);
        ASSERT_TRUE(waitUntil([&] { return states.mediaCount() >= 3; }, 10000));
        ASSERT_EQ(media.cut(sessionOf(before)), 1);
        ASSERT_TRUE(states.waitState(State::StreamState_Failed, 10000)) << states.stateTrace();
        EXPECT_EQ(c->stop().code, 0u);
        const std::vector<State> seen = states.states();
        ASSERT_EQ(seen.size(), 2u) << states.stateTrace();
        EXPECT_EQ(seen[0].streamState(), State::StreamState_Connected);
        EXPECT_EQ(seen[1].streamState(), State::StreamState_Failed);
        for (const std::string& thread : states.stateThreads()) EXPECT_EQ(thread, "[Pooled]");
        c.reset();
    }
}

TEST_F(LiveChannel, SourceFailureNoticeFromTheMediaServerIsReported) {
    ASSERT_TRUE(user);
    channel = open();
    ASSERT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Connected));
    const std::string session = sessionOf(0);
    // The client reports "connected" from its own side; the media server counts the link once
    // it has read the client's identity, which can come a moment later on a loaded machine.
    int pushed = 0;
    testwait::waitFor([&] { return (pushed = media.pushStatus(session, 10, 0, "progress", 50.0f)) != 0; },
                      std::chrono::seconds(20), std::chrono::milliseconds(5));
    // Status notices other than a failure change nothing.
    ASSERT_EQ(pushed, 1);
    ASSERT_EQ(media.pushFlag(session, 8, 12288, "flag only"), 1);
    ASSERT_EQ(media.pushStatus(session, 8, 12288, "device not connected"), 1);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Failed));
    State s;
    recorder.lastState(State::StreamState_Failed, s);
    EXPECT_EQ(s.streamParam().serverStatus, 12288);
    EXPECT_EQ(s.description(), "device not connected");
    int failures = 0;
    for (const State& st : recorder.states()) failures += st.streamState() == State::StreamState_Failed;
    EXPECT_EQ(failures, 1);
}

TEST_F(LiveChannel, RefusedStartIsReturnedOrReported) {
    ASSERT_TRUE(user);
    // A synchronous start returns the platform's refusal.
    channel = open(MD::StreamChannel::StreamType_Live, "VDR://local/dvsid=9/camera=9");
    ErrorInfo r = channel->start(MD::StreamChannel::StreamMode_Sync);
    EXPECT_EQ(r.signedCode(), -301);
    // A live channel's own state is the live member of the pair.
    EXPECT_EQ(channel->streamState(), State::StreamState_LiveStartFailed);
    // A start that failed sends no stop request.
    channel->stop();
    for (const auto& st : userManager->streams()) EXPECT_FALSE(st.stopped);

    // An asynchronous start returns 0 and the refusal arrives as a state.
    Recorder async;
    std::unique_ptr<MD::StreamChannel> other(user->createStreamChannel(
        "VDR://local/dvsid=9/camera=9", MD::StreamChannel::StreamType_Live, &async, MD::StreamTransferType_Default));
    EXPECT_EQ(other->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    ASSERT_TRUE(async.waitState(State::StreamState_LiveStartFailed));
    State s;
    async.lastState(State::StreamState_LiveStartFailed, s);
    EXPECT_EQ(s.streamParam().resultCode, -301);
    EXPECT_EQ(s.description(), "摄像头不存在");
}

TEST_F(LiveChannel, UnansweredStartTimesOut) {
    ASSERT_TRUE(user);
    setStartReplyMs(1000);
    kit.setDrop("NORIX_UserManager", "startLiveStream", true);
    channel = open();
    const auto start = std::chrono::steady_clock::now();
    ErrorInfo r = channel->start(MD::StreamChannel::StreamMode_Sync);
    EXPECT_EQ(r.signedCode(), -603);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    Recorder async;
    std::unique_ptr<MD::StreamChannel> other(
        user->createStreamChannel(kLiveUrl, MD::StreamChannel::StreamType_Live, &async, MD::StreamTransferType_Default));
    EXPECT_EQ(other->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    ASSERT_TRUE(async.waitState(State::StreamState_LiveStartFailed));
    State s;
    async.lastState(State::StreamState_LiveStartFailed, s);
    EXPECT_EQ(s.streamParam().resultCode, -603);
    EXPECT_EQ(s.streamParam().resultText, "未接收到回复包");
    // The live monitor keeps trying: a restart sends a new start marked reconnect.
    EXPECT_TRUE(waitUntil([&] { return kit.requestsReceived("NORIX_UserManager", "startLiveStream") >= 3; }));
}

TEST_F(LiveChannel, MediaThatStopsGivesPlayResendsThenNoDataAndARestart) {
    ASSERT_TRUE(user);
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::Live;
    plan.content = content;
    plan.pace = 4.0;
    plan.stallAfter = 3;
    userManager->setPlan("startLiveStream", plan);
    channel = open();
    ASSERT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Connected));
    ASSERT_EQ(channel->getStream(0).code, 0u);
    const std::string session = sessionOf(0);
    ASSERT_TRUE(recorder.waitState(State::StreamState_LiveNoData, 6000))
        << "states: " << recorder.stateTrace() << "media: " << recorder.mediaCount();
    const testbed::LinkReport link = media.links().front();
    EXPECT_GE(link.playSizes.size(), 2u);           // the watch re-sent the play request
    EXPECT_FALSE(link.commands(42).empty());        // and the no-data notice
    State s;
    recorder.lastState(State::StreamState_LiveNoData, s);
    EXPECT_NE(s.streamParam().noDataSince, 0u);
    EXPECT_EQ(s.streamParam().noDataSince % 1000, 0u);
    EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& v) {
        return v.size() >= 2 && v[1].reconnect;
    }));
}

TEST_F(LiveChannel, TalkbackSendsMediaBackAndLiveRefusesIt) {
    ASSERT_TRUE(user);
    Ostrel::Base::MediaPackage audio(Ostrel::Base::MediaPackage::FrameAudio, 32, 0, 160, 1000, 7, nullptr);
    std::string samples(160, '\x55');
    ASSERT_TRUE(audio.addFrameData(samples.data()));

    std::unique_ptr<MD::StreamChannel> live = open();
    EXPECT_EQ(live->sendMedia(&audio).signedCode(), -801);

    channel = open(MD::StreamChannel::StreamType_Talk);
    EXPECT_EQ(channel->sendMedia(&audio).signedCode(), -801);  // no session yet
    ASSERT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
    ASSERT_TRUE(recorder.waitState(State::StreamState_Connected));
    EXPECT_EQ(channel->sendMedia(&audio).code, 0u);
    const std::string session = sessionOf(0);
    EXPECT_EQ(userManager->streams().at(0).method, "startTalkbackStream");
    ASSERT_TRUE(media.waitForLink(session, [](const testbed::LinkReport& l) {
        for (const auto& r : l.received)
            if (r.frameType == 32) return true;
        return false;
    }));
    const std::vector<testbed::LinkReport> links = media.links();
    for (const auto& r : links.front().received) {
        if (r.frameType == 32) {
            EXPECT_EQ(r.payload, samples);
            EXPECT_EQ(r.timeStamp, 1000u);
        }
    }
    ASSERT_EQ(channel->stop().code, 0u);
    EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& v) {
        return !v.empty() && v[0].stopMethod == "stopTalkbackStream";
    }));
}
