/*
 * Drives a stream controller with hand-made records and checks the codes it returns, the
 * statistics it derives and the totals it keeps. On the receiving side a key frame closes the
 * group begun by the previous one, and the sink gets one record of type 16 that sums the group up.
 * On the sending side such a record tells how far the peer has got, and a later key frame is
 * judged against it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "TestUtil.h"
#include "ZRS/ZRS_StreamCtrl.h"

using namespace Ostrel::ZRS;
using zrstest::makeRecord;

TEST(StreamCtrl, ClosingKeyFrameProducesOneStatisticsRecord) {
    // Declared before ctrl, whose sink writes to it by reference, so it outlives the controller.
    std::vector<Ostrel::Base::MediaStatistic> stats;
    ZRS_StreamCtrl ctrl(ZRS_STREAMCTRL_TYPE_DEFAULT,
                        ZRS_StreamCtrl::StatisticSink([&](const Ostrel::Base::MediaPackage* p) {
                            Ostrel::Base::MediaStatistic s;
                            // A failed ASSERT leaves only this lambda; nothing is pushed then, and
                            // the size check further down stops the test.
                            ASSERT_EQ(p->getFrameType(), 16);
                            EXPECT_EQ(p->getFrameSize(), 24u);  // a zeroed 24-byte body
                            ASSERT_TRUE(p->getExtraStatistic(s));
                            stats.push_back(s);
                        }));
    uint64_t bytes = 0;
    auto feed = [&](uint8_t ft, uint32_t seq, uint32_t ts) {
        auto p = makeRecord(ft, 100, seq, ts);
        bytes += p->size();
        return ctrl.analyzeAndStatisticReceiverData(p.get());
    };
    EXPECT_EQ(feed(0, 10, 5000), ZRS_STREAMCTRL_OK);
    bytes = 0;  // the GOP is counted from its key frame on
    EXPECT_EQ(feed(1, 11, 5040), ZRS_STREAMCTRL_OK);
    EXPECT_EQ(feed(1, 12, 5080), ZRS_STREAMCTRL_OK);
    EXPECT_EQ(feed(2, 13, 5120), ZRS_STREAMCTRL_OK);
    EXPECT_TRUE(stats.empty());
    EXPECT_EQ(feed(0, 14, 7000), ZRS_STREAMCTRL_OK);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].sequence, 10);
    // Four frames over the 2000 ms between the key-frame time stamps 5000 and 7000 make 2 per
    // second.
    EXPECT_EQ(stats[0].frameRate, 2);
    EXPECT_EQ(stats[0].byteRate, bytes / 2);
    EXPECT_EQ(stats[0].keyFrames, 1);
    EXPECT_EQ(stats[0].pFrames, 2);
    EXPECT_EQ(stats[0].bFrames, 1);
}

TEST(StreamCtrl, FramesBeforeAnyKeyFrameAndBadInput) {
    ZRS_StreamCtrl ctrl;
    auto p = makeRecord(1, 10, 1);
    EXPECT_EQ(ctrl.analyzeAndStatisticReceiverData(p.get()), ZRS_STREAMCTRL_NO_KEYFRAME);
    EXPECT_EQ(ctrl.analyzeAndStatisticSenderData(p.get()), ZRS_STREAMCTRL_NO_KEYFRAME);
    EXPECT_EQ(ctrl.analyzeAndStatisticReceiverData(nullptr), ZRS_STREAMCTRL_BAD_INPUT);
    EXPECT_EQ(ctrl.analyzeAndStatisticSenderData(nullptr), ZRS_STREAMCTRL_BAD_INPUT);
    auto audio = makeRecord(32, 10, 1);
    // Type 32 is accepted without an earlier key frame, unlike type 1 above.
    EXPECT_EQ(ctrl.analyzeAndStatisticReceiverData(audio.get()), ZRS_STREAMCTRL_OK);
    auto hdr = makeRecord(3, 10, 1);
    EXPECT_EQ(ctrl.analyzeAndStatisticReceiverData(hdr.get()), ZRS_STREAMCTRL_UNHANDLED);
}

TEST(StreamCtrl, SenderLagTable) {
    struct Case {
        uint32_t peer, key;
        _ZRS_STREAM_CTRL_ERROR_t want;
    };
    // The lag is key minus peer: 1000 - 850 = 150 still passes, 151 is behind and 251 far behind.
    // Past the wrap, 65546 becomes 10, so a peer at 65530 lags by 16 and one at 65300 by 246.
    const Case cases[] = {
        {849, 1000, ZRS_STREAMCTRL_PEER_BEHIND},
        {749, 1000, ZRS_STREAMCTRL_PEER_FAR_BEHIND},
        {850, 1000, ZRS_STREAMCTRL_OK},
        // The peer carries 16 bits: a key sequence past 65535 compares modulo 65536.
        {65530, 65536 + 10, ZRS_STREAMCTRL_OK},
        {65300, 65536 + 10, ZRS_STREAMCTRL_PEER_BEHIND},
    };
    for (const auto& c : cases) {
        ZRS_StreamCtrl ctrl;
        Ostrel::Base::MediaPackage stat(16, 0, 0, 0, 0, 0, nullptr);
        ASSERT_TRUE(stat.addExtraStatistic(static_cast<uint16_t>(c.peer), 1, 1, 1, 0, 0));
        EXPECT_EQ(ctrl.analyzeAndStatisticSenderData(&stat), ZRS_STREAMCTRL_PEER_BEHIND);
        auto key = makeRecord(0, 10, c.key);
        EXPECT_EQ(ctrl.analyzeAndStatisticSenderData(key.get()), c.want) << c.peer << " " << c.key;
    }
}

TEST(StreamCtrl, TotalsAreSharedRatesPerDirection) {
    ZRS_StreamCtrl ctrl;
    ctrl.statisticReceiverDataSize(1000);
    ctrl.statisticSenderDataSize(500);
    // Lets measurable time pass before the rates are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto r = ctrl.getRecvDataStatistic();
    auto s = ctrl.getSendDataStatistic();
    EXPECT_EQ(r.totalBytes, 1500u);
    EXPECT_EQ(s.totalBytes, 1500u);
    EXPECT_EQ(r.totalPackages, 2u);
    EXPECT_GT(r.rate, 0u);
    EXPECT_GT(s.rate, 0u);
    EXPECT_LT(s.rate, r.rate);
}
