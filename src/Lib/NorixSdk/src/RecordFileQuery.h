#pragma once

// Record-file (and record-label) queries: a caller opens a query with a search-condition URL,
// fetches pages of up to 50 record files, each with the playback URL that the playback and
// download functions take, and closes the query. Create and next go to "NORIX_UserManager" and
// wait up to 30 s; there is no online check. A session's close is sent without waiting when the
// session is destroyed, that is, when the last of the table and a running call lets it go.
//
// Thread safety: the table's lock guards its map only; lookups copy the session's counted
// reference out, requests run outside the lock, and sessions are destroyed (their closes sent)
// after the lock is released. A session's platform handle is written by create and read by
// next and close: a caller runs those one at a time per query.
//
// Tear-down: NORIX_SDK_Logout purges the user's sessions (purgeUser), NORIX_SDK_Cleanup every
// session (clear) before the broker connections go.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "UserManager.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

// The end-of-list word of a page fetch.
constexpr uint32_t kRecordListEnded = 100;

class RecordFileQuery {
public:
    RecordFileQuery(const UserPtr& user, const std::string& searchConditionUrl);
    // Sends "closeQueryDvsRecordFile" without waiting.
    ~RecordFileQuery();
    RecordFileQuery(const RecordFileQuery&) = delete;
    RecordFileQuery& operator=(const RecordFileQuery&) = delete;

    // "createQueryDvsRecordFile": *total on success. 0 or the recorded code.
    int create(uint32_t* total);
    // "nextQueryDvsRecordFile": on success the page is cleared and filled, and *endFlag is 100
    // when the platform's list has ended, else 0. On failure nothing is written.
    int next(NORIX_SDK_RecordFileInfos* page, uint32_t* endFlag);

    const UserPtr& user() const { return m_user; }

private:
    const UserPtr m_user;
    const std::string m_searchConditionUrl;
    int32_t m_queryHandle = 0;
};

class RecordFileQueryTable {
public:
    static RecordFileQueryTable* instance();

    // A new session under a fresh handle, or 0.
    uint32_t add(const UserPtr& user, const std::string& searchConditionUrl);
    std::shared_ptr<RecordFileQuery> find(uint32_t handle);
    // Out of the table; its close goes once no call uses it. Unknown handles do nothing.
    void remove(uint32_t handle);
    // Every session of the user (logout).
    void purgeUser(const UserPtr& user);
    // Every session (cleanup).
    void clear();

    RecordFileQueryTable();
    ~RecordFileQueryTable();

private:
    std::mutex m_lock;
    std::map<uint32_t, std::shared_ptr<RecordFileQuery>> m_queries;
};

}  // namespace NorixSdk
}  // namespace Ostrel
