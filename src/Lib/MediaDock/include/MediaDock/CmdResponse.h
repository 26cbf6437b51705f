#pragma once

#include <cstdint>
#include <string>

#include "MediaDock/MediaDockExport.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace Ostrel {
namespace ZRQ {
class ZRQ_Message;
}
namespace Kel {
namespace Public {
class ZRQClient;
}
}  // namespace Kel

namespace MediaDock {

// The result of one platform request made through the stream acquisition library: its code and
// text, the caller's reply message into which the reply body is decoded, and what is needed to
// collect the further parts of a reply that comes in several parts:
//
//     CmdResponse response(&reply, true);
//     user.sendCommand(module, method, &request, response, 30000, 0, 8888);   // first part
//     while (response.errorInfo().ok() && !response.complete()) {
//         if (!response.nextPartialResponse().ok()) break;                   // next part
//         ... read `reply` ...
//     }
//
// Used by one thread at a time. Not copyable.
class MEDIADOCK_API CmdResponse {
public:
    // A result code with its text. The code is unsigned: the negative codes of the result table
    // are kept as their two's complement (-1 is 4294967295). An empty text is filled with the
    // table's default text of the code (read as a signed 32-bit value); a non-empty one is kept.
    class MEDIADOCK_API ErrorInfo {
    public:
        ErrorInfo(uint32_t code = 0, const std::string& text = std::string());
        ErrorInfo(const ErrorInfo& other);
        ErrorInfo& operator=(const ErrorInfo& other);
        ~ErrorInfo();

        void setErrorInfo(uint32_t code, const std::string& text);

        uint32_t code;
        std::string text;

        // The code as the signed value of the result table.
        int32_t signedCode() const { return static_cast<int32_t>(code); }
        bool ok() const { return code == 0; }
    };

    // Code -1 ("未知错误"), no reply message, not partial.
    CmdResponse();
    // `reply` (kept by the caller, may be null) receives the decoded reply body.
    CmdResponse(google::protobuf::Message* reply, bool partial);
    ~CmdResponse();
    CmdResponse(const CmdResponse&) = delete;
    CmdResponse& operator=(const CmdResponse&) = delete;

    // Decodes one arriving reply (not taken over); true on success. `client` is remembered for
    // fetching further parts.
    bool parse(Kel::Public::ZRQClient* client, const ZRQ::ZRQ_Message* message);
    const ErrorInfo& errorInfo() const;
    google::protobuf::Message* responsePkt() const;
    void setError(uint32_t code, const std::string& text);
    // Waits for the next part of a multi-part reply and decodes it: 0 when it was decoded, -604
    // when it arrived but did not decode (details in errorInfo), -603 when none came in time,
    // -1 without a first part.
    ErrorInfo nextPartialResponse();
    // True when no part is outstanding (always for a reply in one part).
    bool complete() const;

    // How long nextPartialResponse waits (30000 ms); for tests.
    void setPartialTimeout(int milliseconds);

private:
    struct Internal;
    Internal* m_internal;
};

}  // namespace MediaDock
}  // namespace Ostrel
