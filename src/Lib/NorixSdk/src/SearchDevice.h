#pragma once

// Device searches through the platform: at most one running search per device type in the
// process, whatever the user. Each search is a SearchDeviceSession with its own RPC client on
// the user's broker connection and its own notice handler, which takes only the notices that
// carry the serial number of its start request and reports each device once.
//
// Thread safety: the manager's lock guards its map; sessions are shared and are stopped outside
// it. A session's m_lock guards its state. The handler calls the caller's callback with no lock
// held; a stop removes the handler, which waits for a running call of it (unless the stop comes
// from that very callback), so once a stop has returned no callback of the search runs.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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

class SearchDeviceSession : public std::enable_shared_from_this<SearchDeviceSession> {
public:
    SearchDeviceSession(const UserPtr& user, const std::string& dcType, NORIX_SDK_SearchDeviceCallback callback,
                        void* userData, int32_t handle);
    ~SearchDeviceSession();

    // Makes the RPC client and registers the handler; false when no client could be made.
    bool open();
    // Sends the start request: 0, or -603 (recorded) when it could not be sent.
    int start(uint32_t timeout);
    // Sends the stop request and removes the handler. Only the first call does anything.
    void stop();

    ZRQ::ZRQ_Message* onSearchDeviceResponse(ZRQ::ZRQ_Message* message);

    int32_t handle() const { return m_handle; }
    uint32_t userHandle() const { return m_user->handle; }

    static constexpr size_t kMaxSeenDevices = 4096;

    // The key under which a device counts once: lower(trim(MAC + IP)).
    static std::string deviceKey(const std::string& mac, const std::string& ip);

private:
    // Under m_lock: true when the device of `key` was not reported yet (and is now noted).
    bool noteDevice(const std::string& key) REQUIRES(m_lock);

    const UserPtr m_user;
    const std::string m_dcType;
    const NORIX_SDK_SearchDeviceCallback m_callback;
    void* const m_userData;
    const int32_t m_handle;
    std::unique_ptr<Kel::Public::ZRQClient> m_rpcClient;

    Base::AnnotatedMutex m_lock;
    std::condition_variable m_changed;
    // Devices reported so far, at most kMaxSeenDevices: past that the oldest is forgotten
    // (counted, and logged at each power of two of the count) and would be reported again.
    std::set<std::string> m_seen GUARDED_BY(m_lock);
    std::deque<std::string> m_seenOrder GUARDED_BY(m_lock);
    uint64_t m_forgotten GUARDED_BY(m_lock) = 0;
    uint32_t m_requestSerial GUARDED_BY(m_lock) = 0;
    bool m_started GUARDED_BY(m_lock) = false;  // the start request went out (or failed): m_requestSerial is final
    bool m_stopped GUARDED_BY(m_lock) = false;
};

class SearchDeviceManager {
public:
    // The process-wide table, created on first use and kept until the process ends.
    static SearchDeviceManager& instance();
    // The library is unloaded after Cleanup (no search runs): the manager goes.
    static void freeInstance();

    // Records and returns its result; *outHandle is written once the session exists.
    int startSearch(int32_t* outHandle, const UserPtr& user, uint32_t timeout, const std::string& dcType,
                    NORIX_SDK_SearchDeviceCallback callback, void* userData);
    // 0, also for a handle that is not running.
    int stopSearch(int32_t handle);
    void removeUser(const UserPtr& user);
    void clear();

private:
    Base::AnnotatedMutex m_lock;
    std::map<std::string, std::shared_ptr<SearchDeviceSession>> m_sessions GUARDED_BY(m_lock);  // by device type
};

}  // namespace NorixSdk
}  // namespace Ostrel
