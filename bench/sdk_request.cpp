// bench-libs: NorixSdk testbed ZRQClient ZRQ Protocol PkgConfig::NATS
//
// NORIX_SDK_GetDvsState round trips per second through the whole SDK (export frame, user
// lookup, request, the testbed's user manager module, reply copy) with 1 and 8 caller threads,
// beside raw libnats request-reply on the same nats-server with the same connection options
// (send as soon as possible) doing the same work: the caller looks its user up in a handle
// table (a map under a lock, the entry copied out as a counted reference), builds and
// serialises the platform's GetDvsStateRequest, and parses the reply wrapper and the
// GetDvsStateResponse in it; the responder parses the request, finds the DVS in the world and
// serialises the wrapped answer. Then the SDK again while logins to a broker that never answers
// are pending. The repetitions of all cases are interleaved; each figure is the minimum and
// median of them; the ratios are printed at the end, with RATIO lines.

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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessageProtoBufferDevctrl.pb.h"
#include "MessageProtoBufferPublicDefine.pb.h"
#include "Protocol/ProtoUtil.h"
#include "RateReporter.h"
#include "RawNats.h"
#include "ZRQClient/ZRQClientManager.h"
#include "SdkBenchPlatform.h"
#include "norix/norix_sdk.h"

namespace {

namespace P = Ostrel::Kel::Protocol;

// The raw caller's user: what the SDK's handle table gives a request.
struct RawUser {
    uint64_t session = 0;
    uint32_t centre = 0;
};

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
    std::mutex rawUsersLock;
    std::map<uint32_t, std::shared_ptr<RawUser>> rawUsers;  // by handle, as the SDK's table
    uint32_t rawHandle = 0;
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
        natsConnection_Subscribe(&rawSub, rawServer, "bench.dvsstate", &Platform::rawServe, this);
        natsConnection_Flush(rawServer);
        for (uint32_t h = 1; h <= 16; ++h) {  // a table of a few users, as the SDK's
            auto u = std::make_shared<RawUser>();
            u->session = 1000 + h;
            u->centre = world.centre;
            rawUsers[h] = u;
        }
        rawHandle = 7;
        ok = true;
    }

    // The raw responder: the testbed module's work for "getDvsState", without its envelope.
    static void rawServe(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
        const Platform* p = static_cast<const Platform*>(closure);
        P::GetDvsStateRequest req;
        P::MessageProtoBufferResponse wrap;
        const testbed::World::Dvs* d = nullptr;
        if (P::parseMessage(&req, natsMsg_GetData(msg), size_t(natsMsg_GetDataLength(msg))) &&
            req.zrqid() == p->world.centre)
            d = p->world.findDvs(req.dvsid());
        if (d) {
            P::GetDvsStateResponse resp;
            resp.set_online(d->online ? 1 : 0);
            wrap.set_result(true);
            wrap.set_response(P::serializeMessage(resp));
        } else {
            wrap.set_result(false);
            wrap.set_errorcode(-208);
        }
        const std::string out = P::serializeMessage(wrap);
        natsConnection_Publish(nc, natsMsg_GetReply(msg), out.data(), static_cast<int>(out.size()));
        natsMsg_Destroy(msg);
    }

    // The raw caller's round trip; false when it failed.
    bool rawGetDvsState(uint32_t handle, int* online) {
        std::shared_ptr<RawUser> user;
        {
            std::lock_guard<std::mutex> lk(rawUsersLock);
            auto it = rawUsers.find(handle);
            if (it == rawUsers.end()) return false;
            user = it->second;
        }
        P::GetDvsStateRequest req;
        req.set_userid(user->session);
        req.set_zrqid(user->centre);
        req.set_dvsid(1001);
        const std::string body = P::serializeMessage(req);
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, rawClient, "bench.dvsstate", body.data(), static_cast<int>(body.size()),
                                   5000) != NATS_OK)
            return false;
        P::MessageProtoBufferResponse wrap;
        P::GetDvsStateResponse resp;
        const bool ok = P::parseMessage(&wrap, natsMsg_GetData(reply), size_t(natsMsg_GetDataLength(reply))) &&
                        wrap.result() && P::parseMessage(&resp, wrap.response());
        natsMsg_Destroy(reply);
        if (ok) *online = int(resp.online());
        return ok;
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
    for (auto _ : state) {
        int online = 0;
        if (!p->rawGetDvsState(p->rawHandle, &online)) {
            state.SkipWithError("request failed");
            break;
        }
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
    std::vector<char*> args = interleavedArguments(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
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
    for (int threads : {1, 8}) {
        const auto raw = reporter.figures(name("BM_RawNatsRequestReply", threads));
        const auto sdk = reporter.figures(name("BM_SdkGetDvsState", threads));
        const auto busy = reporter.figures(name("BM_SdkGetDvsStateDuringPendingLogin", threads));
        if (raw.second > 0 && sdk.second > 0)
            std::printf("RATIO sdk_request_vs_raw_%dthreads %.3f\n", threads, sdk.second / raw.second);
        if (sdk.second > 0 && busy.second > 0)
            std::printf("RATIO sdk_request_pending_login_vs_idle_%dthreads %.3f\n", threads, busy.second / sdk.second);
    }
    delete platform();
    benchmark::Shutdown();
    return 0;
}
