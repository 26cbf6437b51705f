#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Base/Timer.h"
#include "Internal.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace Ostrel {
namespace Kel {
namespace Public {

// Login or service registration of one client, kept alive by heartbeats and renewed by a timer
// when the platform stops answering them. Its destruction stops the timer: a renewal whose
// request waits for the platform then is cut (its answer would be thrown away), not waited for.
class AutoRegister {
public:
    AutoRegister(const std::string& queueName, Client_Type_e type, const std::shared_ptr<ZRQClientContext>& context);
    ~AutoRegister();

    KELError userLogin(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                       const ZRQClient::RegistCallback& statusCallback, unsigned dispatcherId, unsigned zrqCode,
                       int timeoutMs);
    bool startConnect(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                      const ZRQClient::RegistCallback& statusCallback, unsigned dispatcherId, unsigned zrqCode);
    void disConnect();
    unsigned getSessionId() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    Base::Timer m_timer;
};

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
