// A second process for the exit-time tests: a User kept in a static object, logged in with a
// live channel running, and left for the process exit to destroy. Exits with 0 when the run
// went as planned (the exit itself must then not crash), 1 when the platform did not answer,
// 2 on bad use.
//
//   MediaDockExitHelper <mode> <broker url> <queue file>
//
// Modes:
//   global       the User and its client manager are objects at namespace scope, made before
//                main and destroyed after it returns
//   local        the same in a function-local static, made on first use
//   late-manager the function-local holder ends the client manager's session before the User
//                goes (the order a holder with its own tear-down easily gets wrong)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Base/MediaPackage.h"
#include "MediaDock/StreamTypes.h"
#include "MediaDock/User.h"
#include "ZRQClient/ZRQClientManager.h"

namespace MD = Ostrel::MediaDock;
namespace K = Ostrel::Kel::Public;

namespace {

class Counter : public MD::StreamCollection {
public:
    void streamHandler(const MD::StreamChannel*, const Ostrel::Base::MediaPackage*) override { ++records; }
    ColltionType_Type Type() override { return ColltionType_Direct; }
    std::atomic<int> records{0};
};

struct Holder {
    K::ZRQClientManager manager;
    MD::User user;
    Counter counter;
    std::unique_ptr<MD::StreamChannel> channel;
    bool uninitManagerFirst = false;
    ~Holder() {
        if (uninitManagerFirst) manager.unInitialize();
    }
};

Holder g_holder;

Holder& localHolder() {
    static Holder h;
    return h;
}

int run(Holder& h, const char* url, const char* queueFile) {
    if (h.manager
            .initialize(K::Client_Type_Client, Ostrel::ZRQ::ZRQ_Addr(url), K::ZRQClientManager::StatusCallback(), 0,
                        Ostrel::ZRQ::ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), queueFile, 0)
            .code != 0)
        return 1;
    if (h.user.init(&h.manager, MD::User::AppInfo("SDK", "key", "org1", "app-user"), MD::User::StatusCallback(), 0,
                    Ostrel::Network::IOWorker::ThreadNum(1, 2, 4))
            .code != 0)
        return 1;
    if (h.user.login(MD::User::LoginMode_Once, "alice", "secret", 3000).code != 0) return 1;
    h.channel.reset(h.user.createStreamChannel("VDR://local/dvsid=1001/camera=1", MD::StreamChannel::StreamType_Live,
                                               &h.counter, MD::StreamTransferType_Default));
    if (!h.channel || h.channel->start(MD::StreamChannel::StreamMode_Sync).code != 0) return 1;
    if (h.channel->getStream(0).code != 0) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (h.counter.records < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (h.counter.records < 5) return 1;
    std::printf("RUNNING\n");
    std::fflush(stdout);
    // Everything is left running for the exit to tear down.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    if (mode == "global") return run(g_holder, argv[2], argv[3]);
    if (mode == "local") return run(localHolder(), argv[2], argv[3]);
    if (mode == "late-manager") {
        Holder& h = localHolder();
        h.uninitManagerFirst = true;
        return run(h, argv[2], argv[3]);
    }
    return 2;
}
