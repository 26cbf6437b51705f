#include "Connection.h"

#include <cstdio>
#include <cstring>

#include "FramingCache.h"
#include "Netbandwidth.h"
#include "TaskManager.h"
#include "Timings.h"

namespace Ostrel {
namespace ZRS {

Base::IMallcFreeMemObjcPtr* packageAllocator() {
    static Base::IMallcFreeMemObjcPtr* const allocator = new Base::DynamicMallocFreeMem();
    return allocator;
}

ZRSIdentiy ZRSIdentiy::fromInfo(const SessionInfo& info) {
    ZRSIdentiy id;
    id.url = info.url;
    id.sessionId = info.sessionId;
    id.appUserName = info.appUserName;
    id.appOrganization = info.appOrganization;
    id.priority = info.priority;
    id.userId = info.userId;
    return id;
}

MediaPackage* makeCommandPackage(int cmd, const char* data, int length) {
    if (length < 0 || (length > 0 && !data)) return nullptr;
    std::unique_ptr<MediaPackage> pkg(new MediaPackage(
        15, static_cast<uint8_t>(cmd & 0xff), static_cast<uint8_t>((cmd >> 8) & 0xff),
        static_cast<uint32_t>(length), 0, 0, packageAllocator()));
    if (!pkg->isValid()) return nullptr;
    if (length > 0 && !pkg->addFrameData(data)) return nullptr;
    return pkg.release();
}

// ---------------------------------------------------------------------------------------------

ZRS_IConnection::ZRS_IConnection(ZRS_ISessionManager* manager, const SessionInfo& info)
    : info_(info), sessionManager_(manager), createdMs_(nowMs()) {
    if (sessionManager_) {
        bandwidth_ = sessionManager_->bandwidth;
        taskManager_ = sessionManager_->taskManager;
    }
    if (bandwidth_)
        bandwidth_->addStream(info_.sessionId, info_.url, static_cast<uint32_t>(info_.streamType),
                              static_cast<uint32_t>(info_.priority));
}

ZRS_IConnection::~ZRS_IConnection() = default;

KELError ZRS_IConnection::open(ZRS_IStreamSession* owner,
                               const std::shared_ptr<ZRS_IMediaFraming>& source,
                               const std::shared_ptr<ZRS_IMediaFraming>& sink, bool useCache) {
    owner_ = owner;
    std::shared_ptr<ZRS_IMediaFraming> newCache;
    {
        Base::LockGuard g(framingLock_);
        source_ = source;
        sink_ = sink;
        state_ = LinkOpened;
        if (useCache && !cache_ && sink) {
            FramingInfo fi;
            fi.maxPackages = 20;
            fi.taskManager = taskManager_;
            fi.bandwidth = bandwidth_;
            newCache = std::make_shared<ZRS_MediaFramingCache>(fi);
            cache_ = newCache;
        }
    }
    if (newCache) {
        std::weak_ptr<ZRS_IMediaFraming> weakSink = sink;
        newCache->setPackageCallback([weakSink](const MediaPackage* p) {
            if (auto s = weakSink.lock()) s->pushPackage(p);
        });
    }
    return KELError(0);
}

KELError ZRS_IConnection::close() {
    if (bandwidth_) bandwidth_->removeStream(info_.sessionId);
    std::shared_ptr<ZRS_IMediaFraming> src, snk, cch;
    {
        Base::LockGuard g(framingLock_);
        src.swap(source_);
        snk.swap(sink_);
        cch.swap(cache_);
    }
    // The framings are released outside the lock: a cache's destructor waits for its tasks.
    cch.reset();
    return KELError(0);
}

void ZRS_IConnection::countSent(const char*, int n) {
    if (n >= 1) statisticSenderDataSize(static_cast<uint32_t>(n));
}

void ZRS_IConnection::dialFailed() {
    if (dialFailed_.exchange(true)) return;
    if (ZRS_IStreamSession* owner = owner_.load()) owner->onDialFailed(this);
}

bool ZRS_IConnection::isTimeout() {
    if (state_.load() != LinkOpened) return false;
    if (dialFailed_.load()) return true;
    return openTooLong();
}

bool ZRS_IConnection::openTooLong() const {
    if (state_.load() != LinkOpened) return false;
    const uint64_t now = nowMs();
    return now >= createdMs_ && now - createdMs_ >= timings().linkTimeoutMs.load();
}

bool ZRS_IConnection::fillStreamInfo(Kel::Protocol::ZRSStreamInfo& out, bool useReceiveRate) {
    out.set_sessionid(info_.sessionId);
    const int st = state_.load();
    out.set_status(static_cast<uint32_t>(st));
    char prio[16];
    std::snprintf(prio, sizeof prio, "%d", info_.priority);
    out.set_appuserpriority(prio);
    out.set_appuserorganization(info_.spare1);
    out.set_appusername(info_.appUserName);
    out.set_userid(static_cast<uint32_t>(info_.userId));
    if (st == LinkIdentified || st == LinkRunning) {
        StreamCtrlStatistic s = useReceiveRate ? getRecvDataStatistic() : getSendDataStatistic();
        out.set_totalsize(s.totalBytes);
        out.set_totalframe(s.totalPackages);
        out.set_streamrate(s.rate);
    } else {
        out.set_totalsize(0);
        out.set_totalframe(0);
        out.set_streamrate(0);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

ZRS_VirtualConnection::ZRS_VirtualConnection(ZRS_ISessionManager* manager, const SessionInfo& info)
    : ZRS_IConnection(manager, info) {}

ZRS_VirtualConnection::~ZRS_VirtualConnection() {
    std::shared_ptr<ZRS_IMediaFraming> src = source();
    if (src) src->setPackageCallback(nullptr);
    fastSink_.store(nullptr);
    waitForSenders();
    ZRS_IConnection::close();
}

void ZRS_VirtualConnection::waitForSenders() {
    // A sender that saw the old sink has announced itself before reading it (both sides
    // sequentially consistent): once none is left, nobody uses it any more.
    while (sending_.load() != 0) std::this_thread::yield();
}

void ZRS_VirtualConnection::publishSink(const std::shared_ptr<ZRS_IMediaFraming>& sink) {
    // A sink withdrawn by an earlier close may still be in a sender's hands; a new one is
    // only published once it is not.
    Base::LockGuard g(retireLock_);
    if (retiredSink_) {
        waitForSenders();
        retiredSink_.reset();
    }
    fastSink_.store(sink.get());
}

KELError ZRS_VirtualConnection::open(ZRS_IStreamSession* owner,
                                     const std::shared_ptr<ZRS_IMediaFraming>& source,
                                     const std::shared_ptr<ZRS_IMediaFraming>& sink, bool useCache) {
    ZRS_IConnection::open(owner, source, sink, useCache);
    publishSink(sink);
    state_ = LinkRunning;
    // Opening attaches callbacks already installed but never detaches the source from
    // another connection that delivers from it.
    attachToSource(false);
    if (owner) owner->onConnected(identity(), this);
    return KELError(0);
}

KELError ZRS_VirtualConnection::close() {
    std::shared_ptr<ZRS_IMediaFraming> src = source();
    if (src) src->setPackageCallback(nullptr);
    // The sink is withdrawn but not waited for: a sender may be inside it, and what it pushes
    // into can wait for this very thread (a close made from a delivery on a socket's thread,
    // while the sender drops the last hold on that socket's link). The connection keeps the
    // sink alive until a new one is published or the connection goes.
    std::shared_ptr<ZRS_IMediaFraming> old = sink();
    {
        Base::LockGuard g(retireLock_);
        fastSink_.store(nullptr);
        if (old) retiredSink_ = std::move(old);
    }
    return ZRS_IConnection::close();
}

void ZRS_VirtualConnection::attachToSource(bool detachIfNone) {
    Base::LockGuard g(attachLock_);
    std::shared_ptr<ZRS_IMediaFraming> src = source();
    if (!src) return;
    if (!media_.isSet() && !command_.isSet()) {
        if (detachIfNone) src->setPackageCallback(nullptr);
        return;
    }
    std::weak_ptr<ZRS_VirtualConnection> weak = shared_from_this();
    src->setPackageCallback([weak](const MediaPackage* p) {
        // The strong reference keeps the connection alive while it delivers.
        if (auto self = weak.lock()) self->deliver(p);
    });
}

void ZRS_VirtualConnection::setStreamCallback(const ZRSStreamCallback& cb) {
    media_.set(cb);
    attachToSource(true);
}

void ZRS_VirtualConnection::setCommandCallback(const ZRSCommandCallback& cb) {
    command_.set(cb);
    attachToSource(true);
}

void ZRS_VirtualConnection::deliver(const MediaPackage* p) {
    if (!p) return;
    countSent(nullptr, static_cast<int>(p->size()));
    ZRS_Session* session = ownerSession_.load();
    if (p->getFrameType() == MediaPackage::FrameCommand) {
        const int cmd = (p->getPackageID() << 8) | p->getCodecID();
        command_.call(session, cmd, static_cast<const char*>(p->getFrameBuffer()),
                      static_cast<int>(p->getFrameSize()));
    } else {
        media_.call(session, p);
    }
}

bool ZRS_VirtualConnection::sendCommand(int cmd, const char* data, int length) {
    std::unique_ptr<MediaPackage> pkg(makeCommandPackage(cmd, data, length));
    if (!pkg) return false;
    return sendMedia(pkg.get());
}

bool ZRS_VirtualConnection::sendMedia(const MediaPackage* package) {
    if (!package || !package->isValid()) return false;
    statisticReceiverDataSize(package->size());
    // Per record: no lock; close withdraws the sink and waits for the senders using it.
    sending_.fetch_add(1);
    ZRS_IMediaFraming* snk = fastSink_.load();
    const bool ok = snk ? snk->pushPackage(package) : false;
    sending_.fetch_sub(1);
    return ok;
}

}  // namespace ZRS
}  // namespace Ostrel
