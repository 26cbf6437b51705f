/*
 * Plays the device search of a simulated module: a start request is recorded and answered with
 * notices for the devices prepared for its type, while a stop request is only recorded. Both
 * handlers work on one shared Impl, whose lock guards the recorded requests, the device lists, the
 * last start of each type and the repeat count. Devices must be set before the client starts its
 * search to be in the direct answer; report() sends others later by answering the stored start
 * again.
 */
#include "testbed/DeviceSearch.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "MessageProtoBufferDevctrl.pb.h"
#include "Protocol/ProtoUtil.h"
#include "ZRQ/ZRQ.h"
#include "testbed/Wait.h"

namespace testbed {

using Ostrel::ZRQ::ZRQ_Message;
namespace P = Ostrel::Kel::Protocol;

namespace {
const char* const kModule = "NORIX_UserManager";

// The cast to unsigned char is needed because isupper and its relatives are undefined for negative
// values. Digits and separators pass unchanged: "0a:1B" becomes "0A:1b".
std::string otherCase(std::string text) {
    for (char& c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    return text;
}
}  // namespace

struct DeviceSearch::Impl {
    ModuleKit& kit;
    mutable std::mutex lock;
    std::vector<Request> requests;
    std::map<std::string, std::vector<Device>> devices;
    std::map<std::string, ZRQ_Message> starts;  // the last start request of each type
    int repeats = 1;

    explicit Impl(ModuleKit& k) : kit(k) {}

    // One notice per report, each answering the start request (its serial number, back to the
    // client's module and method).
    bool send(const ZRQ_Message& start, const std::vector<Device>& list, int times) {
        bool ok = true;
        for (const Device& d : list) {
            // Copy 0 carries the addresses as given and later copies spell the same device
            // differently. With times = 3, copies 1 and 2 have a leading space and swapped case in
            // the MAC address; the IP address ends in a space in copy 1 and in tab, CR, LF in copy
            // 2.
            for (int i = 0; i < times; ++i) {
                P::SearchDeviceResponse r;
                P::SearchDeviceInfo* info = r.add_searchdeviceinfos();
                info->set_devicetype(d.deviceType);
                info->set_serialnumber(d.serialNumber);
                info->set_macaddress(i == 0 ? d.macAddress : " " + otherCase(d.macAddress));
                info->set_ipaddress(i == 0 ? d.ipAddress : d.ipAddress + (i % 2 ? " " : "\t\r\n"));
                info->set_subnetmask(d.subNetmask);
                info->set_gatewayaddr(d.gatewayAddress);
                info->set_netport(d.netPort);
                // The send stands before "&& ok", so one failure does not keep the remaining
                // notices from going out.
                ok = kit.send(ModuleKit::okReply(start, &r)) && ok;
            }
        }
        return ok;
    }

    ZRQ_Message* onStart(const ZRQ_Message& m) {
        P::StartSearchDeviceRequest req;
        Request r;
        r.method = "startSearchDevice";
        r.serial = m.getMessageSN();
        const bool parsed = P::parseMessage(&req, m.getBody());
        if (parsed) {
            r.userId = req.userid();
            r.dcType = req.dctype();
            r.timeout = req.timeout();
        }
        std::vector<Device> found;
        int times = 1;
        {
            std::lock_guard<std::mutex> lk(lock);
            requests.push_back(r);
            // An unreadable request stays on record with just its method and serial number; it
            // does not replace the stored start.
            if (!parsed) return nullptr;
            starts[r.dcType] = m;
            // Copied so that sending can happen without the lock. A type with no devices set
            // yields an empty list and so no notice.
            found = devices[r.dcType];
            times = repeats;
        }
        send(m, found, times);
        return nullptr;
    }

    ZRQ_Message* onStop(const ZRQ_Message& m) {
        P::StopSearchDeviceRequest req;
        Request r;
        r.method = "stopSearchDevice";
        r.serial = m.getMessageSN();
        if (P::parseMessage(&req, m.getBody())) {
            r.userId = req.userid();
            r.dcType = req.dctype();
        }
        std::lock_guard<std::mutex> lk(lock);
        requests.push_back(r);
        return nullptr;  // sent without waiting for an answer
    }
};

// The handlers hold weak pointers, so a call that comes after this object is gone returns null,
// and a call in progress keeps Impl alive until it ends.
DeviceSearch::DeviceSearch(ModuleKit& kit) : impl_(std::make_shared<Impl>(kit)) {
    std::weak_ptr<Impl> weak = impl_;
    kit.handle(kModule, "startSearchDevice", [weak](const ZRQ_Message& m) -> ZRQ_Message* {
        std::shared_ptr<Impl> d = weak.lock();
        return d ? d->onStart(m) : nullptr;
    });
    kit.handle(kModule, "stopSearchDevice", [weak](const ZRQ_Message& m) -> ZRQ_Message* {
        std::shared_ptr<Impl> d = weak.lock();
        return d ? d->onStop(m) : nullptr;
    });
}

DeviceSearch::~DeviceSearch() {}

void DeviceSearch::setDevices(const std::string& dcType, const std::vector<Device>& devices) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->devices[dcType] = devices;
}

void DeviceSearch::setRepeats(int repeats) {
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->repeats = std::max(1, repeats);
}

// Returns false when no start of this type has been stored. A stop request does not remove the
// stored start, so reports still go out after it.
bool DeviceSearch::report(const std::string& dcType, const std::vector<Device>& devices) {
    ZRQ_Message start;
    int times = 1;
    {
        std::lock_guard<std::mutex> lk(impl_->lock);
        auto it = impl_->starts.find(dcType);
        if (it == impl_->starts.end()) return false;
        start = it->second;
        times = impl_->repeats;
    }
    return impl_->send(start, devices, times);
}

std::vector<DeviceSearch::Request> DeviceSearch::requests() const {
    std::lock_guard<std::mutex> lk(impl_->lock);
    return impl_->requests;
}

bool DeviceSearch::waitForRequests(const std::function<bool(const std::vector<Request>&)>& predicate,
                                   int timeoutMs) const {
    return pollUntil([&] { return predicate(requests()); }, timeoutMs);
}

}  // namespace testbed
