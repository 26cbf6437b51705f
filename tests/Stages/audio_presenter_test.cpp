/*
 * Plays hand-made decoded-audio records through a running AudioPresenterFilter and checks what
 * reaches an in-memory sink. A push only hands the record over, and playing happens on the stage's
 * own thread, so the tests wait on the sink's running total of samples, or stop the stage, before
 * they read results. The harness gets no output pin, because the stage is the end of its chain.
 */
#include "Stages/AudioPresenterFilter.h"

#include <cstring>

#include "Audio/AudioSink.h"
#include "StageHarness.h"

namespace {

using namespace stagetest;
using Ostrel::Audio::MemoryAudioSink;
using Ostrel::Stages::AudioPresenterFilter;

// A decoded-audio record as the decoder stage makes it: custom data 49 describing s16 samples.
MediaPackage* audioRecord(const std::vector<int16_t>& samples, int rate, int channels,
                          int format = 30) {
    std::string payload(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    MediaPackage* p = makeRecord(32, 0, 0, payload, 32);
    struct {
        char* data;
        uint32_t length;
        int32_t info[6];
    } frame{nullptr, uint32_t(payload.size()), {format, rate, 0, channels, 0, 0}};
    // The pointer, the length and six ints take 36 bytes, which alignment rounds up to 40 on a
    // 64-bit build; a 32-bit build stops here.
    static_assert(sizeof frame == 40, "FrameData layout");
    EXPECT_TRUE(p->addCustomData(49, reinterpret_cast<const char*>(&frame), sizeof frame));
    return p;
}

std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> s(n);
    // Runs from -8000 in steps of 100, so 160 samples end at 7900 and cover both signs; multiples
    // of 100 also halve without rounding.
    for (size_t i = 0; i < n; ++i) s[i] = int16_t(int(i) * 100 - 8000);
    return s;
}

struct Presenter {
    Presenter() : sink(new MemoryAudioSink()), stage(std::unique_ptr<Ostrel::Audio::AudioSink>(sink)),
                  h(stage.getInputPin(), nullptr) {
        stage.run();
    }
    // Comes first because members are built in this order: the stage takes over this pointer, then
    // the harness needs the stage's input pin.
    MemoryAudioSink* sink;  // owned by the stage
    AudioPresenterFilter stage;
    Harness h;
};

TEST(AudioPresenterFilter, PlaysSamplesAtTheVolumeSet) {
    Presenter p;
    const std::vector<int16_t> s = ramp(160);
    ASSERT_EQ(0, p.h.push(audioRecord(s, 8000, 1)));
    ASSERT_TRUE(p.sink->waitForSamples(160, 10s));
    EXPECT_EQ(s, p.sink->samples());
    EXPECT_EQ(8000, p.sink->format().sampleRate);

    // The wait above makes sure the earlier record has been played before the volume changes.
    ASSERT_EQ(0, p.stage.setVolume(50));
    ASSERT_EQ(0, p.h.push(audioRecord(s, 8000, 1)));
    ASSERT_TRUE(p.sink->waitForSamples(320, 10s));
    std::vector<int16_t> all = p.sink->samples();
    for (size_t i = 0; i < 160; ++i) EXPECT_EQ(int16_t(s[i] * 50 / 100), all[160 + i]);

    ASSERT_EQ(0, p.stage.setVolume(0));
    ASSERT_EQ(0, p.h.push(audioRecord(s, 8000, 1)));
    ASSERT_TRUE(p.sink->waitForSamples(480, 10s));
    all = p.sink->samples();
    for (size_t i = 320; i < 480; ++i) EXPECT_EQ(0, all[i]);

    int volume = -1;
    EXPECT_EQ(-1, p.stage.setVolume(101));
    EXPECT_EQ(-1, p.stage.setVolume(-1));
    ASSERT_EQ(0, p.stage.getVolume(&volume));
    EXPECT_EQ(0, volume);
    EXPECT_EQ(-1, p.stage.getVolume(nullptr));
}

TEST(AudioPresenterFilter, SoundOffDropsAndAFormatChangeReopensTheSink) {
    Presenter p;
    bool on = false;
    ASSERT_EQ(0, p.stage.getSoundStatus(&on));
    EXPECT_TRUE(on);
    ASSERT_EQ(0, p.stage.enableSound(false));
    // Still taken with 0 while sound is off, but it adds nothing to the sink: the total is 80 + 96
    // = 176 samples, not 256.
    ASSERT_EQ(0, p.h.push(audioRecord(ramp(80), 8000, 1)));
    ASSERT_EQ(0, p.stage.enableSound(true));
    ASSERT_EQ(0, p.h.push(audioRecord(ramp(80), 8000, 1)));
    ASSERT_EQ(0, p.h.push(audioRecord(ramp(96), 16000, 2)));
    ASSERT_TRUE(p.sink->waitForSamples(176, 10s));
    EXPECT_EQ(176u, p.sink->samples().size());
    EXPECT_EQ(2, p.sink->opens());
    EXPECT_EQ(16000, p.sink->format().sampleRate);
    EXPECT_EQ(2, p.sink->format().channels);
    EXPECT_EQ(1u, p.stage.droppedCount());
}

TEST(AudioPresenterFilter, RecordsItCannotPlayAreDroppedNotPlayed) {
    Presenter p;
    ASSERT_EQ(0, p.h.push(audioRecord(ramp(80), 8000, 1, 31)));   // not s16
    ASSERT_EQ(0, p.h.push(audioRecord(ramp(81), 8000, 2)));       // not whole frames
    ASSERT_EQ(0, p.h.push(makeRecord(32, 0, 0, "no frame data")));
    // The playable record goes last: once its 80 samples arrive, the three before it have been
    // dealt with.
    ASSERT_EQ(0, p.h.push(audioRecord(ramp(80), 0, 0)));          // 8000 Hz mono assumed
    ASSERT_TRUE(p.sink->waitForSamples(80, 10s));
    p.stage.stop();  // joins the playing thread: its counts are final
    EXPECT_EQ(8000, p.sink->format().sampleRate);
    EXPECT_EQ(3u, p.stage.droppedCount());
    EXPECT_EQ(1u, p.stage.playedCount());
    EXPECT_EQ(-4, p.h.push(audioRecord(ramp(80), 8000, 1)));
}

}  // namespace
