#pragma once

// Creation of registered classes. The class file names the library; creation loads it with
// dlopen (once per process, and never unloads it: a control library keeps threads and
// static state that must not vanish under them), looks up its exported DllGetClassObject and
// asks it for the class factory.

#include <string>

#include "COM/Interfaces.h"
#include "COM/Registry.h"

namespace Ostrel {
namespace COM {

// REGDB_E_CLASSNOTREG for an unregistered class, CO_E_DLLNOTFOUND when the library does not
// load, CO_E_ERRORINDLL when it lacks DllGetClassObject, else what the library answers.
COM_API HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** object);
// Gets the factory and creates one object. outer must be null.
COM_API HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object);
// Creates by a CLSID text in braces or by ProgID.
COM_API HRESULT createByName(const std::string& clsidOrProgId, const IID& iid, void** object);

}  // namespace COM
}  // namespace Ostrel
