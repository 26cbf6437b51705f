#pragma once

// The simulated platform in one piece, for suites and benchmarks that run a client against it:
// the world, a real nats-server, the system service, the platform-module kit (dispatcher 8888),
// the media server, the "NORIX_UserManager" module over the world and the web server that names
// the broker. Each user starts the pieces it needs, in this order:
//
//   startBroker(queues)  the nats-server and the system service with these queues
//   startKit()           the module kit
//   startMedia()         the media server
//   startUsers()         the user manager over `world` (after the kit and the media server)
//   startWeb()           the web server, told where the broker is
//
// stop() (or the destructor) stops whatever was started, in the reverse order.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "testbed/MediaServer.h"
#include "testbed/ModuleKit.h"
#include "testbed/NatsServer.h"
#include "testbed/SystemService.h"
#include "testbed/UserManager.h"
#include "testbed/WebServer.h"
#include "testbed/World.h"

namespace testbed {

class Platform {
public:
    Platform() = default;
    ~Platform() { stop(); }
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // The queues and access keys of the queue file installed beside the SDK.
    static std::map<std::string, std::string> sdkQueues() {
        return {{"_sys_rpc", "norix-rpc"}, {"NORIX_Alarm", "norix-alarm"}, {"NORIX_Status", "norix-status"}};
    }

    // The broker and the system service serving these queues.
    bool startBroker(const std::map<std::string, std::string>& queues, unsigned centreId = 12) {
        if (!broker.start()) return false;
        SystemService::Config c;
        c.centreId = centreId;
        c.queues = queues;
        return system.start(broker.url(), c);
    }
    bool startKit() { return kit.start(broker.url()); }
    bool startMedia() { return media.start(); }
    void startUsers() { userManager.reset(new UserManager(kit, media, world)); }
    bool startWeb() {
        if (!web.start()) return false;
        web.setBroker("127.0.0.1", broker.port());
        return true;
    }
    // startBroker(sdkQueues()), startKit() and startMedia(); false at the first that fails.
    bool startSdkServices() { return startBroker(sdkQueues()) && startKit() && startMedia(); }

    // Stops the web server, the user manager, the media server, the module kit, the system
    // service and the broker (each only when it runs).
    void stop() {
        web.stop();
        userManager.reset();
        media.stop();
        kit.stop();
        system.stop();
        broker.stop();
    }

    // Forgets what the servers remember of past cycles (the media server's reports and plans of
    // closed links, the user manager's stopped streams, request log and sessions), so that a long run in
    // one process does not keep a record of every cycle it made. Between cycles, while no client
    // is logged in.
    void forgetPastCycles() {
        media.forgetClosedLinks();
        if (userManager) {
            userManager->forgetStoppedStreams();
            userManager->forgetRequestLog();
            userManager->forgetSessions();
        }
    }

    World world;
    NatsServer broker;
    SystemService system;
    ModuleKit kit;
    MediaServer media;
    std::unique_ptr<UserManager> userManager;
    WebServer web;
};

}  // namespace testbed
