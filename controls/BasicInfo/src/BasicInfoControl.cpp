/*
 * Turns script calls on a control into SDK work and JSON text, and turns messages posted to the
 * control into script events. A call enters callMember, which handles the one stored property
 * itself and passes other members to call, where the dispid selects a worker or one of the
 * session-free functions further down. In the other direction, onMessage takes ownership of a heap
 * payload and fires the matching event. Logins and listeners go through the cache and its
 * registry, while the init count and the folder opener's name are shared by the whole process.
 */
#include "BasicInfoControl.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <json/reader.h>

#include "Base/StringUtil.h"
#include "Base/Time.h"
#include "Base/URI.h"
#include "COM/BSTR.h"
#include "Downloads.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"
#include "Serializers.h"
#include "norix/norix_sdk.h"

extern char** environ;

namespace Ostrel {
namespace Controls {

using namespace COM;

namespace {

// Going through IDispatch fixes which base the returned IUnknown pointer comes from.
IUnknown* createControl() { return static_cast<IDispatch*>(new BasicInfoControl()); }
IUnknown* createPage() { return createPropertyPageObject(basicInfoPageClass()); }

// Hands out a reference to shared state, so g_openerLock must be held for as long as the reference
// is read or written.
std::string& opener() {
    static std::string program = "xdg-open";
    return program;
}
std::mutex g_openerLock;

// One time text of the page: "yyyy-MM-dd HH:mm:ss" or "yyyy/MM/dd HH:mm:ss" (text after the
// seconds is ignored).
bool readTime(const std::string& text, Base::Time& out) {
    int f[6];
    // With slashes the first scan stops right after the year and returns 1, so the second scan
    // runs and overwrites f from the start. Only a full count of 6 passes, which means f is
    // completely filled before it is used.
    if (std::sscanf(text.c_str(), "%04d-%02d-%02d %02d:%02d:%02d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6 &&
        std::sscanf(text.c_str(), "%04d/%02d/%02d %02d:%02d:%02d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) != 6) {
        LastErrorCode() = kCodeBadTime;
        return false;
    }
    // out is written on success only; a failed read leaves the caller's value alone and reports
    // through LastErrorCode.
    out = Base::Time(f[0], f[1], f[2], f[3], f[4], f[5]);
    return true;
}

// These three read the variant's value without looking at its type tag, so each argument must
// already have the type its index in call expects.
std::string text(const Variant& v) { return bstrToUtf8(v.bstrVal); }
int32_t num(const Variant& v) { return v.lVal; }
// Script numbers are signed, so the cast restores large ids: -1 becomes 4294967295.
uint32_t id(const Variant& v) { return static_cast<uint32_t>(v.lVal); }

// A member of a key: an unsigned 32-bit number (a missing member reads 0, a boolean 0 or 1, a
// real in range is truncated); false for anything else.
bool readUnsigned(const Json::Value& v, uint32_t& out) {
    switch (v.type()) {
    case Json::nullValue: out = 0; return true;
    case Json::booleanValue: out = v.asBool() ? 1 : 0; return true;
    case Json::intValue:
        // Both ends are checked in 64 bits before narrowing; otherwise -1 would turn into
        // 4294967295 and 4294967296 into 0, each naming a different device.
        if (v.asInt64() < 0 || v.asInt64() > 0xFFFFFFFFll) return false;
        out = static_cast<uint32_t>(v.asInt64());
        return true;
    case Json::uintValue:
        if (v.asUInt64() > 0xFFFFFFFFull) return false;
        out = static_cast<uint32_t>(v.asUInt64());
        return true;
    case Json::realValue: {
        const double d = v.asDouble();
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        // 3.9 passes and becomes 3, while -0.5 and 4294967295.5 are refused, so the cast below
        // stays within its defined range.
        if (!(d >= 0.0 && d <= 4294967295.0)) return false;
        out = static_cast<uint32_t>(d);
        return true;
    }
    default: return false;
    }
}

}  // namespace

// The record is built on the first call and lives until the process ends, so callers may keep the
// reference. The constructor below passes it to ControlBase.
const ControlClass& basicInfoControlClass() {
    static const ControlClass cls = controlClassOf(basicInfoIds(), &createControl);
    return cls;
}

const ControlClass& basicInfoPageClass() {
    static const ControlClass cls = pageClassOf(basicInfoIds(), &createPage);
    return cls;
}

// One object for the whole process: initMethod and cleanupMethod must both use it, or their calls
// would not balance across controls.
SdkInitCount& basicInfoInitCount() {
    static SdkInitCount count;
    return count;
}

// The base class is constructed before m_cache, which is why messageTarget() can already be used
// in the cache's initializer.
BasicInfoControl::BasicInfoControl()
    : ControlBase(basicInfoControlClass()),
      m_cache(new DvsInfoCache(DvsStatusRegistry::instance(), messageTarget())) {}

// The message target is gone before this runs (ControlBase::Release), so no report is
// delivered while the cache logs the control's sessions out.
BasicInfoControl::~BasicInfoControl() = default;

// Every member other than the state property is answered with the text from call, so a failed
// operation normally shows in that text and not in the HRESULT.
HRESULT BasicInfoControl::callMember(const MemberDesc& member, std::vector<Variant>& args, VARIANT* result) {
    switch (member.dispid) {
    case kBasicDvsStateInfo:
        // One dispid serves both directions: a put stores the text, marks the control modified and
        // leaves result untouched, and any other kind reads the stored text back.
        if (member.kind == MemberKind::PropertyPut) {
            m_dvsStateInfo = text(args[0]);
            setModified();
            return S_OK;
        }
        return textResult(m_dvsStateInfo, result);
    default:
        break;
    }
    std::string out = call(member.dispid, args);
    return textResult(out, result);
}

// The indices into a follow each member's parameter order and are not checked here, so args must
// hold as many entries as the chosen case reads. An unknown dispid yields an error text.
std::string BasicInfoControl::call(DISPID dispid, std::vector<Variant>& a) {
    DvsInfoCache& c = *m_cache;
    switch (dispid) {
    case kBasicLogin:
        return loginWorker(c, text(a[0]), num(a[1]), text(a[2]), text(a[3]), text(a[4]), text(a[5]), text(a[6]),
                           text(a[7]), num(a[8]));
    case kBasicLogout: return logoutWorker(c.registry(), id(a[0]));
    case kBasicGetOrganizationInfo: return organizationsWorker(id(a[0]), id(a[1]));
    case kBasicGetDvsTotal: return dvsTotalWorker(id(a[0]), id(a[1]));
    case kBasicGetDvsList: return dvsListWorker(id(a[0]), id(a[1]));
    case kBasicGetDvsCameraInfos: return cameraInfosWorker(c, id(a[0]), id(a[1]), id(a[2]));
    case kBasicGetDvsState: return dvsStateWorker(id(a[0]), id(a[1]), id(a[2]));
    case kBasicGetDvsCameraState: return cameraStatesWorker(c, id(a[0]), id(a[1]), id(a[2]));
    case kBasicQueryRecordFile: return queryRecordFileWorker(id(a[0]), text(a[1]));
    case kBasicPtzControl: return ptzWorker(id(a[0]), text(a[1]), num(a[2]), num(a[3]), num(a[4]));
    case kBasicSnapByDvs: return snapWorker(id(a[0]), text(a[1]), text(a[2]));
    case kBasicPresetControl: return presetWorker(id(a[0]), text(a[1]), num(a[2]), num(a[3]));
    // These three share one answer, the stored last error code; none of them calls the SDK here.
    case kBasicGetLastErrorCode:
    case kBasicHeart:
    case kBasicStartHeart: return lastErrorMethod();
    case kBasicGetLastErrorInfoDescription: return errorDescriptionMethod(num(a[0]));
    case kBasicInit: return initMethod();
    case kBasicCleanup: return cleanupMethod();
    case kBasicBuildQueryRecFileURL:
        return buildQueryRecFileUrl(num(a[0]), num(a[1]), num(a[2]), text(a[3]), text(a[4]), num(a[5]), num(a[6]));
    case kBasicGetDvsBasicInfo: return basicInfoWorker(id(a[0]), id(a[1]), id(a[2]));
    case kBasicGetDvsAlarmInputStates: return alarmInputStatesWorker(c, id(a[0]), id(a[1]), id(a[2]));
    case kBasicGetDvsAlarmOutputStates: return alarmOutputStatesWorker(c, id(a[0]), id(a[1]), id(a[2]));
    case kBasicLoginByToken: return loginByTokenWorker(c, text(a[0]), num(a[1]), text(a[2]), num(a[3]), num(a[4]));
    case kBasicStartListenDvsState:
        // The registry receives the message target, not a pointer to the control, so state reports
        // come back through onMessage on the control's own thread. Stopping passes the same
        // target, which identifies whose listener to remove.
        c.registry().setListener(id(a[0]), messageTarget());
        return errorResult(0);
    case kBasicStopListenDvsState:
        c.registry().clearListener(id(a[0]), messageTarget());
        return errorResult(0);
    case kBasicGetKelInfo: return kelInfoWorker(id(a[0]), id(a[1]));
    case kBasicVersion: return versionMethod();
    case kBasicOpenDirenctoryWindow: return openDirectoryMethod(text(a[0]));
    case kBasicStartDownload:
        // m_lastSaveFolder goes in by reference because the method updates it; that is how a
        // folder chosen in one call is still known in the next.
        return startDownloadMethod(messageTarget(), m_lastSaveFolder, id(a[0]), text(a[1]), num(a[2]), text(a[3]));
    // The download handle is the second argument here and in the progress call; the first is not
    // read.
    case kBasicStopDownload: return stopDownloadMethod(num(a[1]));
    case kBasicGetDownloadProgress: return downloadProgressMethod(num(a[1]));
    case kBasicListenDvsStatusOption: return listenOptionMethod(c.registry(), id(a[0]), num(a[1]), text(a[2]));
    default: return errorResult(kCodeNotSupported);
    }
}

// wParam tells what lParam points to, so it must be tested before any cast. Each accepted payload
// is put into a unique_ptr at once, which frees it on every way out, including an exception while
// the event is fired.
void BasicInfoControl::onMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == WM_SDK_NOTIFY && wParam == 2) {
        // A download's status report (Downloads.h).
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
        if (text) fireEvent(kBasicOnStreamStatusNotify, *text);
        return;
    }
    if (message != WM_SDK_NOTIFY || wParam != 1) {
        // No other notices are posted to this control; whatever comes is not ours to read.
        return;
    }
    // From here the control owns the block; the poster must not touch it again.
    std::unique_ptr<DvsStatusBlock> block(reinterpret_cast<DvsStatusBlock*>(lParam));
    if (!block) return;
    std::string event;
    DvsStatusInfoSerialization(*block).serializeRecord(event);
    fireEvent(kBasicOnDvsStateEvent, event);
}

// The SDK call is handed over as a callback, so the shared count decides whether it runs and
// supplies the code that is returned.
std::string initMethod() {
    return errorResult(basicInfoInitCount().init([] { return NORIX_SDK_Init(); }));
}

// Clearing the registry and shutting down the SDK are separate callbacks, and the count decides
// when they run. The registry is the process-wide instance, so clearing it affects every control,
// not just the caller.
std::string cleanupMethod() {
    return errorResult(basicInfoInitCount().cleanup([] { DvsStatusRegistry::instance().clearAll(); },
                                                    [] { return NORIX_SDK_Cleanup(); }));
}

std::string versionMethod() {
    char version[200];
    // Gives "2.3.2.9311"; the last part is text, the others are numbers.
    Base::snprintf_x(version, sizeof(version), "%d.%d.%d.%s", 2, 3, 2, "9311");
    Json::Value info(Json::objectValue);
    info["Version"] = version;
    return successResult(info);
}

// The call itself counts as a success even when the stored code is an error; the page has to look
// at "errorcode".
std::string lastErrorMethod() {
    Json::Value info(Json::objectValue);
    info["errorcode"] = LastErrorCode();
    return successResult(info);
}

// Describes the code passed in, which need not be the stored last error.
std::string errorDescriptionMethod(int code) {
    Json::Value info(Json::objectValue);
    info["errorcode"] = code;
    info["errordescription"] = getErrorText(code);
    return successResult(info);
}

// Returns a bare URL instead of JSON, so an empty string is the only sign of failure and the
// reason is found in LastErrorCode.
std::string buildQueryRecFileUrl(int centerId, int dvsId, int camIndex, const std::string& startTime,
                                 const std::string& stopTime, int trigerMode, int recSource) {
    if (recSource != 0) {
        LastErrorCode() = kCodeNotSupported;
        return std::string();
    }
    Base::URI uri("VDR", static_cast<uint32_t>(centerId));
    uri.addIdentifier("dvsid", dvsId);
    uri.addIdentifier("Storages", "ALL");
    uri.addParameter("Camera", camIndex);
    Base::Time start, stop;
    // Start is read first, and if it fails stop is not looked at. readTime has already set the
    // error code, so nothing more is recorded here.
    if (!readTime(startTime, start) || !readTime(stopTime, stop)) return std::string();
    uri.addParameter("starttime", start.buildNORIXTimeString());
    uri.addParameter("stoptime", stop.buildNORIXTimeString());
    uri.addParameter("TriggerType", trigerMode);
    // The limit is fixed at 50 for every URL built here; callers cannot change it.
    uri.addParameter("LimitCount", 50);
    return uri.toString();
}

void setDirectoryOpenerForTests(const std::string& program) {
    // The lock covers the write because openDirectoryMethod may be copying the name on another
    // thread. An empty program brings back the default.
    std::lock_guard<std::mutex> lock(g_openerLock);
    opener() = program.empty() ? "xdg-open" : program;
}

std::string openDirectoryMethod(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // An embedded NUL would end the argument early when it is passed as a C string, so a different
    // path than the one checked would be opened.
    if (path.empty() || path.find('\0') != std::string::npos) return errorResult(0);
    const fs::path given(path);
    // The error_code overloads report failures through ec, so a bad path ends in a quiet 0 and not
    // in an exception.
    const fs::file_status status = fs::status(given, ec);
    if (ec || !fs::exists(status)) return errorResult(0);
    fs::path folder = fs::is_directory(status) ? given : given.parent_path();
    // An absolute path starts with a slash, so the program cannot mistake the folder for an
    // option. For an existing file "/data/a.md" the folder is "/data".
    folder = fs::absolute(folder, ec);
    if (ec || folder.empty()) return errorResult(0);
    std::string program;
    {
        std::lock_guard<std::mutex> lock(g_openerLock);
        // Copied under the lock so that the spawn runs without it; the copy also provides the
        // writable buffer that argv needs.
        program = opener();
    }
    std::string folderText = folder.string();
    char* argv[] = {&program[0], &folderText[0], nullptr};
    pid_t pid = 0;
    // Returns an error number, 0 on success. Without a child there is nothing to reap, so the
    // thread is started only on success.
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0) {
        // Reaped in the background: the file manager may run for as long as the user likes.
        std::thread([pid] {
            int status = 0;
            // A signal may interrupt the wait, so it is repeated; giving up early would leave the
            // finished child as a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    return errorResult(0);
}

// For [{"CenterCode":1,"DvsCode":7}, 5, {"DvsCode":-1}] the result is true with the single key
// 1/7: the number is no object and -1 is out of range. An empty array is also true, with no keys,
// and duplicates are kept.
bool parseDvsKeyList(const std::string& text, DvsKeyList& keys) {
    keys.clear();
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isArray()) return false;
    for (const Json::Value& e : root) {
        if (!e.isObject()) continue;
        DvsKey key;
        // e is const, so looking up a missing member yields a null value instead of inserting one,
        // and readUnsigned turns that into 0.
        if (!readUnsigned(e["CenterCode"], key.centerCode) || !readUnsigned(e["DvsCode"], key.dvsCode)) continue;
        keys.push_back(key);
    }
    return true;
}

std::string listenOptionMethod(DvsStatusRegistry& registry, uint32_t session, int nOpt, const std::string& text) {
    DvsKeyList keys;
    // Only options 0 and 1 read the text. Any other option reaches setFilter with an empty key
    // list, and the registry decides whether it is acceptable.
    if ((nOpt == 0 || nOpt == 1) && !parseDvsKeyList(text, keys)) return fail(kCodeBadParam);
    if (!registry.setFilter(session, nOpt, keys)) return fail(kCodeUnknown);
    return errorResult(0);
}

}  // namespace Controls
}  // namespace Ostrel
