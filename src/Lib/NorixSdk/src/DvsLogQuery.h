#pragma once

// DVS log queries: a caller opens a query with the DVS's own filters, reads it page by page
// (each page written whole to a file the caller names, created or truncated) and closes it.
// Every request goes to "NORIX_UserManager" and waits up to 30 s; there is no online check.
//
// Thread safety: the table's lock guards its map only. Lookups copy the session's counted
// reference out and run the request outside the lock, so a close on another thread never
// frees a session that a page request still uses; close requests are sent after the lock is
// released, so no other query waits behind a 30 s close.
//
// Tear-down: NORIX_SDK_Logout leaves a user's log queries open (their requests then fail);
// NORIX_SDK_Cleanup closes every one (closeAll) before the broker connections go, and their
// handles are unknown afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "UserManager.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

class DvsLogQuery {
public:
    DvsLogQuery(const UserPtr& user, uint32_t zrqId, uint32_t dvsId, const NORIX_SDK_DvsLogFilters& filters);

    // "createQueryDvsLog"; keeps the platform's query handle. 0 or the recorded code.
    int create();
    // "nextQueryDvsLog": a page of up to pageLength entries written to path; *endFlag 1 when
    // the log has ended. -103 for an empty path (nothing sent), -302 when the file cannot be
    // opened (*endFlag untouched).
    int next(const char* path, uint32_t pageLength, uint8_t* endFlag);
    // "closeQueryDvsLog", waiting for the reply (wait true) or not.
    int close(bool wait);

    const UserPtr& user() const { return m_user; }

private:
    template <class Request>
    void identify(Request& request) const;

    const UserPtr m_user;
    const uint32_t m_zrqId;
    const uint32_t m_dvsId;
    const NORIX_SDK_DvsLogFilters m_filters;
    uint32_t m_queryHandle = 0;  // the platform's; written by create, read by next and close
};

class DvsLogQueryTable {
public:
    static DvsLogQueryTable* instance();

    // A new session under a fresh handle, or 0.
    uint32_t add(const UserPtr& user, uint32_t zrqId, uint32_t dvsId, const NORIX_SDK_DvsLogFilters& filters);
    std::shared_ptr<DvsLogQuery> find(uint32_t handle);
    // Takes the session out and sends its close (waiting for the reply) after the lock; an
    // unknown handle does nothing.
    void remove(uint32_t handle);
    // Every session out; each close sent without waiting (cleanup).
    void closeAll();

    DvsLogQueryTable();
    ~DvsLogQueryTable();

private:
    std::mutex m_lock;
    std::map<uint32_t, std::shared_ptr<DvsLogQuery>> m_queries;
};

}  // namespace NorixSdk
}  // namespace Ostrel
