/*
 * Manages the values held in a VARIANT: clearing, copying, converting between types, and naming
 * the types. A VARIANT owns its string or its reference to an object, so VariantCopy and
 * VariantChangeType first build a complete result in a local variable, then clear the destination
 * and move the bytes over. Conversions pass through toInteger, toReal, toBool and toText, with
 * text read as a number by parseNumber. The type names at the end are the ones the registry stores
 * in its files.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "COM/Interfaces.h"
#include "COM/TypeDesc.h"
#include "COM/Variant.h"

namespace Ostrel {
namespace COM {

// Drops whatever was there without freeing it, so it is meant for memory that holds no live value;
// use VariantClear for the rest.
void VariantInit(VARIANT* value) {
    if (!value) return;
    std::memset(value, 0, sizeof(VARIANT));
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
    if (!value) return E_POINTER;
    // Only strings and object pointers own something outside the VARIANT; the other types are
    // simply overwritten.
    if (value->vt == VT_BSTR) {
        SysFreeString(value->bstrVal);
    } else if (value->vt == VT_DISPATCH && value->pdispVal) {
        value->pdispVal->Release();
    }
    // Leaves VT_EMPTY behind, so clearing the same value again frees nothing twice.
    VariantInit(value);
    return S_OK;
}

namespace {

// These are the types a value may have here. VT_VOID has a name in kTypeNames but is not among
// them.
bool knownType(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I4: case VT_I8: case VT_R8: case VT_BOOL: case VT_BSTR: case VT_DISPATCH:
        return true;
    default:
        return false;
    }
}

// A copy of source into an uninitialised destination.
HRESULT copyInto(VARIANT* destination, const VARIANT& source) {
    // Done first so that the destination is a valid empty value even when the copy fails.
    VariantInit(destination);
    if (!knownType(source.vt)) return DISP_E_BADVARTYPE;
    if (source.vt == VT_BSTR) {
        BSTR copy = nullptr;
        if (source.bstrVal) {
            // The length comes from the string itself, so zero characters inside it are copied
            // too. A null string stays null and keeps the type VT_BSTR.
            copy = SysAllocStringLen(source.bstrVal, SysStringLen(source.bstrVal));
            if (!copy) return E_OUTOFMEMORY;
        }
        destination->vt = VT_BSTR;
        destination->bstrVal = copy;
        return S_OK;
    }
    std::memcpy(destination, &source, sizeof(VARIANT));
    // The byte copy shares the object pointer, so the copy takes a reference of its own, which its
    // VariantClear later releases.
    if (source.vt == VT_DISPATCH && source.pdispVal) source.pdispVal->AddRef();
    return S_OK;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

enum class NumberKind { None, Integer, Real };

// Classifies a decimal number: [+-]digits, or [+-]digits[.digits][e[+-]digits] with at least
// one mantissa digit. Nothing else (no "inf", no hexadecimal) is a number.
NumberKind classify(const std::string& t) {
    size_t i = 0, n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    // Counts digits on both sides of the point, so "5." and ".5" are numbers while "." and "+" are
    // not.
    size_t digits = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') { ++i; ++digits; }
    bool real = false;
    if (i < n && t[i] == '.') {
        real = true;
        ++i;
        while (i < n && t[i] >= '0' && t[i] <= '9') { ++i; ++digits; }
    }
    if (digits == 0) return NumberKind::None;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        real = true;
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < n && t[i] >= '0' && t[i] <= '9') { ++i; ++expDigits; }
        // An exponent mark needs digits: "1e" and "1e+" are not numbers.
        if (expDigits == 0) return NumberKind::None;
    }
    // Anything left over makes the text no number, as in "12 3" or "5kg".
    if (i != n) return NumberKind::None;
    return real ? NumberKind::Real : NumberKind::Integer;
}

// A text read as a number: an exact integer when it is one that fits 64 bits, else a real.
struct Number {
    bool isInteger;
    int64_t integer;
    double real;
};

HRESULT parseNumber(BSTR text, Number& number) {
    std::string t = trimmed(bstrToUtf8(text));
    NumberKind kind = classify(t);
    // Empty and blank texts end here as well, so an empty string does not convert to 0, although
    // VT_EMPTY does.
    if (kind == NumberKind::None) return DISP_E_TYPEMISMATCH;
    const char* begin = t.data();
    const char* end = t.data() + t.size();
    // std::from_chars accepts a minus sign but no plus. classify has already ruled out an empty
    // text and a second sign.
    if (*begin == '+') ++begin;
    if (kind == NumberKind::Integer) {
        // An integer too large for 64 bits falls through and is read as a real:
        // "9223372036854775808" becomes 2^63.
        auto r = std::from_chars(begin, end, number.integer);
        if (r.ec == std::errc() && r.ptr == end) {
            number.isInteger = true;
            // Filled in for integers too, so toReal can use this field without looking at
            // isInteger.
            number.real = static_cast<double>(number.integer);
            return S_OK;
        }
    }
    auto r = std::from_chars(begin, end, number.real);
    if (r.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    if (r.ec != std::errc() || r.ptr != end) return DISP_E_TYPEMISMATCH;
    number.isInteger = false;
    return S_OK;
}

HRESULT realToInt64(double r, int64_t minimum, int64_t maximum, int64_t& out) {
    // Has to come first: every comparison with NaN is false, so it would pass both range tests and
    // reach the cast.
    if (std::isnan(r)) return DISP_E_OVERFLOW;
    // For example, 2.5 becomes 2 and 3.5 becomes 4. The range is tested after rounding: for VT_I4,
    // 2147483647.4 still fits, but 2147483647.5 becomes 2147483648 and overflows.
    double rounded = std::nearbyint(r);  // half to even in the default rounding mode
    // The upper bound is compared against 2^63 (exact in a double), never against the
    // maximum converted to double, which would round up to 2^63.
    if (rounded < static_cast<double>(minimum)) return DISP_E_OVERFLOW;
    if (maximum == INT64_MAX ? rounded >= 9223372036854775808.0 : rounded > static_cast<double>(maximum))
        return DISP_E_OVERFLOW;
    out = static_cast<int64_t>(rounded);
    return S_OK;
}

// source as an integer within [minimum, maximum].
HRESULT toInteger(const VARIANT& source, int64_t minimum, int64_t maximum, int64_t& out) {
    switch (source.vt) {
    case VT_EMPTY: out = 0; return S_OK;
    case VT_I4: out = source.lVal; break;
    case VT_I8: out = source.llVal; break;
    // True is -1 as a number, the same as in toReal and toText.
    case VT_BOOL: out = source.boolVal ? -1 : 0; return S_OK;
    case VT_R8: return realToInt64(source.dblVal, minimum, maximum, out);
    case VT_BSTR: {
        Number n;
        HRESULT code = parseNumber(source.bstrVal, n);
        if (FAILED(code)) return code;
        if (!n.isInteger) return realToInt64(n.real, minimum, maximum, out);
        out = n.integer;
        break;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
    if (out < minimum || out > maximum) return DISP_E_OVERFLOW;
    return S_OK;
}

HRESULT toReal(const VARIANT& source, double& out) {
    switch (source.vt) {
    case VT_EMPTY: out = 0; return S_OK;
    case VT_I4: out = source.lVal; return S_OK;
    // Beyond 2^53 not every integer has an exact double: 9007199254740993 becomes
    // 9007199254740992.
    case VT_I8: out = static_cast<double>(source.llVal); return S_OK;
    case VT_BOOL: out = source.boolVal ? -1.0 : 0.0; return S_OK;
    case VT_R8: out = source.dblVal; return S_OK;
    case VT_BSTR: {
        Number n;
        HRESULT code = parseNumber(source.bstrVal, n);
        if (FAILED(code)) return code;
        out = n.real;
        return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
}

// The words true and false are tried first, in any case and with blanks around them. Other text
// has to be a number: "2" is true, "0.0" is false and "yes" is a type mismatch.
HRESULT toBool(const VARIANT& source, bool& out) {
    if (source.vt == VT_BSTR) {
        std::string t = trimmed(bstrToUtf8(source.bstrVal));
        if (namesEqual(t, "true")) { out = true; return S_OK; }
        if (namesEqual(t, "false")) { out = false; return S_OK; }
    }
    if (source.vt == VT_BOOL) { out = source.boolVal != 0; return S_OK; }
    double r;
    HRESULT code = toReal(source, r);
    if (FAILED(code)) return code;
    out = r != 0;
    return S_OK;
}

HRESULT toText(const VARIANT& source, uint16_t flags, std::string& out) {
    char buffer[40];
    switch (source.vt) {
    case VT_EMPTY: out.clear(); return S_OK;
    case VT_I4: out = std::to_string(source.lVal); return S_OK;
    case VT_I8: out = std::to_string(source.llVal); return S_OK;
    case VT_BOOL:
        // The flag chooses between words and numbers; without it the text can be converted back to
        // the same number.
        if (flags & VARIANT_ALPHABOOL) {
            out = source.boolVal ? "True" : "False";
        } else {
            out = source.boolVal ? "-1" : "0";
        }
        return S_OK;
    case VT_R8:
        if (std::isnan(source.dblVal)) {
            out = "NaN";
        } else if (std::isinf(source.dblVal)) {
            out = source.dblVal > 0 ? "Infinity" : "-Infinity";
        } else {
            // Fifteen significant digits hide binary rounding, so 0.1 gives "0.1", and 1e20 gives
            // "1E+20". The longest result is well under the 40 bytes.
            std::snprintf(buffer, sizeof(buffer), "%.15G", source.dblVal);
            out = buffer;
        }
        return S_OK;
    default: return DISP_E_TYPEMISMATCH;
    }
}

}  // namespace

// The copy is finished before the destination is cleared, so on failure the destination keeps its
// old value.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (!destination || !source) return E_POINTER;
    if (destination == source) return S_OK;
    VARIANT copy;
    HRESULT code = copyInto(&copy, *source);
    if (FAILED(code)) return code;
    VariantClear(destination);
    // Moves ownership along with the bytes, so copy must not be cleared afterwards.
    std::memcpy(destination, &copy, sizeof(VARIANT));
    return S_OK;
}

// Unlike VariantCopy, a failed conversion leaves the destination empty, not with its old value.
// The flags matter only when the target is text.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, uint16_t flags, VARTYPE vt) {
    if (!destination || !source) return E_POINTER;
    VARIANT result;
    VariantInit(&result);
    HRESULT code = S_OK;
    if (!knownType(vt) || !knownType(source->vt)) {
        code = DISP_E_BADVARTYPE;
    } else if (source->vt == vt) {
        // The same type needs no conversion, only a copy that owns its contents. This is also the
        // only way for VT_NULL, VT_DISPATCH and VT_EMPTY to succeed as targets.
        code = copyInto(&result, *source);
    } else if (source->vt == VT_NULL || source->vt == VT_DISPATCH || vt == VT_NULL || vt == VT_DISPATCH) {
        code = DISP_E_TYPEMISMATCH;
    } else {
        switch (vt) {
        case VT_EMPTY:
            code = DISP_E_TYPEMISMATCH;
            break;
        case VT_I4: {
            int64_t v;
            code = toInteger(*source, INT32_MIN, INT32_MAX, v);
            if (SUCCEEDED(code)) { result.vt = VT_I4; result.lVal = static_cast<int32_t>(v); }
            break;
        }
        case VT_I8: {
            int64_t v;
            code = toInteger(*source, INT64_MIN, INT64_MAX, v);
            if (SUCCEEDED(code)) { result.vt = VT_I8; result.llVal = v; }
            break;
        }
        case VT_R8: {
            double v;
            code = toReal(*source, v);
            if (SUCCEEDED(code)) { result.vt = VT_R8; result.dblVal = v; }
            break;
        }
        case VT_BOOL: {
            bool v;
            code = toBool(*source, v);
            // Stores one of the two standard values, whatever nonzero number the source held.
            if (SUCCEEDED(code)) { result.vt = VT_BOOL; result.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }
            break;
        }
        case VT_BSTR: {
            std::string text;
            code = toText(*source, flags, text);
            if (SUCCEEDED(code)) {
                BSTR b = bstrFromUtf8(text);
                if (!b) {
                    code = E_OUTOFMEMORY;
                } else {
                    result.vt = VT_BSTR;
                    result.bstrVal = b;
                }
            }
            break;
        }
        default:
            code = DISP_E_BADVARTYPE;
        }
    }
    // destination may be source: the source is read completely before it is cleared.
    VariantClear(destination);
    // The result passes to the destination and is not cleared here. On failure it holds nothing
    // that needs freeing.
    if (SUCCEEDED(code)) std::memcpy(destination, &result, sizeof(VARIANT));
    return code;
}

namespace {
struct TypeName {
    VARTYPE vt;
    const char* name;
};
// The registry writes these names to its files and reads them back, so changing one makes entries
// already stored with it unreadable.
const TypeName kTypeNames[] = {
    {VT_EMPTY, "VARIANT"}, {VT_NULL, "NULL"}, {VT_I4, "long"},        {VT_I8, "hyper"},
    {VT_R8, "double"},     {VT_BOOL, "VARIANT_BOOL"}, {VT_BSTR, "BSTR"}, {VT_DISPATCH, "IDispatch*"},
    {VT_VOID, "void"},
};
}  // namespace

const char* vartypeName(VARTYPE vt) {
    for (const TypeName& t : kTypeNames) {
        if (t.vt == vt) return t.name;
    }
    // This word is not in the table, so vartypeFromName does not accept it.
    return "unknown";
}

// The name must match exactly, including case and the star in "IDispatch*"; otherwise vt stays as
// it was.
bool vartypeFromName(const std::string& name, VARTYPE& vt) {
    for (const TypeName& t : kTypeNames) {
        if (name == t.name) {
            vt = t.vt;
            return true;
        }
    }
    return false;
}

}  // namespace COM
}  // namespace Ostrel
