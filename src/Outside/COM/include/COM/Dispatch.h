#pragma once

// Helpers for objects that implement IDispatch from a type description, and the connection
// point that carries their events.

#include <cstdint>
#include <utility>
#include <vector>

#include "COM/Interfaces.h"
#include "COM/TypeDesc.h"

namespace Ostrel {
namespace COM {

// GetIDsOfNames over a description: the first name is the member (matched without regard
// to ASCII case); further names (parameter names) are not resolved and give
// DISP_E_UNKNOWNNAME. Every id that cannot be resolved is DISPID_UNKNOWN.
COM_API HRESULT idsOfNames(const InterfaceDesc& desc, const OLECHAR* const* names, uint32_t count,
                           DISPID* ids);

// Checks a call against the description and coerces its arguments to the declared types,
// in declaration order (params->rgvarg holds them reversed). A property put takes its value
// as the one named argument DISPID_PROPERTYPUT; other named arguments give
// DISP_E_NONAMEDARGS. On success *member is the member called and args its arguments.
COM_API HRESULT prepareCall(const InterfaceDesc& desc, DISPID id, uint16_t flags, const DISPPARAMS* params,
                            const MemberDesc** member, std::vector<Variant>& args, uint32_t* argError);

// The event source of an object: sinks advise on it and fire() calls each of them.
//
// Threads: belongs to the owning object's apartment; every method runs on that thread.
// Reference counting and QueryInterface go to the owner, whose member it is.
class COM_API ConnectionPoint : public IConnectionPoint {
public:
    ConnectionPoint(IUnknown& owner, IConnectionPointContainer& container, const IID& events);
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(const IID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;

    // Calls Invoke(id, method) on every sink with args in their natural order. A sink that
    // unadvises (or advises another) during the call does not disturb the others. Returns
    // how many sinks were called.
    int fire(DISPID id, const std::vector<Variant>& args);
    // Releases every sink.
    void clear();
    size_t sinkCount() const { return m_sinks.size(); }

private:
    IUnknown& m_owner;
    IConnectionPointContainer& m_container;
    IID m_events;
    uint32_t m_nextCookie = 1;
    std::vector<std::pair<uint32_t, IDispatch*>> m_sinks;
};

}  // namespace COM
}  // namespace Ostrel
