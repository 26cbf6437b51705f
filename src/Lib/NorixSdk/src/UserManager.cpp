#include "UserManager.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

#include "Base/File.h"
#include "Base/Log.h"
#include "Base/Singleton.h"
#include "BrokerLookup.h"
#include "SdkFrame.h"
#include "SdkStreamManager.h"
#include "SdkShared.h"
#include "SdkTestHooks.h"

namespace Ostrel {
namespace NorixSdk {

using Kel::Public::KELError;
using Kel::Public::ZRQClientManager;

namespace {


// A broker connection is stopped before it is destroyed, whoever holds the last reference.
std::shared_ptr<ZRQClientManager> makeManager() {
    return std::shared_ptr<ZRQClientManager>(new ZRQClientManager(), [](ZRQClientManager* m) {
        m->unInitialize();
        delete m;
    });
}

}  // namespace

UserManager::UserManager() {}
UserManager::~UserManager() {}

UserManager* UserManager::instance() { return Base::SingleHolder<UserManager>::instance(10, 0); }

int UserManager::setModuleFolder(const std::string& folder) {
    Base::LockGuard lk(m_lock);
    m_moduleFolder = folder;
    return 0;
}

std::string UserManager::moduleFolder() {
    Base::LockGuard lk(m_lock);
    return m_moduleFolder;
}

UserPtr UserManager::findUser(uint32_t handle) {
    Base::LockGuard lk(m_lock);
    auto it = m_users.find(handle);
    return it == m_users.end() ? UserPtr() : it->second;
}

std::shared_ptr<ZRQClientManager> UserManager::getClientManager(const std::string& broker, uint32_t handle,
                                                                KELError& error) {
    Base::UniqueLock lk(m_lock);
    for (;;) {
        auto it = m_brokers.find(broker);
        if (it == m_brokers.end()) break;
        std::shared_ptr<BrokerEntry> entry = it->second;
        if (!entry->pending) {
            entry->users.insert(handle);
            return entry->manager;
        }
        // Another login is opening this connection: share its outcome.
        m_changed.wait(lk.native(), [&]() REQUIRES(m_lock) { return !entry->pending; });
        if (!entry->result.ok()) {
            error = entry->result;
            return nullptr;
        }
    }
    if (m_moduleFolder.empty()) m_moduleFolder = Base::File::executableFolder();
    const std::string queueFile = m_moduleFolder + "/zrq_queue.xml";
    auto entry = std::make_shared<BrokerEntry>();
    m_brokers[broker] = entry;
    lk.unlock();

    std::shared_ptr<ZRQClientManager> manager = makeManager();
    KELError result = manager->initialize(Kel::Public::Client_Type_Client, ZRQ::ZRQ_Addr(broker),
                                          ZRQClientManager::StatusCallback(), 0,
                                          ZRQ::ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), queueFile, 0);
    lk.lock();
    entry->pending = false;
    entry->result = result;
    if (result.ok()) {
        entry->manager = manager;
        entry->users.insert(handle);
    } else {
        m_brokers.erase(broker);
    }
    m_changed.notify_all();
    lk.unlock();
    if (!result.ok()) {
        Base::logwarn("broker %s: connection failed (%d %s)\r\n", broker.c_str(), result.code, result.text.c_str());
        error = result;
        return nullptr;
    }
    return manager;
}

void UserManager::releaseClientManager(uint32_t handle) {
    std::shared_ptr<ZRQClientManager> closing;
    {
        Base::LockGuard lk(m_lock);
        for (auto it = m_brokers.begin(); it != m_brokers.end(); ++it) {
            BrokerEntry& e = *it->second;
            if (e.users.erase(handle) == 0) continue;
            if (e.users.empty() && !e.pending) {
                closing = e.manager;
                m_brokers.erase(it);
            }
            break;
        }
    }
    // Closed now, although a request racing the logout may still hold the object for a moment.
    if (closing) closing->unInitialize();
}

int UserManager::login(uint32_t* handleOut, const LoginParams& p) {
    // The caller's time-out holds for each step that waits on the platform in turn: the web
    // server's lookup, then the platform login (a new broker connection keeps its own limits).
    std::string broker;
    const int looked = queryBrokerAddress(broker, p.host, p.port, p.timeoutSeconds);
    if (looked != 0) return record(looked);

    const uint32_t handle = allocateHandle();
    if (handle == 0) return record(kTableFull);
    KELError error;
    std::shared_ptr<ZRQClientManager> manager = getClientManager(broker, handle, error);
    if (!manager) return record(error.code, error.text);

    UserPtr user;
    try {
        user = std::make_shared<SdkUser>(manager, handle);
    } catch (...) {
        releaseClientManager(handle);
        throw;
    }
    user->user.init(manager.get(), p.app, MediaDock::User::StatusCallback(), 0, Network::IOWorker::ThreadNum(1, 4, 8));
    const unsigned timeoutMs =
        static_cast<unsigned>(std::max(0, std::min(p.timeoutSeconds, kMaxTimeoutSeconds))) * 1000u;
    const MediaDock::CmdResponse::ErrorInfo result =
        p.byToken ? user->user.login(MediaDock::User::LoginMode_Once, p.token, static_cast<int>(p.tokenMode), timeoutMs)
                  : user->user.login(MediaDock::User::LoginMode_Once, p.userName, p.password, timeoutMs);
    if (!result.ok()) {
        user.reset();
        releaseClientManager(handle);
        return record(result.signedCode(), result.text);
    }
    {
        Base::LockGuard lk(m_lock);
        m_users[handle] = user;
    }
    *handleOut = handle;
    return record(kOk);
}

int UserManager::logout(Leaving& leaving, uint32_t handle, const std::function<void(const UserPtr&)>& left) {
    UserPtr user;
    {
        Base::LockGuard lk(m_lock);
        auto it = m_users.find(handle);
        if (it == m_users.end()) return kBadHandle;
        user = it->second;
        m_users.erase(it);
        leaving.m_user = user;
        m_leaving.insert(&leaving);
    }
    if (left) left(user);
    {
        // From here on nothing waits for the application: a cleanup waits for this logout.
        Base::LockGuard lk(m_lock);
        leaving.m_pastPurge = true;
    }
    // The user's play handles go first: their channels send through the User.
    SdkStreamManager::instance()->stopUserStreams(user.get());
    // Starts the stops cut before the platform answered: their answers, while the user's link
    // still serves, stop the streams they started.
    user->user.awaitCutStarts();
    SdkTestHooks::instance()->run(SdkTestHooks::LogoutStep, handle, 1);
    // Locally only: no logout message goes to the platform.
    user->user.uninit();
    releaseClientManager(handle);
    return kOk;
}

UserManager::Leaving::~Leaving() {
    UserPtr user;
    {
        Base::LockGuard lk(m_users.m_lock);
        user.swap(m_user);
    }
    // Outside the lock: the user's end waits for its threads.
    user.reset();
    Base::LockGuard lk(m_users.m_lock);
    if (m_users.m_leaving.erase(this) != 0) m_users.m_changed.notify_all();
}

void UserManager::uninitAll() {
    std::map<uint32_t, UserPtr> users;
    std::map<std::string, std::shared_ptr<BrokerEntry>> brokers;
    std::vector<UserPtr> leaving;
    {
        Base::LockGuard lk(m_lock);
        users.swap(m_users);
        // Logouts begun from here on find no user; those that took theirs are all registered.
        for (Leaving* l : m_leaving)
            if (l->m_user) leaving.push_back(l->m_user);
    }
    for (auto& u : users) leaving.push_back(u.second);
    // The play handles were stopped; a start that found its user before and went on after that
    // stop is stopped now, and none enters the stream table after it (it returns -101), so that
    // no stream is started over a connection about to close. The same for the users of the
    // logouts that run: one still in its purge may wait for the callback that makes this
    // cleanup.
    for (auto& u : leaving) SdkStreamManager::instance()->stopUserStreams(u.get());
    // The answers of the starts those stops cut stop their streams while the links are up
    // (each user's wait bounded by its starts' own reply waits).
    for (auto& u : leaving) u->user.awaitCutStarts();
    leaving.clear();
    {
        // Logouts past their purge: they wait for their own cut starts' answers over their
        // connections, which close only once they have ended (the same bound).
        Base::UniqueLock lk(m_lock);
        m_changed.wait(lk.native(), [&]() REQUIRES(m_lock) {
            size_t pastPurge = 0;
            for (Leaving* l : m_leaving) pastPurge += l->m_pastPurge;
            SdkTestHooks::instance()->run(SdkTestHooks::CleanupWaitsForLogouts, 0, pastPurge);
            return pastPurge == 0;
        });
        brokers.swap(m_brokers);
    }
    for (auto& u : users) u.second->user.uninit();
    users.clear();
    for (auto& b : brokers)
        if (b.second->manager) b.second->manager->unInitialize();
}

}  // namespace NorixSdk
}  // namespace Ostrel
