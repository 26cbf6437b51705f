// The basic-information control against the simulated platform: sessions shared by identical
// logins (the platform's login counter shows what reached it), Init and Cleanup counting,
// paging through lists under platform faults, and the device methods end to end.

#include <sys/stat.h>

#include <cstdio>

#include "Base/URI.h"

#include "ControlPlatform.h"

namespace {

using namespace ctltest;
using Ostrel::Controls::basicInfoInitCount;
using Ostrel::Controls::LastErrorCode;

const char kModule[] = "NORIX_UserManager";

// The tests share this enlarged world and prove what reached the platform by counting requests. A
// list page holds 32 entries, so 70 DVSs take 32 + 32 + 6 and 40 cameras take 32 + 8.
class BasicInfoPlatform : public ControlPlatform {
protected:
    // 70 DVSs (three pages), the first with 40 cameras (two channel and state pages).
    void adjustWorld(testbed::World& w) override {
        // Taken by value, because the push_back calls below can move the vector's elements and
        // would leave a reference dangling.
        const testbed::World::Dvs first = w.dvss[0];
        // The first camera stays as the template for the copies; cameras 2 to 40 are then added
        // behind it, so camera n sits at index n - 1.
        w.cameras.erase(w.cameras.begin() + 1, w.cameras.end());
        for (uint32_t i = 2; i <= 40; ++i) {
            testbed::World::Camera cam = w.cameras[0];
            cam.id = i;
            cam.index = i;
            cam.name = "Gate " + std::to_string(i);
            cam.url = "VDR://local/dvsid=1001/camera=" + std::to_string(i);
            w.cameras.push_back(cam);
        }
        // 60 one-minute records of camera 1, as record files of a query.
        for (int i = 0; i < 60; ++i) {
            testbed::World::Record r;
            r.camera = 1;
            char start[32], stop[32];
            // Record i covers minute i from second 0 to second 59: for i = 5 it runs from
            // 20160615T080500Z to 20160615T080559Z, a difference of 59 seconds.
            std::snprintf(start, sizeof(start), "20160615T08%02d00Z", i);
            std::snprintf(stop, sizeof(stop), "20160615T08%02d59Z", i);
            r.start = start;
            r.stop = stop;
            // The sizes lie above 4294967295, so a size cut to 32 bits anywhere on the way would
            // show.
            r.size = 5000000000ull + static_cast<uint64_t>(i);
            // The space in the value is deliberate: the record query test expects it escaped in
            // the extra parameters.
            if (i == 0) r.extra = {{"disk", "d 1"}};
            w.records.push_back(r);
        }
        while (w.dvss.size() < 70) {
            testbed::World::Dvs d = first;
            // The id follows the position, 2000 plus the size before the push, so the last DVS at
            // index 69 is 2069 however many the world started with.
            d.id = 2000 + static_cast<uint32_t>(w.dvss.size());
            d.name = "DVS " + std::to_string(d.id);
            w.dvss.push_back(d);
        }
    }

    // The count keeps growing through a test, so callers take it before and after a step and
    // compare the difference.
    int requests(const char* method) { return kit.requestsReceived(kModule, method); }
};

TEST_F(BasicInfoPlatform, SessionsAreSharedOnlyByIdenticalLogins) {
    IDispatch* a = newControl();
    IDispatch* b = newControl();
    EXPECT_EQ(json(a, "NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    EXPECT_EQ(json(b, "NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    // The count is shared by both controls: one Init from each makes 2.
    EXPECT_EQ(basicInfoInitCount().count(), 2);

    const uint32_t alice = login(a);
    ASSERT_NE(alice, 0u);
    EXPECT_EQ(userManager->logins(), 1);
    // The same data from the other control: the same session, no platform login.
    EXPECT_EQ(login(b), alice);
    EXPECT_EQ(userManager->logins(), 1);
    // Another account with the same application user and password: its own session.
    const uint32_t bob = login(b, "bob", "pw-bob");
    EXPECT_NE(bob, alice);
    EXPECT_EQ(userManager->logins(), 2);
    Json::Value wrong = json(b, "NORIX_ActiveX_Login",
                             {T("127.0.0.1"), I(web.port()), T("alice"), T("bad"), T("tester"), T("org"), T("page"),
                              T("key"), I(10)});
    // The failed login must also leave the login counter alone: the token login below brings it
    // from 2 to 3, which leaves no room for this one.
    EXPECT_NE(wrong["ErrorState"].asInt(), 0);
    EXPECT_EQ(json(b, "NORIX_ActiveX_GetLastErrorCode")["ResultInfo"]["errorcode"].asInt(),
              wrong["ErrorState"].asInt());
    // By token: the same token twice is one session.
    Json::Value t1 = json(a, "NORIX_ActiveX_LoginByToken", {T("127.0.0.1"), I(web.port()), T("tok-alice"), I(0), I(10)});
    Json::Value t2 = json(b, "NORIX_ActiveX_LoginByToken", {T("127.0.0.1"), I(web.port()), T("tok-alice"), I(0), I(10)});
    ASSERT_EQ(t1["ErrorState"].asInt(), 0);
    // The id is compared as well as the counter: the counter shows that one login reached the
    // platform, the id that both controls were given the same session.
    EXPECT_EQ(t1["ResultInfo"]["usersessionid"], t2["ResultInfo"]["usersessionid"]);
    EXPECT_EQ(userManager->logins(), 3);

    // Destroying one owner logs the shared sessions out for both controls; bob's stays.
    release(a);
    Json::Value gone = json(b, "NORIX_ActiveX_GetDvsTotal", {I(static_cast<int32_t>(alice)), I(12)});
    EXPECT_EQ(gone["ErrorState"].asInt(), -101);
    EXPECT_EQ(json(b, "NORIX_ActiveX_GetDvsTotal", {I(static_cast<int32_t>(bob)), I(12)})["ResultInfo"]["dvstotal"], 70);
    // A new login of alice reaches the platform again.
    EXPECT_NE(login(b), 0u);
    // The login above cannot be answered from the ended session: the counter goes from 3 to 4.
    EXPECT_EQ(userManager->logins(), 4);

    // Logout of an id the SDK does not know still answers with the SDK's code.
    EXPECT_EQ(json(b, "NORIX_ActiveX_Logout", {I(999999)})["ErrorState"].asInt(), -101);
    EXPECT_EQ(json(b, "NORIX_ActiveX_Logout", {I(static_cast<int32_t>(bob))})["ErrorState"].asInt(), 0);
    EXPECT_EQ(userManager->logins(), 4);
    // Bob was logged out just above, so whichever of these two calls runs first logs in anew and
    // the other shares its session. The counter therefore rises by one, to 5, and not by two.
    EXPECT_EQ(login(b, "bob", "pw-bob"), login(b, "bob", "pw-bob"));
    EXPECT_EQ(userManager->logins(), 5);
}

TEST_F(BasicInfoPlatform, InitAndCleanupCount) {
    IDispatch* c = newControl();
    EXPECT_EQ(json(c, "NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    EXPECT_EQ(json(c, "NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    // Two Inits and one Cleanup leave the count at 1, so the SDK stays up.
    EXPECT_EQ(json(c, "NORIX_ActiveX_Cleanup")["ErrorState"].asInt(), 0);
    // Still initialised: a login works and its session is kept.
    const uint32_t session = login(c);
    ASSERT_NE(session, 0u);
    // This one takes the count from 1 to 0 and really shuts the SDK down, with a session still
    // open.
    EXPECT_EQ(json(c, "NORIX_ActiveX_Cleanup")["ErrorState"].asInt(), 0);
    EXPECT_EQ(basicInfoInitCount().count(), 0);
    // The SDK is down: its sessions are forgotten, and a login is refused.
    Json::Value r = json(c, "NORIX_ActiveX_Login",
                         {T("127.0.0.1"), I(web.port()), T("alice"), T("secret"), T("tester"), T("org"), T("page"),
                          T("key"), I(10)});
    EXPECT_EQ(r["ErrorState"].asInt(), -204);
    // A cleanup at 0 does nothing, so the next Init really initialises.
    EXPECT_EQ(json(c, "NORIX_ActiveX_Cleanup")["ErrorState"].asInt(), 0);
    EXPECT_EQ(json(c, "NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    EXPECT_NE(login(c), 0u);
    // The first login and the one after the new Init make 2; the refused one in between never
    // reached the platform.
    EXPECT_EQ(userManager->logins(), 2);
}

TEST_F(BasicInfoPlatform, ListsPageThroughAndKeepWhatCameBeforeAFault) {
    IDispatch* c = newControl();
    ASSERT_EQ(json(c, "NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    const int32_t s = static_cast<int32_t>(login(c));
    ASSERT_NE(s, 0);

    struct Case {
        const char* what;
        int statedTotal;   // -1: the world's
        int refuseAfter;   // -1: none
        unsigned devices;  // listed
        int pages;         // requests made
        int lastError;
    };
    // Paging stops once the entries received reach the stated total, or at an empty page. With a
    // total of 1000 a fourth request is needed to find the end; with 10 or 0 the 32 entries of the
    // first page are already enough, and they are kept. A fault on a later page leaves 64 entries
    // and is reported through the last error alone.
    const Case cases[] = {
        {"three pages", -1, -1, 70, 3, 0},
        {"third page fails", -1, 2, 64, 3, -705},
        {"total overstated: the empty page ends it", 1000, -1, 70, 4, 0},
        {"total understated: one page is enough", 10, -1, 32, 1, 0},
        {"total 0", 0, -1, 32, 1, 0},
    };
    for (const Case& k : cases) {
        // The refusal set for one row would otherwise still hold in the next. The stated total is
        // set anew in each row, so it needs no clearing.
        kit.clearFaults();
        userManager->setStatedTotal("getDvsDBCfgInfo", k.statedTotal);
        // With 2, two requests are answered and the third is refused, which is why the failing row
        // still counts three requests.
        if (k.refuseAfter >= 0) kit.setRefuseAfter(kModule, "getDvsDBCfgInfo", k.refuseAfter, -705, "KEL不支持");
        LastErrorCode() = 0;
        const int before = requests("getDvsDBCfgInfo");
        Json::Value r = json(c, "NORIX_ActiveX_GetDvsList", {I(s), I(12)});
        // Zero in the failing row too: a partial list is a success, and the caller learns of the
        // missing part from the last error.
        EXPECT_EQ(r["ErrorState"].asInt(), 0) << k.what;
        EXPECT_EQ(r["ResultInfo"]["devnum"].asUInt(), k.devices) << k.what;
        EXPECT_EQ(r["ResultInfo"]["devlist"].size(), k.devices) << k.what;
        EXPECT_EQ(requests("getDvsDBCfgInfo") - before, k.pages) << k.what;
        EXPECT_EQ(LastErrorCode(), k.lastError) << k.what;
    }
    // The last row left a stated total of 0, which would cut the list below to its first page and
    // leave no entry 69.
    userManager->setStatedTotal("getDvsDBCfgInfo", -1);
    Json::Value dev = json(c, "NORIX_ActiveX_GetDvsList", {I(s), I(12)})["ResultInfo"]["devlist"];
    EXPECT_EQ(dev[69]["deviceid"].asUInt(), 2069u);
    EXPECT_EQ(dev[0]["dvsname"].asString(), "Gate");
    EXPECT_EQ(dev[0]["cameracount"].asInt(), 40);

    // A failing first page gives the error form.
    kit.setRefuse(kModule, "getDvsDBCfgInfo", -705, "KEL不支持");
    Json::Value failed = json(c, "NORIX_ActiveX_GetDvsList", {I(s), I(12)});
    EXPECT_EQ(failed["ErrorState"].asInt(), -705);
    // The message is not the text that the platform was told to send, but a longer one of the
    // control's own.
    EXPECT_EQ(failed["ErrorMessage"].asString(), "KEL不支持该功能");
    EXPECT_FALSE(failed.isMember("ResultInfo"));
    kit.clearFaults();

    // Organisations: the overstated total ends at the empty page too.
    userManager->setStatedTotal("getOrganizationInfo", 500);
    const int before = requests("getOrganizationInfo");
    Json::Value orgs = json(c, "NORIX_ActiveX_GetOrganizationInfo", {I(s), I(12)})["ResultInfo"];
    EXPECT_EQ(orgs["orgnum"].asUInt(), 2u);
    EXPECT_EQ(orgs["orglist"][1]["name"].asString(), "North");
    EXPECT_EQ(orgs["orglist"][1]["parentcode"].asUInt(), 100u);
    // Both organisations come in the first page; the stated 500 asks for more, and the second,
    // empty page ends the list.
    EXPECT_EQ(requests("getOrganizationInfo") - before, 2);

    EXPECT_EQ(json(c, "NORIX_ActiveX_GetDvsTotal", {I(s), I(12)})["ResultInfo"]["dvstotal"].asInt(), 70);
}

TEST_F(BasicInfoPlatform, RecordQueriesFromTheBuiltUrl) {
    IDispatch* c = newControl();
    ASSERT_EQ(json(c, "NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    const int32_t s = static_cast<int32_t>(login(c));
    ASSERT_NE(s, 0);
    // A period of three days around the records, whatever the local time zone.
    Call built = invoke(c, "NORIX_ActiveX_BuildQueryRecFileURL",
                        {I(12), I(1001), I(1), T("2016-06-14 00:00:00"), T("2016/06/16 23:59:59"), I(0), I(0)});
    // This method answers with the bare URL and not with a JSON text, so it is called through
    // invoke and its text is used as it is.
    ASSERT_EQ(built.code, S_OK);
    const std::string url = built.text;
    Ostrel::Base::URI parsed;
    ASSERT_TRUE(parsed.parse(url)) << url;
    EXPECT_EQ(parsed.getIdentifier("dvsid").readInt(), 1001);

    // Pages of 20 split the 60 records evenly, so the last page is full and its size cannot be
    // what tells the control to stop.
    userManager->setRecordPageSize(20);
    // The stated total is 64 bits wide here because 0xFFFFFFFF, used for an unknown total, does
    // not fit an int next to the -1.
    struct Case {
        const char* what;
        int64_t statedTotal;  // -1: the true one
        bool endMark;
        int refuseAfter;  // -1: none
        int errorState;
        unsigned files;
        int pages;
        int lastError;
    };
    // A query can end by the total, by the end mark or by an empty page. Overstating the total and
    // dropping the mark leaves the empty page, at the cost of a fourth request. With the unknown
    // total the mark alone saves that request. A total of 0 gives -7 without asking for a page,
    // unlike the DVS list, which had its first page by then.
    const Case cases[] = {
        {"three pages to the total", -1, true, -1, 0, 60, 3, 0},
        {"third page fails: the first two kept", -1, true, 2, 0, 40, 3, -705},
        {"total overstated, no end mark: the empty page ends it", 1000, false, -1, 0, 60, 4, 0},
        {"total unknown: the end mark ends it", 0xFFFFFFFFll, true, -1, 0, 60, 3, 0},
        {"total 0", 0, true, -1, -7, 0, 0, -7},
    };
    for (const Case& k : cases) {
        kit.clearFaults();
        userManager->setStatedTotal("createQueryDvsRecordFile", k.statedTotal);
        userManager->setRecordEndMark(k.endMark);
        if (k.refuseAfter >= 0) kit.setRefuseAfter(kModule, "nextQueryDvsRecordFile", k.refuseAfter, -705, "KEL不支持");
        LastErrorCode() = 0;
        const int pagesBefore = requests("nextQueryDvsRecordFile");
        // The log keeps the closes of earlier rows, so the row remembers its size and later waits
        // for one more, which also allows for a close that arrives after the call has returned.
        const size_t closesBefore = userManager->requestLog("closeQueryDvsRecordFile").size();
        Json::Value r = json(c, "NORIX_ActiveX_QueryRecordFile", {I(s), T(url)});
        EXPECT_EQ(r["ErrorState"].asInt(), k.errorState) << k.what;
        // In the row that fails with -7 these reads hold whether or not the answer has a result
        // part: jsoncpp reads an absent member as null, which counts as 0 and has size 0.
        EXPECT_EQ(r["ResultInfo"]["filecount"].asUInt(), k.files) << k.what;
        EXPECT_EQ(r["ResultInfo"]["recfilelist"].size(), k.files) << k.what;
        EXPECT_EQ(requests("nextQueryDvsRecordFile") - pagesBefore, k.pages) << k.what;
        EXPECT_EQ(LastErrorCode(), k.lastError) << k.what;
        // Every query is closed, the empty one too.
        EXPECT_TRUE(userManager->waitForRequests("closeQueryDvsRecordFile", closesBefore + 1)) << k.what;
    }
    kit.clearFaults();
    // The last row left the total at 0, with which this query would fail with -7; -1 brings the
    // true total back.
    userManager->setStatedTotal("createQueryDvsRecordFile", -1);
    userManager->setRecordEndMark(true);
    Json::Value files = json(c, "NORIX_ActiveX_QueryRecordFile", {I(s), T(url)})["ResultInfo"]["recfilelist"];
    ASSERT_EQ(files.size(), 60u);
    // The size travels as text, which keeps a value beyond 32 bits whole for a script that reads
    // it.
    EXPECT_EQ(files[0]["filesize"].asString(), "5000000000");
    EXPECT_EQ(files[0]["difftime"].asInt(), 59);
    // The pair disk and "d 1" becomes name=value with the space escaped as %20, closed by a
    // semicolon.
    EXPECT_EQ(files[0]["extparam"].asString(), "disk=d%201;");
    EXPECT_EQ(files[59]["starttime"].asString(), "20160615T085900Z");
}

TEST_F(BasicInfoPlatform, DvsMethodsEndToEnd) {
    IDispatch* c = newControl();
    ASSERT_EQ(json(c, "NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    const int32_t s = static_cast<int32_t>(login(c));
    ASSERT_NE(s, 0);

    Json::Value basic = json(c, "NORIX_ActiveX_GetDvsBasicInfo", {I(s), I(12), I(1001)})["ResultInfo"]["dvsbasicinfo"];
    EXPECT_EQ(basic["serialnumber"].asString(), "SN-1");
    EXPECT_EQ(basic["cameracount"].asInt(), 40);

    // 40 cameras: two pages of channels and of states; the basic information is read once.
    const int basicBefore = requests("getDvsBaiscInfo");
    const int channelsBefore = requests("getDvsCameraChannelInfos");
    Json::Value cams = json(c, "NORIX_ActiveX_GetDvsCameraInfos", {I(s), I(12), I(1001)})["ResultInfo"];
    EXPECT_EQ(cams["cameranum"].asUInt(), 40u);
    EXPECT_EQ(cams["camerainfolist"][39]["name"].asString(), "Gate 40");
    EXPECT_EQ(requests("getDvsCameraChannelInfos") - channelsBefore, 2);
    const int statesBefore = requests("getCameraStates");
    Json::Value states = json(c, "NORIX_ActiveX_GetDvsCameraState", {I(s), I(12), I(1001)})["ResultInfo"];
    EXPECT_EQ(states["cameranum"].asUInt(), 40u);
    EXPECT_EQ(states["camerastatelist"].size(), 40u);
    EXPECT_EQ(requests("getCameraStates") - statesBefore, 2);
    Json::Value inputs = json(c, "NORIX_ActiveX_GetDvsAlarmInputStates", {I(s), I(12), I(1001)})["ResultInfo"];
    EXPECT_EQ(inputs["alarminputchannelnum"].asUInt(), 3u);
    EXPECT_EQ(inputs["alarminputstatuslist"].size(), 3u);
    Json::Value outputs = json(c, "NORIX_ActiveX_GetDvsAlarmOutputStates", {I(s), I(12), I(1001)})["ResultInfo"];
    EXPECT_EQ(outputs["alarmoutputstatuslist"].size(), 2u);
    EXPECT_EQ(requests("getDvsBaiscInfo") - basicBefore, 1);

    // A DVS whose basic information cannot be read: the fetch's code, no channel request.
    LastErrorCode() = 0;
    // DVS 9999 is not in the world. The count is taken again here because the camera list above
    // has already added two channel requests.
    const int channels = requests("getDvsCameraChannelInfos");
    Json::Value none = json(c, "NORIX_ActiveX_GetDvsCameraInfos", {I(s), I(12), I(9999)});
    EXPECT_NE(none["ErrorState"].asInt(), 0);
    EXPECT_EQ(LastErrorCode(), none["ErrorState"].asInt());
    EXPECT_EQ(requests("getDvsCameraChannelInfos"), channels);
    // The cache is keyed by centre too: the same DVS id of another centre is fetched again.
    json(c, "NORIX_ActiveX_GetDvsCameraState", {I(s), I(12), I(1001)});
    // Counted after another call for centre 12, so a fetch made by that call is not mistaken for
    // the one that centre 13 must cause.
    const int refetch = requests("getDvsBaiscInfo");
    json(c, "NORIX_ActiveX_GetDvsCameraState", {I(s), I(13), I(1001)});
    EXPECT_EQ(requests("getDvsBaiscInfo"), refetch + 1);

    EXPECT_EQ(json(c, "NORIX_ActiveX_GetDvsState", {I(s), I(12), I(1001)})["ResultInfo"]["dvsstate"].asInt(), 1);
    Json::Value kel = json(c, "NORIX_ActiveX_GetKelInfo", {I(s), I(12)})["ResultInfo"];
    EXPECT_EQ(kel["centerCode"].asUInt(), 12u);
    // The type alone is checked; the value is left open.
    EXPECT_TRUE(kel["online"].isBool());

    EXPECT_EQ(json(c, "NORIX_ActiveX_PtzControl", {I(s), T(sdktest::kCamera), I(1), I(0), I(5)})["ErrorState"], 0);
    EXPECT_EQ(json(c, "NORIX_ActiveX_PresetControl", {I(s), T(sdktest::kCamera), I(1), I(2)})["ErrorState"], 0);
    char path[] = "/tmp/norix-snap-XXXXXX";
    // mkstemp leaves an empty file behind, so the size check below proves that the snapshot wrote
    // into it, and that a file already at the path is no obstacle.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Json::Value snap = json(c, "NORIX_ActiveX_SnapByDvs", {I(s), T(sdktest::kCamera), T(path)});
    EXPECT_EQ(snap["ErrorState"].asInt(), 0);
    EXPECT_TRUE(snap["ResultInfo"]["imagetype"].isInt());
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_GT(st.st_size, 0);
    std::remove(path);

    // A session the SDK does not know: -101 everywhere, kept as the last error.
    EXPECT_EQ(json(c, "NORIX_ActiveX_GetDvsState", {I(4242), I(12), I(1001)})["ErrorState"].asInt(), -101);
    // Heart is given no session, so the -101 can only be the code left by the call just above; a
    // call put between them could change it.
    EXPECT_EQ(json(c, "NORIX_ActiveX_Heart")["ResultInfo"]["errorcode"].asInt(), -101);
}

}  // namespace
