// A worker that misbehaves on purpose, started by the player library in place of PlayWorker
// (through NORIX_PLAYWORKER), to show that no misbehaviour of the worker hangs or corrupts the
// library.
//
// Without arguments it ends at once with 0, as the real worker does (the library's check at
// Init). With the worker's options it attaches to the link as the real worker would and then does
// what NORIX_HOSTILE_MODE says:
//   hold-ring    answers the first barrier, then takes the lock of the ring the library writes
//                and keeps it, staying alive
//   forge-ring   answers the first barrier, writes a made-up owner into that ring's lock word,
//                sends a heartbeat (whose answer needs the lock), and exits 1 s later
//   churn-ring   answers the first barrier, then keeps writing ever new made-up owners into
//                the lock word of the ring the library writes (one a millisecond), never letting
//                the lock go, staying alive
//   forge-alloc  answers the first barrier, writes a made-up owner into the data area's lock
//                word, sends an encryption notice (which the library must look up under that
//                lock), and exits at once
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
//   late-notices answers every command with 0 and takes input without a word, and sends notices
//                of streams that are over: right after answering a stop, an input failure (-8,
//                no decoder) of the stopped stream and, for every other channel, one with no
//                stream and one with the stream it played last (none for a channel never
//                played); at the next play command of the channel, an input failure and a
//                played-out notice of the stream before. A volume being set is followed by an
//                input failure and a played-out notice of the channel's current stream.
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

// glibc's owner field holds a thread id; this one is above any pid_max, so no process has it.
constexpr int32_t kMadeUpOwner = 0x3FFFFF00;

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

// A notice of `stream` for the channel: an input failure (code 26, no decoder) or played out (32).
PROCESS_MESSAGE streamNotice(int channel, int32_t code, uint32_t stream) {
    PROCESS_MESSAGE n = notice(channel, code);
    reinterpret_cast<NoticePayload&>(n).stream = stream;
    if (code == PROCESS_COMMAND_INPUTERROR) n.result = WORKER_NO_DECODER;
    if (code == PROCESS_COMMAND_STOPPLAY) n.reason = STOPPLAY_REASON_STARVED;
    return n;
}

// The modes that answer every command with 0 (after a while, or with notices of their own) and
// take input without a word. True when the record was dealt with.
bool answerAll(PROCESS_MESSAGE& m) {
    if (g_mode == "never-write") return true;
    if (g_mode != "stop-on-stop" && g_mode != "slow" && g_mode != "late-notices") return false;
    const bool play = m.code == PROCESS_COMMAND_PLAY || m.code == PROCESS_COMMAND_PLAYRECT;
    const bool ownChannel = m.channel >= 0 && m.channel < 64;
    if (g_mode == "late-notices" && play && ownChannel) {
        const uint32_t stream = m.code == PROCESS_COMMAND_PLAY ? reinterpret_cast<PlayPayload&>(m).stream
                                                               : reinterpret_cast<PlayRectPayload&>(m).stream;
        const uint32_t before = g_streams[m.channel];
        if (before != 0 && before != stream) {
            send(streamNotice(m.channel, PROCESS_COMMAND_INPUTERROR, before));
            send(streamNotice(m.channel, PROCESS_COMMAND_STOPPLAY, before));
        }
        g_streams[m.channel] = stream;
    }
    if (m.code == PROCESS_COMMAND_INPUTDATA || m.code == PROCESS_COMMAND_SETDECRYPTKEY) {
        freeParentBlock(m);
        return true;
    }
    if (play || m.code == PROCESS_COMMAND_CHECKCHANNEL || m.code == PROCESS_COMMAND_SETSTREAMRATE ||
        m.code == PROCESS_COMMAND_CLOSEFILE)
        return true;
    if (g_mode == "stop-on-stop" && m.code == PROCESS_COMMAND_STOP) {
        touch(g_dir + "/stopped");
        ::raise(SIGSTOP);
        return true;
    }
    if (g_mode == "slow") {
        const char* delay = std::getenv("NORIX_HOSTILE_DELAY_MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay ? std::atoi(delay) : 0));
    }
    if (g_mode == "late-notices" && ownChannel && m.code == PROCESS_COMMAND_SETVOLUME) {
        send(streamNotice(m.channel, PROCESS_COMMAND_INPUTERROR, g_streams[m.channel]));
        send(streamNotice(m.channel, PROCESS_COMMAND_STOPPLAY, g_streams[m.channel]));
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
    if (length < int(sizeof(PROCESS_MESSAGE))) return;
    PROCESS_MESSAGE m;
    std::memcpy(&m, data, sizeof m);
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
    if (g_mode == "own-block") {
        if (m.code == PROCESS_COMMAND_INPUTDATA) {
            const auto& p = reinterpret_cast<const PointerPayload&>(m);
            if (g_link->blockAt(p.address, EncryptNoticeSize)) {
                // The library's own block, handed back as if it were a notice of the worker's.
                PROCESS_MESSAGE n = notice(m.channel, PROCESS_COMMAND_ENCRYPT_NOTIFY);
                auto& np = reinterpret_cast<PointerPayload&>(n);
                np.address = p.address;
                np.length = EncryptNoticeSize;
                send(n);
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
    // The lock modes: only the first barrier (code 18 after the play command) is answered, so
    // that the library's next command goes out to the ring at once.
    if (m.code == PROCESS_COMMAND_ENABLERENDER && !g_barrierAnswered.exchange(true)) {
        m.result = 0;
        send(m);
    }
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
    if (g_mode == "stop-on-stop" || g_mode == "slow" || g_mode == "late-notices")
        for (;;) ::pause();
    if (g_mode == "bad-answers" || g_mode == "own-block" || g_mode == "refuse-buffer-size") {
        if (g_mode != "own-block") touch(g_dir + "/ready");
        for (;;) ::pause();
    }
    // The lock modes: first the barrier, so that the library's next command is written at once.
    while (!g_barrierAnswered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_mode == "hold-ring") {
        g_link->holdLockForTest(2);
        touch(g_dir + "/ready");
        for (;;) ::pause();
    }
    if (g_mode == "churn-ring") {
        // The first owner is in place before the test hears of it.
        g_link->forgeLockOwnerForTest(2, kMadeUpOwner - 0x100);
        touch(g_dir + "/ready");
        for (int32_t n = 1;; n = (n + 1) & 0xFF) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            g_link->forgeLockOwnerForTest(2, kMadeUpOwner - 0x100 + n);
        }
    }
    if (g_mode == "forge-ring") {
        g_link->forgeLockOwnerForTest(2, kMadeUpOwner);
        send(notice(0, PROCESS_COMMAND_HEARTBEAT));
    } else if (g_mode == "forge-alloc") {
        g_link->forgeLockOwnerForTest(0, kMadeUpOwner);
        PROCESS_MESSAGE n = notice(0, PROCESS_COMMAND_ENCRYPT_NOTIFY);
        auto& p = reinterpret_cast<PointerPayload&>(n);
        p.address = g_link->toAddress(g_link->getShareStartMemBuffer()) + 32;
        p.length = EncryptNoticeSize;
        send(n);
    }
    touch(g_dir + "/ready");
    // Well inside the library's 2 s deadline for the answer it waits for (a sanitizer's exit may
    // add a second of its own).
    if (g_mode == "forge-ring") std::this_thread::sleep_for(std::chrono::seconds(1));
    _exit(0);
}
