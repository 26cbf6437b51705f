#pragma once

// Copies of platform replies into the caller's fixed-size records. Each function writes only
// inside the record it is given and reads only what the message holds; texts are cut to their
// fields (never inside a UTF-8 sequence) and terminated. Which records are cleared first, and
// when, is the caller's matter (DvsRequest, PlatformRequest).

#include <cstdint>

#include "MessageProtoBufferDevctrl.pb.h"
#include "MessageProtoBufferUser.pb.h"
#include "MessageProtoServerRegiste.pb.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

namespace P = Kel::Protocol;

// Platform lists: `count` and the first min(page size, entries) entries; *total the reply's.
void copyOrganizations(const P::GetOrganizationInfoResponse& r, NORIX_SDK_OrganizationInfos* page, uint32_t* total);
void copyDvsList(const P::GetDvsListInfoResponse& r, NORIX_SDK_DvsListInfos* page, uint32_t* total);
void copyCameraList(const P::GetCameraListInfoResponse& r, NORIX_SDK_CameraListInfos* page, uint32_t* total);
void copyAlarmInputList(const P::GetDvsAlarmChannelInfoListResponse& r, NORIX_SDK_AlarmInputListInfos* page,
                        uint32_t* total);
void copyKelInfo(const P::QueryKELInfoResponse& r, NORIX_SDK_KelInfo* info);
void copyMpsInfos(const P::QueryServerCfgInfoResponse& r, NORIX_SDK_MpsInfos* list);

// DVS records. The two info records are cleared here; pages are not.
void copyDvsDBInfo(const P::GetDvsDBInfoResponse& r, NORIX_SDK_DvsDBInfo* info);
void copyDvsBasicInfo(const P::GetDvsBasicInfoResponse& r, NORIX_SDK_DvsBasicInfo* info);
void copyCameraChannels(const P::GetDvsCameraChannelInfosResponse& r, NORIX_SDK_CameraChannelInfos* page);
void copyAlarmChannels(const google::protobuf::RepeatedPtrField<P::DVSAlarmChannelInfo>& channels,
                       NORIX_SDK_AlarmChannelInfos* page);
// Expects a cleared record.
void copyDiskInfo(const P::GetDvsDiskInfoResponse& r, NORIX_SDK_DvsDiskInfos* info);
// Expect cleared records.
void copyCameraStates(const P::GetDvsCameraStatesResponse& r, NORIX_SDK_CameraStates* states);
void copyAlarmInputStates(const P::GetDvsAlarmInputStatesResponse& r, NORIX_SDK_AlarmInputStates* states);
void copyAlarmOutputStates(const P::GetDvsAlarmOutputStaesResponse& r, NORIX_SDK_AlarmOutputStates* states);
void copyCapabilities(const P::GetDvsCapabilityResponse& r, NORIX_SDK_DvsCapability* caps, int* count);
void copyPtzRange(const P::QueryControlDvsPtzExactGotoRangeResponse& r, NORIX_SDK_PtzExactGotoRange* range);

// A platform time (milliseconds since 1970, UTC) broken down in local time: year, month, day,
// weekday, hour, minute, second, 0, and the zone's offset in minutes east of UTC.
void copyTime(uint64_t milliseconds, NORIX_SDK_Time* out);

// The stated length of a byte field when it is usable: 0..data.size(); -1 otherwise.
int64_t statedLength(int64_t stated, const std::string& data);

}  // namespace NorixSdk
}  // namespace Ostrel
