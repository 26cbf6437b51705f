#include <gtest/gtest.h>

#include "MessageProtoBufferZRS.pb.h"
#include "Netbandwidth.h"

using namespace Ostrel::ZRS;
using Ostrel::Kel::Protocol::ZoneNetBandWidthLimiteInfo;
using Ostrel::Kel::Protocol::ZoneNetbandwidthNotify;

namespace {
struct Fixture : ::testing::Test {
    uint64_t clock = 1000000;
    ZRS_Netbandwidth bw{true, false};
    std::vector<ZoneNetbandwidthNotify> reports;

    void SetUp() override {
        bw.setClockForTest([this] { return clock; });
        bw.setNotifyCallback(9, [this](ZoneNetbandwidthNotify& n) { reports.push_back(n); });
    }
    void zone(uint32_t code, uint32_t kb, std::vector<std::array<uint32_t, 3>> cams) {
        ZoneNetBandWidthLimiteInfo z;
        z.set_zonecode(code);
        z.set_zonenetbandwidth(kb);
        z.set_keepnetbandwidth(0);
        for (auto& c : cams) {
            auto* e = z.add_cameralist();
            e->set_centerid(c[0]);
            e->set_deviceid(c[1]);
            e->set_cameraindex(c[2]);
        }
        bw.setZoneInfo(z);
    }
    void peer(uint32_t code, uint32_t zoneCode, uint32_t used) {
        ZoneNetbandwidthNotify n;
        n.set_zrscode(code);
        auto* e = n.add_netbandwidthinfos();
        e->set_zonecode(zoneCode);
        e->set_zonenetbandwidth(0);
        e->set_keepnetbandwidth(0);
        e->set_netbandwidthused(used);
        bw.recvNetbandwidthNotify(n);
    }
};
using ZoneBandwidth = Fixture;
}  // namespace

TEST_F(ZoneBandwidth, WeightedSharesOfTheLimitThenNothingUntilTheNextReport) {
    zone(1, 100, {{5, 7, 1}, {5, 7, 2}});
    bw.addStream("a", "VDR://5/dvsid=7/Cameras=1", 2, 1);
    bw.addStream("b", "VDR://5/dvsid=7/Cameras=2", 3, 3);
    EXPECT_EQ(bw.allow("a", 80000), 25600u);
    EXPECT_EQ(bw.allow("b", 80000), 76800u);
    EXPECT_EQ(bw.zoneUsed(1), 102400u);
    EXPECT_EQ(bw.allow("a", 10), 0u);
    EXPECT_EQ(bw.allow("b", 10), 0u);
    clock += 1500;
    bw.onTimer(clock);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].netbandwidthinfos_size(), 1);
    EXPECT_EQ(reports[0].netbandwidthinfos(0).netbandwidthused(), 102400u);
    EXPECT_EQ(reports[0].zrscode(), 9u);
    EXPECT_EQ(bw.allow("a", 10), 10u);
}

TEST_F(ZoneBandwidth, UnlimitedStreamsAreCountedAndReservedForTheNextPeriod) {
    zone(1, 100, {{5, 7, 1}});
    bw.addStream("live", "VDR://5/dvsid=7/Cameras=1", 1, 0);
    bw.addStream("pb", "VDR://5/dvsid=7/Cameras=1", 2, 0);
    EXPECT_EQ(bw.allow("live", 90000), 90000u);
    EXPECT_EQ(bw.allow("live", 90000), 90000u);  // never limited
    clock += 1500;
    bw.onTimer(clock);
    // 180000 bytes of live traffic are reserved: nothing is left for playback.
    EXPECT_EQ(bw.allow("pb", 1000), 0u);
}

TEST_F(ZoneBandwidth, PeerReportsReplaceEachOtherAndExpire) {
    zone(1, 100, {{5, 7, 1}});
    peer(4, 1, 60000);
    clock += 1000;
    peer(4, 1, 10000);
    EXPECT_EQ(bw.zoneUsed(1), 10000u);
    peer(9, 1, 50000);  // our own report coming back changes nothing
    EXPECT_EQ(bw.zoneUsed(1), 10000u);
    peer(4, 99, 5000);  // unknown zone: skipped
    clock += 5000;
    bw.onTimer(clock);
    EXPECT_EQ(bw.zoneUsed(1), 0u);
}

TEST_F(ZoneBandwidth, StreamPlacementAndZoneRefresh) {
    zone(1, 100, {{5, 7, 1}, {5, 7, 2}});
    uint32_t z = 0;
    EXPECT_TRUE(bw.cameraZone(5, 7, 2, z));
    // Host 0 takes the centre of the last zone list.
    bw.addStream("h0", "VDR://0/dvsid=7/Cameras=1", 2, 0);
    EXPECT_EQ(bw.allow("h0", 200000), 102400u);
    // A camera in no zone, a URL without identifiers: never limited.
    bw.addStream("free", "VDR://5/dvsid=8/Cameras=1", 2, 0);
    EXPECT_EQ(bw.allow("free", 500000), 500000u);
    bw.addStream("bad", "VDR://5/Cameras=1", 2, 0);
    EXPECT_EQ(bw.allow("bad", 500000), 500000u);
    // Re-sending the zone without camera 2 keeps the usage and drops the camera.
    zone(1, 100, {{5, 7, 1}});
    EXPECT_EQ(bw.zoneUsed(1), 102400u);
    EXPECT_FALSE(bw.cameraZone(5, 7, 2, z));
    // A zone not refreshed for 20 s goes at a tenth tick.
    for (int i = 0; i < 11; ++i) {
        clock += 2000;
        bw.onTimer(clock);
    }
    EXPECT_FALSE(bw.hasZone(1));
}

TEST_F(ZoneBandwidth, ReportAndZoneStampedAfterTheTickReadItsClockAreKept) {
    // A tick whose time was taken just before a peer report and a zone arrived: both are
    // younger than the tick, not wrapped into ancient ones.
    zone(1, 100, {{5, 7, 1}});
    peer(4, 1, 30000);
    bw.onTimer(clock - 1);  // the first tick also looks for stale zones
    EXPECT_TRUE(bw.hasZone(1));
    uint32_t z = 0;
    EXPECT_TRUE(bw.cameraZone(5, 7, 1, z));
    EXPECT_EQ(bw.zoneUsed(1), 30000u);
    // The same report is dropped once it is really 5 s old.
    clock += 5000;
    bw.onTimer(clock);
    EXPECT_EQ(bw.zoneUsed(1), 0u);
}

TEST(ZoneBandwidthDisabled, ClientRoleGrantsEverythingAndReportsNothing) {
    ZRS_Netbandwidth bw(false);
    int calls = 0;
    bw.setNotifyCallback(1, [&](ZoneNetbandwidthNotify&) { ++calls; });
    bw.addStream("a", "VDR://5/dvsid=7/Cameras=1", 2, 1);
    EXPECT_EQ(bw.allow("a", 123456), 123456u);
    bw.onTimer(123);
    EXPECT_EQ(calls, 0);
}
