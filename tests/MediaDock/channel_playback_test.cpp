// The playback channel end to end against the testbed media server: the recorded interval,
// file information, progress and end of file, seek and play control with their answers, and
// local pacing through the funnel for collections that ask for it.

#include <thread>

#include "DockPlatform.h"
#include "Base/Time.h"
#include "MediaDock/StreamFunnel.h"

using namespace docktest;
using ErrorInfo = MD::CmdResponse::ErrorInfo;
using State = MD::StreamState;

namespace {

uint64_t platformTime(const char* text) {
    Ostrel::Base::Time t;
    EXPECT_TRUE(t.parseNORIXTimeString(text));
    return t.makeTime();
}

}  // namespace

class PlaybackChannel : public DockPlatform {
protected:
    void SetUp() override {
        DockPlatform::SetUp();
        if (HasFatalFailure()) return;
        auto c = std::make_shared<testbed::StreamContent>();
        ASSERT_TRUE(testbed::StreamContent::makeH264(*c, 50));
        content = c;
        plan.kind = testbed::SessionPlan::File;
        plan.loop = false;
        plan.content = content;
        plan.pace = 0;
        plan.streamMode = 1;
        plan.progressEvery = 10;
        plan.fileStartTime = "20160615T080000Z";
        plan.fileEndTime = "20160615T081000Z";
        plan.fileTotalSize = 123456;
        loginUser();
    }
    void TearDown() override {
        channel.reset();
        DockPlatform::TearDown();
    }

    void startPlayback(Recorder& rec, const std::string& url = kRecordUrl) {
        userManager->setPlan("startPlaybackStream", plan);
        channel.reset(user->createStreamChannel(url, MD::StreamChannel::StreamType_Playback, &rec,
                                                MD::StreamTransferType_Default));
        ASSERT_EQ(channel->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
        ASSERT_TRUE(rec.waitState(State::StreamState_Connected));
        session = sessionOf(0);
    }

    // A recorder that outlives the fixture's channel (declared before it).
    Recorder& makeRecorder(Recorder::ColltionType_Type type = Recorder::ColltionType_Direct) {
        recorders.emplace_back(new Recorder(type));
        return *recorders.back();
    }

    testbed::SessionPlan plan;
    std::shared_ptr<const testbed::StreamContent> content;
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::unique_ptr<MD::StreamChannel> channel;
    std::string session;
};

TEST_F(PlaybackChannel, PlaysToTheEndWithProgress) {
    ASSERT_TRUE(user);
    Recorder& rec = makeRecorder();
    startPlayback(rec);
    EXPECT_EQ(channel->streamType(), MD::StreamChannel::StreamType_Playback);
    EXPECT_EQ(channel->startTime(), platformTime("20160615T080000Z"));
    EXPECT_EQ(channel->endTime(), platformTime("20160615T081000Z"));
    // Both times came with the URL: only the stream mode is asked for.
    ASSERT_TRUE(media.waitForLink(session, [](const testbed::LinkReport& l) { return !l.commands(37).empty(); }));
    EXPECT_TRUE(media.links().front().commands(35).empty());
    ASSERT_TRUE(waitUntil([&] { return channel->Type() == MD::StreamCollection::ColltionType_Paced; }));

    ASSERT_EQ(channel->getStream(8 * 1048576).code, 0u);
    ASSERT_TRUE(waitUntil([&] { return rec.eofCount() == 1; }));
    ASSERT_TRUE(rec.waitState(State::StreamState_EndOfStream));
    EXPECT_EQ(channel->streamState(), State::StreamState_EndOfStream);
    const std::vector<Seen> seen = rec.media();
    ASSERT_EQ(seen.size(), content->frames.size() + 1);
    for (size_t i = 0; i < content->frames.size(); ++i) EXPECT_EQ(seen[i + 1].payload, content->frames[i].data);
    const std::vector<unsigned> progress = rec.progressValues();
    ASSERT_GE(progress.size(), 4u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_EQ(media.links().front().playSizes.front(), 8u * 1048576u);

    ASSERT_EQ(channel->stop().code, 0u);
    EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& v) {
        return v.size() == 1 && v[0].stopMethod == "stopPlaybackStream";
    }));
}

TEST_F(PlaybackChannel, FileInformationFillsTheIntervalAndSize) {
    ASSERT_TRUE(user);
    Recorder& rec = makeRecorder();
    startPlayback(rec, "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z");
    ASSERT_TRUE(waitUntil([&] { return channel->fileSize() == 123456u; }));
    EXPECT_EQ(channel->startTime(), platformTime("20160615T080000Z"));
    EXPECT_EQ(channel->endTime(), platformTime("20160615T081000Z"));
}

// The connected status makes a channel ask for the file information and the stream mode; the
// answers can come back before the start has finished installing the session's callbacks. Each
// of several channels opened at once must still get both answers.
TEST_F(PlaybackChannel, QueryAnswersReachEveryChannelOpenedAtOnce) {
    ASSERT_TRUE(user);
    userManager->setPlan("startPlaybackStream", plan);
    const size_t kChannels = 8;
    std::vector<std::unique_ptr<MD::StreamChannel>> channels(kChannels);
    std::vector<Recorder*> recs;
    for (size_t i = 0; i < kChannels; ++i) recs.push_back(&makeRecorder());
    std::vector<std::thread> starters;
    std::vector<unsigned> codes(kChannels, 1);
    for (size_t i = 0; i < kChannels; ++i) {
        channels[i].reset(user->createStreamChannel("VDR://local/dvsid=1001/camera=1",
                                                    MD::StreamChannel::StreamType_Playback, recs[i],
                                                    MD::StreamTransferType_Default));
        starters.emplace_back([&, i] { codes[i] = channels[i]->start(MD::StreamChannel::StreamMode_Sync).code; });
    }
    for (std::thread& t : starters) t.join();
    for (size_t i = 0; i < kChannels; ++i) {
        ASSERT_EQ(codes[i], 0u) << "channel " << i;
        EXPECT_TRUE(waitUntil([&] { return channels[i]->fileSize() == 123456u; })) << "channel " << i;
        EXPECT_EQ(channels[i]->startTime(), platformTime("20160615T080000Z")) << "channel " << i;
        EXPECT_EQ(channels[i]->endTime(), platformTime("20160615T081000Z")) << "channel " << i;
        // The stream-mode answer (1: the sender paces) arrived too.
        EXPECT_TRUE(waitUntil([&] { return channels[i]->Type() == MD::StreamCollection::ColltionType_Paced; }))
            << "channel " << i;
    }
    channels.clear();
}

TEST_F(PlaybackChannel, SeekAndPlayControlAreAnswered) {
    ASSERT_TRUE(user);
    Recorder& rec = makeRecorder();
    startPlayback(rec);
    ASSERT_EQ(channel->getStream(8 * 1048576).code, 0u);
    ErrorInfo r = channel->sendSeekCmd(Ostrel::Kel::Protocol::ZRSSeek_ByTime, 1000, 2000);
    EXPECT_EQ(r.code, 0u) << r.text;
    EXPECT_EQ(rec.seekAnswers(), std::vector<bool>{true});
    r = channel->sendPlayCtrlCmd(Ostrel::Kel::Protocol::StreamPlayCmd_Play, 0.0f, 0, 2000);
    EXPECT_EQ(r.code, 0u) << r.text;
    EXPECT_EQ(rec.playControls(), (std::vector<std::pair<int, bool>>{{1, true}}));
    // Time-out 0 sends and returns at once.
    EXPECT_EQ(channel->sendPlayCtrlCmd(Ostrel::Kel::Protocol::StreamPlayCmd_Play, 1.0f, 0, 0).code, 0u);
    ASSERT_TRUE(media.waitForLink(session, [](const testbed::LinkReport& l) { return l.commands(48).size() == 3; }));
}

TEST_F(PlaybackChannel, RefusedAndUnansweredSeeks) {
    ASSERT_TRUE(user);
    plan.playCtrlResult = false;
    Recorder& rec = makeRecorder();
    startPlayback(rec);
    ErrorInfo r = channel->sendSeekCmd(Ostrel::Kel::Protocol::ZRSSeek_ByTime, 1000, 2000);
    EXPECT_EQ(r.signedCode(), -1);
    EXPECT_EQ(r.text, "视频源端定位失败");
    r = channel->sendPlayCtrlCmd(Ostrel::Kel::Protocol::StreamPlayCmd_Stop, 0.0f, 0, 2000);
    EXPECT_EQ(r.signedCode(), -1);
    EXPECT_EQ(r.text, "视频源端控制失败");

    // The link is gone: a command is not sent, and fails at once, whether it would wait for its
    // answer or not.
    ASSERT_EQ(media.cut(session), 1);
    ASSERT_TRUE(rec.waitState(State::StreamState_Failed));
    Recorder quiet;
    // Without a session every exchange is refused.
    std::unique_ptr<MD::StreamChannel> idle(user->createStreamChannel(
        kRecordUrl, MD::StreamChannel::StreamType_Playback, &quiet, MD::StreamTransferType_Default));
    for (MD::StreamChannel* c : {channel.get(), idle.get()}) {
        for (const unsigned waitMs : {2000u, 0u}) {
            SCOPED_TRACE(std::string(c == idle.get() ? "no session" : "link cut") + ", wait " + std::to_string(waitMs));
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(c->sendSeekCmd(Ostrel::Kel::Protocol::ZRSSeek_ByTime, 0, waitMs).signedCode(), -601);
            EXPECT_EQ(c->sendPlayCtrlCmd(Ostrel::Kel::Protocol::StreamPlayCmd_Play, 1.0f, 0, waitMs).signedCode(), -601);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        }
    }
    EXPECT_EQ(idle->sendMedia(nullptr).signedCode(), -1);
    EXPECT_EQ(idle->streamState(), State::StreamState_None);
}

TEST_F(PlaybackChannel, AnUnansweredSeekTimesOutAndOneWaitingSeekAtATime) {
    // A sender that takes the seek and never answers: the waiting seek times out, and a second
    // waiting seek meanwhile is refused; one without waiting is never refused.
    ASSERT_TRUE(user);
    plan.answerPlayCtrl = false;
    Recorder& rec = makeRecorder();
    startPlayback(rec);
    ErrorInfo first, second;
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        first = channel->sendSeekCmd(Ostrel::Kel::Protocol::ZRSSeek_ByTime, 0, 800);
    });
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second = channel->sendSeekCmd(Ostrel::Kel::Protocol::ZRSSeek_ByTime, 0, 800);
    waiter.join();
    EXPECT_EQ(first.signedCode(), -602);
    EXPECT_EQ(first.text, "未收到视频发送端定位回复命令");
    EXPECT_EQ(second.signedCode(), -203);
    EXPECT_EQ(channel->sendSeekCmd(Ostrel::Kel::Protocol::ZRSSeek_ByTime, 0, 0).code, 0u);
}

TEST_F(PlaybackChannel, AWaitingSeekEndsWhenItsLinkGoesDown) {
    // The seek waits for an answer that never comes; the link is cut meanwhile, or the channel
    // is stopped: the seek fails then, not at its time-out.
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "link cut");
        ASSERT_TRUE(user);
        plan.answerPlayCtrl = false;
        Recorder& rec = makeRecorder();
        startPlayback(rec);
        session = sessionOf(stop ? 1 : 0);
        ErrorInfo r;
        std::atomic<bool> done{false};
        const auto t0 = std::chrono::steady_clock::now();
        std::thread waiter([&] {
            r = channel->sendSeekCmd(Ostrel::Kel::Protocol::ZRSSeek_ByTime, 0, 10000);
            done = true;
        });
        // Whatever happens below, the waiting seek ends (at its time-out at the latest).
        EXPECT_TRUE(media.waitForLink(session, [](const testbed::LinkReport& l) { return l.commands(48).size() == 1; }));
        if (stop)
            channel->stop();
        else
            EXPECT_EQ(media.cut(session), 1);
        EXPECT_TRUE(waitUntil([&] { return done.load(); }, 3000));
        waiter.join();
        EXPECT_EQ(r.signedCode(), -601);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
    }
}

TEST_F(PlaybackChannel, PacedPlaybackPausesResumesAndEnds) {
    ASSERT_TRUE(user);
    plan.streamMode = 0;
    plan.progressEvery = 0;
    Recorder& rec = makeRecorder(MD::StreamCollection::ColltionType_Paced);
    startPlayback(rec);
    ASSERT_EQ(channel->getStream(0).code, 0u);
    ASSERT_TRUE(waitUntil([&] { return rec.mediaCount() >= 5; }));
    // Pause is carried out locally: nothing is sent and delivery stops.
    ASSERT_EQ(channel->sendPlayCtrlCmd(Ostrel::Kel::Protocol::StreamPlayCmd_Play, 0.0f, 0, 2000).code, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const size_t held = rec.mediaCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(rec.mediaCount(), held);
    EXPECT_TRUE(media.links().front().commands(48).empty());
    EXPECT_EQ(rec.playControls(), (std::vector<std::pair<int, bool>>{{1, true}}));
    // Resume at double speed: the rest arrives paced and in order, then the end, once.
    ASSERT_EQ(channel->sendPlayCtrlCmd(Ostrel::Kel::Protocol::StreamPlayCmd_Play, 2.0f, 0, 2000).code, 0u);
    ASSERT_TRUE(waitUntil([&] { return rec.eofCount() == 1; }, 8000));
    const std::vector<Seen> seen = rec.media();
    ASSERT_EQ(seen.size(), content->frames.size() + 1);
    for (size_t i = 0; i < content->frames.size(); ++i) EXPECT_EQ(seen[i + 1].payload, content->frames[i].data);
    const std::vector<std::chrono::steady_clock::time_point> t = rec.times();
    EXPECT_GE(t.back() - t[held], std::chrono::milliseconds(static_cast<int>((seen.size() - held - 1) * 20) - 20));
    ASSERT_TRUE(rec.waitState(State::StreamState_EndOfStream));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.eofCount(), 1);
}

// Answers to the file-information and stream-mode queries that do not decode change nothing.
TEST_F(PlaybackChannel, UndecodableQueryAnswersAreDropped) {
    ASSERT_TRUE(user);
    Recorder& rec = makeRecorder();
    startPlayback(rec, "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z");
    ASSERT_TRUE(waitUntil([&] { return channel->fileSize() == 123456u; }));
    ASSERT_TRUE(waitUntil([&] { return channel->Type() == MD::StreamCollection::ColltionType_Paced; }));
    const std::string garbage("\xff\xff\xff\xff\x0f", 5);
    EXPECT_EQ(media.pushCommand(session, 36, garbage), 1);
    EXPECT_EQ(media.pushCommand(session, 38, garbage), 1);
    // A status notice after them shows they were read.
    EXPECT_EQ(media.pushStatus(session, 10, 0, "", 42.0f), 1);
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<unsigned> p = rec.progressValues();
        return !p.empty() && p.back() == 42u;
    }));
    EXPECT_EQ(channel->fileSize(), 123456u);
    EXPECT_EQ(channel->startTime(), platformTime("20160615T080000Z"));
    EXPECT_EQ(channel->endTime(), platformTime("20160615T081000Z"));
    EXPECT_EQ(channel->Type(), MD::StreamCollection::ColltionType_Paced);
}

// A media server that ignores the requested sizes floods a paced playback: the funnel does not
// grow past its hard cap, the stream fails with a clear state and the media link is closed.
TEST_F(PlaybackChannel, ASenderThatIgnoresTheCreditFailsTheStream) {
    ASSERT_TRUE(user);
    // A hard cap of three windows instead of sixteen: a sanitizer's cost per byte on a busy
    // machine made the sixteen windows' worth of records take longer than any fair bound.
    const uint64_t hardCap = 3 * MD::StreamBlockFunnel::kDefaultWindow;
    MD::StreamBlockFunnel::setHardCapForTests(hardCap);
    struct RestoreCap {
        ~RestoreCap() { MD::StreamBlockFunnel::setHardCapForTests(0); }
    } restoreCap;
    // One frame a second is what the channel hands on, far less than any sender floods: the
    // queue only grows, so the client never drains it and has no reason to ask again, however
    // slow the sender (under a sanitizer) happens to be.
    auto flood = std::make_shared<testbed::StreamContent>();
    flood->frameRate = 1;
    for (int i = 0; i < 25; ++i) {
        testbed::MediaFrame f;
        f.frameType = i == 0 ? 0 : 1;
        f.timeStampMs = static_cast<uint32_t>(i * 40);
        // Large records, so that the hard cap is a few records away.
        f.data.assign(1024 * 1024, static_cast<char>('a' + i));
        flood->frames.push_back(std::move(f));
    }
    plan.kind = testbed::SessionPlan::Live;  // repeats for ever
    plan.loop = true;
    plan.content = flood;
    plan.pace = 0;
    plan.streamMode = 0;
    plan.progressEvery = 0;
    plan.ignoreCredit = true;
    Recorder& rec = makeRecorder(MD::StreamCollection::ColltionType_Paced);
    startPlayback(rec);
    ASSERT_EQ(channel->getStream(1048576).code, 0u);
    ASSERT_TRUE(waitUntil([&] {
        State s;
        return rec.lastState(State::StreamState_Failed, s) && s.streamParam().resultCode == -203;
    }, 20000)) << "states: " << rec.stateTrace();
    State s;
    rec.lastState(State::StreamState_Failed, s);
    EXPECT_NE(s.description().find(std::to_string(hardCap)), std::string::npos)
        << s.description();
    EXPECT_EQ(channel->streamState(), State::StreamState_Failed);
    // The client closed the link; the server had sent well past the cap by then.
    ASSERT_TRUE(media.waitFor([](const std::vector<testbed::LinkReport>& links) {
        return !links.empty() && !links.front().open;
    }, 10000));
    const testbed::LinkReport link = media.links().front();
    EXPECT_GT(link.mediaBytesSent, hardCap);
    // The client asks again only when its queue has drained, which a flood that outruns the
    // hand-on rate soon stops; a sender slower than one record a second (a sanitizer on a busy
    // machine) can be asked after each of its first records, but never for all of them.
    EXPECT_LT(link.playSizes.size(), link.mediaBytesSent / (1024 * 1024));
}
