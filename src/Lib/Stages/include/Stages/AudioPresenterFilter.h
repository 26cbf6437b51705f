#pragma once

// The sound output of a channel graph: decoded audio records (custom data
// MediaPackage::CustomFrameData, FrameData of format ZR_FRAME_AUDIO_S16: interleaved signed 16-bit
// samples; the sample rate in its second int, the channel count in its fourth) are played on a
// sink of the Audio library by the stage's own thread, so that a slow device never holds the
// decoder.
//
// Choices made here:
//   - Sound is on from the start; enableSound(false) drops what is queued and takes no more.
//   - Volume 0..100 (100 at the start) scales the samples linearly; other values are refused
//     (-1) and the volume stays.
//   - Up to 50 records wait for the device; a record arriving at a full queue is dropped
//     (counted): late sound is worth less than live pictures.
//   - A record without FrameData, of another format, or of an odd byte length is dropped. A
//     sample rate of 0 is taken as 8000 and a channel count of 0 as 1. A change of format
//     reopens the sink. A sink that cannot be opened drops the sound (logged once per format).
//   - setPlayHwnd() only keeps the window: the sinks need none.
//   - The default constructor uses the sink named by NORIX_AUDIO_SINK (ALSA "default" when
//     unset) and falls back to the null sink when ALSA has no device.
//
// Contract, beyond the rules of every stage (Stages/StageTypes.h): receive() never answers
// FILTER_BUSY, and answers FILTER_REFUSED also while stopped. stop() also closes the sink.
// pause() holds the queue; clean() drops it and what the sink holds.

#include <cstdint>
#include <memory>

#include "Stages/StageTypes.h"

namespace Ostrel {
namespace Audio {
class AudioSink;
}
namespace Stages {

class STAGES_API AudioPresenterFilter : public FilterBase, public Kel::Decoder::ITargetFilter {
public:
    static const int kMaxQueued = 50;

    AudioPresenterFilter();
    explicit AudioPresenterFilter(std::unique_ptr<Audio::AudioSink> sink);
    ~AudioPresenterFilter() override;
    AudioPresenterFilter(const AudioPresenterFilter&) = delete;
    AudioPresenterFilter& operator=(const AudioPresenterFilter&) = delete;

    bool run() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void clean() override;

    int receive(MediaPackage* package, char* pinId) override;
    void endOfStream() override {}
    void flush() override {}

    IInputPin* getInputPin();
    int setPlayHwnd(uint32_t window);
    int enableSound(bool on);
    int getSoundStatus(bool* on);
    int setVolume(int volume);
    int getVolume(int* volume);
    void normal() {}

    // Records played, and dropped (queue full, bad format, sink failure).
    uint64_t playedCount();
    uint64_t droppedCount();

private:
    struct Impl;
    Impl* d_;
};

}  // namespace Stages
}  // namespace Ostrel
