/*
 * Turns protobuf replies about recordings into the fixed-size C records of the SDK, and builds the
 * URLs that go with them. The copy functions clear the target first, bound their loops by the
 * array sizes of the record and cut text through putText, so a long reply cannot run past the
 * record. copyRecordFiles calls playbackUrl for each file it keeps. No state is shared between
 * calls, so the functions need no lock of their own.
 */
#include "QueryRecords.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Base/Log.h"
#include "Base/StringUtil.h"
#include "Base/URI.h"
#include "Records.h"

namespace Ostrel {
namespace NorixSdk {

namespace P = Kel::Protocol;

namespace {

// N is deduced from the array, so a field's size cannot be passed wrongly, and a plain char
// pointer does not compile. The source length is capped at 0xFFFFFFFF because Base::strncpy takes
// unsigned lengths.
template <size_t N>
void putText(char (&field)[N], const std::string& value) {
    Base::strncpy(field, static_cast<unsigned>(N), value.data(),
                  static_cast<unsigned>(std::min<size_t>(value.size(), 0xFFFFFFFFu)));
}

// The limits come from the record declarations themselves, so the loops below follow when an array
// in the SDK header changes size.
constexpr size_t kFilesPerPage = sizeof(NORIX_SDK_RecordFileInfos::files) / sizeof(NORIX_SDK_RecordFileInfo);
constexpr size_t kStatusEntries = sizeof(NORIX_SDK_CenterRecordStatusList::entries) / sizeof(NORIX_SDK_CenterRecordStatus);
constexpr size_t kStatusLabels = sizeof(NORIX_SDK_CenterRecordStatus::labels) / sizeof(uint32_t);

}  // namespace

std::string playbackUrl(const P::NextQueryDvsRecordFileResponse::RecordFile& file) {
    Base::URI uri("VDR", "local", 0);
    uri.parse(file.streamurl());
    std::string ext;
    // Pairs (a, 1) and (b, 2) give "a=1;b=2;". Only the value is encoded; the key goes in as it
    // stands.
    for (const P::ExtraDvsRecordFileInfo::ExtraFileInfoNode& pair : file.extrainfo().extrainfos()) {
        ext += pair.key();
        ext += '=';
        ext += Base::URLEncoding::encode(pair.value());
        ext += ';';
    }
    uri.addParameter("extParam", Base::URI::Value(ext));
    return uri.toString();
}

void copyRecordFiles(const P::NextQueryDvsRecordFileResponse& reply, NORIX_SDK_RecordFileInfos* page) {
    // Clearing the whole page leaves the entries beyond count zeroed, so nothing from a page
    // fetched earlier into the same memory shows through.
    std::memset(page, 0, sizeof(*page));
    const size_t given = static_cast<size_t>(reply.recordfiles_size());
    // With 60 files in the reply and room for 50, n is 50: ten files are dropped, and count
    // reports 50.
    const size_t n = std::min(given, kFilesPerPage);
    if (given > n)
        Base::logwarn("record-file page: %zu files in the reply, the first %zu kept\r\n", given, kFilesPerPage);
    for (size_t i = 0; i < n; ++i) {
        const P::NextQueryDvsRecordFileResponse::RecordFile& f = reply.recordfiles(static_cast<int>(i));
        NORIX_SDK_RecordFileInfo& out = page->files[i];
        putText(out.fileName, f.filename());
        putText(out.url, playbackUrl(f));
        copyTime(f.starttime(), &out.startTime);
        copyTime(f.stoptime(), &out.stopTime);
        out.fileSize = f.filesize();
        // The record has a 32-bit field, so only the low 32 bits of the mode are kept.
        out.triggerMode = static_cast<uint32_t>(f.triggermode() & 0xFFFFFFFFu);
        putText(out.cardNum, f.cardnum());
        out.locked = f.locked() ? 1 : 0;
    }
    page->count = static_cast<uint32_t>(n);
}

bool centreRecordUrl(const std::string& cameraUrl, const std::vector<int>& labels, bool withLabels, std::string& out) {
    Base::URI uri("VDR", "local", 0);
    // On this early return out keeps its old content, which callers can rely on when they fall
    // back to another URL.
    if (!uri.parse(cameraUrl)) return false;
    if (withLabels) {
        std::string text;
        for (size_t i = 0; i < labels.size(); ++i) {
            // The separator goes before each label but the first: labels 3, 7, 12 give "3|7|12",
            // and an empty list gives an empty text.
            if (i) text += '|';
            text += std::to_string(labels[i]);
        }
        uri.addParameter("Label", Base::URI::Value(text));
    }
    uri.addIdentifier("csid", Base::URI::Value(uri.getCenterId()));
    out = uri.toString();
    return true;
}

void copyCenterRecordInfo(const P::QueryCenteralStorageInfoResponse& r, NORIX_SDK_CenterRecordInfo* out) {
    std::memset(out, 0, sizeof(*out));
    // The state is 1 or 2, so a filled record differs from one that was only cleared, which reads
    // 0. The status list below maps the same reply field to 1 and 0 instead.
    out->recordState = r.status() ? 1 : 2;
    out->nodeCode = r.rnodecode();
    putText(out->nodeAddress, r.rnodeip());
    putText(out->nodeAddress2, r.rnodeip());
    // Volume "vol" with data file 12 gives the key "vol_12".
    putText(out->fileKey, r.volumename() + "_" + std::to_string(r.datafileid()));
}

void copyCenterRecordStatus(const P::QueryCenteralStorageStatusResponse& reply, NORIX_SDK_CenterRecordStatusList* out) {
    std::memset(out, 0, sizeof(*out));
    const size_t given = static_cast<size_t>(reply.infos_size());
    const size_t n = std::min(given, kStatusEntries);
    if (given > n)
        Base::logwarn("centre recording status: %zu entries in the reply, the first %zu kept\r\n", given, kStatusEntries);
    for (size_t i = 0; i < n; ++i) {
        const P::QueryCenteralStorageInfoResponse& r = reply.infos(static_cast<int>(i));
        NORIX_SDK_CenterRecordStatus& e = out->entries[i];
        e.status = r.status() ? 1 : 0;
        e.nodeCode = r.rnodecode();
        putText(e.errorText, r.errorinfo());
        putText(e.nodeAddress, r.rnodeip());
        putText(e.volumeName, r.volumename());
        // Labels beyond the array are dropped without a log line; unused slots stay 0 from the
        // memset.
        const size_t labels = std::min(static_cast<size_t>(r.labellist_size()), kStatusLabels);
        for (size_t k = 0; k < labels; ++k) e.labels[k] = r.labellist(static_cast<int>(k));
        e.dataFileId = r.datafileid();
        e.centerId = r.centerid();
        e.dvsId = r.dvsid();
        e.cameraId = r.cameraid();
        e.streamId = r.streamid();
    }
    // The reply's own number of entries, also beyond the page: the caller learns how many it
    // missed.
    out->count = static_cast<int32_t>(std::min<size_t>(given, size_t(std::numeric_limits<int32_t>::max())));
}

void copySpanTime(uint64_t seconds, NORIX_SDK_Time* out) {
    // The largest number of seconds that can be multiplied by 1000 within 64 bits. Larger inputs
    // are clamped to it, so the product cannot wrap round to an early date.
    const uint64_t limit = std::numeric_limits<uint64_t>::max() / 1000;
    // Saved and put back around copyTime, so that the caller's word survives whatever copyTime
    // writes there.
    const uint32_t keep = out->reserved;
    copyTime(std::min(seconds, limit) * 1000, out);
    out->reserved = keep;
}

}  // namespace NorixSdk
}  // namespace Ostrel
