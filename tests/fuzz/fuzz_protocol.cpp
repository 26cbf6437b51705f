// fuzz-libs: Protocol
// Parses arbitrary bytes as any message of the platform's schema (the first two bytes choose
// the type), as replies and notices from a peer are parsed. A message that parses must
// serialise completely and parse back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "Protocol/Messages.h"
#include "Protocol/ProtoUtil.h"

namespace gp = google::protobuf;

namespace {

// Discards its arguments, so the log text that rejected inputs cause does not flood the fuzzer's
// output.
void quietLog(int, const char*) {}

// Adds a type before the types nested in it, at any depth. The recursion is needed because
// nested_type lists direct children only.
void collect(const gp::Descriptor* d, std::vector<const gp::Descriptor*>* out) {
    out->push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

// Built on the first call and then reused. The order is fixed by the file list and the
// declarations, so the same two leading bytes pick the same type in every run. Adding or moving a
// file or message shifts the indexes, and saved inputs then select other types.
const std::vector<const gp::Descriptor*>& allTypes() {
    static const std::vector<const gp::Descriptor*> types = [] {
        static const char* const files[] = {
            "MessageBaseType.proto", "MessageProtoBufferAlarm.proto",
            "MessageProtoBufferCentralStorage.proto", "MessageProtoBufferDevctrl.proto",
            "MessageProtoBufferGateway.proto", "MessageProtoBufferMPS.proto",
            "MessageProtoBufferPlayback.proto", "MessageProtoBufferPublicDefine.proto",
            "MessageProtoBufferRealplay.proto", "MessageProtoBufferSnap.proto",
            "MessageProtoBufferSystem.proto", "MessageProtoBufferUser.proto",
            "MessageProtoBufferZRS.proto", "MessageProtoGB28181.proto",
            "MessageProtoNORIXCascade.proto", "MessageProtoServerRegiste.proto",
            "MessageProtoVQD.proto"};
        std::vector<const gp::Descriptor*> v;
        for (const char* name : files) {
            const gp::FileDescriptor* f = gp::DescriptorPool::generated_pool()->FindFileByName(name);
            // A listed schema that is not linked in, or is registered under another name, stops
            // the run instead of silently shrinking coverage.
            if (f == nullptr) std::abort();
            for (int i = 0; i < f->message_type_count(); ++i) collect(f->message_type(i), &v);
        }
        return v;
    }();
    return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs once per process, and sets the hook before routing the library's
    // logs to it.
    static bool init = [] {
        Ostrel::Kel::Protocol::setProtoLogHook(&quietLog);
        Ostrel::Kel::Protocol::routeProtobufLogsToHook();
        return true;
    }();
    (void)init;
    if (size < 2) return 0;
    const auto& types = allTypes();
    // High byte first, then wrapped to the list: bytes 01 02 give 258, which with 100 types would
    // pick index 58.
    const gp::Descriptor* type = types[(size_t(data[0]) << 8 | data[1]) % types.size()];
    // The factory owns the prototype; New returns an instance that the caller must free.
    const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(type);
    std::unique_ptr<gp::Message> msg(proto->New());
    // Rejection is a normal outcome. A two-byte input parses an empty body.
    if (!Ostrel::Kel::Protocol::parseMessage(msg.get(), data + 2, size - 2)) return 0;

    std::string bytes;
    if (Ostrel::Kel::Protocol::serializeMessage(*msg, &bytes) !=
        Ostrel::Kel::Protocol::SerializeStatus::Complete)
        std::abort();
    std::unique_ptr<gp::Message> again(proto->New());
    if (!Ostrel::Kel::Protocol::parseMessage(again.get(), bytes)) std::abort();
    // Compares fields rather than bytes, since map entries may serialise in a different order.
    if (!gp::util::MessageDifferencer::Equals(*msg, *again)) std::abort();
    return 0;
}
