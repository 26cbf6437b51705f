#pragma once

// BSTR: a length-prefixed UTF-16 string. The pointer addresses the first code unit; the four
// bytes before it hold the length in bytes (without the terminating zero), and a zero code
// unit follows the text, so a BSTR also reads as a terminated string. A null BSTR is the
// empty string everywhere.
//
// Ownership follows the usual rule: whoever receives a BSTR as a result owns it and frees it
// with SysFreeString; a BSTR passed as an argument stays the caller's.

#include <cstdint>
#include <string>

#include "COM/COMExport.h"

namespace Ostrel {
namespace COM {

typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;

// A new BSTR of length code units copied from text (text may be null: the units are zero).
// Null when the length is too large or memory runs out.
COM_API BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
// A new BSTR from a zero-terminated text (null text -> null).
COM_API BSTR SysAllocString(const OLECHAR* text);
COM_API void SysFreeString(BSTR text);
// Length in code units / in bytes; 0 for null.
COM_API uint32_t SysStringLen(BSTR text);
COM_API uint32_t SysStringByteLen(BSTR text);

// UTF-8 -> UTF-16. Bytes that are not well-formed UTF-8 (cut sequences, overlong forms,
// surrogates, values above U+10FFFF) become U+FFFD each.
COM_API std::u16string utf8ToUtf16(const char* text, size_t length);
inline std::u16string utf8ToUtf16(const std::string& text) { return utf8ToUtf16(text.data(), text.size()); }
// UTF-16 -> UTF-8. An unpaired surrogate becomes U+FFFD.
COM_API std::string utf16ToUtf8(const OLECHAR* text, size_t length);

// A new BSTR holding the UTF-8 text (null when memory runs out).
COM_API BSTR bstrFromUtf8(const char* text, size_t length);
inline BSTR bstrFromUtf8(const std::string& text) { return bstrFromUtf8(text.data(), text.size()); }
// The UTF-8 text of a BSTR (null -> "").
COM_API std::string bstrToUtf8(BSTR text);

// Owns one BSTR; frees it when it goes.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const std::string& utf8) : m_text(bstrFromUtf8(utf8)) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    Bstr(Bstr&& other) noexcept : m_text(other.m_text) { other.m_text = nullptr; }
    Bstr& operator=(Bstr&& other) noexcept {
        if (this != &other) { SysFreeString(m_text); m_text = other.m_text; other.m_text = nullptr; }
        return *this;
    }
    BSTR get() const { return m_text; }
    // Gives the BSTR up to the caller.
    BSTR release() { BSTR t = m_text; m_text = nullptr; return t; }
    // Frees the held BSTR and returns the address for an out-parameter.
    BSTR* out() { SysFreeString(m_text); m_text = nullptr; return &m_text; }
    std::string utf8() const { return bstrToUtf8(m_text); }
    uint32_t length() const { return SysStringLen(m_text); }

private:
    BSTR m_text = nullptr;
};

}  // namespace COM
}  // namespace Ostrel
