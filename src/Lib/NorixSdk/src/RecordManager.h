#pragma once

// Platform and centre-storage recordings of every logged-in user. A recording has no stop
// message: it lasts while the SDK re-announces it, and stopping means forgetting it. The
// refresh timer ("User", every 2000 ms) re-announces platform recordings after 100,000 ms and
// centre recordings after 3333 ms. The manager also answers the two centre-storage queries.
//
// Thread safety: m_lock guards m_users and every record. Synchronous requests are sent with
// the lock released, and the operation looks the user and the recording up again afterwards;
// the refresh hands its (asynchronous) requests to the transport under the lock, so that a
// recording forgotten by a stop or a logout is never announced again once that call returned.
// Lock order: m_lock, then the user manager's lock (the logged-in check). m_timerLock guards
// the timer and is never held with m_lock.
//
// Users: a user's set holds the user's counted reference, and a set is only made while the
// user is in the user table (checked under m_lock), so nothing is kept or announced for a user
// who logged out. NORIX_SDK_Logout calls removeUser after the user left the table.
//
// Lifecycle: NORIX_SDK_Init starts the refresh timer (startRefresh), NORIX_SDK_Cleanup forgets
// every recording and deletes the timer (cleanup); a later NORIX_SDK_Init starts it again.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Base/SharedPtr.h"
#include "Base/ThreadAnnotations.h"
#include "Base/Timer.h"
#include "UserManager.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace ZRQ {
class ZRQ_Dispatcher;
class ZRQ_Message;
}  // namespace ZRQ
namespace NorixSdk {

class RecordManager {
public:
    static constexpr uint64_t kKelAnnounceMs = 100000;
    static constexpr uint64_t kCentreAnnounceMs = 3333;

    static RecordManager* instance();

    // Each records its result as the last error and returns it.
    int startKelRecord(const UserPtr& user, const std::string& url);
    int stopKelRecord(const UserPtr& user, const std::string& url);
    int startCenterRecord(const UserPtr& user, const std::string& url, NORIX_SDK_CenterRecordSpan* out,
                          const NORIX_SDK_LabelList* labels);
    int stopCenterRecord(const UserPtr& user, const std::string& url, NORIX_SDK_CenterRecordSpan* out);
    int addCenterRecordLabel(const UserPtr& user, const std::string& url, int label);
    int cleanCenterRecordLabel(const UserPtr& user, const std::string& url, int label);
    int queryCenterRecordInfo(const UserPtr& user, const char* url, NORIX_SDK_CenterRecordInfo* out);
    int queryCenterRecordStatus(const UserPtr& user, uint32_t index, NORIX_SDK_CenterRecordStatusList* out);

    // Forgets the user's recordings (nothing is sent); 0.
    int removeUser(const UserPtr& user);
    // Starts the refresh timer unless it runs.
    void startRefresh();
    // Forgets every recording, then stops and deletes the timer.
    void cleanup();
    // The timer's callback.
    void refreshRecords(unsigned long param);

    RecordManager();
    ~RecordManager();

private:
    struct KelRecord {
        std::string url;
        uint64_t lastAnnounced = 0;  // ms of RecordTiming's clock
    };
    struct CenterRecord {
        std::string url;
        uint64_t lastAnnounced = 0;
        std::set<int> labels;
        uint64_t startSeconds = 0;  // the platform's start time, seconds since 1970
        uint64_t confirmedMs = 0;   // when the platform accepted it
    };
    // One user's recordings; also the object the user's reply handler is bound to.
    struct UserRecordSet {
        explicit UserRecordSet(const UserPtr& u) : user(u) {}
        ZRQ::ZRQ_Message* onCentreReply(ZRQ::ZRQ_Message*) { return nullptr; }
        const UserPtr user;
        Base::shared_ptr<ZRQ::ZRQ_Dispatcher> dispatcher;  // where the handler is registered
        std::map<std::string, KelRecord> kel;
        std::map<std::string, CenterRecord> centre;
    };
    typedef std::map<uint32_t, std::unique_ptr<UserRecordSet>> UserSets;

    // The user's set, or null. With `make`, a missing set is made, and its handler of the
    // replies to the re-announcements registered, when the user is still in the user table.
    // Under m_lock.
    UserRecordSet* setOf(const UserPtr& user, bool make) REQUIRES(m_lock);
    CenterRecord* centreRecord(const UserPtr& user, const std::string& url) REQUIRES(m_lock);
    // Unregisters the handlers of sets taken out of the map, then frees them. Not under m_lock.
    static void release(UserSets& sets);

    Base::AnnotatedMutex m_lock;
    UserSets m_users GUARDED_BY(m_lock);  // by user handle
    Base::AnnotatedMutex m_timerLock;
    std::unique_ptr<Base::Timer> m_timer GUARDED_BY(m_timerLock);
};

}  // namespace NorixSdk
}  // namespace Ostrel
