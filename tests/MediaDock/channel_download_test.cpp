// The download channel end to end: a whole record with progress and file information, a link
// that breaks part way, and the resumed download from the reported position giving the same
// bytes as an unbroken one.

#include "DockPlatform.h"

using namespace docktest;
using ErrorInfo = MD::CmdResponse::ErrorInfo;
using State = MD::StreamState;

// Drives download channels against the testbed platform and checks both what the Recorder collects
// and what the platform logged about each start. A test hands a session plan to the user manager
// before starting, because the plan decides how the stream behaves: run to the end, break after
// some records, or stall. The usual path is an optional resume position, start, Connected, then
// getStream, which asks for the media. Expected bytes are the plan's own frames joined together,
// so a test keeps the plan it sent.
class DownloadChannel : public DockPlatform {
protected:
    void SetUp() override {
        DockPlatform::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // login would run on a half-built platform.
        if (HasFatalFailure()) return;
        loginUser();
    }

    // The caller owns the channel, while the recorder is passed as a bare pointer. Declare the
    // recorder first so that it is destroyed after the channel.
    std::unique_ptr<MD::StreamChannel> open(Recorder& rec, const std::string& url = kRecordUrl) {
        return std::unique_ptr<MD::StreamChannel>(user->createStreamChannel(
            url, MD::StreamChannel::StreamType_Download, &rec, MD::StreamTransferType_Default));
    }

    // Downloads until the end of file or a failure; returns the channel for inspection.
    std::unique_ptr<MD::StreamChannel> download(Recorder& rec, unsigned resumeSequence = 0, uint64_t resumeTime = 0) {
        std::unique_ptr<MD::StreamChannel> ch = open(rec, "VDR://local/dvsid=1001/camera=1");
        // One non-zero value is enough to set a position; 0 and 0 mean a fresh download. It has to
        // come before start, since the start request carries the position.
        if (resumeSequence || resumeTime) {
            EXPECT_TRUE(ch->setBrokenPos(resumeSequence, resumeTime));
        }
        // ASSERT macros need a void function, so these checks are EXPECTs and the steps go on
        // after a failure.
        EXPECT_EQ(ch->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
        EXPECT_TRUE(rec.waitState(State::StreamState_Connected));
        EXPECT_EQ(ch->getStream(0).code, 0u);
        // Either ending satisfies the wait, so callers must check for themselves which one they
        // got.
        EXPECT_TRUE(waitUntil([&] { return rec.eofCount() > 0 || rec.hasState(State::StreamState_Failed); }, 8000));
        return ch;
    }

    testbed::SessionPlan filePlan() {
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::File;
        plan.loop = false;
        plan.pace = 0;
        plan.streamMode = 1;
        plan.progressEvery = 5;
        // A fixed figure, not computed from the frames, so a matching fileSize() comes from the
        // reported file information and not from counting received bytes.
        plan.fileTotalSize = 4242;
        plan.fileStartTime = "20160615T080000Z";
        plan.fileEndTime = "20160615T081000Z";
        auto c = std::make_shared<testbed::StreamContent>();
        EXPECT_TRUE(testbed::StreamContent::makeH264(*c, 60, 10));
        plan.content = c;
        return plan;
    }
};

TEST_F(DownloadChannel, WholeRecordWithProgressAndFileSize) {
    ASSERT_TRUE(user);
    const testbed::SessionPlan plan = filePlan();
    userManager->setPlan("startDownloadStream", plan);
    Recorder rec;
    std::unique_ptr<MD::StreamChannel> ch = download(rec);
    EXPECT_EQ(ch->streamType(), MD::StreamChannel::StreamType_Download);
    EXPECT_EQ(rec.eofCount(), 1);
    // download() waited for the end-of-file count, not for this state, so it is awaited
    // separately.
    EXPECT_TRUE(rec.waitState(State::StreamState_EndOfStream));
    EXPECT_EQ(ch->fileSize(), 4242u);
    EXPECT_NE(ch->startTime(), 0u);
    std::string whole;
    for (const auto& f : plan.content->frames) whole += f.data;
    // Comparing joined bytes checks content and order but not where one record ends and the next
    // begins.
    EXPECT_EQ(rec.framesJoined(), whole);
    const std::vector<unsigned> progress = rec.progressValues();
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(progress.back(), 100u);
    // The first start is no reconnect and carries no resume position.
    const auto s = userManager->streams().at(0);
    EXPECT_EQ(s.method, "startDownloadStream");
    EXPECT_FALSE(s.reconnect);
    EXPECT_FALSE(s.hasBrokenPos);
    // One connection, one Connected and one stream-mode query (the session's local end
    // connecting first is no connection to the media server).
    EXPECT_EQ(rec.stateCount(State::StreamState_Connected), 1) << rec.stateTrace();
    EXPECT_EQ(media.links().front().commands(37).size(), 1u);
    // Only media records reach the collection: no commands or statistics.
    for (const Seen& m : rec.media()) {
        EXPECT_NE(m.frameType, 15);
        EXPECT_NE(m.frameType, 16);
    }
    ch->stop();
    // A size of 1 also shows that reaching the end of the file led to no second start.
    EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& v) {
        return v.size() == 1 && v[0].stopMethod == "stopDownloadStream";
    }));
}

TEST_F(DownloadChannel, BrokenLinkThenResumeGivesTheSameBytes) {
    ASSERT_TRUE(user);
    testbed::SessionPlan plan = filePlan();
    std::string whole;
    for (const auto& f : plan.content->frames) whole += f.data;

    // The content has 60 frames, so a cut after 25 leaves a remainder to resume.
    plan.cutAfter = 25;
    userManager->setPlan("startDownloadStream", plan);
    Recorder first;
    std::unique_ptr<MD::StreamChannel> a = download(first);
    // download() also returns at end of file; this makes sure the run ended by the break.
    ASSERT_TRUE(first.waitState(State::StreamState_Failed));
    State failed;
    first.lastState(State::StreamState_Failed, failed);
    EXPECT_EQ(failed.streamParam().serverStatus, 12292);
    EXPECT_EQ(first.eofCount(), 0);
    // The download channel is not restarted on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(userManager->streams().size(), 1u);
    const std::vector<Seen> got = first.media();
    ASSERT_GE(got.size(), 2u);
    const std::string part = first.framesJoined();
    // If the first part were already complete, the resumed half would prove nothing.
    ASSERT_LT(part.size(), whole.size());
    a.reset();

    // Resume from the last record received.
    plan.cutAfter = -1;
    userManager->setPlan("startDownloadStream", plan);
    Recorder second;
    std::unique_ptr<MD::StreamChannel> b = download(second, got.back().sequence, got.back().timeStamp);
    EXPECT_EQ(second.eofCount(), 1);
    const auto s = userManager->streams().back();
    EXPECT_TRUE(s.hasBrokenPos);
    EXPECT_EQ(s.brokenSequence, got.back().sequence);
    EXPECT_EQ(s.brokenTimeStamp, got.back().timeStamp);
    // The join is exact: if the first part ends with frame k, the second must begin with k+1. A
    // repeated frame would lengthen the result and a skipped one would shorten it.
    EXPECT_EQ(part + second.framesJoined(), whole);
    // While resuming, progress is not passed on.
    EXPECT_TRUE(second.progressValues().empty());
}

// Half a position is accepted by setBrokenPos, yet the start request goes out without one:
// sequence 0 with time 400, and sequence 7 with time 0, both count as a fresh start.
TEST_F(DownloadChannel, ResumePositionNeedsBothValues) {
    ASSERT_TRUE(user);
    userManager->setPlan("startDownloadStream", filePlan());
    struct Case {
        unsigned sequence;
        uint64_t time;
    } cases[] = {{0, 400}, {7, 0}};
    for (const Case& c : cases) {
        Recorder rec;
        std::unique_ptr<MD::StreamChannel> ch = open(rec, "VDR://local/dvsid=1001/camera=1");
        EXPECT_TRUE(ch->setBrokenPos(c.sequence, c.time));
        // Fatal on failure, because back() below must be the stream of this very start.
        ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
        EXPECT_FALSE(userManager->streams().back().hasBrokenPos);
    }
}

TEST_F(DownloadChannel, DownloadWithoutMediaIsReportedAndNotRestarted) {
    ASSERT_TRUE(user);
    testbed::SessionPlan plan = filePlan();
    plan.stallAfter = 2;
    userManager->setPlan("startDownloadStream", plan);
    Recorder rec;
    // Opened by hand, since a stalled stream gives no end of file for download() to wait on.
    std::unique_ptr<MD::StreamChannel> ch = open(rec, "VDR://local/dvsid=1001/camera=1");
    ASSERT_EQ(ch->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
    ASSERT_TRUE(rec.waitState(State::StreamState_Connected));
    ASSERT_EQ(ch->getStream(0).code, 0u);
    ASSERT_TRUE(rec.waitState(State::StreamState_RecordNoData, 6000));
    // A restart that must not happen cannot be waited for, so the test pauses and then counts the
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(userManager->streams().size(), 1u);
    // The recorder is told RecordNoData, while the channel's own state reads Failed.
    EXPECT_EQ(ch->streamState(), State::StreamState_Failed);
}
