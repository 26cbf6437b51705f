/*
 * Runs paged searches for record files on the platform and keeps the open ones in a table under
 * numeric handles. A session is added to the table first, then create opens the platform's query
 * and stores its handle, and next sends that handle back for each page. Dropping the last
 * reference to a session sends the close, so the table's removal methods only have to let go of
 * references. They do so after unlocking, which keeps the sending of closes out of the table's
 * lock.
 */
#include "RecordFileQuery.h"

#include <vector>

#include "Base/Singleton.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "QueryRecords.h"
#include "Requests.h"
#include "SdkFrame.h"

namespace Ostrel {
namespace NorixSdk {

namespace P = Kel::Protocol;

RecordFileQuery::RecordFileQuery(const UserPtr& user, const std::string& searchConditionUrl)
    : m_user(user), m_searchConditionUrl(searchConditionUrl) {}

RecordFileQuery::~RecordFileQuery() {
    // A destructor is noexcept by default, so an exception leaving it would end the process; hence
    // the catch-all below. m_user is a counted reference and keeps the user object usable here
    // even after a logout.
    try {
        P::CloseQueryDvsRecordFileRequest req;
        req.set_userid(m_user->user.getUserHandle());
        req.set_searchconditionurl(m_searchConditionUrl);
        req.set_queryhandle(m_queryHandle);
        m_user->user.putCommand(MediaDock::MessageFilterMeta("NORIX_UserManager", "closeQueryDvsRecordFile"), &req, 0,
                                kPlatformDispatcherId);
    } catch (...) {
        // A close that cannot be built is left to the platform's own expiry.
    }
}

int RecordFileQuery::create(uint32_t* total) {
    if (!total) return record(kBadParam);
    P::CreateQueryDvsRecordFileRequest req;
    req.set_userid(m_user->user.getUserHandle());
    req.set_searchconditionurl(m_searchConditionUrl);
    P::CreateQueryDvsRecordFileResponse reply;
    const int rc = sendRequest(*m_user, "createQueryDvsRecordFile", req, &reply);
    if (rc != kOk) return rc;
    *total = reply.totalcount();
    // next and the destructor identify the query to the platform by this handle, so create has to
    // succeed before the first next.
    m_queryHandle = reply.queryhandle();
    return record(kOk);
}

int RecordFileQuery::next(NORIX_SDK_RecordFileInfos* page, uint32_t* endFlag) {
    if (!page || !endFlag) return record(kBadParam);
    P::NextQueryDvsRecordFileRequest req;
    req.set_userid(m_user->user.getUserHandle());
    req.set_searchconditionurl(m_searchConditionUrl);
    req.set_queryhandle(m_queryHandle);
    P::NextQueryDvsRecordFileResponse reply;
    const int rc = sendRequest(*m_user, "nextQueryDvsRecordFile", req, &reply);
    if (rc != kOk) return rc;
    // The page is cleared inside this call, so it has to stay behind the check of rc: a failed
    // fetch leaves the caller's previous page intact.
    copyRecordFiles(reply, page);
    *endFlag = reply.isfileend() ? kRecordListEnded : 0;
    // The end flag is set independently of the files, so a page can carry files and the flag
    // together. A caller should use page->count before it acts on the flag.
    return record(kOk);
}

RecordFileQueryTable::RecordFileQueryTable() {}
RecordFileQueryTable::~RecordFileQueryTable() {}

RecordFileQueryTable* RecordFileQueryTable::instance() {
    return Base::SingleHolder<RecordFileQueryTable>::instance(10, 0);
}

// Nothing is sent here; the platform's query is opened by create on the session that find returns.
// The session is built before the lock is taken, which keeps the locked part to the map insertion.
uint32_t RecordFileQueryTable::add(const UserPtr& user, const std::string& searchConditionUrl) {
    const uint32_t handle = allocateHandle();
    if (handle == 0) return 0;
    auto query = std::make_shared<RecordFileQuery>(user, searchConditionUrl);
    std::lock_guard<std::mutex> lk(m_lock);
    m_queries[handle] = query;
    return handle;
}

std::shared_ptr<RecordFileQuery> RecordFileQueryTable::find(uint32_t handle) {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_queries.find(handle);
    // The caller gets its own reference, so a session stays alive through a running request even
    // if another thread removes it from the table meanwhile.
    return it == m_queries.end() ? nullptr : it->second;
}

void RecordFileQueryTable::remove(uint32_t handle) {
    std::shared_ptr<RecordFileQuery> gone;
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_queries.find(handle);
    if (it == m_queries.end()) return;
    gone.swap(it->second);
    m_queries.erase(it);
    // `gone` is declared before the guard: it is destroyed (and its close sent) after the
    // lock is released.
}

void RecordFileQueryTable::purgeUser(const UserPtr& user) {
    std::vector<std::shared_ptr<RecordFileQuery>> gone;
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto it = m_queries.begin(); it != m_queries.end();) {
        // Users are compared by object, not by handle number, so only sessions opened with this
        // very user object are taken out.
        if (it->second->user() == user) {
            // The reference moves to the vector before the erase, so the erase destroys an empty
            // pointer and sends nothing. The vector is declared before the guard and therefore
            // outlives the lock.
            gone.push_back(std::move(it->second));
            it = m_queries.erase(it);
        } else {
            ++it;
        }
    }
}

void RecordFileQueryTable::clear() {
    std::map<uint32_t, std::shared_ptr<RecordFileQuery>> gone;
    std::lock_guard<std::mutex> lk(m_lock);
    // The swap empties the table in one step; the sessions then go with the local map, which is
    // destroyed after the guard.
    gone.swap(m_queries);
}

}  // namespace NorixSdk
}  // namespace Ostrel
