// The exported session, platform and DVS functions: the frame of checks of each family, then
// the operation (UserManager, PlatformRequest, DvsRequestContext, CameraUrlContext).

#include <cstring>
#include <string>

#include "ExportFrame.h"
#include "IStreamCollectionInterface.h"
#include "RecordFileQuery.h"
#include "RecordManager.h"
#include "Requests.h"
#include "SdkFrame.h"
#include "SdkTestHooks.h"
#include "Subscriptions.h"
#include "UserManager.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

// Connects the C entry points for sessions, platform lists and DVS requests to the C++ classes
// that carry them out. A login fills a LoginParams, goes through loginFrame and gives the caller a
// numeric handle; later calls turn that handle back into a counted user reference with findUser
// and hold it until the operation returns. The calls share the initialisation flag, the user table
// and the last error. Platform and DVS requests build a short-lived object around the user, while
// logout takes down the user's subscriptions, queries and recordings in a fixed order.
std::string getDecoderFolder();

namespace {

// A login field read up to its first NUL or its end.
template <size_t N>
std::string field(const char (&text)[N]) {
    // The length is capped at N, so a field filled to its last byte with no NUL is not read past
    // its end: a char[4] holding "abcd" gives four characters, and one holding "ab" and a NUL
    // gives two.
    return std::string(text, strnlen(text, N));
}

// Family 3: initialisation, the arguments, then the login itself.
int loginFrame(uint32_t* handle, LoginParams& p) {
    // Both login exports have tested this flag already, so the test fails here only if the flag
    // was cleared in between.
    if (!sdkInitialized.load()) return record(kNotInitialised);
    // The port is still an int here, so 0, negative values and 65536 are refused before the cast
    // to uint16_t below, which would turn 65536 into 0. A null handle is refused before the login,
    // because a session opened without one could not be given back to the caller.
    if (!handle || p.port < 1 || p.port > 65535) return record(kBadParam);
    // The new handle stays in a local until the login has succeeded, so a failed login leaves the
    // caller's variable as it was.
    uint32_t h = 0;
    const int rc = UserManager::instance()->login(&h, p);
    // The code from login goes back as it is, without passing through record here.
    if (rc != kOk) return rc;
    // The user is looked up again by its new handle because login gives back only the number. If
    // another thread has already taken the user out of the table, the decoder setup is skipped and
    // the login still answers success.
    if (const UserPtr user = UserManager::instance()->findUser(h))
        user->user.initUserDecoderDownloader(getDecoderFolder(), p.host, static_cast<uint16_t>(p.port));
    *handle = h;
    // The handle is written just before success is recorded, so a caller can use it only when the
    // result is kOk.
    return record(kOk);
}

}  // namespace
}  // namespace NorixSdk
}  // namespace Ostrel

using namespace Ostrel::NorixSdk;

// ---- Users ---------------------------------------------------------------------------------

extern "C" NORIX_API int NORIX_SDK_Login(uint32_t* handle, const char* host, int port, const char* userName,
                                         const char* password, NORIX_SDK_LoginInfo* info, int timeout) {
    // The checks come in two stages: initialisation, host and info here, then the handle and the
    // port in loginFrame. With a null host and port 0 the answer is -103 from the first stage, and
    // nothing has been read from info.
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        // info is required because its four text fields are read below. The user name and password
        // may be null and then become empty strings, since a std::string cannot be built from a
        // null pointer.
        if (!host || !info) return record(kBadParam);
        LoginParams p;
        p.host = host;
        p.port = port;
        p.timeoutSeconds = timeout;
        p.userName = userName ? userName : "";
        p.password = password ? password : "";
        p.app = Ostrel::MediaDock::User::AppInfo(field(info->appType), field(info->appAuthKey),
                                                  field(info->organization), field(info->appUserName));
        return loginFrame(handle, p);
    });
}

// Shares loginFrame with the password login, so the port range, the handle rule and the decoder
// setup are the same. It sets byToken and leaves the user name, password and app of LoginParams at
// their defaults.
extern "C" NORIX_API int NORIX_SDK_LoginByToken(uint32_t* handle, const char* host, int port, const char* token,
                                                uint32_t tokenMode, int timeout) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        // Token modes 0, 1 and 2 pass; 3 and above answer -103. The parameter is unsigned, so a
        // caller's -1 arrives as a very large number and is refused as well.
        if (!host || !token || tokenMode > 2) return record(kBadParam);
        LoginParams p;
        p.host = host;
        p.port = port;
        p.timeoutSeconds = timeout;
        p.byToken = true;
        p.token = token;
        p.tokenMode = tokenMode;
        return loginFrame(handle, p);
    });
}

// Takes the user apart in steps that depend on their order: subscriptions and record-file queries
// go while the user is still in the table, then the user leaves the table, and its recordings are
// forgotten last. The local reference keeps the user object alive through all of it, even after
// the table has dropped its own.
extern "C" NORIX_API int NORIX_SDK_Logout(uint32_t handle) {
    return guarded([&] {
        if (!sdkInitialized.load()) return record(kNotInitialised);
        // Its streams' stops would wait for the very callback that calls it.
        if (IStreamCollectionInterface::threadInside(0)) return record(kNotSupported, kCalledFromStreamCallback);
        // Ends after the user (declared before it): a cleanup meanwhile waits for this logout
        // once it has taken its user, and closes its connection only after it.
        UserManager::Leaving leaving(*UserManager::instance());
        UserPtr user = UserManager::instance()->findUser(handle);
        if (!user) return record(kBadHandle);
        // This first purge works on a user that other threads can still find, so it cannot be the
        // last word. The callback given to logout below purges again, which means
        // purgeUserSubscriptions must cope with a user whose subscriptions are already gone.
        purgeUserSubscriptions(user);
        // The user's record-file queries send their closes while the user can still send.
        if (RecordFileQueryTable* queries = RecordFileQueryTable::instance()) queries->purgeUser(user);
        // The hook sits between the first purge and the removal from the table, so a test can
        // store a subscription in exactly the gap that the second purge covers.
        SdkTestHooks::instance()->run(SdkTestHooks::LogoutStep, handle, 0);
        // A subscription or search that found the user before the purge above and stored itself
        // after it goes once the user is out of the table (none can be stored after that),
        // while the user can still send.
        const int rc =
            UserManager::instance()->logout(leaving, handle, [](const UserPtr& u) { purgeUserSubscriptions(u); });
        // Once the user is out of the table no recording of it can be stored again, so
        // forgetting them now is final.
        if (RecordManager* recordings = RecordManager::instance()) recordings->removeUser(user);
        // The result of the table logout is what the caller gets. The recordings are removed
        // before this whatever rc says, so a failing logout does not leave them behind.
        return record(rc);
    });
}

// ---- Platform information ------------------------------------------------------------------

extern "C" NORIX_API int NORIX_SDK_GetOrganizationInfos(uint32_t handle, uint32_t zrqId, uint32_t pageIndex,
                                                        uint32_t* total, NORIX_SDK_OrganizationInfos* page) {
    // The request object is a temporary that lasts for this one call, and the frame's reference to
    // the user outlives it. The frame tests only the flag and the handle, so a null total or page
    // reaches getOrganizationInfo as it is.
    return userFirst(handle, [&](const UserPtr& u) {
        return PlatformRequest(u).getOrganizationInfo(zrqId, pageIndex, total, page);
    });
}

extern "C" NORIX_API int NORIX_SDK_GetDvsList(uint32_t handle, uint32_t zrqId, uint32_t pageIndex, uint32_t* total,
                                              NORIX_SDK_DvsListInfos* page) {
    return userFirst(handle, [&](const UserPtr& u) { return PlatformRequest(u).getDvsList(zrqId, pageIndex, total, page); });
}

extern "C" NORIX_API int NORIX_SDK_GetDvsCameraList(uint32_t handle, uint32_t zrqId, uint32_t pageIndex,
                                                    uint32_t* total, NORIX_SDK_CameraListInfos* page) {
    return userFirst(handle,
                     [&](const UserPtr& u) { return PlatformRequest(u).getCameraList(zrqId, pageIndex, total, page); });
}

extern "C" NORIX_API int NORIX_SDK_GetDvsAlarmInputChannelInfoList(uint32_t handle, uint32_t zrqId, uint32_t pageIndex,
                                                                   uint32_t* total,
                                                                   NORIX_SDK_AlarmInputListInfos* page) {
    return userFirst(handle, [&](const UserPtr& u) {
        return PlatformRequest(u).getAlarmInputList(zrqId, pageIndex, total, page);
    });
}

extern "C" NORIX_API int NORIX_SDK_QueryKelInfo(uint32_t handle, uint32_t zrqId, NORIX_SDK_KelInfo* info) {
    return userFirst(handle, [&](const UserPtr& u) { return PlatformRequest(u).queryKelInfo(zrqId, info); });
}

extern "C" NORIX_API int NORIX_SDK_SyncSystemTime(uint32_t handle, uint32_t zrqId) {
    return userFirst(handle, [&](const UserPtr& u) { return PlatformRequest(u).syncKelClock(zrqId); });
}

extern "C" NORIX_API int NORIX_SDK_QueryMPSInfo(uint32_t handle, NORIX_SDK_MpsInfos* list) {
    // No initialisation check: before NORIX_SDK_Init the user table is empty (-101).
    return guarded([&] {
        // The lookup is written out here because userFirst would answer -204 before
        // initialisation, where this export answers -101.
        const UserPtr user = UserManager::instance()->findUser(handle);
        if (!user) return record(kBadHandle);
        return PlatformRequest(user).getServerCfgInfo(list);
    });
}

extern "C" NORIX_API int NORIX_SDK_AssignVQDTask(uint32_t handle, const void* task) {
    return argumentsFirst(task != nullptr, handle, [](const UserPtr&) { return record(kOk); });
}

extern "C" NORIX_API int NORIX_SDK_QueryVQDResult(uint32_t handle) {
    return userFirst(handle, [](const UserPtr&) { return record(kOk); });
}

// Accepted; the last error is left as it was on success.
extern "C" NORIX_API int NORIX_SDK_StartExceptionCapture(uint32_t handle) {
    // The cast makes the lambda return int. The lambda inside userFirst returns both this value
    // and the result of record, and a deduced return type needs them to be the same type.
    return userFirst(handle, [](const UserPtr&) { return static_cast<int>(kOk); });
}

extern "C" NORIX_API int NORIX_SDK_StopExceptionCapture(uint32_t handle) {
    return NORIX_SDK_StartExceptionCapture(handle);
}

// ---- DVS requests by centre and DVS code ---------------------------------------------------

#define NORIX_DVS_EXPORT(call)                                          \
    return userFirst(handle, [&](const UserPtr& u) {                    \
        return DvsRequestContext(u, zrqId, dvsId).call;                 \
    })

extern "C" NORIX_API int NORIX_SDK_GetDvsDBInfo(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                NORIX_SDK_DvsDBInfo* info) {
    // The macro picks up handle, zrqId and dvsId by name from the export's parameters, so an
    // export that uses it must keep those spellings. It also contains the return statement, so
    // nothing written after it would run.
    NORIX_DVS_EXPORT(getDvsDBInfo(info));
}

extern "C" NORIX_API int NORIX_SDK_GetDvsBasicInfo(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                   NORIX_SDK_DvsBasicInfo* info) {
    NORIX_DVS_EXPORT(getDvsBasicInfo(info));
}

extern "C" NORIX_API int NORIX_SDK_GetDvsDiskInfo(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                  NORIX_SDK_DvsDiskInfos* info) {
    NORIX_DVS_EXPORT(getDvsDiskInfo(info));
}

extern "C" NORIX_API int NORIX_SDK_GetCameraChannelInfos(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                         uint32_t pageIndex, NORIX_SDK_CameraChannelInfos* page) {
    // The commas between pageIndex and page stand inside the call's own parentheses, so the
    // preprocessor still sees a single macro argument.
    NORIX_DVS_EXPORT(getCameraChannelInfos(pageIndex, page));
}

extern "C" NORIX_API int NORIX_SDK_GetAlarmInputChannelInfos(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                             uint32_t pageIndex, NORIX_SDK_AlarmChannelInfos* page) {
    NORIX_DVS_EXPORT(getAlarmInputChannelInfos(pageIndex, page));
}

extern "C" NORIX_API int NORIX_SDK_GetAlarmOutputChannelInfos(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                              uint32_t pageIndex, NORIX_SDK_AlarmChannelInfos* page) {
    NORIX_DVS_EXPORT(getAlarmOutputChannelInfos(pageIndex, page));
}

extern "C" NORIX_API int NORIX_SDK_GetDvsState(uint32_t handle, uint32_t zrqId, uint32_t dvsId, int* online) {
    NORIX_DVS_EXPORT(getDvsState(online));
}

extern "C" NORIX_API int NORIX_SDK_GetCameraStates(uint32_t handle, uint32_t zrqId, uint32_t dvsId, uint32_t pageIndex,
                                                   NORIX_SDK_CameraStates* states) {
    NORIX_DVS_EXPORT(getCameraStates(pageIndex, states));
}

extern "C" NORIX_API int NORIX_SDK_GetAlarmInputStates(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                       uint32_t pageIndex, NORIX_SDK_AlarmInputStates* states) {
    NORIX_DVS_EXPORT(getAlarmInputStates(pageIndex, states));
}

extern "C" NORIX_API int NORIX_SDK_GetAlarmOutputStates(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                        uint32_t pageIndex, NORIX_SDK_AlarmOutputStates* states) {
    NORIX_DVS_EXPORT(getAlarmOutputStates(pageIndex, states));
}

extern "C" NORIX_API int NORIX_SDK_GetDvsCapability(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                    NORIX_SDK_DvsCapability* capabilities, int* count) {
    NORIX_DVS_EXPORT(getDvsCapability(capabilities, count));
}

extern "C" NORIX_API int NORIX_SDK_SyncDvsTime(uint32_t handle, uint32_t zrqId, uint32_t dvsId) {
    // The empty parentheses are needed, because the macro pastes its argument after the dot and
    // the text has to form a complete call.
    NORIX_DVS_EXPORT(syncDvsTime());
}

extern "C" NORIX_API int NORIX_SDK_GetDvsConfig(uint32_t handle, uint32_t zrqId, uint32_t dvsId, const char* inputUrl,
                                                char* buffer, int bufferSize, uint32_t* length) {
    NORIX_DVS_EXPORT(getDvsConfig(inputUrl, buffer, bufferSize, length));
}

extern "C" NORIX_API int NORIX_SDK_ExcuteDvsCommand(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                    const char* cmdModule, const char* cmdMethod, const void* input,
                                                    uint32_t inputLength, char* output, int* outputLength) {
    NORIX_DVS_EXPORT(excuteDvsCommand(cmdModule, cmdMethod, input, inputLength, output, outputLength));
}

extern "C" NORIX_API int NORIX_SDK_RebootDvs(uint32_t handle, uint32_t zrqId, uint32_t dvsId) {
    NORIX_DVS_EXPORT(rebootDvs());
}

extern "C" NORIX_API int NORIX_SDK_SetupAlarm(uint32_t handle, uint32_t zrqId, uint32_t dvsId, uint32_t alarmChannel,
                                              uint32_t alarmType, uint32_t setupState) {
    NORIX_DVS_EXPORT(setupAlarm(alarmChannel, alarmType, setupState));
}

extern "C" NORIX_API int NORIX_SDK_QueryDvsLogFiltersAndFormats(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                                const char* filterFile, const char* formatFile) {
    NORIX_DVS_EXPORT(queryLogFiltersAndFormats(filterFile, formatFile));
}

#undef NORIX_DVS_EXPORT

// ---- DVS requests by address text ----------------------------------------------------------

#define NORIX_URL_EXPORT(given, call)                                       \
    return argumentsFirst((given), handle, [&](const UserPtr& u) {          \
        return CameraUrlContext(u, url).call;                               \
    })

extern "C" NORIX_API int NORIX_SDK_SetAlarmOutput(uint32_t handle, const char* url, uint32_t status) {
    // This macro takes the user from handle and the address from a parameter that must be named
    // url. Its first argument is tested before anything else, so a null url answers -103 even when
    // the SDK is not initialised or the handle is unknown.
    NORIX_URL_EXPORT(url != nullptr, setDvsAlarmOutput(status));
}

extern "C" NORIX_API int NORIX_SDK_ResetAlarmInput(uint32_t handle, const char* url) {
    NORIX_URL_EXPORT(url != nullptr, resetDvsAlarmInput());
}

extern "C" NORIX_API int NORIX_SDK_SetDvsColor(uint32_t handle, const char* url, uint32_t brightness,
                                               uint32_t contrast, uint32_t saturation, uint32_t hue) {
    NORIX_URL_EXPORT(url != nullptr, setDvsColor(brightness, contrast, saturation, hue));
}

extern "C" NORIX_API int NORIX_SDK_GetDvsColor(uint32_t handle, const char* url, uint32_t* brightness,
                                               uint32_t* contrast, uint32_t* saturation, uint32_t* hue) {
    // Only url is tested here; the four result pointers go on to getDvsColor as the caller gave
    // them.
    NORIX_URL_EXPORT(url != nullptr, getDvsColor(brightness, contrast, saturation, hue));
}

extern "C" NORIX_API int NORIX_SDK_SnapByDvs(uint32_t handle, const char* url, const char* filePath,
                                             uint32_t* imageType) {
    // All three pointers count as required arguments here, so a missing filePath or imageType
    // answers -103 before the user is looked up and before any request is made.
    NORIX_URL_EXPORT(url && filePath && imageType, snapPictureNoView(filePath, imageType));
}

extern "C" NORIX_API int NORIX_SDK_ControlPtz(uint32_t handle, const char* url, uint32_t ptzCommand, uint32_t stopFlag,
                                              uint32_t speed) {
    NORIX_URL_EXPORT(url != nullptr, controlDvsPtz(ptzCommand, stopFlag, speed));
}

extern "C" NORIX_API int NORIX_SDK_ControlPreset(uint32_t handle, const char* url, uint32_t presetCmd,
                                                 uint32_t presetIndex) {
    NORIX_URL_EXPORT(url != nullptr, controlDvsPreset(presetCmd, presetIndex));
}

extern "C" NORIX_API int NORIX_SDK_QueryPtzExactGotoRange(uint32_t handle, const char* url,
                                                          NORIX_SDK_PtzExactGotoRange* range) {
    NORIX_URL_EXPORT(url != nullptr, queryPtzExactGotoRange(range));
}

extern "C" NORIX_API int NORIX_SDK_ControlPtzExactGoto(uint32_t handle, const char* url, float pan, float tilt,
                                                       float zoom) {
    NORIX_URL_EXPORT(url != nullptr, controlPtzExactGoto(pan, tilt, zoom));
}

#undef NORIX_URL_EXPORT
