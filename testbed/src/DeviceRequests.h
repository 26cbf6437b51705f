#pragma once

// The platform-list and DVS requests of the simulated user manager module (private to the
// testbed; UserManager installs them). Answers from the world; keeps the colours and alarm
// outputs that clients set. Handlers run on transport threads; m_lock guards what they keep.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testbed/ModuleKit.h"
#include "testbed/World.h"

namespace testbed {

class DeviceRequests {
public:
    // The kit must outlive this object; the world is kept by reference.
    DeviceRequests(ModuleKit& kit, const World& world);

    // The reply to a request of one of methods() (null when none is sent at once, as for the
    // multi-part snapshot).
    Ostrel::ZRQ::ZRQ_Message* handle(const std::string& method, const Ostrel::ZRQ::ZRQ_Message& request);
    std::string snapshotJpeg() const;
    static const std::vector<std::string>& methods();
    // The total that list replies of a method state instead of the true one (-1: the truth).
    void setStatedTotal(const std::string& method, int64_t total);

private:
    Ostrel::ZRQ::ZRQ_Message* dvsRequest(const std::string& method, const Ostrel::ZRQ::ZRQ_Message& m);
    Ostrel::ZRQ::ZRQ_Message* urlRequest(const std::string& method, const Ostrel::ZRQ::ZRQ_Message& m);
    template <class Request>
    const World::Dvs* addressed(const Ostrel::ZRQ::ZRQ_Message& m, Request& req) const;
    static Ostrel::ZRQ::ZRQ_Message* badRequest(const Ostrel::ZRQ::ZRQ_Message& m);
    static Ostrel::ZRQ::ZRQ_Message* noDevice(const Ostrel::ZRQ::ZRQ_Message& m);
    void setCamerasOf(uint32_t dvs, std::vector<const World::Camera*>& out) const;
    uint32_t organizationCode(const std::string& id) const;
    uint32_t cameraCount(uint32_t dvs) const;
    uint32_t statedTotal(const std::string& method, size_t truth);

    ModuleKit& m_kit;
    const World& m_world;
    const std::string m_jpeg;
    std::mutex m_lock;
    std::map<std::string, std::array<uint32_t, 4>> m_colours;
    std::map<std::pair<uint32_t, uint32_t>, int32_t> m_alarmOutputs;
    std::map<std::string, int64_t> m_statedTotals;
};

}  // namespace testbed
