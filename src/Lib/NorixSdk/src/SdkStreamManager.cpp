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
    const uint32_t h = allocateHandle();
    if (h == 0) return record(kTableFull);
    collection->setPlayHandle(h);
    // Written at once: after a failure it is a value that every later call rejects.
    *handle = h;
    if (prepare) {
        const int rc = prepare();
        if (rc != kOk) return rc;
    }
    const CmdResponse::ErrorInfo e =
        collection->startStream(request.url, user, request.callbacks, request.rect, request.rectArg);
    if (!e.ok()) return record(e.signedCode(), e.text);
    Base::LockGuard lk(m_lock);
    m_table[h] = collection;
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

int SdkStreamManager::stopStream(uint32_t handle) {
    if (m_talkbacks.stop(handle) == kOk) return kOk;
    CollectionPtr c;
    {
        Base::LockGuard lk(m_lock);
        auto it = m_table.find(handle);
        if (it == m_table.end()) return kOk;
        c = it->second;
        m_table.erase(it);
    }
    // Stopped here unless a call on the handle still runs; then when that call ends.
    c.reset();
    return kOk;
}

int SdkStreamManager::getStreamState(uint32_t handle, int* state) {
    CollectionPtr c;
    {
        Base::LockGuard lk(m_lock);
        auto it = m_table.find(handle);
        if (it != m_table.end()) c = it->second;
    }
    if (c) return c->streamState(state);
    // Not a play handle: a talkback or broadcast, or nothing.
    const int rc = m_talkbacks.talkbackState(handle, state);
    return rc == kOk ? rc : record(rc);
}

int SdkStreamManager::controlStream(uint32_t handle, int cmd, int64_t value, int64_t* out) {
    const CollectionPtr c = find(handle);
    return c ? c->controlStream(cmd, value, out) : kNoObject;
}

int SdkStreamManager::seekStream(uint32_t handle, int seekType, int64_t seconds, int64_t milliseconds) {
    const CollectionPtr c = find(handle);
    return c ? c->seekStream(seekType, seconds, milliseconds) : kNoObject;
}

int SdkStreamManager::getDownloadDetail(uint32_t handle, uint64_t* sequence, uint64_t* time) {
    const CollectionPtr c = find(handle);
    if (!c) return kNoObject;
    auto* download = dynamic_cast<IStreamCollectionDownload*>(c.get());
    if (!download) return record(kNoObject);
    download->getDownloadDetail(sequence, time);
    return kOk;
}

int SdkStreamManager::startLocalRecord(uint32_t handle, const std::string& path) {
    const CollectionPtr c = find(handle);
    if (!c) return kNoObject;
    if (c->collectionKind() != IStreamCollectionInterface::KindLive) return record(kNoObject);
    const CmdResponse::ErrorInfo e = static_cast<StreamCollectionRealplay&>(*c).startLocalRecord(path);
    return e.ok() ? kOk : record(e.signedCode(), e.text);
}

int SdkStreamManager::stopLocalRecord(uint32_t handle) {
    const CollectionPtr c = find(handle);
    if (!c) return kNoObject;
    if (c->collectionKind() != IStreamCollectionInterface::KindLive) return record(kNoObject);
    const CmdResponse::ErrorInfo e = static_cast<StreamCollectionRealplay&>(*c).stopLocalRecord();
    return e.ok() ? kOk : record(e.signedCode(), e.text);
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

int SdkStreamManager::stopUserStreams(const SdkUser* user) {
    std::vector<CollectionPtr> stopping;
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
    }
    stopping.clear();
    // A talkback of a user who logs out ends with it: its streams belong to the user.
    m_talkbacks.stopUser(user);
    return kOk;
}

int SdkStreamManager::stopAllStreams() {
    std::map<uint32_t, CollectionPtr> stopping;
    {
        Base::LockGuard lk(m_lock);
        stopping.swap(m_table);
    }
    stopping.clear();
    m_talkbacks.stopAll();
    return kOk;
}

}  // namespace NorixSdk
}  // namespace Ostrel
