#pragma once

// The message-queue transport: dispatchers (one broker connection each), messages with ordered
// metadata, RPC and queue handlers, synchronous and asynchronous sends and multi-part replies.
// Backed by a NATS broker; every message travels as one NATS message.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Base/Function.h"
#include "ZRQ/ZRQExport.h"

namespace Ostrel {
namespace ZRQ {

// Metadata key of a reply's transport code (a ZRQCode in decimal text).
inline constexpr char ZRQ_ErrorCodeKey[] = "_sys_ErrorCode";

// Transport codes carried by replies under ZRQ_ErrorCodeKey.
enum ZRQCode : int {
    ZRQCode_OK = 200,
    ZRQCode_BadMessage = 400,
    ZRQCode_NoHandler = 404,
    ZRQCode_Timeout = 408,
    ZRQCode_TooLarge = 413,
    ZRQCode_Internal = 500,
    ZRQCode_NoResponders = 503,
};

// What a message is on the wire: a request (or notice) or the reply to one.
enum ZRQDirection : int {
    ZRQDirection_Request = 0,
    ZRQDirection_Reply = 1,
};

// One filter condition of a handler or a message ("_sys_Fileter").
struct ZRQ_API FileterMetaInfo {
    std::string key;
    std::string value;
    FileterMetaInfo() = default;
    FileterMetaInfo(const std::string& k, const std::string& v) : key(k), value(v) {}
};

struct ZRQ_API MetaData {
    std::string key;
    std::string value;
};

// Broker address: "nats://host:port", "tcp://host:port" or "host:port".
class ZRQ_API ZRQ_Addr {
public:
    ZRQ_Addr();
    explicit ZRQ_Addr(const std::string& text);
    ZRQ_Addr(const std::string& protocol, const std::string& host, unsigned short port);

    std::string toString() const;
    const std::string& protocol() const { return protocol_; }
    const std::string& host() const { return host_; }
    unsigned short port() const { return port_; }
    bool valid() const { return !host_.empty() && port_ != 0; }

private:
    std::string protocol_;
    std::string host_;
    unsigned short port_ = 0;
};

class ZRQ_API ZRQ_Message {
public:
    ZRQ_Message();
    ZRQ_Message(const ZRQ_Message&);
    ZRQ_Message& operator=(const ZRQ_Message&);
    // A move hands the strings and metadata over without copying them.
    ZRQ_Message(ZRQ_Message&&) noexcept;
    ZRQ_Message& operator=(ZRQ_Message&&) noexcept;
    ~ZRQ_Message();

    // A new request with a fresh serial number (unique in the process, never 0).
    static ZRQ_Message* buildRequest();
    // A reply to request: same serial and queue, routing metadata turned round (the reply goes to
    // the request's source module and method), ZRQ_ErrorCodeKey = code, "_sys_ErrorInfo" = text
    // when text is not empty. Null for a null request.
    static ZRQ_Message* buildResponse(const ZRQ_Message* request, int code, const std::string& text);
    // A copy of message sent on to another destination: (dispatcher id, ZRQ code, module,
    // method). Serial number and source stay, so the reply goes straight back to the sender.
    static ZRQ_Message* buildForwadRequest(const ZRQ_Message* message, unsigned destDispatcherId, unsigned destZRQCode,
                                           const std::string& destModule, const std::string& destMethod);

    void setDestZRQCode(unsigned code) { dstCode_ = code; }
    void setDestDispatcherID(unsigned id) { dstDispatcher_ = id; }
    void setQueueName(const std::string& name) { queue_ = name; }
    unsigned getDestZRQCode() const { return dstCode_; }
    unsigned getDestDispatcherID() const { return dstDispatcher_; }
    unsigned getSrcZRQCode() const { return srcCode_; }
    unsigned getSrcDispatcherID() const { return srcDispatcher_; }
    const std::string& getQueueName() const { return queue_; }

    // Metadata keep their order; adding an existing key appends a second entry, reads find the
    // first one.
    void addMetaData(const std::string& key, const std::string& value);
    // Replaces the value of the first entry of key, or appends it.
    void setMetaData(const std::string& key, const std::string& value);
    // Removes every entry of key.
    void removeMetaData(const std::string& key);
    MetaData getMetaData(const std::string& key) const;  // empty record when absent
    bool getMetaData(const std::string& key, std::string& value) const;
    bool getMetaData(const std::string& key, int& value) const;
    bool getMetaData(const std::string& key, unsigned& value) const;
    bool hasMetaData(const std::string& key) const;
    const std::vector<MetaData>& getAllMetaData() const { return meta_; }

    void addBody(size_t length, const void* bytes);
    const std::string& getBody() const { return body_; }
    size_t getBodyLength() const { return body_.size(); }

    uint32_t getMessageSN() const { return serial_; }
    ZRQDirection getDirection() const { return direction_; }

    bool isPartial() const { return partial_; }
    unsigned getPartNumber() const { return part_; }
    bool isLastPart() const { return lastPart_; }

    // Wire form (for the transport and the platform's system service). parse returns false on
    // malformed input and leaves the message unchanged.
    bool serializeTo(std::string& out) const;
    bool parseFrom(const void* data, size_t length);

    // Text of a transport code of ZRQ_ErrorCodeKey.
    static const char* errorInfo(int code);
    // "key=value;key=value" of the list, empty for an empty list.
    static std::string buildFilterString(const std::list<FileterMetaInfo>& filters);

private:
    friend class ZRQ_Dispatcher;
    friend class ZRQ_PartialResponse;
    uint32_t serial_ = 0;
    ZRQDirection direction_ = ZRQDirection_Request;
    std::string queue_;
    unsigned srcCode_ = 0, srcDispatcher_ = 0, dstCode_ = 0, dstDispatcher_ = 0;
    std::vector<MetaData> meta_;
    std::string body_;
    bool partial_ = false;
    unsigned part_ = 0;
    bool lastPart_ = false;
};

// Builder of the parts of a multi-part reply to one request.
class ZRQ_API ZRQ_PartialResponse {
public:
    explicit ZRQ_PartialResponse(const ZRQ_Message* request);
    ZRQ_PartialResponse(const ZRQ_PartialResponse&) = delete;
    ZRQ_PartialResponse& operator=(const ZRQ_PartialResponse&) = delete;
    ~ZRQ_PartialResponse();

    ZRQ_Message* buildPartialResponse();  // the next part (null without a request)
    ZRQ_Message* buildEndResponse();      // the last part
    unsigned partsBuilt() const { return next_; }

private:
    ZRQ_Message* build(bool last);
    ZRQ_Message* templ_ = nullptr;
    unsigned next_ = 0;
};

// Receiver-side bookkeeping of a multi-part reply, keyed by the serial number of its first part.
class ZRQ_API ZRQ_PartialResponseCheckComplete {
public:
    explicit ZRQ_PartialResponseCheckComplete(uint32_t serial);
    uint32_t getMessageSN() const { return serial_; }
    void addPartialResponse(const ZRQ_Message* reply);
    // True once the last part and every part numbered before it were seen, each counted once
    // (a single, non-partial reply counts as a complete one-part reply). Parts numbered past the
    // last never complete a reply.
    bool checkComplete() const;
    unsigned partsReceived() const { return static_cast<unsigned>(parts_.size()); }

private:
    uint32_t serial_;
    std::vector<unsigned> parts_;  // distinct part numbers seen, ascending
    long lastPart_ = -1;
};

// Lets another thread cut a synchronous request short (ZRQ_Dispatcher::sendMsg given it):
// cancel() makes the send waiting with it now return false at once (its reply, when it comes,
// is dropped), and every later send given it return false without sending. Any thread may
// cancel, at any time; it never waits. The object must outlive the sends made with it.
class ZRQ_API ZRQ_SendCancel {
public:
    ZRQ_SendCancel();
    ~ZRQ_SendCancel();
    ZRQ_SendCancel(const ZRQ_SendCancel&) = delete;
    ZRQ_SendCancel& operator=(const ZRQ_SendCancel&) = delete;

    void cancel();
    bool cancelled() const;

    struct State;

private:
    friend class ZRQ_Dispatcher;
    std::unique_ptr<State> state_;
};

class ZRQ_API ZRQ_Dispatcher {
public:
    enum ZRQStatus {
        ZRQStatus_Connected = 0,     // connected, or connected again after a broker loss
        ZRQStatus_Disconnected = 1,  // connection lost; reconnecting on its own
        ZRQStatus_Closed = 2,        // closed for good
    };
    // 4 is never reported: callers use it for "no answer yet".
    enum OpenQueueStatus {
        OpenQueue_Opened = 0,
        OpenQueue_Refused = 1,    // wrong access key or unknown queue
        OpenQueue_TimedOut = 2,   // no answer in time
        OpenQueue_Failed = 3,     // not connected, or the subscription failed
        OpenQueue_NoService = 5,  // nobody serves queue opens
    };
    enum HandlerMode {
        HandlerMode_Reply = 0,    // the handler may return a reply
        HandlerMode_NoReply = 1,  // the handler returns none
    };
    // Handler threads: `threads` (at least 1, at most `maxThreads`) run handlers; a handler's own
    // messages run one at a time in arrival order. `onThreadStart` runs first on each of them.
    struct ZRQ_API DoThreadPool {
        unsigned maxQueued = 64;
        unsigned maxThreads = 8;
        unsigned threads = 4;
        unsigned priority = 2;
        Base::Function0<void> onThreadStart;
        DoThreadPool() = default;
        DoThreadPool(unsigned a, unsigned b, unsigned c, unsigned d,
                     const Base::Function0<void>& f = Base::Function0<void>())
            : maxQueued(a), maxThreads(b), threads(c), priority(d), onThreadStart(f) {}
    };

    typedef Base::Function2<void, ZRQ_Dispatcher*, ZRQStatus> StatusCallback;
    typedef Base::Function2<void, const std::string&, OpenQueueStatus> OpenQueueCallback;
    typedef Base::Function1<ZRQ_Message*, ZRQ_Message*> Handler;
    typedef Base::Function1<void, const ZRQ_Message*> ExceptionHandler;

    ZRQ_Dispatcher(const std::string& moduleName, const DoThreadPool& pool, unsigned centreId, unsigned dispatcherId);
    ~ZRQ_Dispatcher();  // uninit()
    ZRQ_Dispatcher(const ZRQ_Dispatcher&) = delete;
    ZRQ_Dispatcher& operator=(const ZRQ_Dispatcher&) = delete;

    // Connects, asks the platform's system service for the ids (a dispatcher id of 0 gets one
    // assigned), and subscribes. flags is unused. False when the broker or the system service
    // does not answer within timeoutMs.
    bool connectZRQ(const ZRQ_Addr& address, const StatusCallback& status, unsigned flags, int timeoutMs);
    // Asks to open queue with its access key; the outcome comes through callback on a transport
    // thread. False when the request could not be started (not connected, closed). Opening a
    // queue that is already open asks again but keeps the one subscription.
    bool openQueue(const std::string& queue, const std::string& accessKey, const OpenQueueCallback& callback,
                   int timeoutMs);
    void ready();
    // Closes the connection. When it returns, no handler or callback of this dispatcher runs any
    // more; waiting senders return false.
    void uninit();
    unsigned getCenterID() const;
    unsigned getDispathcerId() const;
    const std::string& getModuleName() const;
    bool isConnected() const;
    void registerExceptionHandler(const ExceptionHandler& handler);

    // Handlers of messages that arrive on this dispatcher's own subject, by destination module
    // and method (requests, notices, and replies to asynchronous requests).
    void registerRPCHandler(const std::string& module, const std::string& method, const Handler& handler,
                            HandlerMode mode, const std::list<FileterMetaInfo>& filters);
    // Handlers of messages that arrive through an opened queue. A queue message that no handler
    // takes goes to the exception handler and is not answered (unlike a request addressed to
    // this dispatcher, which is answered with ZRQCode_NoHandler).
    void registerQueueHandler(const std::string& queue, const std::string& module, const std::string& method,
                              const Handler& handler);
    // Both wait for running calls of the removed handlers, except a call on the calling thread.
    void unRegisterHandler(const Handler& handler);
    void unregistAllHandlerInThisObject(const void* object);

    // Synchronous request: the request belongs to the transport; on true, reply (never null)
    // belongs to the caller. A destination that nobody serves answers at once with
    // ZRQCode_NoResponders; a destination dispatcher without a handler for the module and method
    // with ZRQCode_NoHandler; a handler whose reply is over the broker's limit with
    // ZRQCode_TooLarge.
    bool sendMsg(const std::string& queue, ZRQ_Message* request, ZRQ_Message*& reply, int timeoutMs);
    // The same, cut short by `cancel` (false, nothing sent once it was cancelled before).
    bool sendMsg(const std::string& queue, ZRQ_Message* request, ZRQ_Message*& reply, int timeoutMs,
                 ZRQ_SendCancel& cancel);
    // Asynchronous send of a request, reply or notice; the message belongs to the transport.
    // A request to a dispatcher goes there; one without a destination dispatcher goes to the
    // queue's fan-out. A message over the broker's limit fails here. A request with a source
    // (its source module or method named) is kept until its reply, or a "no responders" status
    // that becomes its reply, or for Limits::outstandingAgeMs; one without a source awaits no
    // answer and is not kept.
    bool putMsg(const std::string& queue, ZRQ_Message* message);
    // Fire and forget: no reply route, no report of a missing receiver.
    bool putRTCMsg(ZRQ_Message* message);
    // Waits up to timeoutMs for the next part of the multi-part reply of check; parts that came
    // before are kept until asked for, until check is complete (a last part that overtook an
    // earlier one still lets the missing one be asked for). On true reply belongs to the caller.
    bool getResponseByPartial(ZRQ_PartialResponseCheckComplete& check, ZRQ_Message*& reply, int timeoutMs);

    // Largest message the broker takes, 0 before connecting.
    size_t maxPayload() const;

    // Bounds on what a peer can make this dispatcher hold. A handler whose queue is full
    // refuses a request addressed to this dispatcher with ZRQCode_NoResponders at once and
    // drops any other message (counted in droppedMessages). A multi-part reply whose buffered
    // parts pass a bound is given up: its reader's next getResponseByPartial fails at once.
    struct ZRQ_API Limits {
        size_t handlerMessages = 4096;              // queued messages per handler
        size_t handlerBytes = 64u << 20;            // queued bytes per handler
        size_t partialParts = 65536;                // buffered parts per multi-part reply
        size_t partialBytes = 64u << 20;            // buffered bytes per multi-part reply
        size_t partialTotalBytes = 128u << 20;      // buffered bytes of all multi-part replies
        // Messages the broker library holds for one subscription before it drops (a few
        // times the largest message; 0 = four times the broker's maximum payload).
        int pendingMessages = 65536;
        int pendingBytes = 0;
        // How long an asynchronous request is kept for a "no responders" status of the broker
        // (which it turns into a ZRQCode_NoResponders reply); older ones are dropped by age.
        unsigned outstandingAgeMs = 120000;
    };
    // Sets the bounds; the pending limits apply to subscriptions made afterwards. Meant for
    // tests, which flood a smaller bound.
    void setLimits(const Limits& limits);
    Limits getLimits() const;
    // Messages dropped so far: notices that found their handler's queue full, and messages the
    // broker library dropped at a subscription's pending limits.
    uint64_t droppedMessages() const;
    // Asynchronous requests kept for a reply or a "no responders" status now (a request with a
    // source to answer, sent within outstandingAgeMs). Meant for tests.
    size_t outstandingRequests() const;

    struct Impl;

private:
    bool send(const std::string& queue, ZRQ_Message* request, ZRQ_Message*& reply, int timeoutMs,
              ZRQ_SendCancel* cancel);
    std::shared_ptr<Impl> impl_;
};

}  // namespace ZRQ
}  // namespace Ostrel
