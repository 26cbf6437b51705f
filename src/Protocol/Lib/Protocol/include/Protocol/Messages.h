#pragma once

// All generated message classes of the schema in one include. A file that needs the messages of
// one or two message files only may include their generated headers directly instead (for
// example "MessageProtoBufferZRS.pb.h"), as long as it does not include <sys/sysmacros.h>.
//
// `AppVersionInfo` has fields `Major` and `Minor`, whose accessors major() and minor() collide
// with the function-like macros of <sys/sysmacros.h>. They are undefined here, before the
// generated headers; a file that uses the messages must not include <sys/sysmacros.h> after
// this header (use gnu_dev_major()/gnu_dev_minor() where device numbers are needed).

#include <sys/types.h>
#ifdef major
#undef major
#endif
#ifdef minor
#undef minor
#endif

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

#include "Protocol/ProtoUtil.h"
#include "Protocol/Registration.h"
