/*
 * Captures sound for one reader thread, either from an ALSA device or from a raw file played back
 * at real-time pace. open() checks the shape, acquires the device or file and starts a monotonic
 * clock; read() then waits for whole periods and holds back those the clock does not yet allow.
 * Its polls also watch the source's stop eventfd, which interrupt() writes, so a blocked reader
 * can be woken from another thread. That eventfd is not reset, hence a stopped source stays
 * stopped. The other state of a source has no lock; the process-wide count of open sources is
 * atomic.
 */
#include "Audio/AudioSource.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <vector>

namespace Ostrel {
namespace Audio {

AudioSource::~AudioSource() = default;

namespace {

std::atomic<int> openSources{0};

uint64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// True when the stop signal `fd` became readable within `ns` (-1: no limit).
bool waitStopFd(int fd, int64_t ns) {
    pollfd p{fd, POLLIN, 0};
    // ppoll takes nanoseconds where poll would round to milliseconds: 1500000000 becomes 1 s and
    // 500000000 ns. A timeout and a signal (EINTR) both come back as false, so callers work out
    // the remaining time again and repeat.
    timespec limit{time_t(ns / 1000000000), long(ns % 1000000000)};
    const int n = ::ppoll(&p, 1, ns < 0 ? nullptr : &limit, nullptr);
    return n > 0 && (p.revents & POLLIN);
}

// Counts a source as open from a successful open() to its destruction.
class OpenCount {
public:
    ~OpenCount() {
        if (counted_) openSources.fetch_sub(1);
    }
    void opened() {
        if (!counted_) openSources.fetch_add(1);
        counted_ = true;
    }

private:
    bool counted_ = false;
};

// The stop signal of a source: an eventfd that stays readable once written.
class StopSignal {
public:
    StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopSignal() {
        if (fd_ >= 0) ::close(fd_);
    }
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void raise() {
        const uint64_t one = 1;
        if (fd_ >= 0) {
            ssize_t n;
            do n = ::write(fd_, &one, sizeof one);
            while (n < 0 && errno == EINTR);
        }
    }
    bool raised() const {
        // A poll with timeout 0 only looks and reads nothing, so the signal remains for later
        // calls. Without a descriptor the source counts as stopped, since no wait on it could be
        // ended.
        pollfd p{fd_, POLLIN, 0};
        return fd_ < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN));
    }

private:
    int fd_;
};

bool checkShape(const CaptureFormat& format, size_t periodBytes, unsigned periods) {
    // valid() must come first: it rules out a frame size of 0 before the modulo. With 16-bit
    // stereo a frame is 4 bytes, so 640 passes and 642 does not.
    return format.valid() && periods > 0 && periodBytes > 0 && periodBytes % size_t(format.frameBytes()) == 0;
}

// Opens the device non-blocking so that read() sleeps in poll(), where the stop signal can reach
// it, and not inside ALSA. read() waits for a period, caps the amount by the clock, then fetches
// exactly that amount.
class AlsaSource final : public AudioSource {
public:
    explicit AlsaSource(std::string device) : device_(device.empty() ? "default" : std::move(device)) {}
    ~AlsaSource() override {
        if (pcm_) snd_pcm_close(pcm_);
    }

    const char* kind() const override { return "alsa"; }

    int open(const CaptureFormat& format, size_t periodBytes, unsigned periods) override {
        if (!checkShape(format, periodBytes, periods)) {
            error_ = "bad format";
            return AUDIO_BAD_FORMAT;
        }
        if (pcm_ || !stop_.ok()) {
            error_ = pcm_ ? "already open" : "no eventfd";
            return AUDIO_OPEN_FAILED;
        }
        format_ = format;
        frameBytes_ = size_t(format.frameBytes());
        periodFrames_ = snd_pcm_uframes_t(periodBytes / frameBytes_);
        snd_pcm_t* pcm = nullptr;
        int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (rc < 0) return fail("snd_pcm_open " + device_, rc);
        pcm_ = pcm;
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_uframes_t period = periodFrames_;
        snd_pcm_uframes_t buffer = periodFrames_ * periods;
        // The chain stops at the first failing call with its code in rc. Rate, format and channels
        // must match exactly, with ALSA's resampling allowed to help; period and buffer are only
        // asked for approximately. buffer then holds the size really granted, while periodFrames_
        // keeps the requested one that read() deals in.
        if ((rc = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
            (rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (rc = snd_pcm_hw_params_set_format(pcm, hw, format.bitsPerSample == 16 ? SND_PCM_FORMAT_S16_LE
                                                                                   : SND_PCM_FORMAT_U8)) < 0 ||
            (rc = snd_pcm_hw_params_set_channels(pcm, hw, unsigned(format.channels))) < 0 ||
            (rc = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0 ||
            (rc = snd_pcm_hw_params_set_rate(pcm, hw, unsigned(format.sampleRate), 0)) < 0 ||
            (rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0 ||
            (rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
            (rc = snd_pcm_hw_params(pcm, hw)) < 0)
            return failClose("hardware parameters", rc);
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        if ((rc = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
            (rc = snd_pcm_sw_params_set_avail_min(pcm, sw, periodFrames_ < buffer ? periodFrames_ : buffer)) < 0 ||
            (rc = snd_pcm_sw_params(pcm, sw)) < 0)
            return failClose("software parameters", rc);
        const int count = snd_pcm_poll_descriptors_count(pcm);
        if (count <= 0) return failClose("poll descriptors", count < 0 ? count : -EINVAL);
        fds_.resize(size_t(count) + 1);
        if ((rc = snd_pcm_poll_descriptors(pcm, fds_.data(), unsigned(count))) < 0) return failClose("poll descriptors", rc);
        // The last slot belongs to the stop signal; waitReady() relies on that position.
        fds_[size_t(count)] = pollfd{stop_.fd(), POLLIN, 0};
        // Capture has to be started by hand: read() polls before its first snd_pcm_readi, so
        // nothing else would set the device going.
        if ((rc = snd_pcm_prepare(pcm)) < 0 || (rc = snd_pcm_start(pcm)) < 0) return failClose("start", rc);
        bufferFrames_ = buffer;
        anchor_ = monotonicNs();
        count_.opened();
        return AUDIO_OK;
    }

    long read(uint8_t* buffer, size_t capacity) override {
        if (stop_.raised()) return 0;
        if (!pcm_) {
            error_ = "not open";
            return AUDIO_NOT_OPEN;
        }
        // Rounded down to whole periods: with 160-frame periods of 16-bit mono, 1000 bytes hold
        // 500 frames, which gives 480.
        const snd_pcm_uframes_t room = snd_pcm_uframes_t(capacity / frameBytes_) / periodFrames_ * periodFrames_;
        if (room == 0) {
            error_ = "buffer below one period";
            return AUDIO_BAD_FORMAT;
        }
        // Wait until a period is there, then take every whole period that is ready and fits.
        snd_pcm_uframes_t want = 0;
        while (want == 0) {
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
            if (avail < 0) {
                if (!recover(int(avail))) return AUDIO_READ_FAILED;
                continue;
            }
            if (snd_pcm_uframes_t(avail) >= periodFrames_) {
                want = snd_pcm_uframes_t(avail) / periodFrames_ * periodFrames_;
                if (want > room) want = room;
                break;
            }
            const int w = waitReady();
            if (w <= 0) return w;
        }
        // Never faster than real time: a device that has audio at once (ALSA's null device,
        // some virtual ones) is held to the format's pace, one buffer ahead at most.
        for (;;) {
            const uint64_t t = monotonicNs();
            // Microseconds are taken first because nanoseconds times 384000 would overflow 64 bits
            // after about 13 hours. At 8000 Hz, 100 ms after the anchor with a buffer of 640
            // frames, 800 + 640 = 1440 frames are allowed. With 1200 taken and a period of 160,
            // 240 remain, so want is cut to 160.
            const uint64_t allowed = (t - anchor_) / 1000 * uint64_t(format_.sampleRate) / 1000000 + bufferFrames_;
            if (taken_ + periodFrames_ <= allowed) {
                const uint64_t ready = (allowed - taken_) / periodFrames_ * periodFrames_;
                if (want > ready) want = snd_pcm_uframes_t(ready);
                break;
            }
            // In the same case with 1360 taken, 80 frames are missing, which is 10 ms. The extra
            // millisecond makes up for divisions that round down, so the next turn normally
            // passes.
            const uint64_t missing = taken_ + periodFrames_ - allowed;
            if (waitStopFd(stop_.fd(), int64_t(missing * 1000000000ull / uint64_t(format_.sampleRate)) + 1000000))
                return 0;
        }
        // Silence first: a device that counts frames without writing them (ALSA's null device)
        // then gives silence rather than what the buffer held before.
        snd_pcm_format_set_silence(format_.bitsPerSample == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8, buffer,
                                   unsigned(want * snd_pcm_uframes_t(format_.channels)));
        snd_pcm_uframes_t got = 0;
        while (got < want) {
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, buffer + got * frameBytes_, want - got);
            if (n == -EAGAIN || n == 0) {
                // The device may have less at this moment than was asked for; what was read stays
                // in buffer while waiting. A stop here gives up that part, and read() returns 0.
                const int w = waitReady();
                if (w <= 0) return w;
                continue;
            }
            if (n == -EINTR) continue;
            if (n < 0) {
                // An overrun: what was read of this turn is no longer contiguous with the rest.
                if (!recover(int(n))) return AUDIO_READ_FAILED;
                got = 0;
                continue;
            }
            got += snd_pcm_uframes_t(n);
        }
        // Added after the loop because recover() may reset taken_ along the way.
        taken_ += got;
        return long(got * frameBytes_);
    }

    void interrupt() override { stop_.raise(); }
    std::string lastError() const override { return error_; }

private:
    int fail(const std::string& what, int rc) {
        error_ = what + ": " + snd_strerror(rc);
        return AUDIO_OPEN_FAILED;
    }
    // Clears pcm_ after closing, so that the destructor does not close it again and open() may be
    // tried once more.
    int failClose(const std::string& what, int rc) {
        fail(what, rc);
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
        return AUDIO_OPEN_FAILED;
    }

    // 1 when the device has data (or should be asked again), 0 when stopped, < 0 on failure.
    int waitReady() {
        for (;;) {
            const int n = ::poll(fds_.data(), nfds_t(fds_.size()), -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = std::string("poll: ") + std::strerror(errno);
                return AUDIO_READ_FAILED;
            }
            if (fds_.back().revents & POLLIN) return 0;
            unsigned short revents = 0;
            // A plugin's descriptors need not show the real events, so ALSA must translate them;
            // the count leaves out the stop slot.
            const int rc = snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), unsigned(fds_.size() - 1), &revents);
            if (rc < 0) {
                error_ = std::string("poll revents: ") + snd_strerror(rc);
                return AUDIO_READ_FAILED;
            }
            // POLLERR counts as ready too: the caller's next ALSA call then returns the error code
            // that recover() needs.
            if (revents & (POLLIN | POLLERR)) return 1;
        }
    }

    // An overrun or a suspend is recovered and capture restarted; anything else ends capture.
    bool recover(int err) {
        int rc = snd_pcm_recover(pcm_, err, 1);
        // Recovery from an overrun leaves the stream prepared but not running, and polling it
        // would then wait for audio that never comes.
        if (rc >= 0) rc = snd_pcm_start(pcm_);
        if (rc < 0 && rc != -EBADFD) {
            error_ = std::string("capture failed: ") + snd_strerror(err) + ", recovery: " + snd_strerror(rc);
            return false;
        }
        // Lost audio is not made up for: the pace counts from here.
        anchor_ = monotonicNs();
        // Has to be reset together with anchor_: a large old count against a fresh clock would
        // make read() wait until the clock caught up.
        taken_ = 0;
        return true;
    }

    std::string device_;
    snd_pcm_t* pcm_ = nullptr;
    CaptureFormat format_;
    size_t frameBytes_ = 2;
    snd_pcm_uframes_t periodFrames_ = 1;
    std::vector<pollfd> fds_;
    StopSignal stop_;
    std::string error_;
    snd_pcm_uframes_t bufferFrames_ = 0;
    uint64_t anchor_ = 0;  // monotonic ns where the pace counts from
    uint64_t taken_ = 0;   // frames handed out since anchor_
    OpenCount count_;
};

// Plays a file as if it were a microphone. Period k becomes due k period lengths after open(), on
// a grid fixed to start_, so a late reader catches up instead of drifting.
class FileSource final : public AudioSource {
public:
    explicit FileSource(std::string path) : path_(std::move(path)) {}
    ~FileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }

    const char* kind() const override { return "file"; }

    int open(const CaptureFormat& format, size_t periodBytes, unsigned periods) override {
        if (!checkShape(format, periodBytes, periods)) {
            error_ = "bad format";
            return AUDIO_BAD_FORMAT;
        }
        if (fd_ >= 0 || !stop_.ok()) {
            error_ = fd_ >= 0 ? "already open" : "no eventfd";
            return AUDIO_OPEN_FAILED;
        }
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = "open " + path_ + ": " + std::strerror(errno);
            return AUDIO_OPEN_FAILED;
        }
        format_ = format;
        periodBytes_ = periodBytes;
        const uint64_t frames = periodBytes / size_t(format.frameBytes());
        // 320 bytes of 16-bit mono at 8000 Hz are 160 frames, or 20000000 ns. A valid format gives
        // at least 2604 ns per frame, so read() cannot divide by a zero periodNs_.
        periodNs_ = frames * 1000000000ull / uint64_t(format.sampleRate);
        // The file holds 16-bit samples; an 8-bit capture reads two file bytes per output byte.
        fileBytesPerPeriod_ = format.bitsPerSample == 16 ? periodBytes : periodBytes * 2;
        scratch_.resize(fileBytesPerPeriod_);
        start_ = now();
        count_.opened();
        return AUDIO_OK;
    }

    long read(uint8_t* buffer, size_t capacity) override {
        if (stop_.raised()) return 0;
        if (fd_ < 0) {
            error_ = "not open";
            return AUDIO_NOT_OPEN;
        }
        const size_t room = capacity / periodBytes_;
        if (room == 0) {
            error_ = "buffer below one period";
            return AUDIO_BAD_FORMAT;
        }
        for (;;) {
            // Returning 0 would tell the caller that interrupt() was called, so after the last
            // period read() blocks. A signal ends the wait early, and the loop then waits again.
            if (ended_) {
                // Nothing more: wait for the stop.
                if (!waitStop(-1)) continue;
                return 0;
            }
            const uint64_t t = now();
            const uint64_t due = (t - start_) / periodNs_;  // periods whose end has passed
            if (due <= delivered_) {
                // With 20 ms periods and 50 ms gone, due is 2; if both were delivered, the next
                // falls at 60 ms and the wait is 10 ms. next is later than t whenever due <=
                // delivered_, which matters because a negative time would mean no limit.
                const uint64_t next = start_ + (delivered_ + 1) * periodNs_;
                if (waitStop(int64_t(next - t))) return 0;
                continue;
            }
            uint64_t count = due - delivered_;
            if (count > room) count = room;
            size_t done = 0;
            for (uint64_t i = 0; i < count; ++i) {
                if (!readPeriod(buffer + done)) {
                    ended_ = true;
                    break;
                }
                done += periodBytes_;
                ++delivered_;
            }
            // Periods read before the end are still handed out; with none, the loop goes round
            // into the ended_ branch.
            if (done > 0) return long(done);
        }
    }

    void interrupt() override { stop_.raise(); }
    std::string lastError() const override { return error_; }

private:
    static uint64_t now() { return monotonicNs(); }
    bool waitStop(int64_t ns) { return waitStopFd(stop_.fd(), ns); }

    // One whole period from the file; false at its end (a last partial period is not given).
    bool readPeriod(uint8_t* out) {
        size_t have = 0;
        // ::read may return less than asked, so the period is gathered in scratch_ first and a
        // partial one never reaches the caller.
        while (have < fileBytesPerPeriod_) {
            const ssize_t n = ::read(fd_, scratch_.data() + have, fileBytesPerPeriod_ - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            have += size_t(n);
        }
        if (format_.bitsPerSample == 16) {
            std::memcpy(out, scratch_.data(), periodBytes_);
        } else {
            for (size_t i = 0; i < periodBytes_; ++i) {
                // Builds the little-endian sample and keeps its high byte, moved from signed to
                // unsigned range. Bytes 00 C0 make -16384, which becomes -64 + 128 = 64; silence
                // becomes 128.
                const int16_t s = int16_t(uint16_t(scratch_[2 * i]) | uint16_t(scratch_[2 * i + 1]) << 8);
                out[i] = uint8_t((s >> 8) + 128);
            }
        }
        return true;
    }

    std::string path_;
    int fd_ = -1;
    CaptureFormat format_;
    size_t periodBytes_ = 0;
    size_t fileBytesPerPeriod_ = 0;
    uint64_t periodNs_ = 1;
    uint64_t start_ = 0;
    uint64_t delivered_ = 0;
    bool ended_ = false;
    std::vector<uint8_t> scratch_;
    StopSignal stop_;
    std::string error_;
    OpenCount count_;
};

}  // namespace

std::unique_ptr<AudioSource> makeAlsaSource(const std::string& device) {
    return std::unique_ptr<AudioSource>(new AlsaSource(device));
}

std::unique_ptr<AudioSource> makeFileSource(const std::string& path) {
    return std::unique_ptr<AudioSource>(new FileSource(path));
}

int openCaptureSources() { return openSources.load(); }

std::unique_ptr<AudioSource> makeSourceFromEnvironment() {
    const char* v = std::getenv("NORIX_AUDIO_SOURCE");
    const std::string choice = v ? v : "";
    // Only a prefix with something after it selects a file or a named device; a bare "file:" ends
    // at the default device.
    if (choice.rfind("file:", 0) == 0 && choice.size() > 5) return makeFileSource(choice.substr(5));
    if (choice.rfind("alsa:", 0) == 0 && choice.size() > 5) return makeAlsaSource(choice.substr(5));
    return makeAlsaSource("default");
}

}  // namespace Audio
}  // namespace Ostrel
