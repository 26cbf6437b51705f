#include "SearchDevice.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "Base/Log.h"
#include "Base/StringUtil.h"
#include "MessageProtoBufferDevctrl.pb.h"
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

const char* const kNoticeMethod = "SearchDeviceResponse";
// A notice that overtakes the return of its own start request waits this long at most for the
// request's serial number (the start goes on right after the send).
constexpr auto kStartWait = std::chrono::seconds(30);

ZRQClient::Handler noticeHandler(SearchDeviceSession* session) {
    return ZRQClient::Handler(&SearchDeviceSession::onSearchDeviceResponse, session);
}

}  // namespace

// ---- Session -------------------------------------------------------------------------------

SearchDeviceSession::SearchDeviceSession(const UserPtr& user, const std::string& dcType,
                                         NORIX_SDK_SearchDeviceCallback callback, void* userData, int32_t handle)
    : m_user(user), m_dcType(dcType), m_callback(callback), m_userData(userData), m_handle(handle) {}

SearchDeviceSession::~SearchDeviceSession() { stop(); }

bool SearchDeviceSession::open() {
    Kel::Public::ZRQClientManager* manager = m_user->user.zrqClientManager();
    if (manager) m_rpcClient.reset(manager->createRPCClient());
    if (!m_rpcClient) return false;
    m_rpcClient->registHandler(kClientModule, kNoticeMethod, noticeHandler(this),
                               ZRQ::ZRQ_Dispatcher::HandlerMode_NoReply, std::list<ZRQ::FileterMetaInfo>());
    return true;
}

int SearchDeviceSession::start(uint32_t timeout) {
    Kel::Protocol::StartSearchDeviceRequest request;
    request.set_userid(m_user->user.getUserHandle());
    request.set_dctype(m_dcType);
    request.set_timeout(timeout);  // the platform's affair, passed on as given
    const uint32_t serial = m_user->user.putCommand(
        MessageFilterMeta(kUserManagerModule, "startSearchDevice", kClientModule, kNoticeMethod), &request, 0,
        kPlatformDispatcherId);
    {
        Base::LockGuard lk(m_lock);
        m_requestSerial = serial;
        m_started = true;
    }
    m_changed.notify_all();
    return serial == 0 ? record(kNoReply) : record(kOk);
}

void SearchDeviceSession::stop() {
    {
        Base::LockGuard lk(m_lock);
        if (m_stopped) return;
        m_stopped = true;
    }
    m_changed.notify_all();
    if (!m_rpcClient) return;  // never opened: nothing registered, nothing sent
    Kel::Protocol::StopSearchDeviceRequest request;
    request.set_userid(m_user->user.getUserHandle());
    request.set_dctype(m_dcType);
    m_user->user.putCommand(MessageFilterMeta(kUserManagerModule, "stopSearchDevice", kClientModule, kNoticeMethod), &request,
                            0, kPlatformDispatcherId);
    // Waits for a running call of the handler, except when the stop comes from its callback;
    // that call sees m_stopped before its next device.
    m_rpcClient->unregistHandler(noticeHandler(this));
}

std::string SearchDeviceSession::deviceKey(const std::string& mac, const std::string& ip) {
    std::string key = mac + ip;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t first = 0, last = key.size();
    while (first < last && blank(key[first])) ++first;
    while (last > first && blank(key[last - 1])) --last;
    key = key.substr(first, last - first);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

bool SearchDeviceSession::noteDevice(const std::string& key) {
    if (!m_seen.insert(key).second) return false;
    m_seenOrder.push_back(key);
    if (m_seenOrder.size() > kMaxSeenDevices) {
        m_seen.erase(m_seenOrder.front());
        m_seenOrder.pop_front();
        ++m_forgotten;
        if ((m_forgotten & (m_forgotten - 1)) == 0)
            Base::logwarn("device search %d: more than %zu devices; %llu forgotten so far (oldest first)\r\n", m_handle,
                          kMaxSeenDevices, static_cast<unsigned long long>(m_forgotten));
    }
    return true;
}

ZRQ::ZRQ_Message* SearchDeviceSession::onSearchDeviceResponse(ZRQ::ZRQ_Message* message) {
    // Keeps the session alive while it reports, also when its callback stops it.
    const std::shared_ptr<SearchDeviceSession> self = weak_from_this().lock();
    if (!self || !message) return nullptr;
    {
        Base::UniqueLock lk(m_lock);
        m_changed.wait_for(lk.native(), kStartWait, [this]() REQUIRES(m_lock) { return m_started || m_stopped; });
        // Every search on the connection sees every notice: only its own are taken.
        if (m_stopped || m_requestSerial == 0 || message->getMessageSN() != m_requestSerial) return nullptr;
    }
    Kel::Protocol::SearchDeviceResponse response;
    if (!parseMessageBody(response, *message)) return nullptr;
    NORIX_SDK_SearchDeviceInfo info;
    for (const Kel::Protocol::SearchDeviceInfo& d : response.searchdeviceinfos()) {
        {
            Base::LockGuard lk(m_lock);
            if (m_stopped) return nullptr;
            if (!noteDevice(deviceKey(d.macaddress(), d.ipaddress()))) continue;
        }
        std::memset(&info, 0, sizeof(info));
        copyText(info.dcType, m_dcType);
        copyText(info.deviceType, d.devicetype());
        copyText(info.serialNumber, d.serialnumber());
        copyText(info.macAddress, d.macaddress());
        copyText(info.ipAddress, d.ipaddress());
        copyText(info.subNetmask, d.subnetmask());
        copyText(info.gatewayAddress, d.gatewayaddr());
        info.netPort = d.netport();
        m_callback(m_handle, &info, m_userData);
    }
    return nullptr;
}

// ---- Manager -------------------------------------------------------------------------------

namespace {
SearchDeviceManager* g_searchManager = nullptr;
std::once_flag g_searchManagerMade;
}  // namespace

SearchDeviceManager& SearchDeviceManager::instance() {
    // Never destroyed while the SDK runs: a search left running at exit is not stopped on a
    // torn-down transport. Freed when the library is unloaded after Cleanup (freeInstance).
    std::call_once(g_searchManagerMade, [] { g_searchManager = new SearchDeviceManager(); });
    return *g_searchManager;
}

void SearchDeviceManager::freeInstance() {
    delete g_searchManager;
    g_searchManager = nullptr;
}

int SearchDeviceManager::startSearch(int32_t* outHandle, const UserPtr& user, uint32_t timeout,
                                     const std::string& dcType, NORIX_SDK_SearchDeviceCallback callback,
                                     void* userData) {
    SdkTestHooks::instance()->run(SdkTestHooks::BeforeSearch, user->handle);
    std::shared_ptr<SearchDeviceSession> session;
    {
        Base::LockGuard lk(m_lock);
        if (m_sessions.count(dcType)) return record(kDvsNotSupported);
        // No search for a user who left the user table meanwhile (a logout racing this call):
        // checked under the lock that the logout's removal takes, so either that removal finds
        // the session or it is never made.
        if (UserManager::instance()->findUser(user->handle) != user) return record(kBadHandle);
        const uint32_t handle = allocateHandle();
        if (handle == 0) return record(kTableFull);
        session = std::make_shared<SearchDeviceSession>(user, dcType, callback, userData, static_cast<int32_t>(handle));
        if (!session->open()) return record(kOpenQueueFailed);
        m_sessions[dcType] = session;
    }
    *outHandle = session->handle();
    // A failed start keeps the device type busy until the search is stopped.
    return session->start(timeout);
}

int SearchDeviceManager::stopSearch(int32_t handle) {
    std::shared_ptr<SearchDeviceSession> session;
    {
        Base::LockGuard lk(m_lock);
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->second->handle() == handle) {
                session = std::move(it->second);
                m_sessions.erase(it);
                break;
            }
        }
    }
    if (session) session->stop();
    return record(kOk);
}

void SearchDeviceManager::removeUser(const UserPtr& user) {
    if (!user) return;
    std::vector<std::shared_ptr<SearchDeviceSession>> taken;
    {
        Base::LockGuard lk(m_lock);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->second->userHandle() == user->handle) {
                taken.push_back(std::move(it->second));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : taken) s->stop();
}

void SearchDeviceManager::clear() {
    std::map<std::string, std::shared_ptr<SearchDeviceSession>> taken;
    {
        Base::LockGuard lk(m_lock);
        taken.swap(m_sessions);
    }
    for (auto& s : taken) s.second->stop();
}

}  // namespace NorixSdk
}  // namespace Ostrel
