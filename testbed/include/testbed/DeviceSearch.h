#pragma once

// Device search of the simulated "NORIX_UserManager" module: "startSearchDevice" and
// "stopSearchDevice". A start is not answered as such: the devices set for its type are
// reported in "SearchDeviceResponse" notices (one device each) that carry the serial number of
// the start request, sent back to the searching client. A knob repeats each report, the
// repeats in other case and with blanks (a leading blank on the MAC, a trailing one on the IP
// address), as some devices answer a broadcast more than once. Every request is logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/ModuleKit.h"

namespace testbed {

class TESTBED_API DeviceSearch {
public:
    struct Device {
        std::string deviceType = "IPC";
        std::string serialNumber;
        std::string macAddress;
        std::string ipAddress;
        std::string subNetmask = "255.255.255.0";
        std::string gatewayAddress = "192.168.1.1";
        uint32_t netPort = 8000;
    };
    struct Request {
        std::string method;  // "startSearchDevice" or "stopSearchDevice"
        uint32_t userId = 0;
        std::string dcType;
        uint32_t timeout = 0;  // start only
        uint32_t serial = 0;
    };

    // Registers the two methods on the kit, which must outlive this object.
    explicit DeviceSearch(ModuleKit& kit);
    ~DeviceSearch();
    DeviceSearch(const DeviceSearch&) = delete;
    DeviceSearch& operator=(const DeviceSearch&) = delete;

    // What a search of that type finds.
    void setDevices(const std::string& dcType, const std::vector<Device>& devices);
    // Each device reported this often (1: once); the repeats in other case and with blanks.
    void setRepeats(int repeats);
    // Reports devices to the last started search of that type (also after it was stopped, as a
    // late answer would); false when none was started.
    bool report(const std::string& dcType, const std::vector<Device>& devices);

    std::vector<Request> requests() const;
    bool waitForRequests(const std::function<bool(const std::vector<Request>&)>& predicate,
                         int timeoutMs = 10000) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace testbed
