#pragma once

// One channel's filter graph in the worker: buffer -> (decryption) -> (program-stream demux) ->
// pacing -> decoder; decoded pictures go back through the pacing stage's second path to the
// renderer, decoded sound straight to the sound output.
//
// Life cycle and ownership:
//   - The dispatcher's channel table holds graphs by std::shared_ptr; every user (a command
//     handler, a stage callback, the heartbeat) holds a copy while it works. stop() waits until
//     the caller's copy is the only one left (tryFreeSelf); when a holder outlives the wait it
//     answers WORKER_IN_USE and the graph is left to its last holder, whose release destroys it.
//   - The destructor stops every stage (joining their threads) before deleting them, so a graph
//     that goes with its last holder neither leaks nor draws on.
//   - stop() closes the file source (joining its thread) before it stops anything else: the
//     file thread feeds inputData and must be gone first.
//
// Choices made here:
//   - The decryption stage is spliced right after the buffer, ahead of the demultiplexer when
//     there is one, so that the demultiplexer reads clear payloads.
//   - inputData takes ownership of the package in every case: a package it does not pass on is
//     deleted, also when it answers 0 (the GPU decoder's DECODER_NEED_WINDOW and a stream header
//     that set the decoder).
//   - The decoder choice reads the channel's cached stream header as a copy of its own, so that
//     the ordered command thread may replace it at the same time.
//   - openFile: a file that cannot be opened leaves no file source behind, so a later
//     PROCESS_COMMAND_OPENFILE tries again instead of answering 0.
//
// Thread safety: the command thread, pool threads, the file source's thread and the stages'
// threads call in at once. inputData is serialised by the graph's input lock (connection, splice
// and decoder choice); the stages accept concurrent calls; the demultiplexer and file source
// pointers are set once and read atomically.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Base/MediaPackage.h"
#include "Base/ThreadAnnotations.h"
#include "Common/Filter.h"
#include "PlayWorker/HeaderPackageCache.h"
#include "PlayWorker/ProcessMessage.h"

namespace Ostrel {
namespace Kel {
namespace Decoder {
class PictureStage;
}
namespace Render {
class GpuPresenterFilter;
}
}  // namespace Kel
namespace Stages {
class AudioPresenterFilter;
class BufferStage;
class DecipherStage;
class PacingStage;
class PSDecoder;
class ZRMDFileSource;
}  // namespace Stages

namespace PlayWorker {

// A list of filters under its own lock; the graph adds only the demultiplexer to it.
class IFilterGraph {
public:
    virtual ~IFilterGraph() = default;
    void addFilter(Kel::Decoder::IFilter* filter);
    void removeFilter(Kel::Decoder::IFilter* filter);
    bool runAll();
    virtual void pauseAll();
    void stopAll();

protected:
    Base::AnnotatedMutex listLock_;
    std::vector<Kel::Decoder::IFilter*> filters_ GUARDED_BY(listLock_);
};

class PlayerInternal : public IFilterGraph {
public:
    // Notices the graph sends of its own accord (PROCESS_COMMAND_STOPPLAY,
    // STOPPLAY_REASON_DECRYPT_FAILED).
    typedef std::function<void(const PROCESS_MESSAGE&)> NoticeSender;

    // Creates every stage (throws std::bad_alloc when memory runs out).
    explicit PlayerInternal(int channel, const NoticeSender& sendNotice);
    ~PlayerInternal() override;
    PlayerInternal(const PlayerInternal&) = delete;
    PlayerInternal& operator=(const PlayerInternal&) = delete;

    int channel() const { return channel_; }

    // Window step of PROCESS_COMMAND_PLAY and _PLAYRECT: runs the stages and gives them the
    // window. 0, or -3.
    int setPlayWnd(uint32_t window, int streamMode);
    int setPlayWndRect(uint32_t window, const RectI32& rect, int rectArgument, int streamMode);

    // PROCESS_COMMAND_PLAYCTRL: by the PlayCtrlPayload's sub-code; PLAYCTRL_GETPLAYTIME writes the
    // play time into its value.
    int playControl(PROCESS_MESSAGE& message);
    void pauseAll() override;
    void resume();
    void normal();
    void seek(unsigned positionMs);

    // PROCESS_COMMAND_STOP: 0, or WORKER_IN_USE when another holder is left after the wait. `self`
    // is the caller's own reference.
    int stop(const std::shared_ptr<PlayerInternal>& self);

    // One media record; the graph owns it from here on. 0 or the refusing stage's result.
    int inputData(Base::MediaPackage* package);

    int snap(const char* path, int type);
    int openFile(const char* path);
    // PROCESS_COMMAND_CLOSEFILE.
    void closeFile();
    // PROCESS_COMMAND_GETKEYFRAMEPOS: -1 without a file source.
    int getKeyFramePos(uint64_t position, uint64_t* keyFramePosition);

    void onDecryptMessage(int message);

    // Stop-play messages since the last package.
    std::atomic<int> stopNoticeCounter{0};
    // The parent's number of the stream the graph plays (from the latest PROCESS_COMMAND_PLAY or
    // _PLAYRECT), written into the graph's notices so that the parent can tell them from an
    // earlier stream's.
    std::atomic<uint32_t> stream{0};

    Kel::Decoder::PictureStage* picture() { return picture_; }
    Stages::AudioPresenterFilter* audio() { return audio_; }
    Kel::Render::GpuPresenterFilter* render() { return render_; }
    Stages::PacingStage* pacing() { return pacing_; }
    Stages::BufferStage* buffer() { return buffer_; }
    Stages::DecipherStage* decipher() { return decipher_; }
    bool decoderSet() const { return decoderSet_.load(); }
    bool connected() const { return connected_.load(); }
    Stages::PSDecoder* demux() { return demux_.load(); }

    // How long stop() waits for other holders: 500 x 10 ms by default. Meant for tests.
    static void setStopWaitForTests(int tries, int intervalMs);

private:
    int windowStep(uint32_t window, const RectI32* rect, int rectArgument, int streamMode);
    void connectFilters(const Base::MediaPackage& first) REQUIRES(inputLock_);
    void spliceDecryption() REQUIRES(inputLock_);
    int chooseDecoder(Base::MediaPackage* package) REQUIRES(inputLock_);
    void stopStages();
    bool tryFreeSelf(const std::shared_ptr<PlayerInternal>& self);

    int channel_;
    NoticeSender sendNotice_;
    Kel::Decoder::PictureStage* picture_ = nullptr;
    Stages::AudioPresenterFilter* audio_ = nullptr;
    Kel::Render::GpuPresenterFilter* render_ = nullptr;
    Stages::PacingStage* pacing_ = nullptr;
    Stages::BufferStage* buffer_ = nullptr;
    Stages::DecipherStage* decipher_ = nullptr;
    std::atomic<Stages::PSDecoder*> demux_{nullptr};
    std::atomic<Stages::ZRMDFileSource*> fileSource_{nullptr};
    Base::AnnotatedMutex inputLock_;  // connection, splice, decoder choice
    Base::AnnotatedMutex fileLock_;   // creation of the file source
    std::atomic<bool> decoderSet_{false};
    std::atomic<bool> gpu_{false};
    std::atomic<bool> connected_{false};
    bool spliced_ GUARDED_BY(inputLock_) = false;
    std::atomic<bool> stopped_{false};
};

}  // namespace PlayWorker
}  // namespace Ostrel
