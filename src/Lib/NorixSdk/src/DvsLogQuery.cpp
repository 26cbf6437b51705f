/*
 * Sends a DVS's log query to the platform as create, next and close requests and saves each page's
 * bytes to a file. The table's add only registers a session; create must succeed before next or
 * close, since both send the platform's query handle that it stores. Two handles are therefore in
 * play: the table's, which find and remove take, and the platform's, which stays inside the
 * session.
 */
#include "DvsLogQuery.h"

#include <cstring>
#include <string>
#include <vector>

#include "Base/File.h"
#include "Base/Singleton.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "Requests.h"
#include "SdkFrame.h"

namespace Ostrel {
namespace NorixSdk {

namespace P = Kel::Protocol;

namespace {
// The foundation's file mode that creates or truncates for writing.
constexpr unsigned kPageFileMode = 4098;
constexpr int kMaxFilters = 8;

// The array's size bounds the scan, so a text that fills its field without a closing NUL is still
// read correctly: a char[4] holding "abcd" gives four characters.
template <size_t N>
std::string fieldText(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}
}  // namespace

DvsLogQuery::DvsLogQuery(const UserPtr& user, uint32_t zrqId, uint32_t dvsId, const NORIX_SDK_DvsLogFilters& filters)
    : m_user(user), m_zrqId(zrqId), m_dvsId(dvsId), m_filters(filters) {}

// A template because the three request messages are distinct generated types that share these
// setters. The user handle is read anew for each request, not kept from construction.
template <class Request>
void DvsLogQuery::identify(Request& request) const {
    request.set_userid(m_user->user.getUserHandle());
    request.set_zrqid(m_zrqId);
    request.set_dvsid(m_dvsId);
}

int DvsLogQuery::create() {
    P::CreateQueryDvsLogRequest req;
    identify(req);
    // The export refused counts outside 0..8; the texts are read up to their field's end.
    const int count = m_filters.count < 0 ? 0 : (m_filters.count > kMaxFilters ? kMaxFilters : m_filters.count);
    for (int k = 0; k < count; ++k) {
        P::CreateQueryDvsLogRequest::QueryLogFilter* f = req.add_querylogfilters();
        f->set_name(fieldText(m_filters.filters[k].name));
        f->set_key(fieldText(m_filters.filters[k].key));
    }
    P::CreateQueryDvsLogResponse reply;
    const int rc = sendRequest(*m_user, "createQueryDvsLog", req, &reply);
    if (rc != kOk) return rc;
    m_queryHandle = reply.queryhandle();
    return record(kOk);
}

int DvsLogQuery::next(const char* path, uint32_t pageLength, uint8_t* endFlag) {
    if (!path || !*path || !endFlag) return record(kBadParam);
    P::NextQueryDvsLogRequest req;
    identify(req);
    req.set_queryhandle(m_queryHandle);
    req.set_querylogcount(pageLength);
    P::NextQueryDvsLogResponse reply;
    const int rc = sendRequest(*m_user, "nextQueryDvsLog", req, &reply);
    if (rc != kOk) return rc;
    // Opened only once the reply is in, so a failed request leaves a file already at path as it
    // was.
    Base::File file;
    if (!file.open(path, kPageFileMode)) {
        file.close();
        return record(kFileError);
    }
    const std::string& data = reply.logdata();
    size_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from done. Chunks stop at 1 GiB
    // to fit the unsigned length. An empty page skips the loop and leaves an empty file, which
    // counts as success.
    while (done < data.size()) {
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 30));
        const long n = file.write(data.data() + done, chunk);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    file.flush();
    file.close();
    // After a short write the partial file stays and *endFlag is not set.
    if (done < data.size()) return record(kFileError);
    *endFlag = reply.islogend() ? 1 : 0;
    return record(kOk);
}

int DvsLogQuery::close(bool wait) {
    P::CloseQueryDvsLogRequest req;
    identify(req);
    req.set_queryhandle(m_queryHandle);
    // Here kOk says only that the command was handed over; no reply is checked.
    if (!wait) {
        m_user->user.putCommand(MediaDock::MessageFilterMeta("NORIX_UserManager", "closeQueryDvsLog"), &req, 0,
                                kPlatformDispatcherId);
        return kOk;
    }
    const int rc = sendRequest(*m_user, "closeQueryDvsLog", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

DvsLogQueryTable::DvsLogQueryTable() {}
DvsLogQueryTable::~DvsLogQueryTable() {}

DvsLogQueryTable* DvsLogQueryTable::instance() { return Base::SingleHolder<DvsLogQueryTable>::instance(10, 0); }

uint32_t DvsLogQueryTable::add(const UserPtr& user, uint32_t zrqId, uint32_t dvsId,
                               const NORIX_SDK_DvsLogFilters& filters) {
    const uint32_t handle = allocateHandle();
    // 0 means failure to the caller, so it never becomes a key.
    if (handle == 0) return 0;
    auto query = std::make_shared<DvsLogQuery>(user, zrqId, dvsId, filters);
    std::lock_guard<std::mutex> lk(m_lock);
    m_queries[handle] = query;
    return handle;
}

std::shared_ptr<DvsLogQuery> DvsLogQueryTable::find(uint32_t handle) {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_queries.find(handle);
    return it == m_queries.end() ? nullptr : it->second;
}

void DvsLogQueryTable::remove(uint32_t handle) {
    std::shared_ptr<DvsLogQuery> query;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = m_queries.find(handle);
        if (it == m_queries.end()) return;
        query = it->second;
        // Erased before the close is sent, so of two concurrent removes only one sends it.
        m_queries.erase(it);
    }
    query->close(true);
}

void DvsLogQueryTable::closeAll() {
    std::map<uint32_t, std::shared_ptr<DvsLogQuery>> queries;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // Emptying the map in one step means a concurrent remove finds nothing and sends no second
        // close.
        queries.swap(m_queries);
    }
    for (auto& q : queries) q.second->close(false);
}

}  // namespace NorixSdk
}  // namespace Ostrel
