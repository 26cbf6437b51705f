#pragma once

// The player's in-process decoding, for channels with a decoded-frame handler: decoded frames
// have no way back from the worker, so such a channel's records are also decoded here, with the
// decoder graph and the plug-ins under the decoder folder. One per Player, made with it; it reads
// the channel's play state and callbacks and queues notices through its Player.
//
// Frames only. A channel that plays without a window and hands its pictures to a frame handler
// keeps its video in process: the worker gets only what it plays (audio) and is started when the
// channel first needs it; a played file then answers its play time, buffer room and end here.
//
// Played files. A file's records wait in the channel's pacer (RecordPacer) for their time before
// they reach the decoder, so that the frame handler gets the pictures at play speed.
//
// Kept decoders. Decoders of stopped frames-only channels are kept set up for the next stream of
// the same codecs (at most kIdleDecoders, each for kIdleMs): setting one up (codec context, the
// plug-in's threads, picture memory) takes longer than the rest of a live view's start, and a
// codec context set up and freed for every stream moves libavcodec's large blocks (its context,
// tables and buffer pools, hundreds of KiB each) through glibc's arenas again each time. Once
// glibc's mmap threshold has risen above them, each such round leaves the arena of its decode
// thread a little more fragmented, and the process grows with every view started again. Kept,
// as many as were stopped together, the next views decode with the contexts and the memory the
// last ones left. The plug-ins are loaded ahead (warm) once the decoder folder is known.
//
// Encrypted streams. A channel's encrypted records are decrypted here with the worker's own
// decryption stage (Stages::DecipherStage::decipher), one stage per stream, made at its first
// encrypted record or key: the stage asks for the key once per key id, through the same notice a
// worker raises (Player::queueNotice, NoticeKind::Decryption), drops encrypted records until a key
// is set, reports a wrong key once (ZR_PLAYER_MESSAGE_DECRYPT_FAILED) and decrypts from the right
// one on. A record is decrypted in a copy held in the channel's buffer (ChannelDecoder::clear),
// which grows to the largest record once and is reused: the caller's record stays as it was
// (the worker gets it encrypted), and the hot path allocates nothing.
//
// Threads: the decoder threads of channels with a frame handler, a pacer thread per played file,
// and the warm-up thread.
//
// Locks, in the order they are taken: a thread that holds one of them takes only locks listed
// below it, never one above. Player's and the channel's locks (Player.h, Channel.h) are shown
// where they fall; the declarations (ACQUIRED_AFTER / ACQUIRED_BEFORE) state the same order, so
// that clang's thread-safety analysis checks it.
//   (Channel::command)
//   ChannelDecoder::decodeLock  the channel's decoder: graph, decodeFailed, the codecs, the
//                               parameter sets, pacer, pacerFull, the writes of the time-stamp
//                               ring, and the stream's decryption (cipher, clear).
//   idleLock_                   the kept decoders (idle_).
//   (Channel::state, Channel::cbLock, Player::noticeLock_)
//   ChannelFrames::lock_        the channel's picture buffers (taken on the decoder's threads).
//   The pacer's, the decoder graph's and the decryption stage's own locks come below all of these.
// The nestings: decodeLock -> idleLock_ (a new stream takes a kept decoder); decodeLock -> state
// (a new decoder reads the stream's header and codecs), -> cbLock (a channel of frames only that
// lacks its decoder), -> noticeLock_ (an encrypted stream's notices, queued by its decryption
// stage), -> the pacer's, the decoder graph's and the decryption stage's own locks (input, clear,
// decipher).
// Waits that count as locks:
//   - For a pacer's thread to end and a decoder to be destroyed (drop): outside decodeLock, which
//     those threads take (with state, cbLock and noticeLock_ below it).
//   - Frames reach the frame handler on the decoder's threads (frameRelay), which take cbLock
//     only around its bookkeeping (CallbackScope).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/MappedBlocks.h"
#include "Base/ThreadAnnotations.h"
#include "Channel.h"
#include "Common/DecoderGraph.h"

namespace Ostrel {
namespace ViewerKit {

class Player;
class RecordPacer;

struct ChannelCipher;

// The channel's side of the in-process decoder.
struct ChannelDecoder {
    Channel* channel = nullptr;  // the channel it decodes for (set once, at the start)

    Base::AnnotatedMutex decodeLock ACQUIRED_AFTER(Channel::command) ACQUIRED_BEFORE(Channel::state);
    Kel::Decoder::DecoderGraph* graph GUARDED_BY(decodeLock) = nullptr;
    bool decodeFailed GUARDED_BY(decodeLock) = false;
    // The codecs the graph was set up for, and the stream header's parameter sets while a
    // decoder taken over from a stopped channel waits for its first picture.
    int graphVideo GUARDED_BY(decodeLock) = -1;
    int graphAudio GUARDED_BY(decodeLock) = -1;
    std::vector<char> paramSets GUARDED_BY(decodeLock);
    // Time stamps and sequence numbers of the video records given to the decoder, in order:
    // each picture takes the oldest (pictures come out in the order records went in).
    enum { kStamps = 64 };
    uint32_t stampTs[kStamps] = {};
    uint32_t stampSeq[kStamps] = {};
    std::atomic<unsigned> stampIn{0};
    std::atomic<unsigned> stampOut{0};
    // A played file's records wait here for their time before they reach the decoder. Made at
    // the first such record; set and taken under decodeLock, stopped outside it (its thread takes
    // decodeLock).
    std::shared_ptr<RecordPacer> pacer GUARDED_BY(decodeLock);
    bool pacerFull GUARDED_BY(decodeLock) = false;  // a record was dropped for want of room (logged once)
    // The decryption of the stream the channel plays (null until its first encrypted record or
    // key), and the copy of the record being decrypted (capacity kept across records and streams).
    std::shared_ptr<ChannelCipher> cipher GUARDED_BY(decodeLock);
    std::vector<char> clear GUARDED_BY(decodeLock);
    // Where the decoder packs the channel's pictures (ChannelFrames).
    std::shared_ptr<Kel::Decoder::IFrameBufferHost> frames;
};

// Memory for a channel's decoded pictures, kept for the channel's whole life (across plays): the
// decoder packs each picture for the frame handler into one of these buffers, so that the hot
// path allocates nothing once a picture of the stream's size has been made.
class ChannelFrames final : public Kel::Decoder::IFrameBufferHost {
public:
    ChannelFrames() { buffers_.reserve(kBuffers); }
    char* acquireFrameBuffer(unsigned long length) override;
    void releaseFrameBuffer(char* buffer) override;
    int made();

private:
    friend class Player;  // Player's lock declarations place its locks above this one

    static constexpr size_t kBuffers = 3;
    struct Buffer {
        Base::MappedBuffer data;  // a picture: never malloc's
        unsigned long capacity = 0;
        bool busy = false;
    };
    Base::AnnotatedMutex lock_ ACQUIRED_AFTER(ChannelDecoder::decodeLock, Channel::cbLock);
    std::vector<Buffer> buffers_ GUARDED_BY(lock_);
    int made_ GUARDED_BY(lock_) = 0;
};

class InProcessDecoder {
public:
    explicit InProcessDecoder(Player& player);
    ~InProcessDecoder();
    InProcessDecoder(const InProcessDecoder&) = delete;
    InProcessDecoder& operator=(const InProcessDecoder&) = delete;

    // Loads the decoder plug-ins of the load path ahead of the first in-process decoder.
    void warm();
    // A record of the channel on its way to the decoder: at once, or (a played file) through the
    // channel's pacer.
    void decode(Channel& c, const char* record, uint32_t size);
    void pacedInput(Channel& c, const char* record, uint32_t size);
    // The channel's pacer (a played file decoded here), or null.
    std::shared_ptr<RecordPacer> pacerOf(Channel& c);
    // A new stream was opened: the decoder is chosen again.
    void streamOpened(Channel& c);
    // The key of the channel's stream `stream` for its decryption here (made when missing); false
    // when the stream is no longer the channel's, or the stage refuses the key (not 16 bytes: the
    // key it had is forgotten all the same).
    bool setDecryptKey(Channel& c, uint32_t stream, const char* key, int length);
    // The channel's stream ended: its decryption (and key) goes.
    void endStream(Channel& c);
    // Drops what waits for the decoder and what it holds (CleanBuffer).
    void clean(Channel& c);
    // Ends the channel's pacer and decoder (the decoder is kept for the next stream when there is
    // room): the channel stopped, or no longer has a frame handler.
    void drop(Channel& c);
    // Ends the kept decoders (uninit).
    void dropIdleDecoders();
    // Waits for the plug-in load that warm started (uninit: no thread of ours outlives it).
    void endWarmUp();
    // Ends the kept decoders that waited kIdleMs for a stream; whether any are still kept.
    bool expireIdleDecoders();
    // For tests: how long decoders are kept (ms; 0: kIdleMs).
    static void setIdleTimeForTests(int ms) { idleMs_.store(ms > 0 ? ms : kIdleMs); }

    // For tests (Player's of the same names).
    int frameBuffersMade(int channel);
    int idleDecoders();

private:
    // The channel's decryption for `stream` (made, or made anew for a new stream); null when no
    // memory.
    std::shared_ptr<ChannelCipher> cipherFor(ChannelDecoder& d, uint32_t stream) REQUIRES(d.decodeLock);
    static void frameRelay(int channel, char* data, unsigned long length, Kel::Decoder::ZRFrameType* info,
                           void* user);
    // takeIdleDecoder: a kept decoder for these codecs, or null. keepIdleDecoder: parks `graph`
    // and keeps it when there is room (graph is then null).
    Kel::Decoder::DecoderGraph* takeIdleDecoder(int video, int audio);
    void keepIdleDecoder(Kel::Decoder::DecoderGraph*& graph, int video, int audio);

    Player& player_;
    ChannelDecoder decoders_[kChannelCount];
    std::atomic<bool> warming_{false};  // a thread loads the plug-ins (warm)
    std::mutex warmLock_;                // warmThread_
    std::thread warmThread_;             // the last warm-up, joined by the next one or endWarmUp

    // The kept decoders, at most kIdleDecoders (a decoder for every channel), each for kIdleMs
    // after it was kept: each holds its codec context and tables.
    enum { kIdleDecoders = kChannelCount };
    static constexpr int64_t kIdleMs = 30000;
    static std::atomic<int64_t> idleMs_;  // kIdleMs, or a test's time
    struct IdleDecoder {
        Kel::Decoder::DecoderGraph* graph;
        int video;
        int audio;
        int64_t keptAtMs;  // steady clock
    };
    // Takes the decoders kept longer than kIdleMs out of idle_ into `expired` (to be destroyed
    // outside idleLock_).
    void takeExpiredLocked(std::vector<Kel::Decoder::DecoderGraph*>& expired) REQUIRES(idleLock_);
    Base::AnnotatedMutex idleLock_ ACQUIRED_AFTER(ChannelDecoder::decodeLock) ACQUIRED_BEFORE(Channel::state);
    std::vector<IdleDecoder> idle_ GUARDED_BY(idleLock_);
};

}  // namespace ViewerKit
}  // namespace Ostrel
