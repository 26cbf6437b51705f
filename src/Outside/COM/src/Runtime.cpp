/*
 * Creates objects from shared libraries named in the registry. createByName turns text into a
 * CLSID, CoCreateInstance asks CoGetClassObject for a class factory, and that call finds the
 * library with findClass, loads it through entryOf and calls its DllGetClassObject. The table of
 * entry points by path is shared by all threads under a mutex. Each public function sets *object
 * to null before any other work.
 */
#include "COM/Runtime.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>

namespace Ostrel {
namespace COM {

namespace {

// Libraries loaded for creation, by path. They stay loaded for the life of the process
// (RTLD_NODELETE as well, in case someone else closes a handle to the same file).
std::mutex g_librariesLock;
std::map<std::string, DllGetClassObjectFunction>& libraries() {
    // Never deleted, so the table still works while static objects are destroyed at exit.
    static auto* table = new std::map<std::string, DllGetClassObjectFunction>();
    return *table;
}

HRESULT entryOf(const std::string& path, DllGetClassObjectFunction& entry) {
    // Held across lookup, load and insertion, so two threads asking for one path do not both load
    // it.
    std::lock_guard<std::mutex> lock(g_librariesLock);
    auto it = libraries().find(path);
    if (it != libraries().end()) {
        entry = it->second;
        return S_OK;
    }
    struct stat st;
    // A name without a slash would make dlopen search the system's library folders.
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return CO_E_DLLNOTFOUND;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) return CO_E_DLLNOTFOUND;
    void* symbol = dlsym(handle, "DllGetClassObject");
    // Failures are not stored, so a later call tries the library again.
    if (!symbol) return CO_E_ERRORINDLL;
    entry = reinterpret_cast<DllGetClassObjectFunction>(symbol);
    libraries()[path] = entry;
    return S_OK;
}

}  // namespace

HRESULT CoGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    try {
        ClassEntry entry;
        HRESULT code = findClass(clsid, entry);
        if (FAILED(code)) return code;
        DllGetClassObjectFunction getClassObject = nullptr;
        code = entryOf(entry.library, getClassObject);
        if (FAILED(code)) return code;
        return getClassObject(clsid, iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;  // a library that let an exception out of its entry point
    }
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<IClassFactory> factory;
    HRESULT code = CoGetClassObject(clsid, IID_IClassFactory, factory.outVoid());
    if (FAILED(code)) return code;
    // Covers a library that reports success but hands back no factory.
    if (!factory) return E_UNEXPECTED;
    return factory->CreateInstance(nullptr, iid, object);
}

HRESULT createByName(const std::string& clsidOrProgId, const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    CLSID clsid;
    HRESULT code = CLSIDFromText(clsidOrProgId, clsid);
    if (FAILED(code)) return code;
    return CoCreateInstance(clsid, nullptr, iid, object);
}

}  // namespace COM
}  // namespace Ostrel
