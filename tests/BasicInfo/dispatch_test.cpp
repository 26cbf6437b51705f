// The library NORIX_ActiveX_BasicInfo as a host sees it: registered into a fresh registry
// folder, created by ProgID (the library loaded by the runtime) and called by name, with the
// misspelt names pages use, coerced arguments, the dispatch errors, script safety, the
// property, and registration into a registry that cannot be written.

#include <dlfcn.h>

#include "../COM/RegistryFolder.h"
#include "COM/Registry.h"
#include "COM/Runtime.h"
#include "ControlPlatform.h"

namespace {

using namespace ctltest;

// Registration comes first in these tests, because creation by ProgID depends on the entries it
// writes. The fixture registers the library and creates one control per test; the tests then call
// it through invoke, which looks the name up before calling, so a code may come from either step.
// The last test stands outside the fixture because its registration has to fail.
const char kProgId[] = "NORIXACTIVEX_BASEINFOCTRL.NORIXActiveX_BaseInfoCtrlCtrl.1";

template <class Fn>
Fn entry(const char* name) {
    // RTLD_NODELETE keeps the library mapped for the whole process, so the returned function
    // pointer stays valid although the handle is never closed.
    void* handle = dlopen(NORIX_BASICINFO_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

typedef HRESULT (*ServerFn)();

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Removes the X display from the environment before a control exists, so the
        // OpenDirenctoryWindow case runs without one.
        unsetenv("DISPLAY");
        ASSERT_EQ(entry<ServerFn>("DllRegisterServer")(), S_OK);
        ASSERT_EQ(createByName(kProgId, IID_IDispatch, control.outVoid()), S_OK);
    }
    // Declared before control and therefore destroyed after it: the control is released while the
    // registry folder still exists.
    RegistryFolder folder;
    ComPtr<IDispatch> control;
};

TEST_F(Dispatch, RegisteredClassesAndTypeLibrary) {
    EXPECT_EQ(folder.fileCount("clsid"), 2u);
    EXPECT_EQ(folder.fileCount("progid"), 1u);
    EXPECT_EQ(folder.fileCount("typelib"), 1u);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(kProgId, clsid), S_OK);
    ClassEntry cls;
    ASSERT_EQ(findClass(clsid, cls), S_OK);
    EXPECT_EQ(cls.name, "NORIXActiveX_BaseInfoCtrl Control");
    TypeLibDesc lib;
    ASSERT_EQ(loadTypeLib(cls.typeLib, lib), S_OK);
    EXPECT_NE(lib.dispatch.idOfName("NORIX_ActvieX_StopListenDvsState"), DISPID_UNKNOWN);
    EXPECT_EQ(lib.events.members.at(0).name, "NORIX_ActiveX_OnDvsStateEvent");
}

TEST_F(Dispatch, NamesCoercionsAndErrors) {
    IDispatch* c = control.get();
    struct Case {
        const char* name;
        std::vector<Variant> args;
        HRESULT code;
        // An empty key limits the check to ErrorState being 0.
        const char* key;  // in ResultInfo, checked against expected
        Json::Value expected;
    };
    // 2.6 must arrive as 3, which tells rounding from truncation.
    Variant r8(2.6);
    std::vector<Case> cases;
    cases.push_back({"norix_activex_version", {}, S_OK, "Version", "2.3.2.9311"});
    cases.push_back({"NORIX_ACTIVEX_GETLASTERRORINFODESCRIPTION", {T("-103")}, S_OK, "errordescription", "参数错误"});
    cases.push_back({"NORIX_ActiveX_GetLastErrorInfoDescription", {r8}, S_OK, "errorcode", 3});
    // A true VARIANT_BOOL is -1, and that is the number the integer parameter receives.
    cases.push_back({"NORIX_ActiveX_GetLastErrorInfoDescription", {Variant(true)}, S_OK, "errorcode", -1});
    // Lookup ignores case but not spelling: this form matches the registered ActvieX name, while
    // the correctly spelt one below is unknown and fails before Invoke is reached.
    cases.push_back({"nORIX_actvieX_stopListenDvsState", {I(5)}, S_OK, "", Json::Value()});
    cases.push_back({"NORIX_ActiveX_OpenDirenctoryWindow", {T("/no/such/folder")}, S_OK, "", Json::Value()});
    cases.push_back({"NORIX_ActiveX_StopListenDvsState", {I(5)}, DISP_E_UNKNOWNNAME, "", Json::Value()});
    cases.push_back({"NORIX_ActiveX_Version", {I(1)}, DISP_E_BADPARAMCOUNT, "", Json::Value()});
    cases.push_back({"NORIX_ActiveX_GetLastErrorInfoDescription", {}, DISP_E_BADPARAMCOUNT, "", Json::Value()});
    cases.push_back({"NORIX_ActiveX_GetLastErrorInfoDescription", {T("x1")}, DISP_E_TYPEMISMATCH, "", Json::Value()});
    // 1e12 is numeric but beyond the 32-bit maximum of 2147483647, so it overflows, whereas the
    // text "x1" above is a type mismatch.
    cases.push_back({"NORIX_ActiveX_GetLastErrorInfoDescription", {Variant(1e12)}, DISP_E_OVERFLOW, "", Json::Value()});
    cases.push_back({"NORIX_ActiveX_StartDownload", {I(1), T("u"), I(0)}, DISP_E_BADPARAMCOUNT, "", Json::Value()});
    cases.push_back({"NORIX_ActiveX_GetDownloadProgress", {I(1), T("x")}, DISP_E_TYPEMISMATCH, "", Json::Value()});
    for (const Case& k : cases) {
        Call call = invoke(c, k.name, k.args);
        EXPECT_EQ(call.code, k.code) << k.name << " " << hresultName(call.code);
        // A failed dispatch carries no JSON, so only its code is compared.
        if (call.code != S_OK) continue;
        Json::Value v = parse(call.text);
        EXPECT_EQ(v["ErrorState"].asInt(), 0) << k.name;
        if (*k.key) {
            EXPECT_EQ(v["ResultInfo"][k.key], k.expected) << k.name;
        }
    }
    // The URL method answers plain text, not JSON.
    Call url = invoke(c, "NORIX_ActiveX_BuildQueryRecFileURL",
                      {I(12), T("1001"), I(1), T("2016/06/15 08:00:00"), T("2016-06-15 09:00:00"), I(0), I(0)});
    ASSERT_EQ(url.code, S_OK);
    EXPECT_EQ(url.text.rfind("VDR://12/dvsid=1001/", 0), 0u) << url.text;
    // Dots in the start time are refused, while the slashes above were accepted. The refusal shows
    // as an empty string, and the reason, -10, must be fetched by the next call.
    Call refused = invoke(c, "NORIX_ActiveX_BuildQueryRecFileURL",
                          {I(12), I(1001), I(1), T("2016.06.15 08:00:00"), T("2016-06-15 09:00:00"), I(0), I(0)});
    EXPECT_EQ(refused.text, "");
    EXPECT_EQ(parse(invoke(c, "NORIX_ActiveX_GetLastErrorCode", {}).text)["ResultInfo"]["errorcode"].asInt(), -10);

    // The property.
    ASSERT_EQ(invoke(c, "DvsStateInfo", {T("状态")}, DISPATCH_PROPERTYPUT).code, S_OK);
    // Read back under another casing; the text passes from UTF-8 to UTF-16 and back on both ways.
    Call get = invoke(c, "dvsstateinfo", {}, DISPATCH_PROPERTYGET);
    EXPECT_EQ(get.code, S_OK);
    EXPECT_EQ(get.text, "状态");
}

TEST_F(Dispatch, ScriptSafety) {
    ComPtr<IObjectSafety> safety;
    ASSERT_EQ(control->QueryInterface(IID_IObjectSafety, safety.outVoid()), S_OK);
    uint32_t supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    // 3 joins INTERFACESAFE_FOR_UNTRUSTED_CALLER (1) and INTERFACESAFE_FOR_UNTRUSTED_DATA (2).
    // Both are reported as supported, but only the caller bit is enabled for IDispatch and only
    // the data bit for IPersistStreamInit.
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IPersistStreamInit, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 2u);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled), E_POINTER);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 1, 1), S_OK);
    // Asking for both bits on IDispatch fails even though both are reported as supported; the
    // caller bit alone is accepted.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 3, 3), E_FAIL);
    // The query above refuses IClassFactory, yet setting it with an empty mask succeeds.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IClassFactory, 0, 0), S_OK);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IPersistStreamInit, 2, 2), S_OK);
}

TEST(DispatchRegistry, UnwritableRegistryRegistersNoClass) {
    RegistryFolder folder;
    folder.makeUnwritable();
    // The type library error is the one returned, and no class entry may remain from the failed
    // attempt, so creation by name fails too.
    EXPECT_EQ(entry<ServerFn>("DllRegisterServer")(), SELFREG_E_TYPELIB);
    EXPECT_EQ(folder.fileCount("clsid"), 0u);
    ComPtr<IDispatch> c;
    EXPECT_NE(createByName(kProgId, IID_IDispatch, c.outVoid()), S_OK);
}

}  // namespace
