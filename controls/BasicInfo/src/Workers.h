#pragma once

// The workers behind the methods of the basic-information control: each calls the SDK,
// pages through long lists, and returns the method's JSON text. A failing SDK call leaves its
// code in LastErrorCode and gives the error form; a failure on a later page keeps what was
// collected (success form) and only LastErrorCode shows it.
//
// Paging never asks for more pages than the total stated can fill (ceil(total / page size))
// and ends at a page that brings no entries, so a platform that overstates a total, or
// answers empty pages, cannot keep a method looping.
//
// Threads: the control's apartment thread (the workers block while the SDK waits).

#include <cstdint>
#include <memory>
#include <string>

#include "DvsStatusRegistry.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace Controls {

// One control's state behind its workers: its identity as owner of sessions (the control's
// message target) and a one-entry cache of the basic information of the DVS last fetched,
// keyed by session, centre and DVS (DVS ids are per centre). Destroying it stops its control
// listening on any session and logs out every session it owns, for all controls sharing them.
class DvsInfoCache {
public:
    DvsInfoCache(DvsStatusRegistry& registry, int owner) : m_registry(registry), m_owner(owner) {}
    ~DvsInfoCache();
    DvsInfoCache(const DvsInfoCache&) = delete;
    DvsInfoCache& operator=(const DvsInfoCache&) = delete;

    DvsStatusRegistry& registry() const { return m_registry; }
    int owner() const { return m_owner; }

    // The basic information of a DVS: the cached record when it is the one asked for, else
    // fetched (replacing the cache). False with LastErrorCode set when the fetch fails.
    bool basicInfo(uint32_t session, uint32_t centre, uint32_t dvs, NORIX_SDK_DvsBasicInfo& out);
    // Fetches into out and the cache.
    bool fetchBasicInfo(uint32_t session, uint32_t centre, uint32_t dvs, NORIX_SDK_DvsBasicInfo& out);

private:
    DvsStatusRegistry& m_registry;
    int m_owner;
    bool m_cached = false;
    uint32_t m_session = 0, m_centre = 0, m_dvs = 0;
    std::unique_ptr<NORIX_SDK_DvsBasicInfo> m_info;
};

// Logins (registry first: a repeated login with the same data shares the session).
std::string loginWorker(DvsInfoCache& cache, const std::string& server, int port, const std::string& account,
                        const std::string& password, const std::string& userName, const std::string& organization,
                        const std::string& appTag, const std::string& securityKey, int timeout);
std::string loginByTokenWorker(DvsInfoCache& cache, const std::string& server, int port, const std::string& token,
                               int tokenMode, int timeout);
std::string logoutWorker(DvsStatusRegistry& registry, uint32_t session);

std::string organizationsWorker(uint32_t session, uint32_t centre);
std::string dvsTotalWorker(uint32_t session, uint32_t centre);
std::string dvsListWorker(uint32_t session, uint32_t centre);
std::string cameraInfosWorker(DvsInfoCache& cache, uint32_t session, uint32_t centre, uint32_t dvs);
std::string dvsStateWorker(uint32_t session, uint32_t centre, uint32_t dvs);
std::string cameraStatesWorker(DvsInfoCache& cache, uint32_t session, uint32_t centre, uint32_t dvs);
std::string alarmInputStatesWorker(DvsInfoCache& cache, uint32_t session, uint32_t centre, uint32_t dvs);
std::string alarmOutputStatesWorker(DvsInfoCache& cache, uint32_t session, uint32_t centre, uint32_t dvs);
std::string basicInfoWorker(uint32_t session, uint32_t centre, uint32_t dvs);
std::string ptzWorker(uint32_t session, const std::string& cameraUrl, int command, int stopFlag, int speed);
std::string presetWorker(uint32_t session, const std::string& cameraUrl, int command, int presetIndex);
std::string snapWorker(uint32_t session, const std::string& cameraUrl, const std::string& fileName);
std::string kelInfoWorker(uint32_t session, uint32_t centre);
// Record files of a query URL (NORIX_ActiveX_BuildQueryRecFileURL): -7 when the platform
// finds none. Pages (of the platform's size) are read until the total is reached, the
// platform marks the end, or a page brings nothing; an unknown total (0xFFFFFFFF) reads at
// most kMaxRecordPages pages.
std::string queryRecordFileWorker(uint32_t session, const std::string& url);

// At most this many pages of channel states are read for one DVS (8192 channels): the channel
// count comes from the DVS and bounds nothing else.
constexpr uint32_t kMaxStatePages = 256;
// At most this many pages of a record query whose total is unknown (100,000 files).
constexpr uint32_t kMaxRecordPages = 2000;

}  // namespace Controls
}  // namespace Ostrel
