/*
 * Checks the rules that the null, memory, file and ALSA sinks share: writes are refused until open
 * succeeds and again after close, and bad formats are rejected with their own code. The memory and
 * file sinks are then compared with the samples sent, to show that exactly the accepted write
 * arrived. Further tests cover open failures, the choice of sink by NORIX_AUDIO_SINK and the
 * memory sink's wait for a writer on another thread.
 */
#include "Audio/AudioSink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace Ostrel::Audio;
namespace fs = std::filesystem;

// Holds both 16-bit extremes and small values of either sign, so clipping, lost sign or swapped
// bytes would show in the comparisons.
const std::vector<int16_t> kTone = {0, 1000, -1000, 32767, -32768, 5, -5, 0};

TEST(AudioSinks, EverySinkRefusesBadFormatsAndWritesOnlyWhenOpen) {
    const fs::path file = fs::temp_directory_path() / ("sink_" + std::to_string(::getpid()) + ".raw");
    std::unique_ptr<AudioSink> sinks[] = {makeNullSink(), std::make_unique<MemoryAudioSink>(),
                                          makeFileSink(file.string())};
    for (auto& sink : sinks) {
        SCOPED_TRACE(sink->kind());
        EXPECT_EQ(AUDIO_NOT_OPEN, sink->write(kTone.data(), 4));
        EXPECT_EQ(AUDIO_BAD_FORMAT, sink->open(AudioFormat{0, 1}));
        EXPECT_EQ(AUDIO_BAD_FORMAT, sink->open(AudioFormat{8000, 9}));
        ASSERT_EQ(AUDIO_OK, sink->open(AudioFormat{8000, 2}));
        // write() counts frames, not samples: 8 samples in 2 channels are 4 frames.
        EXPECT_EQ(AUDIO_OK, sink->write(kTone.data(), kTone.size() / 2));
        sink->drop();
        sink->close();
        EXPECT_EQ(AUDIO_NOT_OPEN, sink->write(kTone.data(), 1));
    }
    auto* memory = static_cast<MemoryAudioSink*>(sinks[1].get());
    // The memory sink keeps its samples through drop() and close(), and the refused writes before
    // and after added nothing.
    EXPECT_EQ(kTone, memory->samples());
    std::ifstream in(file, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    // 8 samples of 2 bytes make 16 bytes, so the file has no header.
    ASSERT_EQ(kTone.size() * 2, raw.size());
    EXPECT_EQ(0, std::memcmp(raw.data(), kTone.data(), raw.size()));
    // Recorded audio must be readable by its owner alone, mode 0600.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(file).permissions() & fs::perms::all);
    fs::remove(file);
}

TEST(AudioSinks, FileSinkReportsAFolderItCannotWrite) {
    auto sink = makeFileSink("/nonexistent-folder/x.raw");
    EXPECT_EQ(AUDIO_OPEN_FAILED, sink->open(AudioFormat()));
    EXPECT_NE(std::string::npos, sink->lastError().find("/nonexistent-folder/x.raw"));
}

TEST(AudioSinks, AlsaPlaysIntoItsNullDeviceAndReportsAMissingOne) {
    auto missing = makeAlsaSink("no_such_device_here");
    EXPECT_EQ(AUDIO_OPEN_FAILED, missing->open(AudioFormat()));
    EXPECT_FALSE(missing->lastError().empty());
    EXPECT_EQ(AUDIO_NOT_OPEN, missing->write(kTone.data(), 1));

    auto sink = makeAlsaSink("null");
    if (sink->open(AudioFormat{8000, 1}) != AUDIO_OK)
        GTEST_SKIP() << "ALSA has no null device here: " << sink->lastError();
    // 8000 / 50 is 160 frames, which is 20 ms at 8000 Hz in one channel.
    std::vector<int16_t> second(8000 / 50, 100);  // 20 ms
    for (int i = 0; i < 5; ++i) EXPECT_EQ(AUDIO_OK, sink->write(second.data(), second.size()));
    sink->drop();
    // drop() discards what is queued but leaves the sink open, so the next write needs no new
    // open.
    EXPECT_EQ(AUDIO_OK, sink->write(second.data(), second.size()));
    sink->close();
}

TEST(AudioSinks, EnvironmentNamesTheSink) {
    struct Case {
        // Only kind() is asked and nothing is opened, so the device and file named here need not
        // exist. An empty or unknown value falls back to ALSA.
        const char* value;
        const char* kind;
    } cases[] = {{"null", "null"}, {"file:/tmp/x.raw", "file"}, {"alsa:hw:9", "alsa"},
                 {"alsa", "alsa"}, {"", "alsa"}, {"what", "alsa"}};
    for (const Case& c : cases) {
        setenv("NORIX_AUDIO_SINK", c.value, 1);
        EXPECT_STREQ(c.kind, makeSinkFromEnvironment()->kind()) << c.value;
    }
    unsetenv("NORIX_AUDIO_SINK");
}

TEST(AudioSinks, MemorySinkWaitsForSamples) {
    MemoryAudioSink sink;
    ASSERT_EQ(AUDIO_OK, sink.open(AudioFormat{8000, 1}));
    // Nothing has been written yet, so the wait must run out and return false.
    EXPECT_FALSE(sink.waitForSamples(1, std::chrono::milliseconds(1)));
    std::thread writer([&] { sink.write(kTone.data(), kTone.size()); });
    EXPECT_TRUE(sink.waitForSamples(kTone.size(), std::chrono::seconds(10)));
    writer.join();
    EXPECT_EQ(1, sink.opens());
}

}  // namespace
