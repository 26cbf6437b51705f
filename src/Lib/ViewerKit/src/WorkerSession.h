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
// Commands. Every answered command carries a number of its own (per channel, counting up, never
// used twice, also across workers), which the worker echoes in its answer: an answer goes to the
// call that waits with its number and to no other. Answers nobody waits for (of the replay, of the
// start's barrier, of the buffer size sent at the open, of a call whose deadline passed) are owed
// all the same until they come or their worker is gone: each keeps its place in the channel's
// table, which carries the session it was sent to, however many calls came in between (a burst of
// starts owes one barrier each); a lost worker's entries go with it and no other's. Any answer that
// names no owed number (late past its worker, of a command never sent) is dropped, counted and
// logged once per power of two. A call waits for its own number in a slot of its own (a stop
// lets the command lock go between its send and its wait; a start and a query that come in
// between wait in their own slots, and the stop's answer still reaches the stop). A call waits for
// its own answer only: the order a channel's commands need is kept by the worker, which runs a
// command behind the channel's play command still queued, and the buffer's size and figures behind
// the records handed over before them. A start sends the play command and a barrier
// (PROCESS_COMMAND_ENABLERENDER, answered on the worker's ordered thread after it) without
// waiting. Writes to a full ring are retried for at most writeTimeout.
//
// Two clocks. A call's deadline bounds what the caller waits; the worker's liveness decides when
// the worker is ended. They are kept apart: a missed deadline alone never ends the worker.
//   - A call that waits on the worker has one deadline in all, taken once it holds the channel's
//     command lock: answerTimeout (stopTimeout for the stop), its own write and answer together;
//     until the worker has written its first record the
//     deadline is the start-up allowance instead, when that ends later. A call whose deadline
//     passes returns E_TIMEOUT; the answer still to come is dropped when it comes (a stop's
//     channel is stopped in the library all the same, and nothing reaches its callbacks). unInit
//     sends every stop first and waits for them together, under one stop deadline.
//   - The worker is judged by the progress each wait needs, never by its latency. It is ended
//     (killed, then restarted at the next use with the restart delay, and replayed) when for the
//     liveness window (kLivenessMs, longer than the worker's own slow paths, a stop included): an
//     answer it owes is still missing (the oldest first, counted from when the worker took its
//     command: from the first look that found the worker's read position in the ring past the
//     command's record; only that answer settles it, not other records, reads or blocks coming
//     back; a command still waiting behind records the worker drains is the ring's wait); records
//     waited in the ring this side writes at every look and it read fewer of them than
//     kMinSteps (or than were waiting when the window began); or this side's part of the data
//     area stayed exhausted while allocations were refused, and fewer of them than kMinSteps
//     (or than were refused) got a block. A worker that reads one record now and then, or gives
//     one block back now and then, is stuck; one that reads and gives back steadily, however
//     slowly its decoder lets it, is kept, however long a full ring takes to drain. A worker that
//     has written nothing yet is not ended before its start-up allowance is over. The watch runs
//     on the spawner's thread (watchLiveness, from its tick). A worker that died is noticed at
//     once by its exit.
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
//   ChannelLink::answerLock the channel's command numbers, the answers owed and the calls'
//                           answer slots; answerCv waits on it.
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
    // Steady-clock ms since which this side's part of the data area has been exhausted (0: an
    // allocation found room to spare since), and the allocations served and refused so far.
    std::atomic<int64_t> areaFullSince{0};
    std::atomic<uint64_t> blocksServed{0};
    std::atomic<uint64_t> blocksRefused{0};
    // What watchLiveness keeps (the spawner's thread only): what it saw at its last looks, and
    // since when records have waited in the ring at every look (0: the ring was seen empty).
    struct Watch {
        struct Look {
            int64_t ms;
            uint64_t read, written;      // records of the ring this side writes
            uint64_t served, refused;    // allocations of this side's part of the data area
        };
        enum { kLooks = 512 };  // at one look each 50 ms, 25 s: longer than any window
        Look looks[kLooks] = {};
        uint64_t count = 0;
        int64_t waitingSince = 0;
    } watch;
};

// The channel's side of the link: its command numbers, the answers the worker owes it, and the
// answer slots of the calls that wait.
struct ChannelLink {
    // The owed table: room for kOwedReserve entries is made once; it grows past that only for a
    // burst (each start owes a barrier, and an application may start a channel many times in a
    // row). kOwedMax bounds its memory far past any burst a worker keeps up with; past it the
    // oldest entry nobody waits for is forgotten (logged), and its answer, when it comes, is
    // dropped as owed by nobody: the bound never counts against the worker.
    // kWaiters: calls of the channel that wait at once (a stop whose command lock was let go, and
    // the calls after it); one more waits for a slot within its deadline.
    enum { kOwedReserve = 64, kOwedMax = 4096, kWaiters = 8 };
    enum class For : uint8_t {
        Call,        // a call waits (or waited, and its deadline passed)
        Nobody,      // sent without a caller: the start's barrier, the replay's sound flag
        BufferSize,  // the size given at the stream's open: a refusal is kept for that stream
    };
    // A command's record not yet in the ring (its write has not returned).
    static constexpr uint64_t kNotWritten = ~uint64_t(0);
    struct Owed {
        uint32_t number;
        int32_t code;
        uint64_t position;    // the record's index in the ring (kNotWritten until it is there)
        int64_t takenMs;      // steady-clock ms of the first look that found it taken (0: not yet)
        uint64_t generation;  // the session it was sent to
        For kind;
        uint32_t stream;  // For::BufferSize: the stream it was sent for
    };
    // A waiting call's slot: the number it waits for (0: a free slot), and its answer once it came.
    struct Waiter {
        uint32_t number;
        bool answered;
        PROCESS_MESSAGE answer;
    };
    ChannelLink() { owed.reserve(kOwedReserve); }
    Base::AnnotatedMutex answerLock ACQUIRED_AFTER(Channel::state) ACQUIRED_BEFORE(Channel::cbLock);
    std::condition_variable answerCv;
    uint32_t lastNumber GUARDED_BY(answerLock) = 0;  // 0 is never a command's number
    // In the order sent, which is the order of their numbers.
    std::vector<Owed> owed GUARDED_BY(answerLock);
    Waiter waiters[kWaiters] GUARDED_BY(answerLock) = {};
};

class WorkerSession {
public:
    // Deadlines in ms: a call's answers, a stop's answer (also the one deadline of all the stops
    // of unInit), a write to a full ring, the start-up allowance of a new worker. And the
    // liveness window: a worker that makes no progress for it while something waits on it is
    // ended (it covers the worker's slowest honest path, a stop that waits 5 s for the graph's
    // other holders and then joins the stages' threads).
    enum { kAnswerMs = 2000, kStopMs = 2000, kWriteMs = 2000, kStartMs = 5000, kLivenessMs = 8000 };
    // Records read, or allocations served, in a liveness window that a working worker makes at
    // least (or all that waited, when fewer did): one step now and then is no progress.
    enum { kMinSteps = 8 };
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
        int slot = -1;  // the call's answer slot (ChannelLink::waiters) while sent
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

    // The play command with the channel's mirror (the caller holds c.state); once written, the
    // session is the one that has the channel (Channel::playSession).
    void sendPlay(Session& session, Channel& c) REQUIRES(c.state);
    // Writes a block into the data area and a record naming it (PROCESS_COMMAND_INPUTDATA,
    // PROCESS_COMMAND_SETDECRYPTKEY).
    int sendBlock(Session& session, int channel, int32_t code, const void* data, uint32_t length,
                  bool withLength);
    // A barrier (barrierRecord; render is the channel's flag as it stands) after a play command,
    // written without waiting: its answer is owed, so that a worker that never comes to the play
    // command is found out. 0 or E_LINK.
    int sendBarrier(Session& session, Channel& c, bool render);
    // The buffer size given at the stream's open, written without waiting (the worker sets it
    // behind the channel's play command): 0, or the write's failure. A refusal comes back with the
    // answer and is kept in the channel's pendingError for the stream it was sent for.
    int sendBufferSize(Session& session, Channel& c, uint32_t size);
    // An answered command on a playing channel (caller holds the channel's command lock), with the
    // call's deadline: the worker's result with the answer in m, or a negative library code.
    int transact(Channel& c, PROCESS_MESSAGE& m, Deadline& deadline);
    // transact in two halves, for commands sent together and then waited for together (the stops
    // of unInit, a stop that lets the command lock go while it waits): sendCommand writes it and
    // takes an answer slot for its number, awaitAnswer waits for that number's answer and gives
    // the slot back. Other commands of the channel may come between them.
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
    // Answers dropped because they named no owed number.
    int64_t answersNotOwed();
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
    // When the session's worker took the oldest command whose answer it owes (steady-clock ms; 0:
    // it owes none). read is how far it has read the ring, as this look found it: a command whose
    // record lies below it, and that no look found taken before, is taken from now.
    int64_t oldestTakenMs(uint64_t generation, uint64_t read, int64_t now);
    // The owed entry's record went into the ring at position (sendCommand, sendOwed).
    static void placeOwed(ChannelLink& l, uint64_t generation, uint32_t number, uint64_t position)
        REQUIRES(l.answerLock);
    // A command written without a caller (a barrier, a buffer size, the replay's sound flag): its
    // answer is owed from now. 0 or E_LINK.
    int sendOwed(Session& session, Channel& c, PROCESS_MESSAGE m, ChannelLink::For kind, uint32_t stream = 0);
    // Numbers the channel's next answered command and owes its answer from the session's worker
    // (the caller holds l.answerLock).
    uint32_t owe(ChannelLink& l, uint64_t generation, int32_t code, ChannelLink::For kind, uint32_t stream)
        REQUIRES(l.answerLock);
    // Takes the owed answer of that session, number and code off the table: false when none is owed.
    static bool settle(ChannelLink& l, uint64_t generation, uint32_t number, int32_t code,
                       ChannelLink::Owed* out = nullptr) REQUIRES(l.answerLock);
    // Takes the owed answers of that session (ofIt) or of every other session (!ofIt) off the
    // table: their worker is gone, and nothing it owed will come.
    static void forget(ChannelLink& l, uint64_t generation, bool ofIt) REQUIRES(l.answerLock);
    // An answer nobody waits for: counted, and logged once per power of two.
    void dropAnswer(const PROCESS_MESSAGE& m, const char* why);
    // After a session died: commands waiting on it fail, playing channels are told. Takes the
    // channels' answer and callback locks, never their state lock (a link may break inside a
    // write made under it).
    void markDead(Session& session);
    void onWorkerExit(pid_t pid, int status);
    void onReceive(Session* session, void* data, int length);
    // Writes one record, retrying a full ring for at most writeTimeout (and not past limit): 0 or
    // E_LINK (full is then set when the ring stayed full). position, when given, receives the
    // record's index in the ring.
    int writeRecord(Session& session, const PROCESS_MESSAGE& m, TimePoint limit = TimePoint::max(),
                    bool* full = nullptr, uint64_t* position = nullptr);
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
    std::atomic<uint64_t> answersDropped_{0};
    std::atomic<int64_t> answersNotOwed_{0};
    std::atomic<uint64_t> owedForgotten_{0};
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
