// bench-libs: NorixSdk testbed
//
// Megabytes per second of a recording downloaded through NORIX_SDK_StartDownload into a ZRMD
// file pair (the testbed media server sends the record as fast as the link takes; the SDK frames
// it, writes every record and an index entry per key frame), beside the fastest honest way to
// move the same bytes: a plain TCP sender on loopback handing the whole record to the kernel in
// large writes, and a receiver that writes what each read gives to a file with write(2). Each
// figure is the minimum and median of several repetitions, the two sides' repetitions
// interleaved in random order; the ratios of the medians end the output as RATIO lines.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RateReporter.h"
#include "SdkBenchPlatform.h"
#include "norix/norix_sdk.h"
#include "testbed/MediaRecord.h"

namespace {

const char* kWorld = R"({
  "dvss": [{"id": 1001, "name": "Gate", "address": "127.0.0.1"}],
  "cameras": [{"id": 1, "dvs": 1001, "name": "Gate 1", "url": "VDR://local/dvsid=1001/camera=1"}],
  "records": [{"camera": 1, "start": "20160615T080000Z", "stop": "20160615T081000Z", "frames": 1}],
  "users": [{"name": "alice", "password": "secret"}]
})";
const char* kUrl = "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T081000Z";

// About 48 MB: 1200 frames of 40 KB, a key frame of 160 KB every 25 (a 1080p stream of a few
// Mbit/s, at 25 frames a second: 48 seconds of it).
constexpr int kFrames = 1200;
constexpr int kGop = 25;
constexpr size_t kFrameBytes = 40 * 1024;
constexpr size_t kKeyBytes = 160 * 1024;

std::shared_ptr<testbed::StreamContent> makeContent() {
    auto c = std::make_shared<testbed::StreamContent>();
    c->frameRate = 25;
    c->headerPayload = std::string(64, '\x01');
    for (int i = 0; i < kFrames; ++i) {
        testbed::MediaFrame f;
        f.frameType = i % kGop == 0 ? 0 : 1;
        f.timeStampMs = uint32_t(i * 40);
        f.data.assign(i % kGop == 0 ? kKeyBytes : kFrameBytes, char('a' + i % 26));
        c->frames.push_back(f);
    }
    return c;
}

// The bytes the media server sends for the record: the stream header and every frame, encoded
// as its records are.
std::string recordBytes(const testbed::StreamContent& c) {
    std::string out;
    testbed::MediaRecord h;
    h.frameType = testbed::record::kStreamHeader;
    h.codecId = uint8_t(c.videoCodec);
    h.sequence = 1;
    h.addCodecInfo(c.videoCodec, c.audioCodec);
    h.addFrameRate(uint8_t(c.frameRate));
    h.payload = c.headerPayload;
    out += testbed::encodeRecord(h);
    for (size_t i = 0; i < c.frames.size(); ++i) {
        const testbed::MediaFrame& f = c.frames[i];
        testbed::MediaRecord r;
        r.frameType = f.frameType;
        r.codecId = f.codecId;
        r.timeStamp = f.timeStampMs;
        r.sequence = uint32_t(i + 2);
        if (f.frameType == 0) r.addFrameRate(uint8_t(c.frameRate));
        r.payload = f.data;
        out += testbed::encodeRecord(r);
    }
    return out;
}

std::string tempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/norix-bench-download-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// A loopback TCP sender of a fixed byte string: each accepted connection gets the whole string
// in large writes, then is closed.
class RawSender {
public:
    explicit RawSender(const std::string& bytes) : m_bytes(bytes) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~RawSender() {
        m_stop = true;
        if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    void serve() {
        while (!m_stop) {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            size_t at = 0;
            while (at < m_bytes.size()) {
                const ssize_t n = ::send(c, m_bytes.data() + at, std::min<size_t>(m_bytes.size() - at, 1 << 20), MSG_NOSIGNAL);
                if (n <= 0) break;
                at += size_t(n);
            }
            ::close(c);
        }
    }

    const std::string& m_bytes;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Platform : SdkBenchPlatform {
    std::shared_ptr<testbed::StreamContent> content;
    std::string bytes;
    std::string dir;
    std::unique_ptr<RawSender> raw;
    uint32_t user = 0;
    bool ok = false;

    Platform() {
        content = makeContent();
        bytes = recordBytes(*content);
        dir = tempDir();
        if (dir.empty() || !testbed::World::parse(kWorld, world) || !startServices()) return;
        startUsers();
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::File;
        plan.loop = false;
        plan.pace = 0;
        plan.content = content;
        users->setPlan("startDownloadStream", plan);
        if (!startWeb() || NORIX_SDK_Init() != 0 || !login(&user, "alice", "secret")) return;
        raw.reset(new RawSender(bytes));
        ok = raw->port() != 0;
    }
    ~Platform() {
        raw.reset();
        NORIX_SDK_Cleanup();
        stopTestbed();
        if (!dir.empty()) {
            ::unlink((dir + "/sdk.zrmd").c_str());
            ::unlink((dir + "/sdk.zrmd.index").c_str());
            ::unlink((dir + "/raw.bin").c_str());
            ::rmdir(dir.c_str());
        }
    }
};

Platform* platform() {
    static Platform* p = new Platform();
    return p;
}

// The end of one download, from the status callback, and when its first record came.
struct DownloadEnd {
    std::mutex lock;
    std::condition_variable cond;
    int state = 0;
    std::atomic<bool> first{false};
    std::chrono::steady_clock::time_point firstAt, endAt;

    static void NORIX_CALLBACK onRaw(uint32_t, const char*, uint32_t, void* user) {
        auto* d = static_cast<DownloadEnd*>(user);
        if (!d->first.exchange(true)) d->firstAt = std::chrono::steady_clock::now();
    }

    static void NORIX_CALLBACK onStatus(uint32_t, int state, const void*, const char*, void* user) {
        if (state != 2 && state != 12) return;
        auto* d = static_cast<DownloadEnd*>(user);
        std::lock_guard<std::mutex> lk(d->lock);
        d->endAt = std::chrono::steady_clock::now();
        d->state = state;
        d->cond.notify_all();
    }
    int wait() {
        std::unique_lock<std::mutex> lk(lock);
        cond.wait_for(lk, std::chrono::seconds(60), [&] { return state != 0; });
        return state;
    }
};

void BM_SdkDownload(benchmark::State& state) {
    Platform* p = platform();
    if (!p->ok) {
        state.SkipWithError("no platform");
        return;
    }
    const std::string path = p->dir + "/sdk.zrmd";
    double startSeconds = 0, transferSeconds = 0;
    for (auto _ : state) {
        DownloadEnd end;
        uint32_t h = 0;
        const auto begin = std::chrono::steady_clock::now();
        if (NORIX_SDK_StartDownload(p->user, &h, kUrl, path.c_str(), &DownloadEnd::onRaw, &DownloadEnd::onStatus,
                                    &end) != 0) {
            state.SkipWithError("start failed");
            break;
        }
        const int result = end.wait();
        NORIX_SDK_StopDownload(h);
        if (result != 12 || !end.first) {
            state.SkipWithError("the download did not end with 12");
            break;
        }
        startSeconds += std::chrono::duration<double>(end.firstAt - begin).count();
        transferSeconds += std::chrono::duration<double>(end.endAt - end.firstAt).count();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p->bytes.size()));
    // Where the time goes: from the start to the first record (the start request, the media
    // link and the stream library's state report that makes the download ask for the record),
    // and from the first record to the end (framing and writing).
    if (state.iterations() > 0 && transferSeconds > 0) {
        state.counters["first_record_ms"] = startSeconds * 1000 / double(state.iterations());
        state.counters["transfer_MBps"] = double(p->bytes.size()) * double(state.iterations()) / transferSeconds / 1e6;
    }
    p->users->forgetStoppedStreams();
    p->media.forgetClosedLinks();
}

void BM_RawTcpToFile(benchmark::State& state) {
    Platform* p = platform();
    if (!p->ok) {
        state.SkipWithError("no platform");
        return;
    }
    const std::string path = p->dir + "/raw.bin";
    std::vector<char> buffer(256 * 1024);
    for (auto _ : state) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(p->raw->port()));
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (s < 0 || out < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        size_t total = 0;
        for (;;) {
            const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (::write(out, buffer.data(), size_t(n)) != n) break;
            total += size_t(n);
        }
        ::close(out);
        ::close(s);
        if (total != p->bytes.size()) {
            state.SkipWithError("short transfer");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p->bytes.size()));
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_RawTcpToFile)->MinTime(0.5)->Repetitions(kRepetitions)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdkDownload)->MinTime(0.5)->Repetitions(kRepetitions)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = interleavedArguments(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto name = [](const char* bm) {
        return std::string(bm) + "/min_time:0.500/repeats:" + std::to_string(kRepetitions) + "/real_time";
    };
    const auto raw = reporter.figures(name("BM_RawTcpToFile"), "bytes_per_second");
    const auto sdk = reporter.figures(name("BM_SdkDownload"), "bytes_per_second");
    const double mb = 1e6;
    std::printf("\nMB/s of a %.1f MB record into files (min / median of %d runs)\n", double(platform()->bytes.size()) / mb,
                kRepetitions);
    std::printf("  raw TCP + write(2)         %8.1f / %8.1f\n", raw.first / mb, raw.second / mb);
    std::printf("  NORIX_SDK_StartDownload    %8.1f / %8.1f\n", sdk.first / mb, sdk.second / mb);
    if (raw.second > 0 && sdk.second > 0) std::printf("  SDK / raw (medians) %.2f\n", sdk.second / raw.second);
    const auto first = reporter.figures(name("BM_SdkDownload"), "first_record_ms");
    const auto transfer = reporter.figures(name("BM_SdkDownload"), "transfer_MBps");
    std::printf("  SDK: start to first record %.0f / %.0f ms; first record to end %.1f / %.1f MB/s\n", first.first,
                first.second, transfer.first, transfer.second);
    if (raw.second > 0 && transfer.second > 0)
        std::printf("  SDK after its first record / raw (medians) %.2f\n", transfer.second * mb / raw.second);
    if (raw.second > 0 && transfer.second > 0)
        std::printf("RATIO download_after_first_vs_raw %.3f\n", transfer.second * mb / raw.second);
    if (raw.second > 0 && sdk.second > 0) std::printf("RATIO download_vs_raw %.3f\n", sdk.second / raw.second);
    delete platform();
    benchmark::Shutdown();
    return 0;
}
