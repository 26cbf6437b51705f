#pragma once

// VARIANT: the tagged value that crosses IDispatch. The subset carried here: EMPTY, NULL, I4,
// I8, R8, BOOL, BSTR and DISPATCH. A VARIANT owns its BSTR and holds one reference on its
// IDispatch; VariantClear releases them.
//
// Coercion (VariantChangeType) follows a script host's rules:
//  - to I4 / I8: integers are range-checked (DISP_E_OVERFLOW); reals round half to even and
//    are range-checked (NaN overflows); BOOL gives -1 or 0; a BSTR is read as a decimal
//    number (blanks around it allowed, a real number rounds as above), anything else in it
//    is DISP_E_TYPEMISMATCH; EMPTY gives 0.
//  - to R8: integers and BOOL convert; a BSTR is read as a decimal number; EMPTY gives 0.
//  - to BOOL: numbers are true when not zero; a BSTR reads "true"/"false" (any case) or a
//    number; EMPTY gives false.
//  - to BSTR: integers in decimal, reals with up to 15 significant digits, BOOL as "-1"/"0"
//    (or "True"/"False" with VARIANT_ALPHABOOL), EMPTY as "".
//  - to DISPATCH: only a DISPATCH (its reference is shared).
//  - NULL converts to nothing but NULL, and DISPATCH to nothing but DISPATCH: both give
//    DISP_E_TYPEMISMATCH otherwise.
//  - an unknown target or source type gives DISP_E_BADVARTYPE.
// On failure the destination is left cleared (VT_EMPTY); the source is never changed.

#include <cstdint>
#include <string>

#include "COM/BSTR.h"
#include "COM/Types.h"

namespace Ostrel {
namespace COM {

struct IDispatch;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_I8 = 20,
    VT_VOID = 24,  // type descriptions only: "returns nothing"
};

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
// VariantChangeType flag: BOOL to text as "True"/"False".
constexpr uint16_t VARIANT_ALPHABOOL = 0x2;

struct VARIANT {
    VARTYPE vt;
    union {
        int32_t lVal;
        int64_t llVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        IDispatch* pdispVal;
    };
};

// Arguments of IDispatch::Invoke: rgvarg holds them in reverse order (the last argument
// first), as callers of IDispatch lay them out.
struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    uint32_t cArgs;
    uint32_t cNamedArgs;
};

struct EXCEPINFO {
    uint16_t wCode;
    BSTR bstrSource;
    BSTR bstrDescription;
    HRESULT scode;
};

COM_API void VariantInit(VARIANT* value);
// Frees what the value owns and makes it VT_EMPTY.
COM_API HRESULT VariantClear(VARIANT* value);
// Clears destination, then copies source into it (a new BSTR, one more dispatch reference).
COM_API HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);
// Converts source to type vt into destination (see the rules above). destination may be
// source itself.
COM_API HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, uint16_t flags,
                                  VARTYPE vt);

// Name of a type as the registry's type descriptions write it ("long", "BSTR", ...).
COM_API const char* vartypeName(VARTYPE vt);
// The reverse; false for an unknown name.
COM_API bool vartypeFromName(const std::string& name, VARTYPE& vt);

// Owns one VARIANT; clears it when it goes.
class Variant : public VARIANT {
public:
    Variant() { VariantInit(this); }
    explicit Variant(int32_t v) { vt = VT_I4; lVal = v; }
    explicit Variant(int64_t v) { vt = VT_I8; llVal = v; }
    explicit Variant(double v) { vt = VT_R8; dblVal = v; }
    explicit Variant(bool v) { vt = VT_BOOL; boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }
    explicit Variant(const std::string& utf8) { vt = VT_BSTR; bstrVal = bstrFromUtf8(utf8); }
    explicit Variant(const char* utf8) : Variant(std::string(utf8)) {}
    static Variant null() { Variant v; v.vt = VT_NULL; return v; }
    Variant(const Variant& other) { VariantInit(this); VariantCopy(this, &other); }
    Variant& operator=(const Variant& other) { if (this != &other) VariantCopy(this, &other); return *this; }
    Variant(Variant&& other) noexcept : VARIANT(other) { VariantInit(&other); }
    Variant& operator=(Variant&& other) noexcept {
        if (this != &other) { VariantClear(this); VARIANT::operator=(other); VariantInit(&other); }
        return *this;
    }
    ~Variant() { VariantClear(this); }
};
// An array of Variant is an array of VARIANT (DISPPARAMS::rgvarg may point into one).
static_assert(sizeof(Variant) == sizeof(VARIANT), "Variant adds no state to VARIANT");

}  // namespace COM
}  // namespace Ostrel
