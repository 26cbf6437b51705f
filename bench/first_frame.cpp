// bench-libs: NorixSdk testbed MediaDock ZRQClient ZRQ Protocol Base ViewerKit PkgConfig::NATS
//
// Time from the start call to the first decoded frame, window 0 and a decoded-frame callback,
// already logged in, against the testbed:
//
//   live       NORIX_SDK_StartRealPlayEx of the world's camera to its first decoded frame;
//   playback   NORIX_SDK_StartPlaybackEx of the world's record to its first decoded frame;
//   raw        the baseline: a client of its own doing the same work by the shortest route
//              (one startLiveStream request on a NATS connection that is already open, a
//              loopback connect to the media server with TCP_NODELAY, the identity and Play
//              commands, the stream header and first key frame read, and the key frame decoded
//              with the header's parameter sets by libavcodec on one thread, its decoder opened
//              at the first start and flushed for each later one). It runs in a
//              process of its own, forked before this one starts a thread, with the C library's
//              default allocator settings (the SDK sets its own for long runs of many views),
//              and times each start itself.
//
// The three are interleaved, one start of each per round, over --runs rounds (30 by default)
// after a warm-up round; each start is stopped before the next begins. Prints min, median and
// 90th percentile in ms of each, and ends with RATIO live_first_frame_ms_median,
// RATIO live_first_frame_vs_raw and RATIO playback_first_frame_ms_median.
//
// Needs the FFmpeg plug-in (the build's decoder tree or $NORIX_DECODER_DIR).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "MessageProtoBufferPublicDefine.pb.h"
#include "MessageProtoBufferRealplay.pb.h"
#include "SdkBenchPlatform.h"
#include "norix/norix_sdk.h"
#include "testbed/MediaRecord.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kCentre = 12;
constexpr unsigned kModuleDispatcher = 8888;
// The raw client's dispatcher id: outside the range the system service hands out.
constexpr unsigned kRawDispatcher = 7000001;

// ---- The first frame of an SDK start ------------------------------------------------------------

struct FirstFrame {
    std::mutex lock;
    std::condition_variable arrived;
    bool seen = false;
    Clock::time_point at;

    void reset() {
        std::lock_guard<std::mutex> lk(lock);
        seen = false;
    }
    // The time of the first frame, or false when none came by the deadline.
    bool wait(Clock::time_point deadline, Clock::time_point& out) {
        std::unique_lock<std::mutex> lk(lock);
        if (!arrived.wait_until(lk, deadline, [&] { return seen; })) return false;
        out = at;
        return true;
    }
};

void NORIX_CALLBACK onFrame(uint32_t, const NORIX_SDK_DecodedFrameInfo* frame, void* user) {
    if (!frame || frame->format == 30) return;  // pictures only
    const Clock::time_point now = Clock::now();
    auto* f = static_cast<FirstFrame*>(user);
    std::lock_guard<std::mutex> lk(f->lock);
    if (f->seen) return;
    f->seen = true;
    f->at = now;
    f->arrived.notify_all();
}

// ---- The raw client -------------------------------------------------------------------------

// The few protobuf fields the raw client writes and reads, by hand.
void putVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += char((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += char(v);
}
void putUint(std::string& out, uint32_t field, uint64_t v) {
    putVarint(out, uint64_t(field) << 3);
    putVarint(out, v);
}
void putBytes(std::string& out, uint32_t field, const std::string& s) {
    putVarint(out, uint64_t(field) << 3 | 2);
    putVarint(out, s.size());
    out += s;
}
// The bytes of field 9 (the body) of an envelope; false when the envelope is malformed.
bool envelopeBody(const char* data, size_t size, std::string& body) {
    size_t at = 0;
    auto varint = [&](uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= size) return false;
            const uint8_t b = uint8_t(data[at++]);
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    while (at < size) {
        uint64_t key, v;
        if (!varint(key)) return false;
        switch (key & 7) {
            case 0:
                if (!varint(v)) return false;
                break;
            case 2:
                if (!varint(v) || v > size - at) return false;
                if ((key >> 3) == 9) body.assign(data + at, size_t(v));
                at += size_t(v);
                break;
            case 5: at += 4; break;
            case 1: at += 8; break;
            default: return false;
        }
    }
    return at == size;
}

struct RawClient {
    AVCodecContext* ctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
    natsConnection* nc = nullptr;
    natsSubscription* replies = nullptr;
    uint32_t serial = 0;
    uint64_t userSession = 0;
    std::string url = kOneCamera;

    bool open(const std::string& brokerUrl) {
        natsOptions* o = nullptr;
        natsOptions_Create(&o);
        natsOptions_SetURL(o, brokerUrl.c_str());
        natsOptions_SetSendAsap(o, true);
        const bool ok = natsConnection_Connect(&nc, o) == NATS_OK;
        natsOptions_Destroy(o);
        if (!ok) return false;
        const std::string inbox = "zrq." + std::to_string(kCentre) + ".d." + std::to_string(kRawDispatcher) + ".r.*";
        return natsConnection_SubscribeSync(&replies, nc, inbox.c_str()) == NATS_OK &&
               natsConnection_Flush(nc) == NATS_OK;
    }
    ~RawClient() {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
        natsSubscription_Destroy(replies);
        natsConnection_Destroy(nc);
    }

    // One live start to its first decoded picture; false (with a message) when a step failed.
    bool firstFrame(std::string& why) {
        // The broker request.
        Ostrel::Kel::Protocol::PlayLiveStreamURLRequest request;
        request.set_sessionid(userSession);
        request.set_streamurl(url);
        request.set_workmode(Ostrel::Kel::Protocol::ZRSConnectionMode_Connect);
        request.set_listenport(0);
        request.set_reconnect(false);
        request.set_transfertype(0);
        std::string body;
        request.SerializePartialToString(&body);
        std::string envelope, meta;
        const uint32_t sn = ++serial;
        putUint(envelope, 1, sn);
        putUint(envelope, 2, 0);
        putBytes(envelope, 3, "_sys_rpc");
        putUint(envelope, 5, kRawDispatcher);
        putUint(envelope, 7, kModuleDispatcher);
        for (const auto& kv : {std::make_pair("_sys_DstModule", "NORIX_UserManager"),
                               std::make_pair("_sys_DstMethod", "startLiveStream")}) {
            meta.clear();
            putBytes(meta, 1, kv.first);
            putBytes(meta, 2, kv.second);
            putBytes(envelope, 8, meta);
        }
        putBytes(envelope, 9, body);
        const std::string to = "zrq." + std::to_string(kCentre) + ".d." + std::to_string(kModuleDispatcher);
        const std::string replyTo =
            "zrq." + std::to_string(kCentre) + ".d." + std::to_string(kRawDispatcher) + ".r." + std::to_string(sn);
        if (natsConnection_PublishRequest(nc, to.c_str(), replyTo.c_str(), envelope.data(), int(envelope.size())) !=
            NATS_OK) {
            why = "publish";
            return false;
        }
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, replies, 5000) != NATS_OK) {
            why = "no broker reply";
            return false;
        }
        std::string replyBody;
        const bool parsed = envelopeBody(natsMsg_GetData(msg), size_t(natsMsg_GetDataLength(msg)), replyBody);
        natsMsg_Destroy(msg);
        Ostrel::Kel::Protocol::MessageProtoBufferResponse wrapper;
        Ostrel::Kel::Protocol::PlayLiveStreamURLResponse reply;
        if (!parsed || !wrapper.ParsePartialFromString(replyBody) || !wrapper.result() ||
            !reply.ParsePartialFromString(wrapper.response()) || reply.port() == 0) {
            why = "bad broker reply";
            return false;
        }

        // The media link.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = "socket";
            return false;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(reply.port()));
        ::inet_pton(AF_INET, reply.address().c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            why = "connect";
            return false;
        }
        std::string identity;
        putBytes(identity, 1, reply.streamurl());
        putBytes(identity, 2, reply.streamsessionid());
        putUint(identity, 7, 1);
        std::string play;
        putUint(play, 1, 0);
        const std::string out = testbed::encodeRecord(testbed::MediaRecord::command(testbed::cmd::kShowIdentity, identity)) +
                                testbed::encodeRecord(testbed::MediaRecord::command(testbed::cmd::kPlay, play));
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
            why = "send";
            return false;
        }
        testbed::RecordReader reader;
        testbed::MediaRecord r;
        std::string header;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                why = "media link closed";
                return false;
            }
            reader.feed(buffer, size_t(n));
            bool key = false;
            while (reader.next(r)) {
                if (r.frameType == testbed::record::kStreamHeader) header = r.payload;
                if (r.frameType == testbed::record::kKeyFrame) {
                    key = true;
                    break;
                }
            }
            if (key) break;
        }

        // One decoder for every start, opened at the first: a stream's parameter sets go in with
        // its first key frame, after the previous stream was flushed out.
        if (!ctx_) {
            const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
            ctx_ = avcodec_alloc_context3(dec);
            ctx_->thread_count = 1;
            if (avcodec_open2(ctx_, dec, nullptr) != 0) {
                why = "libavcodec does not open";
                return false;
            }
            pkt_ = av_packet_alloc();
            frame_ = av_frame_alloc();
        } else {
            avcodec_flush_buffers(ctx_);
        }
        bool decoded = false;
        if (av_new_packet(pkt_, int(header.size() + r.payload.size())) == 0) {
            std::memcpy(pkt_->data, header.data(), header.size());
            std::memcpy(pkt_->data + header.size(), r.payload.data(), r.payload.size());
            if (avcodec_send_packet(ctx_, pkt_) == 0) decoded = avcodec_receive_frame(ctx_, frame_) == 0;
            av_packet_unref(pkt_);
            av_frame_unref(frame_);
        }
        if (!decoded) why = "the key frame did not decode";
        return decoded;
    }
};

// The raw client's process, driven through two pipes one line at a time: "open <broker url>"
// answered "ok" or "fail", "run" answered "ok <ms>" or "fail <why>"; it ends when its input ends.
class RawProcess {
public:
    // Forks the process; false when it could not be made.
    bool start() {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0) return false;
        if (::pipe(fromChild) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::_exit(serve(toChild[0], fromChild[1]));
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        out_ = ::fdopen(toChild[1], "w");
        in_ = ::fdopen(fromChild[0], "r");
        return out_ && in_;
    }
    ~RawProcess() {
        if (out_) std::fclose(out_);
        if (in_) std::fclose(in_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    bool open(const std::string& brokerUrl) { return ask("open " + brokerUrl).rfind("ok", 0) == 0; }
    // One start, timed by the raw process; false with the reason when it failed.
    bool run(double& ms, std::string& why) {
        const std::string answer = ask("run");
        if (answer.rfind("ok ", 0) == 0) {
            ms = std::atof(answer.c_str() + 3);
            return true;
        }
        why = answer;
        return false;
    }

private:
    std::string ask(const std::string& line) {
        if (!out_ || !in_) return "fail: no raw process";
        std::fprintf(out_, "%s\n", line.c_str());
        std::fflush(out_);
        char buffer[512];
        if (!std::fgets(buffer, sizeof buffer, in_)) return "fail: the raw process ended";
        std::string answer(buffer);
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
        return answer;
    }

    static int serve(int inFd, int outFd) {
        FILE* in = ::fdopen(inFd, "r");
        FILE* out = ::fdopen(outFd, "w");
        if (!in || !out) return 1;
        RawClient raw;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, in)) {
            std::string line(buffer);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.rfind("open ", 0) == 0) {
                std::fprintf(out, "%s\n", raw.open(line.substr(5)) ? "ok" : "fail");
            } else if (line == "run") {
                std::string why;
                const Clock::time_point t0 = Clock::now();
                const bool ok = raw.firstFrame(why);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (ok)
                    std::fprintf(out, "ok %.6f\n", ms);
                else
                    std::fprintf(out, "fail %s\n", why.c_str());
            } else {
                std::fprintf(out, "fail unknown command\n");
            }
            std::fflush(out);
        }
        return 0;
    }

    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
};

// ---- The run --------------------------------------------------------------------------------

struct Series {
    explicit Series(const char* n) : name(n) {}
    const char* name;
    std::vector<double> ms;
    int failed = 0;

    double at(double q) const {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        if (s.empty()) return 0;
        const size_t i = std::min(s.size() - 1, size_t(q * double(s.size() - 1) + 0.5));
        return s[i];
    }
    void print() const {
        std::printf("%-9s runs %3zu  failed %2d  min %7.3f ms  median %7.3f ms  p90 %7.3f ms\n", name, ms.size(),
                    failed, at(0), at(0.5), at(0.9));
    }
};

double msSince(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The medians of the last run, for the RATIO lines (0: not measured).
double g_liveMedian = 0, g_rawMedian = 0, g_playbackMedian = 0;

int run(int runs, RawProcess& raw) {
    ::setenv("NORIX_DECODER_DIR", NORIX_BENCH_DECODER_TREE, 0);
    ::setenv("NORIX_AUDIO_SINK", "null", 1);
    SdkBenchPlatform p;
    std::string error;
    if (!testbed::World::parse(oneCameraWorldWithRecord(50), p.world, &error) || !p.startServices()) {
        std::fprintf(stderr, "first_frame: platform: %s\n", error.c_str());
        return 1;
    }
    p.startUsers();
    uint32_t user = 0;
    if (const char* failed = p.startSdkAsAlice(&user)) {
        std::fprintf(stderr, "first_frame: %s failed\n", failed);
        return 1;
    }
    if (!raw.open(p.broker.url())) {
        std::fprintf(stderr, "first_frame: the raw client cannot reach the broker\n");
        return 1;
    }

    FirstFrame first;
    auto sdkStart = [&](bool live, Series& s) {
        first.reset();
        uint32_t handle = 0;
        const Clock::time_point t0 = Clock::now();
        const int rc = live ? NORIX_SDK_StartRealPlayEx(user, &handle, kOneCamera, 0, nullptr, nullptr, &onFrame, &first)
                            : NORIX_SDK_StartPlaybackEx(user, &handle, kOneCameraRecord, 0, nullptr, nullptr, &onFrame, &first);
        Clock::time_point t1;
        if (rc == 0 && first.wait(t0 + std::chrono::seconds(10), t1))
            s.ms.push_back(msSince(t0, t1));
        else
            ++s.failed;
        if (live)
            NORIX_SDK_StopRealPlay(handle);
        else
            NORIX_SDK_StopPlayback(handle);
    };
    auto rawStart = [&](Series& s) {
        std::string why;
        double ms = 0;
        if (raw.run(ms, why)) {
            s.ms.push_back(ms);
        } else {
            ++s.failed;
            std::fprintf(stderr, "first_frame: raw: %s\n", why.c_str());
        }
    };

    Series live("live"), playback("playback"), baseline("raw");
    {
        // Warm-up: every route once, not counted.
        Series w("warm-up");
        rawStart(w);
        sdkStart(true, w);
        sdkStart(false, w);
    }
    for (int i = 0; i < runs; ++i) {
        rawStart(baseline);
        sdkStart(true, live);
        sdkStart(false, playback);
    }
    baseline.print();
    live.print();
    playback.print();
    NORIX_SDK_Logout(user);
    NORIX_SDK_Cleanup();
    g_liveMedian = live.at(0.5);
    g_rawMedian = baseline.at(0.5);
    g_playbackMedian = playback.at(0.5);
    return 0;
}

int g_runs = 30;
RawProcess* g_raw = nullptr;

void BM_FirstFrames(benchmark::State& state) {
    for (auto _ : state)
        if (run(g_runs, *g_raw) != 0) state.SkipWithError("the platform did not start");
    state.counters["live_median_ms"] = g_liveMedian;
    state.counters["raw_median_ms"] = g_rawMedian;
    state.counters["playback_median_ms"] = g_playbackMedian;
}
BENCHMARK(BM_FirstFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // --runs=N is ours; the rest is Google Benchmark's.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            g_runs = std::max(1, std::atoi(argv[i] + 7));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    // Before any thread of this process starts.
    RawProcess raw;
    if (!raw.start()) {
        std::fprintf(stderr, "first_frame: cannot start the raw client's process\n");
        return 1;
    }
    g_raw = &raw;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_liveMedian > 0 && g_rawMedian > 0) {
        std::printf("RATIO live_first_frame_ms_median %.3f\n", g_liveMedian);
        std::printf("RATIO live_first_frame_vs_raw %.2f\n", g_liveMedian / g_rawMedian);
    }
    if (g_playbackMedian > 0) std::printf("RATIO playback_first_frame_ms_median %.3f\n", g_playbackMedian);
    return 0;
}
