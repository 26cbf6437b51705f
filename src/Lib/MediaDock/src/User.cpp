/*
 * Implements the client session of one user: connecting, logging in and out, sending requests and
 * creating stream channels. init prepares the RPC client and the media session manager, and has to
 * come before login, because the requests go through that client. A failed login can hand its
 * stored request to a timer, which repeats it until one attempt succeeds or logout stops it.
 * Requests either block inside the RPC client or wait in a shared table, where an answer or a
 * cancel from another thread wakes them. The user's own mutex guards the stored login, application
 * data and callback, while one global lock guards the waits.
 */
#include "MediaDock/User.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "Base/AppVersion.h"
#include "Base/Log.h"
#include "Base/Time.h"
#include "Base/Timer.h"
#include "MessageProtoBufferUser.pb.h"
#include "Network/NetworkSystem.h"
#include "StreamChannelDownload.h"
#include "StreamChannelLive.h"
#include "StreamChannelPlayback.h"
#include "StreamChannelPool.h"
#include "ZRQClient/ZRQClientManager.h"
#include "ZRS/ZRS_Session.h"

namespace Ostrel {
namespace MediaDock {

using ErrorInfo = CmdResponse::ErrorInfo;
using Kel::Public::KELError;
using Kel::Public::ZRQClient;

namespace {
std::mutex g_timingsMutex;
MediaDockTimings g_timings;
}  // namespace

void setMediaDockTimingsForTests(const MediaDockTimings& timings) {
    {
        // The scope ends before the pool is told, because applying the timings may read them back
        // through getMediaDockTimings, which takes this same non-recursive mutex.
        std::lock_guard<std::mutex> lk(g_timingsMutex);
        g_timings = timings;
    }
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance()) pool->applyTimings();
}

MediaDockTimings getMediaDockTimings() {
    // Returns a copy, so a caller works with one consistent set even if the timings are replaced
    // meanwhile.
    std::lock_guard<std::mutex> lk(g_timingsMutex);
    return g_timings;
}

// ---- Requests a stop can cut -------------------------------------------------------------------
// Sent on their own (putCommand) with the reply route below; the answer comes to the handler
// that every user's manager dispatcher has for that route (StreamChannelPoolInternal::joinUser),
// which hands it to the waiting request by (manager, serial). One lock for every such wait: they
// are few (a start's look-ups), and a cancel takes it only to set a flag and wake one thread.

const char* const User::kCancellableReplyModule = "KELSDK";
const char* const User::kCancellableReplyMethod = "cancellableRequestResp";

// Lives on the stack of the sendCommand call that waits. Others reach it only through the table or
// m_waiting, and both links are removed under g_waitLock before that call returns.
struct RequestCancel::Wait {
    std::condition_variable changed;
    std::unique_ptr<ZRQ::ZRQ_Message> reply;
};

namespace {
std::mutex g_waitLock;
// Requests waiting for their answer, by (manager, serial): under g_waitLock.
std::map<std::pair<const void*, uint32_t>, RequestCancel::Wait*>& waitsLocked() {
    // The manager is part of the key because serials from different managers may coincide: (A, 7)
    // and (B, 7) are two separate waits.
    static std::map<std::pair<const void*, uint32_t>, RequestCancel::Wait*> waits;
    return waits;
}
}  // namespace

RequestCancel::RequestCancel() {}
RequestCancel::~RequestCancel() {}

void RequestCancel::cancel() {
    std::lock_guard<std::mutex> lk(g_waitLock);
    // The flag stays set, so a cancel that comes before the request is sent still counts:
    // sendCommand tests it first and returns without sending.
    m_cancelled = true;
    if (m_waiting) m_waiting->changed.notify_all();
}

bool RequestCancel::cancelled() const {
    std::lock_guard<std::mutex> lk(g_waitLock);
    return m_cancelled;
}

void User::takeCancellableAnswer(const void* manager, const ZRQ::ZRQ_Message& reply) {
    std::lock_guard<std::mutex> lk(g_waitLock);
    auto& waits = waitsLocked();
    auto it = waits.find(std::make_pair(manager, reply.getMessageSN()));
    // Nobody waits for it any more (cancelled, or timed out): dropped.
    if (it == waits.end()) return;
    // The caller keeps its own message, so the waiter gets a copy that it owns and can parse after
    // the lock is released.
    it->second->reply.reset(new ZRQ::ZRQ_Message(reply));
    it->second->changed.notify_all();
    // Removing the entry at once means that a second answer with the same serial finds nobody and
    // cannot replace the first.
    waits.erase(it);
}

User::AppInfo::AppInfo() {}
User::AppInfo::AppInfo(const std::string& type, const std::string& key, const std::string& org, const std::string& name)
    : appType(type), authKey(key), organization(org), appUserName(name) {}
User::AppInfo::AppInfo(const AppInfo& other) = default;
User::AppInfo& User::AppInfo::operator=(const AppInfo& other) = default;
User::AppInfo::~AppInfo() {}

struct User::UserInternal {
    std::mutex mutex;                    // re-login timer, kept login, callback
    ZRQClientManager* manager = nullptr;
    std::unique_ptr<ZRQClient> rpc;
    std::unique_ptr<Base::Timer> relogin;
    uint64_t lastRelogin = 0;            // time of the last re-login attempt, 0 none (mutex)
    // Atomic because the status handler, the re-login tick and the login calls write it without
    // holding the mutex.
    std::atomic<int> loginStatus{ZRQClient::Regist_Offline};
    StatusCallback statusCallback;
    std::atomic<uint16_t> mediaPort{0};
    ZRS::ZRS_SessionManager sessionManager;
    bool sessionManagerStarted = false;
    AppInfo app;
    MessageFilterMeta loginRoute;
    // Shared so that a tick can keep the message alive during its call while a new login stores
    // another one here.
    std::shared_ptr<google::protobuf::Message> loginRequest;

    // The callback carries a bare pointer to this object, so the RPC client has to be disconnected
    // and destroyed before it; ~User keeps that order.
    ZRQClient::RegistCallback registHandler() { return ZRQClient::RegistCallback(&UserInternal::onRegistStatus, this); }

    void onRegistStatus(RegistStatus status, int value) {
        loginStatus = status;
        if (status != ZRQClient::Regist_Online) Base::logwarn("用户掉线!\r\n");
        StatusCallback cb;
        {
            // The callback is copied under the lock and called after its release, so user code
            // that gets back to a method taking this mutex does not block on it.
            std::lock_guard<std::mutex> lk(mutex);
            cb = statusCallback;
        }
        cb(status, value);
    }

    // Runs on each timer tick, which can come more often than attempts are allowed; the spacing
    // test decides whether this tick really tries. The attempt itself runs without the mutex,
    // since it may last as long as the re-login timeout.
    void reloginTick(unsigned long) {
        const MediaDockTimings t = getMediaDockTimings();
        MessageFilterMeta route;
        std::shared_ptr<google::protobuf::Message> request;
        {
            std::lock_guard<std::mutex> lk(mutex);
            // The clock is read under the lock that guards the last attempt's time, and a time
            // later than now (a clock moved back) is age 0: the age never wraps into "long ago".
            const uint64_t now = t.clockMs ? t.clockMs() : Base::Time::getCurrentMilliSecond();
            // With a spacing of 5000 and a last attempt at 20000, a tick at 24999 is skipped and
            // one at 25000 goes ahead. Zero means no attempt yet and is due at once.
            const bool due = lastRelogin == 0 || (now > lastRelogin && now - lastRelogin >= t.reloginSpacingMs);
            if (!due || !loginRequest || !rpc) return;
            route = loginRoute;
            request = loginRequest;
            // Noted before the attempt, so the spacing counts from its start, and another tick
            // that comes while it runs sees a recent time.
            lastRelogin = now;
        }
        const KELError r = rpc->userLogin(route, request.get(), registHandler(), 8888, 0,
                                          static_cast<int>(t.reloginTimeoutMs));
        // A failed attempt is not reported; the timer keeps running and a later tick tries again.
        if (r.code != 0) return;
        loginStatus = ZRQClient::Regist_Online;
        StatusCallback cb;
        {
            std::lock_guard<std::mutex> lk(mutex);
            cb = statusCallback;
            // This code runs inside the timer's own tick, so it asks for a stop without using
            // stopAndWait, which would be waiting for this very call.
            if (relogin) relogin->stop(false);
        }
        cb(ZRQClient::Regist_Online, 0);
    }
};

namespace {
void fillVersion(Kel::Protocol::AppVersionInfo* v) {
    const Base::AppVersion version("", 1, 4, 0, "9491", "2016/06/30 17:20:27 ");
    v->set_major(static_cast<uint32_t>(version.getMajor()));
    v->set_minor(static_cast<uint32_t>(version.getMinor()));
    v->set_revision(static_cast<uint32_t>(version.getRevision()));
    v->set_build(static_cast<uint32_t>(version.getBuild()));
}
}  // namespace

User::User() : m_internal(new UserInternal) {}

// Order matters here. The pool and the decoder downloader let go of the user first, then the timer
// is stopped and waited for, so that no tick is using the RPC client when it is disconnected and
// destroyed. The internal data goes last, because the client's status callback points to it. The
// destructor sends no logoutKel request itself.
User::~User() {
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance()) pool->forgetUser(this);
    uninit();
    UserInternal* d = m_internal;
    if (d->relogin) d->relogin->stopAndWait();
    d->relogin.reset();
    if (d->rpc) d->rpc->disConnect();
    d->rpc.reset();
    if (d->sessionManagerStarted) d->sessionManager.unInit();
    delete d;
}

ErrorInfo User::init(const ZRQClientManager* manager, const AppInfo& app, const StatusCallback& callback,
                     uint16_t mediaPort, const Network::IOWorker::ThreadNum& threads) {
    UserInternal* d = m_internal;
    ZRQClientManager* m = const_cast<ZRQClientManager*>(manager);
    // A repeated init keeps the existing client and any login on it.
    if (!d->rpc && m) d->rpc.reset(m->createRPCClient());
    if (!d->rpc) return ErrorInfo(static_cast<uint32_t>(-702));
    d->manager = m;
    // Joining gives the manager's dispatcher its handler for cancellable replies. Without it, such
    // a request could end only by timeout or cancel.
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance()) pool->joinUser(this);
    {
        std::lock_guard<std::mutex> lk(d->mutex);
        d->app = app;
        d->statusCallback = callback;
    }
    uint16_t port = mediaPort;
    if (port == 0) {
        // The clock only spreads the starting point of the search, between 0 and 65534, so that
        // several clients on one machine tend to begin at different ports.
        const uint16_t startPort = static_cast<uint16_t>(Base::Time::getCurrentMilliSecond() % 65535);
        port = Network::Host::getAvailablePort(startPort, Network::Host::TCP);
        // Keeps a chosen port out of the low range: 8080 becomes 18080. A port passed in by the
        // caller is used as given, even below 10000.
        if (port < 10000) port = static_cast<uint16_t>(port + 10000);
    }
    d->mediaPort = port;
    // Every init starts the session manager on the port just chosen: the port is what start
    // requests tell the platform, so the manager must listen there (a second init listens
    // again on the new port).
    if (!d->sessionManager.init(ZRS::ZRS_Session::TargetManager, port, "MediaDock", 1048576, threads))
        return ErrorInfo(static_cast<uint32_t>(-201), "初始化ZRS_SessionManager失败");
    d->sessionManagerStarted = true;
    return ErrorInfo(0);
}

namespace {
ErrorInfo commonLogin(User::UserInternal* d, User* user, User::LoginMode mode,
                      const std::shared_ptr<google::protobuf::Message>& request, const MessageFilterMeta& route,
                      unsigned timeoutMs);
}

// Logs in by name and password, together with the application data stored by init. The work after
// building the request is shared with the token login through commonLogin.
ErrorInfo User::login(LoginMode mode, const std::string& userName, const std::string& password, unsigned timeoutMs) {
    UserInternal* d = m_internal;
    if (!d->rpc) return ErrorInfo(static_cast<uint32_t>(-702));
    // An online session is ended first, which also stops a re-login timer that could otherwise
    // repeat the earlier request.
    if (d->loginStatus == ZRQClient::Regist_Online) logout();
    auto request = std::make_shared<Kel::Protocol::LoginKelRequest>();
    AppInfo app;
    {
        std::lock_guard<std::mutex> lk(d->mutex);
        app = d->app;
    }
    request->set_sessionid(d->rpc->getDispatcherID());
    request->set_netaddr("127.0.0.1");
    request->set_appusername(app.appUserName);
    request->set_organization(app.organization);
    request->set_apptype(app.appType);
    request->set_appidentify(app.appType);
    request->set_appauthkey(app.authKey);
    request->set_username(userName);
    request->set_password(password);
    fillVersion(request->mutable_version());
    return commonLogin(d, this, mode, request,
                       MessageFilterMeta("NORIX_UserManager", "loginKel", "Client_KELSDK", "loginKelResponse"), timeoutMs);
}

// Differs from the password login in its message and route: the token and its type identify the
// user, and the application data from init is not sent.
ErrorInfo User::login(LoginMode mode, const std::string& token, int authenType, unsigned timeoutMs) {
    UserInternal* d = m_internal;
    if (!d->rpc) return ErrorInfo(static_cast<uint32_t>(-702));
    if (d->loginStatus == ZRQClient::Regist_Online) logout();
    auto request = std::make_shared<Kel::Protocol::LoginKelByTokenRequest>();
    request->set_sessionid(d->rpc->getDispatcherID());
    request->set_netaddr("127.0.0.1");
    request->set_token(token);
    request->set_authentype(static_cast<uint32_t>(authenType));
    fillVersion(request->mutable_version());
    return commonLogin(d, this, mode, request,
                       MessageFilterMeta("NORIX_UserManager", "loginKelByToken", "Client_KELSDK",
                                         "loginKelByTokenResponse"),
                       timeoutMs);
}

namespace {
// Makes the first attempt on the caller's thread and returns its result. In retry mode a failure
// also starts the timer, so the caller still gets the error code, and a later success is reported
// through the status callback only.
ErrorInfo commonLogin(User::UserInternal* d, User*, User::LoginMode mode,
                      const std::shared_ptr<google::protobuf::Message>& request, const MessageFilterMeta& route,
                      unsigned timeoutMs) {
    {
        // Stored before the attempt, so that a tick started below finds a complete pair of request
        // and route.
        std::lock_guard<std::mutex> lk(d->mutex);
        d->loginRequest = request;
        d->loginRoute = route;
    }
    const KELError r = d->rpc->userLogin(route, request.get(), d->registHandler(), 8888, 0, static_cast<int>(timeoutMs));
    if (r.code == 0) {
        d->loginStatus = ZRQClient::Regist_Online;
    } else if (mode == User::LoginMode_Retry) {
        std::lock_guard<std::mutex> lk(d->mutex);
        if (!d->relogin) d->relogin.reset(new Base::Timer("User::login"));
        // Forgets earlier attempts, so the first tick for this login does not wait out the spacing
        // left from a previous one.
        d->lastRelogin = 0;
        // A configured period of 0 falls back to 1000.
        const unsigned period = getMediaDockTimings().reloginPeriodMs;
        d->relogin->start(Base::Timer::Callback(&User::UserInternal::reloginTick, d), 0, period ? period : 1000, 0,
                          60000);
    }
    return ErrorInfo(static_cast<uint32_t>(r.code), r.text);
}
}  // namespace

RegistStatus User::loginStatus() const { return static_cast<RegistStatus>(m_internal->loginStatus.load()); }

unsigned User::getUserHandle() const { return m_internal->rpc ? m_internal->rpc->getSessionId() : 0; }

ZRQClientManager* User::zrqClientManager() const { return m_internal->manager; }

uint16_t User::ZRSPort() const { return m_internal->mediaPort; }

ZRS::ZRS_SessionManager* User::sessionManager() const { return &m_internal->sessionManager; }

// Shared entry check of both sendCommand overloads. When it returns true, the response already
// holds the error: -103 for a missing request, -702 when init has not created the client.
bool User::refused(const google::protobuf::Message* request, CmdResponse& response) const {
    if (!request) {
        response.setError(static_cast<uint32_t>(-103), "");
        return true;
    }
    if (!m_internal->rpc) {
        response.setError(static_cast<uint32_t>(-702), "");
        return true;
    }
    return false;
}

// Blocks until the reply or the timeout, with no way to cut it short. The returned code is the one
// kept in the response, so callers may use either.
unsigned User::sendCommand(const std::string& module, const std::string& method,
                           const google::protobuf::Message* request, CmdResponse& response, unsigned timeoutMs,
                           unsigned zrqCode, unsigned dispatcherId) {
    if (refused(request, response)) return response.errorInfo().code;
    const MessageFilterMeta route(module, method, "Client_KELSDK", method + "Response");
    ZRQ::ZRQ_Message* reply = nullptr;
    const bool sent =
        m_internal->rpc->sendMsg(route, request, reply, dispatcherId, zrqCode, static_cast<int>(timeoutMs));
    if (sent && reply) {
        response.parse(m_internal->rpc.get(), reply);
    } else {
        response.setError(static_cast<uint32_t>(-603), "未接收到回复包，通讯超时");
    }
    // sendMsg hands over the reply through the pointer, so it is freed here once parsed; deleting
    // null after a failed send does nothing.
    delete reply;
    return response.errorInfo().code;
}

// Same contract as the overload above, but cancel can end the wait early with -402. A
// RequestCancel points to one wait at a time, so requests that share one have to run one after
// another.
unsigned User::sendCommand(const std::string& module, const std::string& method,
                           const google::protobuf::Message* request, CmdResponse& response, unsigned timeoutMs,
                           unsigned zrqCode, unsigned dispatcherId, RequestCancel& cancel) {
    if (refused(request, response)) return response.errorInfo().code;
    const MessageFilterMeta route(module, method, kCancellableReplyModule, kCancellableReplyMethod);
    const void* const manager = m_internal->manager;
    RequestCancel::Wait wait;
    std::unique_lock<std::mutex> lk(g_waitLock);
    // A start already stopped asks nothing.
    if (cancel.m_cancelled) {
        response.setError(static_cast<uint32_t>(-402), "stopped while it started");
        return response.errorInfo().code;
    }
    // Sent under the lock: its answer, however soon it comes, finds the wait in the table.
    const unsigned serial = m_internal->rpc->putRequestMsg(route, request, dispatcherId, zrqCode,
                                                           std::list<ZRQ::FileterMetaInfo>());
    // Serial 0 means that nothing was sent, so no wait is entered in the table.
    if (serial == 0) {
        response.setError(static_cast<uint32_t>(-603), "异步发送请求包出错");
        return response.errorInfo().code;
    }
    const auto key = std::make_pair(manager, static_cast<uint32_t>(serial));
    waitsLocked()[key] = &wait;
    cancel.m_waiting = &wait;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The lock is released while waiting, which lets the answer handler and cancel in. The
    // condition is tested again on each wake-up, so a spurious one does not end the wait.
    wait.changed.wait_until(lk, deadline, [&] { return wait.reply || cancel.m_cancelled; });
    cancel.m_waiting = nullptr;
    // Does nothing if the answer already removed the entry. After a timeout or cancel it must
    // happen before the lock is released, or a late answer would write into a Wait that no longer
    // exists.
    waitsLocked().erase(key);
    std::unique_ptr<ZRQ::ZRQ_Message> reply(std::move(wait.reply));
    const bool cancelled = cancel.m_cancelled;
    lk.unlock();
    // A reply wins over a cancel: if both arrived before this thread woke, the answer is still
    // parsed. Parsing is done after the unlock so that other waits are not held up.
    if (reply) {
        response.parse(m_internal->rpc.get(), reply.get());
    } else if (cancelled) {
        response.setError(static_cast<uint32_t>(-402), "stopped while it started");
    } else {
        response.setError(static_cast<uint32_t>(-603), "未接收到回复包，通讯超时");
    }
    return response.errorInfo().code;
}

void User::awaitCutStarts() {
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance()) pool->awaitCutStarts(this);
}

// Sends without waiting and returns the request's serial, or 0 if nothing was sent. The answer
// goes to the handler registered for the reply part of the route.
unsigned User::putCommand(const MessageFilterMeta& route, const google::protobuf::Message* request, unsigned zrqCode,
                          unsigned dispatcherId) {
    if (!request || !m_internal->rpc) return 0;
    return m_internal->rpc->putRequestMsg(route, request, dispatcherId, zrqCode, std::list<ZRQ::FileterMetaInfo>());
}

// Returns a new object that is not kept here, so the caller owns it. The channel receives a
// pointer to the session manager inside this user, and so must not use it after the user is gone.
StreamChannel* User::createStreamChannel(const std::string& url, StreamChannel::StreamType type,
                                         StreamCollection* collection, StreamTransferType transferType) {
    UserInternal* d = m_internal;
    switch (type) {
        case StreamChannel::StreamType_Download:
            return new StreamChannelDownload(this, &d->sessionManager, d->mediaPort, collection, url);
        case StreamChannel::StreamType_Playback:
            return new StreamChannelPlayback(this, &d->sessionManager, d->mediaPort, collection, url);
        // Live and any further types share this class, which is told the actual type; it is also
        // the only one that receives the transfer type.
        default:
            return new StreamChannelRealplay(this, &d->sessionManager, d->mediaPort, collection, url, type,
                                             transferType);
    }
}

ErrorInfo User::initUserDecoderDownloader(const std::string& folder, const std::string& host, uint16_t port) {
    DecoderDownloader* dl = DecoderDownloader::instance();
    if (!dl) return ErrorInfo(static_cast<uint32_t>(-1));
    return dl->init(this, folder, host, port);
}

ErrorInfo User::queryAndDecoderDownloader(const DecoderStatusCallback& callback, unsigned codec) {
    DecoderDownloader* dl = DecoderDownloader::instance();
    if (!dl) return ErrorInfo(static_cast<uint32_t>(-1));
    return dl->queryAndDownload(this, callback, codec);
}

ErrorInfo User::stopDecoderDownloaderStatusNotify(const DecoderStatusCallback& callback) {
    DecoderDownloader* dl = DecoderDownloader::instance();
    if (!dl) return ErrorInfo(static_cast<uint32_t>(-1));
    return dl->removeListener(this, callback);
}

ErrorInfo User::queryDecoderInfo(uint32_t codeId, Kel::Protocol::QueryDecoderInfoResponse& out) {
    Kel::Protocol::QueryDecoderInfoRequest request;
    request.set_userid(getUserHandle());
    request.set_codeid(codeId);
    CmdResponse response(&out, false);
    // The returned code is not needed, because the response holds the same error and is read
    // below.
    sendCommand("NORIX_UserManager", "queryDecoderInfo", &request, response, getMediaDockTimings().requestTimeoutMs, 0,
                8888);
    return response.errorInfo();
}

ErrorInfo User::logout() {
    UserInternal* d = m_internal;
    if (!d->rpc) return ErrorInfo(static_cast<uint32_t>(-702));
    // Stop retrying, and wait for an attempt in progress so that it cannot log in afterwards.
    // The timer object lives until the user goes, so it may be used outside the lock.
    Base::Timer* relogin = nullptr;
    {
        std::lock_guard<std::mutex> lk(d->mutex);
        relogin = d->relogin.get();
    }
    // Waits without the mutex, because a tick in progress takes it too; holding it here would
    // leave both waiting for each other.
    if (relogin) relogin->stopAndWait();
    if (d->loginStatus == ZRQClient::Regist_Online) {
        Kel::Protocol::LogoutKelRequest request;
        request.set_userid(d->rpc->getSessionId());
        CmdResponse response;
        // The outcome is not examined: even if the platform does not answer, the client
        // disconnects and logout returns 0.
        sendCommand("NORIX_UserManager", "logoutKel", &request, response, getMediaDockTimings().requestTimeoutMs, 0, 8888);
    }
    // Ends the client's login too, so that the next login really logs in again.
    d->rpc->disConnect();
    d->loginStatus = ZRQClient::Regist_Offline;
    return ErrorInfo(0);
}

// Only detaches the user from the decoder downloader. The login, the RPC client and the session
// manager stay as they are until logout or the destructor.
ErrorInfo User::uninit() {
    if (DecoderDownloader* dl = DecoderDownloader::instance()) dl->removeUser(this);
    return ErrorInfo(0);
}

}  // namespace MediaDock
}  // namespace Ostrel
