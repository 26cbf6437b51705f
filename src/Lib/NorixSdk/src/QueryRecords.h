#pragma once

// Copies of the record-file and centre-recording replies into the caller's records, and the
// URLs built for them. Each function writes only inside the record it is given; texts are cut
// to their fields (never inside a UTF-8 sequence) and terminated.

#include <cstdint>
#include <string>
#include <vector>

#include "MessageProtoBufferCentralStorage.pb.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

// Clears the page and fills it with the first 50 files of the reply in reply order; a longer
// reply's surplus is logged and dropped.
void copyRecordFiles(const Kel::Protocol::NextQueryDvsRecordFileResponse& reply, NORIX_SDK_RecordFileInfos* page);

// The playback URL of a record file: its stream URL with the parameter "extParam" =
// "key=<URL-encoded value>;" for each extra pair in order (present, empty, without pairs).
std::string playbackUrl(const Kel::Protocol::NextQueryDvsRecordFileResponse::RecordFile& file);

// The URL of a centre-storage recording: the camera URL with the parameter "Label" (the labels
// joined by "|", added when withLabels) and the identifier "csid" (the URL's centre id).
// False when the camera URL does not parse.
bool centreRecordUrl(const std::string& cameraUrl, const std::vector<int>& labels, bool withLabels, std::string& out);

// Clears the record and fills it from the reply.
void copyCenterRecordInfo(const Kel::Protocol::QueryCenteralStorageInfoResponse& reply, NORIX_SDK_CenterRecordInfo* out);
// Clears the list and fills the first 32 entries; a longer reply's surplus is logged and
// dropped (`count` counts the entries written).
void copyCenterRecordStatus(const Kel::Protocol::QueryCenteralStorageStatusResponse& reply,
                            NORIX_SDK_CenterRecordStatusList* out);

// A time in seconds since 1970 broken down into words 0 to 6 and 8 of the record; word 7 is
// left as it was.
void copySpanTime(uint64_t seconds, NORIX_SDK_Time* out);

}  // namespace NorixSdk
}  // namespace Ostrel
