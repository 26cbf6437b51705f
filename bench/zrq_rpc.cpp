// bench-libs: ZRQClient ZRQ testbed Protocol PkgConfig::NATS
//
// Synchronous request round trips through ZRQClient and the platform-module kit, beside raw
// libnats request-reply on the same nats-server in the same run. Both sides use the same
// connection options (send as soon as possible, no flush timer). Prints the ratio.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <map>
#include <memory>
#include <string>

#include "Protocol/Messages.h"
#include "RawNats.h"
#include "Protocol/ProtoUtil.h"
#include "testbed/ModuleKit.h"
#include "testbed/NatsServer.h"
#include "testbed/SystemService.h"
#include "ZRQClient/ZRQClient.h"
#include "ZRQClient/ZRQClientManager.h"

namespace {

using namespace Ostrel::Kel::Public;
namespace P = Ostrel::Kel::Protocol;

struct World {
    testbed::NatsServer broker;
    testbed::SystemService system;
    testbed::ModuleKit kit;
    std::string dir;
    ZRQClientManager manager;
    std::unique_ptr<ZRQClient> rpc;
    natsConnection* rawServer = nullptr;
    natsConnection* rawClient = nullptr;
    natsSubscription* rawSub = nullptr;
    bool ok = false;

    World() {
        if (!broker.start()) return;
        testbed::SystemService::Config c;
        c.queues = {{"_sys_rpc", "rpc-key"}};
        if (!system.start(broker.url(), c) || !kit.start(broker.url())) return;
        kit.handle("NORIX_UserManager", "echo", [](const Ostrel::ZRQ::ZRQ_Message& req) {
            P::AppVersionInfo v;
            P::parseMessage(&v, req.getBody());
            return testbed::ModuleKit::okReply(req, &v);
        });
        char tmpl[] = "/tmp/norix-bench-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        const std::string file = dir + "/zrq_queue.xml";
        if (FILE* f = std::fopen(file.c_str(), "w")) {
            std::fputs(testbed::queueFileXml({{"_sys_rpc", "rpc-key"}}, {}).c_str(), f);
            std::fclose(f);
        }
        if (manager.initialize(Client_Type_Client, ZRQ_Addr(broker.url()), ZRQClientManager::StatusCallback(), 0,
                               ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), file, 0)
                .code != 0)
            return;
        rpc.reset(manager.createRPCClient());
        rawServer = rawnats::connect(broker.url());
        rawClient = rawnats::connect(broker.url());
        if (!rpc || !rawServer || !rawClient) return;
        natsConnection_Subscribe(&rawSub, rawServer, "bench.echo", &rawnats::echo, nullptr);
        natsConnection_Flush(rawServer);
        ok = true;
    }
    ~World() {
        rpc.reset();
        manager.unInitialize();
        if (rawSub) {
            natsSubscription_Unsubscribe(rawSub);
            natsSubscription_Destroy(rawSub);
        }
        if (rawClient) natsConnection_Destroy(rawClient);
        if (rawServer) natsConnection_Destroy(rawServer);
        kit.stop();
        system.stop();
        broker.stop();
        std::string cmd = dir + "/zrq_queue.xml";
        std::remove(cmd.c_str());
        ::rmdir(dir.c_str());
    }
};

World* world() {
    static World* w = new World();
    return w;
}

void BM_RawNatsRequestReply(benchmark::State& state) {
    World* w = world();
    if (!w->ok) {
        state.SkipWithError("no broker");
        return;
    }
    P::AppVersionInfo v;
    v.set_major(1);
    const std::string body = P::serializeMessage(v) + std::string(150, 'x');  // about our envelope's size
    for (auto _ : state) {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, w->rawClient, "bench.echo", body.data(), static_cast<int>(body.size()), 2000) !=
            NATS_OK) {
            state.SkipWithError("request failed");
            break;
        }
        natsMsg_Destroy(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ZRQClientSendMsg(benchmark::State& state) {
    World* w = world();
    if (!w->ok) {
        state.SkipWithError("no broker");
        return;
    }
    P::AppVersionInfo v;
    v.set_major(1);
    const MessageFilterMeta route("NORIX_UserManager", "echo", "Client_KELSDK", "echoResponse");
    for (auto _ : state) {
        ZRQ_Message* reply = nullptr;
        if (!w->rpc->sendMsg(route, &v, reply, testbed::ModuleKit::kDispatcherId, 0, 2000)) {
            state.SkipWithError("request failed");
            break;
        }
        delete reply;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawNatsRequestReply)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ZRQClientSendMsg)->MinTime(1.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double raw = 0, zrq = 0;
    for (auto& r : reporter.rates) {
        if (r.first.find("RawNats") != std::string::npos) raw = r.second;
        if (r.first.find("ZRQClient") != std::string::npos) zrq = r.second;
    }
    if (raw > 0 && zrq > 0) {
        std::printf("\nround trips per second: ZRQClient %.0f, raw NATS %.0f, ratio %.2f\n", zrq, raw, zrq / raw);
    }
    delete world();
    benchmark::Shutdown();
    return 0;
}
