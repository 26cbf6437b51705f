// The capture sources: a raw file handed out in whole periods at real pace, ALSA capture on its
// null device, the stop from another thread, and the choice by NORIX_AUDIO_SOURCE.

#include "Audio/AudioSource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace Ostrel::Audio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A raw file of native 16-bit samples that lives as long as the object. The process id and a
// counter make the name unique among parallel test processes and among the files of one process.
// The stream closes when the constructor ends, so the data is complete before a source opens the
// path.
class TempFile {
public:
    explicit TempFile(const std::vector<int16_t>& samples)
        : path_(fs::temp_directory_path() / ("source_" + std::to_string(::getpid()) + "_" + std::to_string(++count_) + ".raw")) {
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    }
    ~TempFile() { fs::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    static inline int count_ = 0;
    fs::path path_;
};

// A sawtooth in steps of 97 from -32768: index 1 gives -32671, and index 676 wraps (65572 % 65536
// = 36) to -32732. As 97 is odd, no value repeats within 65536 samples, so a skipped or repeated
// period cannot compare equal.
std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(int(i * 97 % 65536) - 32768);
    return v;
}

TEST(AudioSources, FileIsHandedOutInWholePeriodsNoFasterThanRealTime) {
    // 5 periods of 640 samples (80 ms each at 8000 Hz) and a partial sixth that is never given.
    const std::vector<int16_t> samples = ramp(5 * 640 + 100);
    TempFile file(samples);
    auto source = makeFileSource(file.path());
    // Read before open(), so the elapsed time measured here is never shorter than the time since
    // the source opened.
    const auto opened = Clock::now();
    ASSERT_EQ(AUDIO_OK, source->open(CaptureFormat{8000, 1, 16}, 1280, 16));
    std::vector<uint8_t> got;
    // Room for all 16 periods, so one read may return several; the checks below accept any whole
    // number of them.
    std::vector<uint8_t> buffer(16 * 1280);
    while (got.size() < 5 * 1280) {
        const long n = source->read(buffer.data(), buffer.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(0, n % 1280) << "a delivery is whole periods";
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        // Period k is due k * 80 ms after the open, never earlier.
        const auto elapsed = Clock::now() - opened;
        // With three periods received, at least 240 ms must have passed; 1 ms is allowed for
        // rounding.
        EXPECT_GE(elapsed + std::chrono::milliseconds(1), std::chrono::milliseconds(80) * (got.size() / 1280))
            << "after " << got.size() / 1280 << " periods";
    }
    ASSERT_EQ(5u * 1280, got.size());
    EXPECT_EQ(0, std::memcmp(got.data(), samples.data(), got.size()));

    // Nothing more comes: the read waits until the stop, then returns 0, and so does every later read.
    auto pending = std::async(std::launch::async, [&] { return source->read(buffer.data(), buffer.size()); });
    // 200 ms is longer than a whole period, so running out here shows that the last 100 samples
    // are withheld, not merely late.
    EXPECT_EQ(std::future_status::timeout, pending.wait_for(std::chrono::milliseconds(200)));
    source->interrupt();
    ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, pending.get());
    EXPECT_EQ(0, source->read(buffer.data(), buffer.size()));
}

TEST(AudioSources, FileReadAsEightBitsTakesTheHighByteOffsetBy128) {
    const std::vector<int16_t> samples = {0, -1, 32767, -32768, 256, -256, 127, 128};
    std::vector<int16_t> repeated;
    // 8 samples repeated 160 times are 1280 samples, which at one byte each fill exactly one
    // period.
    for (int i = 0; i < 160; ++i) repeated.insert(repeated.end(), samples.begin(), samples.end());  // 1280 samples
    TempFile file(repeated);
    auto source = makeFileSource(file.path());
    ASSERT_EQ(AUDIO_OK, source->open(CaptureFormat{64000, 1, 8}, 1280, 16));  // 20 ms a period
    std::vector<uint8_t> buffer(1280);
    ASSERT_EQ(1280, source->read(buffer.data(), buffer.size()));
    // Each byte is the sample's high byte plus 128, modulo 256. -1 is 0xFFFF, so 0xFF + 0x80 gives
    // 0x7F; 256 has high byte 0x01 and gives 0x81. The low byte is cut off without rounding, so
    // 127 and 128 both give 0x80.
    const uint8_t expected[8] = {0x80, 0x7F, 0xFF, 0x00, 0x81, 0x7F, 0x80, 0x80};
    for (size_t i = 0; i < 1280; ++i) ASSERT_EQ(expected[i % 8], buffer[i]) << "byte " << i;
}

// Both kinds of source must refuse the same shapes with the same code. Three 16-bit channels make
// a frame of 6 bytes, and 1280 leaves a remainder of 2, so that period would split a frame.
TEST(AudioSources, BadShapesAndMissingFilesAreRefused) {
    struct Case {
        const char* name;
        CaptureFormat format;
        size_t period;
        unsigned periods;
        int expected;
    } cases[] = {
        {"rate 0", {0, 1, 16}, 1280, 16, AUDIO_BAD_FORMAT},
        {"9 channels", {8000, 9, 16}, 1280, 16, AUDIO_BAD_FORMAT},
        {"12 bits", {8000, 1, 12}, 1280, 16, AUDIO_BAD_FORMAT},
        {"period not whole frames", {8000, 3, 16}, 1280, 16, AUDIO_BAD_FORMAT},
        {"no periods", {8000, 1, 16}, 1280, 0, AUDIO_BAD_FORMAT},
        {"empty period", {8000, 1, 16}, 0, 16, AUDIO_BAD_FORMAT},
    };
    TempFile file(ramp(640));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, makeFileSource(file.path())->open(c.format, c.period, c.periods));
        // There is no skip for a machine without the null device, so the shape has to be refused
        // before the device is tried.
        EXPECT_EQ(c.expected, makeAlsaSource("null")->open(c.format, c.period, c.periods));
    }
    auto missing = makeFileSource("/nonexistent-folder/mic.raw");
    EXPECT_EQ(AUDIO_OPEN_FAILED, missing->open(CaptureFormat(), 1280, 16));
    EXPECT_NE(std::string::npos, missing->lastError().find("/nonexistent-folder/mic.raw"));
    uint8_t b[1280];
    // A failed open leaves the source closed, so reading reports that and not the earlier open
    // error.
    EXPECT_EQ(AUDIO_NOT_OPEN, missing->read(b, sizeof b));

    auto twice = makeFileSource(file.path());
    ASSERT_EQ(AUDIO_OK, twice->open(CaptureFormat(), 1280, 16));
    EXPECT_EQ(AUDIO_OPEN_FAILED, twice->open(CaptureFormat(), 1280, 16));
    // The refused second open leaves the first one working: the read complains about the 1000-byte
    // buffer, not about a closed source.
    EXPECT_EQ(AUDIO_BAD_FORMAT, twice->read(b, 1000)) << "a buffer below one period";

    auto noDevice = makeAlsaSource("no_such_capture_device");
    EXPECT_EQ(AUDIO_OPEN_FAILED, noDevice->open(CaptureFormat(), 1280, 16));
    EXPECT_FALSE(noDevice->lastError().empty());
}

TEST(AudioSources, AlsaNullDeviceCapturesSilenceInWholePeriodsUntilStopped) {
    struct Case {
        CaptureFormat format;
        // A period has to hold whole frames, hence 1278 bytes for three channels: 213 frames of 6
        // bytes. Silence is 0 in signed 16-bit samples but 0x80, the midpoint, in unsigned 8-bit
        // ones.
        size_t period;
        uint8_t silence;
    } cases[] = {{{8000, 1, 16}, 1280, 0x00}, {{8000, 3, 16}, 1278, 0x00}, {{16000, 2, 16}, 1280, 0x00},
                 {{8000, 1, 8}, 1280, 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format.channels) + " channels, " + std::to_string(c.format.bitsPerSample) + " bits");
        auto source = makeAlsaSource("null");
        if (source->open(c.format, c.period, 16) != AUDIO_OK)
            GTEST_SKIP() << "ALSA has no null capture device here: " << source->lastError();
        // Filled with a value that is neither kind of silence, so bytes that the first read counts
        // but does not write are noticed.
        std::vector<uint8_t> buffer(16 * c.period, 0x5A);
        size_t total = 0;
        while (total < 4 * c.period) {
            const long n = source->read(buffer.data(), buffer.size());
            ASSERT_GT(n, 0) << source->lastError();
            ASSERT_EQ(0u, size_t(n) % c.period);
            for (long i = 0; i < n; ++i) ASSERT_EQ(c.silence, buffer[size_t(i)]) << "byte " << i;
            total += size_t(n);
        }
        source->interrupt();
        // The stop lasts: a read that starts after interrupt() returns 0 although the device still
        // has audio.
        EXPECT_EQ(0, source->read(buffer.data(), buffer.size()));
    }
}

TEST(AudioSources, AlsaDeviceThatHasAudioAtOnceIsHeldToRealTime) {
    // ALSA's null device has any amount of audio at once; a capture runs one buffer (16
    // periods) ahead of the clock at most, then a period every 80 ms.
    auto source = makeAlsaSource("null");
    const auto opened = Clock::now();
    if (source->open(CaptureFormat{8000, 1, 16}, 1280, 16) != AUDIO_OK)
        GTEST_SKIP() << "ALSA has no null capture device here: " << source->lastError();
    std::vector<uint8_t> buffer(16 * 1280);
    size_t periods = 0;
    // 21 periods are 16 that may come at once and 5 that must be waited for.
    while (periods < 16 + 5) {
        const long n = source->read(buffer.data(), buffer.size());
        ASSERT_GT(n, 0) << source->lastError();
        periods += size_t(n) / 1280;
    }
    // The 5 paced periods take 5 * 80 = 400 ms, less 1 ms for rounding.
    EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(5 * 80 - 1));
    // A stop while the read waits for the pace ends it at once.
    auto pending = std::async(std::launch::async, [&] {
        long n;
        // Reads on until the result is 0 or negative, so a device error would reach the check
        // below as a value other than 0.
        while ((n = source->read(buffer.data(), buffer.size())) > 0) {
        }
        return n;
    });
    // This may come before the thread's first read or during a later one; the result must be 0
    // either way.
    source->interrupt();
    ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, pending.get());
}

TEST(AudioSources, EnvironmentNamesTheSource) {
    struct Case {
        const char* value;
        const char* kind;
    } cases[] = {{"file:/tmp/x.raw", "file"}, {"alsa:null", "alsa"}, {"alsa", "alsa"},
                 {"", "alsa"}, {"file:", "alsa"}, {"what", "alsa"}};
    for (const Case& c : cases) {
        setenv("NORIX_AUDIO_SOURCE", c.value, 1);
        EXPECT_STREQ(c.kind, makeSourceFromEnvironment()->kind()) << c.value;
    }
    // The environment belongs to the whole process, so the variable must not stay set for tests
    // that run later.
    unsetenv("NORIX_AUDIO_SOURCE");
}

}  // namespace
