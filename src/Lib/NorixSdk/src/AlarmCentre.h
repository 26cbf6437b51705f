#pragma once

// Alarm subscriptions and DVS status listeners of the logged-in users.
//
// Each user that subscribes gets one UserSubscribeAlarmInfo: two message-queue clients on the
// user's own broker connection ("NORIX_Alarm" and "NORIX_Status"), two lists of pending
// reports and a dispatch thread of its own ("UserSubscribeAlarmInfo") that hands them to the
// caller's callbacks. The notice handlers are bound to that object, so a notice reaches only
// the subscription whose registration received it: the alarms of the user's own alarm flags,
// the states of the user's own broker connection, once per user.
//
// Thread safety: AlarmCentre::m_lock guards the map only; an object's m_lock guards its lists,
// flags and callbacks (taken after the centre's lock, never the other way round). Callbacks
// run on the dispatch thread with no lock held, so a callback may subscribe, unsubscribe or log
// its own user out: removal on the dispatch thread itself leaves the destruction to that thread
// once its loop has ended instead of joining itself.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Base/Semaphore.h"
#include "Base/Thread.h"
#include "Base/ThreadAnnotations.h"
#include "UserManager.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Kel {
namespace Public {
class ZRQClient;
}
}  // namespace Kel
namespace ZRQ {
class ZRQ_Message;
}
namespace NorixSdk {

class AlarmCentre {
public:
    class UserSubscribeAlarmInfo;
    typedef std::shared_ptr<UserSubscribeAlarmInfo> InfoPtr;

    // The process-wide centre (a foundation singleton), created on first use.
    static AlarmCentre* instance();

    // Each returns the code it recorded as the last error.
    int subscribeAlarm(const UserPtr& user, NORIX_SDK_AlarmCallback callback, void* userData);
    int unsubscribeAlarm(const UserPtr& user);
    int registerDeviceStatusNotify(const UserPtr& user, NORIX_SDK_DVSStatusCallback callback, void* userData);
    int unregisterDeviceStatusNotify(const UserPtr& user);

    // Ends the user's subscription and listener without a message to the platform (logout).
    void removeUser(const UserPtr& user);
    // The same for every user (cleanup).
    void clear();

    AlarmCentre();
    ~AlarmCentre();

private:
    // The user's object, created when absent; null with the code recorded when its clients
    // could not be made.
    InfoPtr findOrCreate(const UserPtr& user, int& code);
    InfoPtr find(const UserPtr& user);

    Base::AnnotatedMutex m_lock;
    std::map<uint32_t, InfoPtr> m_users GUARDED_BY(m_lock);  // by user handle
};

class AlarmCentre::UserSubscribeAlarmInfo : public Base::Thread {
public:
    // Reports waiting for a slow callback, at most: past these the oldest waiting report goes
    // (counted, and logged at each power of two of the count), the rest keep their order.
    static constexpr size_t kMaxPendingAlarms = 1024;
    static constexpr size_t kMaxPendingStates = 256;  // blocks of up to 128 states

    // One pending alarm.
    struct Alarm {
        std::string objectUrl;
        uint32_t type = 0;
        uint32_t state = 0;
        uint32_t count = 0;
        uint64_t time = 0;  // ms since 1970
    };

    // Makes both clients and starts the thread; null when a client could not be made.
    static InfoPtr create(const UserPtr& user);
    ~UserSubscribeAlarmInfo() override;

    int subscribe(NORIX_SDK_AlarmCallback callback, void* userData);
    int unsubscribe();
    int registerStatus(NORIX_SDK_DVSStatusCallback callback, void* userData);
    int unregisterStatus();
    // Stops every report: handlers removed, nothing more called. `self` is the caller's
    // reference; on the dispatch thread itself it is kept until the thread's loop ends.
    void retire(const InfoPtr& self);

    // Notice handlers (transport threads).
    ZRQ::ZRQ_Message* onAlarmMessage(ZRQ::ZRQ_Message* message);
    ZRQ::ZRQ_Message* onDeviceStatusNotify(ZRQ::ZRQ_Message* message);

    void threadProc() override;

private:
    explicit UserSubscribeAlarmInfo(const UserPtr& user);
    void pushStatus(const NORIX_SDK_DVSStatusInfos& block);
    void dispatchOnce();
    void endCallback();
    void removeHandlers();
    bool onDispatchThread() const;
    // Waits (m_lock held through lk) until no callback runs, unless called from one.
    void waitForCallback(Base::UniqueLock& lk) REQUIRES(m_lock);

    const UserPtr m_user;
    std::unique_ptr<Kel::Public::ZRQClient> m_alarmClient;
    std::unique_ptr<Kel::Public::ZRQClient> m_statusClient;
    // Serialises the subscribe and unregister operations of this user (they send and register
    // outside m_lock).
    Base::AnnotatedMutex m_opLock;

    Base::AnnotatedMutex m_lock ACQUIRED_AFTER(m_opLock);
    NORIX_SDK_AlarmCallback m_alarmCallback GUARDED_BY(m_lock) = nullptr;
    void* m_alarmUserData GUARDED_BY(m_lock) = nullptr;
    NORIX_SDK_DVSStatusCallback m_statusCallback GUARDED_BY(m_lock) = nullptr;
    void* m_statusUserData GUARDED_BY(m_lock) = nullptr;
    std::deque<Alarm> m_alarms GUARDED_BY(m_lock);
    std::deque<NORIX_SDK_DVSStatusInfos> m_states GUARDED_BY(m_lock);
    uint64_t m_droppedAlarms GUARDED_BY(m_lock) = 0;
    uint64_t m_droppedStates GUARDED_BY(m_lock) = 0;
    bool m_alarmOn GUARDED_BY(m_lock) = false;
    bool m_statusOn GUARDED_BY(m_lock) = false;
    bool m_retired GUARDED_BY(m_lock) = false;
    bool m_inCallback GUARDED_BY(m_lock) = false;  // a callback copied under m_lock runs now
    std::condition_variable m_callbackDone;
    InfoPtr m_deferred GUARDED_BY(m_lock);  // the last reference, kept by a removal on the dispatch thread

    Base::Semaphore m_wakeUp{0};
};

}  // namespace NorixSdk
}  // namespace Ostrel
