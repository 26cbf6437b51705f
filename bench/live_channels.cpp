// bench-libs: MediaDock testbed ZRS ZRQClient Network Base Protocol
//
// Live media through the stream acquisition layer: the testbed media server streams real
// H.264 as fast as the link takes, and a live channel (start request through the stream pool,
// media session, state monitor) hands each record to its collection. Beside it, the baseline:
// a bare media session on the same server, same content, records counted in its callback.
// Prints records per second of both and the ratio (channel / bare session).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Base/MediaPackage.h"
#include "MediaDock/StreamTypes.h"
#include "MediaDock/User.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Protocol/ProtoUtil.h"
#include "ZRQClient/ZRQClientManager.h"
#include "ZRS/ZRS_Session.h"
#include "testbed/MediaServer.h"
#include "testbed/ModuleKit.h"
#include "testbed/NatsServer.h"
#include "testbed/SystemService.h"
#include "testbed/UserManager.h"
#include "testbed/World.h"

namespace MD = Ostrel::MediaDock;
namespace K = Ostrel::Kel::Public;

namespace {

const char* kUrl = "VDR://local/dvsid=1/camera=1";
const uint64_t kRecordsPerIteration = 2000;

bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Counter : public MD::StreamCollection {
public:
    void streamHandler(const MD::StreamChannel*, const Ostrel::Base::MediaPackage*) override { ++records; }
    void statusHandler(const MD::StreamChannel*, const MD::StreamState& s) override {
        if (s.streamState() == MD::StreamState::StreamState_Connected) connected = true;
    }
    std::atomic<uint64_t> records{0};
    std::atomic<bool> connected{false};
};

// The simulated platform with one camera, served as fast as the link takes.
struct Platform {
    testbed::NatsServer broker;
    testbed::SystemService system;
    testbed::ModuleKit kit;
    testbed::MediaServer media;
    testbed::World world;
    std::unique_ptr<testbed::UserManager> userManager;
    K::ZRQClientManager manager;
    MD::User user;
    std::string dir;
    testbed::SessionPlan plan;
    bool ready = false;

    Platform() {
        setenv("NORIX_ZRQ_QUIET", "1", 0);
        char tmpl[] = "/tmp/bench-live-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        std::ofstream(dir + "/zrq_queue.xml") << testbed::queueFileXml({{"_sys_rpc", "k"}}, {});
        if (!testbed::World::parse(R"({"cameras": [{"id": 1, "url": "VDR://local/dvsid=1/camera=1"}],
                                      "users": [{"name": "bench", "password": "bench"}]})",
                                   world))
            return;
        if (!broker.start()) return;
        testbed::SystemService::Config c;
        c.queues = {{"_sys_rpc", "k"}};
        if (!system.start(broker.url(), c) || !kit.start(broker.url()) || !media.start()) return;
        auto content = std::make_shared<testbed::StreamContent>();
        if (!testbed::StreamContent::makeH264(*content, 100, 25, 320, 240)) return;
        plan.kind = testbed::SessionPlan::Live;
        plan.loop = true;
        plan.pace = 0;
        plan.content = content;
        userManager.reset(new testbed::UserManager(kit, media, world));
        userManager->setPlan("startLiveStream", plan);
        if (manager.initialize(K::Client_Type_Client, Ostrel::ZRQ::ZRQ_Addr(broker.url()), K::ZRQClientManager::StatusCallback(),
                               0, Ostrel::ZRQ::ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), dir + "/zrq_queue.xml", 0)
                .code != 0)
            return;
        if (user.init(&manager, MD::User::AppInfo(), MD::User::StatusCallback(), 0,
                      Ostrel::Network::IOWorker::ThreadNum(1, 2, 4))
                .code != 0)
            return;
        ready = user.login(MD::User::LoginMode_Once, "bench", "bench", 5000).code == 0;
    }
    ~Platform() {
        user.logout();
        manager.unInitialize();
        userManager.reset();
        media.stop();
        kit.stop();
        system.stop();
        broker.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Made on first use and torn down in main, before the libraries' singletons go.
Platform* g_platform = nullptr;
Platform& platform() {
    if (!g_platform) g_platform = new Platform();
    return *g_platform;
}

void BM_LiveChannel(benchmark::State& state) {
    Platform& p = platform();
    if (!p.ready) {
        state.SkipWithError("the testbed platform did not start");
        return;
    }
    Counter counter;
    std::unique_ptr<MD::StreamChannel> channel(
        p.user.createStreamChannel(kUrl, MD::StreamChannel::StreamType_Live, &counter, MD::StreamTransferType_Default));
    if (channel->start(MD::StreamChannel::StreamMode_Sync).code != 0 ||
        !waitFor([&] { return counter.connected.load(); }, 10000) || channel->getStream(0).code != 0) {
        state.SkipWithError("the live channel did not start");
        return;
    }
    uint64_t total = 0;
    for (auto _ : state) {
        const uint64_t target = counter.records + kRecordsPerIteration;
        if (!waitFor([&] { return counter.records >= target; }, 20000)) {
            state.SkipWithError("the stream stalled");
            break;
        }
        total += kRecordsPerIteration;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    channel->stop();
}

void BM_BareSession(benchmark::State& state) {
    Platform& p = platform();
    if (!p.ready) {
        state.SkipWithError("the testbed platform did not start");
        return;
    }
    static int run = 0;
    Ostrel::ZRS::SessionInfo info;
    info.url = kUrl;
    info.mode = Ostrel::ZRS::ZRSConnectionMode_Connect;
    info.address = p.media.host();
    info.port = p.media.port();
    info.sessionId = "bench-bare-" + std::to_string(++run);
    info.streamType = 1;
    p.media.setPlan(info.sessionId, p.plan);
    std::atomic<uint64_t> records{0};
    std::atomic<bool> connected{false};
    Ostrel::Base::shared_ptr<Ostrel::ZRS::ZRS_Session> session;
    Ostrel::ZRS::ZRS_SessionManager* manager = p.user.sessionManager();
    if (manager->creatSession(session, info).code != 0 || !session) {
        state.SkipWithError("no media session");
        return;
    }
    session->setStatusCallback(Ostrel::ZRS::ZRSStatusCallback(
        [&](Ostrel::ZRS::ZRS_Session*, const std::string&, Ostrel::ZRS::ZRSConnectionStatus s, const std::string&) {
            if (s == Ostrel::ZRS::ZRSConnectionStatus_Connected) connected = true;
        }));
    session->setStreamCallback(
        Ostrel::ZRS::ZRSStreamCallback([&](Ostrel::ZRS::ZRS_Session*, const Ostrel::Base::MediaPackage*) { ++records; }));
    Ostrel::Kel::Protocol::ZRSPlayRequest play;
    play.set_streamsize(0);
    const std::string body = Ostrel::Kel::Protocol::serializeMessage(play);
    if (!waitFor([&] { return connected.load(); }, 10000) ||
        !session->sendCommand(Ostrel::ZRS::ZRSCmd_Play, body.data(), static_cast<int>(body.size()))) {
        state.SkipWithError("the bare session did not connect");
    } else {
        uint64_t total = 0;
        for (auto _ : state) {
            const uint64_t target = records + kRecordsPerIteration;
            if (!waitFor([&] { return records >= target; }, 20000)) {
                state.SkipWithError("the stream stalled");
                break;
            }
            total += kRecordsPerIteration;
        }
        state.SetItemsProcessed(static_cast<int64_t>(total));
    }
    session->setStatusCallback(Ostrel::ZRS::ZRSStatusCallback());
    session->setStreamCallback(Ostrel::ZRS::ZRSStreamCallback());
    manager->destorySession(session);
}

BENCHMARK(BM_LiveChannel)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareSession)->UseRealTime()->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    delete g_platform;
    g_platform = nullptr;
    double channel = 0, bare = 0;
    for (const auto& r : reporter.rates) {
        if (r.first.rfind("BM_LiveChannel", 0) == 0) channel = r.second;
        if (r.first.rfind("BM_BareSession", 0) == 0) bare = r.second;
    }
    std::printf("\nlive channel %.0f records/s, bare media session %.0f records/s, ratio %.2f\n", channel, bare,
                bare > 0 ? channel / bare : 0.0);
    benchmark::Shutdown();
    return 0;
}
