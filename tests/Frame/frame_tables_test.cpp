// The tables pages and scripts rely on, written out in full: every member of the three
// dispatch interfaces and their event interfaces (dispid, name as pages spell it, parameter
// names and types, result type, in dispid order), and every row of the result-code table.
// A swapped dispid, a "corrected" misspelling, a renamed parameter or a changed text fails here.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "COM/Registry.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"
#include "../COM/RegistryFolder.h"

using namespace Ostrel::COM;
using namespace Ostrel::Controls;

namespace {

// "long" is VT_I4, "text" VT_BSTR, "hyper" VT_I8, "nothing" VT_VOID.
std::string typeText(VARTYPE vt) {
    // Types the tables do not use come out as "vt" and their number, so VT_R8, which is 5, reads
    // "vt5". An unexpected type thus shows up in the failing line instead of passing for a known
    // one.
    switch (vt) {
    case VT_I4: return "long";
    case VT_BSTR: return "text";
    case VT_I8: return "hyper";
    case VT_VOID: return "nothing";
    default: return "vt" + std::to_string(vt);
    }
}

// One member as one line: "dispid [get|put ]name(type name, ...) -> type".
std::string line(const MemberDesc& m) {
    // A method gets no word between dispid and name, while accessors do. That keeps the two halves
    // of one property apart: "24 get DvsStateInfo() -> text" and "24 put DvsStateInfo(text
    // DvsStateInfo) -> nothing".
    std::string out = std::to_string(m.dispid) + " ";
    if (m.kind == MemberKind::PropertyGet) out += "get ";
    if (m.kind == MemberKind::PropertyPut) out += "put ";
    out += m.name + "(";
    for (size_t i = 0; i < m.params.size(); ++i) {
        // The separator goes before each parameter but the first, so an empty list gives "()" and
        // one parameter has no comma.
        if (i) out += ", ";
        out += typeText(m.params[i].vt) + " " + m.params[i].name;
    }
    return out + ") -> " + typeText(m.returns);
}

// Keeps the order of desc.members without sorting. Comparing the result with a table therefore
// checks the order of the members as well as their content.
std::vector<std::string> lines(const InterfaceDesc& desc) {
    std::vector<std::string> out;
    for (const MemberDesc& m : desc.members) out.push_back(line(m));
    return out;
}

// The table has 35 rows: AboutBox, dispids 1 to 33, and a second row for 24, which has a get and a
// put. Rows 1, 10 and 17 are split over two literals that the language joins into one string. A
// comma at the break would make two rows of them, and a comma missing between two rows would merge
// those.
const std::vector<std::string> kBasicInfoDispatch = {
    "-552 AboutBox() -> nothing",
    "1 NORIX_ActiveX_Login(text svrAddr, long svrPort, text usreAccount, text password, text userName, "
    "text organization, text appTag, text securityKey, long timeOut) -> text",
    "2 NORIX_ActiveX_Logout(long userSessionId) -> text",
    "3 NORIX_ActiveX_GetOrganizationInfo(long userSessionId, long centerId) -> text",
    "4 NORIX_ActiveX_GetDvsTotal(long userSessionId, long centerId) -> text",
    "5 NORIX_ActiveX_GetDvsList(long userSessionId, long centerId) -> text",
    "6 NORIX_ActiveX_GetDvsCameraInfos(long userSessionId, long centerId, long dvsId) -> text",
    "7 NORIX_ActiveX_GetDvsState(long userSessionId, long centerId, long dvsId) -> text",
    "8 NORIX_ActiveX_GetDvsCameraState(long userSessionId, long centerId, long dvsId) -> text",
    "9 NORIX_ActiveX_QueryRecordFile(long userSessionId, text searchConditionURL) -> text",
    "10 NORIX_ActiveX_PtzControl(long userSessionId, text cameraUrl, long ptzCommand, long stopFlag, long speed) "
    "-> text",
    "11 NORIX_ActiveX_SnapByDvs(long userSessionId, text cameraUrl, text saveFileName) -> text",
    "12 NORIX_ActiveX_PresetControl(long userSessionId, text cameraUrl, long ctrlCmd, long presetIndex) -> text",
    "13 NORIX_ActiveX_GetLastErrorCode() -> text",
    "14 NORIX_ActiveX_GetLastErrorInfoDescription(long iErrNo) -> text",
    "15 NORIX_ActiveX_Init() -> text",
    "16 NORIX_ActiveX_Cleanup() -> text",
    "17 NORIX_ActiveX_BuildQueryRecFileURL(long centerId, long dvsId, long camIndex, text startTime, "
    "text stopTime, long trigerMode, long recSource) -> text",
    "18 NORIX_ActiveX_GetDvsBasicInfo(long userSessionId, long centerId, long dvsId) -> text",
    "19 NORIX_ActiveX_GetDvsAlarmInputStates(long userSessionId, long centerId, long dvsId) -> text",
    "20 NORIX_ActiveX_GetDvsAlarmOutputStates(long userSessionId, long centerId, long dvsId) -> text",
    "21 NORIX_ActiveX_LoginByToken(text svrIp, long svrPort, text token, long authenType, long timeOut) -> text",
    "22 NORIX_ActiveX_Heart() -> text",
    "23 NORIX_ActiveX_StartHeart() -> text",
    "24 get DvsStateInfo() -> text",
    "24 put DvsStateInfo(text DvsStateInfo) -> nothing",
    "25 NORIX_ActiveX_StartListenDvsState(long userSessionId) -> text",
    "26 NORIX_ActvieX_StopListenDvsState(long userSessionId) -> text",
    "27 NORIX_ActiveX_GetKelInfo(long userSessionId, long centerCode) -> text",
    "28 NORIX_ActiveX_Version() -> text",
    "29 NORIX_ActiveX_StartDownload(long userSessionId, text streamURL, long saveFlag, text savePath) -> text",
    "30 NORIX_ActiveX_StopDownload(long userSessionId, long downloadHandle) -> text",
    "31 NORIX_ActiveX_GetDownloadProgress(long userSessionId, long downloadHandle) -> text",
    "32 NORIX_ActiveX_OpenDirenctoryWindow(text path) -> text",
    "33 NORIX_ActiveX_ListenDvsStatusOption(long userSessionId, long nOpt, text strDvsList) -> text",
};

// Events are numbered from 1 in an interface of their own, so they may repeat the dispids of the
// dispatch interface.
const std::vector<std::string> kBasicInfoEvents = {
    "1 NORIX_ActiveX_OnDvsStateEvent(text DvsStateInfo) -> nothing",
    "2 NORIX_ActiveX_OnStreamStatusNotify(text stateInfo) -> nothing",
};

// CtrlParam of dispid 3 is the one 64-bit parameter in these tables. All other numbers are "long".
const std::vector<std::string> kPlayBackDispatch = {
    "-552 AboutBox() -> nothing",
    "1 NORIX_ActiveX_StartFilePlayBack(long userSessionId, text streamURL) -> text",
    "2 NORIX_ActiveX_StopFilePlayBack() -> text",
    "3 NORIX_ActiveX_FilePlayBackControl(long ctrlCmd, hyper CtrlParam) -> text",
    "4 NORIX_ActiveX_SetVolume(long volume) -> text",
    "5 NORIX_ActiveX_GetVolume() -> text",
    "6 NORIX_ActiveX_SetMute() -> text",
    "7 NORIX_ActiveX_SetPlayBackAudio(long enable) -> text",
    "8 NORIX_ActiveX_GetPlayBackState() -> text",
    "9 NORIX_ActiveX_SnapByPlayBack(text szSaveFileName) -> text",
    "10 NORIX_ActiveX_EnterFullScreen() -> text",
    "11 NORIX_ActiveX_ExitFullScreen() -> text",
    "12 NORIX_ActiveX_DrawWindowBorder(long isDraw) -> text",
    "13 NORIX_ActiveX_Version() -> text",
};

// The two players agree on some dispids but not on others. SetVolume is 4 in both, while
// DrawWindowBorder is 12 in the playback table and 9 here, so rows cannot be copied from one to
// the other.
const std::vector<std::string> kRealPlayDispatch = {
    "-552 AboutBox() -> nothing",
    "1 NORIX_ActiveX_StartRealPlay(long userSessionId, text streamURL) -> text",
    "2 NORIX_ActiveX_StopRealPlay() -> text",
    "3 NORIX_ActiveX_SnapByPlayer(text saveFileName) -> text",
    "4 NORIX_ActiveX_SetVolume(long volume) -> text",
    "5 NORIX_ActiveX_GetVolume() -> text",
    "6 NORIX_ActiveX_SetMute() -> text",
    "7 NORIX_ActiveX_OpenPlayerAudioEnable(long enable) -> text",
    "8 NORIX_ActiveX_GetRealPlayState() -> text",
    "9 NORIX_ActiveX_DrawWindowBorder(long isDraw) -> text",
    "10 NORIX_ActiveX_EnterFullScreen() -> text",
    "11 NORIX_ActiveX_ExitFullScreen() -> text",
    "12 NORIX_ActiveX_SetRealPlayIndex(long index) -> text",
    "13 NORIX_ActiveX_Version() -> text",
};

// Both player controls raise the same two events.
const std::vector<std::string> kPlayerEvents = {
    "1 NORIX_ActiveX_OnMouseEvent(text eventInfo) -> nothing",
    "2 NORIX_ActiveX_OnStreamStatusNotify(text streamStatusInfo) -> nothing",
};

// Ties a library's identity to the tables expected of it. The struct holds plain pointers and owns
// nothing, so what they point to must outlive it. The tables do, being constants at namespace
// scope.
struct Library {
    const ControlLibraryIds* ids;
    const std::vector<std::string>* dispatch;
    const std::vector<std::string>* events;
};

// Both interface tests loop over this list, so a library added here is checked in its built-in
// form and after registration. The two players point to the same event table.
std::vector<Library> libraries() {
    return {{&basicInfoIds(), &kBasicInfoDispatch, &kBasicInfoEvents},
            {&playBackIds(), &kPlayBackDispatch, &kPlayerEvents},
            {&realPlayIds(), &kRealPlayDispatch, &kPlayerEvents}};
}

// Comparing whole vectors of lines catches a missing, added or moved member as well as a changed
// one, and gtest prints the lines when they differ.
TEST(Tables, DispatchAndEventInterfacesMemberByMemberInDispidOrder) {
    for (const Library& l : libraries()) {
        SCOPED_TRACE(l.ids->libraryName);
        EXPECT_EQ(lines(l.ids->typeLib.dispatch), *l.dispatch);
        EXPECT_EQ(lines(l.ids->typeLib.events), *l.events);
        // Names resolve to their dispids (pages call by name, without regard to case).
        for (const MemberDesc& m : l.ids->typeLib.dispatch.members)
            EXPECT_EQ(l.ids->typeLib.dispatch.idOfName(m.name), m.dispid) << m.name;
    }
}

// What registration writes is what a host reads back: the same tables, member by member.
TEST(Tables, RegisteredTypeLibrariesReadBackTheSameTables) {
    // One folder serves the whole loop and nothing is unregistered between passes. By the third
    // pass all three libraries are registered, and each load has to find its own by GUID.
    RegistryFolder folder;
    for (const Library& l : libraries()) {
        SCOPED_TRACE(l.ids->libraryName);
        // The path is not meant to exist, so S_OK here also shows that registration does not need
        // the library file on disk. The ASSERT stops the test because there would be nothing to
        // read back.
        ASSERT_EQ(registerTypeLib(l.ids->typeLib, "/nonexistent/lib" + l.ids->libraryName + ".so"), S_OK);
        // Declared inside the loop so that each pass starts from an empty description. Members
        // left from the library before could otherwise hide a load that filled in nothing.
        TypeLibDesc read;
        ASSERT_EQ(loadTypeLib(l.ids->typeLib.guid, read), S_OK);
        // The comparison is with the written-out table, not with the description that was
        // registered, so the names, types and order read back must be those that pages rely on.
        EXPECT_EQ(lines(read.dispatch), *l.dispatch);
        EXPECT_EQ(lines(read.events), *l.events);
    }
}

// The expected rows stand here a second time, apart from the library's own table, so changing a
// text or code there fails until it is changed here too. Codes -6, -504 and -505 have no row, and
// the loop at the end expects the empty text for them.
TEST(Tables, EveryRowOfTheResultCodeTable) {
    const std::map<int, std::string> table = {
        {0, "成功"},
        {-1, "未知错误"},
        {-2, "内存错误"},
        {-3, "服务断开"},
        {-4, "没有视频流"},
        {-5, "未登录"},
        {-7, "句柄无效"},
        {-8, "json序列化失败"},
        {-9, "暂不支持"},
        {-10, "时间格式错误"},
        {-11, "磁盘没有写权限"},
        {-101, "错误的用户id"},
        {-102, "设备id错误"},
        {-103, "参数错误"},
        {-104, "URL错误"},
        {-105, "分页错误"},
        {-201, "初始化失败"},
        {-202, "对象不存在"},
        {-203, "对象已满"},
        {-204, "对象没有初始化"},
        {-205, "创建对象失败"},
        {-206, "释放对象失败"},
        {-207, "资源不足"},
        {-208, "表示设备不存在"},
        {-209, "缓冲区不足、buf不足"},
        {-210, "连接路数受限"},
        {-211, "带宽受限"},
        {-212, "句柄未释放"},
        {-301, "表示无有效路径"},
        {-302, "表示文件打开失败"},
        {-401, "创建流失败"},
        {-402, "开始流失败"},
        {-403, "关闭流异常"},
        {-501, "登录失败"},
        {-502, "密码错误"},
        {-503, "用户名错误"},
        {-506, "应用未授权"},
        {-507, "应用授权失败"},
        {-508, "无效的Token值"},
        {-601, "网络错误"},
        {-602, "连接超时"},
        {-603, "通信失败"},
        {-604, "回复包异常"},
        {-605, "请求包异常"},
        {-701, "ZRQ不在线"},
        {-702, "ZRQ打开队列失败"},
        {-703, "KEL不在线"},
        {-704, "KEL版本错误"},
        {-705, "KEL不支持该功能"},
        {-706, "设备未分配主机"},
        {-707, "设备未登录"},
        {-708, "设备登录中"},
        {-709, "设备登录失败"},
        {-710, "连接ZRQ失败"},
        {-711, "KEL数据库版本不匹配"},
        {-712, "平台中心ID已存在"},
        {-801, "设备不支持的功能"},
        {-802, "无授权"},
    };
    // A map keeps only the first of two entries with the same code and says nothing. If a code
    // were typed twice above, the size would fall below 58 and stop the test here.
    ASSERT_EQ(table.size(), 58u);
    // The library's rows are exactly these, whatever their order.
    std::map<int, std::string> rows;
    // Assigning by key lets a later row replace an earlier one with the same code, so a repeated
    // code with the same text would go unnoticed here. TableHas58UniqueCodes covers that case.
    for (const ErrorCodeRow& row : ErrorCodeTable) rows[row.code] = row.text;
    EXPECT_EQ(rows, table);
    for (const auto& row : table) {
        SCOPED_TRACE(row.first);
        EXPECT_EQ(getErrorText(row.first), row.second);
        // Compares the exact text, not parsed JSON, so spacing, member order and the final newline
        // count too. The member ErrorMessage comes first, then ErrorState, with three spaces
        // before each and no ResultInfo.
        EXPECT_EQ(errorResult(row.first),
                  "{\n   \"ErrorMessage\" : \"" + row.second + "\",\n   \"ErrorState\" : " +
                      std::to_string(row.first) + "\n}\n");
    }
    // Every code between the table's ends that is not a row has the empty text.
    for (int code = -900; code <= 10; ++code) {
        // The range holds 911 codes, from -900 to 10. All 58 rows lie inside it, from -802 to 0,
        // which leaves 853 codes to check: the gaps between rows and a stretch beyond each end.
        if (!table.count(code)) {
            EXPECT_STREQ(getErrorText(code), "") << code;
        }
    }
}

}  // namespace
