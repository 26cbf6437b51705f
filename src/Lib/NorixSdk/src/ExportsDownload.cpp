// The exported record-download functions: start (fresh or at a broken position), stop,
// progress and the broken position. Each runs its checks in its own fixed order, then calls
// SdkStreamManager. Failures record the last error; successes leave it as it was.

#include <cstdint>
#include <string>

#include "ExportFrame.h"
#include "SdkStreamManager.h"
#include "norix/norix_sdk.h"

using namespace Ostrel::NorixSdk;

namespace {

int startDownloadExport(uint32_t user, uint32_t* handle, const char* url, const char* path,
                        NORIX_SDK_RawDataCallback rawData, NORIX_SDK_StreamStatusCallback status,
                        uint64_t breakSequence, uint64_t breakTime, void* userData) {
    return argumentsFirst(url && handle && path, user, [&](const UserPtr& u) {
        StartRequest r;
        r.url = url;
        r.callbacks.rawData = rawData;
        r.callbacks.status = status;
        r.callbacks.userData = userData;
        return SdkStreamManager::instance()->startDownload(handle, r, path, breakSequence, breakTime, u);
    });
}

}  // namespace

extern "C" NORIX_API int NORIX_SDK_StartDownload(uint32_t user, uint32_t* handle, const char* url, const char* path,
                                                 NORIX_SDK_RawDataCallback rawData,
                                                 NORIX_SDK_StreamStatusCallback status, void* userData) {
    return startDownloadExport(user, handle, url, path, rawData, status, 0, 0, userData);
}

extern "C" NORIX_API int NORIX_SDK_StartDownloadByBrokenPos(uint32_t user, uint32_t* handle, const char* url,
                                                            const char* path, NORIX_SDK_RawDataCallback rawData,
                                                            NORIX_SDK_StreamStatusCallback status,
                                                            uint64_t breakSequence, uint64_t breakTime,
                                                            void* userData) {
    return startDownloadExport(user, handle, url, path, rawData, status, breakSequence, breakTime, userData);
}

// One body with the other stop functions: every handle kind, 0 for any value.
extern "C" NORIX_API int NORIX_SDK_StopDownload(uint32_t handle) { return NORIX_SDK_StopRealPlay(handle); }

extern "C" NORIX_API int NORIX_SDK_GetDownloadPos(uint32_t handle, uint32_t* pos) {
    return guarded([&] {
        if (!sdkInitialized.load() || !pos) return record(kNotInitialised);
        int64_t answer = 0;
        const int rc = SdkStreamManager::instance()->controlStream(handle, 8, 0, &answer);
        if (rc == kOk) *pos = uint32_t(uint64_t(answer));
        return rc;
    });
}

extern "C" NORIX_API int NORIX_SDK_GetDownloadDetailInfo(uint32_t handle, uint64_t* sequence, uint64_t* time) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        if (!sequence || !time) return record(kBadParam);
        return SdkStreamManager::instance()->getDownloadDetail(handle, sequence, time);
    });
}
