/*
 * Serves late-bound calls and events: idsOfNames maps a member name to its id, prepareCall checks
 * and converts the arguments of an Invoke, and ConnectionPoint keeps event sinks and calls them.
 * The sinks are held by reference from Advise until Unadvise or clear. These methods take no lock,
 * so calls on one connection point must not overlap between threads.
 */
#include "COM/Dispatch.h"

namespace Ostrel {
namespace COM {

// Only the first name is looked up. Further names would be argument names, which are not
// supported: their ids stay DISPID_UNKNOWN and the call reports DISP_E_UNKNOWNNAME, though ids[0]
// may still be valid.
HRESULT idsOfNames(const InterfaceDesc& desc, const OLECHAR* const* names, uint32_t count, DISPID* ids) {
    if (count == 0) return S_OK;
    if (!names || !ids) return E_POINTER;
    HRESULT code = S_OK;
    for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const OLECHAR* name = names[0];
    size_t length = 0;
    while (name && name[length]) ++length;
    ids[0] = name ? desc.idOfName(utf16ToUtf8(name, length)) : DISPID_UNKNOWN;
    if (ids[0] == DISPID_UNKNOWN || count > 1) code = DISP_E_UNKNOWNNAME;
    return code;
}

// Fills `args` in declaration order. On failure `args` is empty and `member` is left untouched.
HRESULT prepareCall(const InterfaceDesc& desc, DISPID id, uint16_t flags, const DISPPARAMS* params,
                    const MemberDesc** member, std::vector<Variant>& args, uint32_t* argError) {
    args.clear();
    const MemberDesc* m = desc.find(id, flags);
    if (!m) return DISP_E_MEMBERNOTFOUND;
    static DISPPARAMS noParams = {nullptr, nullptr, 0, 0};
    if (!params) params = &noParams;
    if (params->cArgs > 0 && !params->rgvarg) return E_INVALIDARG;
    if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
    // By Automation convention the new value of a property put is passed as one named argument,
    // DISPID_PROPERTYPUT. Other kinds of member accept no named arguments.
    if (m->kind == MemberKind::PropertyPut) {
        if (params->cNamedArgs != 1 || !params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
            return params->cNamedArgs == 0 ? DISP_E_PARAMNOTOPTIONAL : DISP_E_NONAMEDARGS;
    } else if (params->cNamedArgs != 0) {
        return DISP_E_NONAMEDARGS;
    }
    if (params->cArgs != m->params.size()) return DISP_E_BADPARAMCOUNT;
    args.resize(m->params.size());
    for (size_t i = 0; i < m->params.size(); ++i) {
        // With three arguments, parameter 0 is read from index 2. argError reports this reversed
        // index, not the parameter's position.
        uint32_t index = params->cArgs - 1 - static_cast<uint32_t>(i);  // rgvarg is reversed
        HRESULT code = VariantChangeType(&args[i], &params->rgvarg[index], 0, m->params[i].vt);
        if (FAILED(code)) {
            if (argError) *argError = index;
            args.clear();
            // Every failed conversion of an argument is a mismatch or an overflow to the caller.
            return code == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
        }
    }
    *member = m;
    return S_OK;
}

ConnectionPoint::ConnectionPoint(IUnknown& owner, IConnectionPointContainer& container, const IID& events)
    : m_owner(owner), m_container(container), m_events(events) {}

ConnectionPoint::~ConnectionPoint() { clear(); }

HRESULT ConnectionPoint::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IConnectionPoint || iid == IID_IUnknown) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// References are counted on the owner, so a client that holds only the connection point keeps the
// owner alive.
uint32_t ConnectionPoint::AddRef() { return m_owner.AddRef(); }
uint32_t ConnectionPoint::Release() { return m_owner.Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = m_events;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    *container = &m_container;
    m_container.AddRef();
    return S_OK;
}

// Asks the sink for the event interface first and for plain IDispatch second. The reference from
// the successful QueryInterface passes to m_sinks.
HRESULT ConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie) {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    IDispatch* dispatch = nullptr;
    if (FAILED(sink->QueryInterface(m_events, reinterpret_cast<void**>(&dispatch))) || !dispatch) {
        if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) || !dispatch)
            return CONNECT_E_CANNOTCONNECT;
    }
    m_sinks.emplace_back(m_nextCookie, dispatch);
    *cookie = m_nextCookie++;
    // Zero is skipped on wrap-around, because it is what a failed Advise leaves in the cookie.
    if (m_nextCookie == 0) m_nextCookie = 1;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(uint32_t cookie) {
    for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
        if (it->first == cookie) {
            IDispatch* sink = it->second;
            // Erased before the Release, which may run sink code that calls back into this list.
            m_sinks.erase(it);
            sink->Release();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

// Returns how many sinks were called, whatever their Invoke returned. A sink added during the
// calls misses this event, and one removed during them may still get it.
int ConnectionPoint::fire(DISPID id, const std::vector<Variant>& args) {
    // The sinks are copied with a reference each, so that a sink may unadvise during the call.
    std::vector<ComPtr<IDispatch>> sinks;
    for (auto& s : m_sinks) {
        s.second->AddRef();
        sinks.emplace_back(s.second);
    }
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // shallow: args keep ownership
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<uint32_t>(reversed.size()), 0};
    for (auto& sink : sinks) {
        // A fresh result for each sink, so that nothing returned by one is passed to the next.
        Variant result;
        sink->Invoke(id, GUID_NULL, LOCALE_EN_US, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    }
    return static_cast<int>(sinks.size());
}

// The list is emptied before the first Release, so a call that re-enters finds no half-released
// entries.
void ConnectionPoint::clear() {
    std::vector<std::pair<uint32_t, IDispatch*>> sinks;
    sinks.swap(m_sinks);
    for (auto& s : sinks) s.second->Release();
}

}  // namespace COM
}  // namespace Ostrel
