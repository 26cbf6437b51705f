/*
 * Captures PCM audio on a background thread and hands each block read to registered sinks, either
 * raw or encoded as G.711 A-law or mu-law. Callers create a device through the registry and refer
 * to it by number; starting it opens an audio source and launches the capture loop, which reads
 * into one shared buffer and delivers from there. Sinks are called on that capture thread under
 * the sink lock, while a separate registry lock guards the table of devices. Removing a device
 * takes it out of the table first and then stops it, which joins the thread.
 */
#include "AudioCapture.h"

#include <cstring>
#include <new>

#include "Audio/AudioSource.h"
#include "Base/Log.h"

namespace Ostrel {
namespace NorixSdk {

// ---- G.711 ---------------------------------------------------------------------------------------

namespace {

// The upper ends of the eight G.711 segments on the 16-bit scale.
const int kSegmentEnd[8] = {0x00FF, 0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF};

// Returns 0 to 7 for magnitudes up to 0x7FFF and 8 for anything larger, which the callers treat as
// clipping.
inline int segmentOf(int magnitude) {
    for (int s = 0; s < 8; ++s)
        if (magnitude <= kSegmentEnd[s]) return s;
    return 8;
}

// For sample 1000, the segment is 2 (up to 0x03FF), the step bits are (1000 >> 5) & 15 = 15, and
// 0x2F ^ 0xD5 gives 0xFA.
inline uint8_t aLaw(int16_t sample) {
    int m;
    uint8_t mask;
    if (sample >= 0) {
        mask = 0xD5;
        m = sample;
    } else {
        // One's complement: -1 .. -16 share the smallest negative step, as +0 .. +15 share the
        // smallest positive one, so every input is at most half a step from its decoded value.
        mask = 0x55;
        m = -int(sample) - 1;
    }
    const int s = segmentOf(m);
    if (s >= 8) return uint8_t(0x7F ^ mask);
    // Segments 0 and 1 share the same step of 16, hence the fixed shift of 4; from segment 2 on
    // the step doubles each time.
    const int q = s < 2 ? (m >> 4) & 0x0F : (m >> (s + 3)) & 0x0F;
    return uint8_t(((s << 4) | q) ^ mask);
}

// The bias 0x84 lifts the smallest magnitude to 132, so the leading bit sits at position s + 7 in
// every segment and the four bits below it are the step. Sample 0 gives segment 0, step 0 and the
// code 0xFF.
inline uint8_t muLaw(int16_t sample) {
    int m;
    uint8_t mask;
    if (sample < 0) {
        m = 0x84 - int(sample);
        mask = 0x7F;
    } else {
        m = int(sample) + 0x84;
        mask = 0xFF;
    }
    const int s = segmentOf(m);
    // The bias can push loud samples past 0x7FFF: 32767 becomes 32899, so anything above 32635 is
    // clipped to the largest code.
    if (s >= 8) return uint8_t(0x7F ^ mask);
    return uint8_t(((s << 4) | ((m >> (s + 3)) & 0x0F)) ^ mask);
}

}  // namespace

int encodeALaw(uint8_t* out, const int16_t* in, int count) {
    if (count <= 0) return count;
    for (int i = 0; i < count; ++i) out[i] = aLaw(in[i]);
    return count;
}

int encodeMuLaw(uint8_t* out, const int16_t* in, int count) {
    if (count <= 0) return count;
    for (int i = 0; i < count; ++i) out[i] = muLaw(in[i]);
    return count;
}

// ---- AudioCaptureDevice ------------------------------------------------------------------------

AudioCaptureDevice::AudioCaptureDevice() = default;

AudioCaptureDevice::~AudioCaptureDevice() { stop(); }

// Gives the largest byte count up to 1280 that holds whole sample frames, or 0 when no frame fits.
// Three channels of 16 bits make 6-byte frames, so the result is 1278. Any sample size other than
// 16 counts as 8 bits.
uint32_t AudioCaptureDevice::notifySizeFor(uint32_t channels, uint32_t bitsPerSample) {
    const uint32_t bits = bitsPerSample == 16 ? 16 : 8;
    const uint32_t align = channels * bits / 8;
    if (align == 0 || align > 1280) return 0;
    return 1280 - 1280 % align;
}

bool AudioCaptureDevice::start(const NORIX_GUID* device, uint32_t channels, uint32_t samplesPerSecond,
                               uint32_t bitsPerSample) {
    if (m_started) return false;
    // Set before anything can fail and not cleared by stop(), so a device gets a single start
    // attempt, even an unsuccessful one.
    m_started = true;
    if (device) {
        static const NORIX_GUID none{};
        if (std::memcmp(device, &none, sizeof none) != 0)
            Base::loginfo("talkback: capture device {%08X-%04X-%04X-...} asked for; the default device is used\r\n",
                          device->data1, device->data2, device->data3);
    }
    Audio::CaptureFormat format;
    format.channels = int(channels > 8 ? 0 : channels);
    format.sampleRate = int(samplesPerSecond > 384000 ? 0 : samplesPerSecond);
    format.bitsPerSample = bitsPerSample == 16 ? 16 : 8;
    m_bits = uint32_t(format.bitsPerSample);
    m_notifySize = notifySizeFor(channels, bitsPerSample);
    if (!format.valid() || m_notifySize == 0) {
        Base::logerror("talkback: capture format %u ch, %u Hz, %u bits is not usable\r\n", channels,
                       samplesPerSecond, bitsPerSample);
        return false;
    }
    m_bufferSize = kBlocks * m_notifySize;
    try {
        // The block holds 16-bit elements, so an odd byte count is rounded up; G.711 needs one
        // byte per sample, half the PCM size.
        m_block.assign((m_bufferSize + 1) / 2, 0);
        m_encoded.assign(m_bufferSize / 2, 0);
        m_source = Audio::makeSourceFromEnvironment();
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int rc = m_source->open(format, m_notifySize, kBlocks);
    if (rc != 0) {
        Base::logerror("talkback: capture (%s) cannot open: %s\r\n", m_source->kind(), m_source->lastError().c_str());
        m_source.reset();
        return false;
    }
    try {
        // Started last, because the loop uses the source and both buffers without checking them.
        m_thread = std::thread([this] { captureLoop(); });
    } catch (...) {
        m_source.reset();
        return false;
    }
    return true;
}

// Must run on a thread other than the capture thread, since it joins that one. The interrupt comes
// first so that a pending read returns, and the source is released only after the join because the
// loop still uses it. Repeating the call, or calling it after a failed start, does nothing.
bool AudioCaptureDevice::stop() {
    if (m_source) m_source->interrupt();
    if (m_thread.joinable()) m_thread.join();
    m_source.reset();
    return true;
}

bool AudioCaptureDevice::addSink(uint32_t* handle, int kind, AudioCaptureSink::Function function, void* user) {
    if (!handle || !function) return false;
    std::unique_ptr<AudioCaptureSink> sink(new (std::nothrow) AudioCaptureSink);
    if (!sink) return false;
    sink->kind = kind;
    sink->function = function;
    sink->user = user;
    // Held until the handle is written, so the sink cannot be called before its caller has the
    // handle.
    Base::LockGuard lk(m_sinksLock);
    const uint32_t id = m_nextSink++;
    m_sinks[id] = std::move(sink);
    *handle = id;
    return true;
}

void AudioCaptureDevice::captureLoop() {
    uint8_t* buffer = reinterpret_cast<uint8_t*>(m_block.data());
    for (;;) {
        const long n = m_source->read(buffer, m_bufferSize);
        if (n == 0) return;  // stopped
        if (n < 0) {
            Base::logerror("talkback: capture ended: %s\r\n", m_source->lastError().c_str());
            // Set only when a read fails; an ordinary stop leaves the flag alone.
            m_failed.store(true);
            return;
        }
        deliver(uint32_t(n));
    }
}

// Raw sinks are served during the first pass, which also notes which encodings are wanted, so each
// is computed once however many sinks use it. A 1280-byte block yields 640 encoded bytes.
void AudioCaptureDevice::deliver(uint32_t length) {
    const uint8_t* pcm = reinterpret_cast<const uint8_t*>(m_block.data());
    Base::LockGuard lk(m_sinksLock);
    bool wantA = false, wantMu = false;
    for (auto& s : m_sinks) {
        AudioCaptureSink* sink = s.second.get();
        if (sink->kind == AudioCaptureSink::Pcm)
            sink->function(this, sink, pcm, length, sink->user);
        else if (sink->kind == AudioCaptureSink::ALaw)
            wantA = true;
        else if (sink->kind == AudioCaptureSink::MuLaw)
            wantMu = true;
    }
    // The encoders read 16-bit samples whatever the capture's sample size.
    const int samples = int(length / 2);
    const int kinds[2] = {wantA ? int(AudioCaptureSink::ALaw) : -1, wantMu ? int(AudioCaptureSink::MuLaw) : -1};
    for (int kind : kinds) {
        if (kind < 0) continue;
        if (kind == AudioCaptureSink::ALaw)
            encodeALaw(m_encoded.data(), m_block.data(), samples);
        else
            encodeMuLaw(m_encoded.data(), m_block.data(), samples);
        // Both encodings reuse m_encoded, so the sinks of one kind must be served before the next
        // kind overwrites it. A sink that needs the data later has to copy it.
        for (auto& s : m_sinks) {
            AudioCaptureSink* sink = s.second.get();
            if (sink->kind == kind) sink->function(this, sink, m_encoded.data(), uint32_t(samples), sink->user);
        }
    }
}

// ---- AudioCaptureRegistry ----------------------------------------------------------------------

AudioCaptureRegistry& AudioCaptureRegistry::instance() {
    // Never destroyed: the talkback groups that remove their devices may go later at exit.
    static AudioCaptureRegistry* registry = new AudioCaptureRegistry;
    return *registry;
}

bool AudioCaptureRegistry::create(uint32_t* id) {
    if (!id) return false;
    std::shared_ptr<AudioCaptureDevice> device(new (std::nothrow) AudioCaptureDevice);
    if (!device) return false;
    Base::LockGuard lk(m_lock);
    const uint32_t n = m_nextId++;
    m_devices[n] = device;
    *id = n;
    return true;
}

// The returned reference keeps the device object alive even if it is removed meanwhile, though
// removal still stops it.
std::shared_ptr<AudioCaptureDevice> AudioCaptureRegistry::find(uint32_t id) {
    Base::LockGuard lk(m_lock);
    auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : it->second;
}

bool AudioCaptureRegistry::remove(uint32_t id) {
    std::shared_ptr<AudioCaptureDevice> device;
    {
        Base::LockGuard lk(m_lock);
        auto it = m_devices.find(id);
        if (it == m_devices.end()) return false;
        device = std::move(it->second);
        m_devices.erase(it);
    }
    // Outside the lock: stopping joins the capture thread.
    device->stop();
    return true;
}

}  // namespace NorixSdk
}  // namespace Ostrel
