// Record-file queries, DVS log queries and recordings of the simulated "NORIX_UserManager"
// module. Installed by UserManager (see UserManager.h).

#include "RecordRequests.h"

#include <algorithm>
#include <chrono>

#include "Base/Time.h"
#include "Base/URI.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "Protocol/ProtoUtil.h"

namespace testbed {

using Ostrel::ZRQ::ZRQ_Message;
namespace P = Ostrel::Kel::Protocol;

namespace {

// The type of r decides how the body is decoded. Handlers answer a false result with badRequest().
template <class Request>
bool parse(const ZRQ_Message& m, Request& r) {
    return P::parseMessage(&r, m.getBody());
}

ZRQ_Message* badRequest(const ZRQ_Message& m) {
    return ModuleKit::errorReply(m, -605, "KEL_RESULT_REQUESTPACKET_EXCEPTION");
}

// Asynchronous requests ("closeQueryDvsRecordFile", "refreshDvsRecord", a label removal) come
// without a source to answer to.
bool answerable(const ZRQ_Message& m) {
    std::string module;
    return m.getMetaData("_sys_SrcModule", module) && !module.empty();
}

// A text the parser rejects gives 0, which fileQuery() sends on as the record's time.
uint64_t platformMs(const std::string& text) {
    Ostrel::Base::Time t;
    return t.parseNORIXTimeString(text) ? t.makeTime() : 0;
}

// A camera address without the recording's parameters ("Label") and identifier ("csid").
std::string cameraOf(const std::string& url, std::vector<uint32_t>* labels) {
    // startRecord() and centreInfo() both look up m_centre by this result, so an address with
    // labels and one without reach the same entry. An address that does not parse comes back
    // unchanged and adds no labels.
    Ostrel::Base::URI uri("VDR", "local", 0);
    if (!uri.parse(url)) return url;
    if (labels) {
        const std::string text = uri.getParameter("Label").readString();
        size_t at = 0;
        while (at < text.size()) {
            // find() gives npos after the last bar, and min() turns that into the end of the text.
            // For "3|7", at goes 0, 2, 4 and the labels are 3 and 7; an empty piece, as in "3||7",
            // counts as 0.
            const size_t bar = std::min(text.find('|', at), text.size());
            labels->push_back(static_cast<uint32_t>(std::strtoul(text.substr(at, bar - at).c_str(), nullptr, 10)));
            at = bar + 1;
        }
    }
    uri.removeParameter("Label");
    uri.removeIdentifier("csid");
    return uri.toString();
}

}  // namespace

RecordRequests::RecordRequests(const World& world) : m_world(world) {}

// A name added here needs a branch in answer() too; without one it would fall through to a query
// handler and be read there as a close request.
const std::vector<std::string>& RecordRequests::methods() {
    static const std::vector<std::string> all = {
        "createQueryDvsRecordFile", "nextQueryDvsRecordFile", "closeQueryDvsRecordFile",
        "createQueryDvsLog",        "nextQueryDvsLog",        "closeQueryDvsLog",
        "startDvsRecord",           "refreshDvsRecord",       "queryCenterRecordInfo",
        "queryCenterRecordStatus"};
    return all;
}

ZRQ_Message* RecordRequests::handle(const std::string& method, const ZRQ_Message& m, bool knownSession) {
    {
        // Logging comes before any check, so refused and malformed requests are in the log as
        // well. The block must end before answer() is called: the handlers take m_lock again, and
        // a std::mutex cannot be locked twice by one thread.
        UserManager::LoggedRequest entry;
        entry.method = method;
        m.getMetaData("_sys_SrcModule", entry.srcModule);
        m.getMetaData("_sys_SrcMethod", entry.srcMethod);
        entry.body = m.getBody();
        std::lock_guard<std::mutex> lk(m_lock);
        m_log.push_back(std::move(entry));
    }
    ZRQ_Message* reply = knownSession ? answer(method, m) : ModuleKit::errorReply(m, -802, "未认证");
    // Handlers build their replies without asking whether someone can receive them. A reply that
    // is not returned still belongs to this method and has to be freed here.
    if (reply && !answerable(m)) {
        delete reply;
        reply = nullptr;
    }
    return reply;
}

ZRQ_Message* RecordRequests::answer(const std::string& method, const ZRQ_Message& m) {
    if (method == "startDvsRecord") return startRecord(m);
    // A refresh changes no recording; its body is parsed only so that a malformed one can be
    // refused.
    if (method == "refreshDvsRecord") {
        P::RefreshDvsRecordRequest req;
        return parse(m, req) ? nullptr : badRequest(m);
    }
    if (method == "queryCenterRecordInfo") return centreInfo(m);
    if (method == "queryCenterRecordStatus") return centreStatus(m);
    // The three file query names contain this text and the three log query names do not, which
    // splits what is left at this point.
    if (method.find("RecordFile") != std::string::npos) return fileQuery(method, m);
    return logQuery(method, m);
}

// ---- Record-file queries -------------------------------------------------------------------

ZRQ_Message* RecordRequests::fileQuery(const std::string& method, const ZRQ_Message& m) {
    // Create collects the matching records and stores them under a new handle, next pages through
    // that stored list, and the remaining name closes it. The list is settled at creation; later
    // pages do not search again.
    if (method == "createQueryDvsRecordFile") {
        P::CreateQueryDvsRecordFileRequest req;
        if (!parse(m, req)) return badRequest(m);
        // The files of the condition's camera that overlap its starttime..stoptime (all of
        // them when it names no interval).
        Ostrel::Base::URI cond("VDR", "local", 0);
        cond.parse(req.searchconditionurl());
        // The bounds stay text and are compared as text, so they must be written in the same
        // sortable form as the records' times. Intervals that only touch do not overlap: a window
        // starting at 11:00 leaves out a record that stops at 11:00. With just one bound given,
        // nothing is filtered.
        const std::string start = cond.getParameter("starttime").readString();
        const std::string stop = cond.getParameter("stoptime").readString();
        const World::Camera* camera = m_world.findCamera(req.searchconditionurl());
        if (!camera) {
            // A query over a DVS's storages: "dvsid" names the DVS, the parameter "Camera" the
            // channel number.
            const uint32_t dvs = cond.getIdentifier("dvsid").readUint32();
            const uint32_t index = cond.getParameter("Camera").readUint32();
            for (const World::Camera& c : m_world.cameras)
                if (c.dvs == dvs && c.index == index && cond.hasIdentifier("Storages")) camera = &c;
        }
        FileQuery q;
        for (const World::Record& r : m_world.records) {
            // Without a camera every record is skipped, yet the query is still opened; the client
            // gets a valid handle and an empty list rather than an error.
            if (!camera || r.camera != camera->id) continue;
            // A record without its stop (as a platform may list one still being written) counts
            // from its start on.
            if (!start.empty() && !stop.empty() && !(r.start < stop && (r.stop.empty() || start < r.stop))) continue;
            // The query keeps pointers into the world's records, so these must not be moved or
            // removed while it is open.
            q.files.push_back(&r);
        }
        P::CreateQueryDvsRecordFileResponse resp;
        std::lock_guard<std::mutex> lk(m_lock);
        // A set length repeats or cuts the list. Matches A, B, C with length 5 become A, B, C, A,
        // B; with length 2 they become A, B. An empty list stays empty, since there is nothing to
        // repeat.
        if (m_listLength != 0 && !q.files.empty()) {
            const size_t matching = q.files.size();
            q.files.reserve(m_listLength);
            for (size_t i = matching; i < m_listLength; ++i) q.files.push_back(q.files[i % matching]);
            q.files.resize(m_listLength);
        }
        // The stated total may differ from the list on purpose. A negative setting gives the real
        // size, repeats included; any other value goes out as set, and kTotalLeftOut leaves the
        // field unset.
        if (m_statedTotal != UserManager::kTotalLeftOut)
            resp.set_totalcount(static_cast<uint32_t>(m_statedTotal < 0 ? static_cast<int64_t>(q.files.size()) : m_statedTotal));
        resp.set_queryhandle(m_nextFileQuery);
        // The key is the handle just put into the reply; the counter moves on only afterwards.
        // Closing a query does not give its number back.
        m_fileQueries[m_nextFileQuery++] = std::move(q);
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "nextQueryDvsRecordFile") {
        P::NextQueryDvsRecordFileRequest req;
        if (!parse(m, req)) return badRequest(m);
        P::NextQueryDvsRecordFileResponse resp;
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = m_fileQueries.find(req.queryhandle());
        if (it == m_fileQueries.end()) return ModuleKit::errorReply(m, -202, "对象不存在");
        FileQuery& q = it->second;
        // Pages are not cut short to meet the threshold. With 20 files a page, m_emptyAfter 30 and
        // a list of 60, the pages up to file 40 go out first, then the empty ones. q.next stays
        // put meanwhile, so the list resumes where it stopped.
        if (q.next >= m_emptyAfter && q.emptySent < m_emptyPages) {
            // An empty page in the middle of the list, never marked as the end.
            ++q.emptySent;
            resp.set_isfileend(false);
            return ModuleKit::okReply(m, &resp);
        }
        // The wrap happens only once the list is used up, so the page before it may be short: 25
        // files at 20 a page give 20, 5, 20, 5 and so on.
        if (m_endlessPages && q.next >= q.files.size()) q.next = 0;
        const size_t end = std::min(q.files.size(), q.next + m_pageSize);
        for (; q.next < end; ++q.next) {
            const World::Record& r = *q.files[q.next];
            const World::Camera* camera = nullptr;
            for (const World::Camera& c : m_world.cameras)
                if (c.id == r.camera) camera = &c;
            auto* f = resp.add_recordfiles();
            f->set_filename(r.file());
            for (const auto& pair : r.extra) {
                auto* e = f->mutable_extrainfo()->add_extrainfos();
                e->set_key(pair.first);
                e->set_value(pair.second);
            }
            // Merely asking for the mutable submessage marks it as present, so a record without
            // extra pairs still carries an empty one.
            f->mutable_extrainfo();
            f->set_streamurl((camera ? camera->url : std::string()) + "?starttime=" + r.start + "&stoptime=" + r.stop);
            f->set_starttime(platformMs(r.start));
            f->set_stoptime(platformMs(r.stop));
            f->set_filesize(static_cast<int64_t>(r.size));
            f->set_triggermode(r.trigger);
            f->set_cardnum(r.cardNum);
            f->set_locked(r.locked);
        }
        // The mark travels with the last files instead of on a page of its own, and an empty list
        // has it on its first page. With the mark turned off, calls past the end keep returning
        // empty, unmarked pages.
        resp.set_isfileend(m_markEnd && !m_endlessPages && q.next >= q.files.size());
        return ModuleKit::okReply(m, &resp);
    }
    P::CloseQueryDvsRecordFileRequest req;
    if (!parse(m, req)) return badRequest(m);
    std::lock_guard<std::mutex> lk(m_lock);
    // Erasing an unknown handle does nothing, so closing twice is harmless. Success gives no reply
    // here, unlike closeQueryDvsLog.
    m_fileQueries.erase(req.queryhandle());
    return nullptr;
}

// ---- DVS log queries -----------------------------------------------------------------------

ZRQ_Message* RecordRequests::logQuery(const std::string& method, const ZRQ_Message& m) {
    if (method == "createQueryDvsLog") {
        P::CreateQueryDvsLogRequest req;
        if (!parse(m, req)) return badRequest(m);
        // The centre must match too: a known DVS asked for under another centre counts as not
        // found.
        const World::Dvs* d = req.zrqid() == m_world.centre ? m_world.findDvs(req.dvsid()) : nullptr;
        if (!d) return ModuleKit::errorReply(m, -208, "设备未找到");
        P::CreateQueryDvsLogResponse resp;
        std::lock_guard<std::mutex> lk(m_lock);
        resp.set_queryhandle(m_nextLogQuery);
        // Indexing creates the entry with its position at 0. Since an unknown DVS was refused
        // above, a stored query has a DVS, and the next call can use the pointer unchecked.
        m_logQueries[m_nextLogQuery++].dvs = d;
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "nextQueryDvsLog") {
        P::NextQueryDvsLogRequest req;
        if (!parse(m, req)) return badRequest(m);
        P::NextQueryDvsLogResponse resp;
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = m_logQueries.find(req.queryhandle());
        if (it == m_logQueries.end()) return ModuleKit::errorReply(m, -202, "对象不存在");
        LogQuery& q = it->second;
        const std::vector<std::string>& log = q.dvs->log;
        // The client sets the page size in entries. A log of 5 read by 2 gives pages of 2, 2 and
        // 1, the third marked as the end; a count of 0 returns nothing and does not advance.
        const size_t end = std::min<size_t>(log.size(), q.next + req.querylogcount());
        std::string data;
        // Entries are joined with nothing in between, so a separator has to be part of the entry
        // itself.
        for (; q.next < end; ++q.next) data += log[q.next];
        resp.set_logdata(data);
        resp.set_islogend(q.next >= log.size());
        return ModuleKit::okReply(m, &resp);
    }
    P::CloseQueryDvsLogRequest req;
    if (!parse(m, req)) return badRequest(m);
    std::lock_guard<std::mutex> lk(m_lock);
    m_logQueries.erase(req.queryhandle());
    return ModuleKit::okReply(m, nullptr);
}

// ---- Recordings ----------------------------------------------------------------------------

ZRQ_Message* RecordRequests::startRecord(const ZRQ_Message& m) {
    P::StartDvsRecordRequest req;
    if (!parse(m, req)) return badRequest(m);
    Ostrel::Base::URI uri("VDR", "local", 0);
    // The "csid" identifier tells a centre recording from a platform one. It must be looked for in
    // the original address, because cameraOf() strips it.
    const bool centre = uri.parse(req.cameraurl()) && uri.hasIdentifier("csid");
    CentreRecording rec;
    const std::string camera = cameraOf(req.cameraurl(), &rec.labels);
    rec.camera = m_world.findCamera(camera);
    if (!rec.camera) return ModuleKit::errorReply(m, -208, "设备未找到");
    if (!centre) return ModuleKit::okReply(m, nullptr);  // a platform recording
    P::StreamRecordResponse resp;
    std::lock_guard<std::mutex> lk(m_lock);
    // A refusal is still an ok reply; the "no" is in its body. Returning before m_centre is
    // touched leaves an earlier recording of this camera as it was.
    if (m_refusalCode != 0) {
        // The platform explains a refusal in the "extParam" of the stream URL.
        Ostrel::Base::URI refused("VDR", "local", 0);
        refused.parse(camera);
        refused.addParameter("extParam", Ostrel::Base::URI::Value(m_refusalReason));
        resp.set_result(false);
        resp.set_errorcode(m_refusalCode);
        resp.set_streamurl(refused.toString());
        return ModuleKit::okReply(m, &resp);
    }
    // A repeated start replaces the entry and with it the labels. Entries are not removed again,
    // so a camera once announced keeps being reported as recording.
    m_centre[camera] = rec;
    // The time is in seconds, hence the division; a fixed m_startTime takes the place of the
    // clock.
    const uint64_t now = m_startTime != 0 ? m_startTime : Ostrel::Base::Time::getSystemMilliSecond() / 1000;
    resp.set_result(true);
    resp.set_errorcode(0);
    resp.set_rnodecode(7);
    resp.set_streamurl(req.cameraurl());
    resp.set_rnodeip("127.0.0.1");
    resp.set_starttime(now);
    return ModuleKit::okReply(m, &resp);
}

// Takes no lock itself: callers hold m_lock, as r may lie in m_centre. r.camera must not be null.
// Some values are derived so that tests can predict them: camera 12 on DVS 3 gives "volume-3" and
// data file 120.
void RecordRequests::fillCentreInfo(const CentreRecording& r, P::QueryCenteralStorageInfoResponse& out) const {
    out.set_status(true);
    out.set_errorinfo("");
    out.set_rnodecode(7);
    out.set_rnodeip("127.0.0.1");
    out.set_volumename("volume-" + std::to_string(r.camera->dvs));
    out.set_datafileid(r.camera->id * 10);
    for (uint32_t l : r.labels) out.add_labellist(l);
    out.set_centerid(m_world.centre);
    out.set_dvsid(r.camera->dvs);
    out.set_cameraid(r.camera->id);
    out.set_streamid(0);
}

ZRQ_Message* RecordRequests::centreInfo(const ZRQ_Message& m) {
    P::QueryCenteralStorageInfoRequest req;
    if (!parse(m, req)) return badRequest(m);
    P::QueryCenteralStorageInfoResponse resp;
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_centre.find(cameraOf(req.camurl(), nullptr));
    if (it == m_centre.end()) {
        const World::Camera* camera = m_world.findCamera(req.camurl());
        if (!camera) return ModuleKit::errorReply(m, -208, "设备未找到");
        CentreRecording none;
        none.camera = camera;
        fillCentreInfo(none, resp);
        // fillCentreInfo() has reported a running recording, so these two fields must be
        // overwritten after it, not before.
        resp.set_status(false);
        resp.set_errorinfo("not recording");
    } else {
        fillCentreInfo(it->second, resp);
    }
    return ModuleKit::okReply(m, &resp);
}

ZRQ_Message* RecordRequests::centreStatus(const ZRQ_Message& m) {
    P::QueryCenteralStorageStatusRequest req;
    if (!parse(m, req)) return badRequest(m);
    P::QueryCenteralStorageStatusResponse resp;
    std::lock_guard<std::mutex> lk(m_lock);
    uint32_t i = 0;
    for (const auto& r : m_centre) {
        // Index skips recordings and limit caps those sent, in the map's order by address. With
        // five recordings, index 2 and limit 2, the third and fourth are returned.
        if (i++ < req.index()) continue;
        if (static_cast<uint32_t>(resp.infos_size()) >= req.limit()) break;
        fillCentreInfo(r.second, *resp.add_infos());
    }
    // Padding up to the least number of entries ignores the request's limit. k counts padding
    // alone: two real entries and a least number of 4 add cameras 1000 and 1001, the same ones in
    // each such reply.
    for (uint32_t k = 0; static_cast<uint32_t>(resp.infos_size()) < m_statusEntries; ++k) {
        P::QueryCenteralStorageInfoResponse* e = resp.add_infos();
        e->set_status(false);
        e->set_errorinfo("not recording");
        e->set_rnodecode(0);
        e->set_rnodeip("");
        e->set_volumename("");
        e->set_datafileid(0);
        e->set_centerid(m_world.centre);
        e->set_dvsid(0);
        e->set_cameraid(1000 + k);
        e->set_streamid(0);
    }
    return ModuleKit::okReply(m, &resp);
}

// ---- Knobs and the log ---------------------------------------------------------------------

void RecordRequests::forgetLog() {
    std::lock_guard<std::mutex> lk(m_lock);
    m_log.clear();
    // clear() keeps the vector's capacity; this asks for the memory to be given back too.
    m_log.shrink_to_fit();
}

// Returns copies, so a test can read them while handlers go on logging. An empty method name
// selects all requests.
std::vector<UserManager::LoggedRequest> RecordRequests::requestLog(const std::string& method) const {
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<UserManager::LoggedRequest> out;
    for (const UserManager::LoggedRequest& e : m_log)
        if (method.empty() || e.method == method) out.push_back(e);
    return out;
}

// Read when a query is created, so a query already open has had its total stated.
void RecordRequests::setStatedRecordTotal(int64_t total) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_statedTotal = total;
}

// Read for each page, so the change reaches open queries too.
void RecordRequests::setRecordEndMark(bool mark) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_markEnd = mark;
}

void RecordRequests::setRecordPagesEndless(bool endless) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_endlessPages = endless;
}

// The empty pages are counted per query: each new query gets its full number again, while one
// already open keeps its count.
void RecordRequests::setRecordEmptyPages(size_t afterFiles, size_t pages) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_emptyAfter = afterFiles;
    m_emptyPages = pages;
}

// Applies to queries created afterwards; the lists of open ones stay as they are.
void RecordRequests::setRecordListLength(size_t files) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_listLength = files;
}

// At least 1, because a page size of 0 would never advance a query and its list would never end.
void RecordRequests::setRecordPageSize(uint32_t files) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_pageSize = std::max<uint32_t>(files, 1);
}

// A code of 0 accepts recordings again, whatever the reason says.
void RecordRequests::setCentreRecordRefusal(uint32_t errorCode, const std::string& reason) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_refusalCode = errorCode;
    m_refusalReason = reason;
}

void RecordRequests::setCentreRecordStartTime(uint64_t seconds) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_startTime = seconds;
}

void RecordRequests::setCentreStatusEntries(uint32_t entries) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_statusEntries = entries;
}

}  // namespace testbed
