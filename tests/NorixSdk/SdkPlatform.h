#pragma once

// The simulated platform of the SDK suites: a real nats-server, the system service with the
// queues of the SDK's queue file, the module kit with the "NORIX_UserManager" module answering
// from a small world, the testbed media server and the platform web server naming the broker.
// The SDK is initialised for each test and cleaned up after it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MediaDock/User.h"
#include "ZRQClient/ZRQClientManager.h"
#include "norix/norix_sdk.h"
#include "testbed/Platform.h"
#include "testbed/Wait.h"

namespace sdktest {

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
    return testbed::pollUntil(cond, timeoutMs);
}

// The last error of this thread as (code, text).
inline std::pair<int, std::string> lastError() {
    int code = 12345;
    char text[256];
    std::memset(text, 'x', sizeof(text));
    if (NORIX_SDK_GetLastError(&code, text, sizeof(text)) != 0) return {12345, "GetLastError failed"};
    return {code, text};
}

inline const char* kCamera = "VDR://local/dvsid=1001/camera=1";

inline const char* kWorld = R"({
  "centre": 12,
  "organizations": [{"id": "hq", "name": "Head office", "code": 100},
                    {"id": "north", "name": "North", "parent": "hq", "code": 101}],
  "dvss": [{"id": 1001, "name": "Gate", "organization": "hq", "address": "127.0.0.1", "serial": "SN-1",
            "alarmInputs": 3, "alarmOutputs": 2,
            "disks": [{"serial": "D1", "state": 1, "volumes": [{"serial": "V1", "name": "data", "format": "ext4",
                       "total": 1000, "available": 600, "free": 500, "state": 1}]}],
            "capabilities": [[1, 2], [3, 4]], "colour": [10, 20, 30, 40],
            "config": "<Config a=\"1\"/>", "logFilters": "<F/>", "logFormats": "<G/>", "snapshotParts": 3},
           {"id": 1002, "name": "Depot", "organization": "north", "address": "127.0.0.1", "online": false}],
  "cameras": [{"id": 1, "dvs": 1001, "name": "Gate 1", "url": "VDR://local/dvsid=1001/camera=1"},
              {"id": 2, "dvs": 1001, "name": "Gate 2", "url": "VDR://local/dvsid=1001/camera=2"}],
  "users": [{"name": "alice", "password": "secret", "token": "tok-alice", "organization": "hq"},
            {"name": "bob", "password": "pw-bob", "organization": "hq"},
            {"name": "carol", "password": "pw-carol", "organization": "north"}],
  "servers": [{"address": "127.0.0.1", "port": 6000, "type": "MPS"}]
})";

// Short waits of the libraries below the SDK, for every suite.
inline void useShortTimings() {
    Ostrel::Kel::Public::ZRQClientTimings z;
    z.connectTimeoutMs = 3000;
    // Queue opens keep the library's own bound: no suite here waits one out, and a busy
    // machine running the suites under ThreadSanitizer took longer than 2 s to answer one.
    z.queueOpenTimeoutMs = 10000;
    z.queueWaitMs = 10000;
    z.registerPeriodMs = 200;
    z.heartbeatTickMs = 50;
    z.minHeartbeatPeriodMs = 100;
    Ostrel::Kel::Public::setZRQClientTimingsForTests(z);
}

// The platform's servers (world, broker, system, kit, media, userManager, web) are the
// testbed's, as members of this fixture.
class SdkPlatform : public ::testing::Test, protected testbed::Platform {
protected:
    void SetUp() override {
        useShortTimings();
        setenv("NORIX_ZRQ_QUIET", "1", 0);
        std::string error;
        ASSERT_TRUE(testbed::World::parse(worldJson(), world, &error)) << error;
        extendWorld(world);
        // The queues and keys of the queue file installed beside the SDK.
        ASSERT_TRUE(startBroker(sdkQueues()));
        ASSERT_TRUE(startKit());
        ASSERT_TRUE(startMedia());
        startUsers();
        ASSERT_TRUE(startWeb());
        ASSERT_EQ(NORIX_SDK_Init(), 0);
    }

    void TearDown() override {
        NORIX_SDK_Cleanup();
        testbed::Platform::stop();
    }

    // The world of the platform; suites that need more of it give their own.
    virtual std::string worldJson() const { return kWorld; }
    // A suite's additions to the world, before the modules start answering from it.
    virtual void extendWorld(testbed::World&) {}

    // Logs a user in through the web server; the handle, or 0 with a test failure.
    uint32_t login(const char* name = "alice", const char* password = "secret", testbed::WebServer* server = nullptr) {
        NORIX_SDK_LoginInfo info;
        std::memset(&info, 0, sizeof(info));
        std::strcpy(info.appUserName, "tester");
        std::strcpy(info.appType, "SDK test");
        uint32_t handle = 0;
        testbed::WebServer& w = server ? *server : web;
        // The time-out holds for the whole login (lookup, broker connection, platform login),
        // which a sanitizer build on a busy machine needs a while for.
        const int rc = NORIX_SDK_Login(&handle, "127.0.0.1", w.port(), name, password, &info, 30);
        EXPECT_EQ(rc, 0) << lastError().second;
        return rc == 0 ? handle : 0;
    }

    std::string tempPath(const std::string& name) {
        if (dir.empty()) {
            char tmpl[] = "/tmp/norix-sdk-test-XXXXXX";
            if (::mkdtemp(tmpl)) dir = tmpl;
        }
        return dir + "/" + name;
    }

    ~SdkPlatform() override {
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    std::string dir;
};

}  // namespace sdktest
