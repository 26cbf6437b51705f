// The playback pacing funnel on its own: intervals from frame rate and speed, frame rates taken
// from key frames only, pause and resume, audio that does not use up a slot, flow-controlled
// requests for more data, and the end of file reported once after the last record.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "DockPlatform.h"
#include "MediaDock/StreamFunnel.h"

using namespace docktest;
using Ostrel::Base::MediaPackage;
using Clock = std::chrono::steady_clock;

namespace {

// The least time a delivery due `ms` after a start can follow it. The funnel keeps its
// schedule on a whole-millisecond clock, so against a finer clock read before the start
// a delivery can come up to 1 ms early.
constexpr int64_t kSlack(int64_t ms) { return ms - 1; }

// The channel side of a funnel: counts its requests for more data.
class RequestingChannel : public MD::StreamChannel {
public:
    MD::CmdResponse::ErrorInfo getStream(unsigned size) override {
        std::lock_guard<std::mutex> lk(m);
        requests.push_back(size);
        return MD::CmdResponse::ErrorInfo(0);
    }
    std::vector<unsigned> requested() {
        std::lock_guard<std::mutex> lk(m);
        return requests;
    }

private:
    std::mutex m;
    std::vector<unsigned> requests;
};

MediaPackage* frame(uint8_t type, uint32_t seq, uint32_t bytes = 100, uint8_t fps = 0) {
    auto* p = new MediaPackage(type, 1, 0, bytes, seq * 40, seq, nullptr);
    std::string payload(bytes, static_cast<char>('a' + seq % 26));
    p->addFrameData(payload.data());
    if (fps) p->addExtraFrameRate(fps);
    return p;
}

void push(MD::StreamBlockFunnel& f, uint8_t type, uint32_t seq, uint32_t bytes = 100, uint8_t fps = 0) {
    std::unique_ptr<MediaPackage> p(frame(type, seq, bytes, fps));
    ASSERT_TRUE(f.push(p.get()));
}

}  // namespace

TEST(StreamFunnel, IntervalFollowsRateAndSpeed) {
    RequestingChannel ch;
    Recorder rec;
    MD::StreamBlockFunnel f(&ch, &rec, 0);
    f.setSpeed(0.0f);  // paused: nothing is delivered while the rate is looked at
    struct Case {
        uint8_t fps;
        float speed;
        uint64_t interval;
    } cases[] = {{25, 1.0f, 40}, {25, 4.0f, 10}, {30, 1.0f, 33}, {25, 0.5f, 80}, {25, 0.25f, 160}};
    uint32_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + "x" + std::to_string(c.speed));
        push(f, MediaPackage::FrameKey, ++seq, 10, c.fps);
        f.setSpeed(c.speed);
        EXPECT_EQ(f.intervalMs(), c.interval);
        f.setSpeed(0.0f);
    }
    // A key frame carrying 0, or a P frame carrying a rate, leaves the rate as it is.
    push(f, MediaPackage::FrameKey, ++seq, 10, 0);
    push(f, MediaPackage::FrameP, ++seq, 10, 50);
    EXPECT_EQ(f.frameRate(), 25u);
    EXPECT_EQ(f.speedFactor(), 0);
}

TEST(StreamFunnel, DeliversInOrderAtTheFrameInterval) {
    RequestingChannel ch;
    Recorder rec(MD::StreamCollection::ColltionType_Paced);
    MD::StreamBlockFunnel f(&ch, &rec, 0);
    f.setSpeed(0.0f);
    push(f, MediaPackage::FrameKey, 1, 100, 50);  // 50 fps: 20 ms apart
    for (uint32_t i = 2; i <= 10; ++i) push(f, MediaPackage::FrameP, i);
    const Clock::time_point begin = Clock::now();
    f.setSpeed(1.0f);
    ASSERT_TRUE(waitUntil([&] { return rec.mediaCount() == 10; }));
    const std::vector<Seen> seen = rec.media();
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(seen[i].sequence, i + 1);
    const std::vector<Clock::time_point> t = rec.times();
    // The first goes out at once and sets the schedule; the last is due nine intervals
    // later. The bound is taken from before the start, not from the first delivery: a
    // first delivery that ran late does not move the schedule, so the last one may
    // follow it by less than nine intervals.
    EXPECT_GE(t.back() - begin, std::chrono::milliseconds(kSlack(9 * 20)));
    EXPECT_LT(t.front() - begin, std::chrono::milliseconds(1000));
}

TEST(StreamFunnel, PauseHoldsDeliveryAndResumeSendsTheNextAtOnce) {
    RequestingChannel ch;
    Recorder rec(MD::StreamCollection::ColltionType_Paced);
    MD::StreamBlockFunnel f(&ch, &rec, 0);
    push(f, MediaPackage::FrameKey, 1, 100, 25);
    ASSERT_TRUE(waitUntil([&] { return rec.mediaCount() == 1; }));
    f.setSpeed(0.0f);
    for (uint32_t i = 2; i <= 4; ++i) push(f, MediaPackage::FrameP, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rec.mediaCount(), 1u);
    EXPECT_EQ(f.queuedPackages(), 3u);
    const Clock::time_point resumed = Clock::now();
    f.setSpeed(1.0f);
    ASSERT_TRUE(waitUntil([&] { return rec.mediaCount() == 4; }));
    const std::vector<Clock::time_point> t = rec.times();
    EXPECT_LT(t[1] - resumed, std::chrono::milliseconds(1000));
    EXPECT_GE(t[3] - resumed, std::chrono::milliseconds(kSlack(2 * 40)));
}

TEST(StreamFunnel, HalfSpeedKeepsMoving) {
    RequestingChannel ch;
    Recorder rec(MD::StreamCollection::ColltionType_Paced);
    MD::StreamBlockFunnel f(&ch, &rec, 0);
    f.setSpeed(0.5f);
    const Clock::time_point begin = Clock::now();
    push(f, MediaPackage::FrameKey, 1, 100, 50);
    for (uint32_t i = 2; i <= 4; ++i) push(f, MediaPackage::FrameP, i);
    EXPECT_EQ(f.intervalMs(), 40u);
    ASSERT_TRUE(waitUntil([&] { return rec.mediaCount() == 4; }));
    const std::vector<Clock::time_point> t = rec.times();
    EXPECT_GE(t[3] - begin, std::chrono::milliseconds(kSlack(3 * 40)));
}

TEST(StreamFunnel, AudioGoesOutBackToBackWithoutUsingASlot) {
    RequestingChannel ch;
    Recorder rec(MD::StreamCollection::ColltionType_Paced);
    MD::StreamBlockFunnel f(&ch, &rec, 0);
    f.setSpeed(0.0f);
    push(f, MediaPackage::FrameKey, 1, 100, 10);  // 10 fps: 100 ms slots
    for (uint32_t i = 2; i <= 4; ++i) push(f, MediaPackage::FrameAudio, i);
    push(f, MediaPackage::FrameP, 5);
    const Clock::time_point begin = Clock::now();
    f.setSpeed(1.0f);
    ASSERT_TRUE(waitUntil([&] { return rec.mediaCount() == 5; }));
    const std::vector<Clock::time_point> t = rec.times();
    // The audio follows the key frame in the same slot; the P frame waits for the next slot.
    EXPECT_GE(t[4] - begin, std::chrono::milliseconds(kSlack(100)));
    EXPECT_LT(t[3] - t[0], t[4] - t[0]);
}

TEST(StreamFunnel, RequestsMoreOnlyWhenDrainedAndStopsAtTheEnd) {
    RequestingChannel ch;
    Recorder rec(MD::StreamCollection::ColltionType_Paced);
    {
        MD::StreamBlockFunnel f(&ch, &rec, 0);
        // Nothing requested yet and an empty queue: half a window is asked for at once.
        ASSERT_TRUE(waitUntil([&] { return !ch.requested().empty(); }));
        EXPECT_EQ(ch.requested().front(), 1048576u);
        // Until that much has arrived no further request goes out.
        f.setSpeed(0.0f);
        push(f, MediaPackage::FrameKey, 1, 1000, 100);
        f.setSpeed(1.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(ch.requested().size(), 1u);
        // A queue above a third of the window holds the next request back...
        f.setSpeed(0.0f);
        for (uint32_t i = 2; i <= 12; ++i) push(f, MediaPackage::FrameP, i, 100000);
        EXPECT_GT(f.queuedBytes(), MD::StreamBlockFunnel::kDefaultWindow / 3);
        f.setSpeed(100.0f);  // 1 ms interval
        // ...until it has drained.
        ASSERT_TRUE(waitUntil([&] { return ch.requested().size() == 2; }));
        EXPECT_LE(f.queuedBytes(), MD::StreamBlockFunnel::kDefaultWindow / 3);
        ASSERT_TRUE(waitUntil([&] { return rec.mediaCount() == 12; }));

        // After the end notice no more data is asked for; the end is reported once.
        f.setSpeed(0.0f);
        push(f, MediaPackage::FrameP, 13, 2000000);
        f.setEnd();
        f.setSpeed(1.0f);
        ASSERT_TRUE(waitUntil([&] { return rec.eofCount() == 1; }));
        EXPECT_EQ(rec.mediaCount(), 13u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(rec.eofCount(), 1);
        EXPECT_EQ(ch.requested().size(), 2u);

        // A flush (a seek) clears the end: the funnel asks again and reports a later end again.
        f.flush();
        ASSERT_TRUE(waitUntil([&] { return ch.requested().size() == 3; }));
        f.setEnd();
        ASSERT_TRUE(waitUntil([&] { return rec.eofCount() == 2; }));
    }
}

TEST(StreamFunnel, DestructionWithQueuedRecordsFreesThem) {
    RequestingChannel ch;
    Recorder rec(MD::StreamCollection::ColltionType_Paced);
    MD::StreamBlockFunnel f(&ch, &rec, 0);
    f.setSpeed(0.0f);
    for (uint32_t i = 1; i <= 20; ++i) push(f, MediaPackage::FrameP, i, 5000);
    EXPECT_EQ(f.queuedPackages(), 20u);
    EXPECT_EQ(f.queuedBytes(), 20u * (5000 + 24));
}

// A sender that ignores the requested sizes: past the soft cap nothing more is asked for until
// the queue has drained empty; past the hard cap the queue is dropped and records are refused
// until a flush.
TEST(StreamFunnel, ASenderPastTheCapsIsNoLongerAskedThenRefused) {
    RequestingChannel ch;
    Recorder rec(MD::StreamCollection::ColltionType_Paced);
    MD::StreamBlockFunnel f(&ch, &rec, 0);
    ASSERT_TRUE(waitUntil([&] { return ch.requested().size() == 1; }));
    f.setSpeed(0.0f);
    const uint32_t kBytes = 64 * 1024;
    const uint32_t pastSoft = static_cast<uint32_t>(MD::StreamBlockFunnel::kSoftCap / kBytes) + 8;
    push(f, MediaPackage::FrameKey, 1, kBytes, 100);
    for (uint32_t i = 2; i <= pastSoft; ++i) push(f, MediaPackage::FrameP, i, kBytes);
    ASSERT_GT(f.queuedBytes(), MD::StreamBlockFunnel::kSoftCap);
    // Drained quickly: the next request waits for an empty queue, not for a third of the window.
    size_t deliveredAtRequest = 0;
    f.setSpeed(100.0f);
    ASSERT_TRUE(waitUntil([&] {
        deliveredAtRequest = rec.mediaCount();
        return ch.requested().size() == 2;
    }));
    EXPECT_EQ(deliveredAtRequest, pastSoft);

    // Flooding past the hard cap: the queue goes and every further record is refused.
    f.setSpeed(0.0f);
    std::unique_ptr<MediaPackage> p(frame(MediaPackage::FrameP, 1, kBytes));
    uint64_t accepted = 0;
    while (f.push(p.get())) {
        accepted += p->size();
        ASSERT_LE(accepted, MD::StreamBlockFunnel::kHardCap);
    }
    EXPECT_TRUE(f.overflowed());
    EXPECT_EQ(f.queuedBytes(), 0u);
    EXPECT_EQ(f.queuedPackages(), 0u);
    EXPECT_FALSE(f.push(p.get()));
    EXPECT_EQ(f.queuedPackages(), 0u);
    // A flush (a seek, a new start) takes records again.
    f.flush();
    EXPECT_FALSE(f.overflowed());
    EXPECT_TRUE(f.push(p.get()));
    EXPECT_EQ(f.queuedPackages(), 1u);
}
