#pragma once

// The player's link to its worker process: the current session, the sessions the exit handler
// looks up, the spawner thread, the replay into a new worker, records out and in, answered
// commands. One per Player, made with it; it reads the channel table and queues notices through
// its Player.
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
// lived 10 s); until then calls return the link error at once. Playing channels get
// ZR_PLAYER_MESSAGE_WORKER_LOST when a session dies and ZR_PLAYER_MESSAGE_WORKER_RESTARTED when
// they are replayed into a new one.
//
// Commands. The worker's answers carry no request id: answered commands of one channel are sent
// one at a time (the channel's command lock) and an answer is matched by (channel, code). Answers
// of the replay, and late answers of commands that timed out, are expected and dropped. A start
// sends the play command and a barrier (PROCESS_COMMAND_ENABLERENDER, answered on the worker's
// ordered thread after it) without waiting; the channel's next answered command waits for the
// barrier first. Writes to a full ring are retried for at most writeTimeout.
//
// Two clocks. A call's deadline bounds what the caller waits; the worker's liveness decides when
// the worker is ended. They are kept apart: a missed deadline alone never ends the worker.
//   - A call that waits on the worker has one deadline in all, taken once it holds the channel's
//     command lock: answerTimeout (stopTimeout for the stop), however its waits (barrier, buffer
//     size, its own write and answer) add up; until the worker has written its first record the
//     deadline is the start-up allowance instead, when that ends later. A call whose deadline
//     passes returns E_TIMEOUT; the answer still to come is dropped when it comes (a stop's
//     channel is stopped in the library all the same, and nothing reaches its callbacks). unInit
//     sends every stop first and waits for them together, under one stop deadline.
//   - The worker is alive while it makes progress: any record from it, its read index moving on
//     the ring this side writes, blocks of this side coming back. It is ended (killed, then
//     restarted at the next use with the restart delay, and replayed) when something waits on it
//     and it has made no progress of the kind that wait needs for the liveness window (kLivenessMs,
//     longer than the worker's own slow paths, a stop included): answers owed (any progress
//     counts), records unread in its ring (its read index must move), or this side's part of the
//     data area exhausted (blocks must come back). A worker that has written nothing yet is not
//     ended before its start-up allowance is over. The watch runs on the spawner's thread
//     (watchLiveness, from its tick). A worker that died is noticed at once by its exit.
// The segment's name is removed once the worker has mapped it, or when the allowance ends.
//
// Threads: the receive thread of the link (answers, the input-error notice, the heartbeat
// answered with PROCESS_COMMAND_CHECKCHANNEL, copies of the stop-play and encryption notices) and
// the spawner thread (starts and reaps workers) are this object's.
//
// Locks, in the order they are taken: a thread that holds one of them takes only locks listed
// below it, never one above. Player's and the channel's locks (Player.h, Channel.h) are shown
// where they fall; the declarations (ACQUIRED_AFTER / ACQUIRED_BEFORE) state the same order, so
// that clang's thread-safety analysis checks it.
//   (Channel::command)
//   linkLock_               session_, restartDelayMs_, nextStartMs_. Held while a worker starts,
//                           and while every playing channel is replayed into it (each channel's
//                           state in turn) and the dead one is ended.
//   (Player::tableLock_, Channel::state)
//   sessionsLock_           sessions_ and exitedEarly_, for the exit handler.
//   (Player::folderLock_)
//   ChannelLink::answerLock the awaited answer (expected, answered, answer), discard counts,
//                           barriers and the due buffer size; answerCv waits on it.
//   (Channel::cbLock, Player::noticeLock_)
// The nestings: command -> linkLock_ -> state (a command that starts a worker replays every
// channel); command -> answerLock; state -> answerLock (replay), -> folderLock_ (the play
// command), and -> answerLock, cbLock, noticeLock_ when a write made under it breaks the link
// (markDead, which therefore never takes a state lock); linkLock_ -> sessionsLock_, answerLock.
// Waits that count as locks:
//   - For the spawner's thread (spawn, terminate, the trial run): under linkLock_ or
//     Player::lifeLock_. Its exit handler takes sessionsLock_, answerLock, cbLock and
//     noticeLock_, all below them; so does its tick handler (unlinkWhenAttached, watchLiveness).
//   - The link itself never waits for the worker: a ring write or a block allocation takes only
//     locks of this process, and returns at once when the ring or the area is full.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Base/ShareMEMBuffer.h"
#include "Base/ThreadAnnotations.h"
#include "Channel.h"
#include "PlayWorker/ProcessMessage.h"
#include "Spawner.h"

namespace Ostrel {
namespace ViewerKit {

using PlayWorker::PROCESS_MESSAGE;

class Player;

// A barrier: the render flag sent again as it stands (PROCESS_COMMAND_ENABLERENDER). The worker
// has no command of its own for one; it answers this one on its ordered thread after every record
// sent before it, and setting the flag to what it already is changes nothing.
inline PROCESS_MESSAGE barrierRecord(int channel, bool render) {
    PROCESS_MESSAGE m = PlayWorker::makeMessage(channel, PlayWorker::PROCESS_COMMAND_ENABLERENDER);
    PlayWorker::payloadOf<PlayWorker::FlagPayload>(m).on = render ? 1 : 0;
    return m;
}

// Why a link breaks when the link itself found the worker's index out of range (breakLink).
inline constexpr const char* kForgedIndex = "the worker wrote an index of the link that no honest worker writes";

// One worker process and its link.
struct Session {
    uint64_t generation = 0;
    std::string name;
    std::unique_ptr<Base::ShareMEMBuffer> link;
    // The link as the receive thread sees it: published once it is fully made (the receive
    // thread starts inside its creation).
    std::atomic<Base::ShareMEMBuffer*> linkView{nullptr};
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> dead{false};
    std::atomic<bool> killed{false};    // ended by breakLink: not asked to end again
    std::atomic<bool> reaped{false};    // its process was reaped: the pid may belong to another
    std::atomic<bool> unlinked{false};  // the segment's name is gone (unlinkWhenAttached)
    std::atomic<bool> heard{false};     // the worker has written a record
    Clock::time_point startedAt = Clock::now();
    // Until the worker has written its first record, a wait for it may last until then (the
    // start-up allowance), whatever the call's own deadline.
    Clock::time_point allowanceEnd = Clock::now();
    std::atomic<int64_t> diedAt{0};  // steady-clock ms when it was found dead
    // Steady-clock ms since which this side's part of the data area had no room for a block (0:
    // it had at the last try).
    std::atomic<int64_t> areaFullSince{0};
    // What watchLiveness saw last (the spawner's thread only): the worker's progress counts, and
    // for each kind of wait the time since which it waits without that kind of progress.
    struct Watch {
        bool started = false;
        Base::ShareMEMBuffer::PeerProgress seen;
        int64_t answersMs = 0;  // answers owed
        int64_t readMs = 0;     // records unread in its ring
        int64_t blocksMs = 0;   // the data area exhausted
    } watch;
};

// The channel's side of the link: the answer it awaits and what the worker still owes it.
struct ChannelLink {
    Base::AnnotatedMutex answerLock ACQUIRED_AFTER(Channel::state) ACQUIRED_BEFORE(Channel::cbLock);
    std::condition_variable answerCv;
    int32_t expected GUARDED_BY(answerLock) = -1;
    bool answered GUARDED_BY(answerLock) = false;
    PROCESS_MESSAGE answer GUARDED_BY(answerLock){};
    // Answers still to come that nobody waits for: those of the replay and of commands whose
    // wait timed out (a late answer is never taken for the next command's).
    int discard[PlayWorker::PROCESS_COMMAND_LAST + 1] GUARDED_BY(answerLock) = {};
    // Barriers (PROCESS_COMMAND_ENABLERENDER after a play command) whose answer is still to come:
    // the next answered command of the channel waits for them, so that it finds the channel's
    // graph in the worker.
    int barriers GUARDED_BY(answerLock) = 0;
    // The buffer size given at the stream's open, still to be sent (0: none). The worker runs the
    // command at once, beside its ordered thread: it is sent once the barriers are answered, so
    // that it finds the channel's graph, without the open waiting for that.
    uint32_t bufferSizeDue GUARDED_BY(answerLock) = 0;
    // Buffer-size commands sent without a caller waiting, whose answers are still to come. A
    // refusal among them is kept in the channel's pendingError for the stream they were sent for
    // (bufferSizeStream); the channel's next buffer query waits for them, so that it reads the
    // size set (other commands do not depend on it, and do not wait).
    int bufferSizeUnanswered GUARDED_BY(answerLock) = 0;
    uint32_t bufferSizeStream GUARDED_BY(answerLock) = 0;
};

class WorkerSession {
public:
    // Deadlines in ms: a call's answers, a stop's answer (also the one deadline of all the stops
    // of unInit), a write to a full ring, the start-up allowance of a new worker. And the
    // liveness window: a worker that makes no progress for it while something waits on it is
    // ended (it covers the worker's slowest honest path, a stop that waits 5 s for the graph's
    // other holders and then joins the stages' threads).
    enum { kAnswerMs = 2000, kStopMs = 2000, kWriteMs = 2000, kStartMs = 5000, kLivenessMs = 8000 };
    using TimePoint = Clock::time_point;
    // A call's one deadline for the worker.
    struct Deadline {
        TimePoint at;
    };
    // An answered command written to the worker and not yet waited for (sendCommand).
    struct Pending {
        std::shared_ptr<Session> session;
        bool sent = false;  // else rc is the call's result
        int rc = 0;
    };

    explicit WorkerSession(Player& player);
    WorkerSession(const WorkerSession&) = delete;
    WorkerSession& operator=(const WorkerSession&) = delete;

    // At init: finds the worker program, starts the spawner thread and makes sure the program
    // runs (started without options it ends at once with 0). ZR_PLAYER_OK, E_NO_WORKER or
    // E_NO_MEMORY (then nothing runs).
    int start();
    // At uninit: ends the current session (endCurrent), then, once no notice is taken any more,
    // the spawner thread (stop).
    void endCurrent();
    void stop();

    std::shared_ptr<Session> currentSession();        // alive or null; never starts one
    std::shared_ptr<Session> ensureSession(int* rc);  // starts (and replays) when needed
    // The session's link can no longer be trusted (the worker wrote an index no honest one
    // writes, or made no progress for the liveness window): the worker is killed and the session
    // counts as dead, as after a crash. why names what happened, for the log.
    void breakLink(Session& session, const char* why);

    // The play command with the channel's mirror (the caller holds c.state).
    void sendPlay(Session& session, Channel& c) REQUIRES(c.state);
    // Writes a block into the data area and a record naming it (PROCESS_COMMAND_INPUTDATA,
    // PROCESS_COMMAND_SETDECRYPTKEY).
    int sendBlock(Session& session, int channel, int32_t code, const void* data, uint32_t length,
                  bool withLength);
    // Barriers (barrierRecord; render is the channel's flag as it stands). sendBarrier writes one
    // without waiting and counts it, so that the channel's next answered command waits for its
    // answer: after a play command, the channel's graph then exists in the worker. 0 or E_LINK.
    int sendBarrier(Session& session, Channel& c, bool render);
    // awaitBarrier sends one as an answered command (caller holds the channel's command lock) and
    // returns once the worker has come to it, with transact's result: every record handed over
    // before it is then in the worker's buffer.
    int awaitBarrier(Channel& c, bool render, Deadline& deadline);
    // The buffer size given at the stream's open, to be sent once the channel's barriers are
    // answered (0: none, as after a stop).
    void setBufferSizeDue(Channel& c, uint32_t size);
    // Sends the channel's due buffer size once its barriers are answered, without waiting for the
    // answer: 0 when sent or not yet due, else the write's failure (also kept in the channel's
    // pendingError when keep is set).
    int sendDueBufferSize(Session& session, Channel& c, bool keep, TimePoint limit = TimePoint::max());
    // An answered command on a playing channel (caller holds the channel's command lock), with the
    // call's deadline: the worker's result with the answer in m, or a negative library code.
    int transact(Channel& c, PROCESS_MESSAGE& m, Deadline& deadline);
    // transact in two halves, for commands sent together and then waited for together (the stops
    // of unInit): sendCommand writes it once what it waits for is answered, awaitAnswer waits for
    // its answer. Each half with the channel's command lock held; no other answered command of
    // the channel may come between them.
    Pending sendCommand(Channel& c, PROCESS_MESSAGE& m, const Deadline& deadline);
    int awaitAnswer(Channel& c, PROCESS_MESSAGE& m, const Deadline& deadline, Pending& pending);
    // The deadline of a call that starts waiting on the worker now (stop: the stop's).
    Deadline deadlineFromNow(bool stop);

    // For tests (Player's of the same names).
    void setTimeoutsForTests(int answerMs, int stopMs, int writeMs);
    void setStartAllowanceForTests(int ms);
    void setLivenessWindowForTests(int ms);
    pid_t workerPid();
    int workersStarted();
    int heartbeatsAnswered();
    int64_t dataBytesInUse();

private:
    friend class Player;  // Player's lock declarations place its locks among these

    // The worker program: $NORIX_PLAYWORKER, else beside the library, else in ../bin.
    static std::string workerPath();
    std::shared_ptr<Session> startSession(std::string* error);
    void replay(Session& session);
    void endSession(std::shared_ptr<Session> session);
    // On the spawner's thread, while workers run: removes the segment name of a session whose
    // worker has mapped the segment, or whose start-up allowance is over.
    void unlinkWhenAttached();
    // On the spawner's thread, while workers run: ends the current worker when it made no progress
    // for the liveness window while something waited on it (see the top of this file).
    void watchLiveness();
    void watch(Session& s, int64_t now);
    // True when the worker owes the channels an answer (a command, barrier, buffer size or a late
    // answer still to come).
    bool answersOwed();
    // After a session died: commands waiting on it fail, playing channels are told. Takes the
    // channels' answer and callback locks, never their state lock (a link may break inside a
    // write made under it).
    void markDead(Session& session);
    void onWorkerExit(pid_t pid, int status);
    void onReceive(Session* session, void* data, int length);
    // Writes one record, retrying a full ring for at most writeTimeout (and not past limit): 0 or
    // E_LINK (full is then set when the ring stayed full).
    int writeRecord(Session& session, const PROCESS_MESSAGE& m, TimePoint limit = TimePoint::max(),
                    bool* full = nullptr);
    // Wakes every command waiting on an answer (the session died, or its allowance ended).
    void wakeWaiters();

    Player& player_;
    ChannelLink links_[kChannelCount];

    // Written by start (under Player::lifeLock_, before the player counts as initialised); read by
    // startSession, which runs only after ensureSession saw the player initialised under
    // linkLock_ (uninit cannot end meanwhile: it takes linkLock_ too).
    std::string workerPath_;
    std::unique_ptr<Spawner> spawner_;

    Base::AnnotatedMutex linkLock_ ACQUIRED_AFTER(Channel::command) ACQUIRED_BEFORE(Channel::state);
    std::shared_ptr<Session> session_ GUARDED_BY(linkLock_);
    int restartDelayMs_ GUARDED_BY(linkLock_) = 0;   // the wait before the next worker starts
    int64_t nextStartMs_ GUARDED_BY(linkLock_) = 0;  // steady-clock ms before which none starts
    std::atomic<int> workersStarted_{0};
    std::atomic<int> heartbeatsAnswered_{0};
    std::atomic<uint64_t> sessionCounter_{0};

    // pid -> session, for the exit handler.
    Base::AnnotatedMutex sessionsLock_ ACQUIRED_AFTER(linkLock_, Channel::state)
        ACQUIRED_BEFORE(ChannelLink::answerLock);
    std::vector<std::weak_ptr<Session>> sessions_ GUARDED_BY(sessionsLock_);
    std::vector<pid_t> exitedEarly_ GUARDED_BY(sessionsLock_);  // exits reaped before their session knew its pid

    std::atomic<int> answerMs_{kAnswerMs};
    std::atomic<int> stopMs_{kStopMs};
    std::atomic<int> writeMs_{kWriteMs};
    std::atomic<int> startMs_{kStartMs};
    std::atomic<int> livenessMs_{kLivenessMs};
    int64_t lastWatchMs_ = 0;  // the spawner's thread only
};

}  // namespace ViewerKit
}  // namespace Ostrel
