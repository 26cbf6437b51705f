#pragma once

// The testbed core that the SDK benchmarks run against: a world, a nats-server, the system
// service with the SDK's queues, the module kit, the media server, the user manager and the web
// server that points logins at the broker. A benchmark fills `world`, then calls the steps in
// order, adding its own pieces between them:
//
//   startServices()  broker, system service, module kit, media server
//   startUsers()     the user manager over the world
//   startWeb()       the web server, told where the broker is
//   login(...)       one SDK login through the web server (after NORIX_SDK_Init)
//
// and, when it stops them explicitly, stopTestbed() in its destructor after its own clean-up.
// Otherwise the testbed stops itself when it is destroyed.

#include <cstdlib>
#include <memory>
#include <string>

#include "norix/norix_sdk.h"
#include "testbed/Platform.h"
#include "testbed/XServer.h"

// The world of the one-camera benchmarks: centre 12, DVS 1001 with its camera 1 (kOneCamera),
// and the user alice.
inline constexpr const char* kOneCameraWorld = R"({
  "centre": 12,
  "organizations": [{"id": "hq", "name": "Head office", "code": 100}],
  "dvss": [{"id": 1001, "name": "Gate", "organization": "hq", "address": "127.0.0.1"}],
  "cameras": [{"id": 1, "dvs": 1001, "name": "Gate 1", "url": "VDR://local/dvsid=1001/camera=1"}],
  "users": [{"name": "alice", "password": "secret", "organization": "hq"}]
})";
inline constexpr const char* kOneCamera = "VDR://local/dvsid=1001/camera=1";
// The same world with one four-minute record of the camera of `frames` frames, and its address.
inline std::string oneCameraWorldWithRecord(int frames) {
    return R"({
  "centre": 12,
  "organizations": [{"id": "hq", "name": "Head office", "code": 100}],
  "dvss": [{"id": 1001, "name": "Gate", "organization": "hq", "address": "127.0.0.1"}],
  "cameras": [{"id": 1, "dvs": 1001, "name": "Gate 1", "url": "VDR://local/dvsid=1001/camera=1"}],
  "records": [{"camera": 1, "start": "20160615T080000Z", "stop": "20160615T080400Z", "frames": )" +
           std::to_string(frames) + R"(}],
  "users": [{"name": "alice", "password": "secret", "organization": "hq"}]
})";
}
inline constexpr const char* kOneCameraRecord =
    "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T080400Z";

struct SdkBenchPlatform : testbed::Platform {
    // The user manager, under the name the benchmarks use.
    std::unique_ptr<testbed::UserManager>& users = userManager;

    // Quiets the ZRQ client's log (unless set otherwise), starts the broker, the system service
    // with the SDK's queues, the module kit and the media server; false at the first that fails.
    bool startServices() {
        ::setenv("NORIX_ZRQ_QUIET", "1", 0);
        return startSdkServices();
    }

    // One SDK login through the web server; true when it succeeded.
    bool login(uint32_t* handle, const char* name, const char* password) {
        NORIX_SDK_LoginInfo info{};
        return NORIX_SDK_Login(handle, "127.0.0.1", web.port(), name, password, &info, 10) == 0;
    }

    // After startUsers (and what the benchmark adds there): the web server, NORIX_SDK_Init and
    // alice's login. Null when all went well, else what failed.
    const char* startSdkAsAlice(uint32_t* user) {
        if (!startWeb()) return "web server";
        if (NORIX_SDK_Init() != 0) return "NORIX_SDK_Init";
        if (!login(user, "alice", "secret")) return "login";
        return nullptr;
    }

    // Stops the web server, then what `afterWeb` stops (the benchmark's own servers and
    // modules), then the user manager, the media server, the module kit, the system service and
    // the broker.
    template <typename AfterWeb>
    void stopTestbed(AfterWeb afterWeb) {
        web.stop();
        afterWeb();
        stop();
    }
    void stopTestbed() { stop(); }
};

// A benchmark's platform P (with a start()), made and started on first use and never destroyed:
// the SDK's threads may still reach it while the process exits.
template <class P>
P& startedOnce() {
    static P* p = [] {
        auto* q = new P;
        q->start();
        return q;
    }();
    return *p;
}

// For benchmarks that play through the worker: an Xvfb of width x height named by DISPLAY, the
// null sound sink, and the build's decoder tree and worker program unless the environment
// names others. False when the X server does not come up.
inline bool startPlayerEnvironment(testbed::XServer& x, int width, int height, const char* decoderTree,
                                   const char* worker) {
    if (!x.start(width, height)) return false;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("NORIX_AUDIO_SINK", "null", 1);
    ::setenv("NORIX_DECODER_DIR", decoderTree, 0);
    ::setenv("NORIX_PLAYWORKER", worker, 0);
    return true;
}
