#pragma once

// What the platform suites of the basic-information control share: calls by name and the
// event sink of ControlCalls.h, and the simulated platform (real
// nats-server, system service, module kit with the user manager, media server and web
// server) that a control logs in to. The SDK is initialised through the control's own
// NORIX_ActiveX_Init; TearDown cleans it up as often as it was initialised.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "../NorixSdk/SdkPlatform.h"
#include "BasicInfoControl.h"
#include "COM/Apartment.h"
#include "COM/Dispatch.h"
#include "COM/Interfaces.h"
#include "ControlCalls.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"

namespace ctltest {

using namespace Ostrel::COM;

class ControlPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        sdktest::useShortTimings();
        setenv("NORIX_ZRQ_QUIET", "1", 0);
        std::string error;
        ASSERT_TRUE(testbed::World::parse(sdktest::kWorld, world, &error)) << error;
        adjustWorld(world);
        ASSERT_TRUE(broker.start());
        testbed::SystemService::Config c;
        c.queues = {{"_sys_rpc", "norix-rpc"}, {"NORIX_Alarm", "norix-alarm"}, {"NORIX_Status", "norix-status"}};
        ASSERT_TRUE(system.start(broker.url(), c));
        ASSERT_TRUE(kit.start(broker.url()));
        ASSERT_TRUE(media.start());
        userManager.reset(new testbed::UserManager(kit, media, world));
        ASSERT_TRUE(web.start());
        web.setBroker("127.0.0.1", broker.port());
    }

    void TearDown() override {
        for (IDispatch* c : controls) c->Release();
        controls.clear();
        while (Ostrel::Controls::basicInfoInitCount().count() > 0) Ostrel::Controls::cleanupMethod();
        web.stop();
        userManager.reset();
        media.stop();
        kit.stop();
        system.stop();
        broker.stop();
        Ostrel::Controls::LastErrorCode() = 0;
    }

    // A change of the world before the platform starts.
    virtual void adjustWorld(testbed::World&) {}

    // A new control of this thread, released by TearDown unless released before.
    IDispatch* newControl() {
        IDispatch* c = static_cast<IDispatch*>(new Ostrel::Controls::BasicInfoControl());
        controls.push_back(c);
        return c;
    }
    void release(IDispatch* c) {
        for (auto it = controls.begin(); it != controls.end(); ++it) {
            if (*it == c) {
                controls.erase(it);
                break;
            }
        }
        c->Release();
    }

    // Logs in by password through the control; the session id or 0.
    uint32_t login(IDispatch* c, const char* account = "alice", const char* password = "secret",
                   const char* userName = "tester") {
        Json::Value r = json(c, "NORIX_ActiveX_Login",
                             {T("127.0.0.1"), I(web.port()), T(account), T(password), T(userName), T("org"),
                              T("page"), T("key"), I(10)});
        EXPECT_EQ(r["ErrorState"].asInt(), 0) << r.toStyledString();
        return r["ResultInfo"]["usersessionid"].asUInt();
    }

    testbed::World world;
    testbed::NatsServer broker;
    testbed::SystemService system;
    testbed::ModuleKit kit;
    testbed::MediaServer media;
    std::unique_ptr<testbed::UserManager> userManager;
    testbed::WebServer web;
    std::vector<IDispatch*> controls;
};

}  // namespace ctltest
