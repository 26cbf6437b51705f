#pragma once

// The SDK's users and broker connections.
//
// A login finds the broker through the web server, gets or opens the one connection
// (ZRQClientManager) of this process to that broker, creates a stream-acquisition User on it,
// initialises and logs it in, and hands the caller a handle. Handles index the user table;
// lookups copy the user's counted reference out under the lock and work outside it, so a
// logout on another thread never destroys a user that a request still uses.
//
// Thread safety: m_lock guards m_users, m_brokers, m_leaving and m_moduleFolder. A broker
// connection is opened outside the lock: its entry stays "pending" meanwhile, and later logins
// to the same broker wait for it (m_changed) while every other export goes on. Nothing is
// called under the lock that waits on the network.
//
// Logout and cleanup at once: a logout registers itself (Leaving) with the user it takes out of
// the table, and notes when it has passed the second purge of the user's subscriptions (which
// waits for their callbacks, and such a callback may be the one making the cleanup); from then
// on it waits for no application code, and it stays registered until its last reference to the
// user is gone. A cleanup takes every user still in the table and the users of the registered
// logouts, stops their streams (no start of theirs enters the stream table afterwards), waits
// for the answers of the starts those stops cut, then for the registered logouts past their
// purge (each ends what it began: its own cut starts' answers, the same bound), and closes the
// broker connections only after that. A logout still in its purge is not waited for: its user's
// streams were ended by the cleanup, and its connection needs nothing more.
//
// Tear-down: an SdkUser holds its broker connection's counted reference before its User, so
// the User goes first and the connection outlives it, whoever drops the last reference.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Base/ThreadAnnotations.h"
#include "MediaDock/User.h"
#include "ZRQClient/KELError.h"
#include "ZRQClient/ZRQClientManager.h"

namespace Ostrel {
namespace NorixSdk {

struct SdkUser {
    SdkUser(const std::shared_ptr<Kel::Public::ZRQClientManager>& m, uint32_t h) : manager(m), handle(h) {}
    const std::shared_ptr<Kel::Public::ZRQClientManager> manager;  // declared first: outlives user
    MediaDock::User user;
    const uint32_t handle;
    // Set by the stream manager, under its lock, when the user's logout (or the cleanup) stops
    // its streams: no start of the user enters the stream table after it. Read and written only
    // there.
    bool streamsStopped = false;
};
typedef std::shared_ptr<SdkUser> UserPtr;

// What a login needs; token logins set byToken.
struct LoginParams {
    std::string host;
    int port = 0;
    int timeoutSeconds = 0;
    bool byToken = false;
    std::string userName, password;  // password never logged
    std::string token;
    unsigned tokenMode = 0;
    MediaDock::User::AppInfo app;
};

class UserManager {
public:
    // The process-wide manager (a foundation singleton), created on first use.
    static UserManager* instance();

    int setModuleFolder(const std::string& folder);
    std::string moduleFolder();

    // The user of a handle, or null.
    UserPtr findUser(uint32_t handle);
    // 0 with *handle set, or the code recorded as the last error.
    int login(uint32_t* handle, const LoginParams& params);
    // A logout in progress: made by the logout export around all it does, so that it ends once
    // the export's own reference to the user is gone; logout() registers it with the user it
    // takes out of the table.
    class Leaving {
    public:
        explicit Leaving(UserManager& users) : m_users(users) {}
        // The user's objects go here, unless a request on another thread still holds them.
        ~Leaving();
        Leaving(const Leaving&) = delete;
        Leaving& operator=(const Leaving&) = delete;

    private:
        friend class UserManager;
        UserManager& m_users;
        // Under m_users.m_lock, set by logout(): the user it took out of the table, and whether
        // it has passed the user's subscriptions' purge.
        UserPtr m_user;
        bool m_pastPurge = false;
    };

    // 0, or -101 when the handle is not logged in (not recorded). `left` runs once the user is
    // out of the table, while it and its connection are still up (it may wait for callbacks of
    // the application).
    int logout(Leaving& leaving, uint32_t handle, const std::function<void(const UserPtr&)>& left = {});
    // Every user and every broker connection, locally (cleanup); returns after the logouts
    // that run meanwhile, but those still waiting for the application's callbacks.
    void uninitAll();

    UserManager();
    ~UserManager();

private:
    struct BrokerEntry {
        std::shared_ptr<Kel::Public::ZRQClientManager> manager;
        std::set<uint32_t> users;
        bool pending = true;
        Kel::Public::KELError result;
    };

    std::shared_ptr<Kel::Public::ZRQClientManager> getClientManager(const std::string& broker, uint32_t handle,
                                                                    Kel::Public::KELError& error);
    void releaseClientManager(uint32_t handle);

    Base::AnnotatedMutex m_lock;
    std::condition_variable m_changed;
    std::map<uint32_t, UserPtr> m_users GUARDED_BY(m_lock);
    // A broker entry's fields are m_lock's too, which the analysis cannot tie to the entry.
    std::map<std::string, std::shared_ptr<BrokerEntry>> m_brokers GUARDED_BY(m_lock);
    std::string m_moduleFolder GUARDED_BY(m_lock);
    // Logouts that took their user out of the table and have not ended; uninitAll waits on
    // m_changed until none of them is past its purge.
    std::set<Leaving*> m_leaving GUARDED_BY(m_lock);
};

}  // namespace NorixSdk
}  // namespace Ostrel
