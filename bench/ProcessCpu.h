// User + system CPU time of another process, read from /proc, for benchmarks that charge a worker
// process's work per picture.
#pragma once

#include <sys/types.h>
#include <unistd.h>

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

}  // namespace benchsupport
