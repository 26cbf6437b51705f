// The exported record-file, record-label and DVS log queries and the recording functions: the
// frame of checks of each, then the operation (RecordFileQueryTable, DvsLogQueryTable,
// RecordManager).

#include <cstdint>
#include <string>

#include "DvsLogQuery.h"
#include "ExportFrame.h"
#include "RecordFileQuery.h"
#include "RecordManager.h"
#include "SdkFrame.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {
namespace {

// Upper bound tested on filters.count in NORIX_SDK_OpenQueryDvsLog before the filters reach the
// query table.
constexpr int32_t kMaxLogFilters = 8;

// Open of a record-file or record-label query: initialisation and both pointers in one check
// (-204), the user (-101), the total (-103) before anything is made, then the session and its
// create request. The handle is written once the session exists, also when the create fails.
int openRecordQuery(uint32_t handle, uint32_t* queryHandle, const char* url, uint32_t* total) {
    return guarded([&] {
        // A null queryHandle or url is answered exactly like a missing initialisation, so a caller
        // cannot tell these cases apart from the code alone.
        if (!sdkInitialized.load() || !queryHandle || !url) return record(kNotInitialised);
        const UserPtr user = UserManager::instance()->findUser(handle);
        if (!user) return record(kBadHandle);
        // Comes after the user lookup, so a null total together with an unknown handle gives -101,
        // not -103. It stands before add() so that a refused call leaves no entry in the table.
        if (!total) return record(kBadParam);
        RecordFileQueryTable* table = RecordFileQueryTable::instance();
        // 0 is reserved to mean that no session was made. A missing table and an add() that
        // refuses both end in it, so the single test below covers them.
        const uint32_t q = table ? table->add(user, url) : 0;
        if (q == 0) return record(kNoResource);
        *queryHandle = q;
        // The session is fetched again by its number because add() returns only that. The
        // shared_ptr keeps the object alive through create(), even if the entry is removed from
        // the table meanwhile.
        const std::shared_ptr<RecordFileQuery> query = table->find(q);
        // A failed create does not take the entry out here. The caller already has the handle and
        // still has to close it.
        return query ? query->create(total) : record(kBadParam);
    });
}

// Find-next of either kind: the end-of-list word (100 or 0) through endFlag.
int nextRecordPage(uint32_t queryHandle, NORIX_SDK_RecordFileInfos* page, uint32_t* endFlag) {
    // Has no guarded() of its own: the exported caller must wrap it, as
    // NORIX_SDK_QueryCenterRecordLabelFindNext does.
    if (!sdkInitialized.load()) return record(kNotInitialised);
    RecordFileQueryTable* table = RecordFileQueryTable::instance();
    const std::shared_ptr<RecordFileQuery> query = table ? table->find(queryHandle) : nullptr;
    // An unknown query handle is a bad parameter (-103) in this family, whereas the DVS log
    // functions answer -101 for the same mistake.
    if (!query) return record(kBadParam);
    // Neither page nor endFlag is tested for null on this path; both go to next() as the caller
    // gave them.
    return query->next(page, endFlag);
}

int closeRecordQuery(uint32_t queryHandle) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        // What remove() did is not looked at, so closing an unknown or already closed handle still
        // gives kOk. A find-next running on another thread holds its own shared_ptr, so the query
        // object outlives its table entry until that call returns.
        if (RecordFileQueryTable* table = RecordFileQueryTable::instance()) table->remove(queryHandle);
        return record(kOk);
    });
}

// Called only from the lambdas given to argumentsFirst, so the manager is not touched when a check
// of the frame refuses the call.
RecordManager& recordings() { return *RecordManager::instance(); }

}  // namespace
}  // namespace NorixSdk
}  // namespace Ostrel

using namespace Ostrel::NorixSdk;

// ---- Record-file and record-label queries --------------------------------------------------

extern "C" NORIX_API int NORIX_SDK_QueryRecordOpen(uint32_t handle, uint32_t* queryHandle,
                                                   const char* searchConditionUrl, uint32_t* total) {
    return openRecordQuery(handle, queryHandle, searchConditionUrl, total);
}

// Does the same as NORIX_SDK_QueryRecordOpen. No kind of query is passed on, so sessions of both
// kinds share one table and one range of handles, and what is searched for can differ only through
// the URL.
extern "C" NORIX_API int NORIX_SDK_QueryCenterRecordLabelOpen(uint32_t handle, uint32_t* queryHandle,
                                                              const char* searchConditionUrl, uint32_t* total) {
    return openRecordQuery(handle, queryHandle, searchConditionUrl, total);
}

// Does not go through nextRecordPage because its end flag is a single byte holding 1 or 0, while
// the label variant hands the caller the 32-bit end word unchanged.
extern "C" NORIX_API int NORIX_SDK_QueryRecordFindNext(uint32_t queryHandle, NORIX_SDK_RecordFileInfos* page,
                                                       uint8_t* finished) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        RecordFileQueryTable* table = RecordFileQueryTable::instance();
        const std::shared_ptr<RecordFileQuery> query = table ? table->find(queryHandle) : nullptr;
        // finished is tested before the page is fetched. Found null only afterwards, it would cost
        // the caller a page already taken from the query. page itself is left to next().
        if (!query || !finished) return record(kBadParam);
        // Starts at 0 so that a successful page for which next() sets no end word is reported as
        // not finished.
        uint32_t endFlag = 0;
        const int rc = query->next(page, &endFlag);
        // Like the page, the flag is left as it was when the page was refused.
        if (rc == kOk) *finished = endFlag == kRecordListEnded ? 1 : 0;
        return rc;
    });
}

extern "C" NORIX_API int NORIX_SDK_QueryCenterRecordLabelFindNext(uint32_t queryHandle,
                                                                  NORIX_SDK_RecordFileInfos* page,
                                                                  uint32_t* endFlag) {
    return guarded([&] { return nextRecordPage(queryHandle, page, endFlag); });
}

// Shares closeRecordQuery with the label variant; since the table is common, either close function
// ends a query opened by either open function.
extern "C" NORIX_API int NORIX_SDK_QueryRecordClose(uint32_t queryHandle) { return closeRecordQuery(queryHandle); }

extern "C" NORIX_API int NORIX_SDK_QueryCenterRecordLabelClose(uint32_t queryHandle) {
    return closeRecordQuery(queryHandle);
}

// ---- DVS log queries -----------------------------------------------------------------------

extern "C" NORIX_API int NORIX_SDK_OpenQueryDvsLog(uint32_t handle, uint32_t* queryHandle, uint32_t zrqId,
                                                   uint32_t dvsId, NORIX_SDK_DvsLogFilters filters) {
    // count is signed, so the lower bound needs its own test: 0 and 8 pass, -1 and 9 are refused.
    // It is worked out before the frame runs, so add() is not reached with a count outside the
    // range.
    const bool given = queryHandle && filters.count >= 0 && filters.count <= kMaxLogFilters;
    return argumentsFirst(given, handle, [&](const UserPtr& u) {
        DvsLogQueryTable* table = DvsLogQueryTable::instance();
        const uint32_t q = table ? table->add(u, zrqId, dvsId, filters) : 0;
        // Failure to make the session gives -101 here, where the record queries give kNoResource.
        // A caller therefore cannot take -101 from this function to mean only an unknown user.
        if (q == 0) return record(kBadHandle);
        *queryHandle = q;
        // The handle was written above, before the create request, so it is set even when create()
        // fails and the caller must then close it.
        const std::shared_ptr<DvsLogQuery> query = table->find(q);
        return query ? query->create() : record(kBadHandle);
    });
}

extern "C" NORIX_API int NORIX_SDK_NextQueryDvsLog(uint32_t queryHandle, uint32_t pageLength, const char* filePath,
                                                   uint8_t* endFlag) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        DvsLogQueryTable* table = DvsLogQueryTable::instance();
        const std::shared_ptr<DvsLogQuery> query = table ? table->find(queryHandle) : nullptr;
        if (!query) return record(kBadHandle);
        // The order changes here: the export takes the page length before the path, next() takes
        // the path first. filePath and endFlag are passed on without a null test.
        return query->next(filePath, pageLength, endFlag);
    });
}

extern "C" NORIX_API int NORIX_SDK_CloseQueryDvsLog(uint32_t queryHandle) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        // As with the record queries, a handle that is not in the table is no error, so closing
        // twice gives kOk both times.
        if (DvsLogQueryTable* table = DvsLogQueryTable::instance()) table->remove(queryHandle);
        return record(kOk);
    });
}

// ---- Recording -----------------------------------------------------------------------------

extern "C" NORIX_API int NORIX_SDK_StartKelRecord(uint32_t handle, const char* cameraUrl) {
    // The URL is tested outside the lambda, so the recording manager can count on a non-null
    // cameraUrl. The other recording functions that take a URL keep the same rule.
    return argumentsFirst(cameraUrl != nullptr, handle,
                          [&](const UserPtr& u) { return recordings().startKelRecord(u, cameraUrl); });
}

extern "C" NORIX_API int NORIX_SDK_StopKelRecord(uint32_t handle, const char* cameraUrl) {
    return argumentsFirst(cameraUrl != nullptr, handle,
                          [&](const UserPtr& u) { return recordings().stopKelRecord(u, cameraUrl); });
}

extern "C" NORIX_API int NORIX_SDK_StartCenterStorageRecordEx(uint32_t handle, const char* cameraUrl,
                                                              NORIX_SDK_CenterRecordSpan* span,
                                                              const NORIX_SDK_LabelList* labels) {
    // labels is left out of the check on purpose of the plain start below, which passes null for
    // it; startCenterRecord must accept a null list.
    return argumentsFirst(cameraUrl && span, handle, [&](const UserPtr& u) {
        return recordings().startCenterRecord(u, cameraUrl, span, labels);
    });
}

extern "C" NORIX_API int NORIX_SDK_StartCenterStorageRecord(uint32_t handle, const char* cameraUrl,
                                                            NORIX_SDK_CenterRecordSpan* span) {
    // Goes through the Ex export instead of the manager, so both starts keep the same checks in
    // the same order.
    return NORIX_SDK_StartCenterStorageRecordEx(handle, cameraUrl, span, nullptr);
}

extern "C" NORIX_API int NORIX_SDK_StopCenterStorageRecord(uint32_t handle, const char* cameraUrl,
                                                           NORIX_SDK_CenterRecordSpan* span) {
    // The stop needs a span as well as the start: a null one is refused before the user is
    // considered.
    return argumentsFirst(cameraUrl && span, handle,
                          [&](const UserPtr& u) { return recordings().stopCenterRecord(u, cameraUrl, span); });
}

extern "C" NORIX_API int NORIX_SDK_GetCenterStorageRecordInfo(uint32_t handle, const char* cameraUrl,
                                                              NORIX_SDK_CenterRecordInfo* info) {
    return argumentsFirst(cameraUrl && info, handle,
                          [&](const UserPtr& u) { return recordings().queryCenterRecordInfo(u, cameraUrl, info); });
}

extern "C" NORIX_API int NORIX_SDK_GetCenterStorageRecordStatus(uint32_t handle, uint32_t index,
                                                                NORIX_SDK_CenterRecordStatusList* list) {
    // Only the list pointer is tested; index goes to the manager as given, with no range check
    // here.
    return argumentsFirst(list != nullptr, handle,
                          [&](const UserPtr& u) { return recordings().queryCenterRecordStatus(u, index, list); });
}

extern "C" NORIX_API int NORIX_SDK_AddCenterStorageRecordLabel(uint32_t handle, const char* cameraUrl, uint32_t label) {
    return argumentsFirst(cameraUrl != nullptr, handle, [&](const UserPtr& u) {
        // The manager takes a signed label, so values above 2147483647 turn negative: 4294967295
        // arrives as -1.
        return recordings().addCenterRecordLabel(u, cameraUrl, static_cast<int>(label));
    });
}

extern "C" NORIX_API int NORIX_SDK_CleanCenterStorageRecordLabel(uint32_t handle, const char* cameraUrl,
                                                                 uint32_t label) {
    return argumentsFirst(cameraUrl != nullptr, handle, [&](const UserPtr& u) {
        // Uses the same cast as the add function, so one label number given to both reaches the
        // manager as the same value.
        return recordings().cleanCenterRecordLabel(u, cameraUrl, static_cast<int>(label));
    });
}
