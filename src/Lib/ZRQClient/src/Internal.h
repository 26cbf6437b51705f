#pragma once

// Private state shared by the manager, its clients, their registration objects and the
// heartbeat entries.
//
// Locks of the library, in the order they are taken (a thread that holds one takes only locks
// listed below it). Each is a Base::AnnotatedMutex with what it guards declared (GUARDED_BY);
// being in different objects, the order is written here and not declared to clang.
//   ZRQClientManagerInternal::statusLock   the manager's status callback; taken alone and
//                                  released before the callback runs.
//   ZRQClientInternal::registerLock  the creation of a client's registration object; taken alone.
//   AutoRegister::State::lock       a registration's state (AutoRegister.cpp); never held across a
//                                  synchronous send or while the status callback runs. Under it
//                                  a login goes online: the heartbeat entry is added, the
//                                  dispatcher read, and the registration timer started again.
//   HeartBeatManager::m_lock        the heartbeat entries and the dispatchers the handler is on;
//                                  under it heartbeats and answers are put on the dispatcher and
//                                  the handler is registered, so it comes before the dispatcher's
//                                  locks (ZRQ's DispatcherImpl.h).
//   ZRQClientContext::lock          the dispatcher while initialize fills it in; held only to
//                                  read or set it.
//   the timings' lock (ZRQClientManager.cpp)  taken alone.
// No lock of the library is held while an application callback runs.

#include <memory>
#include <mutex>
#include <string>

#include "Base/SharedPtr.h"
#include "Base/ThreadAnnotations.h"
#include "ZRQ/ZRQ.h"
#include "ZRQClient/ZRQClient.h"
#include "ZRQClient/ZRQClientManager.h"

namespace Ostrel {
namespace Kel {
namespace Public {

class HeartBeatManager;

// The dispatcher and the heartbeat manager of one client manager. When the last holder goes,
// the heartbeat manager goes first (it unregisters its handler), then the dispatcher.
struct ZRQClientContext {
    mutable Base::AnnotatedMutex lock;  // guards `dispatcher` while initialize fills it in
    Base::shared_ptr<ZRQ_Dispatcher> dispatcher GUARDED_BY(lock);
    std::shared_ptr<HeartBeatManager> heartbeats;

    Base::shared_ptr<ZRQ_Dispatcher> getDispatcher() const {
        Base::LockGuard lk(lock);
        return dispatcher;
    }
    ~ZRQClientContext() {
        heartbeats.reset();
        dispatcher = Base::shared_ptr<ZRQ_Dispatcher>();
    }
};

class AutoRegister;

struct ZRQClientInternal {
    std::string queueName;
    Client_Type_e type = Client_Type_UnKnown;
    std::shared_ptr<ZRQClientContext> context;
    Base::AnnotatedMutex registerLock;       // guards creation of `registration`
    std::unique_ptr<AutoRegister> registration GUARDED_BY(registerLock);
};

std::shared_ptr<ZRQClientContext> managerContext(ZRQClientManager* manager);

ZRQ_Message* buildRoutedRequest(const MessageFilterMeta& meta, const std::string& body, unsigned dispatcherId,
                                unsigned zrqCode);

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
