// bench-libs: NorixSdk testbed ZRQClient ZRQ Protocol PkgConfig::NATS
//
// NORIX_SDK_GetDvsState round trips per second through the whole SDK (export frame, user
// lookup, request, the testbed's user manager module, reply copy) with 1 and 8 caller threads,
// beside raw libnats request-reply on the same nats-server with the same connection options
// (send as soon as possible), then the SDK again while logins to a broker that never answers
// are pending. Each figure is the minimum and median of several repetitions; the ratios are
// printed at the end.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RateReporter.h"
#include "RawNats.h"
#include "ZRQClient/ZRQClientManager.h"
#include "SdkBenchPlatform.h"
#include "norix/norix_sdk.h"

namespace {

const char* kWorld = R"({
  "dvss": [{"id": 1001, "name": "Gate", "address": "127.0.0.1"}],
  "users": [{"name": "alice", "password": "secret"}, {"name": "bob", "password": "pw"}]
})";

struct Platform : SdkBenchPlatform {
    testbed::WebServer silentWeb;
    int silentFd = -1;
    uint32_t handle = 0;
    natsConnection* rawServer = nullptr;
    natsConnection* rawClient = nullptr;
    natsSubscription* rawSub = nullptr;
    std::atomic<bool> stopPending{false};
    std::atomic<int> pendingLogins{0};
    std::thread pending;
    bool ok = false;

    Platform() {
        if (!testbed::World::parse(kWorld, world) || !startServices()) return;
        startUsers();
        if (!startWeb() || !silentWeb.start()) return;
        // A "broker" that accepts connections and never answers: a login to it waits for the
        // connect time-out.
        silentFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(silentFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(silentFd, 64) != 0 ||
            ::getsockname(silentFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        silentWeb.setBroker("127.0.0.1", ntohs(a.sin_port));
        Ostrel::Kel::Public::ZRQClientTimings t;
        t.connectTimeoutMs = 4000;
        Ostrel::Kel::Public::setZRQClientTimingsForTests(t);
        if (NORIX_SDK_Init() != 0 || !login(&handle, "alice", "secret")) return;
        rawServer = rawnats::connect(broker.url());
        rawClient = rawnats::connect(broker.url());
        if (!rawServer || !rawClient) return;
        natsConnection_Subscribe(&rawSub, rawServer, "bench.echo", &rawnats::echo, nullptr);
        natsConnection_Flush(rawServer);
        ok = true;
    }

    // Keeps a login to the silent broker pending from now on.
    void startPendingLogins() {
        if (pending.joinable()) return;
        pending = std::thread([this] {
            while (!stopPending) {
                uint32_t h = 0;
                NORIX_SDK_LoginInfo info{};
                ++pendingLogins;
                NORIX_SDK_Login(&h, "127.0.0.1", silentWeb.port(), "bob", "pw", &info, 10);
            }
        });
        // Wait until the lookup is done and the connection attempt runs.
        while (silentWeb.totalRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    ~Platform() {
        stopPending = true;
        if (pending.joinable()) pending.join();
        if (rawSub) {
            natsSubscription_Unsubscribe(rawSub);
            natsSubscription_Destroy(rawSub);
        }
        if (rawClient) natsConnection_Destroy(rawClient);
        if (rawServer) natsConnection_Destroy(rawServer);
        NORIX_SDK_Cleanup();
        if (silentFd >= 0) ::close(silentFd);
        stopTestbed([this] { silentWeb.stop(); });
    }
};

Platform* platform() {
    static Platform* p = new Platform();
    return p;
}

void BM_RawNatsRequestReply(benchmark::State& state) {
    Platform* p = platform();
    if (!p->ok) {
        state.SkipWithError("no platform");
        return;
    }
    const std::string body(180, 'x');  // about the size of the SDK's request envelope
    for (auto _ : state) {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, p->rawClient, "bench.echo", body.data(), static_cast<int>(body.size()),
                                   5000) != NATS_OK) {
            state.SkipWithError("request failed");
            break;
        }
        natsMsg_Destroy(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

void sdkRoundTrips(benchmark::State& state) {
    Platform* p = platform();
    if (!p->ok) {
        state.SkipWithError("no platform");
        return;
    }
    for (auto _ : state) {
        int online = 0;
        if (NORIX_SDK_GetDvsState(p->handle, 12, 1001, &online) != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SdkGetDvsState(benchmark::State& state) { sdkRoundTrips(state); }

void BM_SdkGetDvsStateDuringPendingLogin(benchmark::State& state) {
    if (state.thread_index() == 0) platform()->startPendingLogins();
    sdkRoundTrips(state);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_RawNatsRequestReply)->Threads(1)->Threads(8)->MinTime(0.3)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_SdkGetDvsState)->Threads(1)->Threads(8)->MinTime(0.3)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_SdkGetDvsStateDuringPendingLogin)
    ->Threads(1)
    ->Threads(8)
    ->MinTime(0.3)
    ->Repetitions(kRepetitions)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The broker is a child process that dies with the thread that started it, and the threads
    // of a multi-threaded case end with the case: start the platform on the main thread.
    platform();
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto name = [](const char* bm, int threads) {
        return std::string(bm) + "/min_time:0.300/repeats:" + std::to_string(kRepetitions) + "/real_time/threads:" +
               std::to_string(threads);
    };
    std::printf("\nround trips per second (min / median of %d runs)\n", kRepetitions);
    for (int threads : {1, 8}) {
        const auto raw = reporter.figures(name("BM_RawNatsRequestReply", threads));
        const auto sdk = reporter.figures(name("BM_SdkGetDvsState", threads));
        const auto busy = reporter.figures(name("BM_SdkGetDvsStateDuringPendingLogin", threads));
        std::printf("  %d thread(s): raw NATS %.0f / %.0f, SDK %.0f / %.0f, SDK during a pending login %.0f / %.0f\n",
                    threads, raw.first, raw.second, sdk.first, sdk.second, busy.first, busy.second);
        if (raw.second > 0 && sdk.second > 0)
            std::printf("    SDK / raw NATS (medians) %.2f; pending login / SDK %.2f\n", sdk.second / raw.second,
                        busy.second / sdk.second);
    }
    const auto one = reporter.figures(name("BM_SdkGetDvsState", 1));
    const auto eight = reporter.figures(name("BM_SdkGetDvsState", 8));
    if (one.second > 0) std::printf("  SDK 8 threads / 1 thread (medians) %.2f\n", eight.second / one.second);
    std::printf("  logins started against the silent broker: %d\n", platform()->pendingLogins.load());
    delete platform();
    benchmark::Shutdown();
    return 0;
}
