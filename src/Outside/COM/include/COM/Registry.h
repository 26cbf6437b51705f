#pragma once

// The file-based class registry. One folder holds three kinds of JSON files:
//   clsid/{GUID}.json    a class: its library, ProgID, type name, threading model, type library
//   progid/<ProgID>.json a ProgID: the CLSID it names
//   typelib/{GUID}.json  a type library: version, locale, library file and the descriptions
// The folder is $NORIX_COM_REGISTRY when set, else "norix/com-registry" in the user's data
// folder ($XDG_DATA_HOME, else ~/.local/share with the home folder from $HOME or the user's
// password entry). Never a shared folder: without a home there is no registry and every
// lookup fails. It is read at every call, so a change of the variable takes effect at once.
//
// Every file is written whole into a temporary file beside it and renamed into place, so a
// reader sees the old file or the new one, never a part. A ProgID must be 1 to 200 characters
// of letters, digits, '.', '_' and '-', not starting with '.': anything else is refused before
// it becomes part of a path. Functions are safe to call from any thread.

#include <string>

#include "COM/TypeDesc.h"
#include "COM/Types.h"

namespace Ostrel {
namespace COM {

struct ClassEntry {
    CLSID clsid = GUID_NULL;
    std::string progId;             // may be empty (property pages)
    std::string name;               // type name
    std::string library;            // absolute path of the library file
    std::string threading = "Apartment";
    uint32_t miscStatus = 0;
    GUID typeLib = GUID_NULL;       // GUID_NULL: none
    std::string typeLibVersion;     // "1.0"
};

COM_API std::string registryFolder();

// Writes the type library file. TYPE_E_REGISTRYACCESS when the folder cannot be made or the
// file not written.
COM_API HRESULT registerTypeLib(const TypeLibDesc& desc, const std::string& libraryPath);
// Removes the type library file when it holds this version. TYPE_E_LIBNOTREGISTERED when
// there is none; TYPE_E_REGISTRYACCESS when it cannot be removed.
COM_API HRESULT unregisterTypeLib(const GUID& guid, uint16_t major, uint16_t minor);
// Reads a registered type library back. TYPE_E_LIBNOTREGISTERED when it is missing or
// unreadable.
COM_API HRESULT loadTypeLib(const GUID& guid, TypeLibDesc& desc, std::string* libraryPath = nullptr);

// Writes the class file and, when the entry has a ProgID, the ProgID file.
// E_INVALIDARG for a bad ProgID or a relative library path; REGDB_E_WRITEREGDB when a file
// cannot be written.
COM_API HRESULT registerClass(const ClassEntry& entry);
// Removes the class file, and the ProgID file when it names this class. S_OK also when
// nothing was registered; REGDB_E_WRITEREGDB when a file cannot be removed.
COM_API HRESULT unregisterClass(const CLSID& clsid, const std::string& progId);
// REGDB_E_CLASSNOTREG when the class is missing or its file unreadable.
COM_API HRESULT findClass(const CLSID& clsid, ClassEntry& entry);
// CO_E_CLASSSTRING for an unknown or malformed ProgID.
COM_API HRESULT CLSIDFromProgID(const std::string& progId, CLSID& clsid);
// A CLSID text in braces, or else a ProgID.
COM_API HRESULT CLSIDFromText(const std::string& text, CLSID& clsid);

}  // namespace COM
}  // namespace Ostrel
