/*
 * Holds the static descriptions of the three control libraries: their names, GUIDs, methods,
 * properties and events. For each library a make function lets identity derive the names from the
 * coclass name, then fills in the member tables; an accessor builds that description once and
 * hands out the same object afterwards. controlClassOf and pageClassOf turn a description into the
 * class records for the control and its property page. ControlBase in turn resolves names, checks
 * calls and finds the event interface through the type library part, so these tables decide what a
 * client can call.
 */
#include "ControlFrame/ControlLibraries.h"

namespace Ostrel {
namespace Controls {

using namespace COM;

namespace {

// Short names for the two parameter types that fill the tables: a 32-bit integer and a string.
constexpr VARTYPE L = VT_I4;
constexpr VARTYPE T = VT_BSTR;

// Methods described this way return a string, in keeping with the rule in Result.h that each
// method answers one JSON text.
MemberDesc method(DISPID id, const char* name, std::vector<ParamDesc> params) {
    return {id, name, MemberKind::Method, VT_BSTR, std::move(params)};
}

// The one method without a return value. ControlBase::Invoke recognises its dispid and shows the
// box itself, so a control needs no code for it.
MemberDesc aboutBox() { return {DISPID_ABOUTBOX, "AboutBox", MemberKind::Method, VT_VOID, {}}; }

// An event is described as a method of the event interface with a single text parameter, matching
// the one argument that ControlBase::fireEvent sends.
MemberDesc event(DISPID id, const char* name, const char* param) {
    return {id, name, MemberKind::Method, VT_VOID, {{param, T}}};
}

// The names every library derives from its coclass name, and its fixed GUIDs.
ControlLibraryIds identity(const char* library, const std::string& coclass, const char* progPrefix, const GUID& lib,
                           const GUID& dispatch, const GUID& events, const GUID& cls, const GUID& page) {
    // With the coclass "NORIXActiveX_PlayBack" and the prefix "NORIXACTIVEX_PLAYBACK", the library
    // becomes "NORIXActiveX_PlayBackLib", the interfaces "_DNORIXActiveX_PlayBack" and
    // "_DNORIXActiveX_PlayBackEvents", and the ProgID
    // "NORIXACTIVEX_PLAYBACK.NORIXActiveX_PlayBackCtrl.1". Clients create controls by these
    // strings, so changing a coclass name or a suffix breaks existing pages.
    ControlLibraryIds ids;
    ids.libraryName = library;
    ids.typeLib.name = coclass + "Lib";
    ids.typeLib.guid = lib;
    ids.typeLib.dispatch.name = "_D" + coclass;
    ids.typeLib.dispatch.guid = dispatch;
    ids.typeLib.events.name = "_D" + coclass + "Events";
    ids.typeLib.events.guid = events;
    ids.typeLib.coclass = {coclass, cls};
    ids.progId = std::string(progPrefix) + "." + coclass + "Ctrl.1";
    // This name also appears in the About box, in both its caption and its text line.
    ids.typeName = coclass + " Control";
    ids.pageClsid = page;
    ids.pageProgId = std::string(progPrefix) + "." + coclass + "PropPage.1";
    ids.pageTypeName = coclass + " Property Page";
    // Both member lists are still empty here; the calling make function has to fill them.
    return ids;
}

ControlLibraryIds makeBasicInfo() {
    // The GUIDs are passed in the order type library, dispatch interface, event interface, control
    // class, property page class. All five have the same type, so the compiler cannot notice two
    // that are swapped. They are the published identity of the control and must stay as they are
    // for registered clients. As this coclass name itself ends in "Ctrl", the ProgID ends in
    // "BaseInfoCtrlCtrl.1"; the doubling is part of the name.
    ControlLibraryIds ids = identity(
        "NORIX_ActiveX_BasicInfo", "NORIXActiveX_BaseInfoCtrl", "NORIXACTIVEX_BASEINFOCTRL",
        {0x2058220C, 0xFF3D, 0x433D, {0xA8, 0x6A, 0x57, 0x8A, 0xC6, 0x8D, 0xDB, 0x84}},
        {0x26D42FA2, 0x5E80, 0x443D, {0x8C, 0xC6, 0x27, 0xCA, 0xC0, 0x62, 0x5D, 0x85}},
        {0x0A2FADFC, 0x9858, 0x4DF8, {0x8F, 0xD5, 0xD1, 0xD1, 0xDC, 0xDD, 0x47, 0x08}},
        {0x6C5AD56E, 0x2C86, 0x4813, {0x8D, 0x99, 0xE0, 0x91, 0x29, 0x5E, 0xB2, 0xB5}},
        {0xE88F8D17, 0xDCD0, 0x49D6, {0xB4, 0x65, 0xF5, 0x2E, 0xB9, 0xE5, 0x44, 0xC4}});
    // Refers into the local ids, so what is filled in through it is returned with ids.
    TypeLibDesc& lib = ids.typeLib;
    // Parameter lists shared by several methods below. Each description takes its own copy, but a
    // change here alters the signature of every method that names the list.
    const std::vector<ParamDesc> sessionCentre = {{"userSessionId", L}, {"centerId", L}};
    const std::vector<ParamDesc> sessionCentreDvs = {{"userSessionId", L}, {"centerId", L}, {"dvsId", L}};
    // DvsStateInfo takes two entries with one dispid, told apart by their member kind: the get has
    // no parameters and returns a string, the put takes one string and returns nothing. Removing
    // one of them would leave the property read-only or write-only. Method and parameter names are
    // part of the interface that clients see, so their spelling is kept exactly, and the order of
    // the parameters is the order in which a caller passes them.
    lib.dispatch.members = {
        aboutBox(),
        method(kBasicLogin, "NORIX_ActiveX_Login",
               {{"svrAddr", T}, {"svrPort", L}, {"usreAccount", T}, {"password", T}, {"userName", T},
                {"organization", T}, {"appTag", T}, {"securityKey", T}, {"timeOut", L}}),
        method(kBasicLogout, "NORIX_ActiveX_Logout", {{"userSessionId", L}}),
        method(kBasicGetOrganizationInfo, "NORIX_ActiveX_GetOrganizationInfo", sessionCentre),
        method(kBasicGetDvsTotal, "NORIX_ActiveX_GetDvsTotal", sessionCentre),
        method(kBasicGetDvsList, "NORIX_ActiveX_GetDvsList", sessionCentre),
        method(kBasicGetDvsCameraInfos, "NORIX_ActiveX_GetDvsCameraInfos", sessionCentreDvs),
        method(kBasicGetDvsState, "NORIX_ActiveX_GetDvsState", sessionCentreDvs),
        method(kBasicGetDvsCameraState, "NORIX_ActiveX_GetDvsCameraState", sessionCentreDvs),
        method(kBasicQueryRecordFile, "NORIX_ActiveX_QueryRecordFile", {{"userSessionId", L}, {"searchConditionURL", T}}),
        method(kBasicPtzControl, "NORIX_ActiveX_PtzControl",
               {{"userSessionId", L}, {"cameraUrl", T}, {"ptzCommand", L}, {"stopFlag", L}, {"speed", L}}),
        method(kBasicSnapByDvs, "NORIX_ActiveX_SnapByDvs", {{"userSessionId", L}, {"cameraUrl", T}, {"saveFileName", T}}),
        method(kBasicPresetControl, "NORIX_ActiveX_PresetControl",
               {{"userSessionId", L}, {"cameraUrl", T}, {"ctrlCmd", L}, {"presetIndex", L}}),
        method(kBasicGetLastErrorCode, "NORIX_ActiveX_GetLastErrorCode", {}),
        method(kBasicGetLastErrorInfoDescription, "NORIX_ActiveX_GetLastErrorInfoDescription", {{"iErrNo", L}}),
        method(kBasicInit, "NORIX_ActiveX_Init", {}),
        method(kBasicCleanup, "NORIX_ActiveX_Cleanup", {}),
        method(kBasicBuildQueryRecFileURL, "NORIX_ActiveX_BuildQueryRecFileURL",
               {{"centerId", L}, {"dvsId", L}, {"camIndex", L}, {"startTime", T}, {"stopTime", T}, {"trigerMode", L},
                {"recSource", L}}),
        method(kBasicGetDvsBasicInfo, "NORIX_ActiveX_GetDvsBasicInfo", sessionCentreDvs),
        method(kBasicGetDvsAlarmInputStates, "NORIX_ActiveX_GetDvsAlarmInputStates", sessionCentreDvs),
        method(kBasicGetDvsAlarmOutputStates, "NORIX_ActiveX_GetDvsAlarmOutputStates", sessionCentreDvs),
        method(kBasicLoginByToken, "NORIX_ActiveX_LoginByToken",
               {{"svrIp", T}, {"svrPort", L}, {"token", T}, {"authenType", L}, {"timeOut", L}}),
        method(kBasicHeart, "NORIX_ActiveX_Heart", {}),
        method(kBasicStartHeart, "NORIX_ActiveX_StartHeart", {}),
        {kBasicDvsStateInfo, "DvsStateInfo", MemberKind::PropertyGet, T, {}},
        {kBasicDvsStateInfo, "DvsStateInfo", MemberKind::PropertyPut, VT_VOID, {{"DvsStateInfo", T}}},
        method(kBasicStartListenDvsState, "NORIX_ActiveX_StartListenDvsState", {{"userSessionId", L}}),
        method(kBasicStopListenDvsState, "NORIX_ActvieX_StopListenDvsState", {{"userSessionId", L}}),
        method(kBasicGetKelInfo, "NORIX_ActiveX_GetKelInfo", {{"userSessionId", L}, {"centerCode", L}}),
        method(kBasicVersion, "NORIX_ActiveX_Version", {}),
        method(kBasicStartDownload, "NORIX_ActiveX_StartDownload",
               {{"userSessionId", L}, {"streamURL", T}, {"saveFlag", L}, {"savePath", T}}),
        method(kBasicStopDownload, "NORIX_ActiveX_StopDownload", {{"userSessionId", L}, {"downloadHandle", L}}),
        method(kBasicGetDownloadProgress, "NORIX_ActiveX_GetDownloadProgress",
               {{"userSessionId", L}, {"downloadHandle", L}}),
        method(kBasicOpenDirenctoryWindow, "NORIX_ActiveX_OpenDirenctoryWindow", {{"path", T}}),
        method(kBasicListenDvsStatusOption, "NORIX_ActiveX_ListenDvsStatusOption",
               {{"userSessionId", L}, {"nOpt", L}, {"strDvsList", T}}),
    };
    // The stream status event has the same name as in the two player libraries, but its own dispid
    // constant and the parameter name "stateInfo" instead of "streamStatusInfo".
    lib.events.members = {event(kBasicOnDvsStateEvent, "NORIX_ActiveX_OnDvsStateEvent", "DvsStateInfo"),
                          event(kBasicOnStreamStatusNotify, "NORIX_ActiveX_OnStreamStatusNotify", "stateInfo")};
    return ids;
}

// Both player libraries declare the same two events with the same dispids, so a change here
// reaches both. Each call builds a fresh list, which leaves the two descriptions independent of
// each other.
std::vector<MemberDesc> playerEvents() {
    return {event(kPlayerOnMouseEvent, "NORIX_ActiveX_OnMouseEvent", "eventInfo"),
            event(kPlayerOnStreamStatusNotify, "NORIX_ActiveX_OnStreamStatusNotify", "streamStatusInfo")};
}

ControlLibraryIds makePlayBack() {
    // The GUID order is that of identity: type library, dispatch, events, class, page. In the
    // member table that follows, CtrlParam of FilePlayBackControl is VT_I8, the only 64-bit
    // parameter in the three libraries; narrowing it to the usual 32-bit type would change the
    // published signature.
    ControlLibraryIds ids = identity(
        "NORIX_ActiveX_PlayBack", "NORIXActiveX_PlayBack", "NORIXACTIVEX_PLAYBACK",
        {0x16EF1A40, 0x2C7C, 0x47F5, {0xB2, 0x5D, 0xD8, 0x11, 0x7A, 0xFA, 0x3F, 0x7B}},
        {0x725B8B3D, 0x2869, 0x4B39, {0xA5, 0x39, 0x60, 0x72, 0x1D, 0x2C, 0x25, 0xE4}},
        {0x2E0E68E6, 0xF0D1, 0x4A90, {0xB9, 0x8B, 0xB0, 0xC8, 0xD9, 0xFA, 0x6F, 0x34}},
        {0x1DD2CCE9, 0xCB7B, 0x4242, {0x9D, 0x2B, 0xCB, 0x30, 0x6C, 0x56, 0x0C, 0x75}},
        {0x098E7202, 0x394D, 0x4721, {0x99, 0x53, 0xFD, 0x09, 0xA5, 0x7B, 0x80, 0x25}});
    // In dispid order, as the type library lists them.
    ids.typeLib.dispatch.members = {
        aboutBox(),
        method(kPlayStartFilePlayBack, "NORIX_ActiveX_StartFilePlayBack", {{"userSessionId", L}, {"streamURL", T}}),
        method(kPlayStopFilePlayBack, "NORIX_ActiveX_StopFilePlayBack", {}),
        method(kPlayFilePlayBackControl, "NORIX_ActiveX_FilePlayBackControl", {{"ctrlCmd", L}, {"CtrlParam", VT_I8}}),
        method(kPlaySetVolume, "NORIX_ActiveX_SetVolume", {{"volume", L}}),
        method(kPlayGetVolume, "NORIX_ActiveX_GetVolume", {}),
        method(kPlaySetMute, "NORIX_ActiveX_SetMute", {}),
        method(kPlaySetPlayBackAudio, "NORIX_ActiveX_SetPlayBackAudio", {{"enable", L}}),
        method(kPlayGetPlayBackState, "NORIX_ActiveX_GetPlayBackState", {}),
        method(kPlaySnapByPlayBack, "NORIX_ActiveX_SnapByPlayBack", {{"szSaveFileName", T}}),
        method(kPlayEnterFullScreen, "NORIX_ActiveX_EnterFullScreen", {}),
        method(kPlayExitFullScreen, "NORIX_ActiveX_ExitFullScreen", {}),
        method(kPlayDrawWindowBorder, "NORIX_ActiveX_DrawWindowBorder", {{"isDraw", L}}),
        method(kPlayVersion, "NORIX_ActiveX_Version", {}),
    };
    // The events live in an interface of their own, with the GUID that FindConnectionPoint
    // compares against; they are not callable through the dispatch table above.
    ids.typeLib.events.members = playerEvents();
    return ids;
}

ControlLibraryIds makeRealPlay() {
    // Several methods, such as SetVolume and EnterFullScreen, carry the same names as in the
    // playback library but use this library's own kLive dispid constants. A client must therefore
    // look ids up per control and not carry them over from one to the other.
    ControlLibraryIds ids = identity(
        "NORIX_ActiveX_RealPlay", "NORIXActiveX_RealPlay", "NORIXACTIVEX_REALPLAY",
        {0x38716488, 0x8240, 0x409F, {0xA1, 0x26, 0xAC, 0xA2, 0x9C, 0x6E, 0x58, 0xB7}},
        {0x64F10518, 0x7C7A, 0x4F3B, {0x87, 0xB7, 0x8B, 0x90, 0x29, 0x6E, 0xB2, 0x04}},
        {0xE0760668, 0x18F4, 0x463A, {0xA8, 0x82, 0xCD, 0x9A, 0x35, 0x2F, 0x43, 0xC5}},
        {0xDF1EBB93, 0xC4E0, 0x46F8, {0x98, 0x3A, 0xA5, 0xBC, 0xEF, 0x43, 0x04, 0x59}},
        {0x9AD8D53C, 0x4B55, 0x432A, {0x9C, 0x12, 0x8B, 0xEC, 0x68, 0xF6, 0xCB, 0x3E}});
    // In dispid order, as the type library lists them.
    ids.typeLib.dispatch.members = {
        aboutBox(),
        method(kLiveStartRealPlay, "NORIX_ActiveX_StartRealPlay", {{"userSessionId", L}, {"streamURL", T}}),
        method(kLiveStopRealPlay, "NORIX_ActiveX_StopRealPlay", {}),
        method(kLiveSnapByPlayer, "NORIX_ActiveX_SnapByPlayer", {{"saveFileName", T}}),
        method(kLiveSetVolume, "NORIX_ActiveX_SetVolume", {{"volume", L}}),
        method(kLiveGetVolume, "NORIX_ActiveX_GetVolume", {}),
        method(kLiveSetMute, "NORIX_ActiveX_SetMute", {}),
        method(kLiveOpenPlayerAudioEnable, "NORIX_ActiveX_OpenPlayerAudioEnable", {{"enable", L}}),
        method(kLiveGetRealPlayState, "NORIX_ActiveX_GetRealPlayState", {}),
        method(kLiveDrawWindowBorder, "NORIX_ActiveX_DrawWindowBorder", {{"isDraw", L}}),
        method(kLiveEnterFullScreen, "NORIX_ActiveX_EnterFullScreen", {}),
        method(kLiveExitFullScreen, "NORIX_ActiveX_ExitFullScreen", {}),
        method(kLiveSetRealPlayIndex, "NORIX_ActiveX_SetRealPlayIndex", {{"index", L}}),
        method(kLiveVersion, "NORIX_ActiveX_Version", {}),
    };
    ids.typeLib.events.members = playerEvents();
    return ids;
}

}  // namespace

// The description is built on the first call, and C++ makes that initialisation run once even when
// threads race for it. The reference then stays valid until the program's static objects are
// destroyed, which controlClassOf relies on.
const ControlLibraryIds& basicInfoIds() {
    static const ControlLibraryIds ids = makeBasicInfo();
    return ids;
}

// Built on first use like basicInfoIds, so a library that never asks for this description does not
// pay for its tables.
const ControlLibraryIds& playBackIds() {
    static const ControlLibraryIds ids = makePlayBack();
    return ids;
}

const ControlLibraryIds& realPlayIds() {
    static const ControlLibraryIds ids = makeRealPlay();
    return ids;
}

// The record keeps a pointer to ids.typeLib, not a copy, so ids must outlive it; the objects
// returned by the accessors above do, while a temporary would leave the pointer dangling. The
// non-null type library is what makes ControlBase resolve names and accept calls.
ControlClass controlClassOf(const ControlLibraryIds& ids, IUnknown* (*create)()) {
    return {ids.typeLib.coclass.guid, ids.progId, ids.typeName, &ids.typeLib, kControlMiscStatus, create};
}

// A property page gets no ProgID, no type library and a status of 0: PropertyPageObject has no
// members to call and reads just the class id from this record. Nothing here points back into ids
// through the type library field, which is null.
ControlClass pageClassOf(const ControlLibraryIds& ids, IUnknown* (*create)()) {
    return {ids.pageClsid, "", ids.pageTypeName, nullptr, 0, create};
}

}  // namespace Controls
}  // namespace Ostrel
