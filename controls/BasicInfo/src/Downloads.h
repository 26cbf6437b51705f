#pragma once

// Record downloads of the basic-information control: the target folder (given, chosen in a
// folder dialog, or remembered), the file name "<centre>_<dvs>_<camera>_<ms>.md", a probe of
// the folder, the SDK's download, its progress and stop, and its status reports.
//
// Status reports come on SDK threads. Their user value is the control's message target, a
// number that is never reused: the report's text is posted there (WM_SDK_NOTIFY, wParam 2, a
// heap std::string) and the post fails, freeing the text, once the control is gone. So a
// download that outlives its control (the page holds its handle) reports to nobody, and no
// report reaches a control being destroyed.

#include <cstdint>
#include <string>
#include <vector>

namespace Ostrel {
namespace Controls {

// The folder chooser: a program run with these arguments that prints the chosen folder on
// standard output and exits with 0, or exits otherwise when cancelled. The default is
// zenity's folder selection titled "选择路径". Tests name a script instead (empty: default).
void setFolderChooserForTests(const std::vector<std::string>& argv);
// Runs the chooser (modal: waits for it); true when it gave a folder, which is then stored.
bool chooseFolder(std::string& folder);

// "%d_%d_%d_%llu.md" from the URL's centre, "dvsid" and "Cameras" and the wall-clock time in
// ms since 1970; false when
// the URL does not parse or lacks one of the two identifiers.
bool buildDownloadFileName(const std::string& streamUrl, std::string& name);

// The methods (LastErrorCode as the control's other methods). lastSaveFolder is the
// control's remembered folder; target its message target.
std::string startDownloadMethod(int target, std::string& lastSaveFolder, uint32_t session,
                                const std::string& streamUrl, int saveFlag, const std::string& savePath);
std::string downloadWorker(int target, uint32_t session, const std::string& streamUrl, const std::string& folder);
std::string stopDownloadMethod(int32_t handle);
std::string downloadProgressMethod(int32_t handle);

// The SDK's stream-status callback of downloads (user: the control's message target).
void onSdkDownloadStatus(uint32_t handle, int state, const void* param, const char* text, void* user);
// The text of a status report.
std::string downloadStatusText(uint32_t handle, int state);

}  // namespace Controls
}  // namespace Ostrel
