#pragma once

// The talkback microphone: one capture device per talkback audio group, with its own capture
// thread, handing every captured run of whole blocks to its sinks as PCM, G.711 A-law or G.711
// mu-law; the process-wide registry of open devices; the two G.711 encoders.
//
// Contract of AudioCaptureDevice:
//   - start() opens the source (NORIX_AUDIO_SOURCE: a raw s16le file, or an ALSA device; the
//     system's default capture device whatever GUID is given) at the format asked for, with
//     16 blocks of notifySize bytes, and starts the capture thread. A device is started once;
//     a second start, or a start after stop, fails.
//   - Each delivery is k >= 1 whole blocks: k * notifySize bytes of PCM, or k * notifySize / 2
//     bytes of G.711 (the encoders read the delivery as 16-bit samples). Each codec is encoded
//     once per delivery however many sinks want it.
//   - Sinks are called on the capture thread with the sinks' lock held; a sink must not call
//     addSink, stop, or the registry's remove for its own device. The data is valid only
//     during the call.
//   - stop() interrupts the source and joins the capture thread: once it returns no sink runs
//     or will run. It may be called from any thread but a sink, any number of times.
//   - A capture failure (a device lost, not an overrun) ends the capture thread with a log
//     line; the device stays registered and silent until it is stopped and removed.
//
// Thread safety: m_sinksLock guards m_sinks and the encode buffers; start and stop are made
// by the device's owner, one at a time.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Audio {
class AudioSource;
}
namespace NorixSdk {

// G.711 of count 16-bit samples into count bytes; returns count (nothing for count <= 0).
int encodeALaw(uint8_t* out, const int16_t* in, int count);
int encodeMuLaw(uint8_t* out, const int16_t* in, int count);

class AudioCaptureDevice;

struct AudioCaptureSink {
    enum Kind { Pcm = 0, ALaw = 1, MuLaw = 2 };
    typedef void (*Function)(AudioCaptureDevice* device, AudioCaptureSink* sink, const uint8_t* data,
                             uint32_t length, void* user);
    int kind = Pcm;
    Function function = nullptr;
    void* user = nullptr;
};

class AudioCaptureDevice {
public:
    AudioCaptureDevice();
    ~AudioCaptureDevice();
    AudioCaptureDevice(const AudioCaptureDevice&) = delete;
    AudioCaptureDevice& operator=(const AudioCaptureDevice&) = delete;

    // The bytes between two notifications: the largest multiple of the block alignment
    // (channels * bits / 8, bits being 16 when 16 is asked for, else 8) not above 1280.
    static uint32_t notifySizeFor(uint32_t channels, uint32_t bitsPerSample);
    static constexpr unsigned kBlocks = 16;

    bool start(const NORIX_GUID* device, uint32_t channels, uint32_t samplesPerSecond, uint32_t bitsPerSample);
    bool stop();
    // The handle names the sink for the registrant; the device owns the record.
    bool addSink(uint32_t* handle, int kind, AudioCaptureSink::Function function, void* user);

    uint32_t notifySize() const { return m_notifySize; }
    uint32_t bufferSize() const { return m_bufferSize; }
    // The bits per sample the device captures with (16 or 8).
    uint32_t bitsPerSample() const { return m_bits; }
    // True once the capture thread ended by itself (a failure of the source).
    bool failed() const { return m_failed.load(); }

private:
    void captureLoop();
    void deliver(uint32_t length);

    std::unique_ptr<Audio::AudioSource> m_source;
    std::thread m_thread;
    bool m_started = false;
    uint32_t m_notifySize = 0;
    uint32_t m_bufferSize = 0;
    uint32_t m_bits = 16;
    std::atomic<bool> m_failed{false};

    // The capture thread's buffer (bufferSize bytes, 16-bit aligned).
    std::vector<int16_t> m_block;

    Base::AnnotatedMutex m_sinksLock;
    std::map<uint32_t, std::unique_ptr<AudioCaptureSink>> m_sinks GUARDED_BY(m_sinksLock);
    uint32_t m_nextSink GUARDED_BY(m_sinksLock) = 1;
    std::vector<uint8_t> m_encoded;  // G.711 of one delivery
};

// The process's open capture devices; an id names a device while it is registered.
class AudioCaptureRegistry {
public:
    static AudioCaptureRegistry& instance();

    bool create(uint32_t* id);
    std::shared_ptr<AudioCaptureDevice> find(uint32_t id);
    // Stops and unregisters the device; false when the id is not registered.
    bool remove(uint32_t id);

private:
    Base::AnnotatedMutex m_lock;
    std::map<uint32_t, std::shared_ptr<AudioCaptureDevice>> m_devices GUARDED_BY(m_lock);
    uint32_t m_nextId GUARDED_BY(m_lock) = 1;
};

}  // namespace NorixSdk
}  // namespace Ostrel
