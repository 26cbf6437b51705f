/*
 * Looks up the members of a described interface by name or by dispatch id, scanning the list in
 * order so that the first match wins.
 */
#include "COM/TypeDesc.h"

namespace Ostrel {
namespace COM {

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Only A to Z are folded; other bytes, including those of UTF-8 letters, must match exactly.
bool namesEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

const MemberDesc* InterfaceDesc::find(DISPID dispid, uint16_t flags) const {
    for (const MemberDesc& m : members) {
        if (m.dispid != dispid) continue;
        switch (m.kind) {
        case MemberKind::Method:
            // A method also answers a property read, since some callers set that flag when they
            // call a method for its value.
            if (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) return &m;
            break;
        case MemberKind::PropertyGet:
            if (flags & DISPATCH_PROPERTYGET) return &m;
            break;
        case MemberKind::PropertyPut:
            if (flags & DISPATCH_PROPERTYPUT) return &m;
            break;
        }
    }
    return nullptr;
}

DISPID InterfaceDesc::idOfName(const std::string& name) const {
    for (const MemberDesc& m : members) {
        if (namesEqual(m.name, name)) return m.dispid;
    }
    return DISPID_UNKNOWN;
}

// Ignores the kind: where a property's get and put share an id, the one listed first is returned.
const MemberDesc* InterfaceDesc::byId(DISPID dispid) const {
    for (const MemberDesc& m : members) {
        if (m.dispid == dispid) return &m;
    }
    return nullptr;
}

}  // namespace COM
}  // namespace Ostrel
