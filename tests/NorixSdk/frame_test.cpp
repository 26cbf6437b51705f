// The entry frame of every export: the order of its checks before and after NORIX_SDK_Init, the
// last error each failure leaves, the result texts, the version and the last-error copy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "Base/Log.h"
#include "SdkPlatform.h"
#include "norix/norix_sdk.h"

namespace {

using sdktest::lastError;

// Out-parameter storage for the rows of exportCases(). The rows only need valid addresses to hand
// over, and nothing reads the contents back, so one object can serve a whole pass of checkAll().
struct Records {
    NORIX_SDK_OrganizationInfos orgs;
    NORIX_SDK_DvsListInfos dvss;
    NORIX_SDK_CameraListInfos cameras;
    NORIX_SDK_AlarmInputListInfos alarms;
    NORIX_SDK_KelInfo kel;
    NORIX_SDK_MpsInfos mps;
    NORIX_SDK_DvsDBInfo db;
    NORIX_SDK_DvsBasicInfo basic;
    NORIX_SDK_DvsDiskInfos disks;
    NORIX_SDK_CameraChannelInfos channels;
    NORIX_SDK_AlarmChannelInfos alarmChannels;
    NORIX_SDK_CameraStates cameraStates;
    NORIX_SDK_AlarmInputStates inputStates;
    NORIX_SDK_AlarmOutputStates outputStates;
    // An array, because GetDvsCapability takes a pointer to the first element and a separate
    // count.
    NORIX_SDK_DvsCapability caps[NORIX_SDK_CAPABILITY_MAX];
    NORIX_SDK_PtzExactGotoRange range;
    uint32_t total = 0, u1 = 0, u2 = 0, u3 = 0, u4 = 0, length = 0;
    // outLength goes to ExcuteDvsCommand by address as the size of `buffer`, while GetDvsConfig
    // gets a literal 16. A change to the size of `buffer` has to be made in all three places.
    int online = 0, count = 0, outLength = 16;
    char buffer[16] = {};
};

// An export called with every pointer given (`nulls` false) or with its out-pointers or address
// text null (`nulls` true).
struct ExportCase {
    const char* name;
    // The handle is a parameter so that the same row can run before NORIX_SDK_Init and after it
    // with different handles. Exports without pointers ignore `nulls`.
    std::function<int(Records&, uint32_t handle, bool nulls)> call;
    int beforeInitWithNulls;  // the family shows here: user first -204, arguments first -103
};

// Builds the table anew on each call. The lambdas capture `p` and `url` by value, so they stay
// usable after this function has returned. The passes below use handles that no login gave out, so
// a row's other arguments only have to be well formed.
std::vector<ExportCase> exportCases() {
    // The conditional takes the type of `ptr`, so a null still reaches the export as the right
    // pointer type. String literals and arrays such as r.buffer decay to pointers here.
    auto p = [](bool nulls, auto* ptr) { return nulls ? nullptr : ptr; };
    const char* url = sdktest::kCamera;
    // Rows differ in what they null. SnapByDvs keeps its address and nulls the file path, while
    // GetDvsColor and QueryPtzExactGotoRange null the address and keep their out-pointers: one
    // null argument is enough for -103. The last number of a row is its result for a null call
    // before NORIX_SDK_Init, and the expectation after it is derived from the same number.
    return {
        {"GetOrganizationInfos", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetOrganizationInfos(h, 12, 0, p(n, &r.total), p(n, &r.orgs)); }, -204},
        {"GetDvsList", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsList(h, 12, 0, p(n, &r.total), p(n, &r.dvss)); }, -204},
        {"GetDvsCameraList", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsCameraList(h, 12, 0, p(n, &r.total), p(n, &r.cameras)); }, -204},
        {"GetDvsAlarmInputChannelInfoList", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsAlarmInputChannelInfoList(h, 12, 0, p(n, &r.total), p(n, &r.alarms)); }, -204},
        {"QueryKelInfo", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_QueryKelInfo(h, 12, p(n, &r.kel)); }, -204},
        {"SyncSystemTime", [=](Records&, uint32_t h, bool) { return NORIX_SDK_SyncSystemTime(h, 12); }, -204},
        {"QueryMPSInfo", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_QueryMPSInfo(h, p(n, &r.mps)); }, -101},
        {"AssignVQDTask", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_AssignVQDTask(h, p(n, &r.total)); }, -103},
        {"QueryVQDResult", [=](Records&, uint32_t h, bool) { return NORIX_SDK_QueryVQDResult(h); }, -204},
        {"StartExceptionCapture", [=](Records&, uint32_t h, bool) { return NORIX_SDK_StartExceptionCapture(h); }, -204},
        {"StopExceptionCapture", [=](Records&, uint32_t h, bool) { return NORIX_SDK_StopExceptionCapture(h); }, -204},
        {"GetDvsDBInfo", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsDBInfo(h, 12, 1001, p(n, &r.db)); }, -204},
        {"GetDvsBasicInfo", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsBasicInfo(h, 12, 1001, p(n, &r.basic)); }, -204},
        {"GetDvsDiskInfo", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsDiskInfo(h, 12, 1001, p(n, &r.disks)); }, -204},
        {"GetCameraChannelInfos", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetCameraChannelInfos(h, 12, 1001, 0, p(n, &r.channels)); }, -204},
        {"GetAlarmInputChannelInfos", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetAlarmInputChannelInfos(h, 12, 1001, 0, p(n, &r.alarmChannels)); }, -204},
        {"GetAlarmOutputChannelInfos", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetAlarmOutputChannelInfos(h, 12, 1001, 0, p(n, &r.alarmChannels)); }, -204},
        {"GetDvsState", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsState(h, 12, 1001, p(n, &r.online)); }, -204},
        {"GetCameraStates", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetCameraStates(h, 12, 1001, 0, p(n, &r.cameraStates)); }, -204},
        {"GetAlarmInputStates", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetAlarmInputStates(h, 12, 1001, 0, p(n, &r.inputStates)); }, -204},
        {"GetAlarmOutputStates", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetAlarmOutputStates(h, 12, 1001, 0, p(n, &r.outputStates)); }, -204},
        {"GetDvsCapability", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsCapability(h, 12, 1001, p(n, r.caps), p(n, &r.count)); }, -204},
        {"SyncDvsTime", [=](Records&, uint32_t h, bool) { return NORIX_SDK_SyncDvsTime(h, 12, 1001); }, -204},
        {"GetDvsConfig", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsConfig(h, 12, 1001, p(n, "cfg"), p(n, r.buffer), 16, p(n, &r.length)); }, -204},
        {"ExcuteDvsCommand", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_ExcuteDvsCommand(h, 12, 1001, p(n, "m"), p(n, "f"), p(n, "in"), 2, p(n, r.buffer), p(n, &r.outLength)); }, -204},
        {"RebootDvs", [=](Records&, uint32_t h, bool) { return NORIX_SDK_RebootDvs(h, 12, 1001); }, -204},
        {"SetupAlarm", [=](Records&, uint32_t h, bool) { return NORIX_SDK_SetupAlarm(h, 12, 1001, 1, 2, 1); }, -204},
        {"QueryDvsLogFiltersAndFormats", [=](Records&, uint32_t h, bool n) { return NORIX_SDK_QueryDvsLogFiltersAndFormats(h, 12, 1001, p(n, "/tmp/f"), p(n, "/tmp/g")); }, -204},
        {"SetAlarmOutput", [=](Records&, uint32_t h, bool n) { return NORIX_SDK_SetAlarmOutput(h, p(n, url), 1); }, -103},
        {"ResetAlarmInput", [=](Records&, uint32_t h, bool n) { return NORIX_SDK_ResetAlarmInput(h, p(n, url)); }, -103},
        {"SetDvsColor", [=](Records&, uint32_t h, bool n) { return NORIX_SDK_SetDvsColor(h, p(n, url), 1, 2, 3, 4); }, -103},
        {"GetDvsColor", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_GetDvsColor(h, p(n, url), &r.u1, &r.u2, &r.u3, &r.u4); }, -103},
        {"SnapByDvs", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_SnapByDvs(h, url, p(n, "/tmp/snap.jpg"), &r.u1); }, -103},
        {"ControlPtz", [=](Records&, uint32_t h, bool n) { return NORIX_SDK_ControlPtz(h, p(n, url), 1, 0, 5); }, -103},
        {"ControlPreset", [=](Records&, uint32_t h, bool n) { return NORIX_SDK_ControlPreset(h, p(n, url), 1, 2); }, -103},
        {"QueryPtzExactGotoRange", [=](Records& r, uint32_t h, bool n) { return NORIX_SDK_QueryPtzExactGotoRange(h, p(n, url), &r.range); }, -103},
        {"ControlPtzExactGoto", [=](Records&, uint32_t h, bool n) { return NORIX_SDK_ControlPtzExactGoto(h, p(n, url), 1.f, 2.f, 3.f); }, -103},
        {"Logout", [=](Records&, uint32_t h, bool) { return NORIX_SDK_Logout(h); }, -204},
    };
}

// The text expected beside a code. A code missing here yields "?", which makes the comparison in
// checkAll() fail, so a new expected code needs its text added.
const char* tableText(int code) {
    switch (code) {
        case 0: return "成功";
        case -101: return "用户句柄无效";
        case -103: return "参数错误";
        case -204: return "对象未初始化";
        default: return "?";
    }
}

// Each case's result and the last error it left, for one state of the library.
void checkAll(bool nulls, uint32_t handle, const std::function<int(const ExportCase&)>& expected) {
    Records r;
    for (const ExportCase& c : exportCases()) {
        // All rows share the same two checks, so the trace is what tells which export failed.
        SCOPED_TRACE(std::string(c.name) + (nulls ? " with null arguments" : ""));
        const int want = expected(c);
        // The call has to come directly before the lastError() check: another SDK call in between
        // could replace the error being compared.
        EXPECT_EQ(c.call(r, handle, nulls), want);
        EXPECT_EQ(lastError(), std::make_pair(want, std::string(tableText(want))));
    }
}

}  // namespace

// Walks the library through its states in order: not started, started, cleaned up. It must begin
// and end with the library not started, because the tests of this suite that share a process rely
// on that.
TEST(SdkFrame, ChecksRunInEachFamilysOrderBeforeAndAfterInit) {
    // An assertion, not an expectation: if an earlier test left the library running, this cleanup
    // returns 0 and the checks below would mean nothing.
    ASSERT_EQ(NORIX_SDK_Cleanup(), -204);  // not initialised
    EXPECT_EQ(lastError(), std::make_pair(-204, std::string("对象未初始化")));

    // Before NORIX_SDK_Init: -204, except QueryMPSInfo (no initialisation check: -101) and the
    // arguments-first family, which refuses a null argument before anything else (-103).
    checkAll(false, 1, [](const ExportCase& c) { return std::string(c.name) == "QueryMPSInfo" ? -101 : -204; });
    // With nulls and handle 1, GetDvsList gives -204, SetDvsColor -103 and QueryMPSInfo -101. The
    // last has both a null pointer and a bad handle, so its -101 shows that it looks at the handle
    // first.
    checkAll(true, 1, [](const ExportCase& c) { return c.beforeInitWithNulls; });

    ASSERT_EQ(NORIX_SDK_Init(), 0);
    // Starts are not counted: the single cleanup below undoes both, and the one after it already
    // gets -204.
    EXPECT_EQ(NORIX_SDK_Init(), 0);  // a second start changes nothing
    // Initialised, with a handle that was never given out: -101, or -103 where arguments come
    // first.
    checkAll(false, 0, [](const ExportCase&) { return -101; });
    // After the start, -204 can no longer occur, so each row that is not arguments-first falls
    // through to the handle check. GetDvsList goes from -204 to -101, QueryMPSInfo stays at -101
    // and SetDvsColor stays at -103. Together with the pass above, this covers a zero and a
    // nonzero handle.
    checkAll(true, 77, [](const ExportCase& c) { return c.beforeInitWithNulls == -103 ? -103 : -101; });
    EXPECT_EQ(NORIX_SDK_Cleanup(), 0);
    // Success is recorded too: it replaces the error left by the last row, and it can still be
    // read after the cleanup.
    EXPECT_EQ(lastError(), std::make_pair(0, std::string("成功")));
    EXPECT_EQ(NORIX_SDK_Cleanup(), -204);
}

TEST(SdkFrame, LoginArgumentsAreCheckedAfterInitialisation) {
    NORIX_SDK_LoginInfo info{};
    // A nonzero marker, so that a refused login which wrote anything to the handle, even 0, would
    // be noticed.
    uint32_t handle = 0xDEAD;
    // Not initialised: -204 even with bad arguments.
    EXPECT_EQ(NORIX_SDK_Login(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 1), -204);
    // Mode 3 is a bad argument, as its row below shows with -103. Here the missing start is
    // reported instead.
    EXPECT_EQ(NORIX_SDK_LoginByToken(&handle, "127.0.0.1", 80, "t", 3, 1), -204);
    ASSERT_EQ(NORIX_SDK_Init(), 0);
    // Each row spoils exactly one argument of an otherwise well-formed call, so its -103 can only
    // come from that argument. Ports 0 and 65536 are the values just outside the range 1 to 65535.
    struct Row {
        const char* name;
        // The lambdas capture `handle` and `info` by reference, so all rows share them and must
        // not outlive this test.
        std::function<int()> call;
    } rows[] = {
        {"null handle", [&] { return NORIX_SDK_Login(nullptr, "127.0.0.1", 80, "a", "b", &info, 1); }},
        {"null host", [&] { return NORIX_SDK_Login(&handle, nullptr, 80, "a", "b", &info, 1); }},
        {"null info", [&] { return NORIX_SDK_Login(&handle, "127.0.0.1", 80, "a", "b", nullptr, 1); }},
        {"port 0", [&] { return NORIX_SDK_Login(&handle, "127.0.0.1", 0, "a", "b", &info, 1); }},
        {"port 65536", [&] { return NORIX_SDK_Login(&handle, "127.0.0.1", 65536, "a", "b", &info, 1); }},
        {"host with a path", [&] { return NORIX_SDK_Login(&handle, "127.0.0.1/x", 80, "a", "b", &info, 1); }},
        {"host with a space", [&] { return NORIX_SDK_Login(&handle, "a b", 80, "a", "b", &info, 1); }},
        {"token: null token", [&] { return NORIX_SDK_LoginByToken(&handle, "127.0.0.1", 80, nullptr, 0, 1); }},
        {"token: mode 3", [&] { return NORIX_SDK_LoginByToken(&handle, "127.0.0.1", 80, "t", 3, 1); }},
        {"token: null handle", [&] { return NORIX_SDK_LoginByToken(nullptr, "127.0.0.1", 80, "t", 0, 1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), -103);
        EXPECT_EQ(lastError().first, -103);
        // A refused login leaves the caller's handle as it was. As the rows share it, a write by
        // one row would make the following rows fail here as well.
        EXPECT_EQ(handle, 0xDEADu);
    }
    EXPECT_EQ(NORIX_SDK_Cleanup(), 0);
}

// A folder under the temporary folder, gone with the object; NORIX_LOG_DIR names it meanwhile.
struct LogFolder {
    // Has to be constructed before NORIX_SDK_Init for the log to land here. Only the outer folder
    // is created: "sub" is left for the library to make, so finding the log there also shows that
    // it creates a missing folder.
    LogFolder() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/norix-sdk-log-XXXXXX";
        if (::mkdtemp(tmpl)) dir = tmpl;
        const char* old = std::getenv("NORIX_LOG_DIR");
        // Copied before the setenv below, which may invalidate the pointer that getenv returned.
        if (old) saved = old;
        // Kept apart from `saved` so that a variable set to an empty text is restored as empty and
        // not removed.
        hadOld = old != nullptr;
        ::setenv("NORIX_LOG_DIR", (dir + "/sub").c_str(), 1);
    }
    ~LogFolder() {
        if (hadOld)
            ::setenv("NORIX_LOG_DIR", saved.c_str(), 1);
        else
            ::unsetenv("NORIX_LOG_DIR");
        // The overload with an error code reports a failed removal there instead of throwing out
        // of a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Reads the whole file as it is at the time of the call. A file that cannot be opened gives an
    // empty string, so the searches for expected lines then fail.
    std::string read() const {
        std::ifstream in(dir + "/sub/NORIXSDK.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string dir, saved;
    bool hadOld = false;
};

// The order matters: the folder and both captures come before the start so that its own output is
// seen, one message is logged after the cleanup, and the file is read last.
TEST(SdkFrame, InitWritesTheLogToItsFileAndNothingToStandardOutput) {
    LogFolder folder;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(NORIX_SDK_Init(), 0);
    Ostrel::Base::logdebug("probe: debug line %d\r\n", 1);
    Ostrel::Base::logerror("probe: error line %d\r\n", 2);
    EXPECT_EQ(NORIX_SDK_Cleanup(), 0);
    // Logging is still allowed after the cleanup, but this line must not reach the file.
    Ostrel::Base::loginfo("probe: after cleanup\r\n");
    // Both captures end before the checks on the log, so failure messages of those checks reach
    // the real streams and do not mix with the text under test.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Everything at level 6 (debug included) in the file, each line naming the module.
    const std::string log = folder.read();
    // The first NORIXSDK is the module name and the second begins the message. Whatever stands
    // before the level is not compared.
    EXPECT_NE(log.find("|info|NORIXSDK NORIXSDK started\n"), std::string::npos) << log;
    EXPECT_NE(log.find("|debug|NORIXSDK probe: debug line 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("|error|NORIXSDK probe: error line 2\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("after cleanup"), std::string::npos) << "the file is closed at cleanup";
    // Errors also on standard error; nothing of the SDK's on standard output.
    EXPECT_NE(err.find("probe: error line 2"), std::string::npos) << err;
    // The same debug line was found in the file above, so the file and standard error filter by
    // different levels.
    EXPECT_EQ(err.find("probe: debug line"), std::string::npos) << err;
    EXPECT_EQ(out.find("NORIXSDK"), std::string::npos) << out;
    EXPECT_EQ(out.find("probe: debug"), std::string::npos) << out;
    EXPECT_EQ(out.find("probe: error"), std::string::npos) << out;
}

TEST(SdkFrame, VersionWorksBeforeInit) {
    NORIX_SDK_Version v;
    // Filled with a nonzero pattern so that every field has to be written by the call. In zeroed
    // memory, an unwritten revision would pass as 0.
    std::memset(&v, 0xCC, sizeof(v));
    ASSERT_EQ(NORIX_SDK_GetSDKVersion(&v), 0);
    EXPECT_EQ(v.major, 2u);
    EXPECT_EQ(v.minor, 3u);
    EXPECT_EQ(v.build, 9530u);
    EXPECT_EQ(v.revision, 0u);
    // No start has been made, yet the result is -103 and not -204: this export checks its argument
    // without asking for initialisation.
    EXPECT_EQ(NORIX_SDK_GetSDKVersion(nullptr), -103);
    EXPECT_EQ(lastError(), std::make_pair(-103, std::string("参数错误")));
}

// textSize counts bytes including the terminator, and the text is cut back to whole UTF-8
// characters. For size 12, 11 bytes are left for text, which hold three 3-byte characters; the
// terminator then stands at index 9 and the remaining bytes go unused.
TEST(SdkFrame, LastErrorCopyIsAlwaysTerminatedAndNeverSplitsACharacter) {
    NORIX_SDK_GetSDKVersion(nullptr);  // -103 "参数错误": four 3-byte characters
    const std::string full = "参数错误";
    struct Row {
        int size;
        std::string text;
    } rows[] = {
        {1, ""},                      // room for the terminator only
        {3, ""},                      // a character does not fit
        {4, full.substr(0, 3)},       // one character
        {12, full.substr(0, 9)},      // three characters and the terminator
        {13, full},                   // exactly the text and the terminator
        {64, full},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        // Larger than the biggest size in the rows (64), so that text[row.size] is a valid element
        // for each of them.
        char text[80];
        // With no zero byte in the buffer beforehand, the terminator found below can only come
        // from the call.
        std::memset(text, 'x', sizeof(text));
        int code = 0;
        ASSERT_EQ(NORIX_SDK_GetLastError(&code, text, row.size), 0);
        // Reading the error does not clear or replace it: the one failure before the loop is still
        // reported in every row.
        EXPECT_EQ(code, -103);
        EXPECT_EQ(std::string(text), row.text);
        EXPECT_EQ(text[row.size], 'x');  // nothing written beyond textSize
    }
    // Bad arguments: -103, and the last error stays as it was.
    char text[8];
    int code = 0;
    NORIX_SDK_Version version;
    // Sets a last error other than -103, so that a refused NORIX_SDK_GetLastError which recorded
    // its own failure would show in the final check.
    ASSERT_EQ(NORIX_SDK_GetSDKVersion(&version), 0);  // (0, "成功")
    EXPECT_EQ(NORIX_SDK_GetLastError(nullptr, text, 8), -103);
    EXPECT_EQ(NORIX_SDK_GetLastError(&code, nullptr, 8), -103);
    EXPECT_EQ(NORIX_SDK_GetLastError(&code, text, 0), -103);
    // The size is signed, so a negative one must be refused and not taken as a huge unsigned
    // length.
    EXPECT_EQ(NORIX_SDK_GetLastError(&code, text, -5), -103);
    EXPECT_EQ(lastError(), std::make_pair(0, std::string("成功")));
}
