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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string base = [] {
        char tmpl[] = "/tmp/fuzz-zip-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        return std::string(made ? made : "/tmp");
    }();
    const std::string archive = base + "/in.zip";
    const std::string dest = base + "/dest";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directory(dest, ec);
    Ostrel::MediaDock::ZipInstall::Limits limits;
    limits.maxTotalBytes = 1 << 20;
    limits.maxEntries = 256;
    Ostrel::MediaDock::ZipInstall::unpack(archive, dest, limits, {"deocder.zip.tmp"});
    // Only the archive and the target folder may exist beside each other.
    for (const auto& e : fs::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        if (name != "in.zip" && name != "dest") abort();
    }
    fs::remove_all(dest, ec);
    return 0;
}
