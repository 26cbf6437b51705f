// fuzz-libs: MediaDock
// Archives from the component web server are hostile input: whatever the bytes, unpacking must
// not crash and must write nothing outside the target folder.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "MediaDock/ZipInstall.h"

namespace fs = std::filesystem;

namespace {

// The target sits a few folders down, so that an entry climbing out of it by any number of
// "../" up to that depth still lands inside the watched tree.
const char* const kDepth = "/w/x/y/z";

// True when `path` is `dest` or lies under it.
bool inside(const fs::path& path, const fs::path& dest) {
    auto p = path.begin();
    for (auto d = dest.begin(); d != dest.end(); ++d, ++p)
        if (p == path.end() || *p != *d) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string base = [] {
        char tmpl[] = "/tmp/fuzz-zip-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        return std::string(made ? made : "/tmp");
    }();
    const std::string archive = base + "/in.zip";
    const std::string dest = base + kDepth + "/dest";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directories(dest, ec);
    Ostrel::MediaDock::ZipInstall::Limits limits;
    limits.maxTotalBytes = 1 << 20;
    limits.maxEntries = 256;
    Ostrel::MediaDock::ZipInstall::unpack(archive, dest, limits, {"deocder.zip.tmp"});
    // Nothing may have been written outside the target folder, at any depth: the whole tree
    // holds the archive, the folders down to the target and what is under the target; and
    // nothing under the target is a link that leads out of it.
    const fs::path destPath(dest);
    std::error_code walk;
    for (auto it = fs::recursive_directory_iterator(base, fs::directory_options::none, walk);
         !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
        const fs::path p = it->path();
        if (inside(p, destPath)) {
            if (it->is_symlink(ec)) abort();
            continue;
        }
        if (p == fs::path(archive)) continue;
        if (inside(destPath, p) && it->is_directory(ec) && !it->is_symlink(ec)) continue;  // a folder on the way down
        abort();
    }
    if (walk) abort();
    fs::remove_all(dest, ec);
    return 0;
}
