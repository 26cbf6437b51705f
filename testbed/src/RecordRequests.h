#pragma once

// The record-file queries, DVS log queries and recordings of the simulated user manager module
// (private to the testbed; UserManager installs them). Answers from the world: record files
// from its records, log pages from a DVS's log entries; keeps the open queries and the centre
// recordings that clients announced, and logs every request it receives so that tests can
// check what was sent. Handlers run on transport threads; m_lock guards everything kept.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MessageProtoBufferCentralStorage.pb.h"
#include "testbed/ModuleKit.h"
#include "testbed/UserManager.h"
#include "testbed/World.h"

namespace testbed {

class RecordRequests {
public:
    // The world is kept by reference and must outlive this object.
    explicit RecordRequests(const World& world);

    // Logs the request, then answers it: a reply, or null when none goes back (the
    // asynchronous requests, and any request without a source to answer to). A request of an
    // unknown session is logged and refused.
    Ostrel::ZRQ::ZRQ_Message* handle(const std::string& method, const Ostrel::ZRQ::ZRQ_Message& request,
                                     bool knownSession);
    static const std::vector<std::string>& methods();

    std::vector<UserManager::LoggedRequest> requestLog(const std::string& method) const;
    void forgetLog();
    void setRecordPageSize(uint32_t files);
    void setStatedRecordTotal(int64_t total);
    void setRecordEndMark(bool mark);
    void setRecordPagesEndless(bool endless);
    void setRecordEmptyPages(size_t afterFiles, size_t pages);
    void setRecordListLength(size_t files);
    void setCentreRecordRefusal(uint32_t errorCode, const std::string& reason);
    void setCentreRecordStartTime(uint64_t seconds);
    void setCentreStatusEntries(uint32_t entries);

private:
    struct FileQuery {
        std::vector<const World::Record*> files;
        size_t next = 0;
        size_t emptySent = 0;  // empty pages sent (setRecordEmptyPages)
    };
    struct LogQuery {
        const World::Dvs* dvs = nullptr;
        size_t next = 0;
    };
    struct CentreRecording {
        const World::Camera* camera = nullptr;
        std::vector<uint32_t> labels;
    };

    Ostrel::ZRQ::ZRQ_Message* answer(const std::string& method, const Ostrel::ZRQ::ZRQ_Message& m);
    Ostrel::ZRQ::ZRQ_Message* startRecord(const Ostrel::ZRQ::ZRQ_Message& m);
    Ostrel::ZRQ::ZRQ_Message* centreInfo(const Ostrel::ZRQ::ZRQ_Message& m);
    Ostrel::ZRQ::ZRQ_Message* centreStatus(const Ostrel::ZRQ::ZRQ_Message& m);
    Ostrel::ZRQ::ZRQ_Message* fileQuery(const std::string& method, const Ostrel::ZRQ::ZRQ_Message& m);
    Ostrel::ZRQ::ZRQ_Message* logQuery(const std::string& method, const Ostrel::ZRQ::ZRQ_Message& m);
    void fillCentreInfo(const CentreRecording& r, Ostrel::Kel::Protocol::QueryCenteralStorageInfoResponse& out) const;

    const World& m_world;
    mutable std::mutex m_lock;
    std::vector<UserManager::LoggedRequest> m_log;
    std::map<int32_t, FileQuery> m_fileQueries;
    std::map<uint32_t, LogQuery> m_logQueries;
    std::map<std::string, CentreRecording> m_centre;  // by camera URL
    int32_t m_nextFileQuery = 1;
    uint32_t m_nextLogQuery = 1;
    uint32_t m_pageSize = 20;
    int64_t m_statedTotal = -1;  // -1: the true count; UserManager::kTotalLeftOut: none
    size_t m_listLength = 0;     // 0: each matching record once
    bool m_markEnd = true;
    bool m_endlessPages = false;
    size_t m_emptyAfter = 0;  // files sent before the empty pages
    size_t m_emptyPages = 0;  // empty pages sent there (0: none)
    uint32_t m_refusalCode = 0;
    std::string m_refusalReason;
    uint64_t m_startTime = 0;
    uint32_t m_statusEntries = 0;  // a status reply's least number of entries
};

}  // namespace testbed
