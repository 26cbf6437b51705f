#pragma once

// What the platform suites of the basic-information control share: calls by name through
// IDispatch as a page makes them, an event sink, and the simulated platform (real
// nats-server, system service, module kit with the user manager, media server and web
// server) that a control logs in to. The SDK is initialised through the control's own
// NORIX_ActiveX_Init; TearDown cleans it up as often as it was initialised.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "../NorixSdk/SdkPlatform.h"
#include "BasicInfoControl.h"
#include "COM/Apartment.h"
#include "COM/Dispatch.h"
#include "COM/Interfaces.h"
#include "ControlFrame/ControlLibraries.h"
#include "ControlFrame/Result.h"

namespace ctltest {

using namespace Ostrel::COM;

struct Call {
    HRESULT code;
    std::string text;  // the BSTR result
};

inline Call invoke(IDispatch* object, const std::string& name, std::vector<Variant> args,
                   uint16_t flags = DISPATCH_METHOD) {
    std::u16string wide = utf8ToUtf16(name.data(), name.size());
    const OLECHAR* names[1] = {wide.c_str()};
    DISPID id;
    HRESULT code = object->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_EN_US, &id);
    if (FAILED(code)) return {code, ""};
    std::vector<Variant> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    const bool isPut = flags == DISPATCH_PROPERTYPUT;
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), isPut ? &put : nullptr,
                         static_cast<uint32_t>(reversed.size()), isPut ? 1u : 0u};
    Variant result;
    uint32_t argError = 0;
    code = object->Invoke(id, GUID_NULL, LOCALE_EN_US, flags, &params, &result, nullptr, &argError);
    return {code, result.vt == VT_BSTR ? bstrToUtf8(result.bstrVal) : ""};
}

inline Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// A method's parsed result (a failed call fails the test).
inline Json::Value json(IDispatch* object, const std::string& name, std::vector<Variant> args = {}) {
    Call c = invoke(object, name, std::move(args));
    EXPECT_EQ(c.code, S_OK) << name;
    return parse(c.text);
}

inline Variant I(int32_t v) { return Variant(v); }
inline Variant T(const std::string& v) { return Variant(v); }

// Collects the events of one control, checking that they come on the creating thread.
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
    uint32_t Release() override { return --refs; }
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID&, const OLECHAR* const*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        EXPECT_EQ(std::this_thread::get_id(), owner);
        if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_BSTR)
            events.push_back({id, bstrToUtf8(params->rgvarg[0].bstrVal)});
        return S_OK;
    }
    // Connects to the control's event source.
    void connect(IDispatch* control) {
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(control->QueryInterface(IID_IConnectionPointContainer, container.outVoid()), S_OK);
        const GUID events = Ostrel::Controls::basicInfoIds().typeLib.events.guid;
        ASSERT_EQ(container->FindConnectionPoint(events, point.out()), S_OK);
        ASSERT_EQ(point->Advise(this, &cookie), S_OK);
    }
    void disconnect() {
        if (point) point->Unadvise(cookie);
        point.reset();
    }
    uint32_t refs = 1;
    std::thread::id owner = std::this_thread::get_id();
    std::vector<std::pair<DISPID, std::string>> events;
    ComPtr<IConnectionPoint> point;
    uint32_t cookie = 0;
};

// The platform's servers (world, broker, system, kit, media, userManager, web) are the
// testbed's, as members of this fixture.
class ControlPlatform : public ::testing::Test, protected testbed::Platform {
protected:
    void SetUp() override {
        sdktest::useShortTimings();
        setenv("NORIX_ZRQ_QUIET", "1", 0);
        std::string error;
        ASSERT_TRUE(testbed::World::parse(sdktest::kWorld, world, &error)) << error;
        adjustWorld(world);
        ASSERT_TRUE(startBroker(sdkQueues()));
        ASSERT_TRUE(startKit());
        ASSERT_TRUE(startMedia());
        startUsers();
        ASSERT_TRUE(startWeb());
    }

    void TearDown() override {
        for (IDispatch* c : controls) c->Release();
        controls.clear();
        while (Ostrel::Controls::basicInfoInitCount().count() > 0) Ostrel::Controls::cleanupMethod();
        testbed::Platform::stop();
        Ostrel::Controls::LastErrorCode() = 0;
    }

    // A change of the world before the platform starts.
    virtual void adjustWorld(testbed::World&) {}

    // A new control of this thread, released by TearDown unless released before.
    IDispatch* newControl() {
        IDispatch* c = static_cast<IDispatch*>(new Ostrel::Controls::BasicInfoControl());
        controls.push_back(c);
        return c;
    }
    void release(IDispatch* c) {
        for (auto it = controls.begin(); it != controls.end(); ++it) {
            if (*it == c) {
                controls.erase(it);
                break;
            }
        }
        c->Release();
    }

    // Logs in by password through the control; the session id or 0.
    uint32_t login(IDispatch* c, const char* account = "alice", const char* password = "secret",
                   const char* userName = "tester") {
        Json::Value r = json(c, "NORIX_ActiveX_Login",
                             {T("127.0.0.1"), I(web.port()), T(account), T(password), T(userName), T("org"),
                              T("page"), T("key"), I(10)});
        EXPECT_EQ(r["ErrorState"].asInt(), 0) << r.toStyledString();
        return r["ResultInfo"]["usersessionid"].asUInt();
    }

    std::vector<IDispatch*> controls;
};

}  // namespace ctltest
