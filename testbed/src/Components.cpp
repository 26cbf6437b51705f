/*
 * Packs the regular files of one folder into a zip archive held in memory, and computes the SHA-1
 * of a byte string as hex text. The archive is written through a temporary file, which is read
 * back only after it has been closed. On failure zipFolder returns false with an optional error
 * text and leaves zipBytes untouched.
 */
#include "testbed/Components.h"

#include <minizip/zip.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace testbed {

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

}  // namespace

bool zipFolder(const std::string& folder, std::string& zipBytes, std::string* error) {
    std::vector<fs::path> files;
    std::error_code ec;
    // Subfolders are not entered, and the order of the entries is unspecified.
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    if (ec || files.empty()) return fail(error, "no file in " + folder);

    char tmpl[] = "/tmp/testbed-component-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return fail(error, "no temporary file");
    ::close(fd);
    // mkstemp has reserved a unique name; zipOpen64 with 0 then writes that file anew.
    const std::string path = tmpl;
    zipFile z = zipOpen64(path.c_str(), 0);
    if (!z) {
        std::remove(path.c_str());
        return fail(error, "zipOpen failed");
    }
    bool ok = true;
    for (const fs::path& f : files) {
        const std::string data = readFile(f);
        zip_fileinfo fi = {};
        // The Unix mode sits in the upper 16 bits: a regular file, rw-r--r--.
        fi.external_fa = 0100644ul << 16;
        const unsigned long madeBy = (3ul << 8) | 20;  // Unix, zip 2.0
        ok = zipOpenNewFileInZip4_64(z, f.filename().c_str(), &fi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                     nullptr, 0, madeBy, 0, 0) == ZIP_OK;
        if (ok && !data.empty())
            ok = zipWriteInFileInZip(z, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
        if (zipCloseFileInZip(z) != ZIP_OK) ok = false;
        if (!ok) break;
    }
    // Closing writes the central directory, so the file is a complete archive only after this.
    if (zipClose(z, nullptr) != ZIP_OK) ok = false;
    if (ok) zipBytes = readFile(path);
    std::remove(path.c_str());
    return ok ? true : fail(error, "writing the archive failed");
}

std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: 0x3a gives "3a".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace testbed
