#pragma once

// Sound input. A source captures interleaved PCM (signed 16-bit little-endian, or unsigned
// 8-bit) at one format and hands it out in whole periods: every read returns a multiple of the
// period size given to open().
//
// Contract of every source:
//   - open() takes the format, the period size in bytes (a multiple of the frame size) and the
//     number of periods the device buffers; a second open() fails (a source is opened once).
//   - read() blocks until at least one whole period is there, then returns as many whole
//     periods as are ready and fit in `capacity` (at least one period must fit). It returns 0
//     once interrupt() was called (at once, and for every later read), and a negative
//     AudioResult when capture failed for good; lastError() says why.
//   - interrupt() may be called from any thread, also while another thread blocks in read();
//     it is how the owner of a capture thread stops it. Every other call is made by one thread
//     at a time.
//   - Overruns of a device (the reader came too late) are recovered inside read(): the lost
//     audio is skipped and capture goes on.
//
// Sources: ALSA capture ("default" device or one named) and a raw file (s16le samples at the
// opened format, handed out in whole periods at the pace the format gives, measured on the
// monotonic clock, and nothing after the last whole period). makeSourceFromEnvironment() picks
// one from NORIX_AUDIO_SOURCE.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Audio/AudioSink.h"

namespace Ostrel {
namespace Audio {

enum AudioReadResult : int {
    AUDIO_READ_FAILED = -5,  // the device failed for good (not an overrun)
};

struct CaptureFormat {
    int sampleRate = 8000;
    int channels = 1;
    int bitsPerSample = 16;  // 16 (S16_LE) or 8 (U8)

    bool valid() const {
        return sampleRate >= 1 && sampleRate <= 384000 && channels >= 1 && channels <= 8 &&
               (bitsPerSample == 8 || bitsPerSample == 16);
    }
    int frameBytes() const { return channels * bitsPerSample / 8; }
};

class AUDIO_API AudioSource {
public:
    virtual ~AudioSource();
    // "alsa" or "file".
    virtual const char* kind() const = 0;
    // AUDIO_OK, AUDIO_BAD_FORMAT (also a period that is no whole number of frames, or 0
    // periods) or AUDIO_OPEN_FAILED.
    virtual int open(const CaptureFormat& format, size_t periodBytes, unsigned periods) = 0;
    // Bytes read (whole periods), 0 after interrupt(), or a negative AudioResult.
    virtual long read(uint8_t* buffer, size_t capacity) = 0;
    virtual void interrupt() = 0;
    virtual std::string lastError() const = 0;
};

// ALSA capture on `device` ("default" when empty).
AUDIO_API std::unique_ptr<AudioSource> makeAlsaSource(const std::string& device = "default");
// Raw s16le samples from `path`.
AUDIO_API std::unique_ptr<AudioSource> makeFileSource(const std::string& path);
// Sources of this process that are open now (opened and not yet destroyed): how many
// microphones are in use.
AUDIO_API int openCaptureSources();

// The source named by NORIX_AUDIO_SOURCE: "file:PATH", "alsa" or "alsa:DEVICE"; the ALSA
// "default" device when unset or not understood.
AUDIO_API std::unique_ptr<AudioSource> makeSourceFromEnvironment();

}  // namespace Audio
}  // namespace Ostrel
