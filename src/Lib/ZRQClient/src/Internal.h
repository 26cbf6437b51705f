#pragma once

// Private state shared by the manager, its clients, their registration objects and the
// heartbeat entries.

#include <memory>
#include <mutex>
#include <string>

#include "Base/SharedPtr.h"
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
    Base::shared_ptr<ZRQ_Dispatcher> dispatcher;
    std::shared_ptr<HeartBeatManager> heartbeats;
    mutable std::mutex lock;  // guards `dispatcher` while initialize fills it in

    Base::shared_ptr<ZRQ_Dispatcher> getDispatcher() const {
        std::lock_guard<std::mutex> lk(lock);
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
    std::mutex registerLock;                 // guards creation of `registration`
    std::unique_ptr<AutoRegister> registration;
};

std::shared_ptr<ZRQClientContext> managerContext(ZRQClientManager* manager);

ZRQ_Message* buildRoutedRequest(const MessageFilterMeta& meta, const std::string& body, unsigned dispatcherId,
                                unsigned zrqCode);

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
