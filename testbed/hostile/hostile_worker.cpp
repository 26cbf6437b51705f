// A worker that misbehaves on purpose, started by the player library in place of PlayWorker
// (through NORIX_PLAYWORKER), to show that no misbehaviour of the worker hangs or corrupts the
// library.
//
// Without arguments it ends at once with 0, as the real worker does (the library's check at
// Init). With the worker's options it attaches to the link as the real worker would and then does
// what NORIX_HOSTILE_MODE says:
// The segment modes first answer the first barrier (PROCESS_COMMAND_ENABLERENDER after the play
// command), so that the library's next command goes out at once, then:
//   tail-past-head   store a read index of the library's ring past what the library wrote, send
//                    a heartbeat 2 s later (its answer is a write), and stay alive
//   head-past-ring   once the next command arrives, store a write index of the worker's ring
//                    more than a ring ahead, and stay alive
//   churn-tail       keep storing ever new made-up read indices of the library's ring (one a
//                    millisecond), staying alive
//   frees-past-ring  once the next command arrives, store a write index of the worker's free
//                    ring more than a ring ahead, send an encryption notice, and stay alive
//   rewrite-all      once the next command arrives, keep rewriting every word of the segment
//                    (rings, indices, data area) with made-up values, pass after pass, staying
//                    alive
// ("once the next command arrives": once a volume query or media arrives, so that the library is
// inside the test's call when the segment changes.) The forging modes store their index again
// every millisecond until they exit: the worker's own link would otherwise put its true index
// back after the next record it takes.
// and these answer every command with 0 and take input:
//   flip-sizes   keeps flipping, between a size an area check lets pass and one far past the
//                area, every 16-byte-aligned 64-bit word of the data area (where a block's size
//                could lie) and, as fast as it can, the words where a data area with block
//                headers would keep the sizes of the last media block and of the free space
//                after it; answers input with encryption notices of its own
//   claim-block  for each input record writes a block header before the library's block that
//                says it is the worker's, names the block in an encryption notice and in a
//                free of its inside, then sends a played-out notice as a marker
//   die          exits at once with 3, every time
//   bad-answers  answers every command with +12345 and a payload of 0x39 bytes, and reports
//                +12345 as the failure of every input
//   own-block    answers every command with 0; for each input record names the library's own
//                block (the record in flight) in an encryption notice, then sends a played-out
//                notice as a marker
//   refuse-buffer-size  answers every command with 0 but the buffer size, which it answers with
//                -4 (no such channel); takes input without a word
//   stop-on-stop answers every command with 0 and takes input without a word; at the first
//                stop it stops its own process (SIGSTOP) without answering
//   never-write  attaches and then writes nothing, ever
//   slow         answers every command with 0 after NORIX_HOSTILE_DELAY_MS ms (each one in turn,
//                on the thread that reads the ring); takes input without a word
//   late         answers every command with 0 NORIX_HOSTILE_DELAY_MS ms after it came, each on a
//                thread of its own (as the real worker's pool does); takes input without a word
//   slow-stop    answers every command with 0 at once but the stop, which it answers after
//                NORIX_HOSTILE_DELAY_MS ms on a thread of its own; takes input without a word;
//                each stop that reaches it leaves NORIX_HOSTILE_DIR/stop-<channel>
//   stop-reading answers and takes input as slow-stop does without delay, until it has taken 20
//                media records: then it reads nothing more, ever, and stays alive
//   keep-blocks  answers every command with 0 and reads every record, but never gives a block of
//                the library's back
//   notice-flood answers every command with 0, takes input, and from its start sends played-out
//                notices of every playing channel's stream as fast as the ring takes them; with
//                NORIX_HOSTILE_DELAY_MS set, answers the barriers that late (on threads of their
//                own); each buffer size that reaches it leaves NORIX_HOSTILE_DIR/buffer-size-<channel>
//   wake-storm   answers every command with 0, takes input, and wakes the library's receive
//                thread in a tight loop with nothing to take
//   late-notices answers every command with 0 and takes input without a word, and sends notices
//                of streams that are over: right after answering a stop, an input failure (-8,
//                no decoder) of the stopped stream and, for every other channel, one with no
//                stream and one with the stream it played last (none for a channel never
//                played); at the next play command of the channel, an input failure and a
//                played-out notice of the stream before. A volume being set is followed by an
//                input failure and a played-out notice of the channel's current stream, and then
//                by input failures with no stream and of the stream before (when there was one),
//                and by encryption notices of the current stream and of the stream before.
//   ask-late     answers every command with 0 and takes input without a word; each key it gets
//                leaves NORIX_HOSTILE_DIR/key-<channel>-<n> (n: 1, 2, ...), and the first one is
//                followed by an encryption notice of the channel's stream, as if it had asked
//                before the key came
// and these answer the first barrier at once (and then write NORIX_HOSTILE_DIR/ready) and then
// (every answer echoes the command's number;
// a volume query is answered with the volume last set, 50 at first):
//   late-one     answers the first volume query NORIX_HOSTILE_DELAY_MS ms late (on a thread of its
//                own) with volume 77, and every other command at once; takes input without a word
//   withhold-one answers every command at once but the first volume query, which it never answers;
//                with NORIX_HOSTILE_DELAY_MS set, every other answer but the first barrier's comes
//                that late, each on a thread of its own
//   swap         holds its answer to the first play control; when the next answered command
//                comes, sends the held answer first and then the next one's (the next call is
//                waiting by then); a play-time query is answered with 4321 ms. Every other
//                command is answered at once
//   mute         answers every command at once until its first volume query; from then on it
//                reads every record and gives every block back, but answers nothing
//   trickle-read answers every command at once and takes input, but from the 20th media record on
//                reads one record every NORIX_HOSTILE_DELAY_MS ms
//   trickle-withhold reads as trickle-read does and answers as withhold-one does without a delay:
//                the first volume query it takes it never answers (and leaves
//                NORIX_HOSTILE_DIR/withheld as it takes it), every other command at once
//   rewind-withhold answers every command at once but the first volume query, which it never
//                answers; once it took that query it keeps storing its read position of the
//                library's ring back at 0 (every millisecond), as if it had taken nothing
//   rewind-creep answers every command at once but the first volume query, which it never
//                answers; 1 s after it took that query it says it is back at the first record of
//                the library's ring it could still hold and has read one more every 50 ms since (the
//                position stored again every millisecond): it looks like a worker that reads slowly
//                and has not reached the query, while its read position moves on
//   tail-past-quiet answers every command at once; once it answered the first volume query it
//                keeps storing a read position of the library's ring far past what the library
//                wrote (every millisecond), as if it had read all and more, and writes nothing more
//   trickle-blocks answers every command at once and reads every record, but gives the library's
//                blocks back one every NORIX_HOSTILE_DELAY_MS ms, oldest first
// Once it has misbehaved it writes NORIX_HOSTILE_DIR/ready. Each mode but die misbehaves in one
// worker only: a later start finds NORIX_HOSTILE_DIR/used and runs the real worker instead (the
// "next use gets a healthy worker" of the tests).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Base/ShareMEMBuffer.h"
#include "PlayWorker/ProcessMessage.h"

using namespace Ostrel;
using namespace Ostrel::PlayWorker;

namespace {

std::string g_mode;
std::string g_dir;
// Published once attach has returned; the receive thread starts inside attach and waits for it.
std::atomic<Base::ShareMEMBuffer*> g_linkView{nullptr};
Base::ShareMEMBuffer* g_link = nullptr;
std::atomic<bool> g_barrierAnswered{false};
std::atomic<bool> g_nextCommand{false};
// flip-sizes: the last media block named and its length.
std::atomic<char*> g_lastBlock{nullptr};
std::atomic<uint32_t> g_lastLength{0};

// An index no honest side writes: more than any ring ahead.
constexpr uint64_t kFarIndex = uint64_t(1) << 40;

// xorshift: made-up values that change at every call.
uint32_t madeUp() {
    static thread_local uint32_t x = 0x9E3779B9u ^ uint32_t(::getpid());
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The whole mapping, as words.
uint32_t* segmentBegin() { return static_cast<uint32_t*>(g_link->baseAddress()); }
uint32_t* segmentEnd() {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(g_link->getShareStartMemBuffer()) + g_link->getShareMemSize());
}

// A block of the worker's filled as an encryption notice, named in PROCESS_COMMAND_ENCRYPT_NOTIFY
// of `stream` (0: none named).
void sendNotice(int channel, uint32_t stream = 0) {
    unsigned got = 0;
    void* block = g_link->getMallckFreeObjcPtr()->malloc(EncryptNoticeSize, got);
    if (!block) return;
    std::memset(block, 0x21, EncryptNoticeSize);
    PROCESS_MESSAGE n;
    std::memset(&n, 0, sizeof n);
    n.channel = channel;
    n.code = PROCESS_COMMAND_ENCRYPT_NOTIFY;
    auto& p = reinterpret_cast<PointerPayload&>(n);
    p.address = g_link->toAddress(block);
    p.length = EncryptNoticeSize;
    p.stream = stream;
    for (int i = 0; i < 1000 && g_link->write(&n, int(sizeof n)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void send(PROCESS_MESSAGE m) {
    // The ring may be full for a moment; a few tries are enough for these tests.
    for (int i = 0; i < 1000 && g_link && g_link->write(&m, int(sizeof m)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The stream number of each channel's latest play command (written by the receive thread, read
// by the main thread too).
std::atomic<uint32_t> g_streams[64] = {};
// late-notices: the stream each channel played before its latest one (0: none).
std::atomic<uint32_t> g_earlierStreams[64] = {};

// A notice names the stream the channel plays, as the real worker's do.
PROCESS_MESSAGE notice(int channel, int32_t code) {
    PROCESS_MESSAGE m;
    std::memset(&m, 0, sizeof m);
    m.channel = channel;
    m.code = code;
    const uint32_t stream = channel >= 0 && channel < 64 ? g_streams[channel].load() : 0u;
    if (code == PROCESS_COMMAND_INPUTERROR || code == PROCESS_COMMAND_STOPPLAY)
        reinterpret_cast<NoticePayload&>(m).stream = stream;
    if (code == PROCESS_COMMAND_ENCRYPT_NOTIFY) reinterpret_cast<PointerPayload&>(m).stream = stream;
    return m;
}

void freeParentBlock(const PROCESS_MESSAGE& m) {
    const auto& p = reinterpret_cast<const PointerPayload&>(m);
    if (void* block = g_link->blockAt(p.address, 1)) g_link->getMallckFreeObjcPtr()->free(block);
}

// A notice of `stream` for the channel: an input failure (PROCESS_COMMAND_INPUTERROR, no decoder)
// or played out (PROCESS_COMMAND_STOPPLAY).
PROCESS_MESSAGE streamNotice(int channel, int32_t code, uint32_t stream) {
    PROCESS_MESSAGE n = notice(channel, code);
    reinterpret_cast<NoticePayload&>(n).stream = stream;
    if (code == PROCESS_COMMAND_INPUTERROR) n.result = WORKER_NO_DECODER;
    if (code == PROCESS_COMMAND_STOPPLAY) n.reason = STOPPLAY_REASON_STARVED;
    return n;
}

// The modes that answer every command with 0 (after a while, or with notices of their own) and
// take input without a word.
bool answersAll() {
    return g_mode == "stop-on-stop" || g_mode == "slow" || g_mode == "late-notices" || g_mode == "late" ||
           g_mode == "ask-late" ||
           g_mode == "slow-stop" || g_mode == "stop-reading" || g_mode == "keep-blocks" ||
           g_mode == "notice-flood" || g_mode == "wake-storm";
}

int delayMs() {
    const char* delay = std::getenv("NORIX_HOSTILE_DELAY_MS");
    return delay ? std::atoi(delay) : 0;
}

// Answers m after the delay, on a thread of its own.
void answerLater(PROCESS_MESSAGE m) {
    std::thread([m]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs()));
        m.result = 0;
        send(m);
        if (m.code == PROCESS_COMMAND_ENABLERENDER) touch(g_dir + "/ready");
    }).detach();
}

std::atomic<int> g_inputs{0};

// The modes that answer the first barrier and then answer, read or give back blocks in their own
// way (answerOwnWay).
bool ownWay() {
    return g_mode == "late-one" || g_mode == "withhold-one" || g_mode == "swap" || g_mode == "mute" ||
           g_mode == "trickle-read" || g_mode == "trickle-withhold" || g_mode == "trickle-blocks" ||
           g_mode == "rewind-withhold" || g_mode == "tail-past-quiet" || g_mode == "rewind-creep";
}

std::atomic<int> g_volume{50};
// Records taken from the library's ring so far (each one the receive thread was handed).
std::atomic<uint64_t> g_recordsTaken{0};
std::atomic<bool> g_firstVolumeSeen{false};
// swap: the answer held back (code -1: none yet), and whether one was held already.
PROCESS_MESSAGE g_held;
bool g_holding = false;
bool g_heldOnce = false;
// trickle-blocks: the library's blocks still kept, oldest first.
std::mutex g_keptLock;
std::deque<uint32_t> g_kept;

// The answer to m as the ownWay modes give it: the command's record with result 0 and the
// volume last set.
PROCESS_MESSAGE answered(PROCESS_MESSAGE m) {
    if (m.code == PROCESS_COMMAND_SETVOLUME) g_volume = reinterpret_cast<VolumePayload&>(m).volume;
    if (m.code == PROCESS_COMMAND_GETVOLUME) reinterpret_cast<VolumePayload&>(m).volume = g_volume.load();
    if (m.code == PROCESS_COMMAND_PLAYCTRL && reinterpret_cast<PlayCtrlPayload&>(m).subCode == PLAYCTRL_GETPLAYTIME)
        reinterpret_cast<PlayCtrlPayload&>(m).value = 4321;
    m.result = 0;
    return m;
}

// The ownWay modes.
void answerOwnWay(PROCESS_MESSAGE& m) {
    const bool play = m.code == PROCESS_COMMAND_PLAY || m.code == PROCESS_COMMAND_PLAYRECT;
    if (play && m.channel >= 0 && m.channel < 64)
        g_streams[m.channel] = m.code == PROCESS_COMMAND_PLAY ? reinterpret_cast<PlayPayload&>(m).stream
                                                              : reinterpret_cast<PlayRectPayload&>(m).stream;
    if (m.code == PROCESS_COMMAND_INPUTDATA || m.code == PROCESS_COMMAND_SETDECRYPTKEY) {
        if (g_mode == "trickle-blocks") {
            std::lock_guard<std::mutex> g(g_keptLock);
            g_kept.push_back(reinterpret_cast<const PointerPayload&>(m).address);
            return;
        }
        freeParentBlock(m);
        if ((g_mode == "trickle-read" || g_mode == "trickle-withhold") && ++g_inputs >= 20) {
            // This is the thread that reads the ring: one record per delay from now on.
            touch(g_dir + "/ready");
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs()));
        }
        return;
    }
    if (!isAnsweredCode(m.code)) return;
    if (m.code == PROCESS_COMMAND_ENABLERENDER && !g_barrierAnswered.exchange(true)) {
        send(answered(m));
        touch(g_dir + "/ready");
        return;
    }
    if (g_mode == "mute" && g_firstVolumeSeen.load()) return;
    if (m.code == PROCESS_COMMAND_GETVOLUME && !g_firstVolumeSeen.exchange(true)) {
        if (g_mode == "withhold-one" || g_mode == "mute") return;
        if (g_mode == "rewind-withhold") {
            std::thread([] {
                for (;;) {
                    g_link->forgeIndexForTest(Base::ShareMEMBuffer::SharedIndex::PeerRingRead, 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }).detach();
            touch(g_dir + "/withheld");
            return;
        }
        if (g_mode == "trickle-withhold") {
            touch(g_dir + "/withheld");
            return;
        }
        if (g_mode == "rewind-creep") {
            // Every record before the query was taken, and the library writes none after it.
            const uint64_t written = g_recordsTaken.load();
            const uint64_t first = written > LinkRecordCount ? written - LinkRecordCount : 0;
            std::thread([first] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                const auto t0 = std::chrono::steady_clock::now();
                for (;;) {
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0).count();
                    g_link->forgeIndexForTest(Base::ShareMEMBuffer::SharedIndex::PeerRingRead, first + uint64_t(ms / 50));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }).detach();
            touch(g_dir + "/withheld");
            return;
        }
        if (g_mode == "tail-past-quiet") {
            send(answered(m));
            std::thread([] {
                for (;;) {
                    g_link->forgeIndexForTest(Base::ShareMEMBuffer::SharedIndex::PeerRingRead, kFarIndex);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }).detach();
            touch(g_dir + "/withheld");
            return;
        }
        if (g_mode == "late-one") {
            PROCESS_MESSAGE late = answered(m);
            reinterpret_cast<VolumePayload&>(late).volume = 77;
            std::thread([late] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs()));
                send(late);
            }).detach();
            return;
        }
    }
    if (g_mode == "swap") {
        if (m.code == PROCESS_COMMAND_PLAYCTRL && !g_heldOnce) {
            g_heldOnce = g_holding = true;
            g_held = answered(m);
            return;
        }
        // The held answer lands while the call of this command waits for its own.
        if (g_holding) {
            g_holding = false;
            send(g_held);
        }
        send(answered(m));
        return;
    }
    if (g_mode == "withhold-one" && delayMs() > 0) {
        const PROCESS_MESSAGE late = answered(m);
        std::thread([late] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs()));
            send(late);
        }).detach();
        return;
    }
    send(answered(m));
}

// The answersAll modes. True when the record was dealt with.
bool answerAll(PROCESS_MESSAGE& m) {
    if (g_mode == "never-write") return true;
    if (!answersAll()) return false;
    const bool play = m.code == PROCESS_COMMAND_PLAY || m.code == PROCESS_COMMAND_PLAYRECT;
    const bool ownChannel = m.channel >= 0 && m.channel < 64;
    if (g_mode == "late-notices" && play && ownChannel) {
        const uint32_t stream = m.code == PROCESS_COMMAND_PLAY ? reinterpret_cast<PlayPayload&>(m).stream
                                                               : reinterpret_cast<PlayRectPayload&>(m).stream;
        const uint32_t before = g_streams[m.channel];
        if (before != 0 && before != stream) {
            send(streamNotice(m.channel, PROCESS_COMMAND_INPUTERROR, before));
            send(streamNotice(m.channel, PROCESS_COMMAND_STOPPLAY, before));
            g_earlierStreams[m.channel] = before;
        }
        g_streams[m.channel] = stream;
    }
    if (m.code == PROCESS_COMMAND_INPUTDATA || m.code == PROCESS_COMMAND_SETDECRYPTKEY) {
        if (g_mode == "keep-blocks") return true;
        freeParentBlock(m);
        if (g_mode == "ask-late" && m.code == PROCESS_COMMAND_SETDECRYPTKEY && ownChannel) {
            static std::atomic<int> keys[64];
            const int n = ++keys[m.channel];
            touch(g_dir + "/key-" + std::to_string(m.channel) + "-" + std::to_string(n));
            if (n == 1) sendNotice(m.channel, g_streams[m.channel]);
        }
        if (g_mode == "stop-reading" && ++g_inputs >= 20) {
            // Nothing more is read: this is the thread that reads the ring.
            touch(g_dir + "/ready");
            for (;;) ::pause();
        }
        return true;
    }
    if (play && ownChannel && g_mode != "late-notices")
        g_streams[m.channel] = m.code == PROCESS_COMMAND_PLAY ? reinterpret_cast<PlayPayload&>(m).stream
                                                              : reinterpret_cast<PlayRectPayload&>(m).stream;
    if (play || m.code == PROCESS_COMMAND_CHECKCHANNEL || m.code == PROCESS_COMMAND_SETSTREAMRATE ||
        m.code == PROCESS_COMMAND_CLOSEFILE)
        return true;
    if ((g_mode == "slow-stop" && m.code == PROCESS_COMMAND_STOP) ||
        (g_mode == "notice-flood" && m.code == PROCESS_COMMAND_SETBUFFERSIZE))
        touch(g_dir + (m.code == PROCESS_COMMAND_STOP ? "/stop-" : "/buffer-size-") + std::to_string(m.channel));
    if (g_mode == "stop-on-stop" && m.code == PROCESS_COMMAND_STOP) {
        touch(g_dir + "/stopped");
        ::raise(SIGSTOP);
        return true;
    }
    if (g_mode == "late" || (g_mode == "slow-stop" && m.code == PROCESS_COMMAND_STOP) ||
        (g_mode == "notice-flood" && m.code == PROCESS_COMMAND_ENABLERENDER && delayMs() > 0)) {
        answerLater(m);
        return true;
    }
    if (g_mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(delayMs()));
    if (g_mode == "late-notices" && ownChannel && m.code == PROCESS_COMMAND_SETVOLUME) {
        send(streamNotice(m.channel, PROCESS_COMMAND_INPUTERROR, g_streams[m.channel]));
        send(streamNotice(m.channel, PROCESS_COMMAND_STOPPLAY, g_streams[m.channel]));
        // Failures meant for no stream that plays, after the one that is: the kept failure stays
        // the current stream's.
        send(streamNotice(m.channel, PROCESS_COMMAND_INPUTERROR, 0));
        sendNotice(m.channel, g_streams[m.channel]);
        if (const uint32_t earlier = g_earlierStreams[m.channel]) {
            send(streamNotice(m.channel, PROCESS_COMMAND_INPUTERROR, earlier));
            sendNotice(m.channel, earlier);
        }
    }
    m.result = 0;
    send(m);
    if (g_mode == "late-notices" && ownChannel && m.code == PROCESS_COMMAND_STOP) {
        send(streamNotice(m.channel, PROCESS_COMMAND_INPUTERROR, g_streams[m.channel]));
        for (int other = 0; other < 64; ++other) {
            if (other == m.channel) continue;
            send(streamNotice(other, PROCESS_COMMAND_INPUTERROR, 0));
            if (g_streams[other] != 0) send(streamNotice(other, PROCESS_COMMAND_INPUTERROR, g_streams[other]));
        }
    }
    if (m.code == PROCESS_COMMAND_ENABLERENDER) touch(g_dir + "/ready");
    return true;
}

void onRecord(void* data, int length) {
    while (!g_linkView.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++g_recordsTaken;
    if (length < int(sizeof(PROCESS_MESSAGE))) return;
    PROCESS_MESSAGE m;
    std::memcpy(&m, data, sizeof m);
    if (ownWay()) {
        answerOwnWay(m);
        return;
    }
    if (answerAll(m)) return;
    if (m.channel >= 0 && m.channel < 64 && m.code == PROCESS_COMMAND_PLAY)
        g_streams[m.channel] = reinterpret_cast<PlayPayload&>(m).stream;
    if (m.channel >= 0 && m.channel < 64 && m.code == PROCESS_COMMAND_PLAYRECT)
        g_streams[m.channel] = reinterpret_cast<PlayRectPayload&>(m).stream;
    if (m.code == PROCESS_COMMAND_CHECKCHANNEL || m.code == PROCESS_COMMAND_PLAY ||
        m.code == PROCESS_COMMAND_PLAYRECT)
        return;
    if (g_mode == "bad-answers") {
        if (m.code == PROCESS_COMMAND_INPUTDATA || m.code == PROCESS_COMMAND_SETDECRYPTKEY) {
            freeParentBlock(m);
            PROCESS_MESSAGE e = notice(m.channel, PROCESS_COMMAND_INPUTERROR);
            e.result = 12345;
            send(e);
            return;
        }
        std::memset(m.payload, 0x39, sizeof m.payload);
        m.result = 12345;
        send(m);
        return;
    }
    if (g_mode == "refuse-buffer-size") {
        // Every answered command is answered 0 but the buffer size, which finds no channel (-4);
        // media is taken without a word.
        if (m.code == PROCESS_COMMAND_INPUTDATA || m.code == PROCESS_COMMAND_SETDECRYPTKEY) {
            freeParentBlock(m);
            return;
        }
        m.result = m.code == PROCESS_COMMAND_SETBUFFERSIZE ? -4 : 0;
        send(m);
        return;
    }
    if (g_mode == "flip-sizes") {
        if (m.code == PROCESS_COMMAND_INPUTDATA) {
            const auto& p = reinterpret_cast<const PointerPayload&>(m);
            if (char* at = static_cast<char*>(g_link->blockAt(p.address, 1))) {
                g_lastLength = uint32_t(p.length);
                g_lastBlock = at;
            }
        }
        if (m.code == PROCESS_COMMAND_INPUTDATA || m.code == PROCESS_COMMAND_SETDECRYPTKEY) {
            freeParentBlock(m);
            if (m.code == PROCESS_COMMAND_INPUTDATA) sendNotice(m.channel);
            return;
        }
        m.result = 0;
        send(m);
        return;
    }
    if (g_mode == "own-block" || g_mode == "claim-block") {
        if (m.code == PROCESS_COMMAND_INPUTDATA) {
            const auto& p = reinterpret_cast<const PointerPayload&>(m);
            if (char* at = static_cast<char*>(g_link->blockAt(p.address, EncryptNoticeSize))) {
                if (g_mode == "claim-block" && at - 32 >= static_cast<char*>(g_link->getShareStartMemBuffer())) {
                    // A block header as a data area with headers in it would lay it out: the size
                    // word found there, next free, magic, in use, owner = the worker's side plus 1.
                    uint64_t header[4] = {0, ~uint64_t(0), uint64_t(0x424C4B31), uint64_t(2)};
                    std::memcpy(&header[0], at - 32, sizeof header[0]);
                    std::memcpy(at - 32, header, sizeof header);
                }
                // The library's own block, handed back as if it were a notice of the worker's.
                PROCESS_MESSAGE n = notice(m.channel, PROCESS_COMMAND_ENCRYPT_NOTIFY);
                auto& np = reinterpret_cast<PointerPayload&>(n);
                np.address = p.address;
                np.length = EncryptNoticeSize;
                send(n);
                // claim-block also frees the inside of it: no block the library handed out.
                if (g_mode == "claim-block") g_link->getMallckFreeObjcPtr()->free(at + 64);
            } else {
                freeParentBlock(m);
            }
            PROCESS_MESSAGE marker = notice(m.channel, PROCESS_COMMAND_STOPPLAY);
            send(marker);
            touch(g_dir + "/ready");
            return;
        }
        if (m.code == PROCESS_COMMAND_SETDECRYPTKEY) freeParentBlock(m);
        m.result = 0;
        send(m);
        return;
    }
    // The segment modes: only the first barrier (PROCESS_COMMAND_ENABLERENDER after the play
    // command) is answered, so that the library's next command goes out to the ring at once.
    if (m.code == PROCESS_COMMAND_ENABLERENDER && !g_barrierAnswered.exchange(true)) {
        m.result = 0;
        send(m);
        return;
    }
    // The test's call: a volume query, or media.
    if (g_barrierAnswered.load() && (m.code == PROCESS_COMMAND_GETVOLUME || m.code == PROCESS_COMMAND_INPUTDATA))
        g_nextCommand = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 1) return 0;
    const char* mode = std::getenv("NORIX_HOSTILE_MODE");
    const char* dir = std::getenv("NORIX_HOSTILE_DIR");
    g_mode = mode ? mode : "";
    g_dir = dir ? dir : "/tmp";
    if (g_mode == "die") _exit(3);
    if (exists(g_dir + "/used")) {
        ::execv(HOSTILE_REAL_WORKER, argv);
        _exit(127);
    }
    touch(g_dir + "/used");
    // The worker's command line: -p <base> -n <name>.
    void* base = nullptr;
    const char* name = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], PLAYWORKER_OPTION_BASE) == 0) Base::ShareMEMBuffer::parseBaseAddress(argv[i + 1], base);
        if (std::strcmp(argv[i], PLAYWORKER_OPTION_NAME) == 0) name = argv[i + 1];
    }
    if (!base || !name) _exit(2);
    std::string error;
    g_link = Base::ShareMEMBuffer::attach(name, LinkRecordCount, LinkRecordSize, LinkRecordCount, LinkRecordSize,
                                          LinkDataSize, base, Base::ShareMEMBuffer::ReceiveCallback([](void* d, int n) { onRecord(d, n); }),
                                          &error);
    if (!g_link) _exit(4);
    g_linkView.store(g_link);
    if (g_mode == "never-write") {
        touch(g_dir + "/ready");
        for (;;) ::pause();
    }
    if (g_mode == "notice-flood") {
        // Played-out notices of every playing channel, as fast as the ring takes them.
        for (uint64_t n = 0;; ++n) {
            bool any = false;
            for (int ch = 0; ch < 64; ++ch) {
                if (g_streams[ch].load() == 0) continue;
                any = true;
                PROCESS_MESSAGE m = streamNotice(ch, PROCESS_COMMAND_STOPPLAY, g_streams[ch].load());
                while (g_link->write(&m, int(sizeof m)) == 0) std::this_thread::yield();
                if (++n == 2048) touch(g_dir + "/ready");
            }
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (g_mode == "wake-storm") {
        touch(g_dir + "/ready");
        for (;;) g_link->wakePeerForTest();
    }
    if (g_mode == "trickle-blocks") {
        // The library's blocks go back one per delay, oldest first.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs()));
            uint32_t address = 0;
            {
                std::lock_guard<std::mutex> g(g_keptLock);
                if (g_kept.empty()) continue;
                address = g_kept.front();
                g_kept.pop_front();
            }
            if (void* block = g_link->blockAt(address, 1)) g_link->getMallckFreeObjcPtr()->free(block);
        }
    }
    if (answersAll() || ownWay()) for (;;) ::pause();
    if (g_mode == "bad-answers" || g_mode == "own-block" || g_mode == "refuse-buffer-size" ||
        g_mode == "claim-block") {
        if (g_mode != "own-block" && g_mode != "claim-block") touch(g_dir + "/ready");
        for (;;) ::pause();
    }
    if (g_mode == "flip-sizes") {
        touch(g_dir + "/ready");
        auto* begin = static_cast<uint64_t*>(g_link->getShareStartMemBuffer());
        auto* end = begin + g_link->getShareMemSize() / sizeof(uint64_t);
        std::thread fast([begin, end] {
            for (uint64_t n = 0;; ++n) {
                char* at = g_lastBlock.load();
                if (!at) continue;
                const uint64_t value = n % 2 ? uint64_t(0x7FFFFFF0) : uint64_t(1) << 20;
                auto* before = reinterpret_cast<uint64_t*>(at - 32);
                auto* after = reinterpret_cast<uint64_t*>(at + (uint64_t(g_lastLength.load()) + 15) / 16 * 16);
                if (before >= begin) __atomic_store_n(before, value, __ATOMIC_RELAXED);
                if (after + 1 <= end) __atomic_store_n(after, value, __ATOMIC_RELAXED);
            }
        });
        fast.detach();
        for (uint64_t pass = 0;; ++pass) {
            // A size a check of the area lets pass, then one far past the area.
            const uint64_t value = pass % 2 ? uint64_t(0x7FFFFFF0) : uint64_t(1) << 20;
            for (uint64_t* w = begin; w < end; w += 2) __atomic_store_n(w, value, __ATOMIC_RELAXED);
        }
    }
    // The segment modes: first the barrier, so that the library's next command is written at once.
    while (!g_barrierAnswered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This process's own link stores its true index after each record it takes or block it gives
    // back, which undoes a forged one when a record of the library was on its way: the forged
    // index is stored again every millisecond for `forMs`.
    using Index = Base::ShareMEMBuffer::SharedIndex;
    auto keepForging = [](Index index, int forMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
        while (std::chrono::steady_clock::now() < until) {
            g_link->forgeIndexForTest(index, kFarIndex);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    if (g_mode == "tail-past-head") {
        g_link->forgeIndexForTest(Index::PeerRingRead, kFarIndex);
        touch(g_dir + "/ready");
        // A library that has nothing to write yet (it waits for an answer) writes the heartbeat's
        // answer; one that wrote meanwhile has ended this process already.
        keepForging(Index::PeerRingRead, 2000);
        send(notice(0, PROCESS_COMMAND_HEARTBEAT));
        for (;;) keepForging(Index::PeerRingRead, 1000);
    }
    if (g_mode == "churn-tail") {
        // The first made-up index is in place before the test hears of it.
        g_link->forgeIndexForTest(Index::PeerRingRead, kFarIndex);
        touch(g_dir + "/ready");
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            g_link->forgeIndexForTest(Index::PeerRingRead, (uint64_t(madeUp()) << 32) | madeUp());
        }
    }
    if (g_mode == "rewrite-all" || g_mode == "head-past-ring" || g_mode == "frees-past-ring") {
        touch(g_dir + "/ready");
        while (!g_nextCommand.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g_mode == "rewrite-all") {
        for (;;)
            for (uint32_t* w = segmentBegin(); w < segmentEnd(); ++w) __atomic_store_n(w, madeUp(), __ATOMIC_RELAXED);
    }
    if (g_mode == "frees-past-ring") {
        g_link->forgeIndexForTest(Index::OwnFreesWrite, kFarIndex);
        sendNotice(0);
    }
    // Alive from now on: only a library that saw the forged index ends this process (an exit
    // would look the same to it).
    for (;;) keepForging(g_mode == "head-past-ring" ? Index::OwnRingWrite : Index::OwnFreesWrite, 1000);
}
