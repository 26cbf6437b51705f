#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "Connection.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

// Relays one stream from one source link to any number of target links. Watches its links once
// a period, reports link status changes, tells remote targets when the source fails or goes,
// and asks its manager to release it when it has lost its source or had no target for long.
//
// Reports are never made while the session's lock is held: they are collected and handed on
// once it is released (flushReports), so a status callback may call back into the session.
//
// Locks, in the order they are taken (the library's whole order is in ManagerCore.h):
//   reportLock_   keeps flushes in order; held while reports are handed on. Recursive (a status
//                 callback may close the session, which flushes again), so clang cannot check it
//                 and it is a plain std::recursive_mutex.
//   lock_         the links, the framings and the pending reports (GUARDED_BY below). Links are
//                 opened, closed and told of a failing source under it, so it comes before the
//                 listener's lock and the connections' locks.
//   statusLock_   the last status record; taken alone, or under the manager's lock.
class ZRS_StreamSession : public ZRS_Task,
                          public ZRS_IStreamSession,
                          public std::enable_shared_from_this<ZRS_StreamSession> {
public:
    ZRS_StreamSession(ZRS_ISessionManager* manager, const std::string& key, const std::string& url,
                      int streamType);
    ~ZRS_StreamSession() override;

    KELError attachRemotePair(const FramingInfo& framing, const SessionInfo& sourceInfo,
                              const SessionInfo& targetInfo);
    KELError attachLocalSource(const FramingInfo& framing,
                               const std::shared_ptr<ZRS_IConnection>& link, const SessionInfo& info);
    KELError attachLocalTarget(const FramingInfo& framing, const SessionInfo& info,
                               const std::shared_ptr<ZRS_IConnection>& link);
    KELError closeLink(const std::string& linkSessionId);

    void onConnected(const ZRSIdentiy& identity, ZRS_IConnection* link) override;
    void onDisconnected(const ZRSIdentiy& identity, ZRS_IConnection* link,
                        const std::string& reason) override;
    void onDialFailed(ZRS_IConnection* link) override;
    void close() override;

    std::string sourceSessionId();
    void refreshStatusRecord();
    // Copies the last status record into out; false when there is none.
    bool statusRecord(Kel::Protocol::ZRSStreamStatusInfo& out);
    // Number of targets when the session has a source, else 0.
    int connectionSize();
    int targetCount();
    bool hasSource();
    const std::string& key() const { return key_; }
    const std::string& url() const { return url_; }

    // Hands the reports collected under the lock to report(), in order.
    void flushReports();

protected:
    virtual void report(const std::string& linkSessionId, ZRSConnectionStatus status,
                        const std::string& text) {}

    struct Report {
        std::string id;
        ZRSConnectionStatus status;
        std::string text;
    };

    // All with the lock held.
    KELError setSource(const std::shared_ptr<ZRS_IConnection>& link) REQUIRES(lock_);
    KELError addTarget(const std::shared_ptr<ZRS_IConnection>& link) REQUIRES(lock_);
    void buildFramings(const FramingInfo& framing, bool mediaBuffer) REQUIRES(lock_);
    void notifyTargets(unsigned code, const std::string& text) REQUIRES(lock_);
    // Takes the links that timed out, and the targets of a source that is gone, out of the
    // session into toClose, queueing their reports and telling the targets why.
    void expireLinks(std::vector<std::shared_ptr<ZRS_IConnection>>& toClose) REQUIRES(lock_);
    // True while the source's dial has failed and a remote target is still on its way, within
    // the link time-out: the source is kept until the target has come, and the watchdog round
    // after that tells it why.
    bool targetAwaitsNotice() REQUIRES(lock_);
    void queueReport(const std::string& id, ZRSConnectionStatus status, const std::string& text)
        REQUIRES(lock_);
    std::shared_ptr<ZRS_IConnection> makeTcpLink(const SessionInfo& info);

    void linkConnected(const ZRSIdentiy& identity, ZRS_IConnection* link);
    void linkBroken(const ZRSIdentiy& identity, ZRS_IConnection* link);
    // Closes the links taken out under the lock, then hands on the reports.
    void closeAndReport(std::vector<std::shared_ptr<ZRS_IConnection>>& links);
    // Expires a link whose dial failed now rather than at the watchdog's next round.
    void dialFailedStep();
    void watchdog();
    // Posts the next tick of the watchdog: its item is made once and posted again each time.
    void postWatchdog();
    class WatchdogItem;

    // Posts fn(session) as one of this session's items. The item holds the session while it
    // runs: a status callback it reaches may drop the last outside reference (or close the
    // session from inside the item, which then is not waited for), and the session must not be
    // freed under the item.
    template <typename F>
    void postHeld(F fn, uint32_t delayMs) {
        std::weak_ptr<ZRS_StreamSession> weak = weak_from_this();
        postTask(
            [weak, fn] {
                if (auto self = weak.lock()) fn(*self);
            },
            delayMs);
    }

    ZRS_ISessionManager* manager_;
    std::string name_;
    Base::AnnotatedMutex lock_;
    std::shared_ptr<ZRS_IConnection> source_ GUARDED_BY(lock_);
    std::map<std::string, std::shared_ptr<ZRS_IConnection>> targets_ GUARDED_BY(lock_);
    std::shared_ptr<ZRS_IMediaFraming> commandFraming_ GUARDED_BY(lock_);
    std::shared_ptr<ZRS_IMediaFraming> mediaFraming_ GUARDED_BY(lock_);
    std::string url_;
    int streamType_;
    Base::AnnotatedMutex statusLock_ ACQUIRED_AFTER(lock_);
    Kel::Protocol::ZRSStreamStatusInfo statusRecord_ GUARDED_BY(statusLock_);
    bool hasStatusRecord_ GUARDED_BY(statusLock_) = false;
    // Used by refreshStatusRecord alone, which only the session's own watchdog item calls (the
    // items of one session never run at once).
    Kel::Protocol::ZRSStreamStatusInfo statusScratch_;
    // Made at the first arming (under lock_); queued at most once at a time, as the watchdog
    // posts its next tick only while armed and arming happens only while it is not.
    std::shared_ptr<TaskItem> watchdogItem_;
    std::string key_;
    uint64_t lastTargetMs_ GUARDED_BY(lock_);
    bool neverHadSource_ GUARDED_BY(lock_) = true;
    bool watchdogArmed_ GUARDED_BY(lock_) = false;
    uint64_t createdMs_;
    std::vector<Report> pending_ GUARDED_BY(lock_);
    std::recursive_mutex reportLock_;  // keeps flushes in order; recursive, see above
};

}  // namespace ZRS
}  // namespace Ostrel
