// Dispatch end to end: the test control library is registered into a fresh registry folder,
// created by ProgID through the runtime and called by name, as a page calls a control.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "COM/Apartment.h"
#include "COM/Dispatch.h"
#include "COM/Registry.h"
#include "COM/Runtime.h"
#include "RegistryFolder.h"

using namespace Ostrel::COM;

namespace {

const char kProgId[] = "NORIXTESTCTL.NORIXTestCtlCtrl.1";

void* symbol(const char* name) {
    void* handle = dlopen(NORIX_TEST_CONTROL, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle ? dlsym(handle, name) : nullptr;
}

DllRegisterServerFunction entry(const char* name) { return reinterpret_cast<DllRegisterServerFunction>(symbol(name)); }

struct Call {
    HRESULT code;
    std::string text;  // a BSTR result
    uint32_t argError;
};

Call invoke(IDispatch* object, const std::string& name, std::vector<Variant> args,
            uint16_t flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET) {
    std::u16string wide = utf8ToUtf16(name);
    const OLECHAR* names[1] = {wide.c_str()};
    DISPID id;
    HRESULT code = object->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_EN_US, &id);
    if (FAILED(code)) return {code, "", UINT32_MAX};
    std::vector<Variant> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    bool isPut = flags == DISPATCH_PROPERTYPUT;
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), isPut ? &put : nullptr,
                         static_cast<uint32_t>(reversed.size()), isPut ? 1u : 0u};
    Variant result;
    uint32_t argError = UINT32_MAX;
    code = object->Invoke(id, GUID_NULL, LOCALE_EN_US, flags, &params, &result, nullptr, &argError);
    return {code, result.vt == VT_BSTR ? bstrToUtf8(result.bstrVal) : "", argError};
}

Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

// Collects the events of one control.
class Sink : public IDispatch {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }  // lives on the test's stack
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, const OLECHAR* const*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        EXPECT_EQ(id, 1);
        EXPECT_EQ(std::this_thread::get_id(), owner);
        if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_BSTR)
            events.push_back(parse(bstrToUtf8(params->rgvarg[0].bstrVal))["ResultInfo"]["text"].asString());
        return S_OK;
    }
    uint32_t refs = 1;
    std::thread::id owner = std::this_thread::get_id();
    std::vector<std::string> events;
};

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");  // the About box goes to the log, not to a dialog waiting for a user
        ASSERT_EQ(entry("DllRegisterServer")(), S_OK);
        ASSERT_EQ(createByName(kProgId, IID_IDispatch, control.outVoid()), S_OK);
    }
    RegistryFolder folder;
    ComPtr<IDispatch> control;
};

TEST_F(DispatchTest, RegistrationWritesClassesProgIdAndTypeLibrary) {
    EXPECT_EQ(folder.fileCount("clsid"), 2u);   // the control and its property page
    EXPECT_EQ(folder.fileCount("progid"), 1u);  // the page has none
    EXPECT_EQ(folder.fileCount("typelib"), 1u);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(kProgId, clsid), S_OK);
    ClassEntry cls;
    ASSERT_EQ(findClass(clsid, cls), S_OK);
    EXPECT_EQ(cls.miscStatus, 0x20191u);
    EXPECT_EQ(cls.threading, "Apartment");
    EXPECT_EQ(cls.typeLibVersion, "1.0");
    EXPECT_EQ(cls.library, std::filesystem::canonical(NORIX_TEST_CONTROL).string());
    TypeLibDesc lib;
    ASSERT_EQ(loadTypeLib(cls.typeLib, lib), S_OK);
    EXPECT_EQ(lib.lcid, 0x409u);
    EXPECT_EQ(lib.coclass.guid, clsid);
    EXPECT_EQ(lib.events.members.at(0).name, "NORIX_ActiveX_OnTestEvent");

    control.reset();
    EXPECT_EQ(entry("DllCanUnloadNow")(), S_OK);
    ASSERT_EQ(entry("DllUnregisterServer")(), S_OK);
    EXPECT_EQ(folder.fileCount("clsid"), 0u);
    EXPECT_EQ(folder.fileCount("progid"), 0u);
    EXPECT_EQ(folder.fileCount("typelib"), 0u);
    EXPECT_EQ(createByName(kProgId, IID_IDispatch, control.outVoid()), CO_E_CLASSSTRING);
}

TEST_F(DispatchTest, NamesAreCaseInsensitiveAndArgumentsCoerced) {
    struct Case {
        const char* name;
        std::vector<Variant> args;
        const char* key;
        Json::Value expected;
    };
    std::vector<Case> cases = {
        {"NORIX_ActiveX_Sum", {Variant(int32_t(2)), Variant(int32_t(3))}, "sum", 5},
        {"norix_activex_sum", {Variant("12"), Variant(2.5)}, "sum", 14},       // text and half-to-even real
        {"NORIX_ACTIVEX_SUM", {Variant(true), Variant(int64_t(7))}, "sum", 6},
        {"NORIX_ActiveX_Scale", {Variant(int32_t(3)), Variant("2")}, "scaled", 6.0},
        {"norix_activex_scale", {Variant("0.5"), Variant(int32_t(3))}, "scaled", 1.5},
        {"NORIX_ActiveX_Echo", {Variant(int32_t(-12))}, "text", "-12"},
        {"norix_ACTIVEX_echo", {Variant(1.25)}, "text", "1.25"},
        {"NORIX_ActiveX_Echo", {Variant("通道 1")}, "text", "通道 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call call = invoke(control.get(), c.name, c.args);
        ASSERT_EQ(hresultName(call.code), "S_OK");
        Json::Value v = parse(call.text);
        EXPECT_EQ(v["ErrorState"].asInt(), 0);
        EXPECT_EQ(v["ResultInfo"][c.key], c.expected);
    }
    // The misspelt name is the one the page uses, in any case.
    EXPECT_EQ(invoke(control.get(), "norix_actviex_firelater", {Variant("x"), Variant(int32_t(0))}).code, S_OK);
    EXPECT_EQ(invoke(control.get(), "NORIX_ActiveX_FireLater", {Variant("x"), Variant(int32_t(0))}).code,
              DISP_E_UNKNOWNNAME);
}

TEST_F(DispatchTest, DispatchErrors) {
    struct Case {
        const char* name;
        std::vector<Variant> args;
        HRESULT code;
        uint32_t argError;  // in rgvarg order (last argument first)
    };
    std::vector<Case> cases = {
        {"NORIX_ActiveX_Nothing", {}, DISP_E_UNKNOWNNAME, UINT32_MAX},
        {"", {}, DISP_E_UNKNOWNNAME, UINT32_MAX},
        {"NORIX_ActiveX_Sum", {Variant(int32_t(1))}, DISP_E_BADPARAMCOUNT, UINT32_MAX},
        {"NORIX_ActiveX_Sum", {Variant(int32_t(1)), Variant(int32_t(2)), Variant(int32_t(3))}, DISP_E_BADPARAMCOUNT,
         UINT32_MAX},
        {"NORIX_ActiveX_Sum", {Variant("abc"), Variant(int32_t(2))}, DISP_E_TYPEMISMATCH, 1},
        {"NORIX_ActiveX_Sum", {Variant(int32_t(2)), Variant::null()}, DISP_E_TYPEMISMATCH, 0},
        {"NORIX_ActiveX_Sum", {Variant(int32_t(2)), Variant(int64_t(1) << 40)}, DISP_E_OVERFLOW, 0},
        {"NORIX_ActiveX_Scale", {Variant("1,5"), Variant(int32_t(2))}, DISP_E_TYPEMISMATCH, 1},
        {"NORIX_ActiveX_Echo", {Variant::null()}, DISP_E_TYPEMISMATCH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.args.size()));
        Call call = invoke(control.get(), c.name, c.args);
        EXPECT_EQ(hresultName(call.code), hresultName(c.code));
        EXPECT_EQ(call.argError, c.argError);
    }
    // An id that is not a member, and a property put on a method.
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(control->Invoke(999, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(invoke(control.get(), "NORIX_ActiveX_Echo", {Variant("x")}, DISPATCH_PROPERTYPUT).code,
              DISP_E_MEMBERNOTFOUND);
    // Calls from a thread outside the control's apartment are refused.
    std::thread other([&] {
        EXPECT_EQ(invoke(control.get(), "NORIX_ActiveX_Echo", {Variant("x")}).code, RPC_E_WRONG_THREAD);
    });
    other.join();
}

TEST_F(DispatchTest, PropertyGetPutAndLastErrorPerLibrary) {
    EXPECT_EQ(invoke(control.get(), "label", {}, DISPATCH_PROPERTYGET).text, "");
    EXPECT_EQ(invoke(control.get(), "LABEL", {Variant("门口")}, DISPATCH_PROPERTYPUT).code, S_OK);
    EXPECT_EQ(invoke(control.get(), "Label", {}, DISPATCH_PROPERTYGET).text, "门口");
    // A put without its named argument is refused.
    DISPID id = 5;
    Variant value("x");
    DISPPARAMS unnamed = {&value, nullptr, 1, 0};
    EXPECT_EQ(control->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
              DISP_E_PARAMNOTOPTIONAL);

    EXPECT_EQ(parse(invoke(control.get(), "NORIX_ActiveX_GetLastErrorCode", {}).text)["ResultInfo"]["errorcode"], 0);
    Json::Value failed = parse(invoke(control.get(), "NORIX_ActiveX_Fail", {Variant(int32_t(-103))}).text);
    EXPECT_EQ(failed["ErrorMessage"].asString(), "参数错误");
    // A second control of the library shares the library's last error.
    ComPtr<IDispatch> second;
    ASSERT_EQ(createByName(kProgId, IID_IDispatch, second.outVoid()), S_OK);
    EXPECT_EQ(parse(invoke(second.get(), "NORIX_ActiveX_GetLastErrorCode", {}).text)["ResultInfo"]["errorcode"], -103);
    EXPECT_EQ(invoke(second.get(), "AboutBox", {}).code, S_OK);
}

TEST_F(DispatchTest, EventsPostedFromAnotherThreadFireOnTheControlThread) {
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(control.as(IID_IConnectionPointContainer, container), S_OK);
    CLSID clsid;
    ClassEntry cls;
    TypeLibDesc lib;
    ASSERT_EQ(CLSIDFromProgID(kProgId, clsid), S_OK);
    ASSERT_EQ(findClass(clsid, cls), S_OK);
    ASSERT_EQ(loadTypeLib(cls.typeLib, lib), S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, point.out()), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(container->FindConnectionPoint(lib.events.guid, point.out()), S_OK);
    Sink sink;
    uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);

    ASSERT_EQ(invoke(control.get(), "NORIX_ActvieX_FireLater", {Variant("tick"), Variant(int32_t(3))}).code, S_OK);
    EXPECT_TRUE(sink.events.empty());  // posted, not yet delivered
    ASSERT_TRUE(Apartment::current().pumpUntil([&] { return sink.events.size() == 3; }, 10000));
    EXPECT_EQ(sink.events, (std::vector<std::string>{"tick 0", "tick 1", "tick 2"}));

    // Events posted to a control that goes before they are delivered are dropped, their
    // payloads freed (ASan checks): the sink hears nothing more.
    ASSERT_EQ(invoke(control.get(), "NORIX_ActvieX_FireLater", {Variant("late"), Variant(int32_t(5))}).code, S_OK);
    EXPECT_EQ(point->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    point.reset();
    container.reset();
    control.reset();
    Apartment::current().pump();
    EXPECT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.refs, 1u);  // the control released the sink
}

TEST_F(DispatchTest, ObjectSafetyAnswers) {
    ComPtr<IObjectSafety> safety;
    ASSERT_EQ(control.as(IID_IObjectSafety, safety), S_OK);
    const IID unknownIid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    struct Get {
        IID iid;
        HRESULT code;
        uint32_t enabled;
    } gets[] = {
        {IID_IDispatch, S_OK, 1},
        {IID_IPersistStreamInit, S_OK, 2},
        {IID_IPersistPropertyBag, S_OK, 2},
        {IID_IPersistStorage, S_OK, 2},
        {IID_IPersistMemory, S_OK, 2},
        {unknownIid, E_NOINTERFACE, 0},
        {IID_IConnectionPointContainer, E_NOINTERFACE, 0},  // exposed, but not a safety interface
    };
    for (const Get& g : gets) {
        SCOPED_TRACE(guidToString(g.iid));
        uint32_t supported = 99, enabled = 99;
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(g.iid, &supported, &enabled), g.code);
        EXPECT_EQ(supported, 3u);
        EXPECT_EQ(enabled, g.enabled);
    }
    uint32_t value = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &value), E_POINTER);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &value, nullptr), E_POINTER);

    struct Set {
        IID iid;
        uint32_t mask, enabled;
        HRESULT code;
    } sets[] = {
        {IID_IDispatch, 1, 1, S_OK},       {IID_IDispatch, 3, 3, E_FAIL},    {IID_IDispatch, 2, 2, E_FAIL},
        {IID_IPersistStreamInit, 2, 2, S_OK}, {IID_IPersistStreamInit, 1, 1, E_FAIL},
        {unknownIid, 0, 0, S_OK},          {unknownIid, 1, 1, E_FAIL},       {IID_IConnectionPointContainer, 1, 1, E_FAIL},
    };
    for (const Set& s : sets) {
        SCOPED_TRACE(guidToString(s.iid) + " " + std::to_string(s.mask));
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(s.iid, s.mask, s.enabled), s.code);
    }
    // Nothing was stored: the answers are the same as before.
    uint32_t supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 1u);
}

TEST(Registration, UnwritableTypeLibraryRegistersNoClass) {
    RegistryFolder folder;
    // The type library folder cannot be made (a file stands in its place); the class
    // folders could be, but nothing may be registered after the type library failed.
    std::filesystem::create_directories(folder.path());
    std::ofstream(folder.path() + "/typelib") << "";
    EXPECT_EQ(static_cast<uint32_t>(entry("DllRegisterServer")()), 0x80040200u);
    EXPECT_EQ(folder.fileCount("clsid"), 0u);
    EXPECT_EQ(folder.fileCount("progid"), 0u);

    folder.makeUnwritable();
    EXPECT_EQ(static_cast<uint32_t>(entry("DllRegisterServer")()), 0x80040200u);
    ComPtr<IDispatch> control;
    EXPECT_EQ(createByName(kProgId, IID_IDispatch, control.outVoid()), CO_E_CLASSSTRING);
}

// A class that cannot be written after its type library was: SELFREG_E_CLASS, and the class
// cannot be created.
TEST(Registration, UnwritableClassFolderFailsWithTheClassCode) {
    RegistryFolder folder;
    std::filesystem::create_directories(folder.path());
    std::ofstream(folder.path() + "/clsid") << "";  // a file where the class folder goes
    EXPECT_EQ(static_cast<uint32_t>(entry("DllRegisterServer")()), 0x80040201u);
    EXPECT_EQ(folder.fileCount("typelib"), 1u);
    EXPECT_EQ(folder.fileCount("progid"), 0u);
    ComPtr<IDispatch> control;
    EXPECT_EQ(createByName(kProgId, IID_IDispatch, control.outVoid()), CO_E_CLASSSTRING);
}

TEST(Registration, UnregisterFailureCodes) {
    RegistryFolder folder;
    // Nothing registered: the type library cannot be unregistered.
    EXPECT_EQ(static_cast<uint32_t>(entry("DllUnregisterServer")()), 0x80040200u);

    // The type library goes, but a class file cannot be removed (a folder with content
    // stands in its place, which no user can remove as a file).
    ASSERT_EQ(entry("DllRegisterServer")(), S_OK);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(kProgId, clsid), S_OK);
    const std::string classFile = folder.path() + "/clsid/" + guidToString(clsid) + ".json";
    ASSERT_TRUE(std::filesystem::remove(classFile));
    std::filesystem::create_directories(classFile + "/inside");
    EXPECT_EQ(static_cast<uint32_t>(entry("DllUnregisterServer")()), 0x80040201u);
    EXPECT_EQ(folder.fileCount("typelib"), 0u);

    // Once the class file can go, unregistering answers as for a library never registered
    // (its type library is already gone).
    std::filesystem::remove_all(classFile);
    EXPECT_EQ(static_cast<uint32_t>(entry("DllUnregisterServer")()), 0x80040200u);
}

// The property page object: IUnknown and IPersist (its class), nothing of a control.
TEST(Registration, PropertyPageAnswersIPersist) {
    RegistryFolder folder;
    ASSERT_EQ(entry("DllRegisterServer")(), S_OK);
    const CLSID page = {0x6A1F2C14, 0x3B4D, 0x4E5F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0x05}};
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(page, IID_IClassFactory, factory.outVoid()), S_OK);
    ComPtr<IPersist> persist;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersist, persist.outVoid()), S_OK);
    CLSID reported = GUID_NULL;
    EXPECT_EQ(persist->GetClassID(&reported), S_OK);
    EXPECT_EQ(reported, page);
    ComPtr<IUnknown> other;
    EXPECT_EQ(persist->QueryInterface(IID_IUnknown, other.outVoid()), S_OK);
    for (const IID* iid : {&IID_IDispatch, &IID_IObjectSafety, &IID_IPersistStreamInit})
        EXPECT_EQ(persist->QueryInterface(*iid, other.outVoid()), E_NOINTERFACE);
    persist.reset();
    other.reset();
    EXPECT_EQ(entry("DllCanUnloadNow")(), S_OK);
}

TEST(Registration, FactoryRefusesAggregationAndOtherClasses) {
    RegistryFolder folder;
    ASSERT_EQ(entry("DllRegisterServer")(), S_OK);
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(kProgId, clsid), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(clsid, IID_IClassFactory, factory.outVoid()), S_OK);
    ComPtr<IDispatch> control;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, control.outVoid()), S_OK);
    ComPtr<IUnknown> inner;
    EXPECT_EQ(factory->CreateInstance(control.get(), IID_IUnknown, inner.outVoid()), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, inner.outVoid()), E_NOINTERFACE);
    EXPECT_EQ(entry("DllCanUnloadNow")(), S_FALSE);
    control.reset();
    EXPECT_EQ(entry("DllCanUnloadNow")(), S_OK);
    auto getClassObject = reinterpret_cast<DllGetClassObjectFunction>(symbol("DllGetClassObject"));
    void* object = nullptr;
    EXPECT_EQ(getClassObject(IID_IDispatch, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
}

}  // namespace
