#include "Stages/PSDecoder.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "../Base/WaitFor.h"
#include "StageHarness.h"
#include "testbed/MediaGen.h"

namespace {

using namespace stagetest;
using Ostrel::Stages::ProgramStreamParser;
using Ostrel::Stages::PSDecoder;
using Ostrel::Stages::PSFrame;
using Bytes = std::string;

// Program-stream units written here from ISO/IEC 13818-1.
Bytes packHeader() {
    // '01' SCR..., mux rate, 3 stuffing bytes.
    Bytes b = {0, 0, 1, char(0xBA), 0x44, 0, 4, 0, 4, 1, 1, char(0x89), char(0xC3), char(0xFB)};
    b += Bytes(3, char(0xFF));
    return b;
}

Bytes systemHeader() {
    Bytes body = {char(0x80), 0, 1, 4, char(0xE1), char(0xFF), char(0xE0), char(0xE0), 0x40, char(0xC0), char(0xC0), 0x20};
    Bytes b = {0, 0, 1, char(0xBB), 0, char(body.size())};
    return b + body;
}

Bytes streamMap(std::vector<std::pair<uint8_t, uint8_t>> entries) {
    Bytes map;
    for (auto& e : entries) map += Bytes{char(e.first), char(e.second), 0, 0};
    Bytes body = {char(0xE0), char(0xFF), 0, 0, 0, char(map.size())};
    body += map;
    body += Bytes(4, '\0');  // CRC, not checked
    Bytes b = {0, 0, 1, char(0xBC), char(body.size() >> 8), char(body.size() & 0xFF)};
    return b + body;
}

Bytes pes(uint8_t id, const Bytes& data, bool pts) {
    Bytes header = pts ? Bytes{char(0x80), char(0x80), 5, 0x21, 0, 1, 0, 1} : Bytes{char(0x80), 0, 0};
    const size_t length = header.size() + data.size();
    Bytes b = {0, 0, 1, char(id), char(length >> 8), char(length & 0xFF)};
    return b + header + data;
}

const Bytes kIdr = Bytes("\0\0\0\x01\x67\x42\x00\x1e", 8) + Bytes("\0\0\0\x01\x65\x88\x84", 7) + Bytes(300, 'I');
const Bytes kP = Bytes("\0\0\0\x01\x41\x9a", 6) + Bytes(120, 'P');
const Bytes kAudio(160, char(0xD5));

MediaPackage* psRecord(uint8_t type, uint32_t ts, uint32_t seq, const Bytes& payload, uint8_t codec = 1) {
    return makeRecord(type, ts, seq, payload, codec, 0x80);
}

struct Demux {
    Demux() : h(stage.getInputPin(), stage.getOutputPin()) { stage.run(); }
    ~Demux() { stage.stop(); }
    std::vector<Arrival> collect(size_t n) {
        EXPECT_TRUE(h.down.waitTaken(n));
        return h.down.drain();
    }
    PSDecoder stage;
    Harness h;
};

TEST(PSDecoder, HandBuiltStreamWithMapAndCutPesGivesWholeFrames) {
    Demux d;
    const Bytes video = pes(0xE0, kIdr, true);
    const Bytes head = packHeader() + systemHeader() + streamMap({{0x1B, 0xE0}, {0x90, 0xC0}});
    // The key frame's PES is cut across two records (frame type 4 parts, one time stamp).
    ASSERT_EQ(0, d.h.push(psRecord(4, 1000, 0, head + video.substr(0, 100))));
    ASSERT_EQ(0, d.h.push(psRecord(4, 1000, 1, video.substr(100) + pes(0xC0, kAudio, true))));
    ASSERT_EQ(0, d.h.push(psRecord(1, 1040, 2, packHeader() + pes(0xE0, kP, true))));
    std::vector<Arrival> got = d.collect(3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(MediaPackage::FrameAudio, got[0].type);  // whole at once
    EXPECT_EQ(32, got[0].codec);
    EXPECT_EQ(kAudio, got[0].payload);
    EXPECT_EQ(MediaPackage::FrameKey, got[1].type);     // whole when the next frame began
    EXPECT_EQ(1, got[1].codec);
    EXPECT_EQ(kIdr, got[1].payload);
    EXPECT_EQ(1000u, got[1].ts);
    EXPECT_EQ(MediaPackage::FrameP, got[2].type);       // whole at the end of its record
    EXPECT_EQ(kP, got[2].payload);
    EXPECT_EQ(1040u, got[2].ts);
    EXPECT_EQ(0, got[2].packageId);
    EXPECT_EQ(0u, d.stage.skippedBytes());
}

TEST(PSDecoder, FramesFromSeveralPesWithoutPtsAreJoined) {
    Demux d;
    Bytes s = packHeader() + streamMap({{0x24, 0xE0}, {0x91, 0xC0}});
    s += pes(0xE0, kIdr.substr(0, 50), true) + pes(0xE0, kIdr.substr(50), false);
    s += pes(0xC0, kAudio, false);
    ASSERT_EQ(0, d.h.push(psRecord(0, 5, 0, s)));
    std::vector<Arrival> got = d.collect(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(33, got[0].codec);
    EXPECT_EQ(2, got[1].codec);
    EXPECT_EQ(kIdr, got[1].payload);
}

TEST(PSDecoder, GarbageIsSkippedAndCountedAndTheStreamGoesOn) {
    Demux d;
    Bytes s = Bytes("garbage\0\0\x01\x22more", 15) + packHeader() + pes(0xE0, kP, true);
    s += Bytes(33, char(0x55)) + pes(0xC0, kAudio, true);
    ASSERT_EQ(0, d.h.push(psRecord(1, 9, 0, s, 2)));
    std::vector<Arrival> got = d.collect(2);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(kP, got[0].type == MediaPackage::FrameAudio ? got[1].payload : got[0].payload);
    for (const Arrival& a : got) {
        if (a.type == MediaPackage::FrameAudio) {
            EXPECT_EQ(32, a.codec);  // no map: G.711 A-law
        } else {
            EXPECT_EQ(2, a.codec);   // no map: the record's codec id
        }
    }
    EXPECT_EQ(15u + 33u, d.stage.skippedBytes());
}

TEST(PSDecoder, ParserSurvivesEveryCutOfAStream) {
    // Every prefix and every split point: no crash, and the whole stream read in two pieces
    // gives the same frames as in one.
    const Bytes s = packHeader() + systemHeader() + streamMap({{0x1B, 0xE0}}) + pes(0xE0, kIdr, true) +
                    pes(0xE0, kP, true) + pes(0xC0, kAudio, true);
    auto run = [&](size_t cut) {
        std::vector<std::string> frames;
        ProgramStreamParser parser([&](const PSFrame& f) {
            frames.emplace_back(reinterpret_cast<const char*>(f.data), f.size);
        });
        parser.beginRecord(0, 1);
        parser.feed(reinterpret_cast<const uint8_t*>(s.data()), cut);
        parser.feed(reinterpret_cast<const uint8_t*>(s.data()) + cut, s.size() - cut);
        parser.flushFrames();
        return frames;
    };
    const std::vector<std::string> whole = run(s.size());
    ASSERT_EQ(3u, whole.size());
    for (size_t cut = 0; cut <= s.size(); ++cut) ASSERT_EQ(whole, run(cut)) << "cut at " << cut;
}

TEST(PSDecoder, RealH264WrappedAsProgramStreamComesOutFrameForFrame) {
    if (!testbed::encoderAvailable(testbed::MediaCodec::H264)) GTEST_SKIP() << "no H.264 encoder";
    testbed::VideoOptions o;
    o.frameCount = 12;
    o.gop = 6;
    testbed::EncodedStream video;
    std::string error;
    ASSERT_TRUE(testbed::generateVideo(testbed::MediaCodec::H264, o, video, &error)) << error;
    Demux d;
    Bytes extra(video.extradata.begin(), video.extradata.end());
    for (size_t i = 0; i < video.frames.size(); ++i) {
        const auto& f = video.frames[i];
        Bytes data(f.data.begin(), f.data.end());
        if (f.key) data = extra + data;
        Bytes payload = packHeader();
        if (f.key) payload += streamMap({{0x1B, 0xE0}});
        // Large frames go as several PES of at most 60000 bytes, as muxers do.
        for (size_t at = 0; at < data.size(); at += 60000)
            payload += pes(0xE0, data.substr(at, 60000), at == 0);
        ASSERT_EQ(0, d.h.push(psRecord(f.key ? 0 : 1, f.timeStampMs, uint32_t(i), payload)));
    }
    std::vector<Arrival> got = d.collect(video.frames.size());
    ASSERT_EQ(video.frames.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const auto& f = video.frames[i];
        Bytes data(f.data.begin(), f.data.end());
        if (f.key) data = extra + data;
        EXPECT_EQ(data, got[i].payload) << i;
        EXPECT_EQ(f.key ? MediaPackage::FrameKey : MediaPackage::FrameP, got[i].type) << i;
        EXPECT_EQ(f.timeStampMs, got[i].ts);
        EXPECT_EQ(uint32_t(i), got[i].seq);
    }
}

TEST(PSDecoder, FullOutputQueueAnswersBusyAndStopEndsDelivery) {
    Demux d;
    d.h.down.setBusy(0, true);
    int busy = 0;
    for (uint32_t i = 0; i < 100 && busy == 0; ++i) {
        const int rc = d.h.push(psRecord(32, i, i, packHeader() + pes(0xC0, kAudio, true)));
        if (rc == -7) ++busy;
        else ASSERT_EQ(0, rc);
    }
    EXPECT_EQ(1, busy);
    d.stage.stop();
    const size_t offers = d.h.down.offers();
    EXPECT_FALSE(d.h.down.waitOffers(offers + 1, 50ms));
}

// A caller that finds the output queue full is kept waiting for room instead of being answered
// at once: one that offers again at every -7 makes a few calls a second, not one a
// millisecond. It gets through once the queue moves, and stop() lets a waiting caller go.
TEST(PSDecoder, AFullQueueKeepsItsCallerWaitingUntilRoomOrStop) {
    Demux d;
    d.stage.pause();  // as on a paused channel: nothing leaves the queue
    const Bytes audio = packHeader() + pes(0xC0, kAudio, true);
    uint32_t seq = 0;
    int rc = 0;
    while (rc == 0 && seq < 100) rc = d.h.push(psRecord(32, seq, seq, audio)), ++seq;
    ASSERT_EQ(-7, rc);

    // A caller offering again at every -7, for a window of 400 ms.
    int calls = 0;
    const auto windowEnd = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < windowEnd) {
        ASSERT_EQ(-7, d.h.push(psRecord(32, seq, seq, audio)));
        ++calls;
    }
    EXPECT_LE(calls, 20) << "a full queue was polled";

    // Room again: the caller waiting in its loop gets through.
    auto feeder = [&](std::atomic<int>& attempts, std::atomic<int>& last) {
        for (;;) {
            const int answer = d.h.push(psRecord(32, seq, seq, audio));
            ++attempts;
            if (answer != -7) {
                last = answer;
                return;
            }
        }
    };
    {
        std::atomic<int> attempts{0}, last{-7};
        std::thread t(feeder, std::ref(attempts), std::ref(last));
        ASSERT_TRUE(testwait::waitFor([&] { return attempts.load() >= 1; }));
        d.stage.resume();
        t.join();
        EXPECT_EQ(0, last.load());
    }

    // Full and paused again; stop() while the caller waits returns at once.
    d.stage.pause();
    ASSERT_TRUE(d.h.down.waitTaken(1));
    rc = 0;
    for (int i = 0; rc == 0 && i < 100; ++i, ++seq) rc = d.h.push(psRecord(32, seq, seq, audio));
    ASSERT_EQ(-7, rc);
    std::atomic<int> attempts{0}, last{-7};
    std::thread t(feeder, std::ref(attempts), std::ref(last));
    ASSERT_TRUE(testwait::waitFor([&] { return attempts.load() >= 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    d.stage.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    t.join();
    EXPECT_NE(-7, last.load());
}

}  // namespace
