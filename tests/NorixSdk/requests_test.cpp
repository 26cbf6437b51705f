// Platform and DVS requests end to end against the testbed's world: every request answered,
// the snapshot in parts, the configuration and command buffers, the log description files, and
// a user the platform lost.

#include <fstream>
#include <sstream>

#include "MessageProtoBufferDevctrl.pb.h"
#include "SdkPlatform.h"
#include "ZRQ/ZRQ.h"

namespace {

using namespace sdktest;
namespace P = Ostrel::Kel::Protocol;

// Calls the SDK's C functions against a testbed platform and checks return codes, filled
// structures, caller buffers, written files and the last error. Each test logs in first and passes
// the resulting handle to its requests; 0 means success and a negative code names the failure.
// Answers come from the testbed's default world, or from handlers a test registers through the kit
// to force a malformed or partly failing reply. Failure cases also look at sentinel values, file
// contents and request counts, which show how far a call got before it gave up.
class SdkRequests : public SdkPlatform {};

// Steps build on each other: values set through one request are read back through another, and
// structures filled by one query are reused by later ones, so moving a call can change what a
// later check sees.
TEST_F(SdkRequests, EveryPlatformAndDvsRequestIsAnsweredFromTheWorld) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    uint32_t total = 0;
    auto orgs = std::make_unique<NORIX_SDK_OrganizationInfos>();
    ASSERT_EQ(NORIX_SDK_GetOrganizationInfos(h, 12, 0, &total, orgs.get()), 0) << lastError().second;
    // The total is reported apart from the page's count. Page 0 gives count 2 and total 2, while
    // the page after it gives count 0 and still total 2.
    EXPECT_EQ(total, 2u);
    ASSERT_EQ(orgs->count, 2u);
    EXPECT_STREQ(orgs->infos[1].name, "North");
    EXPECT_EQ(orgs->infos[1].parentCode, 100u);
    auto dvss = std::make_unique<NORIX_SDK_DvsListInfos>();
    ASSERT_EQ(NORIX_SDK_GetDvsList(h, 12, 0, &total, dvss.get()), 0);
    EXPECT_EQ(dvss->count, 2u);
    EXPECT_EQ(dvss->infos[0].cameraCount, 2u);
    EXPECT_EQ(dvss->infos[0].alarmInputCount, 3u);
    auto cameras = std::make_unique<NORIX_SDK_CameraListInfos>();
    ASSERT_EQ(NORIX_SDK_GetDvsCameraList(h, 12, 0, &total, cameras.get()), 0);
    EXPECT_EQ(cameras->count, 2u);
    EXPECT_STREQ(cameras->infos[1].name, "Gate 2");
    EXPECT_EQ(cameras->infos[1].index, 2u);
    auto alarms = std::make_unique<NORIX_SDK_AlarmInputListInfos>();
    ASSERT_EQ(NORIX_SDK_GetDvsAlarmInputChannelInfoList(h, 12, 0, &total, alarms.get()), 0);
    EXPECT_EQ(alarms->count, 3u);
    // The second page of organisations is empty.
    ASSERT_EQ(NORIX_SDK_GetOrganizationInfos(h, 12, 1, &total, orgs.get()), 0);
    // The structure still held count 2 from the first page, so a 0 here shows that an empty page
    // overwrites the count instead of leaving the caller's old value.
    EXPECT_EQ(orgs->count, 0u);
    EXPECT_EQ(total, 2u);
    NORIX_SDK_KelInfo kel{};
    ASSERT_EQ(NORIX_SDK_QueryKelInfo(h, 12, &kel), 0);
    EXPECT_EQ(kel.zrqId, 12u);
    EXPECT_EQ(NORIX_SDK_SyncSystemTime(h, 12), 0);
    NORIX_SDK_MpsInfos mps{};
    ASSERT_EQ(NORIX_SDK_QueryMPSInfo(h, &mps), 0);
    EXPECT_EQ(mps.count, 1u);
    EXPECT_EQ(mps.infos[0].port, 6000u);
    // The structure filled by the query above is the input here, so that query has to come first.
    EXPECT_EQ(NORIX_SDK_AssignVQDTask(h, &kel), 0);
    EXPECT_EQ(NORIX_SDK_QueryVQDResult(h), 0);
    EXPECT_EQ(NORIX_SDK_StartExceptionCapture(h), 0);
    EXPECT_EQ(NORIX_SDK_StopExceptionCapture(h), 0);

    NORIX_SDK_DvsDBInfo db;
    ASSERT_EQ(NORIX_SDK_GetDvsDBInfo(h, 12, 1001, &db), 0);
    EXPECT_STREQ(db.name, "Gate");
    auto basic = std::make_unique<NORIX_SDK_DvsBasicInfo>();
    ASSERT_EQ(NORIX_SDK_GetDvsBasicInfo(h, 12, 1001, basic.get()), 0);
    EXPECT_STREQ(basic->serialNumber, "SN-1");
    // The expected value has all bits set and the structure began zeroed by make_unique, so an
    // entry the SDK left alone would fail this check.
    EXPECT_EQ(basic->talkbackFormats[1].audioType, 0xFFFFFFFFu);
    auto disks = std::make_unique<NORIX_SDK_DvsDiskInfos>();
    ASSERT_EQ(NORIX_SDK_GetDvsDiskInfo(h, 12, 1001, disks.get()), 0);
    // A fatal check, because the next line indexes the first disk and would read meaningless data
    // if the list were empty.
    ASSERT_EQ(disks->count, 1u);
    EXPECT_EQ(disks->disks[0].volumes[0].freeBytes, 500u);
    auto channels = std::make_unique<NORIX_SDK_CameraChannelInfos>();
    ASSERT_EQ(NORIX_SDK_GetCameraChannelInfos(h, 12, 1001, 0, channels.get()), 0);
    EXPECT_EQ(channels->count, 2u);
    NORIX_SDK_AlarmChannelInfos alarmChannels;
    ASSERT_EQ(NORIX_SDK_GetAlarmInputChannelInfos(h, 12, 1001, 0, &alarmChannels), 0);
    EXPECT_EQ(alarmChannels.count, 3u);
    // The same structure is reused without clearing, so the count must go from the 3 inputs to the
    // 2 outputs by the call's own writing.
    ASSERT_EQ(NORIX_SDK_GetAlarmOutputChannelInfos(h, 12, 1001, 0, &alarmChannels), 0);
    EXPECT_EQ(alarmChannels.count, 2u);
    // Starts at a value that is neither online nor offline, so the 0 expected below has to come
    // from the call.
    int online = -1;
    ASSERT_EQ(NORIX_SDK_GetDvsState(h, 12, 1002, &online), 0);
    EXPECT_EQ(online, 0);  // the world's offline DVS
    NORIX_SDK_CameraStates cameraStates;
    ASSERT_EQ(NORIX_SDK_GetCameraStates(h, 12, 1001, 0, &cameraStates), 0);
    EXPECT_EQ(cameraStates.recording[1], 1);
    NORIX_SDK_AlarmInputStates inputStates;
    ASSERT_EQ(NORIX_SDK_GetAlarmInputStates(h, 12, 1001, 0, &inputStates), 0);
    EXPECT_EQ(inputStates.enabled[2], 1);
    // Channel numbers in the address start at 1 while the state array starts at 0: alarmout=2 is
    // read back below as state[1], and state[0] must stay 0.
    ASSERT_EQ(NORIX_SDK_SetAlarmOutput(h, "VDR://local/dvsid=1001/alarmout=2", 1), 0);
    NORIX_SDK_AlarmOutputStates outputStates;
    ASSERT_EQ(NORIX_SDK_GetAlarmOutputStates(h, 12, 1001, 0, &outputStates), 0);
    EXPECT_EQ(outputStates.state[0], 0);
    EXPECT_EQ(outputStates.state[1], 1);  // as set above
    // The call takes no array size, and count goes in as 0 and comes out as 2, so it is no
    // capacity either. Hence the array is declared with the full maximum of entries.
    NORIX_SDK_DvsCapability caps[NORIX_SDK_CAPABILITY_MAX];
    int count = 0;
    ASSERT_EQ(NORIX_SDK_GetDvsCapability(h, 12, 1001, caps, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(caps[1].value, 4u);
    EXPECT_EQ(NORIX_SDK_SyncDvsTime(h, 12, 1001), 0);
    EXPECT_EQ(NORIX_SDK_RebootDvs(h, 12, 1001), 0);
    EXPECT_EQ(NORIX_SDK_SetupAlarm(h, 12, 1001, 1, 2, 1), 0);
    EXPECT_EQ(NORIX_SDK_ResetAlarmInput(h, "VDR://local/dvsid=1001/alarmin=1"), 0);
    EXPECT_EQ(NORIX_SDK_SetDvsColor(h, kCamera, 1, 2, 3, 4), 0);
    uint32_t b = 0, c = 0, s = 0, u = 0;
    ASSERT_EQ(NORIX_SDK_GetDvsColor(h, kCamera, &b, &c, &s, &u), 0);
    // The four values set above come back as 1 + 2 + 3 + 4 = 10.
    EXPECT_EQ(b + c + s + u, 10u);
    // Camera 2 was not given a colour in this test, so its brightness shows that setting kCamera's
    // colour did not spill over to another camera of the same DVS.
    ASSERT_EQ(NORIX_SDK_GetDvsColor(h, "VDR://local/dvsid=1001/camera=2", &b, &c, &s, &u), 0);
    EXPECT_EQ(b, 10u);  // the world's colour
    EXPECT_EQ(NORIX_SDK_ControlPtz(h, kCamera, 1, 0, 5), 0);
    EXPECT_EQ(NORIX_SDK_ControlPreset(h, kCamera, 1, 3), 0);
    EXPECT_EQ(NORIX_SDK_ControlPtzExactGoto(h, kCamera, 10.f, 20.f, 2.f), 0);
    NORIX_SDK_PtzExactGotoRange range;
    ASSERT_EQ(NORIX_SDK_QueryPtzExactGotoRange(h, kCamera, &range), 0);
    EXPECT_LT(range.minTiltPos, range.maxTiltPos);
    // An unknown device: the platform's code and text.
    EXPECT_EQ(NORIX_SDK_GetDvsDBInfo(h, 12, 4242, &db), -208);
    // The last error has to be read before the next SDK call, which may replace it. Code and text
    // are compared as one pair.
    EXPECT_EQ(lastError(), std::make_pair(-208, std::string("设备未找到")));
    EXPECT_EQ(NORIX_SDK_ControlPtz(h, "VDR://local/dvsid=1001/camera=9", 1, 0, 5), -208);
}

TEST_F(SdkRequests, ConfigurationAndCommandBuffers) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    const std::string config = "<Config a=\"1\"/>";
    // The fill byte occurs in neither the configuration nor the command's answer, so finding it
    // later proves that a failed call wrote nothing there.
    std::vector<char> buffer(64, '\xCC');
    uint32_t length = 0xCCCCCCCCu;
    // One byte short: -209, nothing written.
    EXPECT_EQ(NORIX_SDK_GetDvsConfig(h, 12, 1001, "osd", buffer.data(), static_cast<int>(config.size()) - 1, &length),
              -209);
    EXPECT_EQ(lastError(), std::make_pair(-209, std::string("Buffer空间不足")));
    EXPECT_EQ(length, 0xCCCCCCCCu);
    EXPECT_EQ(buffer[0], '\xCC');
    // A negative size is refused as a bad argument (-103), which is distinct from a valid size
    // that is too small (-209).
    EXPECT_EQ(NORIX_SDK_GetDvsConfig(h, 12, 1001, "osd", buffer.data(), -1, &length), -103);
    // The text has 15 characters: a size of 14 failed above and 15 succeeds, so no room for a
    // terminating zero is asked. The result must therefore be read by its length, as below.
    ASSERT_EQ(NORIX_SDK_GetDvsConfig(h, 12, 1001, "osd", buffer.data(), static_cast<int>(config.size()), &length), 0);
    EXPECT_EQ(length, config.size());
    EXPECT_EQ(std::string(buffer.data(), length), config);

    // The testbed's DVS echoes a command; a length word equal to the answer is enough.
    const std::string answer = "ptz.move:\x01\x02";
    // This word is the capacity going in and the answer's length coming out. The answer has 11
    // bytes, so 10 is refused and must come back as 10, while 11 succeeds.
    int outLength = static_cast<int>(answer.size()) - 1;
    EXPECT_EQ(NORIX_SDK_ExcuteDvsCommand(h, 12, 1001, "ptz", "move", "\x01\x02", 2, buffer.data(), &outLength), -209);
    EXPECT_EQ(outLength, static_cast<int>(answer.size()) - 1);
    outLength = static_cast<int>(answer.size());
    ASSERT_EQ(NORIX_SDK_ExcuteDvsCommand(h, 12, 1001, "ptz", "move", "\x01\x02", 2, buffer.data(), &outLength), 0);
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(outLength)), answer);
    outLength = -1;
    EXPECT_EQ(NORIX_SDK_ExcuteDvsCommand(h, 12, 1001, "ptz", "move", "x", 1, buffer.data(), &outLength), -103);

    // A reply whose stated length is negative or beyond its data: -604, nothing written.
    for (int stated : {-1, 1000}) {
        SCOPED_TRACE(stated);
        // The lambda takes the stated length by value, so the stored handler does not depend on
        // the loop variable once the iteration is over.
        kit.handle("NORIX_UserManager", "getDvsTransParms", [stated](const Ostrel::ZRQ::ZRQ_Message& m) {
            P::GetDvsConfigResponses r;
            r.set_parabufsize(stated);
            r.set_parabufdata("short");
            return testbed::ModuleKit::okReply(m, &r);
        });
        // The command's reply gets the same treatment: five bytes of data under a stated length of
        // -1 or 1000.
        kit.handle("NORIX_UserManager", "excuteDvsTransCommand", [stated](const Ostrel::ZRQ::ZRQ_Message& m) {
            P::ExcuteDvsCommandResponses r;
            r.set_outbuflen(stated);
            r.set_outbuf("short");
            return testbed::ModuleKit::okReply(m, &r);
        });
        // The successful calls above left their answer in the buffer, so the pattern has to be
        // restored before the untouched check means anything.
        std::fill(buffer.begin(), buffer.end(), '\xCC');
        length = 7;
        // With 1000 stated, the length exceeds both the 5 bytes of data and the 64 byte buffer.
        // Expecting -604 and not -209 fixes the order: the reply is checked against its own data
        // before the caller's capacity.
        EXPECT_EQ(NORIX_SDK_GetDvsConfig(h, 12, 1001, "osd", buffer.data(), 64, &length), -604);
        outLength = 64;
        EXPECT_EQ(NORIX_SDK_ExcuteDvsCommand(h, 12, 1001, "a", "b", "x", 1, buffer.data(), &outLength), -604);
        EXPECT_EQ(length, 7u);
        EXPECT_EQ(outLength, 64);
        EXPECT_EQ(buffer[0], '\xCC');
    }
}

// Three outcomes are covered on one path variable: a complete picture, a failure between parts,
// and a file that does not open. The output type is carried over between them to show when it
// changes.
TEST_F(SdkRequests, SnapshotIsWrittenPartByPart) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    const std::string path = tempPath("snap.jpg");
    // The temporary stream is destroyed at the end of this statement, so the old text is flushed
    // and the file closed before the SDK opens the same path.
    std::ofstream(path) << "old content that is longer than nothing";
    uint32_t type = 0;
    ASSERT_EQ(NORIX_SDK_SnapByDvs(h, kCamera, path.c_str(), &type), 0) << lastError().second;
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(readFile(path), userManager->snapshotJpeg());  // three parts, in order, file truncated

    // The second part fails: the first part stays in the file, the part's code is returned.
    kit.handle("NORIX_UserManager", "snapPictureNoView", [this](const Ostrel::ZRQ::ZRQ_Message& m) {
        // Both parts are made from this one object, which ties them to the same request. The last
        // argument of each part marks the final one: false for the first, true for the error.
        Ostrel::ZRQ::ZRQ_PartialResponse partial(&m);
        P::SnapPictureNoViewResponses first;
        first.set_imagetype(2);
        first.set_imagesize(5);
        first.set_imagedata("FIRST-and-more");  // only the stated 5 bytes count
        kit.send(testbed::ModuleKit::okPart(partial, &first, false));
        kit.send(testbed::ModuleKit::errorPart(partial, -906, "存储数据错误", true));
        // Null because the handler has already sent its parts through the kit and has no single
        // reply to hand back; the cast gives the lambda a message pointer as its return type.
        return static_cast<Ostrel::ZRQ::ZRQ_Message*>(nullptr);
    });
    EXPECT_EQ(NORIX_SDK_SnapByDvs(h, kCamera, path.c_str(), &type), -906);
    EXPECT_EQ(lastError(), std::make_pair(-906, std::string("存储数据错误")));
    // The type was 1 from the earlier success, so 2 shows that the first part's type reaches the
    // caller even though the call as a whole fails.
    EXPECT_EQ(type, 2u);
    // Exact equality also proves that the complete picture from the first call was truncated away.
    EXPECT_EQ(readFile(path), "FIRST");

    // A path that cannot be opened: -302, nothing sent.
    const int asked = kit.requestsReceived("NORIX_UserManager", "snapPictureNoView");
    EXPECT_EQ(NORIX_SDK_SnapByDvs(h, kCamera, (tempPath("missing") + "/x.jpg").c_str(), &type), -302);
    EXPECT_EQ(lastError(), std::make_pair(-302, std::string("文件异常")));
    // An unchanged count means the file is opened before the request goes out, so a bad path costs
    // the platform nothing.
    EXPECT_EQ(kit.requestsReceived("NORIX_UserManager", "snapPictureNoView"), asked);
}

TEST_F(SdkRequests, LogDescriptionsGoToTwoFiles) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    const std::string filters = tempPath("filters.xml"), formats = tempPath("formats.xml");
    // The old text is longer than the four characters expected, so a write without truncation
    // would leave a visible tail.
    std::ofstream(filters) << "a much longer old text than the new one";
    ASSERT_EQ(NORIX_SDK_QueryDvsLogFiltersAndFormats(h, 12, 1001, filters.c_str(), formats.c_str()), 0);
    EXPECT_EQ(readFile(filters), "<F/>");
    EXPECT_EQ(readFile(formats), "<G/>");
    // The first path cannot be opened: -302, neither file written.
    std::remove(formats.c_str());
    // The second path is valid and its file was just removed, so finding it absent afterwards
    // shows that the failure on the first path stopped the second from being created.
    EXPECT_EQ(NORIX_SDK_QueryDvsLogFiltersAndFormats(h, 12, 1001, (tempPath("no") + "/f.xml").c_str(), formats.c_str()),
              -302);
    EXPECT_FALSE(std::ifstream(formats).good());
    // A null path is a bad argument (-103), not a file error (-302).
    EXPECT_EQ(NORIX_SDK_QueryDvsLogFiltersAndFormats(h, 12, 1001, nullptr, formats.c_str()), -103);
}

TEST_F(SdkRequests, AUserThePlatformLostGetsOfflineEverywhereButTheSnapshot) {
    userManager->setHeartbeatPeriod(200);
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    userManager->setUserOffline("alice", true);
    int online = 0;
    // Marking the user offline changes the platform's side; the SDK reports -501 once it has
    // learnt of it, so the test polls here instead of expecting the code at once.
    ASSERT_TRUE(waitUntil([&] { return NORIX_SDK_GetDvsState(h, 12, 1001, &online) == -501; }));
    EXPECT_EQ(lastError(), std::make_pair(-501, std::string("用户掉线")));

    // Taken after the polling, because polls made before the SDK knew of the loss may have been
    // sent and counted.
    const int sentBefore = kit.requestsReceived("NORIX_UserManager", "getDvsState");
    NORIX_SDK_CameraStates states;
    // Non-zero filling, so that the zero checked after the loop can only come from the SDK
    // clearing the structure.
    std::memset(&states, 0xCC, sizeof(states));
    uint32_t total = 0, u = 0;
    // The capacity is valid and matches the buffer below, so the command's -501 cannot be mistaken
    // for an argument error.
    int count = 0, outLength = 4;
    char buffer[4];
    NORIX_SDK_KelInfo kel;
    NORIX_SDK_DvsCapability caps[NORIX_SDK_CAPABILITY_MAX];
    auto orgs = std::make_unique<NORIX_SDK_OrganizationInfos>();
    struct Row {
        const char* name;
        // Each lambda has its own type, so std::function lets calls with different signatures
        // share one table. They capture locals by reference and must run within this test.
        std::function<int()> call;
    } rows[] = {
        {"GetOrganizationInfos", [&] { return NORIX_SDK_GetOrganizationInfos(h, 12, 0, &total, orgs.get()); }},
        {"QueryKelInfo", [&] { return NORIX_SDK_QueryKelInfo(h, 12, &kel); }},
        {"SyncSystemTime", [&] { return NORIX_SDK_SyncSystemTime(h, 12); }},
        {"GetDvsState", [&] { return NORIX_SDK_GetDvsState(h, 12, 1001, &online); }},
        {"GetCameraStates", [&] { return NORIX_SDK_GetCameraStates(h, 12, 1001, 0, &states); }},
        {"GetDvsCapability", [&] { return NORIX_SDK_GetDvsCapability(h, 12, 1001, caps, &count); }},
        {"ExcuteDvsCommand", [&] { return NORIX_SDK_ExcuteDvsCommand(h, 12, 1001, "a", "b", "c", 1, buffer, &outLength); }},
        {"SetDvsColor", [&] { return NORIX_SDK_SetDvsColor(h, kCamera, 1, 2, 3, 4); }},
        {"GetDvsColor", [&] { return NORIX_SDK_GetDvsColor(h, kCamera, &u, &u, &u, &u); }},
        {"SetAlarmOutput", [&] { return NORIX_SDK_SetAlarmOutput(h, "VDR://local/dvsid=1001/alarmout=1", 1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), -501);
        EXPECT_EQ(lastError(), std::make_pair(-501, std::string("用户掉线")));
    }
    // The table calls GetDvsState once, so a request sent despite the lost session would have
    // raised this count.
    EXPECT_EQ(kit.requestsReceived("NORIX_UserManager", "getDvsState"), sentBefore);  // nothing sent
    EXPECT_EQ(states.videoLost[0], 0);  // cleared before the online check
    // The snapshot and the media-server query make no online check: they are sent, and the
    // platform refuses the lost session itself.
    const int snaps = kit.requestsReceived("NORIX_UserManager", "snapPictureNoView");
    uint32_t type = 0;
    // The code tells who refused: -501 above came from the SDK's own check, while -802 is the
    // platform's reply, which the count rising by one confirms.
    EXPECT_EQ(NORIX_SDK_SnapByDvs(h, kCamera, tempPath("offline.jpg").c_str(), &type), -802);
    EXPECT_EQ(lastError(), std::make_pair(-802, std::string("未认证")));
    EXPECT_EQ(kit.requestsReceived("NORIX_UserManager", "snapPictureNoView"), snaps + 1);
    NORIX_SDK_MpsInfos mps;
    EXPECT_EQ(NORIX_SDK_QueryMPSInfo(h, &mps), -802);
}

}  // namespace
