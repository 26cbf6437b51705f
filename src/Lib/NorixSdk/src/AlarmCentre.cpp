#include "AlarmCentre.h"

#include <cstring>
#include <list>

#include "Base/Log.h"
#include "Base/Singleton.h"
#include "Base/StringUtil.h"
#include "MediaDock/CmdResponse.h"
#include "MessageProtoBufferAlarm.pb.h"
#include "MessageProtoBufferUser.pb.h"
#include "Protocol/ProtoUtil.h"
#include "Records.h"
#include "Requests.h"
#include "SdkFrame.h"
#include "SdkTestHooks.h"
#include "Subscriptions.h"
#include "ZRQClient/ZRQClient.h"
#include "SdkShared.h"

namespace Ostrel {
namespace NorixSdk {

using Kel::Public::MessageFilterMeta;
using Kel::Public::ZRQClient;

namespace {

const char* const kAlarmModule = "NORIX_AlarmManager";
const char* const kAlarmQueue = "NORIX_Alarm";
const char* const kStatusQueue = "NORIX_Status";
const char* const kAlarmNotifyModule = "NORIX_AlarmNotify";
const char* const kStatusMethod = "DeviceStatusNotify";
constexpr uint32_t kAlarmOthers = 99;
constexpr uint32_t kAlarmOthersGiven = 101;
constexpr int kWakeUpMs = 100;

// Appends a report, dropping the oldest waiting one when `queue` holds `limit` already; a drop
// is counted in `dropped` and logged when the count reaches a power of two.
template <class T>
void appendBounded(std::deque<T>& queue, T&& report, size_t limit, uint64_t& dropped, const char* what,
                   uint32_t user) {
    if (queue.size() >= limit) {
        queue.pop_front();
        ++dropped;
        if ((dropped & (dropped - 1)) == 0)
            Base::logwarn("user %u: the %s callback does not keep up; %llu %s dropped so far (oldest first)\r\n",
                          user, what, static_cast<unsigned long long>(dropped), what);
    }
    queue.push_back(std::move(report));
}

ZRQClient::Handler alarmHandler(AlarmCentre::UserSubscribeAlarmInfo* info) {
    return ZRQClient::Handler(&AlarmCentre::UserSubscribeAlarmInfo::onAlarmMessage, info);
}

ZRQClient::Handler statusHandler(AlarmCentre::UserSubscribeAlarmInfo* info) {
    return ZRQClient::Handler(&AlarmCentre::UserSubscribeAlarmInfo::onDeviceStatusNotify, info);
}

}  // namespace

// ---- AlarmCentre ---------------------------------------------------------------------------

AlarmCentre::AlarmCentre() {}

// At unload logout and cleanup have removed every object. One that an application left behind
// is let go without being destroyed: its thread and clients stand on a transport that is being
// torn down too.
AlarmCentre::~AlarmCentre() {
    for (auto& u : m_users) new InfoPtr(std::move(u.second));
}

AlarmCentre* AlarmCentre::instance() { return Base::SingleHolder<AlarmCentre>::instance(10, 0); }

AlarmCentre::InfoPtr AlarmCentre::find(const UserPtr& user) {
    Base::LockGuard lk(m_lock);
    auto it = m_users.find(user->handle);
    return it == m_users.end() ? InfoPtr() : it->second;
}

AlarmCentre::InfoPtr AlarmCentre::findOrCreate(const UserPtr& user, int& code) {
    SdkTestHooks::instance()->run(SdkTestHooks::BeforeSubscription, user->handle);
    Base::LockGuard lk(m_lock);
    auto it = m_users.find(user->handle);
    if (it != m_users.end()) return it->second;
    // Nothing is made for a user who left the user table meanwhile (a logout racing this
    // call): the logout's purge after that removal would never see it. Checked under the lock
    // that the purge takes, so either the purge finds the object or it is never made.
    if (UserManager::instance()->findUser(user->handle) != user) {
        code = record(kBadHandle);
        return nullptr;
    }
    InfoPtr info = UserSubscribeAlarmInfo::create(user);
    if (!info) {
        code = record(kOpenQueueFailed);
        return nullptr;
    }
    m_users[user->handle] = info;
    return info;
}

int AlarmCentre::subscribeAlarm(const UserPtr& user, NORIX_SDK_AlarmCallback callback, void* userData) {
    if (!callback) return unsubscribeAlarm(user);
    if (!user) return record(kBadParam);
    int code = kOk;
    const InfoPtr info = findOrCreate(user, code);
    return info ? info->subscribe(callback, userData) : code;
}

int AlarmCentre::unsubscribeAlarm(const UserPtr& user) {
    const InfoPtr info = user ? find(user) : InfoPtr();
    return info ? info->unsubscribe() : record(kOk);
}

int AlarmCentre::registerDeviceStatusNotify(const UserPtr& user, NORIX_SDK_DVSStatusCallback callback,
                                            void* userData) {
    if (!callback) return unregisterDeviceStatusNotify(user);
    if (!user) return record(kBadParam);
    int code = kOk;
    const InfoPtr info = findOrCreate(user, code);
    return info ? info->registerStatus(callback, userData) : code;
}

int AlarmCentre::unregisterDeviceStatusNotify(const UserPtr& user) {
    const InfoPtr info = user ? find(user) : InfoPtr();
    return info ? info->unregisterStatus() : record(kOk);
}

void AlarmCentre::removeUser(const UserPtr& user) {
    if (!user) return;
    InfoPtr info;
    {
        Base::LockGuard lk(m_lock);
        auto it = m_users.find(user->handle);
        if (it == m_users.end()) return;
        info = std::move(it->second);
        m_users.erase(it);
    }
    info->retire(info);
}

void AlarmCentre::clear() {
    std::map<uint32_t, InfoPtr> users;
    {
        Base::LockGuard lk(m_lock);
        users.swap(m_users);
    }
    for (auto& u : users) u.second->retire(u.second);
}

// ---- UserSubscribeAlarmInfo ----------------------------------------------------------------

AlarmCentre::UserSubscribeAlarmInfo::UserSubscribeAlarmInfo(const UserPtr& user)
    : Base::Thread("UserSubscribeAlarmInfo", 64, 0, 0), m_user(user) {}

AlarmCentre::InfoPtr AlarmCentre::UserSubscribeAlarmInfo::create(const UserPtr& user) {
    Kel::Public::ZRQClientManager* manager = user->user.zrqClientManager();
    if (!manager) return nullptr;
    InfoPtr info(new UserSubscribeAlarmInfo(user));
    info->m_alarmClient.reset(manager->createZRQClient(kAlarmQueue));
    info->m_statusClient.reset(manager->createZRQClient(kStatusQueue));
    if (!info->m_alarmClient || !info->m_statusClient) return nullptr;
    if (!info->createThread()) return nullptr;
    return info;
}

AlarmCentre::UserSubscribeAlarmInfo::~UserSubscribeAlarmInfo() {
    removeHandlers();
    // On the dispatch thread itself (the deferred removal) this only ends the loop.
    destroyThread();
}

void AlarmCentre::UserSubscribeAlarmInfo::removeHandlers() {
    // Both clients share the user's dispatcher: this removes exactly this object's handlers and
    // waits for a running call of them.
    if (m_alarmClient) m_alarmClient->unregistAllHandlerInThisObject(this);
    if (m_statusClient) m_statusClient->unregistAllHandlerInThisObject(this);
}

bool AlarmCentre::UserSubscribeAlarmInfo::onDispatchThread() const {
    return threadId() == Base::Thread::getCurrentThreadID();
}

void AlarmCentre::UserSubscribeAlarmInfo::waitForCallback(Base::UniqueLock& lk) {
    if (onDispatchThread()) return;
    m_callbackDone.wait(lk.native(), [this]() REQUIRES(m_lock) { return !m_inCallback; });
}

int AlarmCentre::UserSubscribeAlarmInfo::subscribe(NORIX_SDK_AlarmCallback callback, void* userData) {
    Base::LockGuard op(m_opLock);
    {
        Base::LockGuard lk(m_lock);
        if (m_retired) return record(kBadHandle);
        // A second subscription keeps the first callback.
        if (m_alarmOn) return record(kOk);
    }
    Kel::Protocol::StartAlarmListenRequest request;
    request.set_usid(m_user->user.getUserHandle());
    Kel::Protocol::StartAlarmListenResponse reply;
    MediaDock::CmdResponse response(&reply, false);
    if (m_user->user.sendCommand(kAlarmModule, "subscribeAlarm", &request, response, kRequestTimeoutMs, 0,
                                 kPlatformDispatcherId) != 0) {
        const MediaDock::CmdResponse::ErrorInfo& e = response.errorInfo();
        return record(e.signedCode(), e.text);
    }
    Base::LockGuard lk(m_lock);
    // Logged out meanwhile: the removal has taken the handlers already, so none is added.
    if (m_retired) return record(kBadHandle);
    // The platform names the method that this user's alarm notices come with. Registering
    // does not wait for handlers, so it may happen under the lock that they take.
    m_alarmClient->registHandler(kAlarmNotifyModule, reply.alarmflags(), alarmHandler(this),
                                 ZRQ::ZRQ_Dispatcher::HandlerMode_NoReply, std::list<ZRQ::FileterMetaInfo>());
    m_alarmCallback = callback;
    m_alarmUserData = userData;
    m_alarmOn = true;
    return record(kOk);
}

int AlarmCentre::UserSubscribeAlarmInfo::unsubscribe() {
    {
        Base::LockGuard op(m_opLock);
        {
            Base::LockGuard lk(m_lock);
            if (!m_alarmOn) return record(kOk);
            m_alarmOn = false;
            m_alarmCallback = nullptr;
            m_alarms.clear();
        }
        Kel::Protocol::StopAlarmListenRequest request;
        request.set_usid(m_user->user.getUserHandle());
        m_user->user.putCommand(
            MessageFilterMeta(kAlarmModule, "unsubscribeAlarm", kClientModule, "unsubscribeAlarmResponse"), &request,
            0, kPlatformDispatcherId);
        m_alarmClient->unregistHandler(alarmHandler(this));
    }
    // Outside the operation lock: the callback being waited for may itself subscribe.
    Base::UniqueLock lk(m_lock);
    waitForCallback(lk);
    return record(kOk);
}

int AlarmCentre::UserSubscribeAlarmInfo::registerStatus(NORIX_SDK_DVSStatusCallback callback, void* userData) {
    Base::LockGuard op(m_opLock);
    Base::LockGuard lk(m_lock);
    if (m_retired) return record(kBadHandle);
    if (m_statusOn) return record(kOk);
    // No request: the platform sends state changes to the status queue by itself.
    m_statusClient->registHandler(kClientModule, kStatusMethod, statusHandler(this),
                                  ZRQ::ZRQ_Dispatcher::HandlerMode_NoReply, std::list<ZRQ::FileterMetaInfo>());
    m_statusCallback = callback;
    m_statusUserData = userData;
    m_statusOn = true;
    return record(kOk);
}

int AlarmCentre::UserSubscribeAlarmInfo::unregisterStatus() {
    {
        Base::LockGuard op(m_opLock);
        {
            Base::LockGuard lk(m_lock);
            if (!m_statusOn) return record(kOk);
            m_statusOn = false;
            m_statusCallback = nullptr;
            m_states.clear();
        }
        m_statusClient->unregistHandler(statusHandler(this));
    }
    Base::UniqueLock lk(m_lock);
    waitForCallback(lk);
    return record(kOk);
}

void AlarmCentre::UserSubscribeAlarmInfo::retire(const InfoPtr& self) {
    {
        Base::LockGuard lk(m_lock);
        m_retired = true;
        m_alarmOn = m_statusOn = false;
        m_alarmCallback = nullptr;
        m_statusCallback = nullptr;
        m_alarms.clear();
        m_states.clear();
    }
    // After m_retired no subscription adds a handler; this takes the ones there are.
    removeHandlers();
    Base::UniqueLock lk(m_lock);
    if (onDispatchThread()) {
        // Called from one of this user's callbacks: the thread cannot join itself. It ends its
        // loop when the callback returns and drops this last reference on its way out.
        m_deferred = self;
        lk.unlock();
        cancelThread();
        return;
    }
    waitForCallback(lk);
    lk.unlock();
    cancelThread();
    m_wakeUp.post();  // the loop sees its end at once instead of at its next time-out
}

ZRQ::ZRQ_Message* AlarmCentre::UserSubscribeAlarmInfo::onAlarmMessage(ZRQ::ZRQ_Message* message) {
    // Alarm notices carry the message itself, not the reply wrapper.
    Kel::Protocol::AlarmMessage notice;
    if (!message || !Kel::Protocol::parseMessage(&notice, message->getBody())) return nullptr;
    Alarm a;
    a.objectUrl = notice.alarmobjurl();
    a.type = static_cast<uint32_t>(notice.alarmtype());
    if (a.type == kAlarmOthers) a.type = kAlarmOthersGiven;
    a.state = notice.alarmstate();
    a.count = notice.alarmcount();
    a.time = notice.alarmtime();
    {
        Base::LockGuard lk(m_lock);
        if (!m_alarmOn) return nullptr;
        appendBounded(m_alarms, std::move(a), kMaxPendingAlarms, m_droppedAlarms, "alarm reports", m_user->handle);
    }
    m_wakeUp.post();
    return nullptr;
}

ZRQ::ZRQ_Message* AlarmCentre::UserSubscribeAlarmInfo::onDeviceStatusNotify(ZRQ::ZRQ_Message* message) {
    Kel::Protocol::DeviceStatusNotify notice;
    if (!message || !Kel::Protocol::parseMessage(&notice, message->getBody())) return nullptr;
    const int total = notice.devicestatusinfos_size();
    NORIX_SDK_DVSStatusInfos block;
    for (int first = 0; first < total; first += NORIX_SDK_DVS_STATUS_BLOCK) {
        std::memset(&block, 0, sizeof(block));
        const int n = std::min(total - first, NORIX_SDK_DVS_STATUS_BLOCK);
        for (int i = 0; i < n; ++i) {
            const auto& s = notice.devicestatusinfos(first + i);
            block.infos[i].centerCode = s.centerid();
            block.infos[i].dvsCode = s.deviceid();
            block.infos[i].online = s.online() ? 1 : 0;
        }
        block.count = n;
        {
            Base::LockGuard lk(m_lock);
            if (!m_statusOn) return nullptr;
            appendBounded(m_states, NORIX_SDK_DVSStatusInfos(block), kMaxPendingStates, m_droppedStates,
                          "DVS status blocks", m_user->handle);
        }
        m_wakeUp.post();
    }
    return nullptr;
}

void AlarmCentre::UserSubscribeAlarmInfo::dispatchOnce() {
    // One report of each kind per wake-up: every append posted once. Each callback is copied
    // with its record under the lock and called without it; reports of a user the platform has
    // lost are dropped.
    Alarm alarm;
    NORIX_SDK_AlarmCallback alarmCallback = nullptr;
    void* alarmUserData = nullptr;
    {
        Base::LockGuard lk(m_lock);
        if (!m_alarms.empty()) {
            alarm = std::move(m_alarms.front());
            m_alarms.pop_front();
            if (m_alarmOn && m_alarmCallback) {
                alarmCallback = m_alarmCallback;
                alarmUserData = m_alarmUserData;
                m_inCallback = true;
            }
        }
    }
    if (alarmCallback) {
        if (m_user->user.loginStatus() == 0) {
            NORIX_SDK_AlarmInfo info;
            std::memset(&info, 0, sizeof(info));
            info.alarmType = alarm.type;
            info.alarmState = alarm.state;
            info.alarmCount = alarm.count;
            copyTime(alarm.time, &info.alarmTime);
            Base::strncpy(info.alarmObjectUrl, sizeof(info.alarmObjectUrl), alarm.objectUrl.data(),
                          static_cast<unsigned>(alarm.objectUrl.size()));
            alarmCallback(m_user->handle, alarm.objectUrl.c_str(), &info, nullptr, nullptr, alarmUserData);
        }
        endCallback();
    }

    NORIX_SDK_DVSStatusCallback statusCallback = nullptr;
    void* statusUserData = nullptr;
    NORIX_SDK_DVSStatusInfos block;
    {
        Base::LockGuard lk(m_lock);
        if (!m_states.empty()) {
            block = m_states.front();
            m_states.pop_front();
            if (m_statusOn && m_statusCallback) {
                statusCallback = m_statusCallback;
                statusUserData = m_statusUserData;
                m_inCallback = true;
            }
        }
    }
    if (statusCallback) {
        if (m_user->user.loginStatus() == 0) statusCallback(m_user->handle, &block, statusUserData);
        endCallback();
    }
}

void AlarmCentre::UserSubscribeAlarmInfo::endCallback() {
    Base::LockGuard lk(m_lock);
    m_inCallback = false;
    m_callbackDone.notify_all();
}

void AlarmCentre::UserSubscribeAlarmInfo::threadProc() {
    while (looping()) {
        if (m_wakeUp.wait(kWakeUpMs) != 0) continue;
        dispatchOnce();
    }
    // A removal from inside a callback left the last reference here: dropped as this body's
    // final step, after which nothing of the object is touched (the thread detaches itself).
    InfoPtr last;
    {
        Base::LockGuard lk(m_lock);
        last = std::move(m_deferred);
    }
}

}  // namespace NorixSdk
}  // namespace Ostrel
