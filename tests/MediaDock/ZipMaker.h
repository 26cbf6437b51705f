#pragma once

// Builds real zip archives at run time with minizip's zip API, including the bad ones a hostile
// server could send (names with "..", absolute names, symbolic-link entries).

#include <minizip/zip.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ziptest {

struct Entry {
    std::string name;
    std::string data;
    bool symlink = false;  // stored with the Unix symbolic-link mode; data is the target
};

// Writes the archive to `path`; returns false on any minizip failure.
inline bool writeZip(const std::string& path, const std::vector<Entry>& entries) {
    zipFile z = zipOpen64(path.c_str(), 0);
    if (z == nullptr) return false;
    bool ok = true;
    for (const auto& e : entries) {
        zip_fileinfo fi = {};
        fi.external_fa = e.symlink ? (0120777ul << 16) : (0100644ul << 16);
        const unsigned long madeBy = (3ul << 8) | 20;  // Unix, zip 2.0
        if (zipOpenNewFileInZip4_64(z, e.name.c_str(), &fi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                    Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, 0, 0) != ZIP_OK) {
            ok = false;
            break;
        }
        if (!e.data.empty() &&
            zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK) {
            ok = false;
        }
        if (zipCloseFileInZip(z) != ZIP_OK) ok = false;
        if (!ok) break;
    }
    if (zipClose(z, nullptr) != ZIP_OK) ok = false;
    return ok;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The archive's bytes (built in a temporary file under `dir`).
inline std::string makeZip(const std::string& dir, const std::vector<Entry>& entries) {
    std::string path = dir + "/make-" + std::to_string(::getpid()) + ".zip";
    if (!writeZip(path, entries)) return std::string();
    std::string bytes = readFile(path);
    std::remove(path.c_str());
    return bytes;
}

}  // namespace ziptest
