/*
 * Saves recorded streams to disk through the SDK and reports their progress and state to the page.
 * startDownloadMethod settles the folder, from the argument, a chooser program or the remembered
 * one, and downloadWorker then names the file, tests that it can be created and starts the
 * transfer. The returned handle is what the stop and progress functions take. Status changes
 * arrive in onSdkDownloadStatus, which posts a heap string to the control's message target.
 */
#include "Downloads.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "Base/File.h"
#include "Base/StringUtil.h"
#include "Base/URI.h"
#include "COM/Apartment.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"
#include "norix/norix_sdk.h"

extern char** environ;

namespace Ostrel {
namespace Controls {

namespace {

std::mutex g_chooserLock;
std::vector<std::string>& chooser() {
    static std::vector<std::string> argv;
    return argv;
}

// Returns a copy, so the lock is free again before the chooser runs, which may take as long as the
// user needs. An empty list stands for the default command.
std::vector<std::string> chooserArgv() {
    std::lock_guard<std::mutex> lock(g_chooserLock);
    if (!chooser().empty()) return chooser();
    return {"zenity", "--file-selection", "--directory", "--title=选择路径"};
}

// Must delete the same type that onSdkDownloadStatus allocates, since the message carries it only
// as an integer.
void freeText(intptr_t lParam) { delete reinterpret_cast<std::string*>(lParam); }

// Milliseconds since 1970: names made after a restart of the machine do not repeat earlier
// ones (a monotonic clock would start again and meet the files of earlier downloads).
uint64_t wallClockMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

void setFolderChooserForTests(const std::vector<std::string>& argv) {
    std::lock_guard<std::mutex> lock(g_chooserLock);
    chooser() = argv;
}

// Blocks until the chooser exits and takes its standard output as the path. folder is overwritten
// only by a valid choice; the return value tells whether folder holds anything, so a cancelled
// dialog still gives true if it was set before.
bool chooseFolder(std::string& folder) {
    std::vector<std::string> args = chooserArgv();
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until the spawn is done.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile; one holding the
    // write end would keep the read loop from ending. The copy made by dup2 does not carry the
    // flag, so the chooser keeps its output.
    if (pipe2(out, O_CLOEXEC) != 0) return !folder.empty();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string chosen;
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            // Reading goes on past the size bound, with the excess dropped, so the chooser never
            // blocks on a full pipe. The text can grow to at most 65535 + 4096 = 69631 bytes, and
            // 65536 or more is refused below.
            const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // A folder path is short; anything beyond a generous bound is not one.
            if (chosen.size() < 65536) chosen.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(out[0]);
    // Only a normal exit with status 0 counts as a choice, so the child is waited for before the
    // text is used; this also reaps it.
    int status = 0;
    if (spawned == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
    // Cancelled (or no chooser): the folder stays as it was.
    if (spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !chosen.empty() &&
        chosen.size() < 65536 && chosen.find('\0') == std::string::npos && chosen.find('\n') == std::string::npos)
        folder = chosen;
    return !folder.empty();
}

// Center 1, dvsid 7 and Cameras 3 at clock value 5000 give "1_7_3_5000.md". A URL that does not
// parse or lacks either identifier gives false and leaves name alone.
bool buildDownloadFileName(const std::string& streamUrl, std::string& name) {
    Base::URI uri("VDR", "local", 0);
    if (!uri.parse(streamUrl) || !uri.hasIdentifier("dvsid") || !uri.hasIdentifier("Cameras")) return false;
    char text[200];
    Base::snprintf_x(text, sizeof(text), "%d_%d_%d_%llu.md", static_cast<int>(uri.getCenterId()),
                     uri.getIdentifier("dvsid").readInt(), uri.getIdentifier("Cameras").readInt(),
                     static_cast<unsigned long long>(wallClockMs()));
    name = text;
    return true;
}

std::string startDownloadMethod(int target, std::string& lastSaveFolder, uint32_t session,
                                const std::string& streamUrl, int saveFlag, const std::string& savePath) {
    std::string folder;
    switch (saveFlag) {
    case 0:
        // Remembered even when empty, which makes a later saveFlag 2 ask again.
        lastSaveFolder = savePath;
        folder = savePath;
        break;
    case 1:
        // Asks every time; cancelling leaves folder empty, so the call ends without a path while
        // the remembered folder survives.
        if (chooseFolder(folder)) lastSaveFolder = folder;
        break;
    case 2:
        // Asks only while nothing is remembered, and the choice is stored directly in
        // lastSaveFolder.
        if (lastSaveFolder.empty()) chooseFolder(lastSaveFolder);
        folder = lastSaveFolder;
        break;
    default: break;
    }
    // No folder: the page learns it from the result alone.
    if (folder.empty()) return errorResult(kCodeNoValidPath);
    return downloadWorker(target, session, streamUrl, folder);
}

// The checks run from name to folder to a trial file, so that a bad path gets its own error code
// before the SDK is involved.
std::string downloadWorker(int target, uint32_t session, const std::string& streamUrl, const std::string& folder) {
    std::string name;
    if (folder.empty() || !buildDownloadFileName(streamUrl, name)) return fail(kCodeNoValidPath);
    if (!Base::File::access(folder.c_str(), 2)) return fail(kCodeNoWriteAccess);
    const std::string path = folder + "/" + name;
    // The probe creates a new file only: an existing one is never truncated or removed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno == EACCES || errno == EPERM ? kCodeNoWriteAccess : kCodeFileOpenFailed);
    ::close(fd);
    ::unlink(path.c_str());
    uint32_t handle = static_cast<uint32_t>(-1);
    // The target number itself travels in the user pointer, not an address, so a late callback has
    // no dangling pointer to follow.
    const int code = NORIX_SDK_StartDownload(session, &handle, streamUrl.c_str(), path.c_str(), nullptr,
                                             &onSdkDownloadStatus, reinterpret_cast<void*>(static_cast<intptr_t>(target)));
    if (code != 0) return fail(code);
    Json::Value info(Json::objectValue);
    // Shown as signed, so a handle above 2147483647 appears negative; the stop and progress
    // functions cast it back to the same value.
    info["DownloadHandle"] = static_cast<int32_t>(handle);
    info["SavePath"] = folder;
    info["FileName"] = path;
    return successResult(info);
}

std::string stopDownloadMethod(int32_t handle) {
    return outcome(NORIX_SDK_StopDownload(static_cast<uint32_t>(handle)));
}

std::string downloadProgressMethod(int32_t handle) {
    uint32_t position = 0;
    const int code = NORIX_SDK_GetDownloadPos(static_cast<uint32_t>(handle), &position);
    // The position is reported only if the SDK call succeeded; otherwise the 0 set above would
    // look like real progress.
    if (code != 0) return fail(code);
    Json::Value info(Json::objectValue);
    info["Progress"] = static_cast<int32_t>(position);
    return successResult(info);
}

std::string downloadStatusText(uint32_t handle, int state) {
    SingleResultInfoSerialization s;
    s.add("Type", "download");
    s.add("Handle", static_cast<int32_t>(handle));
    s.add("EvtType", 1024);
    s.add("State", state);
    std::string text;
    s.serializeCollection(text);
    return text;
}

// The first check also drops target 0, which arrives as a null pointer.
void onSdkDownloadStatus(uint32_t handle, int state, const void*, const char*, void* user) {
    if (!user) return;
    const int target = static_cast<int>(reinterpret_cast<intptr_t>(user));
    // A control that is gone is no target any more: nothing is built for it.
    if (!COM::isTarget(target)) return;
    // Ownership passes to the message: either onMessage deletes the string after delivery or
    // freeText does when it cannot be delivered, so it must not be used after the post.
    auto* text = new std::string(downloadStatusText(handle, state));
    // The post frees the text when the control went meanwhile.
    COM::postMessage(target, WM_SDK_NOTIFY, 2, reinterpret_cast<intptr_t>(text), &freeText);
}

}  // namespace Controls
}  // namespace Ostrel
