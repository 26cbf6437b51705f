/*
 * Fills a BufferStage from the test's threads and watches how its own thread hands the records to
 * a downstream that can be told to answer busy. A record moves from push to buffer to downstream,
 * and stays buffered until downstream takes it. Because delivery is asynchronous, the tests wait
 * on the downstream's counters or pull with a time limit. A push through the harness deletes a
 * refused record, while a direct inputPacket() leaves it with the caller.
 */
#include "Stages/BufferStage.h"

#include <chrono>

#include "StageHarness.h"

namespace {

using namespace stagetest;
using Ostrel::Stages::BufferStage;

std::string bytes(size_t n, char c = 'x') { return std::string(n, c); }

TEST(BufferStage, FullBufferAnswersBusyAtOnceByBytesOrByCount) {
    // A record costs its payload plus a 24-byte header, and a packet limit of 0 sets no count
    // limit. With 700 bytes, two records of 324 use 648 and a third would need 972, so bytes run
    // out before five packets do.
    struct Case {
        const char* name;
        uint32_t maxBytes;
        int maxPackets;
        size_t payload;
        int accepted;
    } cases[] = {
        {"bytes", 1000, 0, 300, 3},      // 3 x 324 bytes fit in 1000, the 4th does not
        {"packets", 1u << 20, 5, 10, 5},
        {"both, bytes first", 700, 5, 300, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferStage stage;
        ASSERT_EQ(0, stage.setBufferSize(c.maxBytes));
        ASSERT_EQ(0, stage.setMaxPacketNum(c.maxPackets));
        Harness h(stage.getInputPin(), stage.getOutputPin());
        h.down.setBusy(0, true);  // downstream never takes anything
        // The stage runs while it is being filled, so the record on offer to the busy downstream
        // must still count; otherwise one more would fit.
        stage.run();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < c.accepted; ++i)
            ASSERT_EQ(0, stage.inputPacket(makeRecord(1, i, i, bytes(c.payload))));
        for (int i = 0; i < 3; ++i) {
            MediaPackage* refused = makeRecord(1, 99, 99, bytes(c.payload));
            EXPECT_EQ(-7, stage.inputPacket(refused));
            delete refused;  // -7: still ours
        }
        // Never waits for downstream: generous bound, far below any time-out of a blocked call.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        uint32_t size = 0, freeBytes = 0;
        ASSERT_EQ(0, stage.getBufferSize(&size, &freeBytes));
        EXPECT_EQ(c.maxBytes, size);
        // In the first case 1000 - 3 * 324 leaves 28 bytes free. The min keeps the unsigned result
        // from wrapping if contents exceed the limit, as one oversized record can.
        EXPECT_EQ(c.maxBytes - std::min<uint64_t>(c.maxBytes, uint64_t(c.accepted) * (24 + c.payload)),
                  freeBytes);
        stage.stop();
    }
}

TEST(BufferStage, EmptyBufferTakesOneRecordLargerThanItself) {
    BufferStage stage;
    stage.setBufferSize(100);
    Harness h(stage.getInputPin(), stage.getOutputPin());
    // The stage is not running yet, so this 524-byte record stays inside and the 25-byte one after
    // it finds the buffer already over its limit of 100.
    EXPECT_EQ(0, h.push(makeRecord(0, 0, 0, bytes(500))));
    EXPECT_EQ(-7, h.push(makeRecord(0, 0, 1, bytes(1))));
    stage.run();
    auto a = h.pull();
    ASSERT_TRUE(a);
    EXPECT_EQ(500u, a->payload.size());
}

TEST(BufferStage, BadSettingsAndNullInputAreRefused) {
    BufferStage stage;
    EXPECT_EQ(-1, stage.setBufferSize(0));
    EXPECT_EQ(-1, stage.setMaxPacketNum(-1));
    EXPECT_EQ(-1, stage.getBufferSize(nullptr, nullptr));
    EXPECT_EQ(-4, stage.inputPacket(nullptr));
    char foreign[] = "{not-the-pin}";
    EXPECT_EQ(-4, stage.receive(makeRecord(0, 0, 0, "x"), foreign));
}

TEST(BufferStage, DeliversInOrderAndFollowsARepairedOutputPin) {
    BufferStage stage;
    Harness h(stage.getInputPin(), stage.getOutputPin());
    stage.run();
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(0, h.push(makeRecord(1, i, i, "r" + std::to_string(i))));
    for (uint32_t i = 0; i < 10; ++i) {
        auto a = h.pull();
        ASSERT_TRUE(a);
        EXPECT_EQ(i, a->seq);
        EXPECT_EQ("r" + std::to_string(i), a->payload);
    }
    // The graph splices a stage in by pairing the output pin anew; the next record goes there.
    Downstream spliced;
    // The first ten have been pulled by now, so none is in flight while the pin changes over.
    spliced.attachTo(stage.getOutputPin());
    for (uint32_t i = 10; i < 15; ++i) ASSERT_EQ(0, h.push(makeRecord(1, i, i, "s")));
    for (uint32_t i = 10; i < 15; ++i) {
        auto a = spliced.pull();
        ASSERT_TRUE(a);
        EXPECT_EQ(i, a->seq);
    }
    EXPECT_EQ(10u, h.down.taken());
    stage.stop();
}

TEST(BufferStage, BusyDownstreamGetsTheSameRecordAgainBeforeLaterOnes) {
    BufferStage stage;
    Harness h(stage.getInputPin(), stage.getOutputPin());
    h.down.setBusy(5);
    stage.run();
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(0, h.push(makeRecord(1, i, i, "b")));
    ASSERT_TRUE(h.down.waitTaken(4));
    std::vector<Arrival> got = h.down.drain();
    ASSERT_EQ(4u, got.size());
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(i, got[i].seq);
    // Five refusals plus four records taken make nine offers.
    EXPECT_EQ(9u, h.down.offers());
    stage.stop();
}

TEST(BufferStage, PauseHoldsResumeReleasesCleanDrops) {
    BufferStage stage;
    Harness h(stage.getInputPin(), stage.getOutputPin());
    stage.run();
    stage.pause();
    EXPECT_EQ(FILTER_PAUSED, stage.getState());
    // Input is still accepted while paused; clean() then discards these three, so record 7 is the
    // first out after resume().
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, h.push(makeRecord(1, i, i, "p")));
    EXPECT_EQ(3u, stage.packetCount());
    stage.clean();
    EXPECT_EQ(0u, stage.packetCount());
    ASSERT_EQ(0, h.push(makeRecord(1, 7, 7, "kept")));
    stage.resume();
    auto a = h.pull();
    ASSERT_TRUE(a);
    EXPECT_EQ(7u, a->seq);
    EXPECT_EQ(1u, h.down.taken());
    stage.stop();
}

TEST(BufferStage, NothingIsOfferedOnceStopReturns) {
    BufferStage stage;
    Harness h(stage.getInputPin(), stage.getOutputPin());
    h.down.setBusy(0, true);
    stage.run();
    ASSERT_EQ(0, h.push(makeRecord(1, 0, 0, "x")));
    ASSERT_TRUE(h.down.waitOffers(3));  // offered again and again
    stage.stop();
    const size_t offers = h.down.offers();
    ASSERT_EQ(0, h.push(makeRecord(1, 1, 1, "after stop")));  // buffered, not offered
    EXPECT_FALSE(h.down.waitOffers(offers + 1, 50ms));
    EXPECT_EQ(FILTER_STOPPED, stage.getState());
}

TEST(BufferStage, RecordsFromSeveralThreadsAllArriveOnce) {
    BufferStage stage;
    stage.setMaxPacketNum(50);
    Harness h(stage.getInputPin(), stage.getOutputPin());
    stage.run();
    // With room for 50 packets some pushes may be refused, so the test goes by the count accepted,
    // not by 1200. Sequence 2017 means thread 2, record 17, which needs at most 1000 records per
    // thread.
    const size_t accepted = h.pushFromThreads(4, 300, [](int t, int i) {
        return makeRecord(1, uint32_t(i), uint32_t(t * 1000 + i), "t");
    });
    ASSERT_TRUE(h.down.waitTaken(accepted));
    std::vector<Arrival> got = h.down.drain();
    EXPECT_EQ(accepted, got.size());
    // Each thread's records keep their order.
    int last[4] = {-1, -1, -1, -1};
    for (const Arrival& a : got) {
        const int t = int(a.seq / 1000), i = int(a.seq % 1000);
        // Strictly greater also catches a record delivered twice; gaps are allowed, since refused
        // records never arrive. Starting at -1 lets record 0 pass.
        EXPECT_GT(i, last[t]);
        last[t] = i;
    }
    stage.stop();
}

}  // namespace
