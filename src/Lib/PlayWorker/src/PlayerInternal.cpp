/*
 * Builds and drives the playback pipeline of one channel. Packages enter through inputData, and
 * the first one fixes the wiring: buffer, demultiplexer for program streams, pacing stage and
 * decoder, then pictures go back through the pacing stage's second pins to the renderer while
 * sound goes to the audio stage. Decryption is spliced in behind the buffer once a key frame
 * carries the encryption extension. Control calls reach the stages directly, without the input
 * lock. Stopping waits for other holders of the shared pointer, then ends the file source before
 * the stages.
 */
#include "PlayWorker/PlayerInternal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "Base/Log.h"
#include "Common/DecoderManager.h"
#include "Common/MediaCodec.h"
#include "GpuPresenter/GpuPresenterFilter.h"
#include "PictureStage/PictureStage.h"
#include "Stages/AudioPresenterFilter.h"
#include "Stages/BufferStage.h"
#include "Stages/DecipherStage.h"
#include "Stages/PSDecoder.h"
#include "Stages/PacingStage.h"
#include "Stages/ZRMDFileSource.h"

namespace Ostrel {
namespace PlayWorker {

using Base::MediaPackage;
using Kel::Decoder::FrameData;
using Kel::Decoder::IInputPin;
using Kel::Decoder::IOutputPin;
using Kel::Decoder::PictureStage;
using Kel::Render::GpuPresenterFilter;

namespace {

// Together these bound the wait in tryFreeSelf: 500 sleeps of 10 ms, about 5 seconds.
std::atomic<int> g_stopTries{500};
std::atomic<int> g_stopIntervalMs{10};

constexpr uint32_t kNetworkBufferBytes = 0xA00000;  // 10 MiB
constexpr int kFileMaxPackets = 50;
// The sound codec of a stream whose header names its video codec only.
constexpr int kDefaultAudioCodec = Kel::Decoder::MEDIA_CODEC_G711A;

// Connects an output pin to an input pin (both ways); false when either is missing.
bool pairPins(IOutputPin* out, IInputPin* in) {
    if (!out || !in) return false;
    // Each side is set only when it differs, so pairing the same two pins again changes nothing,
    // while a pin joined elsewhere is moved to its new partner. spliceDecryption relies on that to
    // reroute a live connection.
    if (out->getConnectedPin() != in) out->connect(in);
    if (in->getConnectedPin() != out) in->setConnectedPin(out);
    return true;
}

// Decides in connectFilters whether a demultiplexer goes between the buffer and the pacing stage.
bool isProgramStream(const MediaPackage& p) {
    return p.getPackageID() == 0x80 || p.getPackageID() == 0x81;
}

}  // namespace

// ---- IFilterGraph ----------------------------------------------------------------------------

void IFilterGraph::addFilter(Kel::Decoder::IFilter* filter) {
    Base::LockGuard guard(listLock_);
    filters_.push_back(filter);
}

void IFilterGraph::removeFilter(Kel::Decoder::IFilter* filter) {
    Base::LockGuard guard(listLock_);
    // Drops every occurrence of the pointer but does not delete the filter; that stays with its
    // owner.
    filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

bool IFilterGraph::runAll() {
    Base::LockGuard guard(listLock_);
    bool all = true;
    // run() stands left of &&, so the remaining filters are still started after one has failed.
    for (auto* f : filters_) all = f->run() && all;
    return all;
}

void IFilterGraph::pauseAll() {
    Base::LockGuard guard(listLock_);
    for (auto* f : filters_) f->pause();
}

void IFilterGraph::stopAll() {
    Base::LockGuard guard(listLock_);
    for (auto* f : filters_) f->stop();
}

// ---- PlayerInternal --------------------------------------------------------------------------

void PlayerInternal::setStopWaitForTests(int tries, int intervalMs) {
    // Values below 1 become 1, so tryFreeSelf sleeps and checks again at least once.
    g_stopTries = tries > 0 ? tries : 1;
    g_stopIntervalMs = intervalMs > 0 ? intervalMs : 1;
}

PlayerInternal::PlayerInternal(int channel, const NoticeSender& sendNotice)
    : channel_(channel), sendNotice_(sendNotice) {
    try {
        picture_ = new PictureStage;
        audio_ = new Stages::AudioPresenterFilter;
        render_ = new GpuPresenterFilter;
        pacing_ = new Stages::PacingStage(false);
        pacing_->setPipelined(true);  // drawing overlaps decoding
        // Snapshots read the picture the renderer keeps until the next one, so the pacing stage
        // need not copy every picture it passes.
        pacing_->IsCacheFrameData(false);
        buffer_ = new Stages::BufferStage;
        decipher_ = new Stages::DecipherStage;
    } catch (...) {
        // The destructor does not run when a constructor throws, so the stages made so far are
        // freed here. Stages not reached yet must still be null for these deletes to be harmless.
        delete decipher_;
        delete buffer_;
        delete pacing_;
        delete render_;
        delete audio_;
        delete picture_;
        throw;
    }
    // The callback holds a plain this pointer, so the decipher stage must be stopped before this
    // object goes away.
    decipher_->registerMessageCallback(
        Base::Function1<void, Stages::DecipherStage::Message>(
            [this](Stages::DecipherStage::Message m) { onDecryptMessage(int(m)); }));
    buffer_->setBufferSize(kNetworkBufferBytes);
    buffer_->setMaxPacketNum(0);
}

PlayerInternal::~PlayerInternal() {
    // Everything that calls into the graph goes first: the file source's thread, then every
    // stage's threads. Only then are the stages deleted.
    stopStages();
    delete decipher_;
    delete picture_;
    delete audio_;
    delete render_;
    delete pacing_;
    delete fileSource_.load();
    Stages::PSDecoder* demux = demux_.load();
    // connectFilters put the demultiplexer in the filter list, so it leaves the list before it is
    // deleted.
    if (demux) removeFilter(demux);
    delete demux;
    delete buffer_;
}

// Shared by both window setters. The stages are started before they get the window, on each call;
// the demultiplexer is missing here because connectFilters starts it when it creates it.
int PlayerInternal::windowStep(uint32_t window, const RectI32* rect, int rectArgument, int streamMode) {
    if (!picture_ || !audio_ || !render_ || !pacing_) return -3;
    decipher_->run();
    buffer_->run();
    picture_->run();
    audio_->run();
    render_->run();
    pacing_->run();
    // A null rect, as passed by setPlayWnd, hands over the window alone.
    if (rect)
        render_->setPlayHwnd(HWND(window), RECT{rect->left, rect->top, rect->right, rect->bottom}, rectArgument);
    else
        render_->setPlayHwnd(HWND(window));
    audio_->setPlayHwnd(window);
    picture_->setDecoderWnd(HWND(window));
    pacing_->setStreamMode(streamMode);
    return 0;
}

int PlayerInternal::setPlayWnd(uint32_t window, int streamMode) {
    return windowStep(window, nullptr, 0, streamMode);
}

int PlayerInternal::setPlayWndRect(uint32_t window, const RectI32& rect, int rectArgument,
                                   int streamMode) {
    return windowStep(window, &rect, rectArgument, streamMode);
}

// Runs once, under the input lock, and judges the layout by the first package alone. With package
// ID 0x80 the path is buffer, demultiplexer, pacing stage; with an ID other than 0x80 or 0x81 the
// buffer feeds the pacing stage directly.
void PlayerInternal::connectFilters(const MediaPackage& first) {
    if (isProgramStream(first)) {
        auto* demux = new Stages::PSDecoder("DemuxStage", Stages::PS_STREAM_AUTO);
        addFilter(demux);
        demux->run();
        // Published after run(), because the control methods load this pointer without holding the
        // input lock.
        demux_.store(demux);
        pairPins(buffer_->getOutputPin(), demux->getInputPin());
        pairPins(demux->getOutputPin(), pacing_->getInputPin());
    } else {
        pairPins(buffer_->getOutputPin(), pacing_->getInputPin());
    }
    pairPins(pacing_->getOutputPin(), picture_->getInputPin());
    pairPins(picture_->getOutputAudioPin(), audio_->getInputPin());
    // The pacing stage is passed twice: packages cross its first pin pair on the way to the
    // decoder, and decoded pictures cross the second on the way to the renderer.
    pairPins(picture_->getOutputVideoPin(), pacing_->getInputPin2());
    pairPins(pacing_->getOutputPin2(), render_->getInputPin());
    connected_ = true;
}

// Turns buffer -> next into buffer -> decipher -> next. Needs connectFilters to have run, since
// that settles whether next is the demultiplexer or the pacing stage.
void PlayerInternal::spliceDecryption() {
    if (spliced_) return;
    // Right after the buffer: the demultiplexer (when there is one) then reads clear payloads.
    Stages::PSDecoder* demux = demux_.load();
    IInputPin* next = demux ? demux->getInputPin() : pacing_->getInputPin();
    // The outgoing side is joined first, so the decipher stage already has somewhere to deliver
    // when the buffer is switched over to it.
    pairPins(decipher_->getOutputPin(), next);
    pairPins(buffer_->getOutputPin(), decipher_->getInputPin());
    spliced_ = true;
}

// Takes ownership of the package whatever it returns, so the caller must not touch it afterwards.
// The lock keeps wiring, splicing and decoder choice to one thread at a time.
int PlayerInternal::inputData(MediaPackage* package) {
    if (!package) return -1;
    std::unique_ptr<MediaPackage> owned(package);
    Base::LockGuard guard(inputLock_);
    stopNoticeCounter = 0;
    if (!connected_) connectFilters(*owned);
    uint16_t extLength = 0;
    if (owned->getFrameType() == MediaPackage::FrameKey &&
        owned->getExtension(MediaPackage::ExtEncryption, extLength))
        spliceDecryption();
    if (decoderSet_) {
        // Once a decoder is set, further stream headers are refused and freed.
        if (owned->getFrameType() == MediaPackage::FrameStreamHeader) return -1;
        const int r = buffer_->inputPacket(owned.get());
        // The buffer owns the package only after returning 0; otherwise the unique_ptr still frees
        // it.
        if (r == 0) owned.release();
        return r;
    }
    return chooseDecoder(owned.release());
}

// Called by inputData for each package until decoderSet_ is true. A failed attempt leaves the flag
// false, so the next package tries again.
int PlayerInternal::chooseDecoder(MediaPackage* package) {
    std::unique_ptr<MediaPackage> owned(package);
    std::unique_ptr<MediaPackage> cached(HeaderPackageCache::instance().getCopy(channel_));
    // A header cached for the channel wins over the package that has just arrived. Both owners
    // live to the end of the method, so the reference and the pointer made from it stay valid.
    const MediaPackage& header = cached ? *cached : *owned;
    int video = 0, audio = 0;
    if (!header.getExtraCodecInfo(video, audio)) {
        video = header.getCodecID();
        audio = kDefaultAudioCodec;
    }
    MediaPackage* first = const_cast<MediaPackage*>(&header);
    int result = -1;
    bool chosen = false;
    // The GPU decoder is tried for H.264 when the configuration enables it. Any failure except
    // DECODER_NEED_WINDOW falls through to the ordinary decoder below.
    if (video == Kel::Decoder::MEDIA_CODEC_H264 &&
        PictureStage::readConfigFileByInt("decoder", "decodec_use_gpu", 0) != 0) {
        result = picture_->setDecoder(unsigned(Kel::Decoder::MEDIA_CODEC_GPU_H264), unsigned(audio), first);
        if (result == 0) {
            pacing_->IsCacheFrameData(false);
            render_->drawGPUFlag(PictureStage::readConfigFileByInt("decoder", "decodec_show_gpu", 0) != 0);
            gpu_ = true;
            chosen = true;
        } else if (result == Kel::Decoder::DECODER_NEED_WINDOW) {
            // The GPU decoder wants a window first: the header is dropped with the package.
            HeaderPackageCache::instance().put(channel_, nullptr);
            // Reports success with decoderSet_ still false, so a later package makes the choice
            // again, this time without the cached header.
            return 0;
        }
    }
    if (!chosen) {
        result = picture_->setDecoder(unsigned(video), unsigned(audio), first);
        if (result != 0) return result;
    }
    decoderSet_ = true;
    render_->drawFpsFlag(PictureStage::readConfigFileByInt("decoder", "decodec_show_fps", 0) == 1);
    render_->setStreamName(PictureStage::GetDecodeName(video), PictureStage::GetDecodeName(audio));
    if (owned->getFrameType() == MediaPackage::FrameStreamHeader) return 0;  // deleted here
    // A first package that is not a stream header carries data, so it goes on into the buffer.
    const int r = buffer_->inputPacket(owned.get());
    if (r == 0) owned.release();
    return r;
}

int PlayerInternal::playControl(PROCESS_MESSAGE& message) {
    // A reference into the message itself, so the play time written for PLAYCTRL_GETPLAYTIME
    // reaches the caller in the same message. Unknown sub-codes are ignored and also return 0.
    auto& p = payloadOf<PlayCtrlPayload>(message);
    switch (p.subCode) {
    case PLAYCTRL_PAUSE: pauseAll(); break;
    case PLAYCTRL_RESUME: resume(); break;
    case PLAYCTRL_FAST:
        pacing_->fast();
        picture_->fast();
        break;
    case PLAYCTRL_SLOW:
        pacing_->slow();
        picture_->slow();
        break;
    case PLAYCTRL_NORMAL: normal(); break;
    case PLAYCTRL_STEP: pacing_->step(); break;
    case PLAYCTRL_SEEK: seek(unsigned(p.value)); break;
    case PLAYCTRL_GETPLAYTIME: p.value = int32_t(pacing_->getCurrentPlayTime()); break;
    default: break;
    }
    return 0;
}

// The decipher stage and the file source are not told about a pause; resume mirrors the same set
// of stages.
void PlayerInternal::pauseAll() {
    buffer_->pause();
    if (auto* demux = demux_.load()) demux->pause();
    picture_->pause();
    render_->pause();
    audio_->pause();
    pacing_->pause();
}

void PlayerInternal::resume() {
    buffer_->resume();
    if (auto* demux = demux_.load()) demux->resume();
    picture_->resume();
    render_->resume();
    audio_->resume();
    pacing_->resume();
}

void PlayerInternal::normal() {
    buffer_->normal();
    picture_->normal();
    render_->normal();
    audio_->normal();
    pacing_->normal();
}

// With a file open, the key frame lookup comes first purely as a check: if it fails, nothing
// queued has been discarded yet.
void PlayerInternal::seek(unsigned positionMs) {
    Stages::ZRMDFileSource* source = fileSource_.load();
    if (source) {
        uint64_t key = 0;
        if (source->getKeyFramePos(positionMs, &key) != 0) {
            Base::logerror("getKeyFramePos(%d) Fail!\r\n", int(positionMs));
            return;
        }
    }
    buffer_->clean();
    picture_->clean();
    pacing_->clean();
    audio_->clean();
    if (source) {
        const long r = source->seek(positionMs);
        if (r == -1) return;
        // The pacing stage follows the position the source returned, not the one requested: if
        // 5000 was asked for and the source returns 4800, it gets 4800.
        pacing_->seek(unsigned(r));
    } else {
        pacing_->seek(positionMs);
    }
}

// With the GPU decoder the texture is saved directly. Otherwise the renderer's current picture is
// tried first; a failure with none set gives -1, and any other failure falls back to the texture.
int PlayerInternal::snap(const char* path, int type) {
    if (gpu_) return render_->textureSnap(path, type);
    bool none = false;
    if (render_->snapCurrent(path, type, &none) == 0) return 0;
    if (none) return -1;
    return render_->textureSnap(path, type);
}

int PlayerInternal::openFile(const char* path) {
    Base::LockGuard guard(fileLock_);
    // A second call keeps the source already stored and returns 0 without looking at the path.
    if (fileSource_.load()) return 0;
    auto* source = new Stages::ZRMDFileSource(
        Stages::ZRMDFileSource::DataCallback([this](MediaPackage* p) { return inputData(p); }),
        Stages::ZRMDFileSource::EndCallback([](int) {}));
    buffer_->setMaxPacketNum(kFileMaxPackets);
    pacing_->setStreamMode(Stages::PacingStage::STREAM_FILE);
    const int r = source->openFile(path);
    if (r != 0) {
        delete source;
        return r;
    }
    // Stored before Run, so seek and stopStages can find the source as soon as it delivers
    // packages.
    fileSource_.store(source);
    source->Run();
    return 0;
}

// The source is closed but not deleted. fileSource_ points to it until the destructor, so a
// pointer another method has loaded stays valid.
void PlayerInternal::closeFile() {
    if (auto* source = fileSource_.load()) source->closeFile();
    picture_->closeDecoder();
}

int PlayerInternal::getKeyFramePos(uint64_t position, uint64_t* keyFramePosition) {
    Stages::ZRMDFileSource* source = fileSource_.load();
    if (!source) return -1;
    return source->getKeyFramePos(position, keyFramePosition);
}

// Called back by the decipher stage. A failure puts text on the picture and sends a notice with
// the stream and the reason, but stops no stage here.
void PlayerInternal::onDecryptMessage(int message) {
    if (message == Stages::DecipherStage::MESSAGE_FAILED) {
        render_->drawDefalutText(2);
        PROCESS_MESSAGE notice = makeMessage(channel_, PROCESS_COMMAND_STOPPLAY);
        payloadOf<NoticePayload>(notice).stream = stream.load();
        notice.reason = STOPPLAY_REASON_DECRYPT_FAILED;
        if (sendNotice_) sendNotice_(notice);
    } else if (message == Stages::DecipherStage::MESSAGE_DECRYPTED) {
        render_->removeOsdInfo(0, 2, false);
    }
}

// Waits until the caller's reference is the last one. self is taken by reference so that the call
// does not raise the count itself; with a count of 3, two other holders must let go first. The
// check before the loop avoids a sleep when nobody else holds it.
bool PlayerInternal::tryFreeSelf(const std::shared_ptr<PlayerInternal>& self) {
    const int tries = g_stopTries.load();
    const int interval = g_stopIntervalMs.load();
    if (self.use_count() <= 1) return true;
    for (int i = 0; i < tries; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        if (self.use_count() <= 1) return true;
    }
    Base::logerror("tryFreeSelf() fail!\r\n");
    return false;
}

void PlayerInternal::stopStages() {
    // Both stop and the destructor come here; the exchange lets the first call do the work and
    // turns later ones into no-ops.
    if (stopped_.exchange(true)) return;
    // The file thread feeds inputData: it is joined before any stage stops.
    if (auto* source = fileSource_.load()) source->closeFile();
    buffer_->clean();
    buffer_->stop();
    if (auto* demux = demux_.load()) demux->stop();
    picture_->stop();
    pacing_->stop();  // its drawing thread hands pictures to the renderer: joined first
    render_->stop();
    audio_->stop();
    decipher_->stop();
}

int PlayerInternal::stop(const std::shared_ptr<PlayerInternal>& self) {
    // On WORKER_IN_USE nothing has been stopped and stopped_ is still false, so the call can be
    // repeated.
    if (!tryFreeSelf(self)) return WORKER_IN_USE;
    stopStages();
    return 0;
}

}  // namespace PlayWorker
}  // namespace Ostrel
