// Process figures for the soak modes of the benchmarks: resident size, heap in use, threads,
// descriptors and child processes of this process, a wait until they have settled, and the
// growth per hour of a series of samples by a least-squares line.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

struct ProcessFigures {
    double rssMb = 0;    // resident size as it stands (VmRSS)
    double hwmMb = 0;    // peak resident size (VmHWM)
    double heapMb = 0;   // malloc's blocks in use, mmapped ones included
    double arenaMb = 0;  // what malloc holds from the system, in use or free
    int threads = 0, fds = 0, children = 0;
};

// The figures are read many times a second while a soak waits for a cycle's end. They are read
// through buffers on the stack and raw directory reads, without a heap allocation: the soak
// measures how glibc's heap keeps the process's memory, and the sampler must not take part in it.

// Calls `entry(name)` for each entry of the directory `dir` but "." and "..".
template <class Entry>
void forEachEntry(const char* dir, Entry entry) {
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buffer[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += e->d_reclen;
            if (e->d_name[0] != '.') entry(e->d_name);
        }
    }
    ::close(fd);
}

inline int countEntries(const char* dir) {
    int n = 0;
    forEachEntry(dir, [&n](const char*) { ++n; });
    return n;
}

// Reads the file at `path` into `buffer` (NUL-terminated); the bytes read.
inline size_t readSmallFile(const char* path, char* buffer, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t n = ::read(fd, buffer + used, size - 1 - used);
        if (n <= 0) break;
        used += size_t(n);
    }
    ::close(fd);
    buffer[used] = '\0';
    return used;
}

// Child processes of this process (the playback worker, when one runs): the sum over the
// threads of their /proc children lists.
inline int childProcesses() {
    int n = 0;
    forEachEntry("/proc/self/task", [&n](const char* task) {
        char path[320], list[512];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/children", task);
        const size_t used = readSmallFile(path, list, sizeof list);
        for (size_t i = 0; i < used; ++i)
            if (list[i] != ' ' && list[i] != '\n' && (i == 0 || list[i - 1] == ' ')) ++n;
    });
    return n;
}

// The number after `key` in /proc's "Key:   value" text, or 0.
inline double statusField(const char* text, const char* key) {
    const char* at = std::strstr(text, key);
    return at ? std::atof(at + std::strlen(key)) : 0;
}

inline ProcessFigures processFigures() {
    ProcessFigures f;
    char status[4096];
    readSmallFile("/proc/self/status", status, sizeof status);
    f.rssMb = statusField(status, "\nVmRSS:") / 1024.0;
    f.hwmMb = statusField(status, "\nVmHWM:") / 1024.0;
    f.threads = int(statusField(status, "\nThreads:"));
    f.fds = countEntries("/proc/self/fd") - 1;  // less the one the listing itself holds open
    f.children = childProcesses();
    const struct mallinfo2 m = mallinfo2();
    f.heapMb = double(m.uordblks + m.hblkhd) / 1048576.0;
    f.arenaMb = double(m.arena + m.hblkhd) / 1048576.0;
    return f;
}

// The resident size once malloc has given its free pages back. It changes what the process
// holds from then on, so a series whose growth is measured on untrimmed figures must not call it.
inline double trimmedRssMb() {
    malloc_trim(0);
    return processFigures().rssMb;
}

// Waits until threads, descriptors and child processes have stayed the same for `quiet`
// (polled every 100 ms), at most `limit`; whether they settled.
inline bool waitSettled(std::chrono::milliseconds quiet = std::chrono::milliseconds(1000),
                        std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    ProcessFigures last = processFigures();
    auto stableSince = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const ProcessFigures now = processFigures();
        if (now.threads != last.threads || now.fds != last.fds || now.children != last.children) {
            stableSince = Clock::now();
            last = now;
        } else if (Clock::now() - stableSince >= quiet) {
            return true;
        }
    }
    return false;
}

// malloc's arenas from malloc_info: how many, and over all of them the free bytes they keep
// (fast bins and the rest) and what they hold from the system.
struct ArenaFigures {
    int arenas = 0;
    double freeMb = 0, systemMb = 0;
};

// The number in the attribute `name` of the element that starts at `element`, or 0.
inline double xmlAttribute(const char* element, const char* name) {
    const char* close = std::strchr(element, '>');
    const char* at = std::strstr(element, name);
    if (!close || !at || at > close) return 0;
    return std::atof(at + std::strlen(name));
}

// malloc_info is written into memory of the sampler's own (a mapping kept for the process), not
// into a growing heap buffer: one of 128 KiB or more, freed, would raise glibc's mmap threshold.
inline ArenaFigures arenaFigures() {
    ArenaFigures a;
    constexpr size_t kSize = size_t(1) << 20;
    static char* const text = static_cast<char*>(
        ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (text == MAP_FAILED) return a;
    FILE* out = fmemopen(text, kSize, "w");
    if (!out) return a;
    malloc_info(0, out);
    const long used = std::ftell(out);
    std::fclose(out);
    if (used <= 0 || size_t(used) >= kSize) return a;
    text[used] = '\0';
    // Each arena is a <heap nr=...> element; the totals of all of them follow the last one.
    const char* totals = text;
    for (const char* at = std::strstr(text, "<heap nr="); at; at = std::strstr(at + 1, "<heap nr=")) ++a.arenas;
    for (const char* at = std::strstr(text, "</heap>"); at; at = std::strstr(at + 1, "</heap>")) totals = at;
    if (totals == text) return a;
    for (const char* type : {"<total type=\"fast\"", "<total type=\"rest\""})
        if (const char* at = std::strstr(totals, type)) a.freeMb += xmlAttribute(at, "size=\"") / 1048576.0;
    if (const char* system = std::strstr(totals, "<system type=\"current\""))
        a.systemMb = xmlAttribute(system, "size=\"") / 1048576.0;
    return a;
}

// A sample of a series: when (minutes since the start) and the value.
struct SoakSample {
    double minute = 0, value = 0;
};

// Growth in percent per hour of the samples taken at or after `fromMinute`: the slope of their
// least-squares line, against the line's value at the first of them. `ok` is false when fewer
// than 3 samples or less than a minute of them are left, or the level is not positive.
struct Growth {
    bool ok = false;
    double pctPerHour = 0, slopePerHour = 0, level = 0;
    int samples = 0;
};

inline Growth growthPerHour(const std::vector<SoakSample>& series, double fromMinute) {
    Growth g;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, x0 = -1, x1 = 0;
    for (const SoakSample& s : series) {
        if (s.minute < fromMinute) continue;
        const double x = s.minute / 60.0;
        if (x0 < 0) x0 = x;
        x1 = x;
        n += 1, sx += x, sy += s.value, sxx += x * x, sxy += x * s.value;
    }
    g.samples = int(n);
    const double d = n * sxx - sx * sx;
    if (n < 3 || (x1 - x0) * 60.0 < 1.0 || d <= 0) return g;
    g.slopePerHour = (n * sxy - sx * sy) / d;
    g.level = (sy - g.slopePerHour * sx) / n + g.slopePerHour * x0;
    if (g.level <= 0) return g;
    g.pctPerHour = 100.0 * g.slopePerHour / g.level;
    g.ok = true;
    return g;
}

}  // namespace benchsupport
