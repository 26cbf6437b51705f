#pragma once

// SHA-1 digests of byte blocks and files.
//
//   Sha1 sha;
//   if (sha.hashFile(path)) { sha.Final(); std::string text = sha.report(); }
//
// Text forms (report types): ReportHex "a9 99 3e ..." (bytes separated by spaces),
// ReportDigit "169 153 62 ..." (decimal bytes), ReportHexShort "a9993e..." (40 lowercase hex
// characters, the form platform records carry).

#include <cstddef>
#include <cstdint>
#include <string>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

class BASE_API Sha1 {
public:
    enum ReportType { ReportHex = 0, ReportDigit = 1, ReportHexShort = 2 };
    enum { DigestSize = 20 };

    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    // Starts a new digest.
    void reset();
    // Adds bytes; false once the digest was finalised (reset first) or on a library failure.
    bool update(const void* data, size_t length);
    // Adds a file's bytes; false when it cannot be read whole (the digest is then unusable
    // until reset).
    bool hashFile(const char* path);
    // Completes the digest; later calls do nothing. False on a library failure.
    bool Final();
    bool isFinal() const { return m_final; }

    // The digest as text; empty before Final.
    std::string report(int type = ReportHexShort) const;
    // Writes the text into a buffer (always terminated); false when it does not fit or
    // before Final.
    bool report(char* buffer, size_t size, int type = ReportHexShort) const;
    // The 20 digest bytes; false before Final.
    bool getHash(unsigned char* digest) const;

    // One-call forms: the 40-character hex text of a block or a file (empty on failure).
    static std::string hexOf(const void* data, size_t length);
    static std::string hexOfFile(const char* path);

private:
    struct Impl;
    Impl* m_impl;
    bool m_final = false;
    bool m_failed = false;
    unsigned char m_digest[DigestSize] = {};
};

}  // namespace Base
}  // namespace Ostrel
