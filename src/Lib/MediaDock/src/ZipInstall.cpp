/*
 * Unpacks a zip archive into an existing folder under strict limits, and computes and compares
 * SHA-1 digests of files. unpack goes through the archive twice: the first pass checks the name,
 * type and declared size of each entry, and the second writes the files while counting the bytes
 * that really come out. Problems come back as a failed result with a text instead of an exception.
 * The digest functions work apart from unpacking, and share the rule that an empty digest stands
 * for failure.
 */
#include "MediaDock/ZipInstall.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

namespace Ostrel {
namespace MediaDock {

namespace {

// Values from the zip and Unix formats: the high byte of an entry's version field names the system
// that made it, and for Unix the upper 16 bits of the external attributes hold the file mode. A
// link with mode 0120777 gives 0120000 after the mask.
constexpr unsigned long kMadeByUnix = 3;
constexpr unsigned long kFileTypeMask = 0170000;
constexpr unsigned long kSymlinkType = 0120000;

// Keeps empty parts, so "a//b" gives "a", "" and "b", which lets isSafeEntryName refuse it. The
// result has at least one part, so front() and back() are valid even for an empty name.
std::vector<std::string> splitParts(const std::string& name) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : name) {
        if (c == '/') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    parts.push_back(cur);
    return parts;
}

// Creates `dir` (one part) inside the folder `base` unless it is already a real folder.
bool ensureFolder(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder is refused and nothing is
    // written through it.
    if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    return ::mkdir(path.c_str(), 0755) == 0;
}

struct UnzCloser {
    void operator()(void* z) const {
        if (z != nullptr) unzClose(z);
    }
};

struct EntryInfo {
    std::string name;
    bool folder = false;
    uint64_t size = 0;
};

ZipInstall::Result failed(const std::string& text) {
    ZipInstall::Result r;
    r.ok = false;
    r.text = text;
    return r;
}

// Reads the current entry's header and checks it; fills `info` or returns an error text.
std::string readEntry(unzFile z, const ZipInstall::Limits& limits,
                      const std::vector<std::string>& reserved, EntryInfo& info) {
    unz_file_info64 fi;
    std::memset(&fi, 0, sizeof(fi));
    if (unzGetCurrentFileInfo64(z, &fi, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return "cannot read an entry header";
    }
    if (fi.size_filename == 0) return "an entry has an empty name";
    if (fi.size_filename > limits.maxNameLength) return "an entry name is too long";
    std::string name(fi.size_filename, '\0');
    // The buffer has exactly the length of the name, so minizip adds no terminator of its own; the
    // string already has one.
    if (unzGetCurrentFileInfo64(z, &fi, &name[0], name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
        return "cannot read an entry name";
    }
    // A name such as "a", NUL, "b" has size 3 but strlen 1. C file calls would see only the part
    // before the NUL, not the name that was checked.
    if (std::strlen(name.c_str()) != name.size()) return "an entry name contains a NUL byte";
    const bool folder = name.back() == '/';
    // Only one trailing slash is removed: "a/b/" becomes "a/b", while "a//" becomes "a/" and is
    // refused for its empty last part.
    const std::string path = folder ? name.substr(0, name.size() - 1) : name;
    if (!ZipInstall::isSafeEntryName(path)) return "unsafe entry name \"" + name + "\"";
    if ((fi.version >> 8) == kMadeByUnix && ((fi.external_fa >> 16) & kFileTypeMask) == kSymlinkType) {
        return "entry \"" + name + "\" is a symbolic link";
    }
    if (fi.flag & 1u) return "entry \"" + name + "\" is encrypted";
    // Only the first part counts: with "meta" reserved, "meta/x" is refused and "x/meta" is
    // accepted.
    const std::string top = splitParts(path).front();
    for (const auto& r : reserved) {
        if (top == r) return "entry \"" + name + "\" takes a reserved name";
    }
    info.name = path;
    info.folder = folder;
    info.size = fi.uncompressed_size;
    return std::string();
}

}  // namespace

// Accepts a single path component of 1 to 128 characters from a short list, so it is stricter than
// the entry check below, which allows slashes and spaces.
bool ZipInstall::isSafeName(const std::string& name) {
    if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '-')) {
            return false;
        }
    }
    return true;
}

bool ZipInstall::isSafeEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    for (char c : name) {
        // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative
        // there, count as below 0x20, and be refused.
        if (c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    for (const auto& part : splitParts(name)) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

// On failure, files and folders already written by the second pass stay in destDir, so the caller
// has to treat its content as incomplete unless ok is true.
ZipInstall::Result ZipInstall::unpack(const std::string& archive, const std::string& destDir,
                                      const Limits& limits, const std::vector<std::string>& reserved) {
    try {
        struct stat st;
        if (::lstat(destDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return failed("the target folder does not exist");
        }
        struct stat ast;
        if (::stat(archive.c_str(), &ast) != 0 || !S_ISREG(ast.st_mode)) return failed("not a zip archive");
        std::unique_ptr<void, UnzCloser> z(unzOpen64(archive.c_str()));
        if (!z) return failed("not a zip archive");
        // The most that may be written: the absolute cap, and the ratio to the archive's size.
        uint64_t maxBytes = limits.maxTotalBytes;
        if (limits.maxRatio != 0) {
            const uint64_t archiveBytes = static_cast<uint64_t>(ast.st_size);
            // Comparing by division keeps the product from overflowing. With a cap of 1000, a
            // ratio of 10 and a floor of 200, a 50-byte archive may unpack to 500 bytes, a 5-byte
            // one to 200, and a 150-byte one to 1000.
            uint64_t byRatio =
                archiveBytes > maxBytes / limits.maxRatio ? maxBytes : archiveBytes * limits.maxRatio;
            if (byRatio < limits.ratioFloorBytes) byRatio = limits.ratioFloorBytes;
            if (byRatio < maxBytes) maxBytes = byRatio;
        }
        unz_global_info64 gi;
        if (unzGetGlobalInfo64(z.get(), &gi) != UNZ_OK) return failed("cannot read the archive directory");
        if (gi.number_entry > limits.maxEntries) return failed("too many entries");

        // First pass: check every entry before anything is written.
        std::vector<EntryInfo> entries;
        uint64_t declared = 0;
        int rc = unzGoToFirstFile(z.get());
        for (uint64_t i = 0; i < gi.number_entry; ++i) {
            if (rc != UNZ_OK) return failed("cannot read the archive directory");
            EntryInfo info;
            std::string err = readEntry(z.get(), limits, reserved, info);
            if (!err.empty()) return failed(err);
            // declared never exceeds maxBytes, so the subtraction cannot wrap, as a sum of two
            // large sizes could. With 200 allowed and 150 declared, an entry of 60 is refused.
            if (info.size > maxBytes - declared) return failed("the archive unpacks to too many bytes");
            declared += info.size;
            entries.push_back(info);
            rc = unzGoToNextFile(z.get());
        }
        if (rc != UNZ_END_OF_LIST_OF_FILE && gi.number_entry != 0) {
            return failed("the archive lists more entries than its directory says");
        }

        // Second pass: write them.
        Result result;
        std::vector<char> buf(64 * 1024);
        rc = unzGoToFirstFile(z.get());
        // The archive cursor moves in step with this list, which was filled in the same order;
        // skipping an entry without advancing the cursor would write one entry's data under
        // another's name.
        for (const auto& e : entries) {
            if (rc != UNZ_OK) return failed("cannot read the archive directory");
            auto parts = splitParts(e.name);
            std::string path = destDir;
            // For "a/b.txt" only "a" is a folder; for the folder entry "a/b" both parts are.
            const size_t folders = e.folder ? parts.size() : parts.size() - 1;
            for (size_t k = 0; k < folders; ++k) {
                path += "/" + parts[k];
                if (!ensureFolder(path)) return failed("cannot create the folder for \"" + e.name + "\"");
            }
            if (!e.folder) {
                path += "/" + parts.back();
                if (unzOpenCurrentFile(z.get()) != UNZ_OK) {
                    return failed("cannot read entry \"" + e.name + "\"");
                }
                // O_EXCL makes an existing file an error, so nothing is overwritten and a second
                // entry with the same name fails.
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (fd < 0) {
                    unzCloseCurrentFile(z.get());
                    return failed("cannot create \"" + e.name + "\": " + std::strerror(errno));
                }
                uint64_t written = 0;
                std::string err;
                for (;;) {
                    int n = unzReadCurrentFile(z.get(), buf.data(), static_cast<unsigned>(buf.size()));
                    if (n < 0) {
                        err = "entry \"" + e.name + "\" is damaged";
                        break;
                    }
                    if (n == 0) break;
                    written += static_cast<uint64_t>(n);
                    // The declared size is only a claim, so the real output is counted, and
                    // checked before the chunk is written.
                    if (written > e.size || result.bytes + written > maxBytes) {
                        err = "entry \"" + e.name + "\" is larger than it says";
                        break;
                    }
                    ssize_t done = 0;
                    // write may accept fewer bytes than asked, so the rest is sent again from
                    // where it stopped.
                    while (done < n) {
                        ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n - done));
                        if (w < 0) {
                            if (errno == EINTR) continue;
                            err = "cannot write \"" + e.name + "\": " + std::strerror(errno);
                            break;
                        }
                        done += w;
                    }
                    if (!err.empty()) break;
                }
                // close can report a delayed write error. Here and below, an earlier error is
                // kept, because it names the first cause.
                if (::close(fd) != 0 && err.empty()) err = "cannot write \"" + e.name + "\"";
                int closeRc = unzCloseCurrentFile(z.get());  // checks the CRC of a fully read entry
                if (err.empty() && closeRc != UNZ_OK) err = "entry \"" + e.name + "\" fails its CRC check";
                if (err.empty() && written != e.size) err = "entry \"" + e.name + "\" is shorter than it says";
                if (!err.empty()) return failed(err);
                result.bytes += written;
                ++result.files;
            }
            rc = unzGoToNextFile(z.get());
        }
        result.ok = true;
        return result;
    } catch (const std::exception& ex) {
        return failed(ex.what());
    }
}

// Returns 40 lowercase hex digits, or an empty string if the file cannot be read to its end or
// hashing fails.
std::string ZipInstall::sha1Hex(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
    char buf[64 * 1024];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        ok = EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, md, &len) == 1;
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    if (!ok) return std::string();
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

// Compares two hex digests, ignoring letter case and surrounding white space, so " ABCD" with a
// line end equals "abcd".
bool ZipInstall::sameDigest(const std::string& a, const std::string& b) {
    auto trim = [](const std::string& s) {
        size_t b0 = s.find_first_not_of(" \t\r\n");
        if (b0 == std::string::npos) return std::string();
        size_t e0 = s.find_last_not_of(" \t\r\n");
        return s.substr(b0, e0 - b0 + 1);
    };
    std::string x = trim(a), y = trim(b);
    // Two empty digests do not match, so a failed sha1Hex cannot pass as equal to a missing
    // expected value.
    if (x.empty() || x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        // Checking one side is enough, since the other must hold the same characters apart from
        // case.
        if (!std::isxdigit(static_cast<unsigned char>(x[i]))) return false;
        if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace MediaDock
}  // namespace Ostrel
