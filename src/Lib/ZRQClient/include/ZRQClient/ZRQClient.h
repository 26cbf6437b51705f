#pragma once

// A client bound to one opened queue: routed requests (synchronous and asynchronous), handlers,
// replies, automatic registration and login, heartbeats.

#include <list>
#include <string>

#include "Base/Function.h"
#include "ZRQ/ZRQ.h"
#include "ZRQClient/KELError.h"
#include "ZRQClient/ZRQClientExport.h"
#include "ZRQClient/ZRQClientManager.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace Ostrel {
namespace Kel {
namespace Protocol {

// What a handler answers; turned into the reply wrapper MessageProtoBufferResponse. Created with
// new by the handler and always freed by the build operation it is given to.
struct ZRQCLIENT_API PROTO_RESPONSE {
    bool result = false;
    int errorCode = 0;
    std::string errorDescription;
    std::string response;  // bytes of a serialized message
};

}  // namespace Protocol

namespace Public {

using Ostrel::ZRQ::FileterMetaInfo;
using Ostrel::ZRQ::ZRQ_PartialResponse;
using Ostrel::ZRQ::ZRQ_PartialResponseCheckComplete;

// The route of a message: where it goes and where its reply comes back to.
class ZRQCLIENT_API MessageFilterMeta {
public:
    MessageFilterMeta(const std::string& destModule = std::string(), const std::string& destMethod = std::string(),
                      const std::string& srcModule = std::string(), const std::string& srcMethod = std::string());

    const std::string& getDestMoudle() const { return m_destModule; }
    const std::string& getDestMethod() const { return m_destMethod; }
    const std::string& getSrcMoudle() const { return m_srcModule; }
    const std::string& getSrcMethod() const { return m_srcMethod; }
    void setDestMoudle(const std::string& v) { m_destModule = v; }
    void setDestMethod(const std::string& v) { m_destMethod = v; }
    void setSrcMoudle(const std::string& v) { m_srcModule = v; }
    void setSrcMethod(const std::string& v) { m_srcMethod = v; }

private:
    std::string m_destModule;
    std::string m_srcModule;
    std::string m_destMethod;
    std::string m_srcMethod;
};

struct ZRQClientInternal;

class ZRQCLIENT_API ZRQClient {
public:
    enum RegistStatus { Regist_Online = 0, Regist_Offline = 1 };
    enum HearBeatStatus { HearBeat_Expired = 0 };

    typedef Base::Function1<ZRQ_Message*, ZRQ_Message*> Handler;
    typedef Base::Function2<void, RegistStatus, int> RegistCallback;
    typedef Base::Function3<void, Client_Type_e, uint64_t, HearBeatStatus> HeartBeatCallback;

    // Frees the registration object and lets go of the manager's context; handlers registered
    // through this client stay registered.
    ~ZRQClient();

    void registHandler(const std::string& module, const std::string& method, const Handler& handler,
                       ZRQ_Dispatcher::HandlerMode mode, const std::list<FileterMetaInfo>& filters);
    void unregistHandler(const Handler& handler);
    void unregistAllHandlerInThisObject(void* object);

    bool sendMsg(const MessageFilterMeta& meta, const google::protobuf::Message* message, ZRQ_Message*& reply,
                 unsigned dispatcherId, unsigned zrqCode, int timeoutMs);
    unsigned putRequestMsg(const MessageFilterMeta& meta, const google::protobuf::Message* message, unsigned dispatcherId,
                           unsigned zrqCode, const std::list<FileterMetaInfo>& filters);
    unsigned putMsg(const MessageFilterMeta& meta, const google::protobuf::Message* message, unsigned dispatcherId,
                    unsigned zrqCode, const std::list<FileterMetaInfo>& filters);
    bool putMsg(ZRQ_Message* message);
    bool sendMsg(ZRQ_Message* message, ZRQ_Message*& reply, int timeoutMs);
    bool getResponseByPartial(ZRQ_PartialResponseCheckComplete& check, ZRQ_Message*& reply, int timeoutMs);

    static ZRQ_Message* buildResponseMsg(Protocol::PROTO_RESPONSE* response, const ZRQ_Message* request,
                                         const std::list<FileterMetaInfo>& filters);
    static ZRQ_Message* buildPartinalResponseMsg(Protocol::PROTO_RESPONSE* response, bool last,
                                                 ZRQ_PartialResponse& partial, const std::list<FileterMetaInfo>& filters);
    static ZRQ_Message* buildForwardMsg(unsigned destDispatcherId, const std::string& destModule,
                                        const std::string& destMethod, const ZRQ_Message* message, unsigned destZRQCode,
                                        const std::list<FileterMetaInfo>& filters);
    static bool getMessageFilter(const ZRQ_Message* message, MessageFilterMeta& meta);

    unsigned getDispatcherID() const;
    unsigned getCenterId() const;
    const std::string& getQueueName() const;

    // Login and registration.
    unsigned getSessionId() const;
    KELError userLogin(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                       const RegistCallback& statusCallback, unsigned dispatcherId, unsigned zrqCode, int timeoutMs);
    bool startConnect(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                      const RegistCallback& statusCallback, unsigned dispatcherId, unsigned zrqCode);
    bool startRegister(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                       const RegistCallback& statusCallback, unsigned dispatcherId, unsigned zrqCode);
    bool disConnect();

    // Heartbeats expected from a peer (receiver entries).
    bool addHeartBeat(Client_Type_e type, unsigned id, int periodMs, const HeartBeatCallback& callback);
    bool delHeartBeat(unsigned id, Client_Type_e type);

private:
    friend class ZRQClientManager;
    ZRQClient(ZRQClientManager* manager, const std::string& queueName, Client_Type_e type);
    ZRQClient(const ZRQClient&) = delete;
    ZRQClientInternal* m_internal;
};

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
