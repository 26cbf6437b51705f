#pragma once

// What the in-process worker links of one process (LocalLink, labelled "playworker-local-<pid>-<n>")
// have in /dev/shm, and which of them the process maps. A name of a link there is memory that stays
// taken after the process is gone; the suites look for those of their own processes only.

#include <dirent.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Base/ShareMEMBuffer.h"

namespace locallinknames {

// The label a link of pid starts with, and the file name in /dev/shm it would have if it had one.
inline std::string labelPrefix(pid_t pid) { return "playworker-local-" + std::to_string(pid) + "-"; }
inline std::string filePrefix(pid_t pid) {
    return Ostrel::Base::ShareMEMBuffer::systemName(labelPrefix(pid).c_str()).substr(1);
}

// The names of pid's links in /dev/shm.
inline std::vector<std::string> inDevShm(pid_t pid) {
    const std::string prefix = filePrefix(pid);
    std::vector<std::string> found;
    if (DIR* d = ::opendir("/dev/shm")) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) found.push_back(e->d_name);
        ::closedir(d);
    }
    return found;
}

// Removes what a fault left of pid's links (never another process's names).
inline void removeLeftNames(pid_t pid) {
    for (const std::string& name : inDevShm(pid)) ::shm_unlink(("/" + name).c_str());
}

// The numbers n of pid's links that pid maps (named or not: /proc/<pid>/maps shows the label).
inline std::set<int> mapped(pid_t pid) {
    const std::string label = labelPrefix(pid);
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<int> found;
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find(label);
        if (at != std::string::npos) found.insert(std::atoi(line.c_str() + at + label.size()));
    }
    return found;
}

}  // namespace locallinknames
