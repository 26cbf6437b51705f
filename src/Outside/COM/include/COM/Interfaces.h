#pragma once

// The interfaces of the runtime. Objects count their references: AddRef and Release return
// the new count, and the object deletes itself when it reaches 0. QueryInterface hands out
// an interface with one reference added (the caller releases it) or E_NOINTERFACE with the
// out-pointer set to null.
//
// Threads: an object lives in the apartment of the thread that created it (see Apartment.h);
// its methods are called on that thread. Other threads reach it only by posted messages.

#include <atomic>
#include <cstdint>

#include "COM/Types.h"
#include "COM/Variant.h"

namespace Ostrel {
namespace COM {

struct IUnknown {
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};

struct IDispatch : IUnknown {
    // This runtime keeps type information in the registry's type descriptions: 0.
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    // Names are matched without regard to ASCII case. Only one name (the member) is resolved;
    // unknown names give DISP_E_UNKNOWNNAME with their id set to DISPID_UNKNOWN.
    virtual HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, uint32_t count,
                                  LCID lcid, DISPID* ids) = 0;
    // Calls member id. Results: DISP_E_MEMBERNOTFOUND (no such id, or not callable with these
    // flags), DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW with argError
    // set to the index of the argument in params->rgvarg, DISP_E_EXCEPTION with exception
    // filled (when given) when the member itself failed.
    virtual HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, uint32_t* argError) = 0;
};

struct IClassFactory : IUnknown {
    // outer must be null (no aggregation): CLASS_E_NOAGGREGATION.
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    // sink must answer the event interface or IDispatch (CONNECT_E_CANNOTCONNECT otherwise);
    // it gets one reference until Unadvise. The cookie is never 0.
    virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
    // CONNECT_E_NOCONNECTION for an unknown cookie.
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) = 0;
};

// Safety options.
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
constexpr uint32_t INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;

struct IObjectSafety : IUnknown {
    virtual HRESULT GetInterfaceSafetyOptions(const IID& iid, uint32_t* supported, uint32_t* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(const IID& iid, uint32_t optionSetMask, uint32_t enabledOptions) = 0;
};

// Persistence. The controls persist nothing of their own, so IPersistStreamInit,
// IPersistPropertyBag, IPersistStorage and IPersistMemory are answered with this one
// interface: a host of this runtime asks for them only to learn that they are there.
struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

// Controls with a window of their own (the player controls): the host gives a container
// window (an X11 window id) and the control's bounds in it; the control creates its window
// there (E_FAIL without an X display or for a container that is no window). SetBounds moves
// the control; GetWindow gives the window the control's video goes to (0 before SetContainer).
struct IControlWindow : IUnknown {
    virtual HRESULT SetContainer(uint32_t container, int x, int y, int width, int height) = 0;
    virtual HRESULT SetBounds(int x, int y, int width, int height) = 0;
    virtual HRESULT GetWindow(uint32_t* window) = 0;
};

// A call on an apartment object from a thread other than its apartment's.
constexpr HRESULT RPC_E_WRONG_THREAD = hr(0x8001010E);

// The entry point every creatable library exports under this name (extern "C").
typedef HRESULT (*DllGetClassObjectFunction)(const CLSID& clsid, const IID& iid, void** object);
typedef HRESULT (*DllRegisterServerFunction)();
typedef HRESULT (*DllCanUnloadNowFunction)();

// Reference counting for a heap object that implements Interface: it starts with one
// reference and deletes itself when Release brings the count to 0.
template <class Interface>
class RefCounted : public Interface {
public:
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override {
        uint32_t left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<uint32_t> m_refs{1};
};

// Holds one reference on an interface; releases it when it goes.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over a reference the caller already holds.
    explicit ComPtr(T* object) : m_object(object) {}
    ComPtr(const ComPtr& other) : m_object(other.m_object) { if (m_object) m_object->AddRef(); }
    ComPtr& operator=(const ComPtr& other) {
        if (other.m_object) other.m_object->AddRef();
        reset();
        m_object = other.m_object;
        return *this;
    }
    ComPtr(ComPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) { reset(); m_object = other.m_object; other.m_object = nullptr; }
        return *this;
    }
    ~ComPtr() { reset(); }
    void reset() { if (m_object) { T* o = m_object; m_object = nullptr; o->Release(); } }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Releases what it holds and returns the address for an out-parameter.
    T** out() { reset(); return &m_object; }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    // Queries the held object for another interface.
    template <class U>
    HRESULT as(const IID& iid, ComPtr<U>& result) const {
        if (!m_object) return E_POINTER;
        return m_object->QueryInterface(iid, result.outVoid());
    }

private:
    T* m_object = nullptr;
};

}  // namespace COM
}  // namespace Ostrel
