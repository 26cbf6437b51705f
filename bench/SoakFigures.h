// Process figures for the soak modes of the benchmarks: resident size, heap in use, threads,
// descriptors and child processes of this process, a wait until they have settled, and the
// growth per hour of a series of samples by a least-squares line.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

inline int countEntries(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Child processes of this process (the playback worker, when one runs): the sum over the
// threads of their /proc children lists.
inline int childProcesses() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
            std::string pid;
            while (in >> pid) ++n;
        }
        closedir(d);
    }
    return n;
}

inline ProcessFigures processFigures() {
    ProcessFigures f;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") status >> f.rssMb, f.rssMb /= 1024.0;
        else if (key == "VmHWM:") status >> f.hwmMb, f.hwmMb /= 1024.0;
        else if (key == "Threads:") status >> f.threads;
        status.ignore(1 << 20, '\n');
    }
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

inline double xmlAttribute(const std::string& xml, size_t at, const char* name) {
    const std::string key = std::string(name) + "=\"";
    const size_t from = xml.find(key, at);
    const size_t close = xml.find('>', at);
    if (from == std::string::npos || from > close) return 0;
    return std::atof(xml.c_str() + from + key.size());
}

inline ArenaFigures arenaFigures() {
    ArenaFigures a;
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    if (!out) return a;
    malloc_info(0, out);
    std::fclose(out);
    const std::string xml(buffer, size);
    std::free(buffer);
    // Each arena is a <heap nr=...> element; the totals of all of them follow the last one.
    for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++a.arenas;
    const size_t totals = xml.rfind("</heap>");
    if (totals == std::string::npos) return a;
    for (const char* type : {"<total type=\"fast\"", "<total type=\"rest\""}) {
        const size_t at = xml.find(type, totals);
        if (at != std::string::npos) a.freeMb += xmlAttribute(xml, at, "size") / 1048576.0;
    }
    const size_t system = xml.find("<system type=\"current\"", totals);
    if (system != std::string::npos) a.systemMb = xmlAttribute(xml, system, "size") / 1048576.0;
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
