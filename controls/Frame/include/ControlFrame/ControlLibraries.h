#pragma once

// The fixed identities of the three control libraries: GUIDs of the type library, the
// dispatch and event interfaces, the coclass and the property page; ProgIDs; type names;
// and the type descriptions that pages call by name (dispids, names as pages spell them,
// parameter types). These never change once released: pages name the classes by them.
//
// A control library puts itself together in one source file:
//
//   IUnknown* createControl() { return static_cast<IDispatch*>(new MyControl()); }  // ControlBase
//   IUnknown* createPage() { return createPropertyPageObject(kPage); }
//   const ControlClass kControl = controlClassOf(basicInfoIds(), &createControl);
//   const ControlClass kPage = pageClassOf(basicInfoIds(), &createPage);
//   ClassRegistration g_control(kControl), g_page(kPage);
//   NORIX_CONTROL_MODULE_EXPORTS()
//
// and its control passes kControl to ControlBase, answers callMember by dispid (the enums
// below) and takes its posted messages (WM_SDK_NOTIFY) in onMessage.

#include <string>

#include "COM/TypeDesc.h"
#include "ControlFrame/Control.h"

namespace Ostrel {
namespace Controls {

struct ControlLibraryIds {
    std::string libraryName;    // the deliverable, "NORIX_ActiveX_BasicInfo"
    COM::TypeLibDesc typeLib;   // dispatch interface, event interface, coclass (its CLSID)
    std::string progId;         // the control's ProgID
    std::string typeName;       // string 1: "<coclass> Control"
    COM::CLSID pageClsid;
    std::string pageProgId;     // kept for reference; property pages register no ProgID
    std::string pageTypeName;   // string 2: "<coclass> Property Page"
};

// String 200, the property page's caption.
constexpr const char* kPropertyPageCaption = "常规";

const ControlLibraryIds& basicInfoIds();
const ControlLibraryIds& playBackIds();
const ControlLibraryIds& realPlayIds();

// The class records a library registers (ClassRegistration), given its creation functions.
ControlClass controlClassOf(const ControlLibraryIds& ids, COM::IUnknown* (*create)());
ControlClass pageClassOf(const ControlLibraryIds& ids, COM::IUnknown* (*create)());

// Dispatch ids of the basic-information control.
enum BasicInfoDispid : COM::DISPID {
    kBasicLogin = 1,
    kBasicLogout = 2,
    kBasicGetOrganizationInfo = 3,
    kBasicGetDvsTotal = 4,
    kBasicGetDvsList = 5,
    kBasicGetDvsCameraInfos = 6,
    kBasicGetDvsState = 7,
    kBasicGetDvsCameraState = 8,
    kBasicQueryRecordFile = 9,
    kBasicPtzControl = 10,
    kBasicSnapByDvs = 11,
    kBasicPresetControl = 12,
    kBasicGetLastErrorCode = 13,
    kBasicGetLastErrorInfoDescription = 14,
    kBasicInit = 15,
    kBasicCleanup = 16,
    kBasicBuildQueryRecFileURL = 17,
    kBasicGetDvsBasicInfo = 18,
    kBasicGetDvsAlarmInputStates = 19,
    kBasicGetDvsAlarmOutputStates = 20,
    kBasicLoginByToken = 21,
    kBasicHeart = 22,
    kBasicStartHeart = 23,
    kBasicDvsStateInfo = 24,  // property
    kBasicStartListenDvsState = 25,
    kBasicStopListenDvsState = 26,
    kBasicGetKelInfo = 27,
    kBasicVersion = 28,
    kBasicStartDownload = 29,
    kBasicStopDownload = 30,
    kBasicGetDownloadProgress = 31,
    kBasicOpenDirenctoryWindow = 32,
    kBasicListenDvsStatusOption = 33,
};
enum BasicInfoEventDispid : COM::DISPID { kBasicOnDvsStateEvent = 1, kBasicOnStreamStatusNotify = 2 };

// Dispatch ids of the player controls (playback and live view share the event ids).
enum PlayBackDispid : COM::DISPID {
    kPlayStartFilePlayBack = 1,
    kPlayStopFilePlayBack = 2,
    kPlayFilePlayBackControl = 3,
    kPlaySetVolume = 4,
    kPlayGetVolume = 5,
    kPlaySetMute = 6,
    kPlaySetPlayBackAudio = 7,
    kPlayGetPlayBackState = 8,
    kPlaySnapByPlayBack = 9,
    kPlayEnterFullScreen = 10,
    kPlayExitFullScreen = 11,
    kPlayDrawWindowBorder = 12,
    kPlayVersion = 13,
};
enum RealPlayDispid : COM::DISPID {
    kLiveStartRealPlay = 1,
    kLiveStopRealPlay = 2,
    kLiveSnapByPlayer = 3,
    kLiveSetVolume = 4,
    kLiveGetVolume = 5,
    kLiveSetMute = 6,
    kLiveOpenPlayerAudioEnable = 7,
    kLiveGetRealPlayState = 8,
    kLiveDrawWindowBorder = 9,
    kLiveEnterFullScreen = 10,
    kLiveExitFullScreen = 11,
    kLiveSetRealPlayIndex = 12,
    kLiveVersion = 13,
};
enum PlayerEventDispid : COM::DISPID { kPlayerOnMouseEvent = 1, kPlayerOnStreamStatusNotify = 2 };

// The window message of SDK notices to the basic-information control (payload freed on the
// control's thread), and of stream states to a player pane.
constexpr uint32_t WM_SDK_NOTIFY = 0x8065;
constexpr uint32_t WM_PANE_STREAM_STATUS = 0x7E9;

}  // namespace Controls
}  // namespace Ostrel
