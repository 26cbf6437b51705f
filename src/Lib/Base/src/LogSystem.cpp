#include "Base/LogSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Base/Log.h"

namespace Ostrel {
namespace Base {

namespace {

constexpr uint64_t kDefaultMaxBytes = 8ull << 20;

std::atomic<uint64_t> g_maxBytes{kDefaultMaxBytes};

// The open log. `lock` guards the rest; the printer takes it under the foundation's log lock,
// init and uninit take it alone (never around setlogprinter / removelogprinter).
struct LogFileState {
    std::mutex lock;
    int fd = -1;
    std::string module;
    std::string path;
    uint64_t written = 0;  // this process's idea of the file's size
};

LogFileState& state() {
    static LogFileState* s = new LogFileState;  // outlives every static destructor that logs
    return *s;
}

bool g_printerInstalled = false;  // touched by init and uninit only

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

// Creates every missing folder of `dir` (0700).
bool makeFolders(const std::string& dir) {
    if (dir.empty()) return false;
    std::string at;
    size_t i = 0;
    while (i <= dir.size()) {
        const size_t slash = dir.find('/', i);
        const size_t end = slash == std::string::npos ? dir.size() : slash;
        at = dir.substr(0, end);
        if (!at.empty() && ::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string safeName(const std::string& module) {
    std::string out = module.empty() ? std::string("log") : module;
    for (char& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) c = '_';
    }
    return out;
}

int openLog(const std::string& path, uint64_t& size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return fd;
}

void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void lockFile(int fd, int operation) {
    while (::flock(fd, operation) != 0 && errno == EINTR) {
    }
}

// Under s.lock: makes room for `length` more bytes, rotating when the file is full.
// Processes sharing the file rotate it under an flock of the file they all write, and look again
// once they hold it: without it, two that found it full at once would both rename, the second
// moving the first one's new, nearly empty file over the full one it had just kept.
void rotateIfFull(LogFileState& s, size_t length) {
    const uint64_t limit = g_maxBytes.load(std::memory_order_relaxed);
    // A few rounds at most: each is a rotation by another process found after the fact.
    for (int round = 0; round < 4 && s.fd >= 0; ++round) {
        if (s.written + length <= limit) return;
        lockFile(s.fd, LOCK_EX);
        struct stat mine, named;
        if (::fstat(s.fd, &mine) != 0) {
            lockFile(s.fd, LOCK_UN);
            return;
        }
        const bool rotatedByAnother = ::stat(s.path.c_str(), &named) != 0 || named.st_ino != mine.st_ino ||
                                      named.st_dev != mine.st_dev;
        if (rotatedByAnother) {
            // The name belongs to a new file (or to none yet): write there.
            lockFile(s.fd, LOCK_UN);
            ::close(s.fd);
            s.fd = openLog(s.path, s.written);
            continue;
        }
        s.written = static_cast<uint64_t>(mine.st_size);
        if (s.written + length > limit) {
            const std::string old = s.path + ".1";
            ::rename(s.path.c_str(), old.c_str());
            lockFile(s.fd, LOCK_UN);
            ::close(s.fd);
            s.fd = openLog(s.path, s.written);
            return;
        }
        lockFile(s.fd, LOCK_UN);
        return;
    }
}

void printToFile(LOG_Level level, const char* text) {
    if (!text) text = "";
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;

    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t seconds = now.tv_sec;
    struct tm local;
    if (!localtime_r(&seconds, &local)) std::memset(&local, 0, sizeof local);

    LogFileState& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    char prefix[160];
    int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03ld|%s|%s ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          static_cast<long>(now.tv_nsec / 1000000), logLevelName(level), s.module.c_str());
    if (n < 0) n = 0;
    if (n >= static_cast<int>(sizeof prefix)) n = sizeof prefix - 1;
    const size_t lineLength = static_cast<size_t>(n) + length + 1;
    if (s.fd >= 0) {
        rotateIfFull(s, lineLength);
        if (s.fd >= 0) {
            // One write per line, so that lines of processes sharing the file do not mix.
            char line[kLogMaxText + sizeof prefix + 2];
            std::memcpy(line, prefix, static_cast<size_t>(n));
            std::memcpy(line + n, text, length);
            line[n + length] = '\n';
            writeAll(s.fd, line, lineLength);
            // Appending leaves the offset at the file's end: its size with the lines of other
            // processes sharing it.
            const off_t end = ::lseek(s.fd, 0, SEEK_CUR);
            s.written = end >= 0 ? static_cast<uint64_t>(end) : s.written + lineLength;
        }
    }
    if (level <= LOG_ERROR) {
        std::fwrite(prefix, 1, static_cast<size_t>(n), stderr);
        std::fwrite(text, 1, length, stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

}  // namespace

std::string LogSystem::folder() {
    const std::string own = envText("NORIX_LOG_DIR");
    if (!own.empty()) return own;
    const std::string xdg = envText("XDG_STATE_HOME");
    // The base-directory rules ignore a relative path.
    if (!xdg.empty() && xdg[0] == '/') return xdg + "/norix";
    const std::string home = envText("HOME");
    if (!home.empty()) return home + "/.local/state/norix";
    return std::string();
}

int LogSystem::init(const std::string& module, const std::string& /*second*/, int level) {
    uninit();
    const std::string name = safeName(module);
    const std::string dir = folder();
    int rc = -1;
    {
        LogFileState& s = state();
        std::lock_guard<std::mutex> lk(s.lock);
        s.module = module;
        s.path.clear();
        s.written = 0;
        if (makeFolders(dir)) {
            const std::string path = dir + "/" + name + ".log";
            s.fd = openLog(path, s.written);
            if (s.fd >= 0) {
                s.path = path;
                rc = 0;
            }
        }
    }
    setloglevel(level);
    setlogprinter(LogPrinter(&printToFile));
    g_printerInstalled = true;
    if (rc != 0) logerror("log file in '%s' could not be opened; errors go to standard error only\r\n", dir.c_str());
    return rc;
}

void LogSystem::uninit() {
    if (g_printerInstalled) {
        // After this returns no call of the printer runs: printers run under the log lock.
        removelogprinter(LogPrinter(&printToFile));
        g_printerInstalled = false;
    }
    LogFileState& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.path.clear();
    s.written = 0;
}

std::string LogSystem::path() {
    LogFileState& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.path;
}

void LogSystem::setMaxBytesForTests(uint64_t bytes) { g_maxBytes.store(bytes == 0 ? kDefaultMaxBytes : bytes); }

}  // namespace Base
}  // namespace Ostrel
