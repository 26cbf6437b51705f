// bench-libs: ZRQClient ZRQ testbed Protocol PkgConfig::NATS
//
// Synchronous request round trips through ZRQClient and the platform-module kit, beside raw
// libnats request-reply on the same nats-server in the same run, with 1 and with 8 threads
// sending at once. Both sides use the same connection options (send as soon as possible, no
// flush timer) and do the same message work: the raw client builds and serializes the routed
// request and parses the reply; the raw server parses the request and its body and builds the
// same reply wrapper as the kit. Each case runs several times; the summary prints the ratio of
// the medians and of the minimums.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/Messages.h"
#include "RateReporter.h"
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

    static void echo(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
        // Same work as the kit's echo handler: parse the request and its body, build the reply.
        Ostrel::ZRQ::ZRQ_Message req;
        if (req.parseFrom(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))) {
            P::AppVersionInfo v;
            P::parseMessage(&v, req.getBody());
            std::unique_ptr<Ostrel::ZRQ::ZRQ_Message> reply(testbed::ModuleKit::okReply(req, &v));
            std::string wire;
            reply->serializeTo(wire);
            natsConnection_Publish(nc, natsMsg_GetReply(msg), wire.data(), static_cast<int>(wire.size()));
        }
        natsMsg_Destroy(msg);
    }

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
        natsConnection_Subscribe(&rawSub, rawServer, "bench.echo", &World::echo, nullptr);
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
    for (auto _ : state) {
        // What the client does per request: build the routed request, serialize it, send, wait,
        // parse the reply.
        std::unique_ptr<Ostrel::ZRQ::ZRQ_Message> req(Ostrel::ZRQ::ZRQ_Message::buildRequest());
        req->setDestDispatcherID(testbed::ModuleKit::kDispatcherId);
        req->addMetaData("_sys_DstModule", "NORIX_UserManager");
        req->addMetaData("_sys_DstMethod", "echo");
        req->addMetaData("_sys_SrcModule", "Client_KELSDK");
        req->addMetaData("_sys_SrcMethod", "echoResponse");
        const std::string body = P::serializeMessage(v);
        req->addBody(body.size(), body.data());
        std::string wire;
        req->serializeTo(wire);
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, w->rawClient, "bench.echo", wire.data(), static_cast<int>(wire.size()), 2000) !=
            NATS_OK) {
            state.SkipWithError("request failed");
            break;
        }
        Ostrel::ZRQ::ZRQ_Message answer;
        if (!answer.parseFrom(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)))) {
            natsMsg_Destroy(reply);
            state.SkipWithError("bad reply");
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

const int kRepetitions = 5;

BENCHMARK(BM_RawNatsRequestReply)->MinTime(0.5)->UseRealTime()->Threads(1)->Threads(8)->Repetitions(kRepetitions);
BENCHMARK(BM_ZRQClientSendMsg)->MinTime(0.5)->UseRealTime()->Threads(1)->Threads(8)->Repetitions(kRepetitions);

// Round trips per second of every repetition, by (raw or not, threads).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::pair<bool, int>, std::vector<double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            const bool raw = r.run_name.function_name.find("RawNats") != std::string::npos;
            rates[{raw, static_cast<int>(r.threads)}].push_back(it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = interleavedArguments(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    // The broker is a child process that dies with the thread that started it, and the threads
    // of a multi-threaded case end with the case: start everything on the main thread, whichever
    // case the interleaving runs first.
    world();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (int threads : {1, 8}) {
        const std::vector<double>& raw = reporter.rates[{true, threads}];
        const std::vector<double>& zrq = reporter.rates[{false, threads}];
        if (raw.empty() || zrq.empty()) continue;
        std::printf("%d thread(s), round trips per second (median / min of %zu runs): ZRQClient %.0f / %.0f, "
                    "raw NATS %.0f / %.0f, ratio %.2f / %.2f\n",
                    threads, zrq.size(), median(zrq), minimum(zrq), median(raw), minimum(raw),
                    median(zrq) / median(raw), minimum(zrq) / minimum(raw));
    }
    delete world();
    benchmark::Shutdown();
    return 0;
}
