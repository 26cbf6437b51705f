// A host that loads the SDK with dlopen, runs rounds of Init, login, live views and a playback
// with decoded frames, a download, logout and Cleanup against the `testbed` program, and
// unloads the SDK with dlclose, as plug-in hosts and script engines do.
//
// After each Cleanup the process runs exactly the threads it ran before the first Init: no
// thread of the SDK or of the libraries and plug-ins beneath it is left (a thread left running
// after dlclose runs code that is no longer mapped). The platform is the testbed program, a
// process of its own, so every thread counted here is the host's or the SDK's. The program
// ends with 0 when all holds; under AddressSanitizer its exit also checks for leaks.
//
//   NorixSdkUnloadProgram SDK_LIBRARY TESTBED_PROGRAM QUEUE_FILE DECODER_TREE PLAYWORKER

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norix/norix_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kCamera = "VDR://local/dvsid=1001/camera=1";
const char* const kRecord = "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T081000Z";
const char* const kWorld = R"({
  "centre": 12,
  "organizations": [{"id": "hq", "name": "Head office", "code": 100}],
  "dvss": [{"id": 1001, "name": "Gate", "organization": "hq", "address": "127.0.0.1", "serial": "SN-1"}],
  "cameras": [{"id": 1, "dvs": 1001, "name": "Gate 1", "url": "VDR://local/dvsid=1001/camera=1"}],
  "records": [{"camera": 1, "start": "20160615T080000Z", "stop": "20160615T081000Z", "frames": 75}],
  "users": [{"name": "alice", "password": "secret", "organization": "hq"}]
})";

// Generous for a sanitizer build on a loaded machine.
constexpr auto kWait = std::chrono::seconds(60);

int g_failures = 0;

void fail(const std::string& what) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++g_failures;
}

bool pollUntil(const std::function<bool()>& condition) {
    const auto until = Clock::now() + kWait;
    while (!condition()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The process's threads by kernel name ("IOWorker", "[Pooled]", ...).
std::map<std::string, int> threadNames() {
    std::map<std::string, int> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (!std::getline(in, name)) continue;  // ended meanwhile
        ++names[name];
    }
    ::closedir(dir);
    return names;
}

int threadCount() {
    int n = 0;
    for (const auto& entry : threadNames()) n += entry.second;
    return n;
}

std::string describe(const std::map<std::string, int>& names) {
    std::ostringstream out;
    for (const auto& entry : names) out << " " << entry.first << " x" << entry.second;
    return out.str();
}

// The process runs as many threads as `expected` again (threads end shortly after they are
// joined or told to end; the count is polled).
void expectThreads(int expected, const std::string& when) {
    if (pollUntil([&] { return threadCount() == expected; })) return;
    fail(when + ": " + std::to_string(threadCount()) + " threads, " + std::to_string(expected) +
         " before the SDK was initialised; now:" + describe(threadNames()));
}

// The testbed program, started with a world of one camera and one record; ended by SIGTERM
// when the host is done (and by its own death signal if the host dies first).
class Testbed {
public:
    bool start(const std::string& program, const std::string& queues) {
        char folder[] = "/tmp/norix-unload-XXXXXX";
        if (!::mkdtemp(folder)) return false;
        m_folder = folder;
        const std::string world = m_folder + "/world.json";
        std::ofstream(world) << kWorld;
        const std::string ready = m_folder + "/ready";
        m_pid = ::fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            const std::string log = m_folder + "/testbed.log";
            std::freopen(log.c_str(), "w", stdout);
            ::execl(program.c_str(), program.c_str(), "--world", world.c_str(), "--queues", queues.c_str(), "--ready",
                    ready.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!pollUntil([&] { return readPort(ready); })) {
            std::fprintf(stderr, "the testbed did not get ready (log in %s)\n", m_folder.c_str());
            return false;
        }
        return true;
    }

    ~Testbed() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (!m_folder.empty()) std::system(("rm -rf '" + m_folder + "'").c_str());
    }

    int webPort() const { return m_webPort; }
    const std::string& folder() const { return m_folder; }

private:
    bool readPort(const std::string& ready) {
        std::ifstream in(ready);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("web_port=", 0) == 0) m_webPort = std::atoi(line.c_str() + 9);
        return m_webPort > 0;
    }

    pid_t m_pid = -1;
    std::string m_folder;
    int m_webPort = 0;
};

// The exports a round uses, looked up in the loaded library.
struct Sdk {
    decltype(&NORIX_SDK_Init) init = nullptr;
    decltype(&NORIX_SDK_Cleanup) cleanup = nullptr;
    decltype(&NORIX_SDK_Login) login = nullptr;
    decltype(&NORIX_SDK_Logout) logout = nullptr;
    decltype(&NORIX_SDK_StartRealPlayEx) startLive = nullptr;
    decltype(&NORIX_SDK_StartPlaybackEx) startPlayback = nullptr;
    decltype(&NORIX_SDK_StopRealPlay) stop = nullptr;
    decltype(&NORIX_SDK_StartDownload) startDownload = nullptr;
    decltype(&NORIX_SDK_GetLastError) lastError = nullptr;

    bool load(void* library) {
        bool ok = true;
        auto find = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            if (!function) {
                std::fprintf(stderr, "no %s in the library\n", name);
                ok = false;
            }
        };
        find(init, "NORIX_SDK_Init");
        find(cleanup, "NORIX_SDK_Cleanup");
        find(login, "NORIX_SDK_Login");
        find(logout, "NORIX_SDK_Logout");
        find(startLive, "NORIX_SDK_StartRealPlayEx");
        find(startPlayback, "NORIX_SDK_StartPlaybackEx");
        find(stop, "NORIX_SDK_StopRealPlay");
        find(startDownload, "NORIX_SDK_StartDownload");
        find(lastError, "NORIX_SDK_GetLastError");
        return ok;
    }

    std::string errorText() const {
        int code = 0;
        char text[256] = {0};
        lastError(&code, text, sizeof text);
        return std::to_string(code) + " " + text;
    }
};

// What a play handle's callbacks delivered.
struct Stream {
    std::mutex lock;
    std::condition_variable changed;
    int frames = 0;
    size_t rawBytes = 0;
    bool ended = false;  // state 12

    static void NORIX_CALLBACK onRaw(uint32_t, const char*, uint32_t size, void* user) {
        auto* s = static_cast<Stream*>(user);
        std::lock_guard<std::mutex> lk(s->lock);
        s->rawBytes += size;
        s->changed.notify_all();
    }
    static void NORIX_CALLBACK onStatus(uint32_t, int state, const void*, const char*, void* user) {
        auto* s = static_cast<Stream*>(user);
        std::lock_guard<std::mutex> lk(s->lock);
        if (state == 12) s->ended = true;
        s->changed.notify_all();
    }
    static void NORIX_CALLBACK onFrame(uint32_t, const NORIX_SDK_DecodedFrameInfo*, void* user) {
        auto* s = static_cast<Stream*>(user);
        std::lock_guard<std::mutex> lk(s->lock);
        ++s->frames;
        s->changed.notify_all();
    }
    template <class Condition>
    bool waitFor(Condition condition) {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, kWait, [&] { return condition(*this); });
    }
};

// One round: Init, login, four live views and a playback with decoded frames (window 0: decoded
// in this process by the FFmpeg plug-in), a download of the record, logout, Cleanup.
void round(const Sdk& sdk, const Testbed& testbed, int number) {
    const std::string when = "round " + std::to_string(number);
    if (sdk.init() != 0) return fail(when + ": Init: " + sdk.errorText());
    NORIX_SDK_LoginInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.appUserName, "unload");
    std::strcpy(info.appType, "SDK test");
    uint32_t user = 0;
    if (sdk.login(&user, "127.0.0.1", testbed.webPort(), "alice", "secret", &info, 30) != 0) {
        fail(when + ": Login: " + sdk.errorText());
    } else {
        constexpr int kViews = 4;
        Stream live[kViews];
        uint32_t handles[kViews] = {};
        for (int i = 0; i < kViews; ++i)
            if (sdk.startLive(user, &handles[i], kCamera, 0, &Stream::onRaw, &Stream::onStatus, &Stream::onFrame,
                              &live[i]) != 0)
                fail(when + ": StartRealPlayEx: " + sdk.errorText());
        for (int i = 0; i < kViews; ++i)
            if (handles[i] && !live[i].waitFor([](Stream& s) { return s.frames >= 10; }))
                fail(when + ": a live view decoded no 10 frames");
        std::fprintf(stderr, "%s: threads while the views run:%s\n", when.c_str(), describe(threadNames()).c_str());
        for (uint32_t h : handles)
            if (h) sdk.stop(h);

        Stream playback;
        uint32_t handle = 0;
        if (sdk.startPlayback(user, &handle, kRecord, 0, &Stream::onRaw, &Stream::onStatus, &Stream::onFrame,
                              &playback) != 0)
            fail(when + ": StartPlaybackEx: " + sdk.errorText());
        else if (!playback.waitFor([](Stream& s) { return s.frames >= 10; }))
            fail(when + ": the playback decoded no 10 frames");
        if (handle) sdk.stop(handle);

        Stream download;
        const std::string path = testbed.folder() + "/download-" + std::to_string(number);
        if (sdk.startDownload(user, &handle, kRecord, path.c_str(), &Stream::onRaw, &Stream::onStatus, &download) != 0)
            fail(when + ": StartDownload: " + sdk.errorText());
        else if (!download.waitFor([](Stream& s) { return s.ended; }))
            fail(when + ": the download did not end");
        if (handle) sdk.stop(handle);

        if (sdk.logout(user) != 0) fail(when + ": Logout: " + sdk.errorText());
    }
    if (sdk.cleanup() != 0) fail(when + ": Cleanup: " + sdk.errorText());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SDK_LIBRARY TESTBED_PROGRAM QUEUE_FILE DECODER_TREE PLAYWORKER\n", argv[0]);
        return 2;
    }
    const std::string library = argv[1];
    ::setenv("NORIX_DECODER_DIR", argv[4], 1);
    ::setenv("NORIX_PLAYWORKER", argv[5], 1);
    ::setenv("NORIX_AUDIO_SINK", "null", 1);
    ::signal(SIGPIPE, SIG_IGN);

    Testbed testbed;
    if (!testbed.start(argv[2], argv[3])) return 1;
    // A sanitizer's runtime starts a thread of its own with the process's first thread (so does
    // ThreadSanitizer's): made and joined here, before the count, so that the count is ours.
    std::thread([] {}).join();
    const int before = threadCount();

    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "dlopen %s: %s\n", library.c_str(), ::dlerror());
        return 1;
    }
    Sdk sdk;
    if (!sdk.load(handle)) return 1;
    constexpr int kRounds = 3;
    for (int i = 1; i <= kRounds; ++i) {
        round(sdk, testbed, i);
        expectThreads(before, "after Cleanup of round " + std::to_string(i));
    }
    if (::dlclose(handle) != 0) fail(std::string("dlclose: ") + ::dlerror());
    expectThreads(before, "after dlclose");
    if (g_failures) return 1;
    std::printf("%d rounds, %d threads before Init and after each Cleanup\n", kRounds, before);
    std::fflush(stdout);
    return 0;
}
