/*
 * Creates, shares and tears down the stream sessions of a client-side manager and of a relay
 * service. Both build on ZRS_SesseionManagerInternal, which owns scheduler, I/O workers and
 * listener and keeps, under lock_, a map of live sessions by key and a list of released ones that
 * a periodic cleanup closes. A client call binds an in-process connection to a ZRS_Session handle,
 * while a service call attaches a source and a target to the session of a URL. Attaching happens
 * under lock_; flushing reports and closing sessions happen after it is let go.
 */
#include <cstdio>

#include "Base/AppVersion.h"
#include "Base/Log.h"
#include "Base/Singleton.h"

#include "FramingCache.h"
#include "Listener.h"
#include "ManagerCore.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Netbandwidth.h"
#include "Network/NetworkSystem.h"
#include "Timings.h"
#include "ZRS/ZRS_Service.h"
#include "ZRS/ZRS_Session.h"

namespace Ostrel {
namespace ZRS {

namespace {
const char* const kVirtualSessionId = "ZRS_VirtualConnectionSessionId";

class OwnTask : public ZRS_Task {
public:
    using ZRS_Task::ZRS_Task;
    // Unregisters here, while the derived object still stands, instead of leaving it to the base
    // destructor.
    ~OwnTask() override { unregisterTasks(); }
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Manager core

ZRS_SesseionManagerInternal::ZRS_SesseionManagerInternal(const std::string& n,
                                                         const Network::IOWorker::ThreadNum& io,
                                                         bool bandwidthEnabled) {
    name = n;
    // The scheduler and the I/O workers must exist before the listener and ownTask_, which are
    // built from them.
    taskManager = std::make_shared<ZRS_TASKManager>(Network::IOWorker::ThreadNum(1, 4, 8).getNum());
    // Client managers pass false and the service passes true; a disabled limiter grants every
    // request.
    bandwidth = std::make_shared<ZRS_Netbandwidth>(bandwidthEnabled);
    ioWorker = std::make_shared<Network::IOWorker>(io);
    listener = std::make_shared<ZRS_ListenerManager>(*ioWorker, taskManager);
    ownTask_.reset(new OwnTask(taskManager));
}

ZRS_SesseionManagerInternal::~ZRS_SesseionManagerInternal() {
    // Sessions are closed while the listener, workers and scheduler still exist. The members then
    // go in the reverse of their construction order, users before what they use.
    stop();
    ownTask_.reset();
    listener.reset();
    ioWorker.reset();
    bandwidth.reset();
    taskManager.reset();
}

bool ZRS_SesseionManagerInternal::start(uint16_t port) {
    Network::NetworkSystem::init();
    bool ok = listener->start(name, Network::NetAddr(port));
    if (!ok) Base::logwarn("%s: cannot listen on port %u", name.c_str(), unsigned(port));
    // Scheduled even when listening failed: init ignores that result, and its released sessions
    // still have to be closed.
    ownTask_->postTask([this] { cleanup(); }, timings().cleanupPeriodMs.load());
    return ok;
}

int ZRS_SesseionManagerInternal::listenPort() const { return listener ? listener->port() : 0; }

// Runs once per period by posting itself again. The released list is swapped out under the lock
// and closed outside it, because closing a user session can wait for a status report still being
// handed over, and lock_ would block every creatSession meanwhile.
void ZRS_SesseionManagerInternal::cleanup() {
    std::list<std::shared_ptr<ZRS_StreamSession>> local;
    {
        Base::LockGuard g(lock_);
        local.swap(released_);
    }
    ownTask_->postTask([this] { cleanup(); }, timings().cleanupPeriodMs.load());
    // A released session is closed before it is dropped: closing gives up the session's hold on
    // the handle it gave out, so a handle the caller drops later takes the session with it.
    for (auto& s : local) s->close();
    local.clear();  // destroys the released sessions whose last reference this was
}

// Moves a session from the map to the released list, where cleanup or stop closes it. The pointer
// is compared because the key may have been taken again: if session A was destroyed and B created
// under the same key, a second destroy of A finds B and leaves it alone.
void ZRS_SesseionManagerInternal::releaseStreamSession(const std::string& key, const std::string&,
                                                       ZRS_IStreamSession* session) {
    Base::LockGuard g(lock_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || static_cast<ZRS_IStreamSession*>(it->second.get()) != session)
        return;
    released_.push_back(it->second);
    sessions_.erase(it);
}

// Shuts down from the outside in: listener, periodic cleanup, sessions, then the scheduler and the
// limiter's timer. A repeated call, such as the one from the destructors, finds both containers
// empty. The I/O workers are left as they are, and restart uses them again.
bool ZRS_SesseionManagerInternal::stop() {
    if (listener) listener->stop();
    if (ownTask_) ownTask_->unregisterTasks();
    std::map<std::string, std::shared_ptr<ZRS_StreamSession>> sessions;
    std::list<std::shared_ptr<ZRS_StreamSession>> released;
    {
        Base::LockGuard g(lock_);
        sessions.swap(sessions_);
        released.swap(released_);
        // Set in the same locked step that empties the map. A concurrent creatSession has either
        // stored its session before the swap, so it is closed below, or sees the flag and answers
        // -204.
        stopped_ = true;
    }
    // Every stream session is closed, so that none of its links outlives the manager.
    for (auto& s : sessions) s.second->close();
    for (auto& s : released) s->close();
    sessions.clear();
    released.clear();
    // Stopped only after the closes above, which may still need the scheduler their sessions were
    // built with.
    if (taskManager) taskManager->stop();
    if (bandwidth) bandwidth->stop();
    return true;
}

bool ZRS_SesseionManagerInternal::restart() {
    {
        Base::LockGuard g(lock_);
        // A running core is left untouched. ZRS_Service::start calls this each time and ignores
        // the answer, so a first start keeps the objects made by the constructor.
        if (!stopped_) return false;
    }
    // Every stream session and link of the last run was closed by stop, and nothing runs on
    // the stopped scheduler any more: the objects bound to it are replaced as a whole.
    ownTask_.reset();
    std::shared_ptr<ZRS_ListenerManager> oldListener;
    auto tm = std::make_shared<ZRS_TASKManager>(Network::IOWorker::ThreadNum(1, 4, 8).getNum());
    auto newListener = std::make_shared<ZRS_ListenerManager>(*ioWorker, tm);
    {
        // Exchanged under lock_ because creatSession reads taskManager and stopped_ under it; a
        // new session therefore sees either the stopped state or the complete new set.
        Base::LockGuard g(lock_);
        oldListener.swap(listener);
        listener = newListener;
        taskManager = tm;
        ownTask_.reset(new OwnTask(taskManager));
        stopped_ = false;
    }
    // The old listener is destroyed with lock_ free.
    oldListener.reset();
    // The limiter is the same object as before the stop; only its timer has to run again.
    if (bandwidth) bandwidth->start();
    return true;
}

void ZRS_SesseionManagerInternal::getStreamSessionInfo(Kel::Protocol::ZRSStreamStatusNotify& out) {
    Base::LockGuard g(lock_);
    for (auto& s : sessions_) {
        Kel::Protocol::ZRSStreamStatusInfo info;
        // Sessions whose statusRecord returns false are left out. Records are appended, so
        // whatever out already holds stays.
        if (s.second->statusRecord(info)) out.add_infos()->CopyFrom(info);
    }
}

// ---------------------------------------------------------------------------------------------
// Session state

class ZRS_Session::sessionInternal {
public:
    // Virtual because ZRS_Session deletes the derived state object through this base pointer.
    virtual ~sessionInternal() = default;
    virtual void detach() {}

    // Taken alone, or under the manager's lock while a new session is bound (the order is
    // written in ManagerCore.h).
    Base::AnnotatedMutex lock;
    std::shared_ptr<ZRS_IConnection> virtualConnection GUARDED_BY(lock);
    // Closes a reference cycle: the handle's state holds the stream session, and the stream
    // session holds the handle in session_. ZRS_UserStreamSession::close breaks it by dropping
    // session_; without a close neither would be freed.
    std::shared_ptr<ZRS_StreamSession> streamSession GUARDED_BY(lock);
    // The key under which the manager stored the stream session; destorySession needs it to find
    // the map entry.
    std::string key GUARDED_BY(lock);
    SessionInfo info GUARDED_BY(lock);

    // The in-process end, for the calls made per record: set once, when the session is first
    // handed out, and kept (held by virtualConnection) until the session goes, so it is read
    // without the lock.
    std::atomic<ZRS_VirtualConnection*> fastVc{nullptr};

    // Copies the pointer under the lock, so the caller works on the object with the lock free and
    // the object stays alive meanwhile. Null until creatSession has bound the handle; ss() works
    // the same way.
    std::shared_ptr<ZRS_VirtualConnection> vc() {
        Base::LockGuard g(lock);
        return std::dynamic_pointer_cast<ZRS_VirtualConnection>(virtualConnection);
    }
    std::shared_ptr<ZRS_StreamSession> ss() {
        Base::LockGuard g(lock);
        return streamSession;
    }
};

namespace {
class SessionInternalObject : public ZRS_Session::sessionInternal {
public:
    ~SessionInternalObject() override {
        // Called before the lock is taken, since vc() and ss() take the same lock themselves.
        detach();
        Base::LockGuard g(lock);
        // Cleared before virtualConnection lets go of the object this raw pointer refers to.
        fastVc.store(nullptr);
        virtualConnection.reset();
        streamSession.reset();
    }
    // Takes the caller's callbacks away first and then closes the stream session. Both pointers
    // stay set, so this can run twice: from destorySession and again when the handle is destroyed.
    void detach() override {
        if (auto v = vc()) {
            v->setCommandCallback(ZRSCommandCallback());
            v->setStreamCallback(ZRSStreamCallback());
        }
        if (auto s = ss()) s->close();
    }
};
}  // namespace

ZRS_Session::ZRS_Session() : m_internal(new SessionInternalObject) {}

ZRS_Session::~ZRS_Session() {
    delete m_internal;
    m_internal = nullptr;
}

ZRS_Session& ZRS_Session::operator=(const ZRS_Session& other) {
    // A handle copies the pointer to its state alone; nothing in the system assigns handles.
    m_internal = other.m_internal;
    return *this;
}

void ZRS_Session::setStatusCallback(const ZRSStatusCallback& callback) {
    if (!m_internal) return;
    // Status reports come from user stream sessions, so a handle that is not bound yet, or is
    // bound to another kind of session, ignores the callback.
    auto s = std::dynamic_pointer_cast<ZRS_UserStreamSession>(m_internal->ss());
    if (s) s->setStatusCallback(callback);
}

void ZRS_Session::setStreamCallback(const ZRSStreamCallback& callback) {
    if (!m_internal) return;
    if (auto v = m_internal->vc()) v->setStreamCallback(callback);
}

void ZRS_Session::setCommandCallback(const ZRSCommandCallback& callback) {
    if (!m_internal) return;
    if (auto v = m_internal->vc()) v->setCommandCallback(callback);
}

bool ZRS_Session::sendCommand(ZRS_CustomProtocol_CMD cmd, const char* body, int length) {
    if (!m_internal) return false;
    // The acquire load pairs with the release store in creatSession: a non-null pointer means the
    // connection behind it is fully built. Null before binding, and the call then returns false.
    ZRS_VirtualConnection* v = m_internal->fastVc.load(std::memory_order_acquire);
    return v ? v->sendCommand(cmd, body, length) : false;
}

bool ZRS_Session::sendMedia(const Base::MediaPackage* package) {
    if (!m_internal) return false;
    ZRS_VirtualConnection* v = m_internal->fastVc.load(std::memory_order_acquire);
    return v ? v->sendMedia(package) : false;
}

// Returns the info of the first creatSession call that succeeded for this handle; later calls that
// share the handle do not change it.
SessionInfo ZRS_Session::getSessionInfo() {
    if (!m_internal) return SessionInfo();
    Base::LockGuard g(m_internal->lock);
    return m_internal->info;
}

// Closes one link rather than the whole session and returns how many connections remain. The
// result is 0 as well when the handle has no stream session.
int ZRS_Session::closeSession(const std::string& linkSessionId) {
    if (!m_internal) return 0;
    auto s = m_internal->ss();
    if (!s) return 0;
    s->closeLink(linkSessionId);
    return s->connectionSize();
}

int ZRS_Session::getConnctionSize() {
    if (!m_internal) return 0;
    auto s = m_internal->ss();
    return s ? s->connectionSize() : 0;
}

// ---------------------------------------------------------------------------------------------
// User stream session

ZRS_UserStreamSession::ZRS_UserStreamSession(ZRS_ISessionManager* manager, const std::string& key,
                                             const std::string& url, int streamType)
    : ZRS_StreamSession(manager, key, url, streamType),
      session_(new ZRS_Session),
      sessionRaw_(session_.get()),
      fifo_(manager->taskManager) {}

// Closed in this destructor because in the base destructor this override, with its callback
// removal and its waiting, can no longer be reached.
ZRS_UserStreamSession::~ZRS_UserStreamSession() { close(); }

// Empty once close has run, which is why creatSession tests the result before it binds anything.
Base::shared_ptr<ZRS_Session> ZRS_UserStreamSession::session() {
    Base::LockGuard g(sessionLock_);
    return session_;
}

void ZRS_UserStreamSession::setStatusCallback(const ZRSStatusCallback& cb) {
    // An empty callback is passed on as null; wrapped in the lambda it would count as a callback
    // that is set.
    if (cb)
        fifo_.setCallback([cb](ZRS_Session* s, const std::string& id, ZRSConnectionStatus st,
                               const std::string& text) { cb(s, id, st, text); });
    else
        fifo_.setCallback(nullptr);
}

void ZRS_UserStreamSession::report(const std::string& id, ZRSConnectionStatus status,
                                   const std::string& text) {
    {
        // One entry for each report in progress. A thread that reports again from inside push is
        // listed twice, and each call erases a single entry, so the outer call stays visible to a
        // waiting close.
        Base::LockGuard g(postingLock_);
        posting_.push_back(std::this_thread::get_id());
    }
    // Runs without postingLock_, so a close made meanwhile can take that lock. The raw pointer is
    // used because session_ may already have been dropped.
    fifo_.push(sessionRaw_, id, status, text);
    // Notified under the lock: a close waiting for this hand-over may free the session as soon
    // as it sees the entry gone.
    Base::LockGuard g(postingLock_);
    for (auto it = posting_.begin(); it != posting_.end(); ++it)
        if (*it == std::this_thread::get_id()) {
            posting_.erase(it);
            break;
        }
    postingCv_.notify_all();
}

void ZRS_UserStreamSession::close() {
    // The status callback is removed first (waiting for a delivery on another thread), then the
    // links close; a report still being handed over on another thread is waited for. A close
    // made from inside the status callback does not wait for itself.
    fifo_.setCallback(nullptr);
    ZRS_StreamSession::close();
    {
        Base::UniqueLock g(postingLock_);
        const auto self = std::this_thread::get_id();
        // With threads A and B listed, a close on A waits until B has gone; with A alone it passes
        // at once, since waiting for its own entry would never end.
        postingCv_.wait(g.native(), [&]() REQUIRES(postingLock_) {
            for (const auto& id : posting_)
                if (id != self) return false;
            return true;
        });
    }
    // Declared outside the locked block so that the handle, if this was its last reference, is
    // destroyed with sessionLock_ free. Its destructor detaches and comes back into close, which
    // takes that lock again.
    Base::shared_ptr<ZRS_Session> drop;
    {
        Base::LockGuard g(sessionLock_);
        drop = session_;
        session_ = Base::shared_ptr<ZRS_Session>();
    }
}

// ---------------------------------------------------------------------------------------------
// Client session manager

class ZRS_SessionManager::SessionManagerInternal : public ZRS_SesseionManagerInternal {
public:
    SessionManagerInternal(const std::string& name, const Network::IOWorker::ThreadNum& io)
        : ZRS_SesseionManagerInternal(name, io, false) {}
    // Stopped here, while the whole object still stands: no task of a stream session calls
    // into the manager once its destruction has begun.
    ~SessionManagerInternal() override { stop(); }

    KELError creatSession(Base::shared_ptr<ZRS_Session>& session, const SessionInfo& info);

    // Chooses the branch creatSession takes. SourceManager shares one session among the targets of
    // a URL; the other types get a session for each URL and session id. init sets this and
    // bufferSize.
    ZRS_Session::SessionType sessionType = ZRS_Session::TargetManager;
    int bufferSize = 1048576;
};

// Finds or makes the stream session for the key and attaches a new in-process end to it, all under
// lock_, so that two callers with one key cannot create two sessions. The first success binds the
// handle to its connection, session and info; a later one returns the same handle and leaves that
// binding alone.
KELError ZRS_SessionManager::SessionManagerInternal::creatSession(
    Base::shared_ptr<ZRS_Session>& out, const SessionInfo& info) {
    std::shared_ptr<ZRS_StreamSession> stream;
    KELError result(0);
    {
        Base::LockGuard g(lock_);
        if (stopped_) return KELError(-204);
        // The in-process end takes the caller's URL, priority and type but a fixed id. The
        // caller's own id goes to the attach call in info.
        SessionInfo vinfo;
        vinfo.url = info.url;
        vinfo.priority = info.priority;
        vinfo.streamType = info.streamType;
        vinfo.sessionId = kVirtualSessionId;
        auto vc = std::make_shared<ZRS_VirtualConnection>(this, vinfo);
        std::string key;
        if (sessionType != ZRS_Session::SourceManager) {
            // The id is part of the key here: URL "cam/1" with ids "a" and "b" gives "cam/1a" and
            // "cam/1b", two separate sessions.
            key = info.url + info.sessionId;
            auto it = sessions_.find(key);
            if (it == sessions_.end())
                it = sessions_.emplace(key, std::make_shared<ZRS_UserStreamSession>(
                                                this, key, info.url, info.streamType))
                         .first;
            stream = it->second;
            FramingInfo fi;
            fi.maxPackages = 20;
            fi.taskManager = taskManager;
            fi.bandwidth = bandwidth;
            result = stream->attachLocalTarget(fi, info, vc);
        } else {
            // Here the URL alone is the key: ids "a" and "b" on "cam/1" find the same session, so
            // one source serves both.
            key = info.url;
            // Refused before the map is touched, so there is nothing to undo.
            if (info.sessionId.empty()) return KELError(-401, "targetinfo.sessionid NULL");
            auto it = sessions_.find(key);
            if (it == sessions_.end())
                it = sessions_.emplace(key, std::make_shared<ZRS_UserStreamSession>(
                                                this, key, info.url, info.streamType))
                         .first;
            stream = it->second;
            FramingInfo fi;
            // A size of zero or less falls back to 1048576 bytes.
            fi.bufferBytes = bufferSize > 0 ? static_cast<uint32_t>(bufferSize) : 1048576;
            fi.streamKind = static_cast<uint32_t>(info.streamType);
            fi.taskManager = taskManager;
            fi.bandwidth = bandwidth;
            result = stream->attachLocalSource(fi, vc, info);
        }
        // A failed attach takes the session out of the map, whether it was new or found there, so
        // the next call for the key starts afresh. Cleanup closes it later; one that was never
        // bound is also closed below, once lock_ is free.
        if (result.code != 0) {
            auto it = sessions_.find(key);
            if (it != sessions_.end() && it->second == stream) {
                released_.push_back(it->second);
                sessions_.erase(it);
            }
        } else {
            // The static cast holds because this class puts only user stream sessions into the
            // map.
            auto user = std::static_pointer_cast<ZRS_UserStreamSession>(stream);
            out = user->session();
            if (!user->bound && out) {
                vc->setOwnerSession(out.get());
                ZRS_Session::sessionInternal* st = out->internal();
                Base::LockGuard sg(st->lock);
                st->virtualConnection = vc;
                // Stored after virtualConnection, which keeps the object alive, and with release
                // order for the lock-free reads in sendCommand and sendMedia.
                st->fastVc.store(vc.get(), std::memory_order_release);
                st->streamSession = stream;
                st->info = info;
                st->key = key;
                user->bound = true;
            } else if (out) {
                vc->setOwnerSession(out.get());
            }
        }
    }
    // Reports are handed on once no lock of the manager or the session is held.
    if (stream) stream->flushReports();
    if (result.code != 0 && stream) {
        // A session that failed its attach (and holds none of the caller's state) is closed.
        auto user = std::static_pointer_cast<ZRS_UserStreamSession>(stream);
        if (!user->bound) user->close();
    }
    return result;
}

ZRS_SessionManager::ZRS_SessionManager() : m_internal(nullptr) {}

ZRS_SessionManager::~ZRS_SessionManager() {
    delete m_internal;
    m_internal = nullptr;
}

ZRS_SessionManager& ZRS_SessionManager::operator=(const ZRS_SessionManager& other) {
    m_internal = other.m_internal;
    return *this;
}

bool ZRS_SessionManager::init(ZRS_Session::SessionType type, uint16_t port, const std::string& name,
                              int bufferSize, const Network::IOWorker::ThreadNum& ioThreads) {
    try {
        // The name and thread numbers count only for the call that creates the core; a later init
        // changes just the type and the buffer size.
        if (!m_internal) m_internal = new SessionManagerInternal(name, ioThreads);
    } catch (...) {
        return false;
    }
    // A stopped manager cannot run anything scheduled again: it is refused.
    if (m_internal->taskManager->stopped()) return false;
    m_internal->sessionType = type;
    m_internal->bufferSize = bufferSize;
    // A failed listen is logged by start but does not change the result: true means that the core
    // exists, not that the port is open. listenPort tells about the port.
    m_internal->start(port);
    return true;
}

bool ZRS_SessionManager::unInit() {
    if (!m_internal) return false;
    // The core is stopped but stays allocated until the destructor, because sessions still held by
    // callers keep a pointer to it. From now on creatSession answers -204 and init returns false.
    return m_internal->stop();
}

KELError ZRS_SessionManager::creatSession(Base::shared_ptr<ZRS_Session>& session,
                                          const SessionInfo& info) {
    if (!m_internal) return KELError(-204);
    // Exceptions, such as a failed allocation, are turned into an error code and do not reach the
    // caller.
    try {
        return m_internal->creatSession(session, info);
    } catch (...) {
        return KELError(-401, "new ZRS_StreamSessionInternal err");
    }
}

// A null session counts as success. The fields are copied under the state's lock, which is let go
// before the manager's lock is taken: creatSession nests them the other way round, manager first.
KELError ZRS_SessionManager::destorySession(const Base::shared_ptr<ZRS_Session>& session) {
    if (!session) return KELError(0);
    ZRS_Session::sessionInternal* st = session->internal();
    if (!st) return KELError(0);
    std::shared_ptr<ZRS_StreamSession> stream;
    std::string key, url;
    {
        Base::LockGuard g(st->lock);
        stream = st->streamSession;
        key = st->key;
        url = st->info.url;
    }
    // Taken out of the map before detach closes it, so a creatSession with the same key makes a
    // new session instead of joining one that is closing.
    if (m_internal && stream) m_internal->releaseStreamSession(key, url, stream.get());
    st->detach();
    return KELError(0);
}

void ZRS_SessionManager::getStreamSessionInfo(Kel::Protocol::ZRSStreamStatusNotify& out) {
    if (m_internal) m_internal->getStreamSessionInfo(out);
}

int ZRS_SessionManager::listenPort() const { return m_internal ? m_internal->listenPort() : 0; }

ZRS_SessionManager* ZRS_SessionManager::instance() {
    // Registered with the foundation's singletons at level 3: it is destroyed at unload after
    // the stream-acquisition singletons (level 10) and before the message-queue manager and
    // the foundation's own pool, timers and logging. Null once that tear-down has begun.
    return Base::SingleHolder<ZRS_SessionManager>::instance(3, 0);
}

void printZRSLibVersion() {
    Base::AppVersion("ZRS Lib", 2, 1, 2, "8948", "Jun  4 2016").print();
}

// ---------------------------------------------------------------------------------------------
// Server role

class ZRS_Service::ZRS_ServiceInternal : public ZRS_SesseionManagerInternal {
public:
    ZRS_ServiceInternal()
        : ZRS_SesseionManagerInternal("zrs server", Network::IOWorker::ThreadNum(2, 8, 32), true) {}
    ~ZRS_ServiceInternal() override { stop(); }

    KELError creatSession(const std::string& url, const SessionInfo& sourceInfo,
                          const SessionInfo& targetInfo);
    KELError closeSession(const std::string& url, const std::string& linkSessionId);
    bool getStreamStatus(const std::string& url);
};

// Keeps one stream session per URL and attaches a source and a target pair to it. A later call for
// the URL joins the existing session, which keeps the stream type of the call that created it.
KELError ZRS_Service::ZRS_ServiceInternal::creatSession(const std::string& url,
                                                        const SessionInfo& sourceInfo,
                                                        const SessionInfo& targetInfo) {
    if (targetInfo.sessionId.empty()) return KELError(-401, "targetinfo.sessionid NULL");
    std::shared_ptr<ZRS_StreamSession> stream;
    KELError result(0);
    {
        Base::LockGuard g(lock_);
        if (stopped_) return KELError(-204);
        auto it = sessions_.find(url);
        if (it == sessions_.end())
            it = sessions_.emplace(url, std::make_shared<ZRS_StreamSession>(
                                            this, url, url, sourceInfo.streamType))
                     .first;
        stream = it->second;
        FramingInfo fi;
        fi.bufferBytes = 1048576;
        fi.streamKind = static_cast<uint32_t>(sourceInfo.streamType);
        fi.taskManager = taskManager;
        fi.bandwidth = bandwidth;
        result = stream->attachRemotePair(fi, sourceInfo, targetInfo);
        if (result.code != 0) {
            // Handed to cleanup instead of being closed here, where lock_ is held.
            released_.push_back(stream);
            sessions_.erase(url);
        }
    }
    stream->flushReports();
    return result.code != 0 ? result : KELError(0);
}

// Closes one link of a URL's session; an unknown URL counts as success. When the id is that of the
// source, the whole session leaves the map as well, so the next creatSession for the URL starts a
// new one.
KELError ZRS_Service::ZRS_ServiceInternal::closeSession(const std::string& url,
                                                        const std::string& linkSessionId) {
    std::shared_ptr<ZRS_StreamSession> stream;
    bool removed = false;
    {
        Base::LockGuard g(lock_);
        auto it = sessions_.find(url);
        if (it == sessions_.end()) return KELError(0);
        stream = it->second;
        if (stream->sourceSessionId() == linkSessionId) {
            sessions_.erase(it);
            removed = true;
        }
    }
    // Runs with lock_ free; the local pointer keeps the session alive even if it has just left the
    // map.
    KELError r = stream->closeLink(linkSessionId);
    if (removed) {
        Base::LockGuard g(lock_);
        // Queued only after closeLink has returned, so cleanup does not close the session while
        // its link is still being closed here.
        released_.push_back(stream);
    }
    return r;
}

bool ZRS_Service::ZRS_ServiceInternal::getStreamStatus(const std::string& url) {
    std::shared_ptr<ZRS_StreamSession> stream;
    {
        Base::LockGuard g(lock_);
        auto it = sessions_.find(url);
        if (it == sessions_.end()) return false;
        stream = it->second;
    }
    // A session that is in the map but has no connections counts as not running, the same as an
    // unknown URL.
    return stream->connectionSize() > 0;
}

ZRS_Service::ZRS_Service() : m_internal(nullptr) {
    try {
        m_internal = new ZRS_ServiceInternal;
    } catch (...) {
        // A failed construction leaves a null core instead of throwing. start, creatSession and
        // closeSession then answer -204, while stop and the two bandwidth calls still return 0.
        m_internal = nullptr;
    }
}

ZRS_Service::~ZRS_Service() {
    delete m_internal;
    m_internal = nullptr;
}

ZRS_Service& ZRS_Service::operator=(const ZRS_Service& other) {
    m_internal = other.m_internal;
    return *this;
}

KELError ZRS_Service::start(int port, unsigned zrsCode, const NotifyCallback& notify) {
    if (!m_internal) return KELError(-204);
    // Checked before the cast to 16 bits below, where 65536 would turn into port 0.
    if (port < 0 || port > 65535) return KELError(-103);
    // A service started again after stop runs on a new scheduler and timers.
    m_internal->restart();
    NotifyCallback cb = notify;
    // The lambda keeps its own copy of the caller's function for as long as the limiter holds it,
    // and an empty function turns the report into a no-op.
    m_internal->bandwidth->setNotifyCallback(
        zrsCode, [cb](Kel::Protocol::ZoneNetbandwidthNotify& n) {
            if (cb) cb(n);
        });
    // After -601 the core is not marked stopped, so a retry goes through restart without effect
    // and uses the same scheduler and listener.
    if (!m_internal->start(static_cast<uint16_t>(port))) return KELError(-601);
    return KELError(0);
}

KELError ZRS_Service::stop() {
    if (m_internal) m_internal->stop();
    return KELError(0);
}

KELError ZRS_Service::setZoneInfo(const Kel::Protocol::ZoneNetBandWidthLimiteInfo& info) {
    // restart replaces the scheduler and the listener but not the limiter, so it is reached here
    // without lock_.
    if (m_internal) m_internal->bandwidth->setZoneInfo(info);
    return KELError(0);
}

KELError ZRS_Service::recvNetbandwidthNotify(const Kel::Protocol::ZoneNetbandwidthNotify& report) {
    if (m_internal) m_internal->bandwidth->recvNetbandwidthNotify(report);
    return KELError(0);
}

KELError ZRS_Service::creatSession(const std::string& url, const SessionInfo& sourceInfo,
                                   const SessionInfo& targetInfo) {
    if (!m_internal) return KELError(-204);
    try {
        return m_internal->creatSession(url, sourceInfo, targetInfo);
    } catch (...) {
        return KELError(-401, "new ZRS_StreamSessionInternal err");
    }
}

KELError ZRS_Service::closeSession(const std::string& url, const std::string& linkSessionId) {
    if (!m_internal) return KELError(-204);
    return m_internal->closeSession(url, linkSessionId);
}

bool ZRS_Service::getStreamStatus(const std::string& url) {
    return m_internal ? m_internal->getStreamStatus(url) : false;
}

void ZRS_Service::getSessionInfo(Kel::Protocol::ZRSStreamStatusNotify& out) {
    if (m_internal) m_internal->getStreamSessionInfo(out);
}

int ZRS_Service::listenPort() const { return m_internal ? m_internal->listenPort() : 0; }

}  // namespace ZRS
}  // namespace Ostrel
