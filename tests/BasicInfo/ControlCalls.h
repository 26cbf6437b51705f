#pragma once

// Calls by name through IDispatch as a page makes them, and an event sink, for the suites of
// every control library.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "COM/Apartment.h"
#include "COM/Dispatch.h"
#include "COM/Interfaces.h"
#include "COM/Variant.h"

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
class Sink final : public IDispatch {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    // A test that stops early (a failed assertion) leaves no control holding a dead sink.
    ~Sink() { disconnect(); }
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
    // Connects to the control's event source (its type library's event interface).
    void connect(IDispatch* control, const GUID& events) {
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(control->QueryInterface(IID_IConnectionPointContainer, container.outVoid()), S_OK);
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

}  // namespace ctltest
