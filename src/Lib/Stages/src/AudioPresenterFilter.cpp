/*
 * Plays decoded 16-bit audio records through a sound sink on a thread of its own. receive() queues
 * a record or drops it, loop() takes them one by one, and play() checks the format, reopens the
 * sink when it changes, applies the volume and writes the samples. The mutex guards the queue and
 * the flags; the sink belongs to the thread while it runs, so clean() leaves a request for the
 * thread and stop() closes the sink only after the join. startStop keeps run() and stop() from
 * overlapping.
 */
#include "Stages/AudioPresenterFilter.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Audio/AudioSink.h"
#include "Base/Log.h"
#include "Common/IDecoder.h"
#include "StageSupport.h"

namespace Ostrel {
namespace Stages {

using namespace Kel::Decoder;

namespace {

// The decoded-frame description (custom data MediaPackage::CustomFrameData): a pointer, a length,
// six ints (the decoding stage's FrameData, whose ints are a ZRFrameType).
struct DecodedFrame {
    // play() takes the samples from the record's own frame buffer, not through this pointer.
    char* data;
    uint32_t length;
    int32_t format;
    int32_t sampleRate;  // ZRFrameType::reserved1: audio has no field there; plug-ins put it here
    int32_t frameRate;
    int32_t channels;    // ZRFrameType::reserved3: likewise, the channel count of audio
    int32_t width;
    int32_t height;
};
// 8 + 4 + 6 * 4 = 36 bytes, padded to 40 by the pointer's 8-byte alignment, so this holds only
// with 64-bit pointers.
static_assert(sizeof(DecodedFrame) == 40, "the decoding stage's FrameData is 40 bytes");
constexpr int kFrameDataId = MediaPackage::CustomFrameData;
constexpr int32_t kFormatS16 = ZR_FRAME_AUDIO_S16;

std::unique_ptr<Audio::AudioSink> defaultSink() {
    std::unique_ptr<Audio::AudioSink> sink = Audio::makeSinkFromEnvironment();
    if (std::strcmp(sink->kind(), "alsa") == 0) {
        // Probe once: a machine without a sound card plays into the null sink.
        if (sink->open(Audio::AudioFormat()) != Audio::AUDIO_OK) {
            Base::logwarn("AudioPresenterFilter: %s; sound goes to the null sink\n",
                          sink->lastError().c_str());
            return Audio::makeNullSink();
        }
        sink->close();
    }
    return sink;
}

}  // namespace

struct AudioPresenterFilter::Impl {
    Impl(AudioPresenterFilter* self, std::unique_ptr<Audio::AudioSink> s)
        : core(self->core()),
          input(createGuidString().c_str(), "AudioPresenterInputPin", 0, self),
          sink(std::move(s)) {}

    FilterCore& core;  // the stage's own (FilterBase), which outlives this
    InputPin input;
    std::unique_ptr<Audio::AudioSink> sink;  // the thread's only (and stop's, after the join)

    std::mutex mutex;
    std::condition_variable wake;
    PacketRing queue;
    bool quit = false;
    bool paused = false;
    bool accepting = false;
    bool dropSink = false;  // clean(): the thread drops what the sink holds
    std::thread thread;
    std::mutex startStop;
    std::atomic<bool> sound{true};
    std::atomic<int> volume{100};
    std::atomic<uint32_t> window{0};
    std::atomic<uint64_t> played{0};
    std::atomic<uint64_t> dropped{0};

    // Written by the thread and, after the join, by stop(), so these carry no lock.
    bool sinkOpen = false;
    Audio::AudioFormat format;
    bool failedFormatLogged = false;

    void play(MediaPackage* p);
    void loop();
};

void AudioPresenterFilter::Impl::play(MediaPackage* p) {
    uint16_t size = 0;
    const char* custom = p->getCustomData(kFrameDataId, size);
    DecodedFrame frame;
    if (!custom || size < sizeof frame) {
        dropped.fetch_add(1);
        return;
    }
    std::memcpy(&frame, custom, sizeof frame);
    const uint32_t bytes = p->getFrameSize();
    if (frame.format != kFormatS16 || bytes % 2 != 0) {
        dropped.fetch_add(1);
        return;
    }
    Audio::AudioFormat f;
    // Missing values fall back to 8000 Hz and one channel.
    f.sampleRate = frame.sampleRate > 0 ? frame.sampleRate : 8000;
    f.channels = frame.channels > 0 ? frame.channels : 1;
    // Only whole sample groups are written: with two channels a group is 4 bytes, so 1920 bytes
    // pass and 1922 are dropped.
    if (!f.valid() || bytes % (2u * uint32_t(f.channels)) != 0) {
        dropped.fetch_add(1);
        return;
    }
    // While the sink is closed each record tries to open it again, so a device that comes back is
    // picked up. The failure is logged once until an open succeeds.
    if (!sinkOpen || f != format) {
        sinkOpen = sink->open(f) == Audio::AUDIO_OK;
        format = f;
        if (!sinkOpen && !failedFormatLogged)
            Base::logerror("AudioPresenterFilter: cannot open the %s sink: %s\n", sink->kind(),
                           sink->lastError().c_str());
        failedFormatLogged = !sinkOpen;
    }
    if (!sinkOpen) {
        dropped.fetch_add(1);
        return;
    }
    // The record is the stage's: the volume is applied in place.
    auto* samples = reinterpret_cast<int16_t*>(p->getFrameBuffer());
    const size_t count = bytes / 2;
    const int v = volume.load();
    if (v < 100) {
        for (size_t i = 0; i < count; ++i) {
            int16_t s;
            std::memcpy(&s, samples + i, 2);
            // The product is taken in 32 bits: -20000 at volume 50 gives -1000000, then -10000.
            s = int16_t(int32_t(s) * v / 100);
            std::memcpy(samples + i, &s, 2);
        }
    }
    // The sink counts samples per channel: 1920 stereo bytes are 960 samples, written as 480.
    if (sink->write(samples, count / size_t(f.channels)) == Audio::AUDIO_OK)
        played.fetch_add(1);
    else
        dropped.fetch_add(1);
}

void AudioPresenterFilter::Impl::loop() {
    nameThisThread("AudioPresenter");
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit) {
        // Tested before the pause, so clean() also takes effect on a paused stage. The lock is
        // released around the sink call, and the loop then starts over to see flags set meanwhile.
        if (dropSink) {
            dropSink = false;
            lock.unlock();
            if (sinkOpen) sink->drop();
            lock.lock();
            continue;
        }
        if (paused || queue.empty()) {
            wake.wait(lock);
            continue;
        }
        MediaPackage* p = queue.pop();
        lock.unlock();
        // Played without the lock, so receive() and clean() are not held up by a slow sink.
        play(p);
        delete p;
        lock.lock();
    }
}

AudioPresenterFilter::AudioPresenterFilter()
    : FilterBase("AudioPresenterFilter"), d_(new Impl(this, defaultSink())) {}

AudioPresenterFilter::AudioPresenterFilter(std::unique_ptr<Audio::AudioSink> sink)
    : FilterBase("AudioPresenterFilter"),
      d_(new Impl(this, sink ? std::move(sink) : Audio::makeNullSink())) {}

AudioPresenterFilter::~AudioPresenterFilter() {
    stop();
    delete d_;
}

bool AudioPresenterFilter::run() {
    std::lock_guard<std::mutex> ss(d_->startStop);
    // Only the move out of stopped starts a thread; assigning over one that is still joinable
    // would end the program.
    if (d_->core.toRunning() != FILTER_STOPPED) return true;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->quit = false;
        d_->paused = false;
        d_->accepting = true;
    }
    d_->thread = std::thread([this] { d_->loop(); });
    return true;
}

void AudioPresenterFilter::stop() {
    std::lock_guard<std::mutex> ss(d_->startStop);
    d_->core.toStopped();
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->quit = true;
        d_->accepting = false;
        d_->queue.clear();
        d_->wake.notify_all();
    }
    // Joined without the mutex, which loop() needs to see quit.
    if (d_->thread.joinable()) d_->thread.join();
    if (d_->sinkOpen) d_->sink->close();
    d_->sinkOpen = false;
}

void AudioPresenterFilter::pause() {
    d_->core.toPaused();
    std::lock_guard<std::mutex> lock(d_->mutex);
    // Taken from the state, so a pause() that did not leave the stage paused does not hold the
    // thread.
    d_->paused = d_->core.state() == FILTER_PAUSED;
}

void AudioPresenterFilter::resume() {
    d_->core.toResumed();
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->paused = false;
    d_->wake.notify_all();
}

void AudioPresenterFilter::clean() {
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->queue.clear();
    // If no thread is running the flag waits for the next run(), where the sink is still closed
    // and nothing is dropped.
    d_->dropSink = true;
    d_->wake.notify_all();
}

int AudioPresenterFilter::receive(MediaPackage* package, char* pinId) {
    if (pinId != d_->input.getId() || !package) {
        delete package;
        return FILTER_REFUSED;
    }
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (!d_->accepting) {
        delete package;
        return FILTER_REFUSED;
    }
    // A muted stage or a full queue answers FILTER_OK for a dropped record, so the sender goes on
    // instead of offering it again.
    if (!d_->sound.load() || d_->queue.size() >= size_t(kMaxQueued) || !d_->queue.push(package)) {
        delete package;
        d_->dropped.fetch_add(1);
        return FILTER_OK;
    }
    d_->wake.notify_all();
    return FILTER_OK;
}

IInputPin* AudioPresenterFilter::getInputPin() { return &d_->input; }

int AudioPresenterFilter::setPlayHwnd(uint32_t window) {
    d_->window = window;
    return 0;
}

int AudioPresenterFilter::enableSound(bool on) {
    // The flag goes first: a record queued before clean() takes the lock is cleared, and a later
    // one sees the sound off.
    d_->sound = on;
    if (!on) clean();
    return 0;
}

int AudioPresenterFilter::getSoundStatus(bool* on) {
    if (!on) return -1;
    *on = d_->sound.load();
    return 0;
}

int AudioPresenterFilter::setVolume(int volume) {
    if (volume < 0 || volume > 100) return -1;
    d_->volume = volume;
    return 0;
}

int AudioPresenterFilter::getVolume(int* volume) {
    if (!volume) return -1;
    *volume = d_->volume.load();
    return 0;
}

uint64_t AudioPresenterFilter::playedCount() { return d_->played.load(); }
uint64_t AudioPresenterFilter::droppedCount() { return d_->dropped.load(); }

}  // namespace Stages
}  // namespace Ostrel
