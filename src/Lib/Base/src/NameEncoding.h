#pragma once

// Percent-encoding, and the one encoder of the names that processes share (lock files, named
// semaphores, shared memory): every byte of a caller's name that is not a letter, a digit, '.',
// '_' or '-' becomes %XX, so that any name gives one safe file-name component and two different
// names never give the same one.

#include <cstddef>
#include <string>

namespace Ostrel {
namespace Base {

// Every byte for which keep(byte) is false becomes %XX (upper-case hexadecimal).
template <class Keep>
std::string percentEncode(const char* data, std::size_t size, Keep keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (keep(c)) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

inline std::string percentEncodeName(const char* data, std::size_t size) {
    return percentEncode(data, size, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

}  // namespace Base
}  // namespace Ostrel
