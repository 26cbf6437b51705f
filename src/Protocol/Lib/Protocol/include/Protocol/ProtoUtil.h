#pragma once

// Serialising, parsing and enum helpers shared by every library that speaks the message schema.
// None of them throws: a missing required field, an oversized message or a bad value is reported
// through the result and the library's log hook.

#include <cstddef>
#include <string>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

#include "Protocol/ProtocolExport.h"

namespace Ostrel {
namespace Kel {
namespace Protocol {

// Levels given to the log hook.
enum ProtoLogLevel {
    ProtoLog_Debug = 0,
    ProtoLog_Info = 1,
    ProtoLog_Warning = 2,
    ProtoLog_Error = 3,
};

// Receives one log text (no trailing line break) of the library. Called on the thread that
// called the library; must not call back into setProtoLogHook.
using ProtoLogHook = void (*)(int level, const char* text);

// Installs the hook that receives the library's log texts; nullptr restores the default, which
// writes one line per text to stderr. Thread-safe.
PROTOCOL_API void setProtoLogHook(ProtoLogHook hook) noexcept;

// Sends protobuf's own log texts (for example its complaint about a message that misses required
// fields, from a direct ParseFromString) to the hook as well, instead of protobuf's stderr
// printer. Process-wide; call once at start-up, before other threads use protobuf.
PROTOCOL_API void routeProtobufLogsToHook() noexcept;

// Hands one text to the current hook (used by the library itself; exported for its tests).
PROTOCOL_API void protoLog(int level, const std::string& text) noexcept;

enum class SerializeStatus {
    Complete = 0,  // every required field was set; `out` holds the message
    Partial = 1,   // required fields are missing; `out` holds what is set, the paths were logged
    Failed = 2,    // nothing could be written (no output, over 2 GiB, out of memory); `out` is empty
};

// Serialises `msg` into `out` (replacing its contents). A message with missing required fields is
// written as far as it is set, as a peer of this system expects, and the missing field paths
// (never field values) are logged at warning level.
PROTOCOL_API SerializeStatus serializeMessage(const google::protobuf::MessageLite& msg,
                                              std::string* out) noexcept;

// The same, returning the bytes; empty when nothing could be written.
PROTOCOL_API std::string serializeMessage(const google::protobuf::MessageLite& msg) noexcept;

// Parses `size` bytes into `msg` (cleared first). False when the bytes are not a valid encoding
// or a required field of the message or of a nested message is missing; the reason (field paths,
// never values) is logged at warning level. Unknown fields are kept.
PROTOCOL_API bool parseMessage(google::protobuf::MessageLite* msg, const void* data,
                               std::size_t size) noexcept;
PROTOCOL_API bool parseMessage(google::protobuf::MessageLite* msg,
                               const std::string& bytes) noexcept;

// True when `value` is one of the values that enum `type` declares.
PROTOCOL_API bool isEnumValue(const google::protobuf::EnumDescriptor* type,
                              long long value) noexcept;

// Converts an outside integer into the generated enum `Enum`; false (and `*out` untouched) for a
// value the enum does not declare.
template <typename Enum>
bool enumFromInteger(long long value, Enum* out) noexcept {
    static_assert(google::protobuf::is_proto_enum<Enum>::value, "a generated enum is needed");
    if (out == nullptr || !isEnumValue(google::protobuf::GetEnumDescriptor<Enum>(), value))
        return false;
    *out = static_cast<Enum>(value);
    return true;
}

// Sets an enum field through its generated setter from an outside integer, for example
//   setEnumChecked(&request, &PlayLiveStreamURLRequest::set_workmode, mode);
// False, and the message unchanged, for a value the enum does not declare.
template <typename Msg, typename Enum>
bool setEnumChecked(Msg* msg, void (Msg::*setter)(Enum), long long value) noexcept {
    Enum converted;
    if (msg == nullptr || !enumFromInteger(value, &converted))
        return false;
    (msg->*setter)(converted);
    return true;
}

// Sets the singular enum field `fieldName` of `msg` from an outside integer by reflection. False,
// and the message unchanged, when there is no such enum field or the value is not declared.
PROTOCOL_API bool setEnumFieldChecked(google::protobuf::Message* msg, const std::string& fieldName,
                                      long long value) noexcept;

}  // namespace Protocol
}  // namespace Kel
}  // namespace Ostrel
