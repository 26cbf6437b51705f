/*
 * Moves messages between protobuf objects and byte strings, checks outside integers against an
 * enum's declared values, and reports trouble as a return value plus a log text. The two
 * serialising and two parsing overloads each end in one worker that does the checks; the other
 * only adapts its arguments. Log texts pass through protoLog to a single process-wide hook, the
 * file's only changeable shared state. Writing tolerates missing required fields and says so in
 * its status, while parsing refuses them.
 */
#include "Protocol/ProtoUtil.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

namespace Ostrel {
namespace Kel {
namespace Protocol {

namespace {

void defaultLogHook(int level, const char* text) {
    static const char* const names[] = {"debug", "info", "warning", "error"};
    const char* name = (level >= ProtoLog_Debug && level <= ProtoLog_Error) ? names[level] : "log";
    std::fprintf(stderr, "[Protocol] %s: %s\n", name, text);
}

// Initialised with a constant, so the hook is already usable while other static objects are being
// constructed.
std::atomic<ProtoLogHook> g_logHook{&defaultLogHook};

std::string typeNameOf(const google::protobuf::MessageLite& msg) {
    try {
        return msg.GetTypeName();
    } catch (...) {
        return "message";
    }
}

// The paths of the missing required fields ("infos[0].SHA1, userId"). Only names: values of
// the message never reach the log.
std::string missingFieldsOf(const google::protobuf::MessageLite& msg) {
    try {
        return msg.InitializationErrorString();
    } catch (...) {
        return "(unknown)";
    }
}

// Errors and the levels above them keep the preset error level; only info and warning are mapped
// down.
void protobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
    int ours = ProtoLog_Error;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        ours = ProtoLog_Info;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        ours = ProtoLog_Warning;
        break;
    default:
        break;
    }
    try {
        protoLog(ours, "protobuf: " + message);
    } catch (...) {
    }
}

}  // namespace

void routeProtobufLogsToHook() noexcept {
    google::protobuf::SetLogHandler(&protobufLogHandler);
}

void setProtoLogHook(ProtoLogHook hook) noexcept {
    // Null is swapped for the default here, so protoLog can call what it loads without a null
    // check.
    g_logHook.store(hook != nullptr ? hook : &defaultLogHook, std::memory_order_release);
}

void protoLog(int level, const std::string& text) noexcept {
    // Loaded once per text: a call already under way may still run the old hook after
    // setProtoLogHook has returned, so a replaced hook must stay callable.
    ProtoLogHook hook = g_logHook.load(std::memory_order_acquire);
    try {
        hook(level, text.c_str());
    } catch (...) {
        // A hook that throws must not take the caller down with it.
    }
}

SerializeStatus serializeMessage(const google::protobuf::MessageLite& msg, std::string* out) noexcept {
    if (out == nullptr) {
        protoLog(ProtoLog_Error, "Cannot serialise " + typeNameOf(msg) + ": no output buffer");
        return SerializeStatus::Failed;
    }
    try {
        out->clear();
        const size_t size = msg.ByteSizeLong();  // also caches the sizes of nested messages
        // Protobuf's sizes are ints: 2147483647 bytes still pass, 2147483648 are refused before
        // any memory is reserved.
        if (size > static_cast<size_t>(INT_MAX)) {
            protoLog(ProtoLog_Error, "Cannot serialise " + typeNameOf(msg) + ": " +
                                         std::to_string(size) + " bytes exceed the 2 GiB limit");
            return SerializeStatus::Failed;
        }
        out->resize(size);
        // For a size of 0 this is the address of the string's terminator; nothing is written there
        // and end equals begin.
        uint8_t* begin = reinterpret_cast<uint8_t*>(&(*out)[0]);
        uint8_t* end = msg.SerializeWithCachedSizesToArray(begin);
        if (static_cast<size_t>(end - begin) != size) {
            // The message changed while it was written (a caller's race); its bytes are unusable.
            out->clear();
            protoLog(ProtoLog_Error, "Cannot serialise " + typeNameOf(msg) +
                                         ": the message changed while it was written");
            return SerializeStatus::Failed;
        }
        // Checked after writing because the writer itself does not look at required fields; the
        // bytes in `out` stay for the caller in the partial case too.
        if (!msg.IsInitialized()) {
            protoLog(ProtoLog_Warning, "Serialising " + typeNameOf(msg) +
                                           " with missing required fields: " + missingFieldsOf(msg));
            return SerializeStatus::Partial;
        }
        return SerializeStatus::Complete;
    } catch (const std::exception& e) {
        out->clear();
        protoLog(ProtoLog_Error, "Cannot serialise " + typeNameOf(msg) + ": " + e.what());
    } catch (...) {
        out->clear();
        protoLog(ProtoLog_Error, "Cannot serialise " + typeNameOf(msg));
    }
    return SerializeStatus::Failed;
}

// The status is dropped here. A message with no field set also gives an empty string, so callers
// that must tell this from a failure need the other overload.
std::string serializeMessage(const google::protobuf::MessageLite& msg) noexcept {
    std::string out;
    serializeMessage(msg, &out);
    return out;
}

bool parseMessage(google::protobuf::MessageLite* msg, const void* data, std::size_t size) noexcept {
    if (msg == nullptr)
        return false;
    try {
        // A null address is accepted with size 0, which stands for an empty message. The refusal
        // clears `msg`, so no earlier contents survive it.
        if (size > static_cast<std::size_t>(INT_MAX) || (data == nullptr && size != 0)) {
            msg->Clear();
            protoLog(ProtoLog_Warning, "Cannot parse " + typeNameOf(*msg) + ": " +
                                           std::to_string(size) + " bytes at no valid address or over 2 GiB");
            return false;
        }
        static const char empty = 0;
        // The partial variant leaves required fields unchecked, so bad encoding and missing fields
        // get separate log texts. After a false result `msg` may hold whatever was read.
        if (!msg->ParsePartialFromArray(data != nullptr ? data : &empty, static_cast<int>(size))) {
            protoLog(ProtoLog_Warning, "Cannot parse " + typeNameOf(*msg) + ": " + std::to_string(size) +
                                           " bytes are no valid encoding of it");
            return false;
        }
        if (!msg->IsInitialized()) {
            protoLog(ProtoLog_Warning, "Cannot parse " + typeNameOf(*msg) +
                                           ": missing required fields: " + missingFieldsOf(*msg));
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        protoLog(ProtoLog_Error, "Cannot parse " + typeNameOf(*msg) + ": " + e.what());
    } catch (...) {
        protoLog(ProtoLog_Error, "Cannot parse " + typeNameOf(*msg));
    }
    return false;
}

bool parseMessage(google::protobuf::MessageLite* msg, const std::string& bytes) noexcept {
    return parseMessage(msg, bytes.data(), bytes.size());
}

bool isEnumValue(const google::protobuf::EnumDescriptor* type, long long value) noexcept {
    // The range test must precede the cast: 4294967297 would otherwise narrow to 1 and could pass
    // as a declared value.
    if (type == nullptr || value < INT_MIN || value > INT_MAX)
        return false;
    return type->FindValueByNumber(static_cast<int>(value)) != nullptr;
}

bool setEnumFieldChecked(google::protobuf::Message* msg, const std::string& fieldName,
                         long long value) noexcept {
    if (msg == nullptr)
        return false;
    try {
        const google::protobuf::FieldDescriptor* field =
            msg->GetDescriptor()->FindFieldByName(fieldName);
        // Reflection treats a setter that does not fit the field's type or label as a fatal error,
        // so both are tested first.
        if (field == nullptr || field->is_repeated() ||
            field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_ENUM)
            return false;
        // Tested before the set because, for a closed enum, reflection would put an undeclared
        // number among the unknown fields and so change the message.
        if (!isEnumValue(field->enum_type(), value))
            return false;
        msg->GetReflection()->SetEnumValue(msg, field, static_cast<int>(value));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace Protocol
}  // namespace Kel
}  // namespace Ostrel
