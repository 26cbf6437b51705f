// norix-comhost driving the registered library against the testbed, as a script on its
// standard input: create by ProgID, initialise, log in, list organisations and DVSs, listen to
// DVS states and receive the platform's notices as event lines.

#include "../COM/RegistryFolder.h"
#include "ControlPlatform.h"
#include "HostProcess.h"
#include "MessageProtoBufferUser.pb.h"

namespace {

using namespace ctltest;

// The platform's servers run in this process while the control lives in the norix-comhost child,
// so the test holds both ends: it reads and drives the servers directly and reaches the control
// only through text lines. Each command waits for its reply, which keeps the script's steps in
// order.
class HostScript : public ControlPlatform {};

TEST_F(HostScript, LogsInListsDevicesAndReceivesDvsStateEvents) {
    RegistryFolder folder;
    // std::system gives the wait status, so 0 means that the tool ran and exited with 0.
    ASSERT_EQ(std::system((std::string(NORIX_REGSVR) + " " + NORIX_BASICINFO_LIBRARY + " >/dev/null 2>&1").c_str()), 0);
    HostProcess host(NORIX_COMHOST);
    ASSERT_TRUE(host.start());
    Json::Value created = host.command("create ctl NORIXACTIVEX_BASEINFOCTRL.NORIXActiveX_BaseInfoCtrlCtrl.1");
    ASSERT_EQ(created["hr"].asInt64(), 0) << created.toStyledString();
    EXPECT_TRUE(created["events"].asBool());
    EXPECT_EQ(host.result("call ctl NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    Json::Value login = host.result("call ctl NORIX_ActiveX_Login 127.0.0.1 " + std::to_string(web.port()) +
                                    " alice secret \"网页\" org page key 10");
    ASSERT_EQ(login["ErrorState"].asInt(), 0) << login.toStyledString();
    const std::string s = std::to_string(login["ResultInfo"]["usersessionid"].asUInt());
    // Counted at the server, so the login is seen to arrive there exactly once.
    EXPECT_EQ(userManager->logins(), 1);

    Json::Value orgs = host.result("call ctl NORIX_ActiveX_GetOrganizationInfo " + s + " 12")["ResultInfo"];
    EXPECT_EQ(orgs["orgnum"].asUInt(), 2u);
    Json::Value devs = host.result("call ctl NORIX_ActiveX_GetDvsList " + s + " 12")["ResultInfo"];
    ASSERT_EQ(devs["devnum"].asUInt(), 2u);
    EXPECT_EQ(devs["devlist"][0]["dvsname"].asString(), "Gate");
    Json::Value cams = host.result("call ctl NORIX_ActiveX_GetDvsCameraInfos " + s + " 12 1001")["ResultInfo"];
    EXPECT_EQ(cams["cameranum"].asUInt(), 2u);

    EXPECT_EQ(host.result("call ctl NORIX_ActiveX_StartListenDvsState " + s)["ErrorState"].asInt(), 0);
    // C++ leaves \" in the line, so the JSON travels as one quoted argument with its inner quotes
    // escaped.
    EXPECT_EQ(host.result("call ctl NORIX_ActiveX_ListenDvsStatusOption " + s +
                          " 0 \"[{\\\"CenterCode\\\":12,\\\"DvsCode\\\":1002}]\"")["ErrorState"].asInt(),
              0);
    // The notice names centre 12 and device 1002, the pair asked for above, and is pushed only
    // after both listen calls have returned.
    Ostrel::Kel::Protocol::DeviceStatusNotify n;
    auto* e = n.add_devicestatusinfos();
    e->set_centerid(12);
    e->set_deviceid(1002);
    e->set_online(true);
    ASSERT_TRUE(kit.pushToQueue("NORIX_Status", "Client_KELSDK", "DeviceStatusNotify", n));
    Json::Value waited = host.command("waitevent ctl NORIX_ActiveX_OnDvsStateEvent 30000");
    EXPECT_EQ(waited["hr"].asInt64(), 0) << waited.toStyledString();
    // Lines without "op" are set aside in events during every command, so one entry also shows
    // that no event came earlier.
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0]["event"].asString(), "NORIX_ActiveX_OnDvsStateEvent");
    // The event's argument is itself JSON text and needs a second parse.
    Json::Value state = parse(host.events[0]["args"][0].asString())["ResultInfo"];
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0]["dvscode"].asUInt(), 1002u);
    EXPECT_TRUE(state[0]["online"].asBool());

    EXPECT_EQ(host.result("call ctl NORIX_ActiveX_Cleanup")["ErrorState"].asInt(), 0);
    EXPECT_EQ(host.command("release ctl")["hr"].asInt64(), 0);
    // Closing the child's input ends the script; a child killed by a signal would give -1.
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
