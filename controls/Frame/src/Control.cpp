/*
 * Implements the COM side shared by the controls: identity, reference counting, late-bound calls,
 * the event connection point, the object safety answers and the About box, plus a minimal object
 * for property pages. A call passes from Invoke through prepareCall, which checks it against the
 * type library description, to the control's own callMember, whose text goes back through
 * textResult. Events take the opposite way, from fireEvent to the sinks connected at m_events.
 * Invoke accepts calls only on the thread that created the control, while the About presenter is
 * process-wide and guarded by a lock.
 */
#include "ControlFrame/Control.h"

#include <mutex>
#include <new>

#include "AboutDialog.h"
#include "Base/Log.h"
#include "COM/Apartment.h"

namespace Ostrel {
namespace Controls {

using namespace COM;

namespace {

std::mutex g_presenterLock;
// A function-local static exists from its first use, so setting a presenter during static
// initialisation works too. Callers hold g_presenterLock.
AboutPresenter& presenter() {
    static AboutPresenter p;
    return p;
}

// QueryInterface and both safety methods share this list, so an interface added here is answered
// by all three.
bool isPersistence(const IID& iid) {
    return iid == IID_IPersistPropertyBag || iid == IID_IPersistStreamInit || iid == IID_IPersistStorage ||
           iid == IID_IPersistMemory;
}

}  // namespace

void setAboutPresenter(AboutPresenter p) {
    std::lock_guard<std::mutex> lock(g_presenterLock);
    presenter() = std::move(p);
}

// The creating thread becomes the control's thread, which Invoke compares against. Without a type
// library the event interface is GUID_NULL. The message target's callback captures this, so the
// target must be destroyed before the object's memory goes.
ControlBase::ControlBase(const ControlClass& cls)
    : m_class(cls),
      m_thread(std::this_thread::get_id()),
      m_events(static_cast<IDispatch&>(*this), *this, cls.typeLib ? cls.typeLib->events.guid : GUID_NULL) {
    m_target = Apartment::current().createTarget(
        [this](uint32_t message, uintptr_t wParam, intptr_t lParam) { onMessage(message, wParam, lParam); });
    moduleObjectCreated();
}

ControlBase::~ControlBase() {
    // Normally gone already (Release); kept for a control destroyed some other way.
    destroyTarget(m_target);
    moduleObjectDestroyed();
}

// IUnknown and IDispatch give the same pointer, as COM's identity rule asks: clients compare
// IUnknown pointers to tell objects apart. The out pointer is null on E_NOINTERFACE, and success
// adds a reference that the caller must release.
HRESULT ControlBase::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || (m_class.typeLib && iid == m_class.typeLib->dispatch.guid)) {
        *object = static_cast<IDispatch*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
        *object = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IObjectSafety) {
        *object = static_cast<IObjectSafety*>(this);
    } else if (isPersistence(iid)) {
        *object = static_cast<IPersist*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

uint32_t ControlBase::AddRef() { return ++m_refs; }

// The count is kept in a local because the members are gone after delete this.
uint32_t ControlBase::Release() {
    uint32_t left = --m_refs;
    if (left == 0) {
        // The window stand-in goes first: no message reaches the control from here on.
        destroyTarget(m_target);
        m_events.clear();
        delete this;
    }
    return left;
}

// Answers that no type information is on offer; late-bound callers resolve names through
// GetIDsOfNames instead.
HRESULT ControlBase::GetTypeInfoCount(uint32_t* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT ControlBase::GetIDsOfNames(const IID&, const OLECHAR* const* names, uint32_t count, LCID, DISPID* ids) {
    if (!m_class.typeLib) return DISP_E_UNKNOWNNAME;
    return idsOfNames(m_class.typeLib->dispatch, names, count, ids);
}

// Errors found before the member runs are returned as they are. Exceptions thrown by a member are
// turned into result codes here, since C++ exceptions must not cross a COM boundary.
HRESULT ControlBase::Invoke(DISPID id, const IID&, LCID, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO* exception, uint32_t* argError) {
    if (std::this_thread::get_id() != m_thread) return RPC_E_WRONG_THREAD;
    if (!m_class.typeLib) return DISP_E_MEMBERNOTFOUND;
    // Makes the result a valid empty VARIANT before anything can fail, so the VariantClear calls
    // in the handlers never work on the caller's uninitialised memory.
    if (result) VariantInit(result);
    const MemberDesc* member = nullptr;
    std::vector<Variant> args;
    HRESULT code = prepareCall(m_class.typeLib->dispatch, id, flags, params, &member, args, argError);
    if (FAILED(code)) return code;
    try {
        // The About box is answered here for all controls, so callMember never receives this
        // dispid.
        if (member->dispid == DISPID_ABOUTBOX) {
            showAboutBox();
            return S_OK;
        }
        return callMember(*member, args, result);
    } catch (const std::bad_alloc&) {
        if (result) VariantClear(result);
        return E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        if (result) VariantClear(result);
        if (exception) {
            // EXCEPINFO carries its error in either wCode or scode; the unused one must be 0. The
            // two strings become the caller's to free.
            exception->wCode = 0;
            exception->scode = E_FAIL;
            exception->bstrSource = bstrFromUtf8(m_class.typeName);
            exception->bstrDescription = bstrFromUtf8(e.what());
        }
        return DISP_E_EXCEPTION;
    } catch (...) {
        if (result) VariantClear(result);
        return DISP_E_EXCEPTION;
    }
}

// There is one connection point, for the library's event interface; the pointer handed out carries
// a reference.
HRESULT ControlBase::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (!m_class.typeLib || iid != m_class.typeLib->events.guid) return CONNECT_E_NOCONNECTION;
    *point = &m_events;
    m_events.AddRef();
    return S_OK;
}

// Asks QueryInterface itself rather than a second list, and gives the reference straight back.
bool ControlBase::exposes(const IID& iid) {
    IUnknown* found = nullptr;
    if (FAILED(QueryInterface(iid, reinterpret_cast<void**>(&found))) || !found) return false;
    found->Release();
    return true;
}

// The enabled options follow from the interface alone: the caller flag for IDispatch, the data
// flag for the persistence interfaces. The supported flags are filled in even when E_NOINTERFACE
// is returned.
HRESULT ControlBase::GetInterfaceSafetyOptions(const IID& iid, uint32_t* supported, uint32_t* enabled) {
    if (!supported || !enabled) return E_POINTER;
    *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    *enabled = 0;
    if (!exposes(iid)) return E_NOINTERFACE;
    if (iid == IID_IDispatch) {
        *enabled = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
        return S_OK;
    }
    if (isPersistence(iid)) {
        *enabled = INTERFACESAFE_FOR_UNTRUSTED_DATA;
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Stores nothing; it only tells whether the request equals the fixed setting. For IDispatch, mask
// and options must both be exactly the caller flag: adding the data flag to the mask gives E_FAIL.
// A request with both values 0 succeeds for whatever interface is named.
HRESULT ControlBase::SetInterfaceSafetyOptions(const IID& iid, uint32_t optionSetMask, uint32_t enabledOptions) {
    if (optionSetMask == 0 && enabledOptions == 0) return S_OK;
    if (!exposes(iid)) return E_FAIL;
    if (iid == IID_IDispatch) {
        return optionSetMask == INTERFACESAFE_FOR_UNTRUSTED_CALLER && enabledOptions == INTERFACESAFE_FOR_UNTRUSTED_CALLER
                   ? S_OK
                   : E_FAIL;
    }
    if (isPersistence(iid)) {
        return optionSetMask == INTERFACESAFE_FOR_UNTRUSTED_DATA && enabledOptions == INTERFACESAFE_FOR_UNTRUSTED_DATA
                   ? S_OK
                   : E_FAIL;
    }
    return E_FAIL;
}

HRESULT ControlBase::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = m_class.clsid;
    return S_OK;
}

void ControlBase::onMessage(uint32_t, uintptr_t, intptr_t) {}

// Sends one text argument, the shape that the event descriptions in ControlLibraries.cpp declare.
int ControlBase::fireEvent(DISPID id, const std::string& text) {
    std::vector<Variant> args;
    args.emplace_back(text);
    return m_events.fire(id, args);
}

// The string is allocated before the result is touched, so running out of memory leaves the result
// as it was. A null result means the caller does not want the value and counts as success.
HRESULT ControlBase::textResult(const std::string& text, VARIANT* result) {
    if (!result) return S_OK;
    BSTR b = bstrFromUtf8(text);
    if (!b) return E_OUTOFMEMORY;
    VariantClear(result);
    result->vt = VT_BSTR;
    result->bstrVal = b;
    return S_OK;
}

void ControlBase::showAboutBox() {
    // For the type name "NORIXActiveX_RealPlay Control" the caption is "关于 NORIXActiveX_RealPlay
    // Control" and the line "NORIXActiveX_RealPlay Control 1.0 版".
    AboutInfo info{"关于 " + m_class.typeName, m_class.typeName + " 1.0 版", "确定"};
    AboutPresenter p;
    {
        // The presenter is copied under the lock and called outside it: it may block until the box
        // is closed, and a presenter calling setAboutPresenter would otherwise deadlock.
        std::lock_guard<std::mutex> lock(g_presenterLock);
        p = presenter();
    }
    if (p) {
        p(info);
    } else if (!showAboutDialog(info)) {
        Base::loginfo("%s: %s [%s]", info.caption.c_str(), info.line.c_str(), info.button.c_str());
    }
}

namespace {

// Offers just IUnknown and IPersist, enough to be created and to report its class. It keeps a
// reference to its ControlClass, which must outlive it, and its private destructor leaves deletion
// to the reference count.
class PropertyPageObject final : public RefCounted<IPersist> {
public:
    explicit PropertyPageObject(const ControlClass& cls) : m_class(cls) { moduleObjectCreated(); }
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IPersist) return E_NOINTERFACE;
        *object = static_cast<IPersist*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = m_class.clsid;
        return S_OK;
    }

private:
    ~PropertyPageObject() override { moduleObjectDestroyed(); }
    const ControlClass& m_class;
};

}  // namespace

IUnknown* createPropertyPageObject(const ControlClass& cls) { return new PropertyPageObject(cls); }

}  // namespace Controls
}  // namespace Ostrel
