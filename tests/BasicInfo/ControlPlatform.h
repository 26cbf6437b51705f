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

// The platform's servers (world, broker, system, kit, media, userManager, web) are the
// testbed's, as members of this fixture.
class ControlPlatform : public ::testing::Test, protected testbed::Platform {
protected:
    void SetUp() override {
        sdktest::useShortTimings();
        setenv("NORIX_ZRQ_QUIET", "1", 0);
        std::string error;
        ASSERT_TRUE(testbed::World::parse(sdktest::kWorld, world, &error)) << error;
        adjustWorld(world);
        ASSERT_TRUE(startBroker(sdkQueues()));
        ASSERT_TRUE(startKit());
        ASSERT_TRUE(startMedia());
        startUsers();
        ASSERT_TRUE(startWeb());
    }

    void TearDown() override {
        for (IDispatch* c : controls) c->Release();
        controls.clear();
        while (Ostrel::Controls::basicInfoInitCount().count() > 0) Ostrel::Controls::cleanupMethod();
        testbed::Platform::stop();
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

    std::vector<IDispatch*> controls;
};

}  // namespace ctltest
