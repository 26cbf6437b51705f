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

#include "norix/norix_sdk.h"
#include "testbed/Platform.h"
#include "testbed/XServer.h"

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
