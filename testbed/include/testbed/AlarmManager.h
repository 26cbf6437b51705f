#pragma once

// The simulated "NORIX_AlarmManager" platform module and the platform's notices on the alarm
// and status queues.
//
// "subscribeAlarm" answers a logged-in user with the alarm flags of the user's organisation
// ("alarm-<organisation id>"): the method name under which that organisation's alarms come.
// "unsubscribeAlarm" is taken without an answer. Alarms go to the fan-out of the "NORIX_Alarm"
// queue as "AlarmMessage" bodies, routed to ("NORIX_AlarmNotify", flags); DVS states go to the
// "NORIX_Status" queue as "DeviceStatusNotify" bodies, routed to ("Client_KELSDK",
// "DeviceStatusNotify"). Every request is logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/ModuleKit.h"
#include "testbed/UserManager.h"
#include "testbed/World.h"

namespace testbed {

class TESTBED_API AlarmManager {
public:
    static constexpr const char* kModule = "NORIX_AlarmManager";

    struct Alarm {
        uint32_t type = 1;  // the platform's alarm type (99: others)
        std::string objectUrl;
        uint32_t state = 1;
        uint64_t timeMs = 0;  // ms since 1970
        int64_t count = -1;   // AlarmCount; below 0 left out
    };
    struct DeviceState {
        uint32_t centre = 0;
        uint32_t dvs = 0;
        bool online = true;
    };
    // One request the module received.
    struct Request {
        std::string method;  // "subscribeAlarm" or "unsubscribeAlarm"
        uint32_t userId = 0;
        std::string flags;   // what a subscription was answered with (empty when refused)
    };

    // The kit and the user manager (which knows the logged-in users) must outlive this object.
    AlarmManager(ModuleKit& kit, const World& world, const UserManager& users);
    ~AlarmManager();
    AlarmManager(const AlarmManager&) = delete;
    AlarmManager& operator=(const AlarmManager&) = delete;

    static std::string flagsOf(const std::string& organization);

    // An alarm of an organisation, to every subscriber of it on the broker.
    bool pushAlarm(const std::string& organization, const Alarm& alarm);
    // The same alarm body routed to any method (a raw body for tests of bad notices).
    bool pushAlarmBody(const std::string& method, const std::string& body);
    // DVS states in one notice, to every status listener on the broker.
    bool pushDeviceStatus(const std::vector<DeviceState>& states);

    std::vector<Request> requests() const;
    bool waitForRequests(const std::function<bool(const std::vector<Request>&)>& predicate,
                         int timeoutMs = 10000) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace testbed
