#pragma once

// Sound output. A sink plays interleaved signed 16-bit little-endian samples at one format at
// a time; a frame is one sample per channel.
//
// Contract of every sink:
//   - open() takes the format (a second open() reopens with the new one); write() before a
//     successful open() fails with AUDIO_NOT_OPEN.
//   - write() hands whole frames to the output and returns 0, blocking at most while the device
//     has no room (ALSA) and never longer than the device needs to play what it holds.
//   - drop() forgets what is queued and not yet played; close() ends output; both may be called
//     in any state.
//   - A sink is used by one thread at a time (its owner serialises calls); MemoryAudioSink's
//     readers may run on other threads.
//   - lastError() is a text for the last failure, for logs; it never holds secrets.
//
// Sinks: ALSA playback ("default" device or one named), null (discards, for machines without a
// sound card), memory (keeps every frame for tests in this process) and file (appends raw s16le
// to a file, for tests that play in another process). makeSinkFromEnvironment() picks one from
// NORIX_AUDIO_SINK.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef AUDIO_API
#define AUDIO_API __attribute__((visibility("default")))
#endif

namespace Ostrel {
namespace Audio {

enum AudioResult : int {
    AUDIO_OK = 0,
    AUDIO_BAD_FORMAT = -1,   // rate outside 1..384000 or channels outside 1..8
    AUDIO_OPEN_FAILED = -2,  // the device or file could not be opened
    AUDIO_NOT_OPEN = -3,     // write before open
    AUDIO_WRITE_FAILED = -4, // the device or file refused the samples
};

struct AudioFormat {
    int sampleRate = 8000;
    int channels = 1;

    bool valid() const { return sampleRate >= 1 && sampleRate <= 384000 && channels >= 1 && channels <= 8; }
    bool operator==(const AudioFormat& o) const { return sampleRate == o.sampleRate && channels == o.channels; }
    bool operator!=(const AudioFormat& o) const { return !(*this == o); }
};

class AUDIO_API AudioSink {
public:
    virtual ~AudioSink();
    // "alsa", "null", "memory" or "file".
    virtual const char* kind() const = 0;
    virtual int open(const AudioFormat& format) = 0;
    virtual int write(const int16_t* samples, size_t frames) = 0;
    virtual void drop() = 0;
    virtual void close() = 0;
    virtual std::string lastError() const { return std::string(); }
};

// ALSA playback on `device` ("default" when empty).
AUDIO_API std::unique_ptr<AudioSink> makeAlsaSink(const std::string& device = "default");
// Accepts and discards everything once open.
AUDIO_API std::unique_ptr<AudioSink> makeNullSink();
// Appends the samples, as raw s16le, to `path` (created with mode 0600 when absent).
AUDIO_API std::unique_ptr<AudioSink> makeFileSink(const std::string& path);

// The sink named by NORIX_AUDIO_SINK: "alsa", "alsa:DEVICE", "null" or "file:PATH"; the ALSA
// "default" device when unset or not understood.
AUDIO_API std::unique_ptr<AudioSink> makeSinkFromEnvironment();

// Keeps every frame written, for tests; readers may wait for frames from any thread.
class AUDIO_API MemoryAudioSink : public AudioSink {
public:
    const char* kind() const override { return "memory"; }
    int open(const AudioFormat& format) override;
    int write(const int16_t* samples, size_t frames) override;
    void drop() override {}
    void close() override;

    // Samples written so far (all formats, in order), and the format of the last open().
    std::vector<int16_t> samples() const;
    AudioFormat format() const;
    int opens() const;
    // Waits until at least `count` samples were written; false at the time limit.
    bool waitForSamples(size_t count, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable grown_;
    std::vector<int16_t> samples_;
    AudioFormat format_;
    bool open_ = false;
    int opens_ = 0;
};

}  // namespace Audio
}  // namespace Ostrel
