// A small control library built on the control frame, used to test the runtime, the frame
// and the host end to end: registered into a fresh registry folder, loaded by creation and
// called by name like the real controls.

#include <memory>
#include <thread>

#include <json/value.h>

#include "COM/Apartment.h"
#include "ControlFrame/Control.h"
#include "ControlFrame/Result.h"

using namespace Ostrel::COM;
using namespace Ostrel::Controls;

namespace {

// COM tells the library, the interfaces and the classes apart by these values alone, so each must
// stay unique; a copy made for another type needs a new one.
const GUID kLibGuid = {0x6A1F2C10, 0x3B4D, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x01}};
const GUID kDispatchGuid = {0x6A1F2C11, 0x3B4D, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x02}};
const GUID kEventsGuid = {0x6A1F2C12, 0x3B4D, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x03}};
const GUID kClassGuid = {0x6A1F2C13, 0x3B4D, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x04}};
const GUID kPageGuid = {0x6A1F2C14, 0x3B4D, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x05}};

// These numbers link the type library below to the switch in callMember: a member added to one
// needs its counterpart in the other.
enum : DISPID { kEcho = 1, kSum = 2, kScale = 3, kFireLater = 4, kLabel = 5, kGetLastErrorCode = 6, kFail = 7 };
// May repeat the value of kEcho because it belongs to the events interface, which numbers its
// members separately.
enum : DISPID { kOnTestEvent = 1 };
constexpr uint32_t kTestNotify = 0x8065;

// The order and types of the parameters listed here decide what callMember finds in args. Label is
// entered twice under one number, and the member kind tells reading from writing.
const TypeLibDesc kTypeLib = {
    "NORIXTestCtlLib",
    kLibGuid,
    1,
    0,
    LOCALE_EN_US,
    {"_DNORIXTestCtl",
     kDispatchGuid,
     {
         {DISPID_ABOUTBOX, "AboutBox", MemberKind::Method, VT_VOID, {}},
         {kEcho, "NORIX_ActiveX_Echo", MemberKind::Method, VT_BSTR, {{"text", VT_BSTR}}},
         {kSum, "NORIX_ActiveX_Sum", MemberKind::Method, VT_BSTR, {{"first", VT_I4}, {"second", VT_I4}}},
         {kScale, "NORIX_ActiveX_Scale", MemberKind::Method, VT_BSTR, {{"value", VT_R8}, {"factor", VT_I4}}},
         {kFireLater, "NORIX_ActvieX_FireLater", MemberKind::Method, VT_BSTR, {{"text", VT_BSTR}, {"count", VT_I4}}},
         {kLabel, "Label", MemberKind::PropertyGet, VT_BSTR, {}},
         {kLabel, "Label", MemberKind::PropertyPut, VT_VOID, {{"value", VT_BSTR}}},
         {kGetLastErrorCode, "NORIX_ActiveX_GetLastErrorCode", MemberKind::Method, VT_BSTR, {}},
         {kFail, "NORIX_ActiveX_Fail", MemberKind::Method, VT_BSTR, {{"code", VT_I4}}},
     }},
    {"_DNORIXTestCtlEvents",
     kEventsGuid,
     {
         {kOnTestEvent, "NORIX_ActiveX_OnTestEvent", MemberKind::Method, VT_VOID, {{"info", VT_BSTR}}},
     }},
    {"NORIXTestCtl", kClassGuid},
};

// Declared ahead because the class descriptions point to these functions, while the functions and
// the TestControl constructor need the descriptions.
IUnknown* createControl();
IUnknown* createPage();

const ControlClass kControlClass = {kClassGuid, "NORIXTESTCTL.NORIXTestCtlCtrl.1", "NORIXTestCtl Control", &kTypeLib,
                                    kControlMiscStatus, &createControl};
const ControlClass kPageClass = {kPageGuid, "", "NORIXTestCtl Property Page", nullptr, 0, &createPage};

// As globals these are constructed when the library is loaded. They must stay below the
// descriptions they take, since globals in one source file are initialised from top to bottom.
ClassRegistration g_control(kControlClass);
ClassRegistration g_page(kPageClass);

// Goes with each post as the way to free a payload that is not delivered. A delivered one is
// deleted by onMessage, so only one of the two may run for a given string.
void freeText(intptr_t payload) { delete reinterpret_cast<std::string*>(payload); }

class TestControl : public ControlBase {
public:
    TestControl() : ControlBase(kControlClass) {}

protected:
    // Reads args by index and by union field without checking number or type, so the caller must
    // already have matched them to the type library entry.
    HRESULT callMember(const MemberDesc& member, std::vector<Variant>& args, VARIANT* result) override {
        Json::Value info(Json::objectValue);
        switch (member.dispid) {
        case kEcho:
            info["text"] = bstrToUtf8(args[0].bstrVal);
            return textResult(successResult(info), result);
        case kSum:
            // The first operand is widened before the addition, so 2147483647 + 1 gives 2147483648
            // instead of overflowing 32 bits.
            info["sum"] = static_cast<Json::Int64>(args[0].lVal) + args[1].lVal;
            return textResult(successResult(info), result);
        case kScale:
            info["scaled"] = args[0].dblVal * args[1].lVal;
            return textResult(successResult(info), result);
        case kFireLater: {
            // Another thread posts the events, as an SDK callback would; they are fired
            // when the control's thread pumps its messages.
            std::string text = bstrToUtf8(args[0].bstrVal);
            int count = args[1].lVal;
            // Fetched before the thread starts; the lambda then copies the text, count and target
            // and does not touch the control itself.
            int target = messageTarget();
            std::thread poster([=] {
                for (int i = 0; i < count; ++i) {
                    // The text "a" with a count of 2 posts "a 0" and "a 1"; a count of zero or
                    // less posts nothing.
                    auto* payload = new std::string(text + " " + std::to_string(i));
                    postMessage(target, kTestNotify, 1, reinterpret_cast<intptr_t>(payload), &freeText);
                }
            });
            // Once joined, all the posts have been made before the call returns. The join is also
            // required, as destroying a std::thread that is still joinable ends the process.
            poster.join();
            return textResult(errorResult(0), result);
        }
        case kLabel:
            if (member.kind == MemberKind::PropertyPut) {
                m_label = bstrToUtf8(args[0].bstrVal);
                setModified();
                return S_OK;
            }
            // Returns the bare label, not wrapped in the JSON reply that the methods use.
            return textResult(m_label, result);
        case kGetLastErrorCode:
            info["errorcode"] = LastErrorCode();
            return textResult(successResult(info), result);
        case kFail:
            // Stores the code that GetLastErrorCode reads: Fail with 5 makes a following query
            // report 5, unless something else sets it in between.
            LastErrorCode() = args[0].lVal;
            return textResult(errorResult(args[0].lVal), result);
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }

    void onMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        // Takes ownership before looking at the message, so the string is freed even when no event
        // is fired. Whatever is posted to this control must therefore carry a heap std::string or
        // 0.
        std::unique_ptr<std::string> payload(reinterpret_cast<std::string*>(lParam));
        if (message == kTestNotify && wParam == 1 && payload) {
            Json::Value info(Json::objectValue);
            info["text"] = *payload;
            fireEvent(kOnTestEvent, successResult(info));
        }
    }

private:
    std::string m_label;
};

// Names IDispatch as the way to IUnknown, since a class with several COM interfaces holds more
// than one IUnknown base and a direct conversion would be ambiguous.
IUnknown* createControl() { return static_cast<IDispatch*>(new TestControl()); }
IUnknown* createPage() { return createPropertyPageObject(kPageClass); }

}  // namespace

// Stands outside the unnamed namespace, because exported functions need external linkage.
NORIX_CONTROL_MODULE_EXPORTS()
