#include "SdkStreamManager.h"

#include <cstring>
#include <new>
#include <vector>

#include "Base/Singleton.h"
#include "Base/StringUtil.h"
#include "Base/URI.h"
#include "MultiStreamCollectionPlayback.h"
#include "MultiStreamCollectionDownload.h"
#include "MessageProtoBufferRealplay.pb.h"
#include "Requests.h"
#include "SdkFrame.h"
#include "StreamCollectionDownload.h"
#include "StreamCollectionPlayback.h"
#include "StreamCollectionRealplay.h"
#include "SdkShared.h"
#include "SdkTestHooks.h"

namespace Ostrel {
namespace NorixSdk {

SdkStreamManager* SdkStreamManager::instance() { return Base::SingleHolder<SdkStreamManager>::instance(10, 0); }

SdkStreamManager::SdkStreamManager() = default;

SdkStreamManager::~SdkStreamManager() { stopAllStreams(); }

bool SdkStreamManager::isMultiRecordUrl(const std::string& url) {
    Base::URI uri("VDR", "local", 0);
    return uri.parse(url) && uri.hasIdentifier("csid") && uri.hasParameter("starttime") &&
           uri.hasParameter("stoptime");
}

int SdkStreamManager::start(uint32_t* handle, const CollectionPtr& collection, const StartRequest& request,
                            const UserPtr& user, const std::function<int()>& prepare) {
    SdkTestHooks::instance()->run(SdkTestHooks::StartFoundUser, user->handle);
    const uint32_t h = allocateHandle();
    if (h == 0) return record(kTableFull);
    collection->setPlayHandle(h);
    // Reachable from the moment it is written: a stop from here on (from another thread, or from
    // a callback of the handle) finds it among the starting handles, whatever step runs.
    {
        Base::LockGuard lk(m_lock);
        // The user was found before a logout (or the cleanup) took it away, and has had its
        // streams stopped already: this start would outlive it.
        if (user->streamsStopped) return record(kBadHandle);
        m_starting[h] = Starting{collection, user.get()};
    }
    // Written at once: after a failure it is a value that every later call rejects.
    *handle = h;
    SdkTestHooks::instance()->run(SdkTestHooks::HandleWritten, h);
    int prepared = kOk;
    if (prepare) prepared = prepare();
    CmdResponse::ErrorInfo e;
    // Stopped while it prepared: its stream is never started.
    if (prepared == kOk && !collection->gateClosed())
        e = collection->startStream(request.url, user, request.callbacks, request.rect, request.rectArg);
    SdkTestHooks::instance()->run(SdkTestHooks::HandleStarted, h);
    {
        Base::LockGuard lk(m_lock);
        m_starting.erase(h);
        m_startEnded.notify_all();
        if (prepared == kOk && e.ok() && !collection->gateClosed()) {
            m_table[h] = collection;
            return kOk;
        }
    }
    // Failed, or stopped while it started: stopped here (the stops that wait for it return after
    // this one).
    const bool stopped = collection->gateClosed();
    collection->stopHandle();
    {
        Base::LockGuard lk(m_lock);
        m_stopping.erase(h);
    }
    if (prepared != kOk) return prepared;
    // A stop that came while the stream started ended what the start waited for (the platform's
    // answer, a device's start): the start answers as one whose handle was stopped after it
    // began, 0 with the handle written (every later call on it finds it gone).
    if (!e.ok() && !stopped) return record(e.signedCode(), e.text);
    return kOk;
}

int SdkStreamManager::startRealPlay(uint32_t* handle, const StartRequest& request, const UserPtr& user) {
    CollectionPtr c(new (std::nothrow) StreamCollectionRealplay(request.window));
    if (!c) return record(kNoResource);
    return start(handle, c, request, user);
}

int SdkStreamManager::startPlayback(uint32_t* handle, const StartRequest& request, const UserPtr& user) {
    CollectionPtr c;
    if (isMultiRecordUrl(request.url))
        c.reset(new (std::nothrow) MultiStreamCollectionPlayback(request.window));
    else
        c.reset(new (std::nothrow) StreamCollectionPlayback(request.window));
    if (!c) return record(kNoResource);
    return start(handle, c, request, user);
}

int SdkStreamManager::startDownload(uint32_t* handle, const StartRequest& request, const std::string& path,
                                    uint64_t breakSequence, uint64_t breakTime, const UserPtr& user) {
    CollectionPtr c;
    IStreamCollectionDownload* download;
    if (isMultiRecordUrl(request.url)) {
        auto* multi = new (std::nothrow) MultiStreamCollectionDownload(path);
        c.reset(multi);
        download = multi;
    } else {
        auto* single = new (std::nothrow) StreamCollectionDownload(path);
        c.reset(single);
        download = single;
    }
    if (!c) return record(kNoResource);
    // A download plays nothing: no window, no frame callback, no rectangle.
    StartRequest r;
    r.url = request.url;
    r.callbacks.rawData = request.callbacks.rawData;
    r.callbacks.status = request.callbacks.status;
    r.callbacks.userData = request.callbacks.userData;
    return start(handle, c, r, user, [&] {
        SdkTestHooks::instance()->run(SdkTestHooks::DownloadOpening, c->playHandle());
        if (download->openDownloadFile(breakTime, uint32_t(breakSequence))) return int(kOk);
        return record(kFileError, "新建下载文件或原始文件进行断点续传打开失败!");
    });
}

CollectionPtr SdkStreamManager::find(uint32_t handle) {
    {
        Base::LockGuard lk(m_lock);
        auto it = m_table.find(handle);
        if (it != m_table.end()) return it->second;
    }
    record(kNoObject);
    return nullptr;
}

int SdkStreamManager::startTalkback(uint32_t* handle, const std::string& url, const NORIX_GUID* captureDevice,
                                    const StreamCallbacks& callbacks, const UserPtr& user) {
    CollectionPtr c(new (std::nothrow) TalkbackCollection(captureDevice));
    if (!c) return record(kInitFailed, "new SdkTalkBackSession error");
    StartRequest r;
    r.url = url;
    r.callbacks.rawData = callbacks.rawData;
    r.callbacks.status = callbacks.status;
    r.callbacks.userData = callbacks.userData;
    return start(handle, c, r, user);
}

int SdkStreamManager::startBroadcast(uint32_t* handle, const NORIX_SDK_BroadcastUrlList& urls,
                                     const NORIX_GUID* captureDevice, NORIX_SDK_StreamStatusCallback callback,
                                     void* userData, const UserPtr& user) {
    std::shared_ptr<TalkbackCollection> t(new (std::nothrow) TalkbackCollection(captureDevice));
    if (!t || !t->setBroadcast(urls, callback, userData)) return record(kInitFailed, "new SdkTalkBackSession error");
    return start(handle, t, StartRequest(), user);
}

int SdkStreamManager::broadcastState(uint32_t handle, NORIX_SDK_BroadcastTalkbackState* out) {
    return withHandle(handle, [&](IStreamCollectionInterface& c) {
        auto* talkback = dynamic_cast<TalkbackCollection*>(&c);
        const int rc = talkback ? talkback->broadcastState(out) : int(kNoObject);
        return rc == kOk ? rc : record(rc);
    });
}

int SdkStreamManager::stopStream(uint32_t handle) {
    CollectionPtr c;
    std::shared_ptr<IStreamCollectionInterface::Freed> freeing;
    bool starting = false;
    {
        Base::LockGuard lk(m_lock);
        auto it = m_table.find(handle);
        auto st = m_starting.find(handle);
        if (it != m_table.end()) {
            c = it->second;
            m_table.erase(it);
            pruneStoppingLocked();
            m_stopping[handle] = stoppingOf(c);
        } else if (st != m_starting.end()) {
            // Its start still runs: no callback starts from here on, and the starting thread
            // stops it once its start returned (it looks at the gate under the lock); a stop
            // from outside waits for that too.
            c = st->second.collection;
            c->shutGate();
            m_stopping[handle] = stoppingOf(c);
            starting = true;
        } else {
            // Being stopped by another thread: this stop waits for it as well.
            auto s = m_stopping.find(handle);
            if (s == m_stopping.end()) return kOk;
            c = s->second.collection.lock();
            if (!c) freeing = s->second.freed;
        }
    }
    if (freeing) {
        // Stopped from one of its callbacks, and being freed by the last thread out (that
        // callback's, once it returned): over once the freeing is. No callback runs any more.
        freeing->wait();
        Base::LockGuard lk(m_lock);
        auto s = m_stopping.find(handle);
        if (s != m_stopping.end() && s->second.freed == freeing) m_stopping.erase(s);
        return kOk;
    }
    if (starting) {
        // Outside the lock: the collection's own threads are told with their locks.
        c->stopRequested();
        SdkTestHooks::instance()->run(SdkTestHooks::StopWhileStarting, handle);
        if (IStreamCollectionInterface::threadInside(handle)) return kOk;
        // The start may be waiting for a callback of the handle, and that callback for a handle
        // this thread is inside: then the starting thread ends it without this stop waiting.
        const IStreamCollectionInterface::WaitScope wait(handle);
        if (wait.closesCircle()) return kOk;
        Base::UniqueLock lk(m_lock);
        m_startEnded.wait(lk.native(), [&]() REQUIRES(m_lock) { return !m_starting.count(handle); });
    }
    // From one of the handle's own callbacks (or where waiting would close a circle of stops)
    // the stop only closed its gate: the entry stays, so that a stop from outside still finds
    // the handle, stops its stream and waits for it. It goes with the next stop from outside
    // (or, once the handle was freed, with a later pruning).
    if (!c->stopHandle()) return kOk;
    {
        Base::LockGuard lk(m_lock);
        m_stopping.erase(handle);
    }
    // Freed here unless another thread is still inside (a timer's last step); then when the last
    // of them leaves.
    c.reset();
    return kOk;
}

void SdkStreamManager::pruneStoppingLocked() {
    for (auto it = m_stopping.begin(); it != m_stopping.end();)
        it = it->second.collection.expired() && it->second.freed->done() ? m_stopping.erase(it) : std::next(it);
}

int SdkStreamManager::getStreamState(uint32_t handle, int* state) {
    CollectionPtr c;
    {
        Base::LockGuard lk(m_lock);
        auto it = m_table.find(handle);
        if (it != m_table.end()) c = it->second;
    }
    if (c) {
        const IStreamCollectionInterface::Entry entry(*c);
        if (entry) {
            const int rc = c->streamState(state);
            return rc == kOk ? rc : record(rc);
        }
    }
    return record(kNoObject);
}

int SdkStreamManager::controlStream(uint32_t handle, int cmd, int64_t value, int64_t* out) {
    return withHandle(handle, [&](IStreamCollectionInterface& c) { return c.controlStream(cmd, value, out); });
}

int SdkStreamManager::seekStream(uint32_t handle, int seekType, int64_t seconds, int64_t milliseconds) {
    return withHandle(handle,
                      [&](IStreamCollectionInterface& c) { return c.seekStream(seekType, seconds, milliseconds); });
}

int SdkStreamManager::getDownloadDetail(uint32_t handle, uint64_t* sequence, uint64_t* time) {
    return withHandle(handle, [&](IStreamCollectionInterface& c) {
        auto* download = dynamic_cast<IStreamCollectionDownload*>(&c);
        if (!download) return record(kNoObject);
        download->getDownloadDetail(sequence, time);
        return int(kOk);
    });
}

int SdkStreamManager::startLocalRecord(uint32_t handle, const std::string& path) {
    return withHandle(handle, [&](IStreamCollectionInterface& c) {
        if (c.collectionKind() != IStreamCollectionInterface::KindLive) return record(kNoObject);
        const CmdResponse::ErrorInfo e = static_cast<StreamCollectionRealplay&>(c).startLocalRecord(path);
        return e.ok() ? int(kOk) : record(e.signedCode(), e.text);
    });
}

int SdkStreamManager::stopLocalRecord(uint32_t handle) {
    return withHandle(handle, [&](IStreamCollectionInterface& c) {
        if (c.collectionKind() != IStreamCollectionInterface::KindLive) return record(kNoObject);
        const CmdResponse::ErrorInfo e = static_cast<StreamCollectionRealplay&>(c).stopLocalRecord();
        return e.ok() ? int(kOk) : record(e.signedCode(), e.text);
    });
}

namespace {

void copyStream(const Kel::Protocol::LiveStreamInfo& s, NORIX_SDK_LiveStreamInfoRecord& r) {
    copyText(r.StreamUrl, s.streamurl());
    r.MediaSvrId = s.mediasvrid();
    copyText(r.MediaSvrName, s.mediasvrname());
    r.State = s.state();
    r.StreamBitRate = s.streambitrate();
    const auto& users = s.userinfos().userinfo();
    r.userCount = uint32_t(users.size());
    for (int i = 0; i < users.size() && i < NORIX_SDK_LIVE_STREAM_USERS; ++i) {
        const auto& u = users.Get(i);
        NORIX_SDK_LiveStreamUserRecord& o = r.users[i];
        copyText(o.LoginName, u.loginname());
        copyText(o.IpAddr, u.ipaddr());
        o.Port = u.port();
        o.KELId = u.kelid();
        copyText(o.AppUser, u.appuser());
        copyText(o.Organization, u.organization());
        o.Priority = u.priority();
        o.ConnectionNum = u.connectionnum();
    }
}

}  // namespace

int SdkStreamManager::getLiveStreamInfos(const char* cameraUrl, NORIX_SDK_LiveStreamInfoRecord* out,
                                         const UserPtr& user) {
    Kel::Protocol::GetLiveStreamInfoRequest request;
    request.set_userid(user->user.getUserHandle());
    request.set_cameraurl(cameraUrl);
    Kel::Protocol::GetLiveStreamInfoResponses reply;
    const int rc = sendRequest(*user, "getLiveStreamInfo", request, &reply);
    if (rc != kOk) return rc;
    std::memset(out, 0, sizeof(NORIX_SDK_LiveStreamInfoRecord) * NORIX_SDK_LIVE_STREAMS);
    if (reply.has_mainstream()) copyStream(reply.mainstream(), out[0]);
    if (reply.has_substreams()) copyStream(reply.substreams(), out[1]);
    if (reply.has_substream2()) copyStream(reply.substream2(), out[2]);
    if (reply.has_substream3()) copyStream(reply.substream3(), out[3]);
    return kOk;
}

void SdkStreamManager::stopAll(std::vector<CollectionPtr>& collections,
                               std::vector<std::shared_ptr<IStreamCollectionInterface::Freed>>& freeing) {
    for (const CollectionPtr& c : collections) c->stopHandle();
    collections.clear();
    for (const auto& f : freeing) f->wait();
    freeing.clear();
}

void SdkStreamManager::stopStarting(SdkUser* user, std::vector<CollectionPtr>& collections) {
    std::vector<uint32_t> handles;
    const size_t first = collections.size();
    {
        Base::LockGuard lk(m_lock);
        // A start of the user that has not entered the table yet never will.
        if (user) user->streamsStopped = true;
        for (const auto& s : m_starting) {
            if (user && s.second.user != user) continue;
            s.second.collection->shutGate();
            m_stopping[s.first] = stoppingOf(s.second.collection);
            handles.push_back(s.first);
            collections.push_back(s.second.collection);
        }
    }
    if (handles.empty()) return;
    // Outside the lock, as a stop of one starting handle: the collections' threads are told
    // with their own locks, and a start waiting for its reply fails at once.
    for (size_t i = first; i < collections.size(); ++i) collections[i]->stopRequested();
    Base::UniqueLock lk(m_lock);
    m_startEnded.wait(lk.native(), [&]() REQUIRES(m_lock) {
        for (uint32_t h : handles)
            if (m_starting.count(h)) return false;
        return true;
    });
}

int SdkStreamManager::stopUserStreams(SdkUser* user) {
    std::vector<CollectionPtr> stopping;
    std::vector<std::shared_ptr<IStreamCollectionInterface::Freed>> freeing;
    // A start that runs beside the logout would otherwise enter the table after it, with a user
    // that has gone.
    stopStarting(user, stopping);
    {
        Base::LockGuard lk(m_lock);
        for (auto it = m_table.begin(); it != m_table.end();) {
            if (it->second->user().get() == user) {
                stopping.push_back(it->second);
                it = m_table.erase(it);
            } else {
                ++it;
            }
        }
        // Those whose stop runs on another thread: the logout returns after them too, and after
        // those being freed by the last thread out (whose user is no longer known).
        for (const auto& s : m_stopping) {
            if (const CollectionPtr c = s.second.collection.lock()) {
                if (c->user().get() == user) stopping.push_back(c);
            } else {
                freeing.push_back(s.second.freed);
            }
        }
    }
    // A talkback of a user who logs out ends with it, as its play handles do.
    stopAll(stopping, freeing);
    return kOk;
}

int SdkStreamManager::stopAllStreams() {
    std::vector<CollectionPtr> stopping;
    std::vector<std::shared_ptr<IStreamCollectionInterface::Freed>> freeing;
    stopStarting(nullptr, stopping);
    {
        Base::LockGuard lk(m_lock);
        for (const auto& t : m_table) stopping.push_back(t.second);
        m_table.clear();
        for (const auto& s : m_stopping) {
            if (const CollectionPtr c = s.second.collection.lock())
                stopping.push_back(c);
            else
                freeing.push_back(s.second.freed);
        }
    }
    stopAll(stopping, freeing);
    return kOk;
}

}  // namespace NorixSdk
}  // namespace Ostrel
