// bench-libs: NorixSdk testbed ZRQClient ZRQ Protocol PkgConfig::NATS
//
// Alarm notices per second from the testbed's alarm manager to the application's alarm
// callbacks, for 1 and for 8 subscribed users on one broker connection, with the median and
// 99th-percentile latency from the push to the callback, beside raw libnats publish-subscribe
// of the same message bodies on the same nats-server (one subscriber that parses each body and
// hands it to 1 or 8 consumers: the least work that gives the same result). Each batch pushes
// 256 notices and waits until every consumer has all of them; a notice that never arrives is
// counted as lost. Figures are the minimum and median of several repetitions; the ratios and
// the notices lost are printed at the end.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MessageProtoBufferAlarm.pb.h"
#include "Protocol/ProtoUtil.h"
#include "RateReporter.h"
#include "RawNats.h"
#include "SdkBenchPlatform.h"
#include "ZRQClient/ZRQClientManager.h"
#include "norix/norix_sdk.h"
#include "testbed/AlarmManager.h"

namespace {

constexpr int kRepetitions = 5;
constexpr int kBatch = 256;
constexpr int kGroup = 8;
constexpr auto kBatchLimit = std::chrono::seconds(10);

const char* kWorld = R"({
  "organizations": [{"id": "solo", "name": "Solo"}, {"id": "group", "name": "Group"}],
  "users": [{"name": "solo", "password": "pw", "organization": "solo"},
            {"name": "g0", "password": "pw", "organization": "group"},
            {"name": "g1", "password": "pw", "organization": "group"},
            {"name": "g2", "password": "pw", "organization": "group"},
            {"name": "g3", "password": "pw", "organization": "group"},
            {"name": "g4", "password": "pw", "organization": "group"},
            {"name": "g5", "password": "pw", "organization": "group"},
            {"name": "g6", "password": "pw", "organization": "group"},
            {"name": "g7", "password": "pw", "organization": "group"}]
})";

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The push time travels in the alarm's object text: "VDR://bench/<ns>".
const char kPrefix[] = "VDR://bench/";
uint64_t sentAt(const char* url) { return std::strtoull(url + sizeof(kPrefix) - 1, nullptr, 10); }

// One consumer: the count is released after the latency is stored, so a reader that sees the
// count sees the latencies before it.
struct Consumer {
    std::atomic<uint64_t> received{0};
    std::vector<uint32_t> latencyNs;  // written by the consumer's one thread only
    void take(uint64_t sent) {
        const uint64_t now = nowNs();
        latencyNs.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - sent, UINT32_MAX)));
        received.fetch_add(1, std::memory_order_release);
    }
};

void NORIX_CALLBACK onAlarm(uint32_t, const char* url, NORIX_SDK_AlarmInfo*, void*, void*, void* user) {
    static_cast<Consumer*>(user)->take(sentAt(url));
}

struct Platform : SdkBenchPlatform {
    std::unique_ptr<testbed::AlarmManager> alarms;
    Consumer solo;
    Consumer group[kGroup];
    natsConnection* rawPub = nullptr;
    natsConnection* rawSubConn = nullptr;
    natsSubscription* rawSub = nullptr;
    Consumer rawC[kGroup];
    std::atomic<int> rawConsumers{1};  // how many of rawC the raw subscriber serves
    std::atomic<uint64_t> lost{0};
    bool ok = false;

    Platform() {
        if (!testbed::World::parse(kWorld, world) || !startServices()) return;
        startUsers();
        alarms.reset(new testbed::AlarmManager(kit, world, *users));
        if (!startWeb()) return;
        if (NORIX_SDK_Init() != 0) return;
        if (!subscribe("solo", &solo)) return;
        for (int i = 0; i < kGroup; ++i)
            if (!subscribe("g" + std::to_string(i), &group[i])) return;
        rawPub = rawnats::connect(broker.url());
        rawSubConn = rawnats::connect(broker.url());
        if (!rawPub || !rawSubConn) return;
        if (natsConnection_Subscribe(&rawSub, rawSubConn, "bench.alarm", &Platform::onRaw, this) != NATS_OK) return;
        natsSubscription_SetPendingLimits(rawSub, 65536, 256 << 20);
        natsConnection_Flush(rawSubConn);
        ok = true;
    }

    bool subscribe(const std::string& name, Consumer* c) {
        uint32_t h = 0;
        c->latencyNs.reserve(1 << 18);
        return login(&h, name.c_str(), "pw") && NORIX_SDK_SubscribeAlarm(h, &onAlarm, c) == 0;
    }

    // The raw subscriber: parses the body as the SDK does and hands it to every consumer.
    static void onRaw(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        Platform* p = static_cast<Platform*>(closure);
        Ostrel::Kel::Protocol::AlarmMessage m;
        if (Ostrel::Kel::Protocol::parseMessage(&m, natsMsg_GetData(msg), natsMsg_GetDataLength(msg))) {
            const uint64_t sent = sentAt(m.alarmobjurl().c_str());
            const int n = p->rawConsumers.load(std::memory_order_acquire);
            for (int i = 0; i < n; ++i) p->rawC[i].take(sent);
        }
        natsMsg_Destroy(msg);
    }

    static std::string body(uint64_t ns) {
        Ostrel::Kel::Protocol::AlarmMessage m;
        m.set_usid(0);
        m.set_alarmtype(Ostrel::Kel::Protocol::Alarm_IOAlarm);
        m.set_alarmobjurl(kPrefix + std::to_string(ns));
        m.set_alarmstate(1);
        m.set_alarmtime(1465977600000ull);
        m.set_centerid(12);
        m.set_alarmcount(1);
        return Ostrel::Kel::Protocol::serializeMessage(m);
    }

    // Waits until every consumer has `target` notices; counts the missing ones as lost.
    void await(Consumer* const* consumers, int n, uint64_t target) {
        const auto deadline = std::chrono::steady_clock::now() + kBatchLimit;
        for (;;) {
            bool all = true;
            for (int i = 0; i < n; ++i) all = all && consumers[i]->received.load(std::memory_order_acquire) >= target;
            if (all) return;
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t got = consumers[i]->received.load(std::memory_order_acquire);
            if (got < target) lost += target - got;
            consumers[i]->received.store(target);  // the next batch starts from here
        }
    }

    ~Platform() {
        if (rawSub) {
            natsSubscription_Unsubscribe(rawSub);
            natsSubscription_Destroy(rawSub);
        }
        if (rawSubConn) natsConnection_Destroy(rawSubConn);
        if (rawPub) natsConnection_Destroy(rawPub);
        NORIX_SDK_Cleanup();
        stopTestbed([this] { alarms.reset(); });
    }
};

Platform* platform() {
    static Platform* p = new Platform();
    return p;
}

// Median and 99th percentile (µs) of the latencies recorded since `from` in each consumer.
void reportLatency(benchmark::State& state, Consumer* const* consumers, int n, const std::vector<size_t>& from) {
    std::vector<uint32_t> all;
    for (int i = 0; i < n; ++i)
        all.insert(all.end(), consumers[i]->latencyNs.begin() + static_cast<long>(from[i]),
                   consumers[i]->latencyNs.end());
    for (int i = 0; i < n; ++i) consumers[i]->latencyNs.clear();
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    state.counters["p50_us"] = all[all.size() / 2] / 1000.0;
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
}

void BM_RawNatsPubSub(benchmark::State& state) {
    Platform* p = platform();
    if (!p->ok) {
        state.SkipWithError("platform did not start");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    Consumer* consumers[kGroup];
    for (int i = 0; i < n; ++i) {
        consumers[i] = &p->rawC[i];
        consumers[i]->latencyNs.reserve(1 << 18);
        consumers[i]->latencyNs.clear();
    }
    p->rawConsumers.store(n, std::memory_order_release);  // the subscriber is idle between runs
    const std::vector<size_t> from(static_cast<size_t>(n), 0);
    uint64_t target = consumers[0]->received.load();
    for (int i = 1; i < n; ++i) consumers[i]->received.store(target);
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k) {
            const std::string b = Platform::body(nowNs());
            natsConnection_Publish(p->rawPub, "bench.alarm", b.data(), static_cast<int>(b.size()));
        }
        natsConnection_Flush(p->rawPub);
        target += kBatch;
        p->await(consumers, n, target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    reportLatency(state, consumers, n, from);
}

void BM_SdkAlarmCallbacks(benchmark::State& state) {
    Platform* p = platform();
    if (!p->ok) {
        state.SkipWithError("platform did not start");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const std::string organization = n == 1 ? "solo" : "group";
    Consumer* consumers[kGroup];
    std::vector<size_t> from;
    for (int i = 0; i < n; ++i) {
        consumers[i] = n == 1 ? &p->solo : &p->group[i];
        // The dispatch threads are idle between batches: what they stored is visible through
        // the counts read by await.
        from.push_back(consumers[i]->latencyNs.size());
    }
    uint64_t target = consumers[0]->received.load();
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k) {
            testbed::AlarmManager::Alarm a;
            a.type = 3;
            a.objectUrl = kPrefix + std::to_string(nowNs());
            a.timeMs = 1465977600000ull;
            a.count = 1;
            p->alarms->pushAlarm(organization, a);
        }
        target += kBatch;
        p->await(consumers, n, target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    reportLatency(state, consumers, n, from);
}

BENCHMARK(BM_RawNatsPubSub)->Arg(1)->Arg(kGroup)->MinTime(0.3)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_SdkAlarmCallbacks)->Arg(1)->Arg(kGroup)->MinTime(0.3)->Repetitions(kRepetitions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto name = [](const char* bm, int users) {
        return std::string(bm) + "/" + std::to_string(users) + "/min_time:0.300/repeats:" +
               std::to_string(kRepetitions) + "/real_time";
    };
    std::printf("\nalarm notices per second and latency from push to callback (min / median of %d runs)\n",
                kRepetitions);
    for (int users : {1, kGroup}) {
        const std::string raw = name("BM_RawNatsPubSub", users), sdk = name("BM_SdkAlarmCallbacks", users);
        const auto rr = reporter.figures(raw), sr = reporter.figures(sdk);
        const auto r50 = reporter.figures(raw, "p50_us"), s50 = reporter.figures(sdk, "p50_us");
        const auto r99 = reporter.figures(raw, "p99_us"), s99 = reporter.figures(sdk, "p99_us");
        std::printf("  %d user(s): raw NATS %.0f / %.0f per s (p50 %.0f us, p99 %.0f us); "
                    "SDK %.0f / %.0f per s (p50 %.0f us, p99 %.0f us)\n",
                    users, rr.first, rr.second, r50.second, r99.second, sr.first, sr.second, s50.second, s99.second);
        if (rr.second > 0 && sr.second > 0)
            std::printf("    SDK / raw NATS (medians): rate %.2f, p50 latency %.2f, p99 latency %.2f\n",
                        sr.second / rr.second, r50.second > 0 ? s50.second / r50.second : 0.0,
                        r99.second > 0 ? s99.second / r99.second : 0.0);
    }
    std::printf("  notices lost: %llu\n", static_cast<unsigned long long>(platform()->lost.load()));
    delete platform();
    benchmark::Shutdown();
    return 0;
}
