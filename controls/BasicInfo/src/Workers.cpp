/*
 * Turns requests on DVS devices into SDK calls and their answers into JSON text. Lists go through
 * pageList and channel states through statePages, both of which hand each page to a serializer
 * that builds the text once reading ends. The camera and alarm workers first need a channel count,
 * which they take from the DvsInfoCache, so a run of such calls on one DVS fetches its basic
 * information once. The two logins look in the shared registry before they ask the platform, and
 * the cache's destructor ends what they left open. Errors travel in two ways: as the returned
 * text, or only through LastErrorCode when part of a result could be kept.
 */
#include "Workers.h"

#include <algorithm>
#include <cstring>

#include "Base/StringUtil.h"
#include "ControlFrame/Result.h"
#include "Serializers.h"

namespace Ostrel {
namespace Controls {

namespace {

// Rounds up: 65 entries at 32 per page give (65 + 31) / 32 = 3 pages, and 0 entries give 0. The
// 64-bit total keeps the addition from wrapping when a 32-bit total is near its maximum. pageSize
// must not be 0.
uint32_t pagesFor(uint64_t total, uint32_t pageSize) { return static_cast<uint32_t>((total + pageSize - 1) / pageSize); }

// The memset is valid only for plain C structures, so Page must have no constructors or owning
// members. The page lives on the heap, which keeps large SDK structures off the stack.
template <class Page>
std::unique_ptr<Page> zeroedPage() {
    std::unique_ptr<Page> page(new Page);
    std::memset(page.get(), 0, sizeof(Page));
    return page;
}

// Reads a platform list page by page into ser. fetch(pageIndex, total, page) is one SDK call.
// False (with text the error form) when the first page fails.
template <class Page, class Ser, class Fetch>
bool pageList(Fetch fetch, Ser& ser, std::string& text) {
    // Taken from the array in the page type, so the page size follows the SDK header without a
    // second constant to maintain.
    constexpr uint32_t capacity = sizeof(Page::infos) / sizeof(Page::infos[0]);
    std::unique_ptr<Page> page = zeroedPage<Page>();
    uint32_t total = 0;
    int rc = fetch(0, total, *page);
    if (rc != 0) {
        text = fail(rc);
        return false;
    }
    // The count comes from outside; clamping it to the array keeps the end pointer given to add()
    // inside the page.
    uint32_t n = std::min(page->count, capacity);
    ser.add(page->infos, page->infos + n);
    uint64_t collected = n;
    // Page 0 is already read, so the loop starts at 1. With a capacity of 32 and a total of 70,
    // pagesFor gives 3 and pages 1 and 2 follow. fetch may rewrite total on each call, and the
    // bounds are evaluated again with the new value.
    for (uint32_t index = 1; n > 0 && collected < total && index < pagesFor(total, capacity); ++index) {
        rc = fetch(index, total, *page);
        if (rc != 0) {
            // Entries of earlier pages are already in ser, so the caller still gets true and
            // serializes them; the code stored here is the only trace of the failure.
            LastErrorCode() = rc;
            break;
        }
        n = std::min(page->count, capacity);
        ser.add(page->infos, page->infos + n);
        collected += n;
    }
    return true;
}

// Reads pages 0 .. ceil(count / 32) - 1 of channel states into ser (at most kMaxStatePages).
// False (text the error form) when page 0 fails.
template <class Page, class Ser, class Fetch>
bool statePages(Fetch fetch, int count, Ser& ser, std::string& text) {
    // A count of 0 or below still reads one page, so a failing call is reported even for a DVS
    // that states no channels. A count of 33 gives 2 pages; 100000 would give 3125 and is cut to
    // kMaxStatePages.
    const uint32_t pages = count > 0 ? std::min(pagesFor(static_cast<uint32_t>(count), 32), kMaxStatePages) : 1;
    std::unique_ptr<Page> page = zeroedPage<Page>();
    for (uint32_t index = 0; index < pages; ++index) {
        // The buffer is reused, so it is cleared to keep states of the previous page from showing
        // through where the SDK writes less than a full page.
        if (index > 0) std::memset(page.get(), 0, sizeof(Page));
        const int rc = fetch(index, *page);
        if (rc != 0) {
            if (index == 0) {
                text = fail(rc);
                return false;
            }
            LastErrorCode() = rc;
            break;
        }
        ser.addPage(*page);
    }
    return true;
}

std::string sessionResult(uint32_t session) {
    Json::Value info(Json::objectValue);
    info["usersessionid"] = static_cast<Json::UInt>(session);
    return successResult(info);
}

std::string singleResult(const char* key, const Json::Value& value) {
    Json::Value info(Json::objectValue);
    info[key] = value;
    return successResult(info);
}

// size must be the sizeof of the destination array itself, not of a pointer to it, since it is
// passed on as the limit of the copy.
void copyField(char* field, size_t size, const std::string& text) {
    Base::strncpy(field, static_cast<unsigned>(size), text.c_str(), static_cast<unsigned>(text.size()));
}

}  // namespace

// Listening is ended before the logouts. takeOwnedSession hands out one session per round and ends
// the loop with 0, so 0 can't serve as a session id. The text of each logout is dropped, and a
// refused logout doesn't stop the rest. The registry is held by reference and must outlive this
// object.
DvsInfoCache::~DvsInfoCache() {
    m_registry.clearListenersOf(m_owner);
    while (uint32_t session = m_registry.takeOwnedSession(m_owner)) logoutWorker(m_registry, session);
}

// The cache is touched only after the SDK succeeds, so a failed fetch leaves the earlier record
// and its key usable, while out no longer holds what the caller had in it.
bool DvsInfoCache::fetchBasicInfo(uint32_t session, uint32_t centre, uint32_t dvs, NORIX_SDK_DvsBasicInfo& out) {
    std::memset(&out, 0, sizeof(out));
    const int rc = NORIX_SDK_GetDvsBasicInfo(session, centre, dvs, &out);
    if (rc != 0) {
        LastErrorCode() = rc;
        return false;
    }
    if (!m_info) m_info.reset(new NORIX_SDK_DvsBasicInfo);
    *m_info = out;
    // Set only once m_info holds a record; basicInfo dereferences m_info on the strength of this
    // flag alone.
    m_cached = true;
    m_session = session;
    m_centre = centre;
    m_dvs = dvs;
    return true;
}

// All three key parts must match. A hit makes no SDK call and leaves LastErrorCode as it was; the
// record stays until a later successful fetch replaces it.
bool DvsInfoCache::basicInfo(uint32_t session, uint32_t centre, uint32_t dvs, NORIX_SDK_DvsBasicInfo& out) {
    if (m_cached && m_session == session && m_centre == centre && m_dvs == dvs) {
        out = *m_info;
        return true;
    }
    return fetchBasicInfo(session, centre, dvs, out);
}

std::string loginWorker(DvsInfoCache& cache, const std::string& server, int port, const std::string& account,
                        const std::string& password, const std::string& userName, const std::string& organization,
                        const std::string& appTag, const std::string& securityKey, int timeout) {
    // These five fields are what the registry gets to recognise a repeated login. Organization,
    // appTag, securityKey and timeout are not part of it, so they play no role in the lookup and
    // matter only when a new session is opened.
    SessionLogin login;
    login.server = server;
    login.port = port;
    login.account = account;
    login.userName = userName;
    login.password = password;
    if (uint32_t found = cache.registry().findSession(login, cache.owner())) return sessionResult(found);

    NORIX_SDK_LoginInfo info;
    // Clears the fields that are not filled below as well as those that are.
    std::memset(&info, 0, sizeof(info));
    copyField(info.appUserName, sizeof(info.appUserName), userName);
    copyField(info.organization, sizeof(info.organization), organization);
    copyField(info.appType, sizeof(info.appType), appTag);
    copyField(info.appAuthKey, sizeof(info.appAuthKey), securityKey);
    uint32_t session = 0;
    const int rc = NORIX_SDK_Login(&session, server.c_str(), port, account.c_str(), password.c_str(), &info, timeout);
    if (rc != 0) return fail(rc);
    // Registered only after the SDK accepted the login, so a failed attempt leaves nothing for a
    // later findSession to return.
    cache.registry().addSession(login, session, cache.owner());
    return sessionResult(session);
}

std::string loginByTokenWorker(DvsInfoCache& cache, const std::string& server, int port, const std::string& token,
                               int tokenMode, int timeout) {
    SessionLogin login;
    login.server = server;
    login.port = port;
    login.token = token;
    login.tokenMode = tokenMode;
    // Marks the record as a token login; account, user name and password stay unset in it.
    login.byToken = true;
    if (uint32_t found = cache.registry().findSession(login, cache.owner())) return sessionResult(found);
    uint32_t session = 0;
    const int rc = NORIX_SDK_LoginByToken(&session, server.c_str(), port, token.c_str(),
                                          static_cast<uint32_t>(tokenMode), timeout);
    if (rc != 0) return fail(rc);
    cache.registry().addSession(login, session, cache.owner());
    return sessionResult(session);
}

// The registry entry goes first and is gone even if the SDK then refuses the logout, so a later
// login can't be handed a session that is being closed.
std::string logoutWorker(DvsStatusRegistry& registry, uint32_t session) {
    registry.removeSession(session);
    return outcome(NORIX_SDK_Logout(session));
}

std::string organizationsWorker(uint32_t session, uint32_t centre) {
    OrganizationInfoSerialization ser;
    std::string text;
    if (!pageList<NORIX_SDK_OrganizationInfos>(
            [&](uint32_t index, uint32_t& total, NORIX_SDK_OrganizationInfos& page) {
                return NORIX_SDK_GetOrganizationInfos(session, centre, index, &total, &page);
            },
            ser, text))
        return text;
    ser.serializeCollection(text);
    return text;
}

// The total comes only as a by-product of a list call, so page 0 is requested and its entries are
// ignored.
std::string dvsTotalWorker(uint32_t session, uint32_t centre) {
    std::unique_ptr<NORIX_SDK_DvsListInfos> page = zeroedPage<NORIX_SDK_DvsListInfos>();
    uint32_t total = 0;
    const int rc = NORIX_SDK_GetDvsList(session, centre, 0, &total, page.get());
    if (rc != 0) return fail(rc);
    return singleResult("dvstotal", static_cast<Json::Int>(total));
}

std::string dvsListWorker(uint32_t session, uint32_t centre) {
    DeviceInfoSerialization ser;
    std::string text;
    if (!pageList<NORIX_SDK_DvsListInfos>(
            [&](uint32_t index, uint32_t& total, NORIX_SDK_DvsListInfos& page) {
                return NORIX_SDK_GetDvsList(session, centre, index, &total, &page);
            },
            ser, text))
        return text;
    ser.serializeCollection(text);
    return text;
}

std::string cameraInfosWorker(DvsInfoCache& cache, uint32_t session, uint32_t centre, uint32_t dvs) {
    NORIX_SDK_DvsBasicInfo basic;
    if (!cache.basicInfo(session, centre, dvs, basic)) return errorResult(LastErrorCode());
    // The channel list states no total: the camera count of the basic information stands in.
    const uint32_t cameras = basic.cameraCount;
    CameraInfoSerialization ser;
    std::string text;
    if (!pageList<NORIX_SDK_CameraChannelInfos>(
            [&](uint32_t index, uint32_t& total, NORIX_SDK_CameraChannelInfos& page) {
                // pageList doesn't clear its buffer between pages, so it is done here before each
                // call.
                std::memset(&page, 0, sizeof(page));
                // Supplies the bound pageList loops on. With a camera count of 0, page 0 is still
                // read and its entries kept, but no further page is requested.
                total = cameras;
                return NORIX_SDK_GetCameraChannelInfos(session, centre, dvs, index, &page);
            },
            ser, text))
        return text;
    ser.serializeCollection(text);
    return text;
}

std::string dvsStateWorker(uint32_t session, uint32_t centre, uint32_t dvs) {
    int state = 0;
    const int rc = NORIX_SDK_GetDvsState(session, centre, dvs, &state);
    if (rc != 0) return fail(rc);
    return singleResult("dvsstate", state);
}

namespace {

// The channel states of a DVS: the channel count from its basic information (cached), then
// its state pages (fetch(pageIndex, page) is one SDK call) into Ser.
template <class Ser, class Page, class Count, class Fetch>
std::string stateWorker(DvsInfoCache& cache, uint32_t session, uint32_t centre, uint32_t dvs, Count count,
                        Fetch fetch) {
    NORIX_SDK_DvsBasicInfo basic;
    if (!cache.basicInfo(session, centre, dvs, basic)) return errorResult(LastErrorCode());
    // Signed because statePages and the serializer take an int; a value that is not positive makes
    // statePages read a single page.
    const int channels = static_cast<int32_t>(count(basic));
    Ser ser(channels);
    std::string text;
    if (!statePages<Page>([&](uint32_t index, Page& page) { return fetch(session, centre, dvs, index, &page); },
                          channels, ser, text))
        return text;
    ser.serializeCollection(text);
    return text;
}

}  // namespace

// The lambda selects which count of the basic information applies, and the SDK function is passed
// directly as fetch, so its parameters must stay in the order stateWorker uses: session, centre,
// dvs, page index, page. The two alarm workers below follow the same pattern.
std::string cameraStatesWorker(DvsInfoCache& cache, uint32_t session, uint32_t centre, uint32_t dvs) {
    return stateWorker<CameraStatusSerialization, NORIX_SDK_CameraStates>(
        cache, session, centre, dvs, [](const NORIX_SDK_DvsBasicInfo& b) { return b.cameraCount; },
        &NORIX_SDK_GetCameraStates);
}

std::string alarmInputStatesWorker(DvsInfoCache& cache, uint32_t session, uint32_t centre, uint32_t dvs) {
    return stateWorker<AlarmInputStatusSerialization, NORIX_SDK_AlarmInputStates>(
        cache, session, centre, dvs, [](const NORIX_SDK_DvsBasicInfo& b) { return b.alarmInputCount; },
        &NORIX_SDK_GetAlarmInputStates);
}

std::string alarmOutputStatesWorker(DvsInfoCache& cache, uint32_t session, uint32_t centre, uint32_t dvs) {
    return stateWorker<AlarmOutputStatusSerialization, NORIX_SDK_AlarmOutputStates>(
        cache, session, centre, dvs, [](const NORIX_SDK_DvsBasicInfo& b) { return b.alarmOutputCount; },
        &NORIX_SDK_GetAlarmOutputStates);
}

// Takes no DvsInfoCache, so each call asks the platform and leaves the cached record unchanged.
std::string basicInfoWorker(uint32_t session, uint32_t centre, uint32_t dvs) {
    std::unique_ptr<NORIX_SDK_DvsBasicInfo> info = zeroedPage<NORIX_SDK_DvsBasicInfo>();
    const int rc = NORIX_SDK_GetDvsBasicInfo(session, centre, dvs, info.get());
    if (rc != 0) return fail(rc);
    std::string text;
    DeviceBasicInfoSerialization(*info).serializeRecord(text);
    return text;
}

std::string ptzWorker(uint32_t session, const std::string& cameraUrl, int command, int stopFlag, int speed) {
    return outcome(NORIX_SDK_ControlPtz(session, cameraUrl.c_str(), static_cast<uint32_t>(command),
                                        static_cast<uint32_t>(stopFlag), static_cast<uint32_t>(speed)));
}

std::string presetWorker(uint32_t session, const std::string& cameraUrl, int command, int presetIndex) {
    return outcome(NORIX_SDK_ControlPreset(session, cameraUrl.c_str(), static_cast<uint32_t>(command),
                                           static_cast<uint32_t>(presetIndex)));
}

// The JSON carries only the image type the SDK reports; fileName goes to the SDK and is not echoed
// back.
std::string snapWorker(uint32_t session, const std::string& cameraUrl, const std::string& fileName) {
    uint32_t imageType = 0;
    const int rc = NORIX_SDK_SnapByDvs(session, cameraUrl.c_str(), fileName.c_str(), &imageType);
    if (rc != 0) return fail(rc);
    return singleResult("imagetype", static_cast<Json::Int>(imageType));
}

std::string kelInfoWorker(uint32_t session, uint32_t centre) {
    NORIX_SDK_KelInfo info;
    std::memset(&info, 0, sizeof(info));
    const int rc = NORIX_SDK_QueryKelInfo(session, centre, &info);
    if (rc != 0) return fail(rc);
    std::string text;
    KELInfoSerialization(info).serializeRecord(text);
    return text;
}

std::string queryRecordFileWorker(uint32_t session, const std::string& url) {
    uint32_t query = 0, total = 0;
    int rc = NORIX_SDK_QueryRecordOpen(session, &query, url.c_str(), &total);
    if (rc != 0) {
        // A query the platform refused still exists in the SDK until it is closed.
        if (query != 0) NORIX_SDK_QueryRecordClose(query);
        return fail(rc);
    }
    // An open that succeeds without a query or with a total of 0 counts as nothing found. The
    // handle, if there is one, is closed on this path too.
    if (query == 0 || total == 0) {
        if (query != 0) NORIX_SDK_QueryRecordClose(query);
        return fail(-7);
    }
    constexpr uint32_t capacity = sizeof(NORIX_SDK_RecordFileInfos::files) / sizeof(NORIX_SDK_RecordFileInfo);
    // The platform chooses the files per page (the SDK keeps up to 50 of them), so a known
    // total bounds the pages only through the rule that every page brings a file.
    const bool known = total != 0xFFFFFFFFu;
    // The total serves as a page limit for the worst case of one file per page. For 120 files at
    // 50 per page the loop ends after 3 rounds, when collected reaches 120.
    const uint32_t pages = known ? total : kMaxRecordPages;
    RecordFileInfoSerialization ser;
    std::unique_ptr<NORIX_SDK_RecordFileInfos> page = zeroedPage<NORIX_SDK_RecordFileInfos>();
    uint64_t collected = 0;
    for (uint32_t index = 0; index < pages; ++index) {
        uint8_t finished = 0;
        rc = NORIX_SDK_QueryRecordFindNext(query, page.get(), &finished);
        if (rc != 0) {
            // Unlike pageList, a failure in the first round also ends in the success form, then
            // with an empty collection.
            LastErrorCode() = rc;
            break;
        }
        const uint32_t n = std::min(page->count, capacity);
        ser.add(page->files, page->files + n);
        collected += n;
        // Tested after the page was added, so files delivered together with the end mark are kept.
        // An unknown total never ends the loop through collected.
        if (finished || n == 0 || (known && collected >= total)) break;
    }
    // Every way out of the loop passes here, and the files are already in ser, so the query can be
    // closed before the text is built.
    NORIX_SDK_QueryRecordClose(query);
    std::string text;
    ser.serializeCollection(text);
    return text;
}

}  // namespace Controls
}  // namespace Ostrel
