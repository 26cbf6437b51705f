#include "WorkerSession.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "Base/File.h"
#include "Base/Log.h"
#include "Base/StringUtil.h"
#include "Player.h"
#include "WorkerRecord.h"

namespace Ostrel {
namespace ViewerKit {

using namespace PlayWorker;

namespace {

// Restarts of a worker that keeps dying wait: the first restart comes at once, the next after
// 50 ms, doubling up to 5 s. A worker that lived kStableLifeMs resets the delay.
constexpr int kFirstRestartDelayMs = 50;
constexpr int kMaxRestartDelayMs = 5000;
constexpr int kStableLifeMs = 10000;
// How often the worker's progress is looked at.
constexpr int kWatchPeriodMs = 50;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The restart delay after one of `delay`.
int nextRestartDelay(int delay) { return delay == 0 ? kFirstRestartDelayMs : std::min(delay * 2, kMaxRestartDelayMs); }

}  // namespace

// ---- Life cycle ------------------------------------------------------------------------------

WorkerSession::WorkerSession(Player& player) : player_(player) {}

std::string WorkerSession::workerPath() {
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

int WorkerSession::start() {
    try {
        const std::string path = workerPath();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
            Base::logerror("ViewerKit: the worker program %s cannot be found or run\r\n", path.c_str());
            return ZR_PLAYER_E_NO_WORKER;
        }
        spawner_.reset(new Spawner([this](pid_t pid, int status) { onWorkerExit(pid, status); },
                                   [this] {
                                       unlinkWhenAttached();
                                       watchLiveness();
                                   }));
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
            stop();
            return ZR_PLAYER_E_NO_WORKER;
        }
        workerPath_ = path;
        Base::LockGuard g(linkLock_);
        restartDelayMs_ = 0;
        nextStartMs_ = 0;
    } catch (...) {
        stop();
        return ZR_PLAYER_E_NO_MEMORY;
    }
    return ZR_PLAYER_OK;
}

void WorkerSession::endCurrent() {
    std::shared_ptr<Session> s;
    {
        Base::LockGuard g(linkLock_);
        s = std::move(session_);
    }
    endSession(std::move(s));
}

void WorkerSession::stop() {
    if (spawner_) spawner_->stop();
    spawner_.reset();
}

// ---- Sessions --------------------------------------------------------------------------------

std::shared_ptr<Session> WorkerSession::currentSession() {
    Base::LockGuard lk(linkLock_);
    if (session_ && !session_->dead.load()) return session_;
    return nullptr;
}

std::shared_ptr<Session> WorkerSession::ensureSession(int* rc) {
    Base::LockGuard lk(linkLock_);
    if (session_ && !session_->dead.load()) return session_;
    if (!player_.initialised() || !spawner_) {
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
        restartDelayMs_ = nextRestartDelay(delay);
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
        // Waits as a worker that died young does: tried again at once, then after 50 ms doubling.
        const int delay = restartDelayMs_;
        restartDelayMs_ = nextRestartDelay(delay);
        nextStartMs_ = steadyMs() + delay;
        Base::logerror("ViewerKit: the worker cannot be started: %s; the next try in %d ms\r\n", error.c_str(),
                       delay);
        *rc = ZR_PLAYER_E_NO_WORKER;
        return nullptr;
    }
    replay(*s);
    session_ = s;
    return s;
}

std::shared_ptr<Session> WorkerSession::startSession(std::string* error) {
    auto s = std::make_shared<Session>();
    s->generation = ++sessionCounter_;
    s->allowanceEnd = s->startedAt + std::chrono::milliseconds(startMs_.load());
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
        Base::LockGuard g(sessionsLock_);
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                       [](const std::weak_ptr<Session>& w) { return w.expired(); }),
                        sessions_.end());
        sessions_.push_back(s);
    }
    // Not under sessionsLock_: the spawner thread takes it to report an exit.
    const pid_t pid = spawner_->spawn(argv, error);
    {
        // An exit reaped before the pid was known here is marked now.
        Base::LockGuard g(sessionsLock_);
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

void WorkerSession::endSession(std::shared_ptr<Session> s) {
    if (!s) return;
    s->dead = true;
    // A broken link's worker, or one already killed, is not asked to end: it is not trusted to.
    if (s->pid.load() > 0 && spawner_)
        spawner_->terminate(s->pid.load(), s->link->broken() || s->killed.load() ? 0 : 1000);
    // Commands still waiting on it fail now.
    wakeWaiters();
}

void WorkerSession::markDead(Session& s) {
    s.diedAt = steadyMs();
    for (int i = 0; i < kChannelCount; ++i) {
        Channel* c = &player_.channelAt(i);
        {
            // Nothing the lost worker owes will come; a call waiting on it fails now. What a new
            // worker, started meanwhile by another thread, owes stays owed.
            ChannelLink& l = links_[i];
            Base::LockGuard g(l.answerLock);
            forget(l, s.generation, true);
            l.answerCv.notify_all();
        }
        // What the lost worker said of the channel and is still queued goes with it.
        player_.dropWorkerNotices(i, s.generation);
        // Not the channel's state lock: a link may break inside a write made under it.
        bool open;
        {
            Base::LockGuard cb(c->cbLock);
            open = c->open;
        }
        if (open) player_.queueNotice(c->index, c->stream.load(), Player::NoticeKind::Message, ZR_PLAYER_MESSAGE_WORKER_LOST, nullptr);
    }
}

void WorkerSession::breakLink(Session& s, const char* why) {
    if (s.dead.exchange(true)) return;
    Base::logerror("ViewerKit: the link to the worker (pid %d) is broken (%s); ending the worker\r\n",
                   int(s.pid.load()), why);
    // Killed at once: a worker that forged an index of the link or made no progress is not trusted to
    // end by itself. The spawner reaps it.
    const pid_t pid = s.pid.load();
    s.killed = true;
    if (pid > 0 && !s.reaped.load()) ::kill(pid, SIGKILL);
    markDead(s);
}

namespace {

// True when the process maps the shared-memory file of the link name (it has attached).
bool mapsSegment(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const std::string file = "/dev/shm" + Base::ShareMEMBuffer::systemName(name.c_str());
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) return true;
    return false;
}

}  // namespace

void WorkerSession::unlinkWhenAttached() {
    std::vector<std::shared_ptr<Session>> waiting;
    {
        Base::LockGuard g(sessionsLock_);
        for (const auto& w : sessions_)
            if (std::shared_ptr<Session> s = w.lock())
                if (!s->unlinked.load()) waiting.push_back(std::move(s));
    }
    for (const std::shared_ptr<Session>& s : waiting) {
        // Once the worker has the segment mapped the name serves nothing, and a name left behind
        // (this process ending without unInit) would keep the segment's memory. A worker that has
        // not mapped it by the end of its allowance gets no more time for it.
        const pid_t pid = s->pid.load();
        const bool attached = pid > 0 && !s->reaped.load() && mapsSegment(pid, s->name);
        if ((attached || s->dead.load() || Clock::now() >= s->allowanceEnd) && !s->unlinked.exchange(true))
            Base::ShareMEMBuffer::unlink(s->name.c_str());
    }
}

void WorkerSession::onWorkerExit(pid_t pid, int status) {
    std::shared_ptr<Session> s;
    {
        Base::LockGuard g(sessionsLock_);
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

void WorkerSession::sendPlay(Session& s, Channel& c) {
    PROCESS_MESSAGE m;
    if (c.hasRect) {
        m = makeMessage(c.index, PROCESS_COMMAND_PLAYRECT);
        auto& p = payloadOf<PlayRectPayload>(m);
        p.window = c.window;
        p.rect = RectI32{c.rect.left, c.rect.top, c.rect.right, c.rect.bottom};
        p.rectArgument = c.rectArg;
        p.streamMode = c.streamMode;
        p.stream = c.stream.load();
    } else {
        m = makeMessage(c.index, PROCESS_COMMAND_PLAY);
        auto& p = payloadOf<PlayPayload>(m);
        p.window = c.window;
        p.streamMode = c.streamMode;
        p.stream = c.stream.load();
        player_.copyDecoderFolder(p.decoderFolder, sizeof p.decoderFolder);
    }
    // The stop goes to the worker that has the channel (Player::beginStop).
    if (writeRecord(s, m) == ZR_PLAYER_OK) c.playSession = s.generation;
}

uint32_t WorkerSession::owe(ChannelLink& l, uint64_t generation, int32_t code, ChannelLink::For kind,
                            uint32_t stream) {
    if (++l.lastNumber == 0) l.lastNumber = 1;
    if (l.owed.size() >= ChannelLink::kOwedMax) {
        // The table's memory is bounded: the oldest entry nobody waits for is forgotten, and
        // counts against nobody (its answer is dropped when it comes). Entries of waiting calls
        // are few (kWaiters), so there is always one.
        auto oldest = std::find_if(l.owed.begin(), l.owed.end(), [&](const ChannelLink::Owed& o) {
            for (const ChannelLink::Waiter& w : l.waiters)
                if (w.number == o.number) return false;
            return true;
        });
        if (oldest != l.owed.end()) {
            const uint64_t n = ++owedForgotten_;
            if ((n & (n - 1)) == 0)
                Base::logerror("ViewerKit: more than %d answers owed on one channel; the oldest is forgotten "
                               "(%llu so far)\r\n",
                               int(ChannelLink::kOwedMax), static_cast<unsigned long long>(n));
            l.owed.erase(oldest);
        }
    }
    try {
        l.owed.push_back(ChannelLink::Owed{l.lastNumber, code, ChannelLink::kNotWritten, 0, generation, kind, stream});
    } catch (...) {
        // Out of memory: the command goes unowed; its answer is dropped when it comes.
    }
    return l.lastNumber;
}

bool WorkerSession::settle(ChannelLink& l, uint64_t generation, uint32_t number, int32_t code,
                           ChannelLink::Owed* out) {
    for (auto it = l.owed.begin(); it != l.owed.end(); ++it) {
        if (it->number != number || it->code != code || it->generation != generation) continue;
        if (out) *out = *it;
        l.owed.erase(it);
        return true;
    }
    return false;
}

void WorkerSession::placeOwed(ChannelLink& l, uint64_t generation, uint32_t number, uint64_t position) {
    // Its answer may have come already: then nothing is owed any more.
    for (ChannelLink::Owed& o : l.owed)
        if (o.number == number && o.generation == generation) {
            o.position = position;
            return;
        }
}

void WorkerSession::forget(ChannelLink& l, uint64_t generation, bool ofIt) {
    l.owed.erase(std::remove_if(l.owed.begin(), l.owed.end(),
                                [&](const ChannelLink::Owed& o) { return (o.generation == generation) == ofIt; }),
                 l.owed.end());
}

void WorkerSession::dropAnswer(const PROCESS_MESSAGE& m, const char* why) {
    const uint64_t n = ++answersDropped_;
    if ((n & (n - 1)) == 0)
        Base::logerror("ViewerKit: an answer of the worker was dropped (%s): command %d of channel %d, number %u; "
                       "%llu so far\r\n",
                       why, m.code, m.channel, commandNumber(m), static_cast<unsigned long long>(n));
}

int WorkerSession::sendOwed(Session& s, Channel& c, PROCESS_MESSAGE m, ChannelLink::For kind, uint32_t stream) {
    ChannelLink& l = links_[c.index];
    uint32_t number;
    {
        Base::LockGuard g(l.answerLock);
        number = owe(l, s.generation, m.code, kind, stream);
    }
    setCommandNumber(m, number);
    uint64_t position = 0;
    const int rc = writeRecord(s, m, TimePoint::max(), nullptr, &position);
    Base::LockGuard g(l.answerLock);
    if (rc == ZR_PLAYER_OK)
        placeOwed(l, s.generation, number, position);
    else
        settle(l, s.generation, number, m.code);
    return rc;
}

int WorkerSession::sendBarrier(Session& s, Channel& c, bool render) {
    return sendOwed(s, c, barrierRecord(c.index, render), ChannelLink::For::Nobody);
}

int WorkerSession::sendBufferSize(Session& s, Channel& c, uint32_t size) {
    PROCESS_MESSAGE m = makeMessage(c.index, PROCESS_COMMAND_SETBUFFERSIZE);
    payloadOf<BufferSizePayload>(m).first = size;
    const int rc = sendOwed(s, c, m, ChannelLink::For::BufferSize, c.stream.load());
    if (rc != ZR_PLAYER_OK)
        Base::logerror("ViewerKit: the buffer size of channel %d could not be sent to the worker (%d)\r\n", c.index,
                       rc);
    return rc;
}

void WorkerSession::replay(Session& s) {
    for (int i = 0; i < kChannelCount; ++i) {
        Channel* c = &player_.channelAt(i);
        ChannelLink& l = links_[i];
        {
            // Nothing owed by an earlier worker will come. A call still waiting on it fails with it.
            Base::LockGuard g(l.answerLock);
            forget(l, s.generation, false);
        }
        Base::LockGuard st(c->state);
        if (!c->playing) continue;
        sendPlay(s, *c);
        player_.queueNotice(c->index, c->stream.load(), Player::NoticeKind::Message, ZR_PLAYER_MESSAGE_WORKER_RESTARTED, nullptr);
        sendBarrier(s, *c, c->render);
        // The worker runs these behind the play command, once the channel's graph exists.
        if (c->bufferSizeSet && c->bufferSize) sendBufferSize(s, *c, c->bufferSize);
        if (c->soundSet) {
            PROCESS_MESSAGE m = makeMessage(c->index, PROCESS_COMMAND_ENABLESOUND);
            payloadOf<FlagPayload>(m).on = c->sound ? 1 : 0;
            sendOwed(s, *c, m, ChannelLink::For::Nobody);
        }
        if (!c->header.empty())
            sendBlock(s, c->index, PROCESS_COMMAND_INPUTDATA, c->header.data(), uint32_t(c->header.size()), false);
    }
}

// ---- The link --------------------------------------------------------------------------------

int WorkerSession::writeRecord(Session& s, const PROCESS_MESSAGE& m, TimePoint limit, bool* full,
                               uint64_t* position) {
    const auto deadline = std::min(limit, Clock::now() + std::chrono::milliseconds(writeMs_.load()));
    PROCESS_MESSAGE copy = m;
    for (;;) {
        if (s.dead.load()) return ZR_PLAYER_E_LINK;
        if (s.link->write(&copy, int(sizeof copy), position) != 0) return ZR_PLAYER_OK;
        if (s.link->broken()) {
            breakLink(s, kForgedIndex);
            return ZR_PLAYER_E_LINK;
        }
        if (Clock::now() >= deadline) {
            if (full) *full = true;
            Base::logerror("ViewerKit: the worker's ring stayed full; command %d of channel %d not sent\r\n",
                           m.code, m.channel);
            return ZR_PLAYER_E_LINK;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int WorkerSession::sendBlock(Session& s, int channel, int32_t code, const void* data, uint32_t length,
                      bool withLength) {
    Base::IMallcFreeMemObjcPtr* alloc = s.link->getMallckFreeObjcPtr();
    unsigned got = 0;
    void* block = alloc ? alloc->malloc(length, got) : nullptr;
    if (!block) {
        if (s.link->broken()) {
            breakLink(s, kForgedIndex);
            return ZR_PLAYER_E_LINK;
        }
        // From now on the worker must give blocks back (watchLiveness).
        s.blocksRefused.fetch_add(1, std::memory_order_relaxed);
        int64_t none = 0;
        s.areaFullSince.compare_exchange_strong(none, steadyMs());
        return ZR_PLAYER_E_DATA_FULL;
    }
    // Each allocation served is a step of the worker's while the area is exhausted (a block it
    // gave back); the exhaustion is over once an allocation finds room to spare.
    s.blocksServed.fetch_add(1, std::memory_order_relaxed);
    if (s.areaFullSince.load(std::memory_order_relaxed) != 0 && s.link->bytesInUse() + length <= s.link->splitOffset())
        s.areaFullSince.store(0);
    std::memcpy(block, data, length);
    PROCESS_MESSAGE m = makeMessage(channel, code);
    auto& p = payloadOf<PointerPayload>(m);
    p.address = s.link->toAddress(block);
    if (withLength || code == PROCESS_COMMAND_INPUTDATA) p.length = int32_t(length);  // bounds the media record
    const int rc = writeRecord(s, m);
    if (rc != ZR_PLAYER_OK) {
        if (code == PROCESS_COMMAND_SETDECRYPTKEY) std::memset(block, 0, length);
        alloc->free(block);
    }
    return rc;
}

void WorkerSession::onReceive(Session* s, void* data, int length) {
    Base::ShareMEMBuffer* link = s->linkView.load(std::memory_order_acquire);
    if (!link) return;
    // The worker has attached: the segment's name goes now, so that nothing is left in /dev/shm
    // even when this process ends without unInit (the mappings stay valid on both sides).
    if (!s->unlinked.exchange(true)) Base::ShareMEMBuffer::unlink(s->name.c_str());
    // A lost worker's records still in the ring come after its loss was told: nobody waits for
    // its answers any more, and its notices went with it (markDead).
    if (s->dead.load()) return;
    if (!s->heard.load(std::memory_order_relaxed) && !s->heard.exchange(true)) {
        // The start-up allowance is over: waits that took it now keep to their own deadlines.
        wakeWaiters();
    }
    WorkerRecord r;
    const WorkerRecord::Kind kind = readWorkerRecord(data, length, kChannelCount, link, r);
    if (link->broken()) {
        breakLink(*s, kForgedIndex);
        return;
    }
    // A notice belongs to the stream it names: one for a channel that plays none, or another
    // stream than the one it plays now, is dropped (sent before a stop, or a forged number).
    if ((kind == WorkerRecord::InputError || kind == WorkerRecord::StopPlay || kind == WorkerRecord::EncryptNotice) &&
        (r.stream == 0 || r.stream != player_.channelAt(r.channel).stream.load())) {
        std::memset(&r.info, 0, sizeof r.info);
        return;
    }
    switch (kind) {
    case WorkerRecord::Ignored:
        return;
    case WorkerRecord::Heartbeat: {
        // Keeps an idle or paused channel's worker from ending: any command resets its count.
        // One try: the receive thread never waits for the ring.
        PROCESS_MESSAGE reply = makeMessage(r.channel, PROCESS_COMMAND_CHECKCHANNEL);
        if (link->write(&reply, int(sizeof reply)) != 0)
            ++heartbeatsAnswered_;
        else if (link->broken())
            breakLink(*s, kForgedIndex);
        return;
    }
    case WorkerRecord::InputError:
        player_.channelAt(r.channel).keepError(r.stream, r.result);
        return;
    case WorkerRecord::StopPlay:
        player_.queueNotice(r.channel, r.stream, Player::NoticeKind::Message, r.message, nullptr, s->generation);
        return;
    case WorkerRecord::EncryptNotice:
        player_.beforeWorkerKeyRequestQueued(r.channel);
        player_.queueNotice(r.channel, r.stream, Player::NoticeKind::Decryption, 0, &r.info, s->generation);
        std::memset(&r.info, 0, sizeof r.info);
        return;
    case WorkerRecord::Answer:
        break;
    }
    Channel& c = player_.channelAt(r.channel);
    ChannelLink& l = links_[r.channel];
    const PROCESS_MESSAGE& m = r.record;
    const char* dropped = nullptr;
    {
        Base::LockGuard g(l.answerLock);
        ChannelLink::Owed owed;
        if (!settle(l, s->generation, commandNumber(m), m.code, &owed)) {
            dropped = "no command of that number is owed an answer";
            answersNotOwed_.fetch_add(1, std::memory_order_relaxed);
        } else if (owed.kind == ChannelLink::For::Call) {
            // To the call that waits for this number, whatever other calls came in between.
            ChannelLink::Waiter* to = nullptr;
            for (ChannelLink::Waiter& w : l.waiters)
                if (w.number == owed.number && !w.answered) to = &w;
            if (to) {
                to->answer = m;
                to->answered = true;
                l.answerCv.notify_all();
            } else {
                dropped = "its call's deadline passed";
            }
        } else if (owed.kind == ChannelLink::For::BufferSize && m.result != 0) {
            const int rc = isWorkerResult(m.result) ? m.result : ZR_PLAYER_E_LINK;
            Base::logerror("ViewerKit: the worker refused the buffer size of channel %d with %d\r\n", m.channel,
                           int(m.result));
            // For the stream it was sent for: a refusal that comes after a stop belongs to no stream.
            c.keepError(owed.stream, rc);
        }
    }
    if (dropped) dropAnswer(m, dropped);
}

namespace {

// Waits on cv (g held) until pred holds or the call's deadline passes; a worker that has written
// nothing yet may take until the end of its start-up allowance instead, when that is later. True
// when pred holds. pred runs only with g held, which holds the lock pred needs (the analysis
// cannot see through the generic g).
template <class Pred>
bool awaitWorker(Base::UniqueLock& g, std::condition_variable& cv, const Session& s, Clock::time_point deadline,
                 Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        // Woken also when the worker is first heard from (wakeWaiters): the wait then keeps to
        // the call's own deadline from that moment on.
        const bool heard = s.heard.load();
        const auto until = heard ? deadline : std::max(deadline, s.allowanceEnd);
        cv.wait_until(g.native(), until, [&]() NO_THREAD_SAFETY_ANALYSIS { return pred() || s.heard.load() != heard; });
        if (pred()) return true;
        if (s.heard.load() == heard && Clock::now() >= until) return false;
    }
}

}  // namespace

WorkerSession::Deadline WorkerSession::deadlineFromNow(bool stop) {
    Deadline d;
    d.at = Clock::now() + std::chrono::milliseconds(stop ? stopMs_.load() : answerMs_.load());
    return d;
}

namespace {

// A call whose deadline passed: the caller learns it (E_TIMEOUT); the worker is judged by its
// progress elsewhere (watchLiveness), not by one call.
int missedDeadline(const char* what, const PROCESS_MESSAGE& m) {
    Base::logerror("ViewerKit: a call missed its deadline: %s (command %d of channel %d)\r\n", what, m.code,
                   m.channel);
    return ZR_PLAYER_E_TIMEOUT;
}

}  // namespace

WorkerSession::Pending WorkerSession::sendCommand(Channel& c, PROCESS_MESSAGE& m, const Deadline& call) {
    ChannelLink& l = links_[c.index];
    Pending p;
    p.session = ensureSession(&p.rc);
    if (!p.session) return p;
    Session& s = *p.session;
    const TimePoint deadline = call.at;
    uint32_t number;
    {
        // The call waits for its own answer only: what the channel's earlier commands need first
        // (the play command, the buffer size) the worker runs first. Its slot is its own until it
        // has its answer or gives up.
        Base::UniqueLock g(l.answerLock);
        auto freeSlot = [&]() REQUIRES(l.answerLock) {
            for (int i = 0; i < ChannelLink::kWaiters; ++i)
                if (l.waiters[i].number == 0) return i;
            return -1;
        };
        while ((p.slot = freeSlot()) < 0) {
            if (s.dead.load()) {
                p.rc = ZR_PLAYER_E_LINK;
                return p;
            }
            if (l.answerCv.wait_until(g.native(), deadline) == std::cv_status::timeout && freeSlot() < 0) {
                p.rc = missedDeadline("every answer slot of the channel stayed taken", m);
                return p;
            }
        }
        number = owe(l, s.generation, m.code, ChannelLink::For::Call, 0);
        l.waiters[p.slot].number = number;
        l.waiters[p.slot].answered = false;
    }
    setCommandNumber(m, number);
    bool full = false;
    uint64_t position = 0;
    p.rc = writeRecord(s, m, deadline, &full, &position);
    if (p.rc == ZR_PLAYER_OK) {
        // Owed from when the worker takes it, however long it waits in the ring behind records.
        Base::LockGuard g(l.answerLock);
        placeOwed(l, s.generation, number, position);
        p.sent = true;
        return p;
    }
    {
        Base::LockGuard g(l.answerLock);
        settle(l, s.generation, number, m.code);
        l.waiters[p.slot] = ChannelLink::Waiter{};
        p.slot = -1;
        l.answerCv.notify_all();
    }
    // A ring that stayed full to the deadline: the worker read nothing all that time.
    if (full && Clock::now() >= deadline) p.rc = missedDeadline("the worker's ring stayed full", m);
    return p;
}

int WorkerSession::awaitAnswer(Channel& c, PROCESS_MESSAGE& m, const Deadline& call, Pending& p) {
    ChannelLink& l = links_[c.index];
    Session& s = *p.session;
    Base::UniqueLock g(l.answerLock);
    ChannelLink::Waiter& w = l.waiters[p.slot];
    auto answered = [&]() REQUIRES(l.answerLock) { return w.answered || s.dead.load(); };
    const bool done = awaitWorker(g, l.answerCv, s, call.at, answered);
    int rc;
    bool late = false;
    if (w.answered) {
        m = w.answer;
        rc = m.result;
        if (!isWorkerResult(rc)) {
            Base::logerror("ViewerKit: the worker answered command %d of channel %d with %d\r\n", m.code,
                           m.channel, int(rc));
            rc = ZR_PLAYER_E_LINK;
        }
    } else if (!done) {
        late = true;  // its answer stays owed: it comes to nobody
        rc = ZR_PLAYER_E_TIMEOUT;
    } else {
        rc = ZR_PLAYER_E_LINK;
    }
    // The slot goes back; a call that waits for one may take it now.
    w = ChannelLink::Waiter{};
    p.slot = -1;
    l.answerCv.notify_all();
    g.unlock();
    if (late) return missedDeadline(m.code == PROCESS_COMMAND_STOP ? "no answer to the stop" : "no answer", m);
    return rc;
}

int WorkerSession::transact(Channel& c, PROCESS_MESSAGE& m, Deadline& call) {
    Pending p = sendCommand(c, m, call);
    if (!p.sent) return p.rc;
    return awaitAnswer(c, m, call, p);
}

int64_t WorkerSession::oldestTakenMs(uint64_t generation, uint64_t read, int64_t now) {
    int64_t oldest = 0;
    for (ChannelLink& l : links_) {
        Base::LockGuard g(l.answerLock);
        // The table keeps the order the channel's commands were numbered in, which is the order
        // they went into the ring (each is written under the channel's command lock, or by the
        // replay under its state lock): the worker takes them in that order, so the taken ones
        // come first and the look stops at the first that waits. An entry once found taken stays
        // taken, whatever the worker's read position says later (it is the peer's word).
        for (ChannelLink::Owed& o : l.owed) {
            if (o.generation != generation) continue;
            if (o.takenMs == 0) {
                if (o.position == ChannelLink::kNotWritten || o.position >= read) break;
                o.takenMs = now;
            }
            if (oldest == 0 || o.takenMs < oldest) oldest = o.takenMs;
        }
    }
    return oldest;
}

void WorkerSession::watchLiveness() {
    const int64_t now = steadyMs();
    if (now - lastWatchMs_ < kWatchPeriodMs) return;
    lastWatchMs_ = now;
    // Not through linkLock_: its holders wait for this thread (a worker's start or end).
    std::vector<std::shared_ptr<Session>> alive;
    {
        Base::LockGuard g(sessionsLock_);
        for (const auto& weak : sessions_)
            if (std::shared_ptr<Session> s = weak.lock())
                if (!s->dead.load() && s->linkView.load(std::memory_order_acquire)) alive.push_back(std::move(s));
    }
    for (const std::shared_ptr<Session>& s : alive) watch(*s, now);
}

void WorkerSession::watch(Session& s, int64_t now) {
    Base::ShareMEMBuffer* link = s.linkView.load(std::memory_order_acquire);
    Session::Watch& w = s.watch;
    const Base::ShareMEMBuffer::PeerProgress p = link->peerProgress();
    const Session::Watch::Look look{now, p.ownRingRead, p.ownRingWritten,
                                    s.blocksServed.load(std::memory_order_relaxed),
                                    s.blocksRefused.load(std::memory_order_relaxed)};
    w.looks[w.count++ % Session::Watch::kLooks] = look;
    // Records wait in the ring since the first look of a run of looks that each found some.
    if (look.read >= look.written)
        w.waitingSince = 0;
    else if (w.waitingSince == 0)
        w.waitingSince = now;
    // The commands it has taken since the last look are owed from this look on.
    const int64_t owedSince = oldestTakenMs(s.generation, look.read, now);
    // A worker that has written nothing yet is not ended before its start-up allowance is over.
    if (!s.heard.load() && Clock::now() < s.allowanceEnd) return;
    const int64_t window = livenessMs_.load();
    // The look a window ago (the newest one at least a window old), if one is kept.
    const Session::Watch::Look* then = nullptr;
    const uint64_t kept = std::min<uint64_t>(w.count, Session::Watch::kLooks);
    for (uint64_t back = 1; back <= kept; ++back) {
        const Session::Watch::Look& l = w.looks[(w.count - back) % Session::Watch::kLooks];
        if (now - l.ms >= window) {
            then = &l;
            break;
        }
    }
    // Each wait is judged by the progress it needs over the last window: the oldest answer owed,
    // records read while records waited all along, allocations served while the area stayed
    // exhausted. Fewer than kMinSteps steps (or fewer than there were to make) is no progress.
    auto tooFew = [](uint64_t steps, uint64_t needed) { return steps < std::min<uint64_t>(kMinSteps, needed); };
    const bool owedMissing = owedSince != 0 && now - owedSince >= window;
    const bool ringStuck = then && w.waitingSince != 0 && now - w.waitingSince >= window &&
                           tooFew(look.read - then->read, then->written - then->read);
    const int64_t fullSince = s.areaFullSince.load();
    const bool areaStuck = then && fullSince != 0 && now - fullSince >= window &&
                           tooFew(look.served - then->served, look.refused - then->refused);
    const char* what = owedMissing ? "an answer it owes is missing"
                       : ringStuck ? "it read too few of the records waiting in its ring"
                       : areaStuck ? "the data area stayed exhausted and too few allocations got a block"
                                   : nullptr;
    if (!what) return;
    char why[160];
    std::snprintf(why, sizeof why, "for %lld ms %s", static_cast<long long>(window), what);
    breakLink(s, why);
}

void WorkerSession::wakeWaiters() {
    for (ChannelLink& l : links_) {
        Base::LockGuard g(l.answerLock);
        l.answerCv.notify_all();
    }
}

// ---- For tests -------------------------------------------------------------------------------

void WorkerSession::setTimeoutsForTests(int answerMs, int stopMs, int writeMs) {
    answerMs_ = answerMs > 0 ? answerMs : int(kAnswerMs);
    stopMs_ = stopMs > 0 ? stopMs : int(kStopMs);
    writeMs_ = writeMs > 0 ? writeMs : int(kWriteMs);
}

void WorkerSession::setStartAllowanceForTests(int ms) { startMs_ = ms > 0 ? ms : int(kStartMs); }

void WorkerSession::setLivenessWindowForTests(int ms) { livenessMs_ = ms > 0 ? ms : int(kLivenessMs); }

pid_t WorkerSession::workerPid() {
    std::shared_ptr<Session> s = currentSession();
    return s ? s->pid.load() : -1;
}

int WorkerSession::workersStarted() { return workersStarted_.load(); }

int WorkerSession::heartbeatsAnswered() { return heartbeatsAnswered_.load(); }

int64_t WorkerSession::answersNotOwed() { return answersNotOwed_.load(); }

int64_t WorkerSession::dataBytesInUse() {
    std::shared_ptr<Session> s = currentSession();
    if (!s) return -1;
    const uint64_t used = s->link->bytesInUse();
    if (s->link->broken()) {
        breakLink(*s, kForgedIndex);
        return -1;
    }
    return int64_t(used);
}

}  // namespace ViewerKit
}  // namespace Ostrel
