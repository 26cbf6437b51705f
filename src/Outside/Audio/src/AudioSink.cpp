/*
 * Delivers interleaved 16-bit samples to a sound device, a raw file, a buffer in memory or
 * nowhere. A factory returns a closed sink; open() checks and stores the format, and write() needs
 * its channel count to turn frames into samples or bytes. The ALSA and file sinks loop until the
 * output has taken all of them. A handle, descriptor or flag marks the open state, so write()
 * tests it first and close() resets it. Only the memory sink locks its state, because its readers
 * may run beside the writer.
 */
#include "Audio/AudioSink.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Ostrel {
namespace Audio {

AudioSink::~AudioSink() = default;

namespace {

// Bytes of `frames` frames of s16 in `channels` channels, or 0 on overflow.
size_t frameBytes(size_t frames, int channels) {
    const size_t per = size_t(channels) * sizeof(int16_t);
    // Dividing instead of multiplying keeps the test itself from overflowing. With 2 channels a
    // frame is 4 bytes, so 160 frames give 640.
    if (per == 0 || frames > SIZE_MAX / per) return 0;
    return frames * per;
}

class AlsaSink final : public AudioSink {
public:
    explicit AlsaSink(std::string device) : device_(device.empty() ? "default" : std::move(device)) {}
    ~AlsaSink() override { close(); }

    const char* kind() const override { return "alsa"; }

    int open(const AudioFormat& format) override {
        if (!format.valid()) {
            error_ = "bad format";
            return AUDIO_BAD_FORMAT;
        }
        // The old stream goes first, since a device without mixing may refuse a second open. A bad
        // format was turned away above, so it leaves a running stream as it was.
        close();
        snd_pcm_t* pcm = nullptr;
        int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
        if (rc < 0) {
            error_ = std::string("snd_pcm_open ") + device_ + ": " + snd_strerror(rc);
            return AUDIO_OPEN_FAILED;
        }
        // 200 ms of device buffer: enough against scheduling hiccups, short enough for live view.
        rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                unsigned(format.channels), unsigned(format.sampleRate), 1, 200000);
        if (rc < 0) {
            error_ = std::string("snd_pcm_set_params: ") + snd_strerror(rc);
            snd_pcm_close(pcm);
            return AUDIO_OPEN_FAILED;
        }
        // Stored only once the parameters are set: after a failure pcm_ stays null and write()
        // answers AUDIO_NOT_OPEN.
        pcm_ = pcm;
        format_ = format;
        return AUDIO_OK;
    }

    int write(const int16_t* samples, size_t frames) override {
        if (!pcm_) return AUDIO_NOT_OPEN;
        while (frames > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, frames);
            if (n == -EAGAIN || n == -EINTR) continue;
            if (n < 0) {
                // An underrun (-EPIPE) or a suspend: recover once and go on with the rest.
                int rc = snd_pcm_recover(pcm_, int(n), 1);
                if (rc < 0) {
                    error_ = std::string("snd_pcm_writei: ") + snd_strerror(int(n));
                    return AUDIO_WRITE_FAILED;
                }
                continue;
            }
            // snd_pcm_writei counts frames, while the pointer moves in samples: 100 stereo frames
            // advance it by 200. After a recovery neither value has moved, so the same remainder
            // is sent again.
            samples += size_t(n) * size_t(format_.channels);
            frames -= size_t(n);
        }
        return AUDIO_OK;
    }

    void drop() override {
        if (!pcm_) return;
        snd_pcm_drop(pcm_);
        // snd_pcm_drop stops the stream and leaves it unable to take samples; preparing it lets
        // the next write() go on without a new open().
        snd_pcm_prepare(pcm_);
    }

    void close() override {
        if (!pcm_) return;
        // Dropping rather than draining means close() does not wait for queued audio to play out.
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }

    std::string lastError() const override { return error_; }

private:
    std::string device_;
    snd_pcm_t* pcm_ = nullptr;
    AudioFormat format_;
    std::string error_;
};

class NullSink final : public AudioSink {
public:
    const char* kind() const override { return "null"; }
    int open(const AudioFormat& format) override {
        if (!format.valid()) return AUDIO_BAD_FORMAT;
        open_ = true;
        return AUDIO_OK;
    }
    int write(const int16_t*, size_t) override { return open_ ? AUDIO_OK : AUDIO_NOT_OPEN; }
    void drop() override {}
    void close() override { open_ = false; }

private:
    bool open_ = false;
};

class FileSink final : public AudioSink {
public:
    explicit FileSink(std::string path) : path_(std::move(path)) {}
    ~FileSink() override { close(); }
    const char* kind() const override { return "file"; }

    int open(const AudioFormat& format) override {
        if (!format.valid()) return AUDIO_BAD_FORMAT;
        close();
        // O_APPEND keeps what the file already holds, so a reopen with another format adds to the
        // same file with nothing to mark the change.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = std::string("open ") + path_ + ": " + std::strerror(errno);
            return AUDIO_OPEN_FAILED;
        }
        format_ = format;
        return AUDIO_OK;
    }

    int write(const int16_t* samples, size_t frames) override {
        if (fd_ < 0) return AUDIO_NOT_OPEN;
        size_t bytes = frameBytes(frames, format_.channels);
        const char* p = reinterpret_cast<const char*>(samples);
        while (bytes > 0) {
            ssize_t n = ::write(fd_, p, bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = std::string("write ") + path_ + ": " + std::strerror(errno);
                return AUDIO_WRITE_FAILED;
            }
            p += n;
            bytes -= size_t(n);
        }
        return AUDIO_OK;
    }

    void drop() override {}
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string lastError() const override { return error_; }

private:
    std::string path_;
    int fd_ = -1;
    AudioFormat format_;
    std::string error_;
};

}  // namespace

std::unique_ptr<AudioSink> makeAlsaSink(const std::string& device) {
    return std::unique_ptr<AudioSink>(new AlsaSink(device));
}

std::unique_ptr<AudioSink> makeNullSink() { return std::unique_ptr<AudioSink>(new NullSink()); }

std::unique_ptr<AudioSink> makeFileSink(const std::string& path) {
    return std::unique_ptr<AudioSink>(new FileSink(path));
}

std::unique_ptr<AudioSink> makeSinkFromEnvironment() {
    const char* v = std::getenv("NORIX_AUDIO_SINK");
    std::string choice = v ? v : "";
    if (choice == "null") return makeNullSink();
    // rfind at position 0 is a prefix test. The size check sends a bare "file:" or "alsa:" to the
    // default device below, where a plain "alsa" ends up as well.
    if (choice.rfind("file:", 0) == 0 && choice.size() > 5) return makeFileSink(choice.substr(5));
    if (choice.rfind("alsa:", 0) == 0 && choice.size() > 5) return makeAlsaSink(choice.substr(5));
    return makeAlsaSink("default");
}

int MemoryAudioSink::open(const AudioFormat& format) {
    if (!format.valid()) return AUDIO_BAD_FORMAT;
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    open_ = true;
    ++opens_;
    return AUDIO_OK;
}

int MemoryAudioSink::write(const int16_t* samples, size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return AUDIO_NOT_OPEN;
    const size_t n = frames * size_t(format_.channels);
    try {
        samples_.insert(samples_.end(), samples, samples + n);
    } catch (...) {
        return AUDIO_WRITE_FAILED;
    }
    grown_.notify_all();
    return AUDIO_OK;
}

void MemoryAudioSink::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
}

std::vector<int16_t> MemoryAudioSink::samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy made under the lock, because a concurrent write() may reallocate the vector.
    return samples_;
}

AudioFormat MemoryAudioSink::format() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

int MemoryAudioSink::opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

bool MemoryAudioSink::waitForSamples(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first wait and after every wake-up, so samples already
    // there count at once and spurious wake-ups do no harm. Samples are counted, not frames: 80
    // stereo frames satisfy a count of 160. close() does not wake the waiter, which then runs to
    // its limit.
    return grown_.wait_for(lock, limit, [&] { return samples_.size() >= count; });
}

}  // namespace Audio
}  // namespace Ostrel
