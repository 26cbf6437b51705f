#pragma once

// The process-wide table of the sessions that basic-information controls logged in, and the
// path of DVS online changes from the SDK's notification thread to the controls.
//
// One entry per session: the login data that a repeated login must repeat to share the
// session (server, port, account, user name and password, or token and token mode; password
// and token kept only as keyed hashes), the controls that own the session (by their message
// target), the DVSs listened to with the last online state seen, and the message target of the
// control that listens (0: none).
//
// Reports: the SDK calls onStatus on its own thread. Under the registry's lock the entries of
// the block whose DVS is listened to and whose state differs from the last one seen are
// collected; the lock is released, then a copy of the changes is posted to the listening
// control's message target (WM_SDK_NOTIFY, wParam 1, the heap block as payload). A post to a
// destroyed target fails and frees the copy, so no report reaches a control that is gone,
// and nothing on the SDK's thread ever holds the control's address.
//
// Threads: every function may be called from any thread; one lock guards the table.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DvsStatusBlock.h"

namespace Ostrel {
namespace Controls {

struct DvsKey {
    uint32_t centerCode;
    uint32_t dvsCode;
};
typedef std::vector<DvsKey> DvsKeyList;

// What identifies a login. For a login by password token is empty and tokenMode 0; for a login
// by token account, userName and password are empty.
struct SessionLogin {
    std::string server;
    int port = 0;
    std::string account;
    std::string userName;
    std::string password;
    std::string token;
    int tokenMode = 0;
    bool byToken = false;
};

// The SDK's registration of a session's status handler (null handler: none).
typedef NORIX_SDK_DVSStatusCallback DvsStatusHandler;
typedef int (*DvsStatusHandlerSetter)(uint32_t session, DvsStatusHandler handler, void* user);

class DvsStatusRegistry {
public:
    // The library's registry, registering its handlers with the SDK. It lives as long as the
    // process.
    static DvsStatusRegistry& instance();

    // A registry registering its handlers through setter (null: none are registered).
    explicit DvsStatusRegistry(DvsStatusHandlerSetter setter);
    // Unregisters the handler of every session left, so the SDK calls no registry that is gone.
    ~DvsStatusRegistry();
    DvsStatusRegistry(const DvsStatusRegistry&) = delete;
    DvsStatusRegistry& operator=(const DvsStatusRegistry&) = delete;

    // The session of an earlier login with the same data, adding owner to its owners; 0 when
    // there is none.
    uint32_t findSession(const SessionLogin& login, int owner);
    // A session just logged in: registers its handler with the SDK, then adds the entry.
    void addSession(const SessionLogin& login, uint32_t session, int owner);
    bool removeSession(uint32_t session);
    // Removes the first session owned by owner (whatever other owners it has) and returns its
    // id; 0 when owner owns none.
    uint32_t takeOwnedSession(int owner);
    // Removes every entry and unregisters their handlers.
    void clearAll();

    // The listening control of a session; false when the session has no entry.
    bool setListener(uint32_t session, int target);
    // Stops target listening on the session; false when target was not its listener.
    bool clearListener(uint32_t session, int target);
    // Stops target listening on every session (its control is going).
    void clearListenersOf(int target);

    // nOpt 0 adds the keys (a key already there is reset to offline), 1 removes them, 2 removes
    // every key. False for another nOpt or a session without entry.
    bool setFilter(uint32_t session, int nOpt, const DvsKeyList& keys);

    // A report of the SDK for a session.
    void onStatus(uint32_t session, const DvsStatusBlock& block);
    // The SDK's callback: user is the registry.
    static void onSdkStatus(uint32_t session, DvsStatusBlock* block, void* user);

    size_t sessionCount() const;
    // The owners of a session (empty when it has no entry).
    std::set<int> ownersOf(uint32_t session) const;

private:
    struct Entry {
        std::string server;
        int port = 0;
        std::string account;
        std::string userName;
        std::string passwordHash;
        std::string tokenHash;
        int tokenMode = 0;
        bool byToken = false;
        uint32_t session = 0;
        int listener = 0;
        std::map<uint64_t, uint8_t> filter;  // (centre << 32 | DVS) -> last online state
        std::set<int> owners;
    };
    Entry* find(uint32_t session);
    bool matches(const Entry& e, const SessionLogin& login) const;
    void unregister(const std::vector<uint32_t>& sessions);

    DvsStatusHandlerSetter m_setter;
    mutable std::mutex m_lock;
    std::list<Entry> m_entries;
};

// Keyed hash (HMAC-SHA-256) of a secret under a random key made once per process: equal
// secrets give equal hashes within the process, and the secret cannot be read back.
std::string secretHash(const std::string& secret);

}  // namespace Controls
}  // namespace Ostrel
