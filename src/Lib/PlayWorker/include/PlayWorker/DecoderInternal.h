#pragma once

// The worker's dispatcher: receives the parent's command records from the link, runs each
// (per-channel graphs in a table), writes the answers and the worker's own notices, and keeps the
// idle count that the watchdog reads.
//
// Threads:
//   - the link's receive thread calls receive(): it only queues (enqueue);
//   - PROCESS_COMMAND_ENABLERENDER, _PLAY, _PLAYRECT and _INPUTDATA go to their channel's ordered
//     queue: each channel's records run in arrival order, one at a time, on a drain job of the
//     dispatcher's pool (32 records a job, then a new job goes behind the others); different
//     channels' queues drain side by side;
//   - every other code runs on the dispatcher's pool, concurrently and in any order;
//   - the pool (a Base thread pool of the dispatcher's own) starts a thread whenever a job waits
//     and none is idle, up to PoolThreads: one per channel the parent can open and some for the
//     other codes. A channel's set-up (its window, then its decoder with its first record) can
//     take long on a busy machine or hang in a plug-in; it holds its own channel only, never
//     another channel's set-up or first picture behind it;
//   - stage callbacks (the pacing stage's MESSAGE_STARVED, the encryption notice, decryption
//     results) run on the stages' threads;
//   - the watchdog (runWatchdog) runs on the program's main thread.
// The channel table is guarded by tableLock_ and held while a graph is created;
// PROCESS_COMMAND_PLAY and _PLAYRECT set the window on their reference after the lock is dropped.
// The channels' ordered queues are guarded by queueLock_. Graphs are shared through
// std::shared_ptr: every handler holds one while it works.
//
// Answers and notices go through the write loop: retried every millisecond while the ring is full,
// until written, or until the link is gone or the dispatcher stops. The heartbeat is written once
// and dropped when the ring is full.
//
// Peer input is untrusted: every address in a payload is resolved through WorkerLink::fromAddress
// (null unless the range lies in one allocated block) before anything is read or freed; text and
// path fields get a NUL at their field's last byte; a media record is checked (header, size
// inside its block) before it is copied.
//
// Data-area blocks: the worker frees every PROCESS_COMMAND_INPUTDATA block it was given (once
// copied, also when the record is invalid or the channel unknown) and every
// PROCESS_COMMAND_SETDECRYPTKEY key block once it has copied the key; the
// PROCESS_COMMAND_ENCRYPT_NOTIFY notice blocks it allocates are the parent's to free.
//
// Choices made here:
//   - An empty decoder folder in PROCESS_COMMAND_PLAY keeps the folder set before.
//   - PROCESS_COMMAND_SETDECRYPTKEY accepts keys of 1..1024 bytes; a longer length is refused
//     (WORKER_FAILED, block freed).
//   - The idle watchdog ticks once a second; setTickForTests shortens the tick.
//   - The backlog limit ends a worker whose ordered queues are stuck, not one that is busy: the
//     worker ends itself when QueueLimit records are queued (all channels together) and no drain
//     job has moved (taken or finished a record, or found new records after all queues were
//     empty) for BacklogStallMs. A burst of set-ups on a loaded machine (decoders chosen while
//     media keeps arriving, more channels than pool threads) can still queue thousands of
//     records for a few seconds; a worker that ended then would be started again by its parent
//     with every channel replayed, meet the same backlog and never show a picture. The data
//     area bounds what can be queued meanwhile.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Base/ThreadAnnotations.h"
#include "Base/ThreadPool.h"
#include "PlayWorker/PlayerInternal.h"
#include "PlayWorker/ProcessMessage.h"
#include "PlayWorker/ShareMemManager.h"
#include "PlayWorker/WorkerLink.h"

namespace Ostrel {
namespace PlayWorker {

class DecoderInternal {
public:
    enum : unsigned {
        ExitTicks = 30,        // idle ticks until the worker ends
        HeartbeatTicks = 15,   // idle ticks from which a heartbeat goes out every tick
    };
    enum : size_t { QueueLimit = 5000 };  // queued records at which a stuck worker ends itself
    // The pool's most threads: the parent's 64 channels draining at once, and 16 for the codes
    // that run on the pool.
    enum : unsigned { PoolThreads = 64 + 16 };
    enum : int { BacklogStallMs = 3000 };  // how long the ordered queues must not move for that
    // Why runWatchdog returned.
    enum WatchdogEnd { IdleEnd = 0, BacklogEnd = 1, Stopped = 2 };

    DecoderInternal();
    // Stops (shutdown) and waits for pool jobs in flight. Graphs still held elsewhere go with their
    // last holder.
    ~DecoderInternal();
    DecoderInternal(const DecoderInternal&) = delete;
    DecoderInternal& operator=(const DecoderInternal&) = delete;

    // The process's dispatcher, created on first use (the program's).
    static DecoderInternal* instance();

    // Results of start(), startWithLink() and shutdown(): the worker's own, never on the link.
    enum StartResult : int { StartOk = 0, StartWrongState = -4, StartNoLink = -6 };

    // Opens the shared memory `name` at `base` and starts serving. StartOk; StartWrongState when
    // already started; StartNoLink when the link cannot be opened (error says why).
    int start(const std::string& name, void* base, std::string* error = nullptr);
    // Serves over a link made elsewhere (tests, fuzzing); the dispatcher owns it. StartOk, or
    // StartWrongState when already started or without a link.
    int startWithLink(std::unique_ptr<WorkerLink> link);
    // Stops taking records, waits for the pool jobs in flight (queued ordered records are dropped)
    // and closes the link. StartOk, or StartWrongState when not started.
    int shutdown();

    // The link's receive delegate: starts the idle count again and queues the record.
    void receive(const PROCESS_MESSAGE& message);
    // Queues a record on its channel's ordered queue (the ordered codes above) or for the pool. 0.
    int enqueue(const PROCESS_MESSAGE& message);
    // Runs one record now, on the calling thread.
    void dispatch(PROCESS_MESSAGE& message);

    std::shared_ptr<PlayerInternal> findPlayer(int channel);
    int sendCommand(PROCESS_MESSAGE& message);
    void sendInputError(int channel, uint32_t stream, int result);
    void sendHeartbeat();

    // The watchdog: one tick a second until the worker is idle for ExitTicks ticks (IdleEnd),
    // QueueLimit records are queued while no ordered queue has moved for BacklogStallMs
    // (BacklogEnd), or stopWatchdog() is called (Stopped).
    int runWatchdog();
    void stopWatchdog();
    unsigned idleTicks() const { return idleTicks_.load(); }
    size_t queued();
    size_t channelCount();

    const std::string& name() const { return name_; }
    ShareMemManager* manager() { return manager_; }

    // For tests of a worker that dies holding a lock (ShareMemManager::holdLockOnFirstRecordForTests);
    // set before start.
    void setHoldLockForTests(Base::ShareMEMBuffer::TestLock which) { holdLockForTests_ = which; }

    // Tick length of the watchdog (1000 ms by default). Meant for tests.
    void setTickForTests(int milliseconds) { tickMs_ = milliseconds > 0 ? milliseconds : 1; }
    // How long a backlog must stand still before the worker ends (BacklogStallMs by default).
    void setBacklogStallForTests(int milliseconds) { stallMs_ = milliseconds > 0 ? milliseconds : 1; }
    // Runs on the drain job before each ordered record it dispatches (slow or stuck work in
    // tests). Set before records are queued.
    void setBeforeOrderedDispatchForTests(std::function<void()> hook) { beforeOrderedHook_ = std::move(hook); }
    // While set, the pool refuses every job as it does when its queue is full.
    void setPoolRefusesForTests(bool refuses) { poolRefusesForTests_ = refuses; }

    // Stage callbacks, registered on every new graph.
    static int DecryptCallback(int channel, ZR_Player_EncryptData* notice, void* user);
    static void playerChannelMessageHandler(int channel, int message);

private:
    struct ChannelQueue {
        std::deque<PROCESS_MESSAGE> records;
        bool draining = false;  // a drain job owns the queue
        int plays = 0;          // play commands among the records (the channel's graph to come)
    };
    // The pool's jobs: each holds its owner and what it works on, and run() does the work.
    struct PoolJob;     // a record of a code that runs on the pool
    struct DrainJob;    // a channel's ordered queue
    struct PrepareJob;  // a graph's window device
    struct AheadJob;    // the decoders loaded ahead
    // Hands the channel's queue to a pool job; false when the pool refuses.
    bool startDrainJob(int channel);
    // Has a pool job make the window's device of a graph that has just got its window.
    void prepareDevice(std::shared_ptr<PlayerInternal> player);
    // Once per worker, when its first channel is made: a pool job loads the decoder plug-in and
    // sets a decoder of each usual codec up once, so that the channels' own set-ups (their first
    // records) find the plug-in and the codecs' tables ready instead of all waiting for one load.
    void loadDecodersAhead();
    // Runs the channel's queued records in order, a batch at a time.
    void drain(int channel);
    // One batch; true when records remain (the queue stays owned by the caller).
    bool drainBatch(int channel);
    void noteProgress();
    // Runs job->run() on the pool, then deletes the job. The job is counted in poolJobs_ from here
    // until it is done (shutdown and the destructor wait until none is left). False when the pool
    // refuses; the job is deleted then without running.
    template <class J>
    bool runOnPool(J* job);
    void jobDone();
    void writeLoop(const PROCESS_MESSAGE& message);
    void answer(PROCESS_MESSAGE& message, int result);
    // Answers an answered command of one channel: with fn(graph)'s result when the channel has a
    // graph (fn fills the record's output fields), else with WORKER_NO_CHANNEL and the record as
    // it came.
    template <class Fn>
    void withPlayer(PROCESS_MESSAGE& m, Fn&& fn);
    // PROCESS_COMMAND_PLAY, _PLAYRECT, _OPENFILE: the channel's graph, created when missing; null
    // with -9 on failure.
    std::shared_ptr<PlayerInternal> findOrCreate(int channel, int& result);
    std::shared_ptr<PlayerInternal> createLocked(int channel, int& result) REQUIRES(tableLock_);
    int inputData(int channel, uint32_t address, uint32_t length);
    void stop(PROCESS_MESSAGE& message);
    void setDecryptKey(PROCESS_MESSAGE& message);
    void onStopPlayMessage(int channel);
    int onEncryptNotice(int channel, const ZR_Player_EncryptData* notice);

    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> decodersLoaded_{false};  // loadDecodersAhead ran
    std::string name_;
    std::unique_ptr<WorkerLink> link_;
    ShareMemManager* manager_ = nullptr;   // link_ when it is the real link
    std::atomic<WorkerLink*> linkView_{nullptr};

    Base::AnnotatedMutex queueLock_;
    std::map<int, ChannelQueue> channels_ GUARDED_BY(queueLock_);  // channels with queued records or a drain job
    size_t queuedTotal_ GUARDED_BY(queueLock_) = 0;

    Base::AnnotatedMutex tableLock_;
    std::map<int, std::shared_ptr<PlayerInternal>> table_ GUARDED_BY(tableLock_);

    std::atomic<unsigned> idleTicks_{0};
    std::atomic<int> tickMs_{1000};
    std::atomic<int> stallMs_{BacklogStallMs};
    // When an ordered queue last moved (monotonic ms): a drain job took or finished a record, or
    // records arrived when all queues were empty.
    std::atomic<int64_t> progressMs_{0};
    std::function<void()> beforeOrderedHook_;
    std::atomic<bool> poolRefusesForTests_{false};
    std::optional<Base::ShareMEMBuffer::TestLock> holdLockForTests_;
    Base::AnnotatedMutex watchdogLock_;
    std::condition_variable watchdogWake_;
    bool watchdogStop_ GUARDED_BY(watchdogLock_) = false;

    Base::AnnotatedMutex poolLock_;
    std::condition_variable poolIdle_;
    int poolJobs_ GUARDED_BY(poolLock_) = 0;
    // Last: its threads are joined first, once no job of it is left (the destructor waits).
    Base::ThreadPool pool_{PoolThreads};
};

}  // namespace PlayWorker
}  // namespace Ostrel
