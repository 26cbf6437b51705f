#pragma once

// The basic-information control: the script interface of a page to the SDK (logins,
// organisations, DVSs, cameras and their states, record queries, PTZ and presets, device
// snapshots) with JSON results, and the event of DVS online changes.
//
// Its methods run on the thread that created it. DVS state reports arrive from the SDK's
// thread as messages posted to the control's message target (WM_SDK_NOTIFY, wParam 1, a heap
// DvsStatusBlock), download reports likewise (wParam 2, a heap std::string, Downloads.h);
// the events are fired when the control's thread pumps them.

#include <memory>
#include <string>

#include "ControlFrame/Control.h"
#include "ControlFrame/SdkInitCount.h"
#include "DvsStatusRegistry.h"
#include "Workers.h"

namespace Ostrel {
namespace Controls {

// The library's class records.
const ControlClass& basicInfoControlClass();
const ControlClass& basicInfoPageClass();

// The library-wide count of outstanding NORIX_ActiveX_Init calls.
SdkInitCount& basicInfoInitCount();

class BasicInfoControl : public ControlBase {
public:
    BasicInfoControl();

    DvsInfoCache& cache() { return *m_cache; }

protected:
    ~BasicInfoControl() override;
    COM::HRESULT callMember(const COM::MemberDesc& member, std::vector<COM::Variant>& args,
                            COM::VARIANT* result) override;
    void onMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

private:
    std::string call(COM::DISPID id, std::vector<COM::Variant>& args);

    std::string m_dvsStateInfo;
    std::string m_lastSaveFolder;  // the folder of downloads remembered for saveFlag 2
    std::unique_ptr<DvsInfoCache> m_cache;
};

// Methods that need no SDK session (tested on their own).
std::string initMethod();
std::string cleanupMethod();
std::string versionMethod();
std::string lastErrorMethod();
std::string errorDescriptionMethod(int code);
// The record-query URL of a camera and period, or "" (LastErrorCode -9 for a recSource other
// than 0, -10 (kCodeBadTime) for a time text that does not read as "yyyy-MM-dd HH:mm:ss" or
// "yyyy/MM/dd HH:mm:ss").
std::string buildQueryRecFileUrl(int centerId, int dvsId, int camIndex, const std::string& startTime,
                                 const std::string& stopTime, int trigerMode, int recSource);
// Shows a local folder in the desktop's file manager (xdg-open on the folder: the path
// itself when it is a folder, else the folder holding it). Only an existing local path is
// opened, and the path goes to the program as one argument, never through a shell. Always 0.
std::string openDirectoryMethod(const std::string& path);
// The program that opens folders ("xdg-open"); tests name a recording script instead.
void setDirectoryOpenerForTests(const std::string& program);
// Reads the listen option's DVS list: false when the text is not a JSON array (nOpt 0 and 1
// need one). Elements whose "CenterCode" or "DvsCode" is not an unsigned 32-bit number are
// skipped; a missing member reads 0, a boolean 0 or 1, a real in range is truncated.
bool parseDvsKeyList(const std::string& text, DvsKeyList& keys);
std::string listenOptionMethod(DvsStatusRegistry& registry, uint32_t session, int nOpt, const std::string& text);

}  // namespace Controls
}  // namespace Ostrel
