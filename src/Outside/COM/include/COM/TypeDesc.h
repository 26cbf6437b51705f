#pragma once

// Type descriptions: what a library's type library says of its interfaces. Each control
// library compiles its descriptions in; registration writes them into the registry, where a
// host reads them back (for example to name the events it receives).
//
// A library holds three descriptions in this order: its dispatch interface, its event
// interface and its coclass. Every member of an interface has a dispatch id and a name; a
// read-write property is two members with one id (a PropertyGet and a PropertyPut).

#include <string>
#include <vector>

#include "COM/Types.h"
#include "COM/Variant.h"

namespace Ostrel {
namespace COM {

enum class MemberKind { Method, PropertyGet, PropertyPut };

// Type flags written into the registry.
constexpr uint32_t TYPEFLAG_FCANCREATE = 0x2;
constexpr uint32_t TYPEFLAG_FDISPATCHABLE = 0x1000;

struct ParamDesc {
    std::string name;
    VARTYPE vt;
};

struct MemberDesc {
    DISPID dispid;
    std::string name;
    MemberKind kind;
    VARTYPE returns;  // VT_VOID for nothing
    std::vector<ParamDesc> params;
};

struct InterfaceDesc {
    std::string name;
    GUID guid;
    std::vector<MemberDesc> members;

    // The member with this id that can be called with these invoke flags (a method also
    // answers a property-get call, as script hosts make them), or null.
    COM_API const MemberDesc* find(DISPID dispid, uint16_t flags) const;
    // The id of the member with this name, compared without regard to ASCII case;
    // DISPID_UNKNOWN when none.
    COM_API DISPID idOfName(const std::string& name) const;
    // The first member with this id, or null.
    COM_API const MemberDesc* byId(DISPID dispid) const;
};

struct CoclassDesc {
    std::string name;
    GUID guid;
};

struct TypeLibDesc {
    std::string name;
    GUID guid;
    uint16_t major = 1;
    uint16_t minor = 0;
    LCID lcid = LOCALE_EN_US;
    InterfaceDesc dispatch;  // the coclass's default interface
    InterfaceDesc events;    // the coclass's default source
    CoclassDesc coclass;
};

// ASCII case-insensitive equality of two names.
COM_API bool namesEqual(const std::string& a, const std::string& b);

}  // namespace COM
}  // namespace Ostrel
