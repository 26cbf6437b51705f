#pragma once

// The platform-module kit: a dispatcher with id 8888 on which simulated platform modules
// register handlers by module and method. It answers "HeartBeatManager" heartbeats, pushes
// notices to a client's dispatcher or to a queue, and has fault knobs per module and method
// (drop, delay, hold back or refuse the reply).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ZRQ/ZRQ.h"

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace testbed {

class TESTBED_API ModuleKit {
public:
    static constexpr unsigned kDispatcherId = 8888;

    // A handler gets the request and returns the reply (or null for none). Runs on a transport
    // thread.
    typedef std::function<Ostrel::ZRQ::ZRQ_Message*(const Ostrel::ZRQ::ZRQ_Message& request)> Handler;

    ModuleKit();
    ~ModuleKit();
    ModuleKit(const ModuleKit&) = delete;
    ModuleKit& operator=(const ModuleKit&) = delete;

    // Connects the dispatcher (id 8888) to the broker; the system service must be running.
    bool start(const std::string& url, int timeoutMs = 5000);
    void stop();
    Ostrel::ZRQ::ZRQ_Dispatcher* dispatcher() const;

    void handle(const std::string& module, const std::string& method, const Handler& handler);

    // Fault knobs for (module, method).
    void setDrop(const std::string& module, const std::string& method, bool drop);
    void setDelay(const std::string& module, const std::string& method, int delayMs);
    // Holds requests back, unanswered and unhandled, until the hold is lifted (false, or
    // clearFaults): a test lets a late answer go exactly when it wants it. Each held request
    // keeps one transport thread; stop() drops them.
    void setHold(const std::string& module, const std::string& method, bool hold);
    // Answer with the reply wrapper {result false, code, text} instead of calling the handler.
    void setRefuse(const std::string& module, const std::string& method, int code, const std::string& text);
    // Answers the next `answered` requests as usual, then refuses as setRefuse does (a third
    // page failing after two good ones).
    void setRefuseAfter(const std::string& module, const std::string& method, int answered, int code,
                        const std::string& text);
    void clearFaults();

    // Heartbeats of the client library ("HeartBeatManager"/"HeartBeat"): answered while enabled.
    void setAnswerHeartbeats(bool answer);
    // Leaves the heartbeats of one session (the user id a login gave) unanswered, so that the
    // client takes that session for lost while every other session stays online.
    void setIgnoreHeartbeatsOf(uint64_t sessionId, bool ignore);
    // The transport code (ZRQ_ErrorCodeKey) of heartbeat answers: this text when present is true (200 unless
    // set), none at all when it is false.
    void setHeartbeatReplyCode(bool present, const std::string& code = "200");
    int heartbeatsReceived() const;
    int requestsReceived(const std::string& module, const std::string& method) const;

    // Notices: a request routed to (module, method) with the body's bytes, to a dispatcher or to
    // the fan-out of a queue.
    bool pushToDispatcher(unsigned dispatcherId, const std::string& queue, const std::string& module,
                          const std::string& method, const google::protobuf::Message& body);
    bool pushToQueue(const std::string& queue, const std::string& module, const std::string& method,
                     const google::protobuf::Message& body);

    // Replies in the reply wrapper of the schema: {result true, response = body} or
    // {result false, errorCode, errorDescription}.
    static Ostrel::ZRQ::ZRQ_Message* okReply(const Ostrel::ZRQ::ZRQ_Message& request,
                                             const google::protobuf::Message* body);
    static Ostrel::ZRQ::ZRQ_Message* errorReply(const Ostrel::ZRQ::ZRQ_Message& request, int code,
                                                const std::string& text);
    // The same as parts of a multi-part reply (the next part of `partial`; `last` ends it).
    static Ostrel::ZRQ::ZRQ_Message* okPart(Ostrel::ZRQ::ZRQ_PartialResponse& partial,
                                            const google::protobuf::Message* body, bool last);
    static Ostrel::ZRQ::ZRQ_Message* errorPart(Ostrel::ZRQ::ZRQ_PartialResponse& partial, int code,
                                               const std::string& text, bool last);
    // Sends a reply (or a part) built by the calls above; the message is taken over.
    bool send(Ostrel::ZRQ::ZRQ_Message* reply);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace testbed
