// bench-libs: NorixSdk testbed ZRQClient ZRQ Protocol PkgConfig::NATS
//
// Alarm notices per second from the testbed's alarm manager to the application's alarm
// callbacks, for 1 and for 8 subscribed users on one broker connection, with the median and
// 99th-percentile latency from the push to the callback, beside a raw libnats client doing the
// same work on the same route: the notices come from the same alarm manager on the same
// nats-server queue (the raw users belong to organisations of their own), one subscription
// reads the queue's fan-out, takes the notice's envelope apart, keeps those of its users'
// alarm flags, parses the alarm once, and hands it to each user of those flags through that
// user's own queue and delivery thread, which fills the application's alarm record and calls
// the callback, as the SDK gives every user a dispatch thread. Each batch pushes 256 notices
// and waits until every consumer has all of them; a notice that never arrives is counted as
// lost. The repetitions of all cases are interleaved; figures are the minimum and median of
// them; the ratios, RATIO lines and the notices lost are printed at the end.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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
#include "ZRQ/ZRQ.h"
#include "ZRQClient/ZRQClientManager.h"
#include "norix/norix_sdk.h"
#include "testbed/AlarmManager.h"

namespace {

constexpr int kRepetitions = 5;
constexpr int kBatch = 256;
constexpr int kGroup = 8;
constexpr auto kBatchLimit = std::chrono::seconds(10);

const char* kWorld = R"({
  "organizations": [{"id": "solo", "name": "Solo"}, {"id": "group", "name": "Group"},
                    {"id": "rawsolo", "name": "Raw solo"}, {"id": "rawgroup", "name": "Raw group"}],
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

// One alarm as a raw user's queue keeps it.
struct RawAlarm {
    std::string objectUrl;
    uint32_t type = 0, state = 0, count = 0;
    uint64_t timeMs = 0;
};

// A raw user: its queue and its delivery thread, which fills the application's record and calls
// the callback, as the SDK's dispatch thread of a user does.
class RawUser {
public:
    RawUser(uint32_t handle, Consumer* consumer) : m_handle(handle), m_consumer(consumer) {
        m_thread = std::thread([this] { run(); });
    }
    ~RawUser() {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    // The thread is woken only when its queue was empty: a busy thread takes what came
    // meanwhile without a wake-up.
    void push(const RawAlarm& a) {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            wasEmpty = m_queue.empty() && !m_busy;
            m_queue.push_back(a);
        }
        if (wasEmpty) m_wake.notify_one();
    }

private:
    void run() {
        std::deque<RawAlarm> taken;
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(m_lock);
                m_busy = false;
                m_wake.wait(lk, [&] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;
                taken.swap(m_queue);  // everything that came, in one take
                m_busy = true;
            }
            for (const RawAlarm& a : taken) deliver(a);
            taken.clear();
        }
    }

    void deliver(const RawAlarm& a) {
        {
            NORIX_SDK_AlarmInfo info;
            std::memset(&info, 0, sizeof(info));
            info.alarmType = a.type;
            info.alarmState = a.state;
            info.alarmCount = a.count;
            const time_t seconds = static_cast<time_t>(a.timeMs / 1000);
            struct tm local;
            if (localtime_r(&seconds, &local)) {
                info.alarmTime.year = uint32_t(local.tm_year + 1900);
                info.alarmTime.month = uint32_t(local.tm_mon + 1);
                info.alarmTime.day = uint32_t(local.tm_mday);
                info.alarmTime.weekday = uint32_t(local.tm_wday);
                info.alarmTime.hour = uint32_t(local.tm_hour);
                info.alarmTime.minute = uint32_t(local.tm_min);
                info.alarmTime.second = uint32_t(local.tm_sec);
                info.alarmTime.zone = uint32_t(local.tm_gmtoff / 60);
            }
            std::snprintf(info.alarmObjectUrl, sizeof(info.alarmObjectUrl), "%s", a.objectUrl.c_str());
            onAlarm(m_handle, a.objectUrl.c_str(), &info, nullptr, nullptr, m_consumer);
        }
    }

    const uint32_t m_handle;
    Consumer* const m_consumer;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<RawAlarm> m_queue;
    bool m_stop = false;
    bool m_busy = false;  // the thread is delivering: no wake-up needed
    std::thread m_thread;
};

struct Platform : SdkBenchPlatform {
    std::unique_ptr<testbed::AlarmManager> alarms;
    Consumer solo;
    Consumer group[kGroup];
    natsConnection* rawSubConn = nullptr;
    natsSubscription* rawSub = nullptr;
    Consumer rawSolo;
    Consumer rawGroup[kGroup];
    // The raw users by alarm flags; made before the subscription, read only afterwards.
    std::map<std::string, std::vector<std::unique_ptr<RawUser>>> rawUsers;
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
        rawSolo.latencyNs.reserve(1 << 18);
        rawUsers[testbed::AlarmManager::flagsOf("rawsolo")].emplace_back(new RawUser(100, &rawSolo));
        for (int i = 0; i < kGroup; ++i) {
            rawGroup[i].latencyNs.reserve(1 << 18);
            rawUsers[testbed::AlarmManager::flagsOf("rawgroup")].emplace_back(new RawUser(101 + uint32_t(i), &rawGroup[i]));
        }
        rawSubConn = rawnats::connect(broker.url());
        if (!rawSubConn) return;
        // The alarm queue's fan-out, as the SDK's broker connection subscribes it.
        const std::string subject = "zrq." + std::to_string(world.centre) + ".q.NORIX_Alarm";
        if (natsConnection_Subscribe(&rawSub, rawSubConn, subject.c_str(), &Platform::onRaw, this) != NATS_OK) return;
        natsSubscription_SetPendingLimits(rawSub, 65536, 256 << 20);
        natsConnection_Flush(rawSubConn);
        ok = true;
    }

    bool subscribe(const std::string& name, Consumer* c) {
        uint32_t h = 0;
        c->latencyNs.reserve(1 << 18);
        return login(&h, name.c_str(), "pw") && NORIX_SDK_SubscribeAlarm(h, &onAlarm, c) == 0;
    }

    // The raw subscriber: the envelope taken apart, the notices of its users' flags parsed once
    // and queued to each user of those flags.
    static void onRaw(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        Platform* p = static_cast<Platform*>(closure);
        Ostrel::ZRQ::ZRQ_Message envelope;
        std::string method;
        if (envelope.parseFrom(natsMsg_GetData(msg), size_t(natsMsg_GetDataLength(msg))) &&
            envelope.getMetaData("_sys_DstMethod", method)) {
            auto users = p->rawUsers.find(method);
            Ostrel::Kel::Protocol::AlarmMessage m;
            if (users != p->rawUsers.end() && Ostrel::Kel::Protocol::parseMessage(&m, envelope.getBody())) {
                RawAlarm a;
                a.objectUrl = m.alarmobjurl();
                a.type = static_cast<uint32_t>(m.alarmtype());
                a.state = m.alarmstate();
                a.count = m.alarmcount();
                a.timeMs = m.alarmtime();
                for (const auto& u : users->second) u->push(a);
            }
        }
        natsMsg_Destroy(msg);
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
        rawUsers.clear();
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

// Pushes one batch through the alarm manager to an organisation and waits for every consumer.
void pushBatch(Platform* p, const std::string& organization, Consumer* const* consumers, int n, uint64_t& target) {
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

void BM_RawNatsPubSub(benchmark::State& state) {
    Platform* p = platform();
    if (!p->ok) {
        state.SkipWithError("platform did not start");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const std::string organization = n == 1 ? "rawsolo" : "rawgroup";
    Consumer* consumers[kGroup];
    std::vector<size_t> from;
    for (int i = 0; i < n; ++i) {
        consumers[i] = n == 1 ? &p->rawSolo : &p->rawGroup[i];
        from.push_back(consumers[i]->latencyNs.size());
    }
    uint64_t target = consumers[0]->received.load();
    for (auto _ : state) pushBatch(p, organization, consumers, n, target);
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
    for (auto _ : state) pushBatch(p, organization, consumers, n, target);
    state.SetItemsProcessed(state.iterations() * kBatch);
    reportLatency(state, consumers, n, from);
}

BENCHMARK(BM_RawNatsPubSub)->Arg(1)->Arg(kGroup)->MinTime(0.3)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_SdkAlarmCallbacks)->Arg(1)->Arg(kGroup)->MinTime(0.3)->Repetitions(kRepetitions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = interleavedArguments(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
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
    for (int users : {1, kGroup}) {
        const auto rr = reporter.figures(name("BM_RawNatsPubSub", users));
        const auto sr = reporter.figures(name("BM_SdkAlarmCallbacks", users));
        const auto r50 = reporter.figures(name("BM_RawNatsPubSub", users), "p50_us");
        const auto s50 = reporter.figures(name("BM_SdkAlarmCallbacks", users), "p50_us");
        if (rr.second > 0 && sr.second > 0)
            std::printf("RATIO alarm_fanout_rate_vs_raw_%dusers %.3f\n", users, sr.second / rr.second);
        if (r50.second > 0 && s50.second > 0)
            std::printf("RATIO alarm_fanout_p50_latency_vs_raw_%dusers %.3f\n", users, s50.second / r50.second);
    }
    std::printf("RATIO alarm_fanout_lost %llu\n", static_cast<unsigned long long>(platform()->lost.load()));
    delete platform();
    benchmark::Shutdown();
    return 0;
}
