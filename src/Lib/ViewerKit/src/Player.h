#pragma once

// The player library's state: 64 channels, the link to the worker process, the threads that
// start the worker and deliver its notices. One instance per process (Player::instance), kept
// until the process ends.
//
// The link. A worker session is one shared-memory segment (created below 4 GiB, so that records
// carry 32-bit addresses into its data area) and one PlayWorker process attached to it. The
// session is made at the first use that needs the worker; when its process ends (killed, crashed,
// or ended by its own idle watchdog) the session is dead, every command waiting on it fails at
// once, and the next use makes a new one and replays every playing channel into it (play
// command, buffer size, render and sound flags, cached stream header), so that the picture comes
// back at the next key frame. The worker is a peer: an index of the link that no honest worker
// writes breaks the link (the worker is killed, the session is dead), and an answer holding a
// value the call cannot return is the link error. A worker that keeps dying young is started again
// only after a delay (the first restart at once, then 50 ms doubling to 5 s; reset by one that
// lived 10 s); until then calls return the link error at once. Playing channels get ZR_PLAYER_MESSAGE_WORKER_LOST when a session dies
// and ZR_PLAYER_MESSAGE_WORKER_RESTARTED when they are replayed into a new one.
//
// Commands. The worker's answers carry no request id: answered commands of one channel are sent
// one at a time (the channel's command lock) and an answer is matched by (channel, code). Answers
// of the replay, and late answers of commands that timed out, are expected and dropped. A start
// sends the play command and a barrier (code 18, answered on the worker's ordered thread after
// it) without waiting; the channel's next answered command waits for the barrier first. Writes
// to a full ring are retried for at most writeTimeout.
//
// Deadlines. A call that waits on the worker has one deadline in all, taken once it holds the
// channel's command lock: answerTimeout (stopTimeout for the stop), however its waits (barrier,
// buffer size, its own write and answer) add up; until the worker has written its first record
// the deadline is the start-up allowance instead, when that ends later. A call whose deadline
// passes before the worker answered any command the call sent breaks the link: the worker is
// hung (stopped, or attached and silent), it is killed, the call returns E_TIMEOUT, and the next
// use starts another one (with the restart delay) and replays. One whose first commands were
// answered in time but not its last (a slow worker, not a hung one: the buffer query sends a
// barrier first) returns E_TIMEOUT and leaves the link. So a stop sent to a hung worker costs one
// deadline, and the stops after it find no worker.
// The segment's name is removed once the worker has mapped it, or when the allowance ends.
//
// Streams. Every start gives the channel a new stream number (Channel::stream), sent with the play
// command; the worker writes it into its notices. A notice of another stream, or of a channel
// that plays none, is dropped, and so is a failure kept for an earlier stream.
//
// Threads: the receive thread of the link (answers, notice 26, heartbeat 37 -> 36, copies of the
// notices 32 and 33), the spawner thread (starts and reaps workers), the notice thread (runs the
// message and decryption callbacks, so that a callback may call the library), the decoder
// threads of channels with a frame handler (in-process decoding: decoded frames have no way back
// from the worker), and a pacer thread per played file decoded in process (RecordPacer).
//
// Frames only. A channel that plays without a window and hands its pictures to a frame handler
// keeps its video in process: the worker gets only what it plays (audio) and is started when the
// channel first needs it; a played file then answers its play time, buffer room and end here.
//
// Locks, in the order they are taken: a thread that holds one of them takes only locks listed
// below it, never one above. A channel's locks are those of Player::Channel (PlayerInternal.h).
// The order holds across channels too: no thread holds the command, decodeLock or state of two
// channels at once, while under one channel's state every channel's answerLock and cbLock may be
// taken (markDead). No player lock is held while a callback of the application runs.
// The members declare this order (ACQUIRED_AFTER / ACQUIRED_BEFORE, here and in Player::Channel)
// and what each lock guards (GUARDED_BY), so that clang's thread-safety analysis checks both; the
// ChannelFrames' lock and the pacer's own lock are below them all but not declared so.
//   lifeLock_               init and uninit: initialised_'s changes, workerPath_, the spawner and
//                           the notice thread's start and end. uninit holds it while it frees
//                           every channel and ends the session, so it comes before all others.
//   Channel::command        answered commands of the channel, one at a time: held from the check
//                           that the channel plays until the answer or its time-out, and by start
//                           and open while they (re)send the play command.
//   linkLock_               session_, restartDelayMs_, nextStartMs_. Held while a worker starts,
//                           and while every playing channel is replayed into it (each channel's
//                           state in turn) and the dead one is ended.
//   tableLock_              channel allocation: which channels are handed out.
//   Channel::decodeLock     the in-process decoder: graph, decodeFailed, pacer, pacerFull, and the
//                           writes of the time-stamp ring.
//   Channel::state          allocation, play state and the mirror of what the worker was told.
//   sessionsLock_           sessions_ and exitedEarly_, for the exit handler.
//   folderLock_             decoderFolder_.
//   Channel::answerLock     the awaited answer (expected, answered, answer), discard counts and
//                           barriers; answerCv waits on it.
//   Channel::cbLock         the callbacks and the count of running ones (open, running, the
//                           handlers); cbIdle waits on it.
//   noticeLock_             the notice queue; noticeWake_ waits on it.
//   ChannelFrames' lock     the channel's picture buffers (taken on the decoder's threads).
// The nestings the code has: command -> linkLock_ -> state (a command that starts a worker
// replays every channel); command -> state, -> decodeLock (open), -> answerLock, -> cbLock
// (start); decodeLock -> state (a new decoder reads the stream's header and codecs), -> the
// pacer's and the decoder graph's own locks (input, clear); tableLock_ ->
// state; state -> answerLock (replay), -> folderLock_ (the play command), and -> answerLock,
// cbLock, noticeLock_ when a write made under it breaks the link (markDead, which therefore never
// takes a state lock); linkLock_ -> sessionsLock_, answerLock; lifeLock_ -> every other.
// Waits that count as locks:
//   - For the callbacks of a channel to end (stop, free, registering a null handler): taken with
//     no player lock held, but lifeLock_ in uninit. Callbacks run on the notice thread (after it
//     lets go of noticeLock_) and on the decoder's threads, and take cbLock only around their
//     bookkeeping: so a callback may call the library, but not init or uninit, nor stop or free
//     its own channel (two callbacks that stop each other's channels wait for each other).
//   - For a pacer's thread to end and a decoder to be destroyed (dropDecoder): outside decodeLock,
//     which those threads take (with state, cbLock and noticeLock_ below it).
//   - For the spawner's thread (spawn, terminate, the trial run): under linkLock_ or lifeLock_.
//     Its exit handler takes sessionsLock_, answerLock, cbLock and noticeLock_, all below them;
//     its tick handler (unlinkWhenAttached) takes sessionsLock_ only.
//   - The link itself never waits for the worker: a ring write or a block allocation takes only
//     locks of this process, and returns at once when the ring or the area is full.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "PlayWorker/ProcessMessage.h"
#include "Spawner.h"
#include "ViewerKit/ViewerKit.h"

namespace Ostrel {
namespace Base {
class ShareMEMBuffer;
}
namespace Kel {
namespace Decoder {
class DecoderGraph;
struct ZRFrameType;
}  // namespace Decoder
}  // namespace Kel

namespace ViewerKit {

using PlayWorker::PROCESS_MESSAGE;

struct Session;
class RecordPacer;

class Player {
public:
    enum { kChannels = 64 };
    // Deadlines in ms: a call's answers, a stop's answer (the stop returns within 2 s, the kill
    // of a hung worker included), a write to a full ring, the start-up allowance of a new worker.
    enum { kAnswerMs = 2000, kStopMs = 1500, kWriteMs = 2000, kStartMs = 5000 };
    using TimePoint = std::chrono::steady_clock::time_point;
    // A call's one deadline for the worker, and whether the worker answered a command the call
    // sent (then a deadline missed means a slow worker, not a hung one).
    struct Deadline {
        TimePoint at;
        bool answered = false;
    };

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
    pid_t workerPid();
    int workersStarted();
    int heartbeatsAnswered();
    int frameBuffersMade(int channel);  // picture buffers the channel's frame memory made (-1: no channel)
    int idleDecoders();                 // decoders kept for the next stream (takeIdleDecoder)
    int64_t dataBytesInUse();

    struct Channel;

private:
    Player();

    Channel* channelFor(int channel);
    std::shared_ptr<Session> currentSession();         // alive or null; never starts one
    std::shared_ptr<Session> ensureSession(int* rc);   // starts (and replays) when needed
    std::shared_ptr<Session> startSession(std::string* error);
    void replay(Session& session);
    void endSession(std::shared_ptr<Session> session);
    // The session's link can no longer be trusted (the worker wrote an index no honest one
    // writes, or missed a call's deadline): the worker is killed and the session counts as
    // dead, as after a crash.
    void breakLink(Session& session, const char* why);
    // On the spawner's thread, while workers run: removes the segment name of a session whose
    // worker has mapped the segment, or whose start-up allowance is over.
    void unlinkWhenAttached();
    // After a session died: commands waiting on it fail, playing channels are told. Takes the
    // channels' answer and callback locks, never their state lock (a link may break inside a
    // write made under it).
    void markDead(Session& session);
    // Logs an answer whose value the call cannot return: ZR_PLAYER_E_LINK.
    static int answerOutOfRange(const PROCESS_MESSAGE& m, int64_t value);
    void onWorkerExit(pid_t pid, int status);
    void onReceive(Session* session, void* data, int length);

    // Writes one record, retrying a full ring for at most writeTimeout (and not past limit): 0 or
    // E_LINK (full is then set when the ring stayed full).
    int writeRecord(Session& session, const PROCESS_MESSAGE& m, TimePoint limit = TimePoint::max(),
                    bool* full = nullptr);
    // An answered command on a playing channel (caller holds the channel's command lock), with the
    // call's deadline: the worker's result with the answer in m, or a negative library code.
    int transact(Channel& c, PROCESS_MESSAGE& m, Deadline& deadline);
    // The deadline of a call that starts waiting on the worker now (stop: the stop's).
    Deadline deadlineFromNow(bool stop);
    // Takes the command lock and checks that the channel plays, then transact.
    int command(int channel, PROCESS_MESSAGE& m);
    // command, then (on success) mirror(channel) under the channel's state lock.
    template <class F>
    int commandThenMirror(int channel, PROCESS_MESSAGE& m, F mirror);
    // Answers from the mirror: read(channel) under the channel's state lock while it plays.
    template <class F>
    int readMirror(int channel, F read);
    // Writes a block into the data area and a record naming it (codes 27, 34).
    int sendBlock(Session& session, int channel, int32_t code, const void* data, uint32_t length,
                  bool withLength);
    void sendPlay(Session& session, Channel& c);
    // Barriers (barrierRecord; render is the channel's flag as it stands). sendBarrier writes one
    // without waiting and counts it, so that the channel's next answered command waits for its
    // answer: after a play command, the channel's graph then exists in the worker. 0 or E_LINK.
    int sendBarrier(Session& session, Channel& c, bool render);
    // awaitBarrier sends one as an answered command (caller holds the channel's command lock) and
    // returns once the worker has come to it, with transact's result: every record handed over
    // before it is then in the worker's buffer.
    int awaitBarrier(Channel& c, bool render, Deadline& deadline);
    // Sends the channel's due buffer size (bufferSizeDue) once its barriers are answered, without
    // waiting for the answer: 0 when sent or not yet due, else the write's failure (also kept in
    // pendingError when keep is set).
    int sendDueBufferSize(Session& session, Channel& c, bool keep, TimePoint limit = TimePoint::max());

    // Callbacks. registerHandler: store(channel) under its callback lock; when clearing, waits
    // until no callback of the channel runs (but the caller's own).
    template <class F>
    int registerHandler(int channel, bool clearing, F store);
    // stream: the stream the notice belongs to (delivered only while the channel plays it).
    void queueNotice(int channel, uint32_t stream, int kind, int code, const ZR_Player_EncryptData* info);
    uint32_t nextStream();
    void noticeLoop();
    void closeCallbacks(Channel& c);
    static void frameRelay(int channel, char* data, unsigned long length,
                           Kel::Decoder::ZRFrameType* info, void* user);
    void decodeInProcess(Channel& c, const char* record, uint32_t size);
    // True while the channel plays without a window and its pictures go to its frame handler:
    // the worker then gets none of its video.
    bool framesOnly(Channel& c);
    // A played file's record on its way to the in-process decoder, through the channel's pacer.
    void pacedInput(Channel& c, const char* record, uint32_t size);
    std::shared_ptr<RecordPacer> pacerOf(Channel& c);
    void dropDecoder(Channel& c);
    // Decoders of stopped frames-only channels, kept set up for the next stream of the same
    // codecs: setting one up (codec context, the plug-in's threads, picture memory) takes longer
    // than the rest of a live view's start. takeIdleDecoder: one for these codecs, or null.
    // keepIdleDecoder: parks `graph` and keeps it when there is room (graph is then null).
    Kel::Decoder::DecoderGraph* takeIdleDecoder(int video, int audio);
    void keepIdleDecoder(Kel::Decoder::DecoderGraph*& graph, int video, int audio);
    void dropIdleDecoders();

    std::string workerPath();
    // Loads the decoder plug-ins of the load path ahead of the first in-process decoder.
    void warmDecoders();

    Base::AnnotatedMutex lifeLock_;  // init / uninit
    std::atomic<bool> initialised_{false};
    // Written by init under lifeLock_ before initialised_ is set; read by startSession, which runs
    // only after ensureSession saw initialised_ under linkLock_ (uninit cannot end meanwhile: it
    // takes linkLock_ too).
    std::string workerPath_;
    Base::AnnotatedMutex folderLock_ ACQUIRED_AFTER(sessionsLock_);
    std::string decoderFolder_ GUARDED_BY(folderLock_);
    std::atomic<bool> warming_{false};  // a thread loads the plug-ins (warmDecoders)

    // The kept decoders (takeIdleDecoder), at most kIdleDecoders: each holds its picture memory.
    enum { kIdleDecoders = 1 };
    struct IdleDecoder {
        Kel::Decoder::DecoderGraph* graph;
        int video;
        int audio;
    };
    Base::AnnotatedMutex idleLock_;
    std::vector<IdleDecoder> idle_ GUARDED_BY(idleLock_);

    Base::AnnotatedMutex tableLock_ ACQUIRED_AFTER(linkLock_);  // channel allocation
    Channel* channels_[kChannels];

    Base::AnnotatedMutex linkLock_ ACQUIRED_AFTER(lifeLock_);  // the current session
    std::shared_ptr<Session> session_ GUARDED_BY(linkLock_);
    int restartDelayMs_ GUARDED_BY(linkLock_) = 0;  // the wait before the next worker starts
    int64_t nextStartMs_ GUARDED_BY(linkLock_) = 0;  // steady-clock ms before which none starts
    std::atomic<int> workersStarted_{0};
    std::atomic<int> heartbeatsAnswered_{0};
    std::atomic<uint64_t> sessionCounter_{0};

    Base::AnnotatedMutex sessionsLock_ ACQUIRED_AFTER(tableLock_);  // pid -> session, for the exit handler
    std::vector<std::weak_ptr<Session>> sessions_ GUARDED_BY(sessionsLock_);
    std::vector<pid_t> exitedEarly_ GUARDED_BY(sessionsLock_);  // exits reaped before their session knew its pid

    std::unique_ptr<Spawner> spawner_;

    struct Notice {
        uint32_t stream;  // the channel's stream it belongs to
        int channel;
        int kind;  // 0 message, 1 decryption, 2 the channel's due buffer size is to be sent
        int code;
        ZR_Player_EncryptData info;
    };
    Base::AnnotatedMutex noticeLock_ ACQUIRED_AFTER(folderLock_);
    std::condition_variable noticeWake_;
    std::deque<Notice> notices_ GUARDED_BY(noticeLock_);
    bool noticeStop_ GUARDED_BY(noticeLock_) = false;
    std::thread noticeThread_;

    std::atomic<uint32_t> streamCounter_{0};

    std::atomic<int> answerMs_{kAnswerMs};
    std::atomic<int> stopMs_{kStopMs};
    std::atomic<int> writeMs_{kWriteMs};
    std::atomic<int> startMs_{kStartMs};
};

}  // namespace ViewerKit
}  // namespace Ostrel
