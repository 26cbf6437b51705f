#include "Stages/PacingStage.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "../Base/WaitFor.h"
#include "StageHarness.h"

namespace {

using namespace stagetest;
using Ostrel::Stages::PacingStage;

std::atomic<int> g_starved{0};
std::atomic<int> g_starvedChannel{-1};
void onMessage(int channel, int message) {
    if (message == PacingStage::MESSAGE_STARVED) {
        g_starvedChannel = channel;
        ++g_starved;
    }
}

// A pacing stage on a clock the test moves, path 1 wired to the harness.
struct Paced {
    explicit Paced(bool fileMode = true)
        : stage(fileMode), path1(stage.getInputPin(), stage.getOutputPin()),
          path2(stage.getInputPin2(), stage.getOutputPin2()) {
        stage.setClockForTests(&clock);
        path1.down.setClock(&clock);
        path2.down.setClock(&clock);
        stage.run();
    }
    ~Paced() { stage.stop(); }

    // Moves the clock and lets the stage do what is due.
    void advanceMs(int64_t ms) {
        clock.advanceMs(ms);
        EXPECT_TRUE(clock.waitIdle());
    }

    ManualStageClock clock;
    PacingStage stage;
    Harness path1;
    Harness path2;
};

constexpr uint32_t kBase = 90000;

TEST(PacingStage, ReleasesByTimeStampsAtEachSpeed) {
    struct Case {
        const char* name;
        int fasts;      // fast() calls (negative: slow() calls)
        int64_t gapUs;  // clock time between two records 40 ms apart in the stream
    } cases[] = {{"0.5x", -1, 80000}, {"1x", 0, 40000}, {"4x", 2, 10000}, {"1/16x", -4, 640000},
                 {"16x", 4, 2500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Paced p;
        for (int i = 0; i < c.fasts; ++i) p.stage.fast();
        for (int i = 0; i < -c.fasts; ++i) p.stage.slow();
        for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 40 * i, i, "v")));
        ASSERT_TRUE(p.path1.down.waitTaken(1));  // the first anchors the clock and goes at once
        for (size_t i = 1; i < 5; ++i) {
            p.advanceMs(0);
            p.clock.advanceUs(c.gapUs - 1);
            ASSERT_TRUE(p.clock.waitIdle());
            EXPECT_EQ(i, p.path1.down.taken()) << "released early";
            p.clock.advanceUs(1);
            ASSERT_TRUE(p.path1.down.waitTaken(i + 1));
        }
        std::vector<Arrival> got = p.path1.down.drain();
        ASSERT_EQ(5u, got.size());
        for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(c.gapUs, got[i].atUs - got[i - 1].atUs);
        EXPECT_EQ(160u, p.stage.getCurrentPlayTime());
    }
}

TEST(PacingStage, SpeedChangeAppliesFromTheLastReleasedRecord) {
    Paced p;
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 40 * i, i, "v")));
    ASSERT_TRUE(p.path1.down.waitTaken(1));
    p.advanceMs(20);
    p.stage.fast();
    p.stage.fast();  // 4x from now: the next record is 10 ms away
    EXPECT_EQ(2, p.stage.speedExponent());
    p.advanceMs(9);
    EXPECT_EQ(1u, p.path1.down.taken());
    p.clock.advanceMs(1);
    ASSERT_TRUE(p.path1.down.waitTaken(2));
    for (int i = 0; i < 10; ++i) p.stage.fast();
    EXPECT_EQ(4, p.stage.speedExponent());
    for (int i = 0; i < 10; ++i) p.stage.slow();
    EXPECT_EQ(-4, p.stage.speedExponent());
    p.stage.normal();
    EXPECT_EQ(0, p.stage.speedExponent());
}

TEST(PacingStage, StepReleasesUpToTheNextVideoRecordAndOnePicture) {
    Paced p;
    ASSERT_EQ(0, p.path1.push(makeRecord(0, kBase, 0, "key")));
    ASSERT_TRUE(p.path1.down.waitTaken(1));
    p.stage.pause();
    ASSERT_EQ(0, p.path1.push(makeRecord(32, kBase + 10, 1, "audio")));
    ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 40, 2, "p1")));
    ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 80, 3, "p2")));
    p.advanceMs(500);
    EXPECT_EQ(1u, p.path1.down.taken());  // paused: nothing moves, whatever the clock does
    EXPECT_EQ(-7, p.path2.push(makeRecord(0, 0, 100, "picture")));

    p.stage.step();  // no clock movement needed
    ASSERT_TRUE(p.path1.down.waitTaken(3));
    p.advanceMs(0);
    EXPECT_EQ(3u, p.path1.down.taken());
    EXPECT_EQ(FILTER_PAUSED, p.stage.getState());
    EXPECT_EQ(40u, p.stage.getCurrentPlayTime());
    EXPECT_EQ(0, p.path2.push(makeRecord(0, 0, 101, "stepped picture")));
    EXPECT_EQ(-7, p.path2.push(makeRecord(0, 0, 102, "held picture")));

    p.stage.resume();  // re-anchored on the last record: p2 is 40 ms away
    EXPECT_EQ(0, p.path2.push(makeRecord(0, 0, 103, "playing")));
    p.advanceMs(39);
    EXPECT_EQ(3u, p.path1.down.taken());
    p.clock.advanceMs(1);
    ASSERT_TRUE(p.path1.down.waitTaken(4));
    EXPECT_EQ(2u, p.path2.down.taken());
}

TEST(PacingStage, SeekDropsQueueAndSetsThePlayTimeOfTheNextRecord) {
    Paced p;
    ASSERT_EQ(0, p.path1.push(makeRecord(0, kBase, 0, "k")));
    ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 40, 1, "p")));
    ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 80, 2, "p")));
    ASSERT_TRUE(p.path1.down.waitTaken(1));
    p.stage.seek(5000);
    EXPECT_EQ(5000u, p.stage.getCurrentPlayTime());
    // The key frame at 5 s of the file, whatever its raw stamp.
    ASSERT_EQ(0, p.path1.push(makeRecord(0, 700000, 10, "k5")));
    ASSERT_EQ(0, p.path1.push(makeRecord(1, 700040, 11, "p5")));
    ASSERT_TRUE(p.path1.down.waitTaken(2));
    EXPECT_EQ(5000u, p.stage.getCurrentPlayTime());
    p.advanceMs(40);
    ASSERT_TRUE(p.path1.down.waitTaken(3));
    EXPECT_EQ(5040u, p.stage.getCurrentPlayTime());
    std::vector<Arrival> got = p.path1.down.drain();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(10u, got[1].seq);  // 1 and 2 were dropped by the seek
}

TEST(PacingStage, TimeStampJumpAndLateLiveRecordsReanchorInsteadOfWaitingOrBursting) {
    {
        SCOPED_TRACE("jump");
        Paced p;
        ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase, 0, "a")));
        ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 60000, 1, "b")));  // a minute later
        ASSERT_TRUE(p.path1.down.waitTaken(2));
    }
    {
        SCOPED_TRACE("live, late");
        Paced p(false);
        ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase, 0, "a")));
        ASSERT_TRUE(p.path1.down.waitTaken(1));
        p.advanceMs(1000);  // the network stalled for a second
        ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 40, 1, "b")));
        ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 80, 2, "c")));
        ASSERT_TRUE(p.path1.down.waitTaken(2));  // b at once, anchored anew
        p.advanceMs(39);
        EXPECT_EQ(2u, p.path1.down.taken());  // c keeps its 40 ms after b: no burst
        p.clock.advanceMs(1);
        ASSERT_TRUE(p.path1.down.waitTaken(3));
    }
    {
        SCOPED_TRACE("file, short stall caught up");
        Paced p(true);
        ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase, 0, "a")));
        ASSERT_TRUE(p.path1.down.waitTaken(1));
        p.advanceMs(500);
        ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 40, 1, "b")));
        ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 80, 2, "c")));
        ASSERT_TRUE(p.path1.down.waitTaken(3));  // both were due: the file keeps its clock
    }
}

TEST(PacingStage, StarvedMessageAboutOnceASecondWhileRunningAndFedNothing) {
    g_starved = 0;
    Paced p;
    p.stage.registerMessageArrivedHandler(7, &onMessage);
    p.advanceMs(3000);
    EXPECT_EQ(0, g_starved.load());  // no media yet: not starved
    ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase, 0, "a")));
    ASSERT_TRUE(p.path1.down.waitTaken(1));
    p.advanceMs(999);
    EXPECT_EQ(0, g_starved.load());
    p.advanceMs(1);
    EXPECT_EQ(1, g_starved.load());
    EXPECT_EQ(7, g_starvedChannel.load());
    p.advanceMs(1000);
    EXPECT_EQ(2, g_starved.load());
    ASSERT_EQ(0, p.path1.push(makeRecord(1, kBase + 40, 1, "b")));  // media restarts the count
    ASSERT_TRUE(p.path1.down.waitTaken(2));
    p.advanceMs(999);
    EXPECT_EQ(2, g_starved.load());
    p.stage.pause();
    p.advanceMs(5000);
    EXPECT_EQ(2, g_starved.load());  // paused is not starved
}

TEST(PacingStage, CurrentPictureIsACopyOfTheLastPassedOnPathTwo) {
    Paced p;
    MediaPackage* none = reinterpret_cast<MediaPackage*>(1);
    EXPECT_EQ(-1, p.stage.getCurentPacket(none));
    EXPECT_EQ(nullptr, none);
    const char frame[40] = {1, 2, 3};
    MediaPackage* picture = makeRecord(0, 0, 5, std::string(1000, 'y'));
    ASSERT_TRUE(picture->addCustomData(49, frame, sizeof frame));
    ASSERT_EQ(0, p.path2.push(picture));
    auto shown = p.path2.pull();
    ASSERT_TRUE(shown);
    MediaPackage* copy = nullptr;
    ASSERT_EQ(0, p.stage.getCurentPacket(copy));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(shown->record, std::string(copy->getBuffer(), copy->size()));
    uint16_t size = 0;
    EXPECT_NE(nullptr, copy->getCustomData(49, size));
    EXPECT_EQ(40, size);
    delete copy;
    p.stage.IsCacheFrameData(false);
    EXPECT_EQ(-1, p.stage.getCurentPacket(copy));
    ASSERT_EQ(0, p.path2.push(makeRecord(0, 0, 6, "no copy kept")));
    EXPECT_EQ(-1, p.stage.getCurentPacket(copy));
}

TEST(PacingStage, NothingGoesDownstreamAfterStop) {
    ManualStageClock clock;
    PacingStage stage(true);
    stage.setClockForTests(&clock);
    Harness path1(stage.getInputPin(), stage.getOutputPin());
    Harness path2(stage.getInputPin2(), stage.getOutputPin2());
    path1.down.setBusy(0, true);
    stage.run();
    ASSERT_EQ(0, path1.push(makeRecord(1, kBase, 0, "x")));
    ASSERT_TRUE(path1.down.waitOffers(2));  // refused and offered again
    stage.stop();                          // returns although downstream still refuses
    const size_t offers = path1.down.offers();
    EXPECT_EQ(-4, path2.push(makeRecord(0, 0, 1, "late picture")));
    EXPECT_EQ(0u, path2.down.offers());
    EXPECT_FALSE(path1.down.waitOffers(offers + 1, 50ms));
    EXPECT_EQ(-1, stage.setStreamMode(2));
    EXPECT_EQ(0, stage.setStreamMode(0));
    EXPECT_EQ(0, stage.getStreamMode());
}

TEST(PacingStage, FullQueueAnswersBusy) {
    Paced p;
    p.stage.pause();
    size_t accepted = 0;
    for (uint32_t i = 0; i < 100; ++i)
        if (p.path1.push(makeRecord(1, kBase + i, i, "q")) == 0) ++accepted;
    EXPECT_EQ(64u, accepted);
}

// Path 2 through the drawing thread: pictures reach the renderer in order, at most two wait
// while the renderer is busy, a pause holds the queued ones (one passes per step), and after
// stop() nothing more is offered.
TEST(PacingStage, PipelinedPathTwoKeepsOrderAndItsBoundThroughPauseStepAndStop) {
    PacingStage stage(true);
    stage.setPipelined(true);
    Harness path2(stage.getInputPin2(), stage.getOutputPin2());
    path2.down.setBusy(0, true);
    ASSERT_TRUE(stage.run());
    ASSERT_EQ(0, path2.push(makeRecord(0, 0, 1, "a")));
    ASSERT_TRUE(path2.down.waitOffers(1));  // the drawing thread holds "a" and offers it again
    ASSERT_EQ(0, path2.push(makeRecord(0, 0, 2, "b")));
    ASSERT_EQ(0, path2.push(makeRecord(0, 0, 3, "c")));
    EXPECT_EQ(-7, path2.push(makeRecord(0, 0, 4, "no room")));  // two queued: the caller keeps it

    stage.pause();
    path2.down.setBusy(0, false);
    ASSERT_TRUE(path2.down.waitTaken(1));  // "a" was on its way before the pause
    EXPECT_FALSE(path2.down.waitTaken(2, 50ms));
    EXPECT_EQ(-7, path2.push(makeRecord(0, 0, 5, "paused")));
    stage.step();
    ASSERT_TRUE(path2.down.waitTaken(2));  // "b", and only "b"
    EXPECT_FALSE(path2.down.waitTaken(3, 50ms));
    stage.resume();
    ASSERT_TRUE(path2.down.waitTaken(3));
    std::vector<uint32_t> order;
    for (const Arrival& a : path2.down.drain()) order.push_back(a.seq);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), order);

    // A picture stuck at a busy renderer, one queued behind it: stop() returns, drops both and
    // offers nothing afterwards.
    path2.down.setBusy(0, true);
    ASSERT_EQ(0, path2.push(makeRecord(0, 0, 6, "stuck")));
    const size_t before = path2.down.offers();
    ASSERT_TRUE(path2.down.waitOffers(before + 1));
    ASSERT_EQ(0, path2.push(makeRecord(0, 0, 7, "behind")));
    stage.stop();
    const size_t offers = path2.down.offers();
    EXPECT_EQ(-4, path2.push(makeRecord(0, 0, 8, "late")));
    EXPECT_FALSE(path2.down.waitOffers(offers + 1, 50ms));
    EXPECT_EQ(3u, path2.down.taken());

    // Run again: the drawing thread comes back, and clean() drops what waits.
    path2.down.setBusy(0, false);
    ASSERT_TRUE(stage.run());
    ASSERT_EQ(0, path2.push(makeRecord(0, 0, 9, "again")));
    ASSERT_TRUE(path2.down.waitTaken(4));
    EXPECT_EQ(9u, path2.down.drain().back().seq);
    stage.stop();
}

// A picture offered while paused keeps its caller waiting for a step, a resume or a stop instead
// of being answered at once: a decoder that offers it again at every -7 makes a few calls a
// second, not one a millisecond.
TEST(PacingStage, APausedStageKeepsThePictureCallerWaitingUntilStepOrStop) {
    Paced p;
    p.stage.pause();
    int calls = 0;
    const auto windowEnd = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < windowEnd) {
        ASSERT_EQ(-7, p.path2.push(makeRecord(0, kBase, 1, "paused")));
        ++calls;
    }
    EXPECT_LE(calls, 20) << "a paused stage was polled";

    auto feeder = [&](uint32_t seq, std::atomic<int>& attempts, std::atomic<int>& last) {
        for (;;) {
            const int answer = p.path2.push(makeRecord(0, kBase, seq, "picture"));
            ++attempts;
            if (answer != -7) {
                last = answer;
                return;
            }
        }
    };
    {
        std::atomic<int> attempts{0}, last{-7};
        std::thread t(feeder, 2, std::ref(attempts), std::ref(last));
        ASSERT_TRUE(testwait::waitFor([&] { return attempts.load() >= 1; }));
        p.stage.step();
        t.join();
        EXPECT_EQ(0, last.load());
        ASSERT_TRUE(p.path2.down.waitTaken(1));
        EXPECT_EQ(2u, p.path2.down.drain().back().seq);
    }
    std::atomic<int> attempts{0}, last{-7};
    std::thread t(feeder, 3, std::ref(attempts), std::ref(last));
    ASSERT_TRUE(testwait::waitFor([&] { return attempts.load() >= 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    p.stage.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    t.join();
    EXPECT_EQ(-4, last.load());
    EXPECT_EQ(1u, p.path2.down.taken()) << "a picture went on after stop";
}

// Snapshots read the current picture while the drawing thread replaces it.
TEST(PacingStage, CurrentPictureIsWholeWhileTheDrawingThreadRuns) {
    PacingStage stage(true);
    stage.setPipelined(true);
    Harness path2(stage.getInputPin2(), stage.getOutputPin2());
    ASSERT_TRUE(stage.run());
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (uint32_t i = 0; i < 300; ++i) {
            MediaPackage* p = makeRecord(0, 0, i, std::string(1000 + i, char('a' + i % 26)));
            while (path2.push(p) == -7) p = makeRecord(0, 0, i, std::string(1000 + i, char('a' + i % 26)));
        }
        done = true;
    });
    size_t seen = 0;
    while (!done.load() || seen == 0) {
        MediaPackage* copy = nullptr;
        if (stage.getCurentPacket(copy) != 0) continue;
        ASSERT_NE(nullptr, copy);
        const uint32_t i = copy->getSequence();
        ASSERT_EQ(size_t(1000 + i), size_t(copy->getFrameSize()));
        EXPECT_EQ(std::string(1000 + i, char('a' + i % 26)), std::string(copy->getFrameBuffer(), copy->getFrameSize()));
        delete copy;
        ++seen;
    }
    feeder.join();
    ASSERT_TRUE(path2.down.waitTaken(300));
    EXPECT_GT(seen, 0u);
    stage.stop();
}

}  // namespace
