#include "Base/StringUtil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Ostrel {
namespace Base {

size_t utf8Prefix(const char* text, size_t length, size_t maxBytes) {
    if (!text) return 0;
    if (length <= maxBytes) return length;
    if (maxBytes == 0) return 0;
    // Look only at the bytes kept: find the lead byte of the last character and check
    // that its whole sequence lies inside the kept bytes.
    const auto* u = reinterpret_cast<const unsigned char*>(text);
    size_t j = maxBytes - 1;
    int back = 0;
    while (j > 0 && back < 3 && (u[j] & 0xC0) == 0x80) {
        --j;
        ++back;
    }
    const unsigned char c = u[j];
    size_t seq;
    if (c < 0x80)
        seq = 1;
    else if ((c & 0xE0) == 0xC0)
        seq = 2;
    else if ((c & 0xF0) == 0xE0)
        seq = 3;
    else if ((c & 0xF8) == 0xF0)
        seq = 4;
    else
        return maxBytes;  // not UTF-8 here: cut where asked
    if (seq == 1) return maxBytes;
    return j + seq > maxBytes ? j : maxBytes;
}

int snprintf_x(char* buffer, int size, const char* format, ...) {
    if (!buffer || size <= 0) return -1;
    if (!format) {
        buffer[0] = 0;
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int full = std::vsnprintf(buffer, size_t(size), format, args);
    va_end(args);
    if (full < 0) {
        buffer[0] = 0;
        return -1;
    }
    if (full < size) return full;
    // Cut: the text holds size - 1 bytes; step back to a character boundary.
    const size_t keep = utf8Prefix(buffer, size_t(full), size_t(size - 1));
    buffer[keep] = 0;
    return int(keep);
}

unsigned strncpy(char* field, unsigned fieldSize, const char* text, unsigned textLength) {
    if (!field || fieldSize == 0) return 0;
    size_t n = 0;
    if (text) {
        const void* zero = std::memchr(text, 0, textLength);
        n = zero ? size_t(static_cast<const char*>(zero) - text) : textLength;
        n = utf8Prefix(text, n, fieldSize - 1);
        std::memmove(field, text, n);
    }
    std::memset(field + n, 0, fieldSize - n);
    return unsigned(n);
}

}  // namespace Base
}  // namespace Ostrel
