#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MediaDock/MediaDockExport.h"

namespace Ostrel {
namespace MediaDock {

// Unpacks a zip archive that came from a peer into one folder, safely: every entry must land
// under that folder (no absolute names, no "..", no empty parts, no backslashes), symbolic links
// and encrypted entries are refused, and the number of entries and the bytes written are capped,
// both absolutely and by a ratio to the archive's own size (a small archive that unpacks to
// a great deal is a bomb, not a component).
// Any bad entry fails the whole archive; the caller unpacks into a staging folder and throws it
// away on failure.
class MEDIADOCK_API ZipInstall {
public:
    struct Limits {
        uint64_t maxTotalBytes = 1024ull * 1024 * 1024;  // bytes written, all entries together
        // Bytes written at most per byte of archive; 0: no ratio cap. Libraries and data
        // files compress some 2 to 10 times; deflate reaches about 1000 on a run of zeros.
        // Whatever the ratio, an archive may unpack to ratioFloorBytes (small archives of
        // very regular files stay installable).
        uint32_t maxRatio = 100;
        uint64_t ratioFloorBytes = 1024 * 1024;
        uint32_t maxEntries = 20000;
        uint32_t maxNameLength = 1024;
    };

    struct Result {
        bool ok = false;
        std::string text;     // what went wrong, empty on success
        uint32_t files = 0;   // regular files written
        uint64_t bytes = 0;   // bytes written
    };

    // Unpacks `archive` into the existing folder `destDir`. `reservedNames` are top-level names
    // that no entry may take (the installer's own files).
    static Result unpack(const std::string& archive, const std::string& destDir, const Limits& limits,
                         const std::vector<std::string>& reservedNames = std::vector<std::string>());

    // True when `name` is a relative entry path whose parts are all ordinary names.
    static bool isSafeEntryName(const std::string& name);

    // True when `name` is one safe path part: letters, digits, '.', '_', '+', '-', not "." or
    // "..", at most 128 characters.
    static bool isSafeName(const std::string& name);

    // The SHA-1 of a file as 40 lowercase hex digits; empty when the file cannot be read.
    static std::string sha1Hex(const std::string& path);

    // True when two hex digests are the same, ignoring letter case and surrounding blanks.
    static bool sameDigest(const std::string& a, const std::string& b);
};

}  // namespace MediaDock
}  // namespace Ostrel
