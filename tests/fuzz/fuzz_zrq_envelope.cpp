// fuzz-libs: ZRQ
//
// The transport's wire form and broker address text from untrusted bytes: parsing never crashes,
// and whatever parses survives a serialise / parse round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ZRQ/ZRQ.h"

using Ostrel::ZRQ::ZRQ_Addr;
using Ostrel::ZRQ::ZRQ_Message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZRQ_Message m;
    if (m.parseFrom(data, size)) {
        int i = 0;
        unsigned u = 0;
        m.getMetaData("_sys_ErrorCode", i);
        m.getMetaData("_sys_ErrorCode", u);
        std::string wire;
        if (!m.serializeTo(wire)) std::abort();
        ZRQ_Message back;
        if (!back.parseFrom(wire.data(), wire.size())) std::abort();
        if (back.getMessageSN() != m.getMessageSN() || back.getBody() != m.getBody() ||
            back.getAllMetaData().size() != m.getAllMetaData().size() || back.getQueueName() != m.getQueueName())
            std::abort();
        std::unique_ptr<ZRQ_Message> reply(ZRQ_Message::buildResponse(&m, 200, "x"));
        if (!reply || reply->getMessageSN() != m.getMessageSN()) std::abort();
    }
    ZRQ_Addr addr(std::string(reinterpret_cast<const char*>(data), size));
    if (addr.valid() && addr.port() == 0) std::abort();
    return 0;
}
