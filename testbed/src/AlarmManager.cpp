/*
 * Plays the alarm side of a simulated server: it answers the subscribe and unsubscribe requests
 * that the ModuleKit hands over, and pushes alarm and device-status notices into queues when a
 * test asks for them. Both handlers record the request before they return, so a test can wait on
 * that record with a predicate. Subscriber and notice meet through flagsOf: the text returned on
 * subscribing is the one pushAlarm sends under. Handlers and test calls share the record, hence
 * the lock in Impl.
 */
#include "testbed/AlarmManager.h"

#include <mutex>

#include "MessageProtoBufferAlarm.pb.h"
#include "MessageProtoBufferUser.pb.h"
#include "Protocol/ProtoUtil.h"
#include "ZRQ/ZRQ.h"
#include "testbed/Wait.h"

namespace testbed {

using Ostrel::ZRQ::ZRQ_Message;
namespace P = Ostrel::Kel::Protocol;

// Held by shared_ptr so that a running handler can keep it alive. The world is a copy, but the kit
// and the user manager are references and must outlive it.
struct AlarmManager::Impl {
    ModuleKit& kit;
    World world;
    const UserManager& users;
    mutable std::mutex lock;
    std::vector<Request> requests;

    Impl(ModuleKit& k, const World& w, const UserManager& u) : kit(k), world(w), users(u) {}

    void log(const Request& r) {
        std::lock_guard<std::mutex> lk(lock);
        requests.push_back(r);
    }

    ZRQ_Message* onSubscribe(const ZRQ_Message& m) {
        P::StartAlarmListenRequest req;
        Request r;
        r.method = "subscribeAlarm";
        if (!P::parseMessage(&req, m.getBody())) {
            log(r);
            return ModuleKit::errorReply(m, -605, "KEL_RESULT_REQUESTPACKET_EXCEPTION");
        }
        r.userId = req.usid();
        const World::User* user = world.findUser(users.userNameOf(req.usid()));
        if (!user) {
            // An unknown user is recorded with the id but without flags, which tells a refused
            // request from an accepted one.
            log(r);
            return ModuleKit::errorReply(m, -802, "未认证");
        }
        r.flags = flagsOf(user->organization);
        log(r);
        P::StartAlarmListenResponse resp;
        resp.set_usid(req.usid());
        resp.set_alarmflags(r.flags);
        return ModuleKit::okReply(m, &resp);
    }

    ZRQ_Message* onUnsubscribe(const ZRQ_Message& m) {
        P::StopAlarmListenRequest req;
        Request r;
        r.method = "unsubscribeAlarm";
        if (P::parseMessage(&req, m.getBody())) r.userId = req.usid();
        log(r);
        return nullptr;  // sent without waiting for an answer
    }
};

AlarmManager::AlarmManager(ModuleKit& kit, const World& world, const UserManager& users)
    : impl_(std::make_shared<Impl>(kit, world, users)) {
    // The kit's handlers hold only a weak pointer: once this object is gone they return nullptr
    // instead of touching freed state.
    std::weak_ptr<Impl> weak = impl_;
    kit.handle(kModule, "subscribeAlarm", [weak](const ZRQ_Message& m) -> ZRQ_Message* {
        std::shared_ptr<Impl> d = weak.lock();
        return d ? d->onSubscribe(m) : nullptr;
    });
    kit.handle(kModule, "unsubscribeAlarm", [weak](const ZRQ_Message& m) -> ZRQ_Message* {
        std::shared_ptr<Impl> d = weak.lock();
        return d ? d->onUnsubscribe(m) : nullptr;
    });
}

AlarmManager::~AlarmManager() {}

std::string AlarmManager::flagsOf(const std::string& organization) { return "alarm-" + organization; }

bool AlarmManager::pushAlarm(const std::string& organization, const Alarm& alarm) {
    P::AlarmMessage n;
    n.set_usid(0);
    // Checked before the cast, so a type the schema lacks pushes nothing.
    if (!P::AlarmType_IsValid(static_cast<int>(alarm.type))) return false;
    n.set_alarmtype(static_cast<P::AlarmType>(alarm.type));
    n.set_alarmobjurl(alarm.objectUrl);
    n.set_alarmstate(alarm.state);
    n.set_alarmtime(alarm.timeMs);
    n.set_centerid(impl_->world.centre);
    // A negative count leaves the field unset, which differs from a count of 0.
    if (alarm.count >= 0) n.set_alarmcount(static_cast<uint32_t>(alarm.count));
    return impl_->kit.pushToQueue("NORIX_Alarm", "NORIX_AlarmNotify", flagsOf(organization), n);
}

bool AlarmManager::pushAlarmBody(const std::string& method, const std::string& body) {
    // Bytes that need not be a message of the schema: the notice is built here, not by the kit.
    Ostrel::ZRQ::ZRQ_Dispatcher* d = impl_->kit.dispatcher();
    if (!d) return false;
    ZRQ_Message* m = ZRQ_Message::buildRequest();
    m->addMetaData("_sys_DstModule", "NORIX_AlarmNotify");
    // Used as given: unlike in pushAlarm, no "alarm-" prefix is added.
    m->addMetaData("_sys_DstMethod", method);
    m->addMetaData("_sys_SrcModule", "KEL");
    m->addMetaData("_sys_SrcMethod", method);
    m->addBody(body.size(), body.data());
    m->setDestDispatcherID(0);
    return d->putMsg("NORIX_Alarm", m);
}

bool AlarmManager::pushDeviceStatus(const std::vector<DeviceState>& states) {
    P::DeviceStatusNotify n;
    for (const DeviceState& s : states) {
        auto* e = n.add_devicestatusinfos();
        e->set_centerid(s.centre);
        e->set_deviceid(s.dvs);
        e->set_online(s.online);
    }
    return impl_->kit.pushToQueue("NORIX_Status", "Client_KELSDK", "DeviceStatusNotify", n);
}

std::vector<AlarmManager::Request> AlarmManager::requests() const {
    std::lock_guard<std::mutex> lk(impl_->lock);
    return impl_->requests;
}

bool AlarmManager::waitForRequests(const std::function<bool(const std::vector<Request>&)>& predicate,
                                   int timeoutMs) const {
    // Each poll tests a fresh copy with the lock released, so the predicate may call requests()
    // itself.
    return pollUntil([&] { return predicate(requests()); }, timeoutMs);
}

}  // namespace testbed
