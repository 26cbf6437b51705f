// The `testbed` program: the simulated platform on this machine's loopback interface, for
// trying the SDK without a platform.
//
//   testbed --world FILE [--queues FILE] [--ready FILE] [--web-port N] [--media-port N]
//
// It starts a nats-server broker with the platform's system service, the platform modules
// (user manager, alarm manager) answering from the world file, the media server and the web
// server that names the broker. Ports are free ones unless given. Once everything answers it
// prints the addresses and, with --ready, writes them to FILE ("web_port=N" lines, written
// whole or not at all). It runs until SIGTERM, SIGINT or SIGHUP, or until its parent process
// ends, and then stops everything, the broker included.
//
// The access keys of the message queues come from the SDK's queue file (--queues; default
// ../lib/zrq_queue.xml beside the program), so the broker accepts exactly the SDK it ships with.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "Base/File.h"
#include "testbed/AlarmManager.h"
#include "testbed/MediaServer.h"
#include "testbed/ModuleKit.h"
#include "testbed/NatsServer.h"
#include "testbed/SystemService.h"
#include "testbed/UserManager.h"
#include "testbed/WebServer.h"
#include "testbed/World.h"

namespace {

struct Options {
    std::string world;
    std::string queues;
    std::string ready;
    int webPort = 0;
    int mediaPort = 0;
};

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: testbed --world FILE [--queues FILE] [--ready FILE] [--web-port N] [--media-port N]\n"
                 "  --world FILE       the platform's organisations, DVSs, cameras, records and users (JSON)\n"
                 "  --queues FILE      the SDK's queue file with the queues' access keys\n"
                 "                     (default: ../lib/zrq_queue.xml beside this program)\n"
                 "  --ready FILE       written with the ports once every server answers\n"
                 "  --web-port N       the web server's port (default: a free one)\n"
                 "  --media-port N     the media server's port (default: a free one)\n");
}

bool parsePort(const char* text, int& port) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

// 0 parsed, 1 help shown, 2 bad command line.
int parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 1;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "testbed: %s needs a value\n", arg.c_str());
            return 2;
        }
        const char* value = argv[++i];
        if (arg == "--world") {
            o.world = value;
        } else if (arg == "--queues") {
            o.queues = value;
        } else if (arg == "--ready") {
            o.ready = value;
        } else if (arg == "--web-port" || arg == "--media-port") {
            if (!parsePort(value, arg == "--web-port" ? o.webPort : o.mediaPort)) {
                std::fprintf(stderr, "testbed: %s: not a port: %s\n", arg.c_str(), value);
                return 2;
            }
        } else {
            std::fprintf(stderr, "testbed: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (o.world.empty()) {
        std::fprintf(stderr, "testbed: --world is required\n");
        usage(stderr);
        return 2;
    }
    return 0;
}

// Every queue of the queue file (system and user queues) with its access key.
bool readQueues(const std::string& path, std::map<std::string, std::string>& queues, std::string& error) {
    TiXmlDocument doc;
    if (!doc.LoadFile(path.c_str())) {
        error = "cannot read the queue file " + path + ": " + doc.ErrorDesc();
        return false;
    }
    const TiXmlElement* root = doc.RootElement();
    if (!root || std::strcmp(root->Value(), "ZRQ") != 0) {
        error = "the queue file " + path + " has no ZRQ element";
        return false;
    }
    for (const char* group : {"SystemQueues", "UserQueues"}) {
        const TiXmlElement* g = root->FirstChildElement(group);
        for (const TiXmlElement* q = g ? g->FirstChildElement("Queue") : nullptr; q;
             q = q->NextSiblingElement("Queue")) {
            const char* name = q->Attribute("name");
            const char* key = q->Attribute("accessKey");
            if (!name || !*name || !key) {
                error = "the queue file " + path + " has a queue without name or access key";
                return false;
            }
            queues[name] = key;
        }
    }
    if (queues.empty()) {
        error = "the queue file " + path + " names no queue";
        return false;
    }
    return true;
}

// Writes the ports to `path` through a temporary file, so a reader sees all of them or none.
bool writeReady(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        out.flush();
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int parsed = parseOptions(argc, argv, o);
    if (parsed != 0) return parsed == 1 ? 0 : 2;

    // The signals that end the program are taken by sigwait below; blocked before any server
    // starts a thread, so none of those threads takes them. The parent's end counts as SIGTERM.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) {
        std::fprintf(stderr, "testbed: the process that started it has ended already\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("NORIX_ZRQ_QUIET", "1", 0);

    testbed::World world;
    std::string error;
    if (!testbed::World::load(o.world, world, &error)) {
        std::fprintf(stderr, "testbed: %s: %s\n", o.world.c_str(), error.c_str());
        return 1;
    }
    if (o.queues.empty()) o.queues = Ostrel::Base::File::executableFolder() + "/../lib/zrq_queue.xml";
    testbed::SystemService::Config config;
    config.centreId = world.centre;
    if (!readQueues(o.queues, config.queues, error)) {
        std::fprintf(stderr, "testbed: %s\n", error.c_str());
        return 1;
    }

    testbed::NatsServer broker;
    testbed::SystemService system;
    testbed::ModuleKit kit;
    testbed::MediaServer media;
    testbed::WebServer web;
    if (!broker.start()) {
        std::fprintf(stderr, "testbed: the broker (nats-server) did not start\n");
        return 1;
    }
    if (!system.start(broker.url(), config) || !kit.start(broker.url())) {
        std::fprintf(stderr, "testbed: the platform modules could not connect to the broker\n");
        return 1;
    }
    if (!media.start(static_cast<uint16_t>(o.mediaPort))) {
        std::fprintf(stderr, "testbed: the media server cannot listen on port %d\n", o.mediaPort);
        return 1;
    }
    std::unique_ptr<testbed::UserManager> users(new testbed::UserManager(kit, media, world));
    std::unique_ptr<testbed::AlarmManager> alarms(new testbed::AlarmManager(kit, world, *users));
    if (!web.start(o.webPort)) {
        std::fprintf(stderr, "testbed: the web server cannot listen on port %d\n", o.webPort);
        return 1;
    }
    web.setBroker("127.0.0.1", broker.port());

    const std::string ports = "web_port=" + std::to_string(web.port()) + "\nbroker_port=" +
                              std::to_string(broker.port()) + "\nmedia_port=" + std::to_string(media.port()) + "\n";
    std::printf("testbed: world %s: %zu organisations, %zu DVSs, %zu cameras, %zu records, %zu users\n",
                o.world.c_str(), world.organizations.size(), world.dvss.size(), world.cameras.size(),
                world.records.size(), world.users.size());
    std::printf("testbed: web server %s\ntestbed: broker %s\ntestbed: media server 127.0.0.1:%d\n",
                web.url().c_str(), broker.url().c_str(), media.port());
    if (!o.ready.empty() && !writeReady(o.ready, ports)) {
        std::fprintf(stderr, "testbed: cannot write %s\n", o.ready.c_str());
        return 1;
    }
    std::printf("testbed: ready\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::printf("testbed: stopping (%s)\n", strsignal(signal));
    std::fflush(stdout);
    web.stop();
    alarms.reset();
    users.reset();
    media.stop();
    kit.stop();
    system.stop();
    broker.stop();
    return 0;
}
