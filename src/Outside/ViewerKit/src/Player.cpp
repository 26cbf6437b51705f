#include "Player.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Base/File.h"
#include "Base/Log.h"
#include "Base/MediaPackage.h"
#include "Base/ShareMEMBuffer.h"
#include "Base/StringUtil.h"
#include "Common/DecoderGraph.h"
#include "Common/DecoderManager.h"
#include "RecordPacer.h"
#include "WorkerRecord.h"

namespace Ostrel {
namespace ViewerKit {

using namespace PlayWorker;
using Clock = std::chrono::steady_clock;
using Kel::Decoder::DecoderGraph;

namespace {

PROCESS_MESSAGE message(int channel, int32_t code) {
    PROCESS_MESSAGE m;
    std::memset(&m, 0, sizeof m);
    m.channel = channel;
    m.code = code;
    return m;
}

template <class P>
P& view(PROCESS_MESSAGE& m) {
    static_assert(sizeof(P) <= sizeof(PROCESS_MESSAGE), "a payload lies inside the record");
    return reinterpret_cast<P&>(m);
}

// The record's payload (after header and extensions) and whether it is encrypted (extension 4
// with an algorithm other than 0); false when the record is not a valid whole record. `h`
// receives the header's fields.
bool payloadOf(const char* record, uint32_t size, const char*& payload, uint32_t& length,
               bool& encrypted, Base::MediaHeader& h) {
    if (!Base::MediaPackage::peekHeader(record, size, h) || h.recordSize != size) return false;
    payload = record + Base::MediaPackage::HeaderSize + h.extSize;
    length = h.frameSize;
    encrypted = false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(record) + Base::MediaPackage::HeaderSize;
    const unsigned char* end = p + h.extSize;
    while (end - p >= 4) {
        const uint16_t type = uint16_t(p[0] | p[1] << 8);
        const uint16_t len = uint16_t(p[2] | p[3] << 8);
        const size_t padded = (size_t(len) + 3u) & ~size_t(3);
        if (size_t(end - p - 4) < padded) break;
        if (type == Base::MediaPackage::ExtEncryption && len >= 2 && (p[4] | p[5]) != 0) encrypted = true;
        p += 4 + padded;
    }
    return true;
}

// How long a freshly started worker may take before its first record, beyond a command's own
// answer time.
constexpr int kWorkerStartMs = 20000;

// Restarts of a worker that keeps dying wait: the first restart comes at once, the next after
// 50 ms, doubling up to 5 s. A worker that lived kStableLifeMs resets the delay.
constexpr int kFirstRestartDelayMs = 50;
constexpr int kMaxRestartDelayMs = 5000;
constexpr int kStableLifeMs = 10000;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The worker's own results: 0, or a code of its range (-1 .. -99; the library's codes start at
// -101). Anything else is not a result any call can have.
bool workerResult(int32_t r) { return r == 0 || (r < 0 && r > ZR_PLAYER_E_BAD_ARGUMENT); }

thread_local int tl_callbackChannel = -1;  // the channel whose callback this thread runs

// Gives back to the system what a stopped in-process decoder freed. Its codec tables, queues and
// threads' memory were made on threads of its own, in allocator arenas that keep freed memory:
// without this an application that starts and stops views all day grows by tens of megabytes an
// hour while its heap in use stays flat. At most every 250 ms: views often stop in a burst.
void releaseFreedMemory() {
    static std::atomic<int64_t> last{0};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    int64_t before = last.load();
    if (now - before < 250 || !last.compare_exchange_strong(before, now)) return;
    ::malloc_trim(0);
}


}  // namespace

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
    std::atomic<bool> reaped{false};  // its process was reaped: the pid may belong to another
    std::atomic<bool> unlinked{false};
    Clock::time_point startedAt = Clock::now();
    std::atomic<int64_t> diedAt{0};  // steady-clock ms when it was found dead
};

struct Player::Channel {
    int index = 0;

    // Allocation, play state and the mirror of what the worker was told; under state.
    std::mutex state;
    bool allocated = false;
    bool playing = false;
    uint32_t window = 0;
    bool hasRect = false;
    ZR_Player_Rect rect{};
    int rectArg = 0;
    int streamMode = STREAM_MODE_LIVE;
    bool bufferSizeSet = false;
    uint32_t bufferSize = 0;
    bool render = true;
    bool soundSet = false;
    bool sound = false;
    bool opened = false;
    OpenStreamParam param{};
    std::vector<char> header;  // the last stream header record
    float zoom = 1.0f;
    int ptzX = 0;
    int ptzY = 0;

    // Answered commands go one at a time.
    std::mutex command;

    // The answer awaited; under answerLock.
    std::mutex answerLock;
    std::condition_variable answerCv;
    int32_t expected = -1;
    bool answered = false;
    PROCESS_MESSAGE answer{};
    // Answers still to come that nobody waits for: those of the replay and of commands whose
    // wait timed out (a late answer is never taken for the next command's).
    int discard[PROCESS_COMMAND_LAST + 1] = {};
    // Barriers (code 18 after a play command) whose answer is still to come: the next answered
    // command of the channel waits for them, so that it finds the channel's graph in the worker.
    int barriers = 0;

    // A failure the worker reported for input of this channel (notice 26), returned by the next
    // InputData.
    std::atomic<int> pendingError{0};

    // Callbacks; under cbLock. Delivered only while open (between StartPlay and StopPlay).
    std::mutex cbLock;
    std::condition_variable cbIdle;
    bool open = false;
    int running = 0;
    std::atomic<uint32_t> playGeneration{0};  // one more at every start: old notices are dropped
    ZR_Player_MessageHandler onMessage = nullptr;
    ZR_Player_DecodedFrameHandler onFrame = nullptr;
    void* frameUser = nullptr;
    ZR_Player_DecryptCallback onDecrypt = nullptr;
    void* decryptUser = nullptr;

    // In-process decoding for the frame handler; under decodeLock.
    std::mutex decodeLock;
    DecoderGraph* graph = nullptr;
    bool decodeFailed = false;
    // Time stamps and sequence numbers of the video records given to the decoder, in order:
    // each picture takes the oldest (pictures come out in the order records went in).
    enum { kStamps = 64 };
    uint32_t stampTs[kStamps] = {};
    uint32_t stampSeq[kStamps] = {};
    std::atomic<unsigned> stampIn{0};
    std::atomic<unsigned> stampOut{0};
    // A played file's records wait here for their time before they reach the in-process decoder,
    // so that the frame handler gets the pictures at play speed. Made at the first such record;
    // set and taken under decodeLock, stopped outside it (its thread takes decodeLock).
    std::shared_ptr<RecordPacer> pacer;
    bool pacerFull = false;  // a record was dropped for want of room (logged once)
    // Where the in-process decoder packs the channel's pictures (ChannelFrames).
    std::shared_ptr<Kel::Decoder::IFrameBufferHost> frames;
};

namespace {

// Memory for a channel's decoded pictures, kept for the channel's whole life (across plays): the
// decoder packs each picture for the frame handler into one of these buffers, so that the hot
// path allocates nothing once a picture of the stream's size has been made.
class ChannelFrames final : public Kel::Decoder::IFrameBufferHost {
public:
    ChannelFrames() { buffers_.reserve(kBuffers); }
    char* acquireFrameBuffer(unsigned long length) override {
        std::lock_guard<std::mutex> lk(lock_);
        Buffer* spare = nullptr;
        for (Buffer& b : buffers_) {
            if (b.busy) continue;
            if (b.capacity >= length) {
                b.busy = true;
                return b.data.get();
            }
            spare = &b;
        }
        if (!spare && buffers_.size() < kBuffers) {
            buffers_.push_back(Buffer{});  // reserved: no reallocation
            spare = &buffers_.back();
        }
        if (!spare) return nullptr;  // the decoder uses its own memory
        spare->data.reset(new (std::nothrow) char[length]);
        spare->capacity = spare->data ? length : 0;
        if (!spare->data) return nullptr;
        ++made_;
        spare->busy = true;
        return spare->data.get();
    }
    void releaseFrameBuffer(char* buffer) override {
        std::lock_guard<std::mutex> lk(lock_);
        for (Buffer& b : buffers_)
            if (b.data.get() == buffer) b.busy = false;
    }
    int made() {
        std::lock_guard<std::mutex> lk(lock_);
        return made_;
    }

private:
    static constexpr size_t kBuffers = 3;
    struct Buffer {
        std::unique_ptr<char[]> data;
        unsigned long capacity = 0;
        bool busy = false;
    };
    std::mutex lock_;
    std::vector<Buffer> buffers_;
    int made_ = 0;
};

// Runs a callback of a channel only while its callbacks are open, counting it as running.
class CallbackScope {
public:
    explicit CallbackScope(Player::Channel& c) : c_(c) {}
    bool enter() {
        std::lock_guard<std::mutex> lk(c_.cbLock);
        if (!c_.open) return false;
        ++c_.running;
        entered_ = true;
        previous_ = tl_callbackChannel;
        tl_callbackChannel = c_.index;
        return true;
    }
    ~CallbackScope() {
        if (!entered_) return;
        tl_callbackChannel = previous_;
        std::lock_guard<std::mutex> lk(c_.cbLock);
        if (--c_.running == 0) c_.cbIdle.notify_all();
        else c_.cbIdle.notify_all();
    }

private:
    Player::Channel& c_;
    bool entered_ = false;
    int previous_ = -1;
};

// Waits (cbLock held) until no callback of the channel runs but the caller's own.
void waitCallbacksIdle(Player::Channel& c, std::unique_lock<std::mutex>& lk) {
    const int own = tl_callbackChannel == c.index ? 1 : 0;
    c.cbIdle.wait(lk, [&] { return c.running <= own; });
}

}  // namespace

Player& Player::instance() {
    static Player* player = new Player();  // kept until the process ends
    return *player;
}

Player::Player() {
    for (int i = 0; i < kChannels; ++i) {
        channels_[i] = new Channel();
        channels_[i]->index = i;
        channels_[i]->frames = std::make_shared<ChannelFrames>();
    }
}

// ---- Life cycle ------------------------------------------------------------------------------

std::string Player::workerPath() {
    const char* env = std::getenv("NORIX_PLAYWORKER");
    if (env && *env) return env;
    static const char anchor = 0;
    const std::string folder = Base::File::moduleFolder(&anchor);
    const std::string beside = folder + "/PlayWorker";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    // Installed: libraries in lib/, programs in bin/.
    const std::string installed = folder + "/../bin/PlayWorker";
    if (::access(installed.c_str(), X_OK) == 0) return installed;
    return beside;
}

int Player::init() {
    std::lock_guard<std::mutex> lk(lifeLock_);
    if (initialised_.load()) return ZR_PLAYER_OK;
    try {
        const std::string path = workerPath();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
            Base::logerror("ViewerKit: the worker program %s cannot be found or run\r\n", path.c_str());
            return ZR_PLAYER_E_NO_WORKER;
        }
        spawner_.reset(new Spawner([this](pid_t pid, int status) { onWorkerExit(pid, status); }));
        if (!spawner_->start()) {
            spawner_.reset();
            return ZR_PLAYER_E_NO_MEMORY;
        }
        // The program must really run here: started without options it ends at once with 0.
        std::string error;
        const int status = spawner_->runToEnd({path}, 10000, &error);
        if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Base::logerror("ViewerKit: the worker program %s does not run (%s, status %d)\r\n", path.c_str(),
                           error.c_str(), status);
            spawner_->stop();
            spawner_.reset();
            return ZR_PLAYER_E_NO_WORKER;
        }
        {
            std::lock_guard<std::mutex> g(noticeLock_);
            noticeStop_ = false;
            notices_.clear();
        }
        noticeThread_ = std::thread([this] { noticeLoop(); });
        workerPath_ = path;
        {
            std::lock_guard<std::mutex> g(linkLock_);
            restartDelayMs_ = 0;
            nextStartMs_ = 0;
        }
    } catch (...) {
        if (spawner_) spawner_->stop();
        spawner_.reset();
        return ZR_PLAYER_E_NO_MEMORY;
    }
    initialised_ = true;
    return ZR_PLAYER_OK;
}

int Player::uninit() {
    std::lock_guard<std::mutex> lk(lifeLock_);
    if (!initialised_.load()) return ZR_PLAYER_OK;
    for (int i = 0; i < kChannels; ++i) freeChannelId(i);
    initialised_ = false;
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> g(linkLock_);
        s = std::move(session_);
    }
    endSession(std::move(s));
    {
        std::lock_guard<std::mutex> g(noticeLock_);
        noticeStop_ = true;
    }
    noticeWake_.notify_all();
    if (noticeThread_.joinable()) noticeThread_.join();
    spawner_->stop();
    spawner_.reset();
    return ZR_PLAYER_OK;
}

int Player::setDecoderLoadPath(const char* folder) {
    if (!folder || !*folder || std::strlen(folder) >= size_t(PathFieldSize)) return ZR_PLAYER_E_BAD_ARGUMENT;
    try {
        std::lock_guard<std::mutex> lk(folderLock_);
        decoderFolder_ = folder;
        Kel::Decoder::DecoderManager::instance()->setRoot(decoderFolder_);
    } catch (...) {
        return ZR_PLAYER_E_NO_MEMORY;
    }
    warmDecoders();
    return ZR_PLAYER_OK;
}

void Player::warmDecoders() {
    // Loading a plug-in (its libraries) and setting a codec up the first time (its tables) take
    // tens of milliseconds. A channel with a frame handler needs both for its first picture: they
    // are done now, on a thread of its own, while the application logs in and asks for its
    // stream. A decoder made meanwhile waits for this load instead of starting another one; a
    // plug-in once loaded stays loaded.
    if (warming_.exchange(true)) return;
    try {
        std::thread([this] {
            Kel::Decoder::DecoderManager* manager = Kel::Decoder::DecoderManager::instance();
            for (int codec : {1, 2}) {  // H.264, H.265: what cameras send
                Kel::Decoder::DecoderComponent* component = nullptr;
                if (manager->getDecoder(codec, &component) != 0 || !component) continue;
                Kel::Decoder::IDecoder* decoder = nullptr;
                if (component->createDecoder(&decoder) == 0 && decoder) {
                    // Set up once for the codec: the codec's own tables are built now too.
                    try {
                        decoder->init(nullptr, 0, codec);
                    } catch (...) {
                    }
                    decoder->stop();
                    delete decoder;
                }
                manager->releaseComponent(component);
            }
            warming_ = false;
        }).detach();
    } catch (...) {
        warming_ = false;  // no thread: the first decoder loads the plug-in itself
    }
}

// ---- Sessions --------------------------------------------------------------------------------

std::shared_ptr<Session> Player::currentSession() {
    std::lock_guard<std::mutex> lk(linkLock_);
    if (session_ && !session_->dead.load()) return session_;
    return nullptr;
}

std::shared_ptr<Session> Player::ensureSession(int* rc) {
    std::lock_guard<std::mutex> lk(linkLock_);
    if (session_ && !session_->dead.load()) return session_;
    if (!initialised_.load() || !spawner_) {
        *rc = ZR_PLAYER_E_NOT_INITIALISED;
        return nullptr;
    }
    std::shared_ptr<Session> old = std::move(session_);
    if (old) {
        // A worker that died young makes the next start wait longer each time.
        int64_t died = old->diedAt.load();
        if (died == 0) died = steadyMs();
        const int64_t lived = died - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         old->startedAt.time_since_epoch()).count();
        // The first restart is at once; each further one of workers that die young waits twice
        // as long as the last.
        if (lived >= kStableLifeMs) restartDelayMs_ = 0;
        const int delay = restartDelayMs_;
        restartDelayMs_ = delay == 0 ? kFirstRestartDelayMs : std::min(delay * 2, kMaxRestartDelayMs);
        nextStartMs_ = died + delay;
        Base::logerror("ViewerKit: the worker (pid %d) ended after %lld ms; the next one starts in %d ms\r\n",
                       int(old->pid.load()), static_cast<long long>(lived), delay);
        endSession(std::move(old));
    }
    if (steadyMs() < nextStartMs_) {
        *rc = ZR_PLAYER_E_LINK;  // the worker is between lives: nothing reaches it now
        return nullptr;
    }
    std::string error;
    std::shared_ptr<Session> s = startSession(&error);
    if (!s) {
        Base::logerror("ViewerKit: the worker cannot be started: %s\r\n", error.c_str());
        *rc = ZR_PLAYER_E_NO_WORKER;
        return nullptr;
    }
    replay(*s);
    session_ = s;
    return s;
}

std::shared_ptr<Session> Player::startSession(std::string* error) {
    auto s = std::make_shared<Session>();
    s->generation = ++sessionCounter_;
    s->name = "viewerkit-" + std::to_string(::getpid()) + "-" + std::to_string(s->generation) + "-" +
              std::to_string(Clock::now().time_since_epoch().count() & 0xFFFFFF);
    Session* raw = s.get();
    Base::ShareMEMBuffer::ReceiveCallback receive(
        [this, raw](void* data, int length) { onReceive(raw, data, length); });
    s->link.reset(Base::ShareMEMBuffer::createBelow4G(s->name.c_str(), LinkRecordCount, LinkRecordSize,
                                                      LinkRecordCount, LinkRecordSize, LinkDataSize,
                                                      receive, error));
    if (!s->link) return nullptr;
    s->linkView.store(s->link.get(), std::memory_order_release);
    const uintptr_t base = reinterpret_cast<uintptr_t>(s->link->baseAddress());
    std::vector<std::string> argv{workerPath_, PLAYWORKER_OPTION_BASE, std::to_string(base),
                                  PLAYWORKER_OPTION_NAME, s->name};
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                       [](const std::weak_ptr<Session>& w) { return w.expired(); }),
                        sessions_.end());
        sessions_.push_back(s);
    }
    // Not under sessionsLock_: the spawner thread takes it to report an exit.
    const pid_t pid = spawner_->spawn(argv, error);
    {
        // An exit reaped before the pid was known here is marked now.
        std::lock_guard<std::mutex> g(sessionsLock_);
        s->pid = pid;
        auto early = std::find(exitedEarly_.begin(), exitedEarly_.end(), pid);
        if (pid > 0 && early != exitedEarly_.end()) {
            exitedEarly_.erase(early);
            s->dead = true;
        }
    }
    if (s->pid < 0) return nullptr;
    ++workersStarted_;
    return s;
}

void Player::endSession(std::shared_ptr<Session> s) {
    if (!s) return;
    s->dead = true;
    // A broken link's worker is not asked to end: it may be the one holding the lock.
    if (s->pid.load() > 0 && spawner_) spawner_->terminate(s->pid.load(), s->link->broken() ? 0 : 1000);
    // Commands still waiting on it fail now.
    for (Channel* c : channels_) {
        std::lock_guard<std::mutex> g(c->answerLock);
        c->answerCv.notify_all();
    }
}

void Player::markDead(Session& s) {
    s.diedAt = steadyMs();
    for (Channel* c : channels_) {
        {
            std::lock_guard<std::mutex> g(c->answerLock);
            c->answerCv.notify_all();
        }
        // Not the channel's state lock: a link may break inside a write made under it.
        bool open;
        {
            std::lock_guard<std::mutex> cb(c->cbLock);
            open = c->open;
        }
        if (open) queueNotice(c->index, 0, ZR_PLAYER_MESSAGE_WORKER_LOST, nullptr);
    }
}

void Player::breakLink(Session& s) {
    if (s.dead.exchange(true)) return;
    Base::logerror("ViewerKit: the link to the worker (pid %d) is broken; ending the worker\r\n",
                   int(s.pid.load()));
    // Killed at once: a worker that holds or forged a lock word of the link is not trusted to end
    // by itself. The spawner reaps it.
    const pid_t pid = s.pid.load();
    if (pid > 0 && !s.reaped.load()) ::kill(pid, SIGKILL);
    markDead(s);
}

void Player::onWorkerExit(pid_t pid, int status) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> g(sessionsLock_);
        for (const auto& w : sessions_) {
            std::shared_ptr<Session> candidate = w.lock();
            if (candidate && candidate->pid.load() == pid) s = candidate;
        }
        if (!s) {
            exitedEarly_.push_back(pid);
            if (exitedEarly_.size() > 16) exitedEarly_.erase(exitedEarly_.begin());
        }
    }
    if (s) s->reaped = true;
    if (!s || s->dead.exchange(true)) return;
    if (WIFSIGNALED(status))
        Base::logerror("ViewerKit: the worker (pid %d) was ended by signal %d\r\n", int(pid), WTERMSIG(status));
    else
        Base::logerror("ViewerKit: the worker (pid %d) ended with %d\r\n", int(pid), WEXITSTATUS(status));
    markDead(*s);
}

void Player::sendPlay(Session& s, Channel& c) {
    // Caller holds c.state.
    PROCESS_MESSAGE m;
    if (c.hasRect) {
        m = message(c.index, PROCESS_COMMAND_PLAYRECT);
        auto& p = view<PlayRectPayload>(m);
        p.window = c.window;
        p.rect = RectI32{c.rect.left, c.rect.top, c.rect.right, c.rect.bottom};
        p.rectArgument = c.rectArg;
        p.streamMode = c.streamMode;
    } else {
        m = message(c.index, PROCESS_COMMAND_PLAY);
        auto& p = view<PlayPayload>(m);
        p.window = c.window;
        p.streamMode = c.streamMode;
        std::lock_guard<std::mutex> g(folderLock_);
        Base::strncpy(p.decoderFolder, sizeof p.decoderFolder, decoderFolder_.c_str(),
                      unsigned(decoderFolder_.size()));
    }
    writeRecord(s, m);
}

void Player::replay(Session& s) {
    for (Channel* c : channels_) {
        {
            // Nothing that was awaited from the old worker will come.
            std::lock_guard<std::mutex> g(c->answerLock);
            std::memset(c->discard, 0, sizeof c->discard);
            c->barriers = 0;
        }
        std::lock_guard<std::mutex> st(c->state);
        if (!c->playing) continue;
        auto expect = [&](int32_t code) {
            std::lock_guard<std::mutex> g(c->answerLock);
            ++c->discard[code];
        };
        sendPlay(s, *c);
        queueNotice(c->index, 0, ZR_PLAYER_MESSAGE_WORKER_RESTARTED, nullptr);
        if (c->bufferSizeSet) {
            PROCESS_MESSAGE m = message(c->index, PROCESS_COMMAND_SETBUFFERSIZE);
            view<BufferSizePayload>(m).first = c->bufferSize;
            expect(m.code);
            writeRecord(s, m);
        }
        // The render flag doubles as a barrier (answered on the worker's ordered thread after the
        // play command): the channel's next answered command waits until its graph exists.
        PROCESS_MESSAGE r = message(c->index, PROCESS_COMMAND_ENABLERENDER);
        view<FlagPayload>(r).on = c->render ? 1 : 0;
        {
            std::lock_guard<std::mutex> g(c->answerLock);
            ++c->barriers;
        }
        if (writeRecord(s, r) != ZR_PLAYER_OK) {
            std::lock_guard<std::mutex> g(c->answerLock);
            if (c->barriers > 0) --c->barriers;
        }
        if (c->soundSet) {
            PROCESS_MESSAGE m = message(c->index, PROCESS_COMMAND_ENABLESOUND);
            view<FlagPayload>(m).on = c->sound ? 1 : 0;
            expect(m.code);
            writeRecord(s, m);
        }
        if (!c->header.empty())
            sendBlock(s, c->index, PROCESS_COMMAND_INPUTDATA, c->header.data(), uint32_t(c->header.size()), false);
    }
}

// ---- The link --------------------------------------------------------------------------------

int Player::writeRecord(Session& s, const PROCESS_MESSAGE& m) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(writeMs_.load());
    PROCESS_MESSAGE copy = m;
    for (;;) {
        if (s.dead.load()) return ZR_PLAYER_E_LINK;
        if (s.link->write(&copy, int(sizeof copy)) != 0) return ZR_PLAYER_OK;
        if (s.link->broken()) {
            breakLink(s);
            return ZR_PLAYER_E_LINK;
        }
        if (Clock::now() >= deadline) {
            Base::logerror("ViewerKit: the worker's ring stayed full; command %d of channel %d not sent\r\n",
                           m.code, m.channel);
            return ZR_PLAYER_E_LINK;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int Player::sendBlock(Session& s, int channel, int32_t code, const void* data, uint32_t length,
                      bool withLength) {
    Base::IMallcFreeMemObjcPtr* alloc = s.link->getMallckFreeObjcPtr();
    unsigned got = 0;
    void* block = alloc ? alloc->malloc(length, got) : nullptr;
    if (!block) {
        if (!s.link->broken()) return ZR_PLAYER_E_DATA_FULL;
        breakLink(s);
        return ZR_PLAYER_E_LINK;
    }
    std::memcpy(block, data, length);
    PROCESS_MESSAGE m = message(channel, code);
    auto& p = view<PointerPayload>(m);
    p.address = s.link->toAddress(block);
    if (withLength) p.length = int32_t(length);
    const int rc = writeRecord(s, m);
    if (rc != ZR_PLAYER_OK) {
        if (code == PROCESS_COMMAND_SETDECRYPTKEY) std::memset(block, 0, length);
        alloc->free(block);
    }
    return rc;
}

void Player::onReceive(Session* s, void* data, int length) {
    Base::ShareMEMBuffer* link = s->linkView.load(std::memory_order_acquire);
    if (!link) return;
    // The worker has attached: the segment's name goes now, so that nothing is left in /dev/shm
    // even when this process ends without unInit (the mappings stay valid on both sides).
    if (!s->unlinked.exchange(true)) Base::ShareMEMBuffer::unlink(s->name.c_str());
    WorkerRecord r;
    const WorkerRecord::Kind kind = readWorkerRecord(data, length, kChannels, link, r);
    if (link->broken()) {
        breakLink(*s);
        return;
    }
    switch (kind) {
    case WorkerRecord::Ignored:
        return;
    case WorkerRecord::Heartbeat: {
        // Keeps an idle or paused channel's worker from ending: any command resets its count.
        // One try: the receive thread never waits for the ring.
        PROCESS_MESSAGE reply = message(r.channel, PROCESS_COMMAND_CHECKCHANNEL);
        if (link->write(&reply, int(sizeof reply)) != 0)
            ++heartbeatsAnswered_;
        else if (link->broken())
            breakLink(*s);
        return;
    }
    case WorkerRecord::InputError:
        channels_[r.channel]->pendingError = r.result;
        return;
    case WorkerRecord::StopPlay:
        queueNotice(r.channel, 0, r.message, nullptr);
        return;
    case WorkerRecord::EncryptNotice:
        queueNotice(r.channel, 1, 0, &r.info);
        std::memset(&r.info, 0, sizeof r.info);
        return;
    case WorkerRecord::Answer:
        break;
    }
    Channel& c = *channels_[r.channel];
    const PROCESS_MESSAGE& m = r.record;
    std::lock_guard<std::mutex> g(c.answerLock);
    if (c.discard[m.code] > 0) {
        --c.discard[m.code];
        return;
    }
    // Code 18 answers come back in the order they were sent (the worker's ordered thread), and
    // a command waits for the barriers before it sends its own.
    if (m.code == PROCESS_COMMAND_ENABLERENDER && c.barriers > 0) {
        --c.barriers;
        if (c.barriers == 0) c.answerCv.notify_all();
        return;
    }
    if (c.expected == m.code && !c.answered) {
        c.answer = m;
        c.answered = true;
        c.answerCv.notify_all();
    }
}

namespace {

// Waits on cv (g held) until pred holds, for timeoutMs. A worker that has sent nothing yet may
// still be starting (a loaded machine, a cold cache): then the wait gets the start-up allowance
// on top. True when pred holds.
template <class Pred>
bool awaitWorker(std::unique_lock<std::mutex>& g, std::condition_variable& cv, const Session& s, int timeoutMs,
                 Pred pred) {
    const auto asked = Clock::now();
    for (;;) {
        if (cv.wait_for(g, std::chrono::milliseconds(timeoutMs), pred)) return true;
        if (s.unlinked.load() || Clock::now() - asked >= std::chrono::milliseconds(kWorkerStartMs)) return false;
    }
}

}  // namespace

int Player::transact(Channel& c, PROCESS_MESSAGE& m, int timeoutMs) {
    int rc = ZR_PLAYER_OK;
    std::shared_ptr<Session> s = ensureSession(&rc);
    if (!s) return rc;
    {
        std::unique_lock<std::mutex> g(c.answerLock);
        // The channel's graph exists once the worker has come to the play command.
        if (!awaitWorker(g, c.answerCv, *s, timeoutMs, [&] { return c.barriers == 0 || s->dead.load(); })) {
            Base::logerror("ViewerKit: channel %d was not set up in the worker in time\r\n", m.channel);
            return ZR_PLAYER_E_TIMEOUT;
        }
        if (s->dead.load()) return ZR_PLAYER_E_LINK;
        c.expected = m.code;
        c.answered = false;
    }
    rc = writeRecord(*s, m);
    std::unique_lock<std::mutex> g(c.answerLock);
    if (rc == ZR_PLAYER_OK) {
        const bool done = awaitWorker(g, c.answerCv, *s, timeoutMs, [&] { return c.answered || s->dead.load(); });
        if (c.answered) {
            m = c.answer;
            rc = m.result;
            if (!workerResult(rc)) {
                Base::logerror("ViewerKit: the worker answered command %d of channel %d with %d\r\n", m.code,
                               m.channel, int(rc));
                rc = ZR_PLAYER_E_LINK;
            }
        } else if (!done) {
            Base::logerror("ViewerKit: no answer to command %d of channel %d\r\n", m.code, m.channel);
            ++c.discard[m.code];  // its answer may still come: it is not the next command's
            rc = ZR_PLAYER_E_TIMEOUT;
        } else {
            rc = ZR_PLAYER_E_LINK;
        }
    }
    c.expected = -1;
    c.answered = false;
    return rc;
}

Player::Channel* Player::channelFor(int channel) {
    if (channel < 0 || channel >= kChannels) return nullptr;
    Channel* c = channels_[channel];
    std::lock_guard<std::mutex> lk(c->state);
    return c->allocated ? c : nullptr;
}

int Player::command(int channel, PROCESS_MESSAGE& m) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    std::lock_guard<std::mutex> cmd(c->command);
    {
        std::lock_guard<std::mutex> st(c->state);
        if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
    }
    return transact(*c, m, m.code == PROCESS_COMMAND_STOP ? stopMs_.load() : answerMs_.load());
}

// ---- Channels --------------------------------------------------------------------------------

int Player::getChannelId() {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    std::lock_guard<std::mutex> lk(tableLock_);
    for (Channel* c : channels_) {
        std::lock_guard<std::mutex> st(c->state);
        if (c->allocated) continue;
        c->allocated = true;
        return c->index;
    }
    return ZR_PLAYER_E_NO_FREE_CHANNEL;
}

int Player::freeChannelId(int channel) {
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    stopPlay(channel);
    {
        std::unique_lock<std::mutex> cb(c->cbLock);
        c->onMessage = nullptr;
        c->onFrame = nullptr;
        c->frameUser = nullptr;
        c->onDecrypt = nullptr;
        c->decryptUser = nullptr;
    }
    std::lock_guard<std::mutex> lk(tableLock_);
    std::lock_guard<std::mutex> st(c->state);
    c->allocated = false;
    return ZR_PLAYER_OK;
}

int Player::startPlay(int channel, uint32_t window, const ZR_Player_Rect* rect, int rectArg) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    std::lock_guard<std::mutex> cmd(c->command);
    int rc = ZR_PLAYER_OK;
    // A channel without a window has nothing to show: its worker is started when the channel
    // first needs one (audio to play, a command), and the start tells it of this channel then
    // (replay). Its first decoded frame does not wait for a worker to come up.
    std::shared_ptr<Session> s = window != 0 ? ensureSession(&rc) : currentSession();
    if (!s && window != 0) return rc;
    {
        std::lock_guard<std::mutex> st(c->state);
        c->window = window;
        c->hasRect = rect != nullptr;
        if (rect) c->rect = *rect;
        c->rectArg = rectArg;
        if (!c->playing) {
            c->streamMode = STREAM_MODE_LIVE;
            c->render = true;
            c->playing = true;
        }
        if (s) sendPlay(*s, *c);
    }
    {
        std::lock_guard<std::mutex> cb(c->cbLock);
        if (!c->open) ++c->playGeneration;
        c->open = true;
    }
    if (!s) return ZR_PLAYER_OK;
    // A barrier: answered on the worker's ordered thread after the play command, so when it
    // comes back the channel's graph exists. Nobody waits for it here: the worker's ordered
    // thread may be seconds behind while other channels set up, and a start must not wait for
    // their media. The channel's next answered command waits for it instead; its own result
    // does not matter (before the first picture the renderer has nothing to switch).
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_ENABLERENDER);
    {
        std::lock_guard<std::mutex> st(c->state);
        view<FlagPayload>(m).on = c->render ? 1 : 0;
    }
    {
        std::lock_guard<std::mutex> g(c->answerLock);
        ++c->barriers;
    }
    rc = writeRecord(*s, m);
    if (rc != ZR_PLAYER_OK) {
        std::lock_guard<std::mutex> g(c->answerLock);
        if (c->barriers > 0) --c->barriers;
        c->answerCv.notify_all();
    }
    return rc;
}

void Player::closeCallbacks(Channel& c) {
    std::unique_lock<std::mutex> cb(c.cbLock);
    c.open = false;
    waitCallbacksIdle(c, cb);
}

int Player::stopPlay(int channel) {
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    // Before the command lock: a callback in flight may itself be waiting for it.
    closeCallbacks(*c);
    bool wasPlaying;
    {
        std::lock_guard<std::mutex> st(c->state);
        wasPlaying = c->playing;
        c->playing = false;
        c->opened = false;
        c->header.clear();
        c->header.shrink_to_fit();
        c->hasRect = false;
        c->bufferSizeSet = false;
        c->soundSet = false;
        c->streamMode = STREAM_MODE_LIVE;
        c->zoom = 1.0f;
        c->ptzX = c->ptzY = 0;
    }
    // After playing is cleared: input racing this stop makes no new decoder (it looks again
    // under the decoder lock).
    dropDecoder(*c);
    c->pendingError = 0;
    std::lock_guard<std::mutex> cmd(c->command);
    if (!wasPlaying) return ZR_PLAYER_OK;
    // A worker that died took the channel with it: no new one is started just to stop it.
    if (!currentSession()) return ZR_PLAYER_OK;
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_STOP);
    return transact(*c, m, stopMs_.load());
}

int Player::openStream(int channel, const char* record, int size, const OpenStreamParam* param) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    if (!record || size <= 0 || !param) return ZR_PLAYER_E_BAD_ARGUMENT;
    Base::MediaHeader h;
    if (!Base::MediaPackage::peekHeader(record, size_t(size), h) || h.recordSize != uint32_t(size) ||
        h.frameType != Base::MediaPackage::FrameStreamHeader)
        return ZR_PLAYER_E_BAD_ARGUMENT;
    if (param->streamMode != STREAM_MODE_LIVE && param->streamMode != STREAM_MODE_FILE)
        return ZR_PLAYER_E_BAD_ARGUMENT;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    std::lock_guard<std::mutex> cmd(c->command);
    int rc = ZR_PLAYER_OK;
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> st(c->state);
        if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
    }
    // A channel whose pictures go to its frame handler only needs no worker for its stream: what
    // is set here reaches a worker started later with the replay.
    s = framesOnly(*c) ? currentSession() : ensureSession(&rc);
    if (!s && rc != ZR_PLAYER_OK) return rc;
    {
        std::lock_guard<std::mutex> st(c->state);
        try {
            c->header.assign(record, record + size);
        } catch (...) {
            return ZR_PLAYER_E_NO_MEMORY;
        }
        c->param = *param;
        c->opened = true;
        c->streamMode = param->streamMode;
        if (param->bufferSize) {
            c->bufferSizeSet = true;
            c->bufferSize = param->bufferSize;
        }
        // The play command again, now with the stream's mode (live or paced by time stamps).
        if (s) sendPlay(*s, *c);
    }
    {
        std::lock_guard<std::mutex> dl(c->decodeLock);
        c->decodeFailed = false;  // a new stream: the in-process decoder is chosen again
    }
    if (!param->bufferSize || !s) return ZR_PLAYER_OK;
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_SETBUFFERSIZE);
    view<BufferSizePayload>(m).first = param->bufferSize;
    return transact(*c, m, answerMs_.load());
}

int Player::inputData(int channel, const char* record, int size) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    if (!record || size <= 0) return ZR_PLAYER_E_BAD_ARGUMENT;
    Base::MediaHeader h;
    if (!Base::MediaPackage::peekHeader(record, size_t(size), h) || h.recordSize != uint32_t(size))
        return ZR_PLAYER_E_BAD_ARGUMENT;
    if (channel < 0 || channel >= kChannels) return ZR_PLAYER_E_BAD_CHANNEL;
    Channel* c = channels_[channel];
    {
        std::lock_guard<std::mutex> st(c->state);
        if (!c->allocated) return ZR_PLAYER_E_BAD_CHANNEL;
        if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
        if (h.frameType == Base::MediaPackage::FrameStreamHeader) {
            try {
                c->header.assign(record, record + size);
            } catch (...) {
                return ZR_PLAYER_E_NO_MEMORY;
            }
        }
    }
    bool decode, paced = false;
    {
        std::lock_guard<std::mutex> cb(c->cbLock);
        decode = c->onFrame != nullptr && c->open;
    }
    if (decode) {
        std::lock_guard<std::mutex> st(c->state);
        paced = c->streamMode == STREAM_MODE_FILE;
    }
    // The worker gets what it shows or plays. A channel whose pictures go to its frame handler
    // only keeps its video here; its stream header waits for a worker to be started for
    // something else (the replay sends it).
    const bool video = h.frameType == Base::MediaPackage::FrameKey || h.frameType == Base::MediaPackage::FrameP ||
                       h.frameType == Base::MediaPackage::FrameB;
    int rc = ZR_PLAYER_OK;
    const bool framesOnlyChannel = decode && framesOnly(*c);
    std::shared_ptr<Session> s;
    if (!framesOnlyChannel) {
        s = ensureSession(&rc);
        if (!s) return rc;
    } else if (!video) {
        s = h.frameType == Base::MediaPackage::FrameStreamHeader ? currentSession() : ensureSession(&rc);
        if (!s && rc != ZR_PLAYER_OK) return rc;
    }
    if (s) {
        rc = sendBlock(*s, channel, PROCESS_COMMAND_INPUTDATA, record, uint32_t(size), false);
        if (rc != ZR_PLAYER_OK) return rc;
    }
    if (decode) {
        if (paced) pacedInput(*c, record, uint32_t(size));
        else decodeInProcess(*c, record, uint32_t(size));
    }
    // What the worker reported for earlier input (-8: no decoder for the codec).
    return c->pendingError.exchange(0);
}

// ---- Callbacks -------------------------------------------------------------------------------

template <class F>
int Player::registerHandler(int channel, bool clearing, F store) {
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    std::unique_lock<std::mutex> cb(c->cbLock);
    store(*c);
    if (clearing) waitCallbacksIdle(*c, cb);
    return ZR_PLAYER_OK;
}

int Player::registerMessageHandler(int channel, ZR_Player_MessageHandler handler) {
    return registerHandler(channel, !handler, [&](Channel& c) { c.onMessage = handler; });
}

int Player::registerFrameHandler(int channel, ZR_Player_DecodedFrameHandler handler, void* user) {
    const int rc = registerHandler(channel, !handler, [&](Channel& c) {
        c.onFrame = handler;
        c.frameUser = user;
    });
    if (rc == ZR_PLAYER_OK && !handler) dropDecoder(*channels_[channel]);
    return rc;
}

int Player::registerDecryptCallback(int channel, ZR_Player_DecryptCallback callback, void* user) {
    return registerHandler(channel, !callback, [&](Channel& c) {
        c.onDecrypt = callback;
        c.decryptUser = user;
    });
}

void Player::queueNotice(int channel, int kind, int code, const ZR_Player_EncryptData* info) {
    const uint32_t generation = channels_[channel]->playGeneration.load();
    std::lock_guard<std::mutex> lk(noticeLock_);
    if (noticeStop_ || notices_.size() >= 1024) return;  // a flood is not queued without bound
    Notice n;
    n.generation = generation;
    n.channel = channel;
    n.kind = kind;
    n.code = code;
    if (info) n.info = *info;
    else std::memset(&n.info, 0, sizeof n.info);
    try {
        notices_.push_back(n);
    } catch (...) {
        return;
    }
    noticeWake_.notify_one();
}

void Player::noticeLoop() {
    std::unique_lock<std::mutex> lk(noticeLock_);
    for (;;) {
        noticeWake_.wait(lk, [this] { return noticeStop_ || !notices_.empty(); });
        if (noticeStop_) return;
        Notice n = notices_.front();
        notices_.pop_front();
        lk.unlock();
        Channel& c = *channels_[n.channel];
        CallbackScope scope(c);
        if (n.generation == c.playGeneration.load() && scope.enter()) {
            if (n.kind == 0) {
                ZR_Player_MessageHandler h;
                {
                    std::lock_guard<std::mutex> g(c.cbLock);
                    h = c.onMessage;
                }
                if (h) h(n.channel, n.code);
            } else {
                ZR_Player_DecryptCallback h;
                void* user;
                {
                    std::lock_guard<std::mutex> g(c.cbLock);
                    h = c.onDecrypt;
                    user = c.decryptUser;
                }
                if (h) h(n.channel, &n.info, user);
            }
        }
        std::memset(&n.info, 0, sizeof n.info);
        lk.lock();
    }
}

int Player::setDecryptKey(int channel, const char* key, int length) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    if (length <= 0 || !key) return ZR_PLAYER_E_BAD_ARGUMENT;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    {
        std::lock_guard<std::mutex> st(c->state);
        if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
    }
    int rc = ZR_PLAYER_OK;
    std::shared_ptr<Session> s = ensureSession(&rc);
    if (!s) return rc;
    // The worker copies the key out of its block, wipes the block and frees it.
    return sendBlock(*s, channel, PROCESS_COMMAND_SETDECRYPTKEY, key, uint32_t(length), true);
}

// ---- In-process decoding ---------------------------------------------------------------------

void Player::decodeInProcess(Channel& c, const char* record, uint32_t size) {
    const char* payload = nullptr;
    uint32_t length = 0;
    bool encrypted = false;
    Base::MediaHeader head;
    if (!payloadOf(record, size, payload, length, encrypted, head)) return;
    const uint8_t type = head.frameType;
    // Encrypted payloads are decrypted in the worker only; headers set the decoder up.
    if (encrypted || length == 0) return;
    const bool video = type == Base::MediaPackage::FrameKey || type == Base::MediaPackage::FrameP ||
                       type == Base::MediaPackage::FrameB;
    const bool audio = type == Base::MediaPackage::FrameAudio;
    std::lock_guard<std::mutex> dl(c.decodeLock);
    if (!c.graph) {
        if (type == Base::MediaPackage::FrameStreamHeader) c.decodeFailed = false;
        if (c.decodeFailed && type != Base::MediaPackage::FrameKey) return;
        int videoCodec = 1, audioCodec = 35;
        std::vector<char> header;
        {
            std::lock_guard<std::mutex> st(c.state);
            if (!c.playing) return;
            if (c.opened) {
                videoCodec = c.param.videoCodec;
                audioCodec = c.param.audioCodec;
            }
            try {
                header = c.header;
            } catch (...) {
                return;
            }
        }
        const char* headerPayload = nullptr;
        uint32_t headerLength = 0;
        bool enc = false;
        Base::MediaHeader headerFields;
        if (header.empty() ||
            !payloadOf(header.data(), uint32_t(header.size()), headerPayload, headerLength, enc, headerFields))
            return;
        auto* graph = new (std::nothrow) DecoderGraph(Kel::Decoder::DecoderManager::instance());
        if (!graph) return;
        graph->setFrameBufferHost(c.frames);
        if (graph->create(videoCodec, audioCodec, headerPayload, int(headerLength)) != 0) {
            delete graph;
            c.decodeFailed = true;
            return;
        }
        c.stampIn = 0;
        c.stampOut = 0;
        graph->registerCallback(c.index, &Player::frameRelay, &c);
        c.graph = graph;
    }
    if (!video && !audio) return;
    if (video && c.stampIn.load() - c.stampOut.load() < unsigned(Channel::kStamps)) {
        const unsigned i = c.stampIn.load() % Channel::kStamps;
        c.stampTs[i] = head.timeStamp;
        c.stampSeq[i] = head.sequence;
        c.stampIn.fetch_add(1);
    }
    // A full decoder (DECODER_BUSY) is offered the frame again for a short while: a dropped frame
    // would break the pictures that refer to it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (c.graph->input(payload, int(length), video) == Kel::Decoder::DECODER_BUSY &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Player::frameRelay(int channel, char* data, unsigned long length, Kel::Decoder::ZRFrameType* info,
                        void* user) {
    auto* c = static_cast<Channel*>(user);
    if (!c || !info) return;
    DecodedFrameInfo frame;
    std::memset(&frame, 0, sizeof frame);
    frame.data = reinterpret_cast<const uint8_t*>(data);
    frame.size = uint32_t(length);
    frame.format = info->format;
    const bool audio = info->format == Kel::Decoder::ZR_FRAME_AUDIO_S16 ||
                       info->format == Kel::Decoder::ZR_FRAME_AUDIO_OTHER;
    // ZRFrameType has no audio fields: plug-ins put the sample rate in reserved1 and the channel
    // count in reserved3.
    frame.width = audio ? info->reserved1 : info->width;
    frame.height = audio ? info->reserved3 : info->height;
    frame.frameRate = audio ? 0 : info->frameRate;
    if (!audio) {
        const unsigned out = c->stampOut.load();
        if (out < c->stampIn.load()) {
            frame.timeStamp = c->stampTs[out % Channel::kStamps];
            frame.sequence = c->stampSeq[out % Channel::kStamps];
            c->stampOut.fetch_add(1);
        }
    }
    CallbackScope scope(*c);
    if (!scope.enter()) return;
    ZR_Player_DecodedFrameHandler h;
    void* u;
    {
        std::lock_guard<std::mutex> g(c->cbLock);
        h = c->onFrame;
        u = c->frameUser;
    }
    if (h) h(channel, &frame, u);
}

bool Player::framesOnly(Channel& c) {
    {
        std::lock_guard<std::mutex> cb(c.cbLock);
        if (!c.onFrame || !c.open) return false;
    }
    std::lock_guard<std::mutex> st(c.state);
    return c.playing && c.window == 0;
}

void Player::pacedInput(Channel& c, const char* record, uint32_t size) {
    std::shared_ptr<RecordPacer> pacer;
    {
        std::lock_guard<std::mutex> dl(c.decodeLock);
        if (!c.pacer) {
            // Room for the worker's buffer of the stream and the credit that may still come
            // when it is nearly full.
            size_t capacity = 6u << 20;
            {
                std::lock_guard<std::mutex> st(c.state);
                if (!c.playing) return;
                if (c.bufferSizeSet && c.bufferSize > capacity) capacity = c.bufferSize;
            }
            capacity += 2u << 20;
            Channel* self = &c;
            try {
                auto made = std::make_shared<RecordPacer>(
                    [this, self](const char* r, uint32_t n) { decodeInProcess(*self, r, n); },
                    [this, self] {
                        // Without a worker that plays the channel, its end is told from here.
                        if (framesOnly(*self)) queueNotice(self->index, 0, ZR_PLAYER_MESSAGE_PLAYED_OUT, nullptr);
                    },
                    capacity);
                if (!made->start()) return;
                c.pacer = std::move(made);
            } catch (...) {
                return;
            }
            c.pacerFull = false;
        }
        pacer = c.pacer;
    }
    // Room comes as the records in front play; the credit of a played file keeps it from filling.
    if (pacer->push(record, size, 1000) == RecordPacer::PushNoRoom) {
        std::lock_guard<std::mutex> dl(c.decodeLock);
        if (!c.pacerFull)
            Base::logerror("ViewerKit: channel %d holds too much of its file; records are dropped\r\n", c.index);
        c.pacerFull = true;
    }
}

std::shared_ptr<RecordPacer> Player::pacerOf(Channel& c) {
    std::lock_guard<std::mutex> dl(c.decodeLock);
    return c.pacer;
}

void Player::dropDecoder(Channel& c) {
    std::shared_ptr<RecordPacer> pacer;
    {
        std::lock_guard<std::mutex> dl(c.decodeLock);
        pacer = std::move(c.pacer);
    }
    // Its thread feeds the graph: it ends first (outside the decoder lock, which it takes).
    if (pacer) pacer->stop();
    DecoderGraph* graph;
    {
        std::lock_guard<std::mutex> dl(c.decodeLock);
        graph = c.graph;
        c.graph = nullptr;
        c.decodeFailed = false;
    }
    // Also when stopped from inside the graph's own frame handler.
    DecoderGraph::destroy(graph);
    if (graph || pacer) releaseFreedMemory();
}

int Player::cleanBuffer(int channel) {
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    // Records are handed to the worker as they come (nothing waits here unsent); what this side
    // still holds is the in-process decoder's queue and an unreported input failure.
    {
        std::lock_guard<std::mutex> dl(c->decodeLock);
        if (c->pacer) c->pacer->clear();
        if (c->graph) c->graph->clear();
        c->stampOut = c->stampIn.load();
    }
    c->pendingError = 0;
    return ZR_PLAYER_OK;
}

// ---- Commands --------------------------------------------------------------------------------

template <class F>
int Player::commandThenMirror(int channel, PROCESS_MESSAGE& m, F mirror) {
    const int rc = command(channel, m);
    if (rc != 0) return rc;
    Channel* c = channelFor(channel);
    if (c) {
        std::lock_guard<std::mutex> st(c->state);
        mirror(*c);
    }
    return rc;
}

int Player::playControl(int channel, int code, int64_t value, int64_t* out) {
    switch (code) {
    case ZR_PLAYER_CTRL_REVERSE:
    case ZR_PLAYER_CTRL_STOP: {
        // Accepted without effect: the worker plays forward only, and StopPlay stops.
        if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
        return channelFor(channel) ? ZR_PLAYER_OK : ZR_PLAYER_E_BAD_CHANNEL;
    }
    case ZR_PLAYER_CTRL_PLAYTIME:
        if (!out) return ZR_PLAYER_E_BAD_ARGUMENT;
        break;
    case ZR_PLAYER_CTRL_SEEK:
        if (value < 0 || value > INT32_MAX) return ZR_PLAYER_E_BAD_ARGUMENT;
        break;
    case ZR_PLAYER_CTRL_PAUSE:
    case ZR_PLAYER_CTRL_RESUME:
    case ZR_PLAYER_CTRL_FAST:
    case ZR_PLAYER_CTRL_SLOW:
    case ZR_PLAYER_CTRL_NORMAL:
    case ZR_PLAYER_CTRL_STEP:
        break;
    default:
        return ZR_PLAYER_E_BAD_ARGUMENT;
    }
    // A played file decoded in process keeps its own pace: the controls act on it too. A channel
    // whose pictures go to its frame handler only is answered here; a worker that plays its
    // sound is told as well.
    if (Channel* c = initialised_.load() ? channelFor(channel) : nullptr) {
        if (std::shared_ptr<RecordPacer> pacer = pacerOf(*c)) {
            const bool local = framesOnly(*c);
            switch (code) {
            case ZR_PLAYER_CTRL_PLAYTIME:
                if (local) {
                    *out = int64_t(pacer->playTime());
                    return ZR_PLAYER_OK;
                }
                break;
            case ZR_PLAYER_CTRL_PAUSE: pacer->pause(); break;
            case ZR_PLAYER_CTRL_RESUME: pacer->resume(); break;
            case ZR_PLAYER_CTRL_FAST: pacer->fast(); break;
            case ZR_PLAYER_CTRL_SLOW: pacer->slow(); break;
            case ZR_PLAYER_CTRL_NORMAL: pacer->normal(); break;
            case ZR_PLAYER_CTRL_STEP: pacer->step(); break;
            case ZR_PLAYER_CTRL_SEEK: pacer->seek(uint32_t(value)); break;
            default: break;
            }
            if (local && !currentSession()) return ZR_PLAYER_OK;
        }
    }
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_PLAYCTRL);
    auto& p = view<PlayCtrlPayload>(m);
    p.subCode = code;
    p.value = code == ZR_PLAYER_CTRL_SEEK ? int32_t(value) : 0;
    const int rc = command(channel, m);
    if (rc == 0 && code == ZR_PLAYER_CTRL_PLAYTIME) *out = int64_t(uint32_t(view<PlayCtrlPayload>(m).value));
    return rc;
}

int Player::getBufferSize(int channel, uint32_t* size, uint32_t* freeBytes) {
    if (!size || !freeBytes) return ZR_PLAYER_E_BAD_ARGUMENT;
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    // A played file whose pictures go to the frame handler only is buffered here.
    if (std::shared_ptr<RecordPacer> pacer = pacerOf(*c)) {
        if (framesOnly(*c)) {
            uint32_t bytes = 0x600000;
            {
                std::lock_guard<std::mutex> st(c->state);
                if (c->bufferSizeSet && c->bufferSize) bytes = c->bufferSize;
            }
            const size_t queued = pacer->queuedBytes();
            *size = bytes;
            *freeBytes = queued < bytes ? uint32_t(bytes - queued) : 0;
            return ZR_PLAYER_OK;
        }
    }
    std::lock_guard<std::mutex> cmd(c->command);
    PROCESS_MESSAGE barrier = message(channel, PROCESS_COMMAND_ENABLERENDER);
    {
        std::lock_guard<std::mutex> st(c->state);
        if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
        view<FlagPayload>(barrier).on = c->render ? 1 : 0;
    }
    // The figures must count every record handed over before this call: the buffer query runs
    // on the worker's pool at once, while records wait on its ordered thread. A barrier on that
    // thread first (the render flag set again as it stands) makes sure they are in the buffer.
    // A credit that follows these figures then never grants room that records in flight fill.
    int rc = transact(*c, barrier, answerMs_.load());
    if (rc <= ZR_PLAYER_E_BAD_ARGUMENT) return rc;  // the renderer's own answer does not matter
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_GETBUFFERSIZE);
    rc = transact(*c, m, answerMs_.load());
    if (rc != 0) return rc;
    if (view<BufferSizePayload>(m).second > view<BufferSizePayload>(m).first)
        return answerOutOfRange(m, int64_t(view<BufferSizePayload>(m).second));
    *size = view<BufferSizePayload>(m).first;
    *freeBytes = view<BufferSizePayload>(m).second;
    return rc;
}

int Player::setPlayRect(int channel, const ZR_Player_Rect* rect, int rectArg) {
    if (!rect) return ZR_PLAYER_E_BAD_ARGUMENT;
    Channel* c = initialised_.load() ? channelFor(channel) : nullptr;
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_SETPLAYWND);
    auto& p = view<PlayWndPayload>(m);
    if (c) {
        std::lock_guard<std::mutex> st(c->state);
        p.window = c->window;
    }
    p.rect = RectI32{rect->left, rect->top, rect->right, rect->bottom};
    p.rectArgument = rectArg;
    return commandThenMirror(channel, m, [&](Channel& mirror) {
        mirror.hasRect = true;
        mirror.rect = *rect;
        mirror.rectArg = rectArg;
    });
}

int Player::setColor(int channel, const int values[4]) {
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_SETCOLOR);
    for (int i = 0; i < 4; ++i) view<ColorPayload>(m).value[i] = values[i];
    return command(channel, m);
}

int Player::getColor(int channel, int* values[4]) {
    for (int i = 0; i < 4; ++i)
        if (!values[i]) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_GETCOLOR);
    const int rc = command(channel, m);
    if (rc == 0)
        for (int i = 0; i < 4; ++i) *values[i] = view<ColorPayload>(m).value[i];
    return rc;
}

int Player::drawText(int channel, int* overlayId, const char* text, int x, int y, int size,
                     uint32_t colour) {
    if (!overlayId || !text) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_DRAWTEXT);
    auto& p = view<DrawTextPayload>(m);
    p.fontSize = size;
    p.x = x;
    p.y = y;
    p.colour = colour;
    // A longer text is cut at a character boundary.
    Base::strncpy(p.text, sizeof p.text, text, unsigned(std::strlen(text)));
    const int rc = command(channel, m);
    if (rc != 0) return rc;
    if (view<DrawTextPayload>(m).textId < 0) return answerOutOfRange(m, view<DrawTextPayload>(m).textId);
    *overlayId = view<DrawTextPayload>(m).textId;
    return rc;
}

int Player::drawRectangle(int channel, int* overlayId, const ZR_Player_Rect* rect) {
    if (!overlayId || !rect) return ZR_PLAYER_E_BAD_ARGUMENT;
    // The worker draws no rectangles: it answers WORKER_NOT_SUPPORTED, reported as it stands
    // (ZR_PLAYER_E_NOT_SUPPORTED).
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_UNSUPPORTED6);
    return command(channel, m);
}

int Player::clearOsd(int channel, int overlayId, int flag) {
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_REMOVEOSD);
    view<RemoveOsdPayload>(m).textId = overlayId;
    view<RemoveOsdPayload>(m).flag = flag ? 1 : 0;
    return command(channel, m);
}

int Player::setZoomRate(int channel, float rate) {
    if (!(rate > 0.0f) || rate > 1000.0f) return ZR_PLAYER_E_BAD_ARGUMENT;  // NaN refused too
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_SETZOOMRATE);
    view<ZoomRatePayload>(m).rate = rate;
    return commandThenMirror(channel, m, [&](Channel& c) {
        c.zoom = rate;
    });
}

int Player::getZoomRate(int channel, float* rate) {
    if (!rate) return ZR_PLAYER_E_BAD_ARGUMENT;
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    std::lock_guard<std::mutex> st(c->state);
    if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
    *rate = c->zoom;
    return ZR_PLAYER_OK;
}

int Player::setPtzOrigin(int channel, int x, int y) {
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_SETPTZORIGIN);
    view<PtzOriginPayload>(m).x = x;
    view<PtzOriginPayload>(m).y = y;
    return commandThenMirror(channel, m, [&](Channel& c) {
        c.ptzX = x;
        c.ptzY = y;
    });
}

int Player::getPtzOrigin(int channel, int* x, int* y) {
    if (!x || !y) return ZR_PLAYER_E_BAD_ARGUMENT;
    if (!initialised_.load()) return ZR_PLAYER_E_NOT_INITIALISED;
    Channel* c = channelFor(channel);
    if (!c) return ZR_PLAYER_E_BAD_CHANNEL;
    std::lock_guard<std::mutex> st(c->state);
    if (!c->playing) return ZR_PLAYER_E_NOT_PLAYING;
    *x = c->ptzX;
    *y = c->ptzY;
    return ZR_PLAYER_OK;
}

int Player::resetPtz(int channel) {
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_RESETPTZ);
    return commandThenMirror(channel, m, [&](Channel& c) {
        c.zoom = 1.0f;
        c.ptzX = c.ptzY = 0;
    });
}

int Player::enableSound(int channel, bool on) {
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_ENABLESOUND);
    view<FlagPayload>(m).on = on ? 1 : 0;
    return commandThenMirror(channel, m, [&](Channel& c) {
        c.soundSet = true;
        c.sound = on;
    });
}

int Player::enableRender(int channel, bool on) {
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_ENABLERENDER);
    view<FlagPayload>(m).on = on ? 1 : 0;
    return commandThenMirror(channel, m, [&](Channel& c) {
        c.render = on;
    });
}

int Player::getVolume(int channel, int* volume) {
    if (!volume) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_GETVOLUME);
    const int rc = command(channel, m);
    if (rc != 0) return rc;
    const int32_t v = view<VolumePayload>(m).volume;
    if (v < 0 || v > 100) return answerOutOfRange(m, v);
    *volume = v;
    return rc;
}

int Player::setVolume(int channel, int volume) {
    if (volume < 0 || volume > 100) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_SETVOLUME);
    view<VolumePayload>(m).volume = volume;
    return command(channel, m);
}

int Player::snap(int channel, const char* path, int type) {
    // A path that does not fit is refused: a cut path would name another file.
    if (!path || !*path || std::strlen(path) >= size_t(PathFieldSize)) return ZR_PLAYER_E_BAD_ARGUMENT;
    PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_SNAP);
    std::memcpy(view<SnapPayload>(m).path, path, std::strlen(path) + 1);
    view<SnapPayload>(m).type = type;
    return command(channel, m);
}

int Player::answerOutOfRange(const PROCESS_MESSAGE& m, int64_t value) {
    Base::logerror("ViewerKit: the worker's answer to command %d of channel %d holds %lld, which the call "
                   "cannot return\r\n",
                   m.code, m.channel, static_cast<long long>(value));
    return ZR_PLAYER_E_LINK;
}

// ---- For tests -------------------------------------------------------------------------------

void Player::setTimeoutsForTests(int answerMs, int stopMs, int writeMs) {
    answerMs_ = answerMs > 0 ? answerMs : 5000;
    stopMs_ = stopMs > 0 ? stopMs : 8000;
    writeMs_ = writeMs > 0 ? writeMs : 2000;
}

pid_t Player::workerPid() {
    std::shared_ptr<Session> s = currentSession();
    return s ? s->pid.load() : -1;
}

int Player::workersStarted() { return workersStarted_.load(); }

int Player::heartbeatsAnswered() { return heartbeatsAnswered_.load(); }

int Player::frameBuffersMade(int channel) {
    if (channel < 0 || channel >= kChannels) return -1;
    return static_cast<ChannelFrames*>(channels_[channel]->frames.get())->made();
}

int64_t Player::dataBytesInUse() {
    std::shared_ptr<Session> s = currentSession();
    if (!s) return -1;
    const uint64_t used = s->link->bytesInUse();
    if (s->link->broken()) {
        breakLink(*s);
        return -1;
    }
    return int64_t(used);
}

}  // namespace ViewerKit
}  // namespace Ostrel
