#pragma once

// One registration function per message file. The library registers every file while it loads;
// each function only makes sure its file (with its imports) is in protobuf's generated pool and
// may be called any number of times, in any order, from any thread.

#include "Protocol/ProtocolExport.h"

namespace Ostrel {
namespace Kel {
namespace Protocol {

PROTOCOL_API void protobuf_AddDesc_MessageBaseType_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferAlarm_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferCentralStorage_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferDevctrl_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferGateway_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferMPS_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferPlayback_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferPublicDefine_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferRealplay_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferSystem_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferUser_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferZRS_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoGB28181_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoServerRegiste_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoNORIXCascade_2eproto();
PROTOCOL_API void protobuf_AddDesc_MessageProtoVQD_2eproto();

}  // namespace Protocol
}  // namespace Kel

namespace Snap {
namespace Protocol {

PROTOCOL_API void protobuf_AddDesc_MessageProtoBufferSnap_2eproto();

}  // namespace Protocol
}  // namespace Snap
}  // namespace Ostrel
