/*
 * Keeps the module's list of creatable classes and answers from it when a host asks for a class
 * object, for registration, for removal or whether the library may unload. Each ClassRegistration
 * object adds one ClassFactory to the list, so these objects must be constructed before the first
 * request. moduleGetClassObject finds the factory by class id, and that factory then creates the
 * instances. Registration walks the same list twice, first for the distinct type libraries and
 * then for the classes. Two counters, live objects and server locks, decide about unloading.
 */
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "COM/Registry.h"
#include "ControlFrame/Control.h"

namespace Ostrel {
namespace Controls {

using namespace COM;

namespace {

std::atomic<long> g_liveObjects{0};
std::atomic<long> g_locks{0};

// A class's factory: a static object of the module, so its reference count only answers.
class ClassFactory : public IClassFactory {
public:
    explicit ClassFactory(const ControlClass& cls) : m_class(cls) {}

    // No reference is counted here, unlike in an ordinary COM object: the factories are never
    // deleted, so the pointer handed out stays valid whatever the caller does with AddRef and
    // Release.
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }

    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        IUnknown* created = nullptr;
        // Exceptions are turned into result codes here, since a COM caller can only receive an
        // HRESULT.
        try {
            created = m_class.create();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
        if (!created) return E_OUTOFMEMORY;
        HRESULT code = created->QueryInterface(iid, object);
        // Gives back the reference that create() returned. After a successful QueryInterface the
        // caller holds its own; after a failed one this drops the creation reference, so the
        // unwanted object does not linger.
        created->Release();
        return code;
    }
    HRESULT LockServer(bool lock) override {
        g_locks += lock ? 1 : -1;
        return S_OK;
    }

    const ControlClass& cls() const { return m_class; }

private:
    // A copy, so the factory does not depend on how long the ControlClass passed to the
    // constructor lives.
    const ControlClass m_class;
};

// Classes register during the library's static initialisation, so the list is built on
// first use (and kept until the process ends, with the library).
std::vector<ClassFactory*>& factories() {
    static auto* list = new std::vector<ClassFactory*>();
    return *list;
}

std::vector<const TypeLibDesc*> typeLibs() {
    std::vector<const TypeLibDesc*> result;
    for (ClassFactory* f : factories()) {
        const TypeLibDesc* lib = f->cls().typeLib;
        if (!lib) continue;
        bool seen = false;
        // Several classes may name the same type library. Only the first one seen for a guid is
        // kept, so it is registered and unregistered once.
        for (const TypeLibDesc* l : result) seen = seen || l->guid == lib->guid;
        if (!seen) result.push_back(lib);
    }
    return result;
}

ClassEntry entryOf(const ControlClass& cls) {
    ClassEntry entry;
    entry.clsid = cls.clsid;
    entry.progId = cls.progId;
    entry.name = cls.typeName;
    entry.library = moduleLibraryPath();
    entry.threading = "Apartment";
    entry.miscStatus = cls.miscStatus;
    // A class without a type library leaves both fields as ClassEntry initialises them. Otherwise
    // the version is text: major 1 and minor 0 give "1.0".
    if (cls.typeLib) {
        entry.typeLib = cls.typeLib->guid;
        entry.typeLibVersion = std::to_string(cls.typeLib->major) + "." + std::to_string(cls.typeLib->minor);
    }
    return entry;
}

}  // namespace

ClassRegistration::ClassRegistration(const ControlClass& cls) { factories().push_back(new ClassFactory(cls)); }

std::string moduleLibraryPath() {
    Dl_info info;
    // The function looks up its own address, which yields the file this code was loaded from
    // rather than the host program's. An empty string means the lookup failed.
    if (dladdr(reinterpret_cast<void*>(&moduleLibraryPath), &info) == 0 || !info.dli_fname) return std::string();
    char resolved[4096];
    // Resolves symbolic links and relative parts; if that fails, the name the loader knows is used
    // as it is.
    if (!realpath(info.dli_fname, resolved)) return info.dli_fname;
    return resolved;
}

HRESULT moduleGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    for (ClassFactory* f : factories()) {
        if (f->cls().clsid == clsid) return f->QueryInterface(iid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// The lock test is <= 0 because LockServer does not stop the count from going below zero on an
// unmatched unlock.
HRESULT moduleCanUnloadNow() { return g_liveObjects.load() == 0 && g_locks.load() <= 0 ? S_OK : S_FALSE; }

HRESULT moduleRegisterServer() {
    try {
        std::string path = moduleLibraryPath();
        for (const TypeLibDesc* lib : typeLibs()) {
            if (FAILED(registerTypeLib(*lib, path))) return SELFREG_E_TYPELIB;
        }
        for (ClassFactory* f : factories()) {
            if (FAILED(registerClass(entryOf(f->cls())))) return SELFREG_E_CLASS;
        }
        return S_OK;
    } catch (...) {
        // An exception ends here whichever loop raised it, so a throw while handling type
        // libraries is also reported as SELFREG_E_CLASS.
        return SELFREG_E_CLASS;
    }
}

HRESULT moduleUnregisterServer() {
    try {
        for (const TypeLibDesc* lib : typeLibs()) {
            if (FAILED(unregisterTypeLib(lib->guid, lib->major, lib->minor))) return SELFREG_E_TYPELIB;
        }
        for (ClassFactory* f : factories()) {
            if (FAILED(unregisterClass(f->cls().clsid, f->cls().progId))) return SELFREG_E_CLASS;
        }
        return S_OK;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

void moduleObjectCreated() { ++g_liveObjects; }
void moduleObjectDestroyed() { --g_liveObjects; }

}  // namespace Controls
}  // namespace Ostrel
