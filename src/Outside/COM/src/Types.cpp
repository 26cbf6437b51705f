/*
 * Defines the interface ids and turns result codes and GUIDs into text, and GUID text back into
 * GUIDs. guidToString gives the braced, upper-case form that guidFromString accepts, so a GUID
 * survives the round trip; the registry relies on this for file names and stored ids. The
 * functions keep no state between calls apart from a constant table.
 */
#include "COM/Types.h"

#include <cstdio>

namespace Ostrel {
namespace COM {

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IObjectSafety = {0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
const IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IPersistStreamInit = {0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};
const IID IID_IPersistPropertyBag = {0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersistStorage = {0x0000010A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IControlWindow = {0x5B1E7C2A, 0x3D4F, 0x4A61, {0x9E, 0x27, 0x61, 0xC3, 0x0B, 0x84, 0xD2, 0x5F}};
const IID IID_IPersistMemory = {0xBD1AE5E0, 0xA6AE, 0x11CE, {0xBD, 0x37, 0x50, 0x42, 0x00, 0xC1, 0x00, 0x00}};

// Searches the table from the top, so where two names share a value the one listed is given. A
// code that is not in the table comes back as eight hexadecimal digits, for example "0x80070002".
std::string hresultName(HRESULT code) {
    struct Row {
        HRESULT code;
        const char* name;
    };
    // SELFREG_E_TYPELIB / CONNECT_E_NOCONNECTION and SELFREG_E_CLASS / CONNECT_E_ADVISELIMIT
    // share their values; the registration names are given.
    static const Row rows[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {REGDB_E_WRITEREGDB, "REGDB_E_WRITEREGDB"},
        {CO_E_CLASSSTRING, "CO_E_CLASSSTRING"},
        {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
        {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
        {TYPE_E_LIBNOTREGISTERED, "TYPE_E_LIBNOTREGISTERED"},
        {TYPE_E_REGISTRYACCESS, "TYPE_E_REGISTRYACCESS"},
        {SELFREG_E_TYPELIB, "SELFREG_E_TYPELIB"},
        {SELFREG_E_CLASS, "SELFREG_E_CLASS"},
        {CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT"},
        {DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE"},
        {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
        {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
        {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
        {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
        {DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS"},
        {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE"},
        {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
        {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
        {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
        {DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL"},
        {hr(0x8001010E), "RPC_E_WRONG_THREAD"},
    };
    for (const Row& row : rows) {
        if (row.code == code) return row.name;
    }
    char text[16];
    // The cast is needed because %X expects an unsigned value. The text takes 10 characters and
    // the closing zero, which fits the 16 bytes.
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
    return text;
}

// The first two bytes of Data4 form the fourth group and the other six the last: IID_IDispatch
// gives "{00020400-0000-0000-C000-000000000046}". That is 38 characters, 39 with the closing zero,
// in a buffer of 40.
std::string guidToString(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

namespace {

// Accepts both cases, so GUIDs typed in lower case are read as well; -1 marks any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads count hexadecimal digits at text[pos]; false when any is not one.
bool readHex(const std::string& text, size_t pos, int count, uint64_t& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
        // There is no bounds check here: the caller must make sure that pos + count stays within
        // the text, as guidFromString does by testing the length first.
        int v = hexValue(text[pos + i]);
        if (v < 0) return false;
        // Each digit moves the earlier ones up by one place: "1F" gives 1, then 1 * 16 + 15 = 31.
        // At most eight digits are read at a time, so 64 bits cannot overflow.
        value = value * 16 + static_cast<unsigned>(v);
    }
    return true;
}

}  // namespace

// Takes the 36-character form, bare or in braces, with digits of either case. guid is assigned
// only after every part has been read, so a failure leaves it unchanged.
bool guidFromString(const std::string& input, GUID& guid) {
    std::string text = input;
    // Both braces or neither: with only one of them the length is 37 and the next test refuses the
    // text.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23. The
    // length is tested first, so the fixed positions exist.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    GUID g;
    uint64_t v;
    if (!readHex(text, 0, 8, v)) return false;
    g.Data1 = static_cast<uint32_t>(v);
    if (!readHex(text, 9, 4, v)) return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!readHex(text, 14, 4, v)) return false;
    g.Data3 = static_cast<uint16_t>(v);
    // Where the two digits of each Data4 byte start. The step from 21 to 24 passes over the dash
    // at 23.
    static const size_t bytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, bytePos[i], 2, v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    guid = g;
    return true;
}

}  // namespace COM
}  // namespace Ostrel
