/*
 * Keeps one source link and its targets together for as long as the stream is wanted. The attach
 * calls build two framings and open links on them in opposite directions: media runs from the
 * source to the targets, commands from the targets back to the source. Link events are posted as
 * tasks, which match the link under the lock, take it out if it broke and queue a report. Links
 * that broke or timed out are closed once the lock is free, and the reports follow. The watchdog
 * repeats the time-out checks while armed and ends by asking the manager for release.
 */
#include "StreamSession.h"

#include "FramingCache.h"
#include "MediaBuffer.h"
#include "TCPConnection.h"
#include "Timings.h"

namespace Ostrel {
namespace ZRS {

// The manager is read at once and must not be null. lastTargetMs_ starts at the present, so a new
// session gets the full no-target period before it is released.
ZRS_StreamSession::ZRS_StreamSession(ZRS_ISessionManager* manager, const std::string& key,
                                     const std::string& url, int streamType)
    : ZRS_Task(manager->taskManager),
      manager_(manager),
      name_(manager->name),
      url_(url),
      streamType_(streamType),
      key_(key),
      lastTargetMs_(nowMs()),
      createdMs_(nowMs()) {}

ZRS_StreamSession::~ZRS_StreamSession() { ZRS_StreamSession::close(); }

void ZRS_StreamSession::queueReport(const std::string& id, ZRSConnectionStatus status,
                                    const std::string& text) {
    pending_.push_back(Report{id, status, text});
}

void ZRS_StreamSession::flushReports() {
    std::lock_guard<std::recursive_mutex> r(reportLock_);
    std::vector<Report> reports;
    {
        Base::LockGuard g(lock_);
        reports.swap(pending_);
    }
    for (const auto& rep : reports) report(rep.id, rep.status, rep.text);
}

void ZRS_StreamSession::buildFramings(const FramingInfo& framing, bool mediaBuffer) {
    // Each framing is made once and kept: links are opened on it, so a later attach with other
    // settings or another mediaBuffer value does not change it.
    if (!commandFraming_) {
        FramingInfo fi;
        fi.maxPackages = 20;
        fi.taskManager = manager_->taskManager;
        fi.bandwidth = manager_->bandwidth;
        commandFraming_ = std::make_shared<ZRS_MediaFramingCache>(fi);
    }
    if (!mediaFraming_) {
        if (mediaBuffer)
            mediaFraming_ = std::make_shared<ZRS_MediaBuffer>(framing);
        else
            mediaFraming_ = std::make_shared<ZRS_MediaFramingCache>(framing);
    }
}

std::shared_ptr<ZRS_IConnection> ZRS_StreamSession::makeTcpLink(const SessionInfo& info) {
    return std::make_shared<ZRS_TCPConnection>(manager_, info);
}

KELError ZRS_StreamSession::setSource(const std::shared_ptr<ZRS_IConnection>& link) {
    if (!link) return KELError(-401, "设置的视频源为空");
    // The link sends what it reads from the command framing and puts what it receives into the
    // media framing; addTarget passes the two the other way round.
    KELError r = link->open(this, commandFraming_, mediaFraming_, false);
    if (r.code != 0) {
        // A TCP link adds its reader to the framing before it checks address and port, so a failed
        // open needs a close to take that reader out.
        link->close();
        return r;
    }
    // The old source goes only once the new one has opened, so a failed attempt leaves the stream
    // running.
    if (source_) source_->close();
    source_ = link;
    neverHadSource_ = false;
    queueReport(link->sessionId(), ZRSConnectionStatus_Connecting, "source连接中");
    if (!watchdogArmed_) {
        watchdogArmed_ = true;
        postWatchdog();
    }
    return KELError(0);
}

KELError ZRS_StreamSession::addTarget(const std::shared_ptr<ZRS_IConnection>& link) {
    if (!link) return KELError(0);
    KELError r = link->open(this, mediaFraming_, commandFraming_, true);
    if (r.code != 0) {
        link->close();
        return r;
    }
    // A target filed under the same id is replaced, not closed: a second client session on
    // the same stream keeps using the first virtual connection (which still holds the
    // source's delivery); a replaced link that nobody else holds closes as it goes.
    targets_[link->sessionId()] = link;
    queueReport(link->sessionId(), ZRSConnectionStatus_Connecting, name_ + " target连接中");
    return KELError(0);
}

KELError ZRS_StreamSession::attachRemotePair(const FramingInfo& framing,
                                             const SessionInfo& sourceInfo,
                                             const SessionInfo& targetInfo) {
    Base::LockGuard g(lock_);
    buildFramings(framing, true);
    // The source is replaced only by a different session id, so another target for the same stream
    // joins without restarting it; an empty id leaves the present source alone.
    if (!sourceInfo.sessionId.empty() &&
        (!source_ || source_->sessionId() != sourceInfo.sessionId)) {
        auto link = makeTcpLink(sourceInfo);
        if (!link) return KELError(-401, "new SourceConnectionType err");
        KELError r = setSource(link);
        if (r.code != 0) return r;
    }
    if (targetInfo.sessionId.empty()) return KELError(0);
    auto link = makeTcpLink(targetInfo);
    if (!link) return KELError(-401, "new TargetConnectionType err");
    return addTarget(link);
}

KELError ZRS_StreamSession::attachLocalSource(const FramingInfo& framing,
                                              const std::shared_ptr<ZRS_IConnection>& link,
                                              const SessionInfo& info) {
    Base::LockGuard g(lock_);
    buildFramings(framing, true);
    // A present source wins: the link passed in is then not opened, and only the target is added.
    if (!source_) {
        KELError r = setSource(link);
        if (r.code != 0) return r;
    }
    if (info.sessionId.empty()) return KELError(0);
    auto target = makeTcpLink(info);
    if (!target) return KELError(-401, "new TargetConnectionType err");
    return addTarget(target);
}

KELError ZRS_StreamSession::attachLocalTarget(const FramingInfo& framing, const SessionInfo& info,
                                              const std::shared_ptr<ZRS_IConnection>& link) {
    Base::LockGuard g(lock_);
    buildFramings(framing, false);
    if (!info.sessionId.empty() && (!source_ || source_->sessionId() != info.sessionId)) {
        auto src = makeTcpLink(info);
        if (!src) return KELError(-401, "new SourceConnectionType err");
        KELError r = setSource(src);
        if (r.code != 0) return r;
    }
    return addTarget(link);
}

void ZRS_StreamSession::notifyTargets(unsigned code, const std::string& text) {
    for (auto& t : targets_) t.second->sendStatusNotify(code, text);
}

// Returns code 1 whether or not the id is known. Closing the source tells the targets but leaves
// them in the map; the next watchdog round finds no source and removes them.
KELError ZRS_StreamSession::closeLink(const std::string& id) {
    std::shared_ptr<ZRS_IConnection> closed;
    {
        Base::LockGuard g(lock_);
        if (source_ && source_->sessionId() == id) {
            // The notice has to go before the close, as a TCP link has no socket left afterwards.
            source_->sendStatusNotify(ZRS_RESULT_CLOSED, name_ + " source 被关闭");
            closed.swap(source_);
            notifyTargets(ZRS_RESULT_CLOSED, name_ + " zrs与视频源链路被KEL关闭");
        } else {
            auto it = targets_.find(id);
            if (it != targets_.end()) {
                it->second->sendStatusNotify(ZRS_RESULT_CLOSED, name_ + " target 被关闭");
                closed = it->second;
                targets_.erase(it);
            }
        }
    }
    if (closed) closed->close();
    return KELError(1);
}

// The raw link pointer is only compared in the posted step and not dereferenced, since the link
// may be gone by the time the item runs.
void ZRS_StreamSession::onConnected(const ZRSIdentiy& identity, ZRS_IConnection* link) {
    postHeld([identity, link](ZRS_StreamSession& s) { s.linkConnected(identity, link); }, 0);
}

void ZRS_StreamSession::onDisconnected(const ZRSIdentiy& identity, ZRS_IConnection* link,
                                       const std::string&) {
    postHeld([identity, link](ZRS_StreamSession& s) { s.linkBroken(identity, link); }, 0);
}

void ZRS_StreamSession::linkConnected(const ZRSIdentiy& identity, ZRS_IConnection* link) {
    {
        Base::LockGuard g(lock_);
        if (source_ && source_.get() == link) {
            queueReport(identity.sessionId, ZRSConnectionStatus_Connected, name_ + " source连接成功");
        } else {
            // Id and pointer must both match: a link replaced under the same id may still report,
            // and its event must not be taken for the new link's.
            auto it = targets_.find(identity.sessionId);
            if (it != targets_.end() && it->second.get() == link)
                queueReport(identity.sessionId, ZRSConnectionStatus_Connected,
                            name_ + " target连接成功");
        }
    }
    flushReports();
}

void ZRS_StreamSession::linkBroken(const ZRSIdentiy& identity, ZRS_IConnection* link) {
    std::shared_ptr<ZRS_IConnection> kept;
    {
        Base::LockGuard g(lock_);
        if (source_ && source_.get() == link) {
            kept.swap(source_);
            notifyTargets(ZRS_RESULT_SOURCE_BROKEN, name_ + " zrs与视频源链路断开");
            queueReport(identity.sessionId, ZRSConnectionStatus_Disconnected,
                        name_ + " source断开连接");
        } else {
            auto it = targets_.find(identity.sessionId);
            if (it != targets_.end() && it->second.get() == link) {
                kept = it->second;
                targets_.erase(it);
                queueReport(identity.sessionId, ZRSConnectionStatus_Disconnected,
                            name_ + " target断开连接");
            }
        }
    }
    if (kept) kept->close();
    kept.reset();
    flushReports();
}

void ZRS_StreamSession::onDialFailed(ZRS_IConnection*) {
    postHeld([](ZRS_StreamSession& s) { s.dialFailedStep(); }, 0);
}

// The order matters. A source that timed out is removed first, so its targets are told and then
// taken out by the last step of the same pass. Targets that timed out themselves are erased in
// between and so get one report, not two.
void ZRS_StreamSession::expireLinks(std::vector<std::shared_ptr<ZRS_IConnection>>& toClose) {
    if (source_ && source_->isTimeout() && !targetAwaitsNotice()) {
        queueReport(source_->sessionId(), ZRSConnectionStatus_Timeout, name_ + " source连接失败");
        toClose.push_back(source_);
        source_.reset();
        notifyTargets(ZRS_RESULT_SOURCE_TIMEOUT, name_ + " zrs连接视频源超时");
    }
    for (auto it = targets_.begin(); it != targets_.end();) {
        if (it->second->isTimeout()) {
            queueReport(it->first, ZRSConnectionStatus_Timeout, name_ + " target连接超时");
            toClose.push_back(it->second);
            it = targets_.erase(it);
        } else {
            ++it;
        }
    }
    if (!source_) {
        for (auto& t : targets_) {
            queueReport(t.first, ZRSConnectionStatus_Disconnected, name_ + " source被关闭target断开");
            toClose.push_back(t.second);
        }
        targets_.clear();
    }
}

bool ZRS_StreamSession::targetAwaitsNotice() {
    if (!source_ || !source_->isTimeout() || source_->openTooLong()) return false;
    // A target still in LinkOpened has no identified peer yet, so a notice could not reach it now;
    // one past that state needs no waiting.
    for (auto& t : targets_)
        if (t.second->state() == LinkOpened && !t.second->isTimeout()) return true;
    return false;
}

void ZRS_StreamSession::dialFailedStep() {
    std::vector<std::shared_ptr<ZRS_IConnection>> toClose;
    {
        Base::LockGuard g(lock_);
        // Only a session whose watchdog watches its links times them out (a closed one does
        // not).
        if (!watchdogArmed_) return;
        expireLinks(toClose);
    }
    // The session keeps its watchdog: the next round releases a session left without a source.
    closeAndReport(toClose);
}

void ZRS_StreamSession::closeAndReport(std::vector<std::shared_ptr<ZRS_IConnection>>& links) {
    for (auto& c : links) c->close();
    // Clearing drops the references held here before a status callback can run.
    links.clear();
    flushReports();
}

void ZRS_StreamSession::watchdog() {
    refreshStatusRecord();
    const uint64_t now = nowMs();
    std::vector<std::shared_ptr<ZRS_IConnection>> toClose;
    bool hasSource = false;
    bool noTargetTooLong = false;
    {
        Base::LockGuard g(lock_);
        expireLinks(toClose);
        // Checked after expiry, so a target that timed out in this round does not count. With a
        // limit of 30000 ms and a target last seen at 100000, the session is due from 130000 on.
        if (!targets_.empty()) lastTargetMs_ = now;
        hasSource = static_cast<bool>(source_);
        // A time later than now is age 0.
        noTargetTooLong = now > lastTargetMs_ && now - lastTargetMs_ >= timings().noTargetReleaseMs.load();
        if (!hasSource || noTargetTooLong) watchdogArmed_ = false;
    }
    closeAndReport(toClose);
    if (noTargetTooLong || !hasSource) {
        // Called without lock_ and with no tick posted after it; the running item's reference
        // keeps the session alive through the call.
        manager_->releaseStreamSession(key_, url_, this);
        return;
    }
    postWatchdog();
}

// Holds the session while the watchdog runs, as postHeld's items do.
class ZRS_StreamSession::WatchdogItem : public TaskItem {
public:
    explicit WatchdogItem(std::weak_ptr<ZRS_StreamSession> session) : session_(std::move(session)) {}
    void run() override {
        if (auto self = session_.lock()) self->watchdog();
    }

private:
    // Weak, because the session owns the item and a strong reference would keep both alive for
    // good.
    std::weak_ptr<ZRS_StreamSession> session_;
};

void ZRS_StreamSession::postWatchdog() {
    if (!watchdogItem_) watchdogItem_ = std::make_shared<WatchdogItem>(weak_from_this());
    // The item is reused, so its creation time is set anew for each tick.
    watchdogItem_->createdMs = nowMs();
    addTask(watchdogItem_, timings().watchdogPeriodMs.load());
}

void ZRS_StreamSession::close() {
    // Tasks go first, so that no posted item works on the links while they are being closed. A
    // second close finds no links left and does nothing more.
    unregisterTasks();
    std::shared_ptr<ZRS_IConnection> src;
    std::map<std::string, std::shared_ptr<ZRS_IConnection>> targets;
    {
        Base::LockGuard g(lock_);
        src.swap(source_);
        targets.swap(targets_);
        watchdogArmed_ = false;
    }
    if (src) src->close();
    for (auto& t : targets) t.second->close();
}

std::string ZRS_StreamSession::sourceSessionId() {
    Base::LockGuard g(lock_);
    return source_ ? source_->sessionId() : std::string();
}

bool ZRS_StreamSession::hasSource() {
    Base::LockGuard g(lock_);
    return static_cast<bool>(source_);
}

int ZRS_StreamSession::connectionSize() {
    Base::LockGuard g(lock_);
    return source_ ? static_cast<int>(targets_.size()) : 0;
}

int ZRS_StreamSession::targetCount() {
    Base::LockGuard g(lock_);
    return static_cast<int>(targets_.size());
}

void ZRS_StreamSession::refreshStatusRecord() {
    // Filled in place and swapped with the record readers copy: both keep their strings and
    // target entries, so that a tick of the watchdog (on any worker thread) allocates nothing.
    Kel::Protocol::ZRSStreamStatusInfo& rec = statusScratch_;
    rec.Clear();
    {
        Base::LockGuard g(lock_);
        // Without a source or url the last record stays, so readers still get the state from when
        // there was one.
        if (url_.empty() || !source_) return;
        rec.set_streamurl(url_);
        int st = streamType_;
        if (!Kel::Protocol::StreamType_IsValid(st)) st = Kel::Protocol::ZR_LiveStream;
        rec.set_streamtype(static_cast<Kel::Protocol::StreamType>(st));
        source_->fillStreamInfo(*rec.mutable_sourceinfo(), true);
        for (auto& t : targets_) t.second->fillStreamInfo(*rec.add_targetinfo(), false);
    }
    Base::LockGuard g(statusLock_);
    statusRecord_.Swap(&rec);
    hasStatusRecord_ = true;
}

bool ZRS_StreamSession::statusRecord(Kel::Protocol::ZRSStreamStatusInfo& out) {
    Base::LockGuard g(statusLock_);
    if (!hasStatusRecord_) return false;
    out.CopyFrom(statusRecord_);
    return true;
}

}  // namespace ZRS
}  // namespace Ostrel
