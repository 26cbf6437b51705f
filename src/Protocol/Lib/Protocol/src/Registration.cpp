// The registration functions of the 17 message files.
//
// The generated code adds every file's descriptor to protobuf's generated database while the
// library loads. A registration function makes sure, once more and thread-safely, that its file
// and the files it imports are added and built into the generated pool, and that the file's
// descriptors and reflection are assigned. Later calls find everything done and return.

#include "Protocol/Registration.h"

#include <google/protobuf/generated_message_reflection.h>

#include "MessageBaseType.pb.h"
#include "MessageProtoBufferAlarm.pb.h"
#include "MessageProtoBufferCentralStorage.pb.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "MessageProtoBufferGateway.pb.h"
#include "MessageProtoBufferMPS.pb.h"
#include "MessageProtoBufferPlayback.pb.h"
#include "MessageProtoBufferPublicDefine.pb.h"
#include "MessageProtoBufferRealplay.pb.h"
#include "MessageProtoBufferSnap.pb.h"
#include "MessageProtoBufferSystem.pb.h"
#include "MessageProtoBufferUser.pb.h"
#include "MessageProtoBufferZRS.pb.h"
#include "MessageProtoGB28181.pb.h"
#include "MessageProtoNORIXCascade.pb.h"
#include "MessageProtoServerRegiste.pb.h"
#include "MessageProtoVQD.pb.h"

#define PROTOCOL_REGISTRATION(FILE_ID)                                       \
    void protobuf_AddDesc_##FILE_ID() {                                      \
        ::google::protobuf::internal::AssignDescriptors(&::descriptor_table_##FILE_ID);\
    }

namespace Ostrel {
namespace Kel {
namespace Protocol {

PROTOCOL_REGISTRATION(MessageBaseType_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferAlarm_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferCentralStorage_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferDevctrl_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferGateway_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferMPS_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferPlayback_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferPublicDefine_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferRealplay_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferSystem_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferUser_2eproto)
PROTOCOL_REGISTRATION(MessageProtoBufferZRS_2eproto)
PROTOCOL_REGISTRATION(MessageProtoGB28181_2eproto)
PROTOCOL_REGISTRATION(MessageProtoServerRegiste_2eproto)
PROTOCOL_REGISTRATION(MessageProtoNORIXCascade_2eproto)
PROTOCOL_REGISTRATION(MessageProtoVQD_2eproto)

}  // namespace Protocol
}  // namespace Kel

namespace Snap {
namespace Protocol {

PROTOCOL_REGISTRATION(MessageProtoBufferSnap_2eproto)

}  // namespace Protocol
}  // namespace Snap
}  // namespace Ostrel
