#pragma once

// The module and control frame that the control libraries share.
//
// A control library declares its classes with ControlClass records and registers each one
// at load with a static ClassRegistration; NORIX_CONTROL_MODULE_EXPORTS() in one of its
// sources then defines the four exports a COM host and norix-regsvr use:
//   DllGetClassObject    the class factory of a registered class (CLASS_E_CLASSNOTAVAILABLE
//                        for another CLSID)
//   DllCanUnloadNow      S_OK when no object of the library lives and no factory is locked
//   DllRegisterServer    writes every type library of the module (failure:
//                        SELFREG_E_TYPELIB, and no class is registered), then every class
//                        (failure: SELFREG_E_CLASS)
//   DllUnregisterServer  the same in reverse: type libraries, then classes
// A control class is registered with its ProgID, type name, apartment threading, the
// miscellaneous status 0x20191 and its type library 1.0; a property page with its type name
// and no ProgID.
//
// ControlBase is the control object as a host sees it: IDispatch over the library's type
// description (names without regard to case, arguments coerced to their declared types),
// the event connection point, IObjectSafety, the persistence interfaces (nothing persisted)
// and a message target, the stand-in for the control's window.
//
// Threads: a control belongs to the apartment of the thread that created it; Invoke from
// any other thread answers RPC_E_WRONG_THREAD. Work of other threads reaches the control only
// as a message posted to messageTarget(); onMessage runs on the control's thread. The target
// is destroyed before the control's destructors run, so a posted message never reaches a
// control being destroyed (its payload is freed with the function given to the post).

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "COM/Dispatch.h"
#include "COM/Interfaces.h"
#include "COM/TypeDesc.h"

namespace Ostrel {
namespace Controls {

// The texts of the About box.
struct AboutInfo {
    std::string caption;  // "关于 " + the type name
    std::string line;     // the type name + " 1.0 版"
    std::string button;   // "确定"
};
// Shows the About box and returns when it is closed. Runs on the control's thread.
typedef std::function<void(const AboutInfo&)> AboutPresenter;
// Replaces the library's presenter; an empty one restores the default: a small dialog on the
// X display named by DISPLAY, or without one the box's texts as one info line of the log.
void setAboutPresenter(AboutPresenter presenter);

// One creatable class of a control library.
struct ControlClass {
    COM::CLSID clsid;
    std::string progId;                   // "" for a property page
    std::string typeName;
    const COM::TypeLibDesc* typeLib;      // a control's type library; null for a property page
    uint32_t miscStatus;                  // 0x20191 for controls, 0 for property pages
    COM::IUnknown* (*create)();           // a new object holding one reference (may throw)
};

constexpr uint32_t kControlMiscStatus = 0x20191;

// Adds a class (copied) to the library's module; declare it as a static object of the library.
class ClassRegistration {
public:
    explicit ClassRegistration(const ControlClass& cls);
};

// What the four exports do (NORIX_CONTROL_MODULE_EXPORTS below).
COM::HRESULT moduleGetClassObject(const COM::CLSID& clsid, const COM::IID& iid, void** object);
COM::HRESULT moduleCanUnloadNow();
COM::HRESULT moduleRegisterServer();
COM::HRESULT moduleUnregisterServer();
// The path of the file this module was loaded from.
std::string moduleLibraryPath();

#define NORIX_CONTROL_MODULE_EXPORTS()                                                                   \
    extern "C" __attribute__((visibility("default"))) Ostrel::COM::HRESULT DllGetClassObject(            \
        const Ostrel::COM::CLSID& clsid, const Ostrel::COM::IID& iid, void** object) {                  \
        return Ostrel::Controls::moduleGetClassObject(clsid, iid, object);                               \
    }                                                                                                    \
    extern "C" __attribute__((visibility("default"))) Ostrel::COM::HRESULT DllCanUnloadNow() {          \
        return Ostrel::Controls::moduleCanUnloadNow();                                                   \
    }                                                                                                    \
    extern "C" __attribute__((visibility("default"))) Ostrel::COM::HRESULT DllRegisterServer() {        \
        return Ostrel::Controls::moduleRegisterServer();                                                 \
    }                                                                                                    \
    extern "C" __attribute__((visibility("default"))) Ostrel::COM::HRESULT DllUnregisterServer() {      \
        return Ostrel::Controls::moduleUnregisterServer();                                               \
    }

class ControlBase : public COM::IDispatch,
                    public COM::IConnectionPointContainer,
                    public COM::IObjectSafety,
                    public COM::IPersist {
public:
    // Call on the thread whose apartment the control joins. cls must outlive the control (a
    // static object of the library).
    explicit ControlBase(const ControlClass& cls);
    ControlBase(const ControlBase&) = delete;
    ControlBase& operator=(const ControlBase&) = delete;

    COM::HRESULT QueryInterface(const COM::IID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    COM::HRESULT GetTypeInfoCount(uint32_t* count) override;
    COM::HRESULT GetIDsOfNames(const COM::IID& iid, const COM::OLECHAR* const* names, uint32_t count, COM::LCID lcid,
                               COM::DISPID* ids) override;
    COM::HRESULT Invoke(COM::DISPID id, const COM::IID& iid, COM::LCID lcid, uint16_t flags, COM::DISPPARAMS* params,
                        COM::VARIANT* result, COM::EXCEPINFO* exception, uint32_t* argError) override;

    COM::HRESULT FindConnectionPoint(const COM::IID& iid, COM::IConnectionPoint** point) override;

    // Script safety: the control is safe for untrusted callers on IDispatch and for
    // untrusted data on the persistence interfaces; the answers are fixed and nothing set
    // is stored.
    COM::HRESULT GetInterfaceSafetyOptions(const COM::IID& iid, uint32_t* supported, uint32_t* enabled) override;
    COM::HRESULT SetInterfaceSafetyOptions(const COM::IID& iid, uint32_t optionSetMask,
                                           uint32_t enabledOptions) override;

    COM::HRESULT GetClassID(COM::CLSID* clsid) override;

    // The control's message target (positive), valid until the control goes.
    int messageTarget() const { return m_target; }
    const ControlClass& controlClass() const { return m_class; }
    // The property-changed flag of the framework.
    bool isModified() const { return m_modified; }
    void setModified(bool modified = true) { m_modified = modified; }

protected:
    virtual ~ControlBase();

    // A call of a member of the dispatch interface, its arguments coerced to the declared
    // types in declaration order. Return S_OK with result set (when result is not null), or
    // a failure code. An exception becomes DISP_E_EXCEPTION (E_OUTOFMEMORY for bad_alloc).
    virtual COM::HRESULT callMember(const COM::MemberDesc& member, std::vector<COM::Variant>& args,
                                    COM::VARIANT* result) = 0;
    // A message posted to messageTarget(), on the control's thread. The handler owns what
    // lParam carries; the default does nothing with it.
    virtual void onMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    // Fires an event with one text argument to every sink, on the calling (control's) thread.
    int fireEvent(COM::DISPID id, const std::string& text);
    // Stores text as a method's BSTR result (null result: nothing). E_OUTOFMEMORY when the
    // BSTR cannot be made.
    static COM::HRESULT textResult(const std::string& text, COM::VARIANT* result);
    // Shows the About box through the library's presenter.
    void showAboutBox();

private:
    bool exposes(const COM::IID& iid);

    std::atomic<uint32_t> m_refs{1};
    const ControlClass& m_class;
    std::thread::id m_thread;
    COM::ConnectionPoint m_events;
    int m_target = 0;
    bool m_modified = false;
};

// The object behind a property page's CLSID: it answers IUnknown and IPersist only, since a
// host of this runtime shows no property pages.
COM::IUnknown* createPropertyPageObject(const ControlClass& cls);

// Counts the library's live objects for DllCanUnloadNow.
void moduleObjectCreated();
void moduleObjectDestroyed();

}  // namespace Controls
}  // namespace Ostrel
