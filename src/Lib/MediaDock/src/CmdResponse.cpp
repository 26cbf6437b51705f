/*
 * Turns the platform's reply message into an error code and, on success, a filled protobuf reply.
 * parse() peels the message in layers, transport status, wrapper, then inner payload, and stops at
 * the first one that fails. A reply in parts continues through nextPartialResponse(), which runs
 * each further part through the same parse(); it needs the client and the checker that a
 * successful first parse() leaves behind.
 */
#include "MediaDock/CmdResponse.h"

#include <google/protobuf/message.h>

#include <exception>
#include <memory>

#include "MessageProtoBufferPublicDefine.pb.h"
#include "Protocol/ProtoUtil.h"
#include "ZRQ/ZRQ.h"
#include "ZRQClient/ZRQClient.h"

namespace Ostrel {
namespace MediaDock {

namespace {
constexpr int kPartialWaitMs = 30000;
// Codes are negative numbers kept in an unsigned field: -604 is stored as 4294966692.
constexpr uint32_t code(int c) { return static_cast<uint32_t>(c); }
}  // namespace

// The reply message is borrowed: the destructor frees this struct but not the reply, so the reply
// must outlive every parse().
struct CmdResponse::Internal {
    ErrorInfo error{code(-1), ""};
    google::protobuf::Message* reply = nullptr;
    std::unique_ptr<ZRQ::ZRQ_PartialResponseCheckComplete> checker;
    bool partial = false;
    Kel::Public::ZRQClient* client = nullptr;
    int partialWaitMs = kPartialWaitMs;
};

CmdResponse::CmdResponse() : m_internal(new Internal) {}

CmdResponse::CmdResponse(google::protobuf::Message* reply, bool partial) : m_internal(new Internal) {
    m_internal->reply = reply;
    m_internal->partial = partial;
}

CmdResponse::~CmdResponse() { delete m_internal; }

bool CmdResponse::parse(Kel::Public::ZRQClient* client, const ZRQ::ZRQ_Message* message) {
    Internal& d = *m_internal;
    if (message == nullptr) {
        d.error.setErrorInfo(code(-604), "");
        return false;
    }
    try {
        const std::string& body = message->getBody();
        if (message->getDirection() == ZRQ::ZRQDirection_Reply) {
            unsigned status = ZRQ::ZRQCode_OK;
            if (message->hasMetaData(ZRQ::ZRQ_ErrorCodeKey) && !message->getMetaData(ZRQ::ZRQ_ErrorCodeKey, status)) {
                status = 0;  // present but not a number: not a success either
            }
            if (status != ZRQ::ZRQCode_OK) {
                const char* text = ZRQ::ZRQ_Message::errorInfo(static_cast<int>(status));
                d.error.setErrorInfo(code(-603), std::string("ZRQ通讯失败,") + (text ? text : ""));
                return false;
            }
        }
        Kel::Protocol::MessageProtoBufferResponse wrapper;
        if (!Kel::Protocol::parseMessage(&wrapper, body)) {
            d.error.setErrorInfo(code(-604), "MessageProtoBufferResponse失败");
            return false;
        }
        // A refusal passes on the platform's own code and text. A refusal with code 0 would read
        // as success, so it becomes -604.
        if (!wrapper.result()) {
            if (wrapper.errorcode() != 0) {
                d.error.setErrorInfo(static_cast<uint32_t>(wrapper.errorcode()), wrapper.errordescription());
            } else {
                d.error.setErrorInfo(code(-604), "!result but errorcode == 0");
            }
            return false;
        }
        if (d.reply != nullptr) {
            // Each part is parsed into the same object, so the caller must use one part before
            // asking for the next.
            d.reply->Clear();
            if (!Kel::Protocol::parseMessage(d.reply, wrapper.response())) {
                d.error.setErrorInfo(code(-604), "");
                return false;
            }
        }
        // Made once, from the serial number of the first part, and kept for the later ones.
        if (d.partial && !d.checker) {
            d.checker.reset(new ZRQ::ZRQ_PartialResponseCheckComplete(message->getMessageSN()));
        }
        // Reached only after the payload has parsed, so a broken part is not counted as received.
        if (d.checker) d.checker->addPartialResponse(message);
        d.client = client;
        d.error.setErrorInfo(0, "");
        return true;
    } catch (const std::exception&) {
        d.error.setErrorInfo(code(-604), "");
        return false;
    }
}

const CmdResponse::ErrorInfo& CmdResponse::errorInfo() const { return m_internal->error; }

google::protobuf::Message* CmdResponse::responsePkt() const { return m_internal->reply; }

void CmdResponse::setError(uint32_t c, const std::string& text) { m_internal->error.setErrorInfo(c, text); }

CmdResponse::ErrorInfo CmdResponse::nextPartialResponse() {
    Internal& d = *m_internal;
    if (!d.checker || d.client == nullptr) return ErrorInfo(code(-1));
    ZRQ::ZRQ_Message* part = nullptr;
    bool got = false;
    try {
        got = d.client->getResponseByPartial(*d.checker, part, d.partialWaitMs);
    } catch (const std::exception&) {
        got = false;
    }
    // Takes the part over even when the fetch failed, so it is freed on each path.
    std::unique_ptr<ZRQ::ZRQ_Message> owned(part);
    if (!got || !owned) return ErrorInfo(code(-603));
    // The caller gets only 0 or -604; the precise cause stays in errorInfo().
    return parse(d.client, owned.get()) ? ErrorInfo(0) : ErrorInfo(code(-604));
}

bool CmdResponse::complete() const {
    // Without a checker there is nothing to wait for, so a reply not marked partial counts as
    // complete.
    return !m_internal->checker || m_internal->checker->checkComplete();
}

void CmdResponse::setPartialTimeout(int milliseconds) { m_internal->partialWaitMs = milliseconds; }

}  // namespace MediaDock
}  // namespace Ostrel
