#pragma once

// Result codes, GUIDs and the basic scalar types of the COM-like runtime.
//
// HRESULT values are the well-known 32-bit codes: the high bit set means failure. Every
// function of the runtime returns one of the codes below and never throws.

#include <cstdint>
#include <cstring>
#include <string>

#include "COM/COMExport.h"

namespace Ostrel {
namespace COM {

typedef int32_t HRESULT;
typedef int32_t DISPID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef uint32_t LCID;

constexpr HRESULT hr(uint32_t value) { return static_cast<HRESULT>(value); }
inline bool SUCCEEDED(HRESULT code) { return code >= 0; }
inline bool FAILED(HRESULT code) { return code < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hr(0x80004001);
constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
constexpr HRESULT E_POINTER = hr(0x80004003);
constexpr HRESULT E_FAIL = hr(0x80004005);
constexpr HRESULT E_UNEXPECTED = hr(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
constexpr HRESULT E_INVALIDARG = hr(0x80070057);
constexpr HRESULT E_ACCESSDENIED = hr(0x80070005);

constexpr HRESULT CLASS_E_NOAGGREGATION = hr(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hr(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = hr(0x80040154);
constexpr HRESULT REGDB_E_WRITEREGDB = hr(0x80040151);
constexpr HRESULT CO_E_CLASSSTRING = hr(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = hr(0x8004F001);
constexpr HRESULT CO_E_ERRORINDLL = hr(0x800401F9);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = hr(0x8002801D);
constexpr HRESULT TYPE_E_REGISTRYACCESS = hr(0x8002801C);

constexpr HRESULT SELFREG_E_TYPELIB = hr(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = hr(0x80040201);

constexpr HRESULT CONNECT_E_NOCONNECTION = hr(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = hr(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = hr(0x80040202);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = hr(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = hr(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = hr(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = hr(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = hr(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = hr(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = hr(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = hr(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = hr(0x8002000A);
constexpr HRESULT DISP_E_BADPARAMCOUNT = hr(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = hr(0x8002000F);

// A short English name of a code ("DISP_E_UNKNOWNNAME"), or "0x%08X" for others.
COM_API std::string hresultName(HRESULT code);

// Dispatch ids with fixed meaning.
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_ABOUTBOX = -552;

// Invoke flags.
constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;

constexpr LCID LOCALE_EN_US = 0x409;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
COM_API std::string guidToString(const GUID& guid);
// Parses the braced form (braces optional, either case). False and guid untouched on any
// other text.
COM_API bool guidFromString(const std::string& text, GUID& guid);

// The standard interface ids.
COM_API extern const IID IID_IUnknown;
COM_API extern const IID IID_IDispatch;
COM_API extern const IID IID_IClassFactory;
COM_API extern const IID IID_IConnectionPointContainer;
COM_API extern const IID IID_IConnectionPoint;
COM_API extern const IID IID_IObjectSafety;
COM_API extern const IID IID_IProvideClassInfo;
COM_API extern const IID IID_IPersist;
COM_API extern const IID IID_IPersistStreamInit;
COM_API extern const IID IID_IPersistPropertyBag;
COM_API extern const IID IID_IPersistStorage;
COM_API extern const IID IID_IPersistMemory;
COM_API extern const IID IID_IControlWindow;

}  // namespace COM
}  // namespace Ostrel
