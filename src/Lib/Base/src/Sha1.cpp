/*
 * Computes a SHA-1 digest through OpenSSL's EVP interface, from memory or from a file, and prints
 * it as text. An object goes from reset() through update() or hashFile() calls to Final(), and
 * only then do getHash() and report() give a result. A failed update or file read sticks until
 * reset(), and Final() then refuses.
 */
#include "Base/Sha1.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace Ostrel {
namespace Base {

struct Sha1::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha1::Sha1() : m_impl(new Impl) {
    m_impl->ctx = EVP_MD_CTX_new();
    reset();
}

Sha1::~Sha1() {
    if (m_impl->ctx) EVP_MD_CTX_free(m_impl->ctx);
    delete m_impl;
}

void Sha1::reset() {
    m_final = false;
    std::memset(m_digest, 0, sizeof(m_digest));
    m_failed = !m_impl->ctx || EVP_DigestInit_ex(m_impl->ctx, EVP_sha1(), nullptr) != 1;
}

bool Sha1::update(const void* data, size_t length) {
    if (m_final || m_failed) return false;
    if (length == 0) return true;
    if (!data || EVP_DigestUpdate(m_impl->ctx, data, length) != 1) {
        m_failed = true;
        return false;
    }
    return true;
}

bool Sha1::hashFile(const char* path) {
    if (!path || m_final || m_failed) return false;
    FILE* f = std::fopen(path, "rb");
    // A path that can't be opened leaves the state untouched, so hashing can go on with other
    // data.
    if (!f) return false;
    static const size_t kChunk = 1 << 16;
    unsigned char* buffer = new (std::nothrow) unsigned char[kChunk];
    if (!buffer) {
        std::fclose(f);
        return false;
    }
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(buffer, 1, kChunk, f);
        if (n > 0 && !update(buffer, n)) {
            ok = false;
            break;
        }
        // A short read means the end of the file or an error, and ferror tells them apart. A file
        // of exactly 65536 bytes needs a second read, which returns 0.
        if (n < kChunk) {
            ok = !std::ferror(f);
            break;
        }
    }
    delete[] buffer;
    std::fclose(f);
    // Part of the file may already be in the digest, so the object takes no more data before
    // reset().
    if (!ok) m_failed = true;
    return ok;
}

bool Sha1::Final() {
    if (m_final) return true;
    if (m_failed) return false;
    unsigned len = 0;
    if (EVP_DigestFinal_ex(m_impl->ctx, m_digest, &len) != 1 || len != DigestSize) {
        m_failed = true;
        return false;
    }
    m_final = true;
    return true;
}

bool Sha1::getHash(unsigned char* digest) const {
    if (!m_final || !digest) return false;
    std::memcpy(digest, m_digest, DigestSize);
    return true;
}

std::string Sha1::report(int type) const {
    if (!m_final) return std::string();
    std::string out;
    // The longest piece is " 255", five bytes with its terminator.
    char part[8];
    for (int i = 0; i < DigestSize; ++i) {
        // The bytes 10 and 255 come out as "0a ff", as "10 255", or by default as "0aff".
        switch (type) {
        case ReportHex:
            std::snprintf(part, sizeof(part), i ? " %02x" : "%02x", m_digest[i]);
            break;
        case ReportDigit:
            std::snprintf(part, sizeof(part), i ? " %u" : "%u", unsigned(m_digest[i]));
            break;
        default:
            std::snprintf(part, sizeof(part), "%02x", m_digest[i]);
            break;
        }
        out += part;
    }
    return out;
}

bool Sha1::report(char* buffer, size_t size, int type) const {
    if (!buffer || size == 0) return false;
    buffer[0] = 0;
    if (!m_final) return false;
    const std::string text = report(type);
    if (text.size() + 1 > size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

std::string Sha1::hexOf(const void* data, size_t length) {
    Sha1 sha;
    if (!sha.update(data, length) || !sha.Final()) return std::string();
    return sha.report(ReportHexShort);
}

std::string Sha1::hexOfFile(const char* path) {
    Sha1 sha;
    if (!sha.hashFile(path) || !sha.Final()) return std::string();
    return sha.report(ReportHexShort);
}

}  // namespace Base
}  // namespace Ostrel
