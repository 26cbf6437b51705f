/*
 * Keeps recordings alive by repeating their announcements, and holds per user the list of what is
 * to be repeated. A start asks the platform first and stores a record only after it agreed; a
 * timer pass then walks the records and sends again those whose period has run out. Stop, logout
 * and cleanup erase records, which ends the repetition. Operations that wait for a reply copy what
 * they need under m_lock, send without it and look the record up again, because it may have gone
 * in between. Sets taken out of the map are released outside the lock.
 */
#include "RecordManager.h"

#include <vector>

#include "Base/Singleton.h"
#include "Base/URI.h"
#include "MessageProtoBufferCentralStorage.pb.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "QueryRecords.h"
#include "RecordTiming.h"
#include "Requests.h"
#include "SdkFrame.h"
#include "ZRQ/ZRQ.h"
#include "SdkShared.h"

namespace Ostrel {
namespace NorixSdk {

namespace P = Kel::Protocol;

namespace {

const char* const kTooManyLabels = "录像标签超出最大数";
const char* const kNotStartedHere = "本机未启动该录像";
constexpr uint32_t kMaxLabels = 32;

// Login status 0 is the only one that counts as online.
bool offline(const UserPtr& user) { return user->user.loginStatus() != 0; }

// Start, stop and refresh have to read the same clock, since their times are compared with each
// other. The system time serves only when there is no RecordTiming instance.
uint64_t now() {
    RecordTiming* t = RecordTiming::instance();
    return t ? t->nowMs() : Base::Time::getCurrentMilliSecond();
}

P::StartDvsRecordRequest startRequest(const UserPtr& user, const std::string& cameraUrl) {
    P::StartDvsRecordRequest req;
    req.set_userid(static_cast<uint64_t>(user->user.getUserHandle()));
    req.set_cameraurl(cameraUrl);
    return req;
}

// The set yields the labels in ascending order without duplicates, so repeated announcements of an
// unchanged recording carry the same text.
std::vector<int> labelsOf(const std::set<int>& labels) { return std::vector<int>(labels.begin(), labels.end()); }

// Written as a sum so that a clock that stepped back gives "not due" instead of a wrapped
// difference. With last = 10000 and a period of 3333 it turns true at 13333; with passes at 12000
// and 14000, the second one announces.
bool due(uint64_t nowMs, uint64_t last, uint64_t period) { return nowMs >= last + period; }

}  // namespace

RecordManager::RecordManager() {}

RecordManager::~RecordManager() { cleanup(); }

RecordManager* RecordManager::instance() { return Base::SingleHolder<RecordManager>::instance(10, 0); }

RecordManager::UserRecordSet* RecordManager::setOf(const UserPtr& user, bool make) {
    auto it = m_users.find(user->handle);
    // The handle alone is not enough: a set stored under the same number for another user object
    // is not handed out.
    if (it != m_users.end() && it->second->user == user) return it->second.get();
    if (!make) return nullptr;
    // Nothing is kept for a user who left the user table (logged out, or cleaned up).
    UserManager* users = UserManager::instance();
    // This check and the insertion happen under the same hold of m_lock. A logout that takes the
    // user from the table and then calls removeUser therefore either prevents the set or finds it
    // and removes it.
    if (!users || users->findUser(user->handle) != user) return nullptr;
    std::unique_ptr<UserRecordSet> set(new UserRecordSet(user));
    if (user->manager) set->dispatcher = user->manager->getDispatcher();
    // A user without a manager or dispatcher still gets a set, only without a reply handler;
    // release makes the same check.
    if (set->dispatcher) {
        // The handler holds a raw pointer to the set. The map stores the set through a unique_ptr,
        // so its address stays the same when the map changes, and release has to unregister it
        // before the set is freed. The handler itself discards the replies.
        set->dispatcher->registerRPCHandler(
            "Client_KELSDK", "startCenterRecordResp",
            ZRQ::ZRQ_Dispatcher::Handler(&UserRecordSet::onCentreReply, set.get()), ZRQ::ZRQ_Dispatcher::HandlerMode_NoReply,
            std::list<ZRQ::FileterMetaInfo>());
    }
    UserRecordSet* raw = set.get();
    m_users[user->handle] = std::move(set);
    return raw;
}

// The returned pointer leads into the map and is good only while m_lock is held; after an unlock
// the record has to be looked up again.
RecordManager::CenterRecord* RecordManager::centreRecord(const UserPtr& user, const std::string& url) {
    UserRecordSet* set = setOf(user, false);
    if (!set) return nullptr;
    auto it = set->centre.find(url);
    return it == set->centre.end() ? nullptr : &it->second;
}

void RecordManager::release(UserSets& sets) {
    // Unregistering comes first for all sets, because a handler called after the clear would run
    // on freed memory.
    for (auto& s : sets)
        if (s.second->dispatcher) s.second->dispatcher->unregistAllHandlerInThisObject(s.second.get());
    sets.clear();
}

// ---- Platform recordings -------------------------------------------------------------------

int RecordManager::startKelRecord(const UserPtr& user, const std::string& url) {
    if (offline(user)) return recordOffline();
    {
        Base::LockGuard lk(m_lock);
        // No set is made at this point: the platform may still refuse, and a refusal should leave
        // nothing behind.
        UserRecordSet* set = setOf(user, false);
        if (set && set->kel.count(url)) return record(kOk);
    }
    const P::StartDvsRecordRequest req = startRequest(user, url);
    const int rc = sendRequest(*user, "startDvsRecord", req, nullptr);
    if (rc != kOk) return rc;
    Base::LockGuard lk(m_lock);
    UserRecordSet* set = setOf(user, true);
    // The user logged out while the request was under way, so the recording is not kept and will
    // not be announced.
    if (!set) return record(kBadHandle);
    KelRecord& r = set->kel[url];
    // operator[] has just made an empty record if there was none, and the empty url marks it as
    // new. If a concurrent start stored it first, its announcement time is left alone.
    if (r.url.empty()) {
        r.url = url;
        r.lastAnnounced = now();
    }
    return record(kOk);
}

// Works offline as well and returns 0 for an unknown URL, so a stop can be repeated.
int RecordManager::stopKelRecord(const UserPtr& user, const std::string& url) {
    Base::LockGuard lk(m_lock);
    if (UserRecordSet* set = setOf(user, false)) set->kel.erase(url);
    return record(kOk);
}

// ---- Centre-storage recordings -------------------------------------------------------------

int RecordManager::startCenterRecord(const UserPtr& user, const std::string& url, NORIX_SDK_CenterRecordSpan* out,
                                     const NORIX_SDK_LabelList* labels) {
    if (offline(user)) return recordOffline();
    // The cast also catches negative counts: -1 becomes 4294967295, which is above 32. The pointer
    // arithmetic further down thus sees only counts from 0 to 32.
    if (labels && static_cast<uint32_t>(labels->count) > kMaxLabels) return record(kBadParam, kTooManyLabels);
    {
        Base::LockGuard lk(m_lock);
        // Records are keyed by the URL as the caller gave it, not by the extended cameraUrl, so
        // stop and the label calls must pass the same text. A recording that already runs keeps
        // its labels, and out is not written.
        if (centreRecord(user, url)) return record(kOk);
    }
    std::vector<int> given;
    if (labels) given.assign(labels->labels, labels->labels + labels->count);
    std::string cameraUrl;
    if (!centreRecordUrl(url, given, labels != nullptr, cameraUrl)) return record(kBadUrl);

    const P::StartDvsRecordRequest req = startRequest(user, cameraUrl);
    P::StreamRecordResponse reply;
    const int rc = sendRequest(*user, "startDvsRecord", req, &reply);
    if (rc != kOk) return rc;
    if (!reply.result()) {
        // The platform explains a refusal in the "extParam" of the stream URL it returns.
        Base::URI refused("VDR", "local", 0);
        refused.parse(reply.streamurl());
        const std::string text = refused.getParameter("extParam").readString();
        // A refusal is never reported as success, whatever code came with it.
        const int code = reply.errorcode() != 0 ? static_cast<int>(reply.errorcode()) : -1;
        return record(code, text);
    }

    // Taken before the lock, so that time spent waiting for it does not shorten the elapsed time
    // that stopCenterRecord works out.
    const uint64_t confirmed = now();
    Base::LockGuard lk(m_lock);
    UserRecordSet* set = setOf(user, true);
    if (!set) return record(kBadHandle);  // logged out meanwhile: nothing is kept
    if (set->centre.count(url)) return record(kOk);  // a concurrent start won
    CenterRecord& r = set->centre[url];
    r.url = url;
    r.lastAnnounced = confirmed;
    // The first request carried the labels in the caller's order; from here on the set sorts them
    // and drops duplicates.
    r.labels.insert(given.begin(), given.end());
    r.startSeconds = reply.starttime();
    r.confirmedMs = confirmed;
    // The span has no length yet: both ends get the platform's start time. stopCenterRecord
    // supplies the real end.
    if (out) {
        copySpanTime(r.startSeconds, &out->start);
        copySpanTime(r.startSeconds, &out->end);
    }
    return record(kOk);
}

int RecordManager::stopCenterRecord(const UserPtr& user, const std::string& url, NORIX_SDK_CenterRecordSpan* out) {
    Base::LockGuard lk(m_lock);
    UserRecordSet* set = setOf(user, false);
    // Without a set the iterator is only a placeholder; the condition below tests set first, so it
    // is never compared or followed.
    auto it = set ? set->centre.find(url) : std::map<std::string, CenterRecord>::iterator();
    if (set && it != set->centre.end()) {
        if (out) {
            const CenterRecord& r = it->second;
            const uint64_t t = now();
            // Only differences of the local clock are used and added to the platform's start time,
            // so the two clocks need not agree. A clock that stepped back counts as 0. With start
            // 1000, confirmed at 50000 ms and stopped at 57900 ms, 7 whole seconds have passed and
            // the end is 1000 + 7 + 10 = 1017.
            const uint64_t elapsedSeconds = t > r.confirmedMs ? (t - r.confirmedMs) / 1000 : 0;
            copySpanTime(r.startSeconds, &out->start);
            copySpanTime(r.startSeconds + elapsedSeconds + 10, &out->end);
        }
        // Comes after the span is filled, since r refers to the record that is erased here.
        set->centre.erase(it);
    }
    return record(kOk);
}

int RecordManager::addCenterRecordLabel(const UserPtr& user, const std::string& url, int label) {
    if (offline(user)) return recordOffline();
    std::vector<int> labels;
    {
        Base::LockGuard lk(m_lock);
        CenterRecord* r = centreRecord(user, url);
        if (!r) return record(kNoObject, kNotStartedHere);
        if (r->labels.count(label)) return record(kOk);
        // Copied under the lock, because the request below runs without it and r must not be used
        // after the unlock.
        labels = labelsOf(r->labels);
    }
    // Announced without the new label; the next re-announcement carries it.
    std::string cameraUrl;
    if (!centreRecordUrl(url, labels, true, cameraUrl)) return record(kBadUrl);
    const P::StartDvsRecordRequest req = startRequest(user, cameraUrl);
    P::StreamRecordResponse reply;
    const int rc = sendRequest(*user, "startDvsRecord", req, &reply);
    if (rc != kOk) return rc;
    if (!reply.result()) return record(kFailed);
    Base::LockGuard lk(m_lock);
    // Looked up afresh: a stop or logout during the request may have erased the record, and then
    // the label has nowhere to go.
    CenterRecord* r = centreRecord(user, url);
    if (!r) return record(kNoObject, kNotStartedHere);
    r->labels.insert(label);
    return record(kOk);
}

int RecordManager::cleanCenterRecordLabel(const UserPtr& user, const std::string& url, int label) {
    if (offline(user)) return recordOffline();
    std::vector<int> labels;
    {
        Base::LockGuard lk(m_lock);
        CenterRecord* r = centreRecord(user, url);
        if (!r) return record(kNoObject, kNotStartedHere);
        // The label is taken out before anything is sent, so the timer's next announcement is
        // already without it. A label that was not there needs no message.
        if (!r->labels.erase(label)) return record(kOk);
        labels = labelsOf(r->labels);
    }
    std::string cameraUrl;
    if (!centreRecordUrl(url, labels, true, cameraUrl)) return record(kBadUrl);
    const P::StartDvsRecordRequest req = startRequest(user, cameraUrl);
    // Handed over without waiting for a reply, unlike addCenterRecordLabel; the result 0 says that
    // the label is gone locally, not that the platform has confirmed it.
    user->user.putCommand(MediaDock::MessageFilterMeta(kUserManagerModule, "startDvsRecord"), &req, 0, kPlatformDispatcherId);
    return record(kOk);
}

// Works from the platform's answer alone and touches no stored record, so it takes no lock and
// also serves recordings that were not started here.
int RecordManager::queryCenterRecordInfo(const UserPtr& user, const char* url, NORIX_SDK_CenterRecordInfo* out) {
    if (offline(user)) return recordOffline();
    if (!url || !out) return record(kBadParam);
    P::QueryCenteralStorageInfoRequest req;
    req.set_userid(user->user.getUserHandle());
    req.set_camurl(url);
    P::QueryCenteralStorageInfoResponse reply;
    const int rc = sendRequest(*user, "queryCenterRecordInfo", req, &reply);
    if (rc != kOk) return rc;
    copyCenterRecordInfo(reply, out);
    return record(kOk);
}

int RecordManager::queryCenterRecordStatus(const UserPtr& user, uint32_t index, NORIX_SDK_CenterRecordStatusList* out) {
    if (offline(user)) return recordOffline();
    if (!out) return record(kBadParam);
    P::QueryCenteralStorageStatusRequest req;
    req.set_userid(user->user.getUserHandle());
    req.set_index(index);
    // The number asked for, 32, matches the entries that the caller's list can hold.
    req.set_limit(kMaxLabels);
    P::QueryCenteralStorageStatusResponse reply;
    const int rc = sendRequest(*user, "queryCenterRecordStatus", req, &reply);
    if (rc != kOk) return rc;
    copyCenterRecordStatus(reply, out);
    return record(kOk);
}

// ---- Refresh, logout, cleanup --------------------------------------------------------------

void RecordManager::refreshRecords(unsigned long) {
    RecordTiming* timing = RecordTiming::instance();
    UserManager* users = UserManager::instance();
    if (!timing || !users) return;
    UserSets gone;
    {
        Base::LockGuard lk(m_lock);
        // One reading serves the whole pass, so all records are judged, and stamped, by the same
        // time.
        const uint64_t t = timing->nowMs();
        for (auto it = m_users.begin(); it != m_users.end();) {
            UserRecordSet& set = *it->second;
            if (users->findUser(it->first) != set.user) {
                // Left the user table without removeUser (a cleanup racing a start): forget it.
                gone.insert(gone.end(), std::move(*it));
                // The set's ownership has moved to gone, so this erases only an empty slot. Its
                // handler is unregistered by release once the lock is free.
                it = m_users.erase(it);
                continue;
            }
            for (auto& k : set.kel) {
                // Records that are not yet due cost only this comparison, which is why a short
                // timer period can serve both the long platform period and the short centre
                // period.
                if (!due(t, k.second.lastAnnounced, kKelAnnounceMs)) continue;
                P::RefreshDvsRecordRequest req;
                req.set_userid(static_cast<uint64_t>(set.user->user.getUserHandle()));
                req.set_cameraurl(k.second.url);
                set.user->user.putCommand(MediaDock::MessageFilterMeta(kUserManagerModule, "refreshDvsRecord"), &req, 0,
                                          kPlatformDispatcherId);
                k.second.lastAnnounced = t;
            }
            for (auto& c : set.centre) {
                if (!due(t, c.second.lastAnnounced, kCentreAnnounceMs)) continue;
                std::string cameraUrl;
                // An address that no longer parses is announced as it stands.
                if (!centreRecordUrl(c.second.url, labelsOf(c.second.labels), true, cameraUrl)) cameraUrl = c.second.url;
                const P::StartDvsRecordRequest req = startRequest(set.user, cameraUrl);
                // The last two names route the reply to the handler that setOf registered; they
                // have to stay equal to the names used there.
                set.user->user.putCommand(
                    MediaDock::MessageFilterMeta(kUserManagerModule, "startDvsRecord", "Client_KELSDK", "startCenterRecordResp"),
                    &req, 0, kPlatformDispatcherId);
                c.second.lastAnnounced = t;
            }
            ++it;
        }
    }
    release(gone);
    timing->countPass();
}

int RecordManager::removeUser(const UserPtr& user) {
    UserSets gone;
    {
        Base::LockGuard lk(m_lock);
        auto it = m_users.find(user->handle);
        // Comparing the object as well keeps the recordings of another user who is stored under
        // the same handle.
        if (it != m_users.end() && it->second->user == user) {
            gone.insert(gone.end(), std::move(*it));
            m_users.erase(it);
        }
    }
    release(gone);
    return record(kOk);
}

void RecordManager::startRefresh() {
    RecordTiming* timing = RecordTiming::instance();
    Base::LockGuard lk(m_timerLock);
    // Test and creation share one hold of the lock, so two concurrent calls cannot start two
    // timers.
    if (m_timer) return;
    m_timer.reset(new Base::Timer("User"));
    m_timer->start(Base::Timer::Callback(&RecordManager::refreshRecords, this), 0,
                   timing ? timing->periodMs() : RecordTiming::kDefaultPeriodMs, 0, 60000);
}

void RecordManager::cleanup() {
    UserSets gone;
    {
        Base::LockGuard lk(m_lock);
        // The map is emptied before the timer stops; a pass that still runs in between finds no
        // records to announce.
        gone.swap(m_users);
    }
    release(gone);
    // The timer is moved out so that it can be destroyed with no lock held. A pass needs m_lock,
    // so waiting for it while holding that lock would never end. Calling cleanup again, as the
    // destructor may do, finds an empty map and no timer.
    std::unique_ptr<Base::Timer> timer;
    {
        Base::LockGuard lk(m_timerLock);
        timer.swap(m_timer);
    }
    // Waits for a refresh pass in progress.
    timer.reset();
}

}  // namespace NorixSdk
}  // namespace Ostrel
