/*
 * Allocates BSTRs and converts between UTF-8 and UTF-16. A BSTR points just past a 32-bit byte
 * count and ends in a zero unit, so the length functions read the prefix and SysFreeString steps
 * back to the start of the block. Malformed input to the converters becomes U+FFFD and does not
 * make them fail.
 */
#include <cstdlib>
#include <cstring>

#include "COM/BSTR.h"

namespace Ostrel {
namespace COM {

namespace {

// The largest BSTR in code units: its byte length must fit the 32-bit prefix with room.
constexpr uint32_t kMaxUnits = 0x3FFFFFF0u;

// Valid only for a non-null pointer made by SysAllocStringLen; callers test for null first.
uint32_t* prefixOf(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

}  // namespace

// A null text gives a zero-filled string of the given length. For two units the block takes 4 + 4
// + 2 = 10 bytes and the prefix holds 4, as the terminator is not counted.
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
    if (length > kMaxUnits) return nullptr;
    size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
    void* block = std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR));
    if (!block) return nullptr;
    *static_cast<uint32_t*>(block) = static_cast<uint32_t>(bytes);
    BSTR result = reinterpret_cast<BSTR>(static_cast<uint32_t*>(block) + 1);
    if (text) {
        std::memcpy(result, text, bytes);
    } else {
        std::memset(result, 0, bytes);
    }
    result[length] = 0;
    return result;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    // The scan stops at most one unit past the limit, a length that SysAllocStringLen then refuses
    // with null.
    uint32_t length = 0;
    while (text[length] != 0 && length <= kMaxUnits) ++length;
    return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
    if (text) std::free(prefixOf(text));
}

// Taken from the prefix, so zero units inside the string count too.
uint32_t SysStringLen(BSTR text) { return text ? *prefixOf(text) / sizeof(OLECHAR) : 0; }

uint32_t SysStringByteLen(BSTR text) { return text ? *prefixOf(text) : 0; }

std::u16string utf8ToUtf16(const char* text, size_t length) {
    std::u16string out;
    // Enough for the whole result, since no sequence yields more units than it has bytes.
    out.reserve(length);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        unsigned c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char16_t>(c));
            ++i;
            continue;
        }
        int extra;
        uint32_t cp;
        uint32_t minimum;
        // C0 and C1 could only start overlong forms, so they fall through to the U+FFFD branch, as
        // do stray continuation bytes and F5 and above.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1; cp = c & 0x1F; minimum = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2; cp = c & 0x0F; minimum = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3; cp = c & 0x07; minimum = 0x10000;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Take the continuation bytes that are there; a sequence cut short is one U+FFFD
        // and the byte that broke it starts afresh.
        int got = 0;
        while (got < extra && i + 1 + got < length && (s[i + 1 + got] & 0xC0) == 0x80) {
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (s[i + 1 + got] & 0x3F);
            ++got;
        }
        if (got < extra) {
            out.push_back(0xFFFD);
            i += 1 + got;
            continue;
        }
        i += 1 + extra;
        // The minimum catches overlong forms: E0 80 80 decodes to 0, below 0x800, and becomes one
        // U+FFFD.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
        } else if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and gives D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16ToUtf8(const OLECHAR* text, size_t length) {
    std::string out;
    // Only a starting size; a unit can need up to three bytes.
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // A surrogate without its partner becomes U+FFFD below.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

BSTR bstrFromUtf8(const char* text, size_t length) {
    std::u16string wide = utf8ToUtf16(text, length);
    // Checked before the cast, which could otherwise cut a huge size down to a small one.
    if (wide.size() > kMaxUnits) return nullptr;
    return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

std::string bstrToUtf8(BSTR text) { return text ? utf16ToUtf8(text, SysStringLen(text)) : std::string(); }

}  // namespace COM
}  // namespace Ostrel
