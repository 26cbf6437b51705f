/*
 * Sends and answers messages for one named queue, and logs the client in to the platform. Requests
 * are built with their routing metadata and passed to the dispatcher, which is fetched anew from
 * the shared context in each call because it may not be there yet; without it a send fails and the
 * message is freed. Login and connection calls go to one AutoRegister object, created at first
 * use, and heartbeat calls go to the HeartBeatManager of the same context.
 */
#include "ZRQClient/ZRQClient.h"

#include <google/protobuf/message.h>

#include "AutoRegister.h"
#include "HeartBeatManager.h"
#include "Internal.h"
#include "Protocol/Messages.h"
#include "Protocol/ProtoUtil.h"

namespace Ostrel {
namespace Kel {
namespace Public {

namespace {

const char kRpcQueue[] = "_sys_rpc";

void addFilter(ZRQ_Message* m, const std::list<FileterMetaInfo>& filters) {
    const std::string text = ZRQ_Message::buildFilterString(filters);
    if (!text.empty()) m->addMetaData("_sys_Fileter", text);
}

// Fills the reply wrapper from response (freed here) into m's body.
void fillWrapper(ZRQ_Message* m, Protocol::PROTO_RESPONSE* response) {
    Protocol::MessageProtoBufferResponse wrapper;
    wrapper.set_result(response->result);
    // Only one side is filled: the response on success, or the code and description on failure, so
    // a reader has to check result first. The struct itself is only read here; the unique_ptr of
    // the calling builder frees it.
    if (response->result) {
        wrapper.set_response(response->response);
    } else {
        wrapper.set_errorcode(response->errorCode);
        wrapper.set_errordescription(response->errorDescription);
    }
    const std::string body = Protocol::serializeMessage(wrapper);
    m->addBody(body.size(), body.data());
}

}  // namespace

// The caller owns the returned message until it gives it to the dispatcher, and must delete it if
// it cannot. The four metadata keys are the ones getMessageFilter reads back.
ZRQ_Message* buildRoutedRequest(const MessageFilterMeta& meta, const std::string& body, unsigned dispatcherId,
                                unsigned zrqCode) {
    ZRQ_Message* m = ZRQ_Message::buildRequest();
    m->setDestZRQCode(zrqCode);
    m->setDestDispatcherID(dispatcherId);
    m->addMetaData("_sys_DstModule", meta.getDestMoudle());
    m->addMetaData("_sys_DstMethod", meta.getDestMethod());
    m->addMetaData("_sys_SrcModule", meta.getSrcMoudle());
    m->addMetaData("_sys_SrcMethod", meta.getSrcMethod());
    m->addBody(body.size(), body.data());
    return m;
}

MessageFilterMeta::MessageFilterMeta(const std::string& destModule, const std::string& destMethod,
                                     const std::string& srcModule, const std::string& srcMethod)
    : m_destModule(destModule), m_srcModule(srcModule), m_destMethod(destMethod), m_srcMethod(srcMethod) {}

ZRQClient::ZRQClient(ZRQClientManager* manager, const std::string& queueName, Client_Type_e type)
    : m_internal(new ZRQClientInternal()) {
    m_internal->queueName = queueName;
    m_internal->type = type;
    m_internal->context = managerContext(manager);
}

ZRQClient::~ZRQClient() {
    // Handlers registered through this client stay registered with the dispatcher.
    std::unique_ptr<AutoRegister> registration;
    {
        Base::LockGuard lk(m_internal->registerLock);
        // Taken out under the lock but destroyed after it, since registerLock is to be taken alone
        // and the destruction has to stop the registration's timer.
        registration.swap(m_internal->registration);
    }
    registration.reset();
    // If this was the last holder, the heartbeat manager and then the dispatcher are destroyed
    // here, after the registration that uses them.
    m_internal->context.reset();
    delete m_internal;
}

// The returned copy keeps the dispatcher alive for the length of the call, even if the context
// lets go of it meanwhile. It is empty while the context has no dispatcher, so test it before use.
static Base::shared_ptr<ZRQ_Dispatcher> dispatcherOf(const ZRQClientInternal* d) {
    return d->context ? d->context->getDispatcher() : Base::shared_ptr<ZRQ_Dispatcher>();
}

void ZRQClient::registHandler(const std::string& module, const std::string& method, const Handler& handler,
                              ZRQ_Dispatcher::HandlerMode mode, const std::list<FileterMetaInfo>& filters) {
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    if (!d) return;
    // Only the RPC queue takes mode and filters; for any other queue the two arguments have no
    // effect.
    if (m_internal->queueName == kRpcQueue) {
        d->registerRPCHandler(module, method, handler, mode, filters);
    } else {
        d->registerQueueHandler(m_internal->queueName, module, method, handler);
    }
}

void ZRQClient::unregistHandler(const Handler& handler) {
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    if (d) d->unRegisterHandler(handler);
}

void ZRQClient::unregistAllHandlerInThisObject(void* object) {
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    if (d) d->unregistAllHandlerInThisObject(object);
}

bool ZRQClient::sendMsg(const MessageFilterMeta& meta, const google::protobuf::Message* message, ZRQ_Message*& reply,
                        unsigned dispatcherId, unsigned zrqCode, int timeoutMs) {
    reply = nullptr;
    if (!message) return false;
    ZRQ_Message* req = buildRoutedRequest(meta, Protocol::serializeMessage(*message), dispatcherId, zrqCode);
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    if (!d) {
        // The request was not handed over, so it is still ours to free.
        delete req;
        return false;
    }
    return d->sendMsg(m_internal->queueName, req, reply, timeoutMs);
}

unsigned ZRQClient::putRequestMsg(const MessageFilterMeta& meta, const google::protobuf::Message* message,
                                  unsigned dispatcherId, unsigned zrqCode, const std::list<FileterMetaInfo>& filters) {
    if (!message) return 0;
    ZRQ_Message* req = buildRoutedRequest(meta, Protocol::serializeMessage(*message), dispatcherId, zrqCode);
    // Read now, because after putMsg the message is no longer ours to touch.
    const unsigned serial = req->getMessageSN();
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    if (!d) {
        delete req;
        return 0;
    }
    addFilter(req, filters);
    // 0 means failure to the caller; any other value is the serial number of the request that was
    // queued.
    return d->putMsg(m_internal->queueName, req) ? serial : 0;
}

unsigned ZRQClient::putMsg(const MessageFilterMeta& meta, const google::protobuf::Message* message, unsigned dispatcherId,
                           unsigned zrqCode, const std::list<FileterMetaInfo>& filters) {
    return putRequestMsg(meta, message, dispatcherId, zrqCode, filters);
}

bool ZRQClient::putMsg(ZRQ_Message* message) {
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    if (!d) {
        // The message is taken over in any case, so the caller must not use or delete it after a
        // failure either.
        delete message;
        return false;
    }
    if (!message) return false;
    // A queue name set in the message wins over the client's own. The name is copied, as the
    // message is given away in the next call.
    const std::string queue = message->getQueueName().empty() ? m_internal->queueName : message->getQueueName();
    return d->putMsg(queue, message);
}

bool ZRQClient::sendMsg(ZRQ_Message* message, ZRQ_Message*& reply, int timeoutMs) {
    reply = nullptr;
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    if (!d) {
        delete message;
        return false;
    }
    return d->sendMsg(m_internal->queueName, message, reply, timeoutMs);
}

bool ZRQClient::getResponseByPartial(ZRQ_PartialResponseCheckComplete& check, ZRQ_Message*& reply, int timeoutMs) {
    reply = nullptr;
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    if (!d) return false;
    return d->getResponseByPartial(check, reply, timeoutMs);
}

ZRQ_Message* ZRQClient::buildResponseMsg(Protocol::PROTO_RESPONSE* response, const ZRQ_Message* request,
                                         const std::list<FileterMetaInfo>& filters) {
    if (!response) return nullptr;
    // The response must come from new and belongs to this method from here on, so it is freed on
    // each later return, also when request is null and no message is built.
    std::unique_ptr<Protocol::PROTO_RESPONSE> owned(response);
    ZRQ_Message* m = request ? ZRQ_Message::buildResponse(request, 200, std::string()) : nullptr;
    if (!m) return nullptr;
    fillWrapper(m, response);
    addFilter(m, filters);
    return m;
}

ZRQ_Message* ZRQClient::buildPartinalResponseMsg(Protocol::PROTO_RESPONSE* response, bool last,
                                                 ZRQ_PartialResponse& partial,
                                                 const std::list<FileterMetaInfo>& filters) {
    if (!response) return nullptr;
    std::unique_ptr<Protocol::PROTO_RESPONSE> owned(response);
    // For an answer in three parts, last is false, false and then true. The response is taken over
    // as in buildResponseMsg.
    ZRQ_Message* m = last ? partial.buildEndResponse() : partial.buildPartialResponse();
    if (!m) return nullptr;
    fillWrapper(m, response);
    addFilter(m, filters);
    return m;
}

ZRQ_Message* ZRQClient::buildForwardMsg(unsigned destDispatcherId, const std::string& destModule,
                                        const std::string& destMethod, const ZRQ_Message* message,
                                        unsigned destZRQCode, const std::list<FileterMetaInfo>& filters) {
    ZRQ_Message* m = ZRQ_Message::buildForwadRequest(message, destDispatcherId, destZRQCode, destModule, destMethod);
    if (!m) return nullptr;
    addFilter(m, filters);
    return m;
}

bool ZRQClient::getMessageFilter(const ZRQ_Message* message, MessageFilterMeta& meta) {
    if (!message) return false;
    std::string v;
    // A key that is missing leaves that field of meta as the caller set it, and the result is
    // still true; false only means a null message.
    if (message->getMetaData("_sys_DstModule", v)) meta.setDestMoudle(v);
    if (message->getMetaData("_sys_DstMethod", v)) meta.setDestMethod(v);
    if (message->getMetaData("_sys_SrcModule", v)) meta.setSrcMoudle(v);
    if (message->getMetaData("_sys_SrcMethod", v)) meta.setSrcMethod(v);
    return true;
}

unsigned ZRQClient::getDispatcherID() const {
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    return d ? d->getDispathcerId() : 0;
}

unsigned ZRQClient::getCenterId() const {
    Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
    return d ? d->getCenterID() : 0;
}

const std::string& ZRQClient::getQueueName() const { return m_internal->queueName; }

// Creates the registration at most once, under registerLock, so two threads logging in at the same
// time share one object. The raw pointer is used after the lock is released; it stays valid
// because only the destructor of ZRQClient removes the object, so no call may overlap that
// destructor.
static AutoRegister* registrationOf(ZRQClientInternal* d, bool create) {
    Base::LockGuard lk(d->registerLock);
    if (!d->registration && create) d->registration.reset(new AutoRegister(d->queueName, d->type, d->context));
    return d->registration.get();
}

unsigned ZRQClient::getSessionId() const {
    AutoRegister* r = registrationOf(m_internal, false);
    return r ? r->getSessionId() : 0;
}

KELError ZRQClient::userLogin(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                              const RegistCallback& statusCallback, unsigned dispatcherId, unsigned zrqCode,
                              int timeoutMs) {
    return registrationOf(m_internal, true)->userLogin(meta, request, statusCallback, dispatcherId, zrqCode, timeoutMs);
}

bool ZRQClient::startConnect(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                             const RegistCallback& statusCallback, unsigned dispatcherId, unsigned zrqCode) {
    return registrationOf(m_internal, true)->startConnect(meta, request, statusCallback, dispatcherId, zrqCode);
}

bool ZRQClient::startRegister(const MessageFilterMeta& meta, const google::protobuf::Message* request,
                              const RegistCallback& statusCallback, unsigned dispatcherId, unsigned zrqCode) {
    return startConnect(meta, request, statusCallback, dispatcherId, zrqCode);
}

bool ZRQClient::disConnect() {
    AutoRegister* r = registrationOf(m_internal, false);
    // The registration object stays in place, so a later login uses the same one again.
    if (r) r->disConnect();
    return true;
}

bool ZRQClient::addHeartBeat(Client_Type_e type, unsigned id, int periodMs, const HeartBeatCallback& callback) {
    if (m_internal->context && m_internal->context->heartbeats) {
        m_internal->context->heartbeats->addReceiver(type, id, periodMs, callback, dispatcherOf(m_internal));
    }
    return true;
}

bool ZRQClient::delHeartBeat(unsigned id, Client_Type_e type) {
    // Client_Type_Self stands for this client: the id passed in is replaced by the dispatcher's
    // id, or 0 without a dispatcher, and the type by the client's own.
    if (type == Client_Type_Self) {
        Base::shared_ptr<ZRQ_Dispatcher> d = dispatcherOf(m_internal);
        id = d ? d->getDispathcerId() : 0;
        type = m_internal->type;
    }
    // remove finds the entry by id alone and uses type for its log line, so the entry goes
    // whatever type it was added with.
    if (m_internal->context && m_internal->context->heartbeats) m_internal->context->heartbeats->remove(type, id);
    return true;
}

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
