// The talkback microphone: both G.711 encoders over every 16-bit input against reference
// decoders, the block sizes of the capture formats, and a capture device reading a raw file
// and ALSA's null device through its sinks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "AudioCapture.h"

namespace {

using namespace Ostrel::NorixSdk;
namespace fs = std::filesystem;

// ---- Reference decoders (ITU-T G.711 tables, written out from the standard's segments) --------

int decodeALaw(uint8_t code) {
    // The XOR undoes the even-bit inversion of A-law codes. 0xD5 becomes 0x80: sign bit set,
    // segment 0, step 0, which decodes to +8, so silence is not decoded to exactly 0.
    const int a = code ^ 0x55;
    const int segment = (a >> 4) & 7;
    int t = (a & 0x0F) << 4;
    // Segment 0 has no implied leading bit, so only the 8 that moves the value to the middle of
    // its 16-wide step is added. In the other segments 0x108 is that 8 plus the leading bit 0x100.
    // Code 0xAA gives (240 + 264) << 6 = 32256.
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return (a & 0x80) ? t : -t;
}

int decodeMuLaw(uint8_t code) {
    // Mu-law codes are stored with all bits inverted, so after the complement a set top bit means
    // negative, the opposite of A-law above.
    const int u = ~code & 0xFF;
    const int segment = (u >> 4) & 7;
    // The bias 0x84 is added before the shift and taken off again in the result. Code 0x80 gives
    // (120 + 132) << 7 = 32256, less 132 is 32124.
    const int t = (((u & 0x0F) << 3) + 0x84) << segment;
    return (u & 0x80) ? 0x84 - t : t - 0x84;
}

// Half the quantisation step of the segment a code lies in.
int aLawHalfStep(uint8_t code) {
    // Segments 0 and 1 share a step of 16, hence the same half step of 8; from segment 2 on it
    // doubles each time, up to 512 in segment 7.
    const int segment = ((code ^ 0x55) >> 4) & 7;
    return segment < 2 ? 8 : 8 << (segment - 1);
}
int muLawHalfStep(uint8_t code) { return 4 << ((~code >> 4) & 7); }

// Pairs an encoder with its reference decoder and error bound, so that one loop can check both
// laws.
struct Law {
    const char* name;
    int (*encode)(uint8_t*, const int16_t*, int);
    int (*decode)(uint8_t);
    int (*halfStep)(uint8_t);
    int clipAbove;  // magnitudes above this are clipped to the largest code
};

TEST(G711, EveryInputDecodesWithinHalfAStepOfItsSegmentAndInOrder) {
    std::vector<int16_t> all(65536);
    // Inputs are in ascending order, which the monotonic check relies on; the first and last
    // entries are also the extremes that the clipping check compares with.
    for (int i = 0; i < 65536; ++i) all[size_t(i)] = int16_t(i - 32768);
    const Law laws[] = {{"A-law", &encodeALaw, &decodeALaw, &aLawHalfStep, 32767},
                        {"mu-law", &encodeMuLaw, &decodeMuLaw, &muLawHalfStep, 32767 - 0x84}};
    for (const Law& law : laws) {
        SCOPED_TRACE(law.name);
        std::vector<uint8_t> codes(all.size(), 0);
        ASSERT_EQ(65536, law.encode(codes.data(), all.data(), 65536));
        // Lies below every decodable value, so the first sample cannot fail the order check.
        int previous = -40000;
        int failures = 0;
        // Stops after ten failures, so that a broken encoder does not print thousands of lines.
        for (size_t i = 0; i < all.size() && failures < 10; ++i) {
            const int x = all[i];
            const int decoded = law.decode(codes[i]);
            // With A-law's limit of 32767 no 16-bit input gets in here. For mu-law the limit is
            // 32635, so 32636 and up, and -32637 and down, must take the extreme code, since their
            // error may exceed the half step of 512.
            if (x > law.clipAbove || x < -law.clipAbove - 1) {
                // Beyond the largest step: the largest code of the sign.
                const bool largest = x > 0 ? decoded >= law.decode(codes[all.size() - 1]) : decoded <= law.decode(codes[0]);
                if (!largest) ++failures;
                EXPECT_TRUE(largest) << x;
            } else if (std::abs(x - decoded) > law.halfStep(codes[i])) {
                ++failures;
                ADD_FAILURE() << x << " -> " << std::hex << int(codes[i]) << std::dec << " decodes to " << decoded;
            }
            // Equal neighbours are fine, as many inputs share one code; only a step backwards
            // fails.
            if (decoded < previous) {
                ++failures;
                ADD_FAILURE() << "not monotonic at " << x;
            }
            previous = decoded;
        }
    }
}

TEST(G711, KnownCodes) {
    struct Row {
        int16_t x;
        uint8_t a, mu;
    } rows[] = {{0, 0xD5, 0xFF}, {-1, 0x55, 0x7F}, {-8, 0x55, 0x7E}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00},
                {1, 0xD5, 0xFF}, {-16, 0x55, 0x7D}, {-17, 0x54, 0x7D}, {16, 0xD4, 0xFD}};
    // The rows sit on step edges, where the signs differ: 16 already moves to the second A-law
    // step (0xD4), while -16 is still in the first (0x55) and only -17 leaves it.
    for (const Row& r : rows) {
        uint8_t a = 0, mu = 0;
        ASSERT_EQ(1, encodeALaw(&a, &r.x, 1));
        ASSERT_EQ(1, encodeMuLaw(&mu, &r.x, 1));
        EXPECT_EQ(r.a, a) << "A-law of " << r.x;
        EXPECT_EQ(r.mu, mu) << "mu-law of " << r.x;
    }
    // A count of zero or less is handed back unchanged and must not write to the output.
    uint8_t untouched[2] = {0x11, 0x22};
    const int16_t in[2] = {0, 0};
    EXPECT_EQ(0, encodeALaw(untouched, in, 0));
    EXPECT_EQ(-3, encodeMuLaw(untouched, in, -3));
    EXPECT_EQ(0x11, untouched[0]);
}

TEST(AudioCapture, BlockSizeIsTheLargestWholeNumberOfFramesInto1280Bytes) {
    struct Row {
        uint32_t channels, bits, notify;
    } rows[] = {{1, 16, 1280}, {3, 16, 1278}, {1, 8, 1280}, {2, 16, 1280}, {3, 8, 1278},
                {6, 16, 1272}, {1, 24, 1280} /* not 16: 8 bits */, {7, 8, 1274}, {0, 16, 0}};
    // A frame is channels times bytes per sample. Six 16-bit channels make 12 bytes, and 106 such
    // frames fill 1272 of the 1280 bytes. No channels gives 0.
    for (const Row& r : rows) {
        EXPECT_EQ(r.notify, AudioCaptureDevice::notifySizeFor(r.channels, r.bits)) << r.channels << " x " << r.bits;
    }
}

// ---- A device on a file source ------------------------------------------------------------------

class Collector {
public:
    // Appends each delivery to the list of its sink's kind, so kinds must stay within 0 to 2. The
    // lock lets a test wait in waitBytes() while data arrives.
    static void onData(AudioCaptureDevice*, AudioCaptureSink* sink, const uint8_t* data, uint32_t length, void* user) {
        auto* c = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> lk(c->m_lock);
        c->bytes[sink->kind].insert(c->bytes[sink->kind].end(), data, data + length);
        c->lengths[sink->kind].push_back(length);
        c->m_changed.notify_all();
    }
    bool waitBytes(int kind, size_t n, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lk(m_lock);
        // The predicate is checked before sleeping, so data that came before the call counts too;
        // false means the time ran out.
        return m_changed.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return bytes[kind].size() >= n; });
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<uint8_t> bytes[3];
    std::vector<uint32_t> lengths[3];
};

// Names the capture source for the lifetime of the object, so it has to exist before a device is
// started.
class SourceEnvironment {
public:
    explicit SourceEnvironment(const std::string& value) { setenv("NORIX_AUDIO_SOURCE", value.c_str(), 1); }
    ~SourceEnvironment() { unsetenv("NORIX_AUDIO_SOURCE"); }
};

TEST(AudioCapture, FileSourceReachesEverySinkInWholeBlocksEncodedOnce) {
    // 12 blocks of 640 samples (80 ms each) and a partial one that is never delivered.
    std::vector<int16_t> samples(12 * 640 + 300);
    // 7919 is odd, so no value repeats within 65536 samples, and a lost, doubled or swapped block
    // shows up in the comparison.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t((i * 7919) % 65536 - 32768);
    const fs::path file = fs::temp_directory_path() / ("capture_" + std::to_string(::getpid()) + ".raw");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    }
    SourceEnvironment env("file:" + file.string());
    // Declared outside the device's scope because the sinks hold a pointer to it and it must
    // outlive them.
    Collector c;
    {
        AudioCaptureDevice device;
        uint32_t h[4] = {};
        // Sinks before the start: nothing of the file is missed.
        ASSERT_TRUE(device.addSink(&h[0], AudioCaptureSink::Pcm, &Collector::onData, &c));
        ASSERT_TRUE(device.addSink(&h[1], AudioCaptureSink::ALaw, &Collector::onData, &c));
        ASSERT_TRUE(device.addSink(&h[2], AudioCaptureSink::MuLaw, &Collector::onData, &c));
        EXPECT_FALSE(device.addSink(&h[3], AudioCaptureSink::MuLaw, nullptr, &c));
        EXPECT_NE(h[0], h[1]);
        const NORIX_GUID some{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};  // any GUID: the default device
        ASSERT_TRUE(device.start(&some, 1, 8000, 16));
        EXPECT_EQ(1280u, device.notifySize());
        EXPECT_EQ(20480u, device.bufferSize());
        EXPECT_FALSE(device.start(nullptr, 1, 8000, 16)) << "a device starts once";
        // Twelve blocks at one byte a sample, 7680 bytes. Only this sink is waited for; the other
        // two are compared after the stop.
        ASSERT_TRUE(c.waitBytes(AudioCaptureSink::MuLaw, 12 * 640));
        EXPECT_TRUE(device.stop());
        EXPECT_TRUE(device.stop());
        EXPECT_FALSE(device.failed());
    }
    std::vector<uint8_t> a(12 * 640), mu(12 * 640);
    // G.711 codes each sample by itself, so encoding everything in one call must equal the blocks
    // joined together.
    encodeALaw(a.data(), samples.data(), 12 * 640);
    encodeMuLaw(mu.data(), samples.data(), 12 * 640);
    std::lock_guard<std::mutex> lk(c.m_lock);
    ASSERT_EQ(12u * 1280, c.bytes[0].size());
    EXPECT_EQ(0, std::memcmp(c.bytes[0].data(), samples.data(), 12 * 1280));
    EXPECT_EQ(a, c.bytes[1]);
    EXPECT_EQ(mu, c.bytes[2]);
    // A delivery may hold several blocks but no part of one: 1280 bytes of PCM, or 640 codes.
    for (uint32_t n : c.lengths[0]) EXPECT_EQ(0u, n % 1280);
    for (uint32_t n : c.lengths[1]) EXPECT_EQ(0u, n % 640);
    EXPECT_EQ(c.lengths[1], c.lengths[2]);
    fs::remove(file);
}

TEST(AudioCapture, StartFailsForUnusableFormatsAndMissingSources) {
    struct Row {
        const char* name;
        const char* source;
        uint32_t channels, rate, bits;
    } rows[] = {{"no channels", "alsa:null", 0, 8000, 16},
                {"nine channels", "alsa:null", 9, 8000, 16},
                {"rate 0", "alsa:null", 1, 0, 16},
                {"missing file", "file:/nonexistent-folder/mic.raw", 1, 8000, 16},
                {"missing ALSA device", "alsa:no_such_capture_device", 1, 8000, 16}};
    // The first three rows fail on their format, the last two on their source with a usable
    // format. Stopping a device that never started still succeeds.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SourceEnvironment env(r.source);
        AudioCaptureDevice device;
        EXPECT_FALSE(device.start(nullptr, r.channels, r.rate, r.bits));
        EXPECT_TRUE(device.stop());
    }
}

TEST(AudioCapture, AlsaNullDeviceGivesSilenceAsItsG711Codes) {
    SourceEnvironment env("alsa:null");
    Collector c;
    // Declared after the collector and the environment, so it is destroyed before them.
    AudioCaptureDevice device;
    uint32_t h = 0;
    ASSERT_TRUE(device.addSink(&h, AudioCaptureSink::ALaw, &Collector::onData, &c));
    ASSERT_TRUE(device.addSink(&h, AudioCaptureSink::MuLaw, &Collector::onData, &c));
    if (!device.start(nullptr, 1, 8000, 16)) GTEST_SKIP() << "ALSA has no null capture device here";
    ASSERT_TRUE(c.waitBytes(AudioCaptureSink::MuLaw, 4 * 640));
    device.stop();
    std::lock_guard<std::mutex> lk(c.m_lock);
    // 0xD5 and 0xFF are the codes of sample 0, as in KnownCodes.
    for (uint8_t b : c.bytes[AudioCaptureSink::ALaw]) ASSERT_EQ(0xD5, b);
    for (uint8_t b : c.bytes[AudioCaptureSink::MuLaw]) ASSERT_EQ(0xFF, b);
}

}  // namespace
