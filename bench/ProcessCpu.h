// CPU figures for benchmarks that charge work per picture on a machine that may be busy: user +
// system CPU time of another process (read from /proc), of this thread or process, and the load
// average to print beside a figure.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace benchsupport {

// User + system CPU of process `pid` in ms; 0 when it cannot be read.
inline double processCpuMs(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    // The command name may hold blanks: the fields after it start past its closing parenthesis.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < s.size()) {
        const size_t sp = s.find(' ', at);
        f.push_back(s.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    if (f.size() < 13) return 0;
    return (std::stod(f[11]) + std::stod(f[12])) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a clock of this process (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID).
inline double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The machine's load average as /proc/loadavg gives it ("1 min, 5 min, 15 min, ..."), empty
// when unreadable.
inline std::string loadAverage() {
    char text[128] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f)) text[0] = 0;
        std::fclose(f);
    }
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace benchsupport
