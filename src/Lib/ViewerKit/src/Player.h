#pragma once

// The player library's state: the table of 64 channels and the library's calls, the notice thread
// that runs the application's callbacks, and the two parts the calls delegate to: the worker
// session (WorkerSession.h: the link to the worker process, its start, death and replay, answered
// commands) and the in-process decoder (InProcessDecoder.h: decoding for the frame handler, the
// pacer of played files, kept decoders). One instance per process (Player::instance), kept until
// the process ends.
//
// Files: Player.cpp (the instance, init / uninit, the decoder folder, what tests read),
// PlayerChannels.cpp (the channel table, play and stop, input, and the commands),
// PlayerNotices.cpp (the notice queue and its thread, callback registration).
//
// Streams. Every start gives the channel a new stream number (Channel::stream), sent with the play
// command; the worker writes it into its notices. A notice of another stream, or of a channel
// that plays none, is dropped, and so is a failure kept for an earlier stream.
//
// Threads: the notice thread (runs the message and decryption callbacks, so that a callback may
// call the library) is the player's own; the worker session's and the in-process decoder's are
// listed in their headers.
//
// Locks, in the order they are taken: a thread that holds one of them takes only locks listed
// below it, never one above. The order holds across channels too: no thread holds the command,
// decodeLock or state of two channels at once, while under one channel's state every channel's
// answerLock and cbLock may be taken (markDead). No player lock is held while a callback of the
// application runs. Each lock's declaration states its place (ACQUIRED_AFTER / ACQUIRED_BEFORE,
// here, in Channel.h and in the two parts' headers) and what it guards (GUARDED_BY), so that
// clang's thread-safety analysis checks both. The two parts' own orders, with their nestings, are
// written in their headers; this is the whole:
//   lifeLock_                         init and uninit: initialised_'s changes, the session's start
//                                     and end, the notice thread's start and end. uninit holds it
//                                     while it frees every channel and ends the session, so it
//                                     comes before all others.
//   Channel::command                  answered commands of the channel, one at a time.
//   WorkerSession::linkLock_          the current session, the restart delay.
//   tableLock_                        channel allocation: which channels are handed out.
//   ChannelDecoder::decodeLock        the channel's in-process decoder.
//   InProcessDecoder::idleLock_       the kept decoders.
//   Channel::state                    allocation, play state and the mirror of what the worker was
//                                     told.
//   WorkerSession::sessionsLock_      pid -> session, for the exit handler.
//   folderLock_                       decoderFolder_.
//   ChannelLink::answerLock           the channel's command numbers, owed answers, answer slots.
//   Channel::cbLock                   the channel's callbacks and the count of running ones.
//   noticeLock_                       the notice queue; noticeWake_ waits on it.
//   ChannelFrames::lock_              the channel's picture buffers (the decoder's threads).
// Below them all, not declared here: the pacer's, the decoder graph's and the spawner's own locks.
// The nestings the player itself has: lifeLock_ -> every other; command -> linkLock_ (a command
// that starts a worker), -> state, -> decodeLock (open), -> answerLock, -> cbLock (start);
// tableLock_ -> state; state -> folderLock_ (the play command); state -> cbLock (a call's look at
// whether the channel plays with its callbacks open, Channel::playsOpen, and input's look at
// where a record goes); command -> state -> cbLock ->
// noticeLock_ (a key given: the channel looked at and the key kept in one step); cbLock ->
// noticeLock_ (a request that found no decryption callback is held, and a registration takes a
// held one, both under the channel's cbLock, so that every request is told or held for the next
// registration, whatever the order of the two).
// Waits that count as locks:
//   - For the callbacks of a channel to end (stop, free, registering a null handler): taken with
//     no player lock held, but lifeLock_ in uninit. Callbacks run on the notice thread (after it
//     lets go of noticeLock_) and on the decoder's threads, and take cbLock only around their
//     bookkeeping: so a callback may call the library, but not init or uninit, nor stop or free
//     its own channel (two callbacks that stop each other's channels wait for each other).
//   - Those of the two parts (the pacer's thread, the decoder's end, the spawner's thread), in
//     their headers.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "Base/ThreadAnnotations.h"
#include "Channel.h"
#include "InProcessDecoder.h"
#include "PlayWorker/ProcessMessage.h"
#include "ViewerKit/ViewerKit.h"
#include "WorkerSession.h"

namespace Ostrel {
namespace ViewerKit {

class Player {
public:
    enum { kChannels = kChannelCount };

    static Player& instance();

    int init();
    int uninit();
    int setDecoderLoadPath(const char* folder);

    int getChannelId();
    int freeChannelId(int channel);

    int startPlay(int channel, uint32_t window, const ZR_Player_Rect* rect, int rectArg);
    int stopPlay(int channel);
    int openStream(int channel, const char* record, int size, const OpenStreamParam* param);
    int inputData(int channel, const char* record, int size);

    int registerMessageHandler(int channel, ZR_Player_MessageHandler handler);
    int registerFrameHandler(int channel, ZR_Player_DecodedFrameHandler handler, void* user);
    int registerDecryptCallback(int channel, ZR_Player_DecryptCallback callback, void* user);
    int setDecryptKey(int channel, const char* key, int length);

    int playControl(int channel, int code, int64_t value, int64_t* out);
    int cleanBuffer(int channel);
    int getBufferSize(int channel, uint32_t* size, uint32_t* freeBytes);
    int setPlayRect(int channel, const ZR_Player_Rect* rect, int rectArg);
    int setColor(int channel, const int values[4]);
    int getColor(int channel, int* values[4]);
    int drawText(int channel, int* overlayId, const char* text, int x, int y, int size,
                 uint32_t colour);
    int drawRectangle(int channel, int* overlayId, const ZR_Player_Rect* rect);
    int clearOsd(int channel, int overlayId, int flag);
    int setZoomRate(int channel, float rate);
    int getZoomRate(int channel, float* rate);
    int setPtzOrigin(int channel, int x, int y);
    int getPtzOrigin(int channel, int* x, int* y);
    int resetPtz(int channel);
    int enableSound(int channel, bool on);
    int enableRender(int channel, bool on);
    int getVolume(int channel, int* volume);
    int setVolume(int channel, int volume);
    int snap(int channel, const char* path, int type);

    // For tests: time limits in ms (0 restores the default), the worker's pid (-1 without one),
    // how many workers were started, the data area's bytes in use (-1 without a session).
    void setTimeoutsForTests(int answerMs, int stopMs, int writeMs);
    void setStartAllowanceForTests(int ms);
    void setLivenessWindowForTests(int ms);
    pid_t workerPid();
    int workersStarted();
    int heartbeatsAnswered();
    int64_t answersNotOwed();
    int frameBuffersMade(int channel);  // picture buffers the channel's frame memory made (-1: no channel)
    int idleDecoders();                 // decoders kept for the next stream
    int pacedSpeedExponent(int channel);  // the in-process pacing's speed exponent (INT_MIN: none)
    int64_t dataBytesInUse();

    // ---- What the two parts use ----

    // What a queued notice asks of the notice thread.
    enum class NoticeKind {
        Message,        // the channel's message handler gets the code
        Decryption,     // the channel's decryption callback gets the encryption notice
        KeyToWorker,    // the worker asked for a key the application gave already: it is sent again
    };
    // The `worker` of the notices an encrypted stream raises while it is decoded in process (the
    // encryption notice, a wrong key): queued and bounded as a worker's, and kept when a worker is
    // lost.
    static constexpr uint64_t kStreamNotice = UINT64_MAX;
    // stream: the stream the notice belongs to (delivered only while the channel plays it).
    // worker: the generation of the session whose worker sent it; 0 for the library's own notices
    // (a worker lost or restarted), kStreamNotice for an encrypted stream's in process.
    // An encrypted stream asks for its key and reports a wrong key once, however many paths decode
    // it (the worker, the in-process decoder): an encryption notice of a key id the application
    // was asked for already in this stream is not told again (a worker's is answered with the key
    // the application gave, if any: KeyToWorker), nor is a wrong key told again until the next key
    // is given. A notice that finds no decryption callback is kept and told when one is
    // registered. A notice of a stream that is not the channel's current one touches no key
    // state and is dropped. The worker's notices wait in a queue of
    // kWorkerNotices places, and one that finds it full is dropped (counted, logged once per power
    // of two); the library's own have a queue of their own that a worker's flood cannot take. The
    // two are delivered in the order they were queued.
    void queueNotice(int channel, uint32_t stream, NoticeKind kind, int code, const ZR_Player_EncryptData* info,
                     uint64_t worker = 0);
    // The worker of session `generation` was lost: its notices for the channel still queued are
    // dropped (they speak of a graph that is gone; the replay starts the channel anew), so that
    // the loss reaches the application next, not behind them.
    void dropWorkerNotices(int channel, uint64_t generation);
    // For tests: queues a message of the library's own for the channel's current stream, as a
    // worker's loss or restart does; and how many of the worker's notices were dropped so far.
    void queueLibraryNoticeForTests(int channel, int code);
    void setBetweenStopSendAndWaitForTests(void (*hook)(int channel)) { betweenStopSendAndWait_ = hook; }
    void setBeforeStopTakesCommandLockForTests(void (*hook)(int channel)) { beforeStopTakesCommandLock_ = hook; }
    void setAfterStopClosesCallbacksForTests(void (*hook)(int channel)) { afterStopClosesCallbacks_ = hook; }
    void setBetweenDecryptLookAndHoldForTests(void (*hook)(int channel)) { betweenDecryptLookAndHold_ = hook; }
    void setAfterKeyLooksAtPlayingForTests(void (*hook)(int channel)) { afterKeyLooksAtPlaying_ = hook; }
    void setAfterKeyKeptForTests(void (*hook)(int channel)) { afterKeyKept_ = hook; }
    void setBeforeWorkerKeyRequestQueuedForTests(void (*hook)(int channel)) { beforeWorkerKeyRequestQueued_ = hook; }
    void beforeWorkerKeyRequestQueued(int channel) {
        if (void (*hook)(int) = beforeWorkerKeyRequestQueued_.load()) hook(channel);
    }
    // For tests: bits of what keyState_[channel] holds (ZR_PlayerTest_KeyState).
    int keyStateForTests(int channel);
    uint64_t noticesDropped();
    // The in-process decoder kept a decoder for the next stream: the notice thread ends it once
    // it has waited its time (InProcessDecoder::expireIdleDecoders), also when no stream comes.
    void decoderKept();
    Channel& channelAt(int index) { return *channels_[index]; }  // 0 .. kChannels - 1
    bool initialised() const { return initialised_.load(); }
    // True while the channel plays without a window and its pictures go to its frame handler:
    // the worker then gets none of its video.
    bool framesOnly(Channel& c);
    // The decoder folder for the play command, cut to size.
    void copyDecoderFolder(char* out, size_t size);

private:
    Player();

    Channel* channelFor(int channel);
    // Takes the command lock and checks that the channel plays, then the session's transact.
    int command(int channel, PROCESS_MESSAGE& m);
    // A stop in two halves, so that unInit sends every stop first and then waits for them
    // together under one deadline: beginStop stops the channel here and writes the stop (with the
    // shared deadline, else one of its own from then on); finishStop waits for its answer when it
    // was sent. Each half takes the channel's command lock; other calls of the channel may come
    // between them (the stop waits for its own answer's number).
    struct StopInFlight {
        Channel* channel = nullptr;
        PROCESS_MESSAGE message{};
        WorkerSession::Deadline deadline;
        WorkerSession::Pending pending;
    };
    int beginStop(int channel, const WorkerSession::Deadline* shared, StopInFlight& stop);
    int finishStop(StopInFlight& stop);
    // command, then (on success) mirror(channel) under the channel's state lock.
    template <class F>
    int commandThenMirror(int channel, PROCESS_MESSAGE& m, F mirror);
    // Answers from the mirror: read(channel) under the channel's state lock while it plays.
    template <class F>
    int readMirror(int channel, F read);
    // Logs an answer whose value the call cannot return: ZR_PLAYER_E_LINK.
    static int answerOutOfRange(const PROCESS_MESSAGE& m, int64_t value);

    // Callbacks. registerHandler: store(channel) under its callback lock; when clearing, waits
    // until no callback of the channel runs (but the caller's own).
    template <class F>
    int registerHandler(int channel, bool clearing, F store);
    uint32_t nextStream();
    void noticeLoop();
    void closeCallbacks(Channel& c);

    Base::AnnotatedMutex lifeLock_ ACQUIRED_BEFORE(Channel::command);  // init / uninit
    std::atomic<bool> initialised_{false};

    Base::AnnotatedMutex folderLock_ ACQUIRED_AFTER(WorkerSession::sessionsLock_)
        ACQUIRED_BEFORE(ChannelLink::answerLock);
    std::string decoderFolder_ GUARDED_BY(folderLock_);

    Base::AnnotatedMutex tableLock_ ACQUIRED_AFTER(WorkerSession::linkLock_)
        ACQUIRED_BEFORE(ChannelDecoder::decodeLock);  // channel allocation
    Channel* channels_[kChannels];

    // What the application was told of each channel's encrypted stream, and the key it gave
    // (wiped when the stream ends or another key comes); under noticeLock_.
    enum { kMaxKeyLength = 1024 };  // the longest key a worker takes
    struct KeyState {
        uint32_t stream = 0;       // the stream the rest belongs to
        bool asked = false;        // the application was asked for keyId
        uint8_t keyId[32] = {};
        bool failTold = false;     // a wrong key was told since the last key was given
        bool held = false;         // asked with no decryption callback registered: told at registration
        ZR_Player_EncryptData heldNotice{};
        int keyLength = 0;         // the key given, 0: none
        char key[kMaxKeyLength] = {};
    };
    // keyState_[channel] for `stream`, reset (and wiped) when it held an earlier stream's; null
    // unless `stream` is the one the channel plays now.
    KeyState* keyStateOf(int channel, uint32_t stream) REQUIRES(noticeLock_);
    void forgetKey(int channel);
    // Sends the key the application gave for the channel's stream to the worker that asked for it
    // (the notice thread).
    void sendKeyToWorker(int channel, uint32_t stream);

    struct Notice {
        uint64_t order;   // queued as the order-th notice
        uint64_t worker;  // the session whose worker sent it, 0: the library's own
        uint32_t stream;  // the channel's stream it belongs to
        int channel;
        NoticeKind kind;
        int code;
        ZR_Player_EncryptData info;
    };
    enum { kWorkerNotices = 1024 };
    Base::AnnotatedMutex noticeLock_ ACQUIRED_AFTER(Channel::cbLock) ACQUIRED_BEFORE(ChannelFrames::lock_);
    std::condition_variable noticeWake_;
    std::deque<Notice> notices_ GUARDED_BY(noticeLock_);     // the worker's
    std::deque<Notice> ownNotices_ GUARDED_BY(noticeLock_);  // the library's own
    uint64_t noticesQueued_ GUARDED_BY(noticeLock_) = 0;
    KeyState keyState_[kChannels] GUARDED_BY(noticeLock_);
    uint64_t noticesDropped_ GUARDED_BY(noticeLock_) = 0;
    bool noticeStop_ GUARDED_BY(noticeLock_) = false;
    bool decodersKept_ GUARDED_BY(noticeLock_) = false;  // the notice thread looks at them every kExpireLookMs
    static constexpr int kExpireLookMs = 5000;
    std::thread noticeThread_;

    std::atomic<uint32_t> streamCounter_{0};
    std::atomic<void (*)(int)> betweenStopSendAndWait_{nullptr};      // for tests
    std::atomic<void (*)(int)> beforeStopTakesCommandLock_{nullptr};  // for tests
    std::atomic<void (*)(int)> afterStopClosesCallbacks_{nullptr};    // for tests
    std::atomic<void (*)(int)> betweenDecryptLookAndHold_{nullptr};   // for tests
    std::atomic<void (*)(int)> afterKeyLooksAtPlaying_{nullptr};      // for tests
    std::atomic<void (*)(int)> afterKeyKept_{nullptr};                // for tests
    std::atomic<void (*)(int)> beforeWorkerKeyRequestQueued_{nullptr};  // for tests

    // Made with the player, after the channels; kept with it.
    std::unique_ptr<WorkerSession> session_;
    std::unique_ptr<InProcessDecoder> decoder_;
};

}  // namespace ViewerKit
}  // namespace Ostrel
