/*
 * Turns protobuf replies into the plain C records of the SDK, field by field. Small helpers hold
 * the rules that recur: text for strings, copyPage for arrays with a slot count, copyCamera for
 * the fields two camera records share, copyStateSection for state bytes. The public functions add
 * what belongs to their own record. Reply arrays are cut to the room the record has. No state is
 * kept between calls, and output pointers are not tested here, so callers check them first and
 * copy only after a successful reply.
 */
#include "Records.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "Base/StringUtil.h"
#include "Base/Time.h"

namespace Ostrel {
namespace NorixSdk {

namespace {

// N is deduced from the array itself, so the field's size can't be passed wrongly, and a plain
// pointer doesn't compile.
template <size_t N>
void text(char (&field)[N], const std::string& value) {
    // Base::strncpy is given its lengths as unsigned, so the size is capped before the cast.
    // Without the cap a text of 0x100000005 bytes would be taken for one of 5.
    Base::strncpy(field, static_cast<unsigned>(N), value.data(), static_cast<unsigned>(std::min<size_t>(value.size(), 0xFFFFFFFFu)));
}

void copyStream(const P::DVSChannelLiveStreamInfo& s, NORIX_SDK_CameraStreamInfo& out) {
    out.index = s.index();
    out.resolution = s.resolution();
    out.enable = s.enable() ? 1 : 0;
    text(out.name, s.name());
}

// The four live streams of a channel; a missing set or stream reads as the defaults.
template <class Channel, class Record>
void copyStreams(const Channel& c, Record& out) {
    // An unset submessage reads as protobuf's default instance, which is why no has_ test is
    // needed before the four reads.
    const P::DVSChannelLiveStreamInfos& s = c.livestreaminfos();
    copyStream(s.main(), out.mainStream);
    copyStream(s.sub(), out.subStream);
    copyStream(s.ext1(), out.ext1Stream);
    copyStream(s.ext2(), out.ext2Stream);
}

// Entries 0..n-1 of a reply into the page's slots, n = min(entries, page size); then `count`.
template <class Entries, class Page, class Copy>
void copyPage(const Entries& entries, Page* page, Copy copy) {
    // The capacity comes from the record's own array, so a page size changed in the public header
    // is followed here without an edit.
    constexpr size_t capacity = sizeof(page->infos) / sizeof(page->infos[0]);
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(entries.size()), capacity));
    // Slots from n on keep what the caller had in them; only the first `count` slots are
    // meaningful. With 3 entries and room for 20, slots 3 to 19 stay as they were.
    for (uint32_t i = 0; i < n; ++i) copy(entries.Get(static_cast<int>(i)), page->infos[i]);
    page->count = n;
}

// What the camera records of the platform list and of a DVS's channel page share.
template <class Channel, class Record>
void copyCamera(const Channel& e, Record& c) {
    text(c.name, e.name());
    c.index = e.index();
    // Only the low 16 bits fit the record: 0x10002 is stored as 2.
    c.type = static_cast<uint16_t>(e.type() & 0xFFFF);
    c.enable = e.enable() ? 1 : 0;
    c.exists = e.exists() ? 1 : 0;
    copyStreams(e, c);
}

// The states of one section: the first 32 (index, state) pairs sorted by index (stable, signed
// comparison), their low bytes written in that order.
void copyStateSection(const google::protobuf::RepeatedPtrField<P::DvsState>& states, uint8_t (&section)[32]) {
    std::vector<std::pair<int32_t, int32_t>> pairs;
    // The cut comes before the sort. A 33rd entry is dropped even if its index is the lowest of
    // all.
    const int n = std::min(states.size(), 32);
    pairs.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        pairs.emplace_back(static_cast<int32_t>(states.Get(i).index()), states.Get(i).state());
    // Stability matters for repeated indexes: two pairs with the same index keep the order they
    // had in the reply.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b) {
                         return a.first < b.first;
                     });
    // The slot is the rank after sorting, not the index: the pairs (5, 1) and (2, 0) give
    // section[0] = 0 and section[1] = 1. Slots past the last pair are not written, so they show
    // whatever the record held before. The mask keeps the low byte, which turns 256 into 0 and -1
    // into 255.
    for (size_t k = 0; k < pairs.size(); ++k) section[k] = static_cast<uint8_t>(pairs[k].second & 0xFF);
}

void copyVersion(const P::DvsVersionInfo& v, NORIX_SDK_DvsVersion& out) {
    // Tells a written entry from an unused one. In extVersions the entries that the reply doesn't
    // fill keep the 0 set by the memset in copyDvsBasicInfo.
    out.present = 1;
    text(out.name, v.name());
    out.major = v.ver().major();
    out.minor = v.ver().minor();
    out.build = v.ver().build();
    out.revision = v.ver().revision();
    text(out.description, v.versiondescription());
    out.marker = v.marker() ? 1 : 0;
}

}  // namespace

void copyOrganizations(const P::GetOrganizationInfoResponse& r, NORIX_SDK_OrganizationInfos* page, uint32_t* total) {
    copyPage(r.infos(), page, [](const P::GetOrganizationInfoResponse_OrganizationInfo& e, NORIX_SDK_OrganizationInfo& o) {
        text(o.name, e.name());
        o.code = e.code();
        o.zrqId = e.zrqid();
        o.parentCode = e.parentcode();
    });
    *total = r.total();
}

void copyDvsList(const P::GetDvsListInfoResponse& r, NORIX_SDK_DvsListInfos* page, uint32_t* total) {
    copyPage(r.dvscfginfos(), page, [](const P::GetDvsListInfoResponse_DvsCfgInfo& e, NORIX_SDK_DvsListInfo& d) {
        d.zrqId = e.zrqid();
        d.dvsId = e.dsid();
        d.cameraCount = e.cameracount();
        text(d.name, e.name());
        text(d.devType, e.devtype());
        text(d.netAddress, e.netaddress());
        d.port = e.port();
        d.alarmInputCount = e.alarminputnum();
        d.alarmOutputCount = e.alarmoutputnum();
        d.audioCount = e.audionum();
        d.organizationCode = e.organizationcode();
        d.enable = e.enable() ? 1 : 0;
    });
    *total = r.totalcount();
}

void copyCameraList(const P::GetCameraListInfoResponse& r, NORIX_SDK_CameraListInfos* page, uint32_t* total) {
    copyPage(r.cameralist(), page, [](const P::DVSChannelInfoEx& e, NORIX_SDK_CameraListInfo& c) {
        c.zrqId = e.zrqid();
        c.dvsId = e.dvsid();
        // The same helper fills the records of copyCameraChannels; the centre and DVS ids above
        // exist only in the platform list, where one page can mix cameras of several devices.
        copyCamera(e, c);
    });
    *total = r.total();
}

void copyAlarmInputList(const P::GetDvsAlarmChannelInfoListResponse& r, NORIX_SDK_AlarmInputListInfos* page,
                        uint32_t* total) {
    copyPage(r.info(), page, [](const P::DVSAlarmChannelInfoEx& e, NORIX_SDK_AlarmInputListInfo& a) {
        a.zrqId = e.zrqid();
        a.dvsId = e.dvsid();
        text(a.name, e.name());
        a.index = e.index();
        a.enable = e.enable() ? 1 : 0;
    });
    *total = r.total();
}

void copyKelInfo(const P::QueryKELInfoResponse& r, NORIX_SDK_KelInfo* info) {
    info->online = r.online();
    info->major = r.kelver().major();
    info->minor = r.kelver().minor();
    info->build = r.kelver().build();
    info->revision = r.kelver().revision();
    text(info->name, r.kelname());
    info->zrqId = r.zrqid();
}

void copyMpsInfos(const P::QueryServerCfgInfoResponse& r, NORIX_SDK_MpsInfos* list) {
    // The count doubles as the next free slot and is reset here, so an empty reply gives an empty
    // list even if the caller didn't clear it.
    list->count = 0;
    for (const P::ServerCfgInfo& s : r.infos()) {
        // Tested before the slot is taken, so entries beyond NORIX_SDK_MPS_MAX are dropped and the
        // array is never overrun.
        if (list->count >= NORIX_SDK_MPS_MAX) break;
        NORIX_SDK_MpsInfo& m = list->infos[list->count];
        text(m.netAddress, s.netaddress());
        m.port = s.port();
        ++list->count;
    }
}

void copyDvsDBInfo(const P::GetDvsDBInfoResponse& r, NORIX_SDK_DvsDBInfo* info) {
    // Clearing here, and not before the request is sent, means that a failed request leaves the
    // caller's record as it was.
    std::memset(info, 0, sizeof(*info));
    text(info->name, r.name());
    info->zrqId = r.zrqid();
    info->dvsId = r.dvsid();
    info->connectWay = r.connectway();
    info->connectState = r.connectstate();
    text(info->componentName, r.componentname());
    text(info->version, r.version());
}

void copyDvsBasicInfo(const P::GetDvsBasicInfoResponse& r, NORIX_SDK_DvsBasicInfo* info) {
    // The memset also provides the zeros for version and format slots that the reply doesn't
    // reach.
    std::memset(info, 0, sizeof(*info));
    text(info->name, r.name());
    info->cameraCount = r.cameracount();
    info->alarmInputCount = r.alarminputcount();
    info->alarmOutputCount = r.alarmoutputcount();
    info->talkbackChannelCount = r.talkbackchannelcount();
    text(info->manufacturer, r.manufacturer());
    text(info->model, r.model());
    copyVersion(r.hardwareversion(), info->hardwareVersion);
    copyVersion(r.firmwareversion(), info->firmwareVersion);
    copyVersion(r.sdkversion(), info->sdkVersion);
    // Four is the number of slots used in extVersions; further versions in the reply are ignored.
    const int versions = std::min(r.extversions_size(), 4);
    for (int i = 0; i < versions; ++i) copyVersion(r.extversions(i), info->extVersions[i]);
    text(info->serialNumber, r.productserialnumber());
    const int formats = std::min(r.talkbackaudioformats_size(), 4);
    for (int i = 0; i < formats; ++i) {
        const P::DVSTalkbackAudioFormat& f = r.talkbackaudioformats(i);
        NORIX_SDK_TalkbackAudioFormat& t = info->talkbackFormats[i];
        t.audioType = f.audiotype();
        t.audioChannels = f.audiochannels();
        t.audioSamplePerSec = f.audiosamplepersec();
        t.audioBitsPerSec = f.audiobitspersec();
    }
    // Marks the first unused format slot. With two formats, slot 2 gets the mark and slot 3 stays
    // zero; with none, slot 0 gets it. Four formats leave no room for a mark, so a reader stops at
    // the mark or after four slots, whichever comes first.
    if (formats < 4) info->talkbackFormats[formats].audioType = 0xFFFFFFFFu;
}

void copyCameraChannels(const P::GetDvsCameraChannelInfosResponse& r, NORIX_SDK_CameraChannelInfos* page) {
    copyPage(r.info(), page, [](const P::DVSChannelInfo& e, NORIX_SDK_CameraChannelInfo& c) { copyCamera(e, c); });
}

// Takes the repeated field instead of a reply, because the input and output channel replies are
// different message types that carry the same entries.
void copyAlarmChannels(const google::protobuf::RepeatedPtrField<P::DVSAlarmChannelInfo>& channels,
                       NORIX_SDK_AlarmChannelInfos* page) {
    copyPage(channels, page, [](const P::DVSAlarmChannelInfo& e, NORIX_SDK_AlarmChannelInfo& a) {
        text(a.name, e.name());
        a.index = e.index();
        a.enable = e.enable() ? 1 : 0;
    });
}

void copyDiskInfo(const P::GetDvsDiskInfoResponse& r, NORIX_SDK_DvsDiskInfos* info) {
    const int disks = std::min(r.info_size(), NORIX_SDK_DISK_MAX);
    for (int d = 0; d < disks; ++d) {
        const P::DVSPhysicalDiskInfo& disk = r.info(d);
        NORIX_SDK_DvsPhysicalDisk& out = info->disks[d];
        out.state = disk.state();
        text(out.diskSerialNum, disk.diskserialnum());
        out.volumeCount = static_cast<uint32_t>(disk.volumeinfo_size());
        const int volumes = std::min(disk.volumeinfo_size(), NORIX_SDK_VOLUME_MAX);
        for (int v = 0; v < volumes; ++v) {
            const P::DVSDiskVolumeInfo& vol = disk.volumeinfo(v);
            NORIX_SDK_DvsDiskVolume& o = out.volumes[v];
            text(o.volumeSerialNum, vol.volumeserialnum());
            text(o.name, vol.name());
            text(o.diskFormat, vol.diskformat());
            o.totalBytes = vol.totalbytes();
            o.availableBytes = vol.availablebytes();
            o.freeBytes = vol.freebytes();
            o.state = vol.state();
        }
        // Raised with each disk copied. A reply without disks never gets here, so the count is
        // then the 0 of the cleared record.
        info->count = static_cast<uint32_t>(d + 1);
    }
}

void copyCameraStates(const P::GetDvsCameraStatesResponse& r, NORIX_SDK_CameraStates* states) {
    // Each section is cut and sorted by itself. Slot k stands for the same channel in all three
    // arrays only when the sections list the same indexes.
    copyStateSection(r.channelvideoloststate(), states->videoLost);
    copyStateSection(r.channelmotiondetectstate(), states->motionDetected);
    copyStateSection(r.recordstate(), states->recording);
}

void copyAlarmInputStates(const P::GetDvsAlarmInputStatesResponse& r, NORIX_SDK_AlarmInputStates* states) {
    copyStateSection(r.alarminputenable(), states->enabled);
    copyStateSection(r.alarminputactive(), states->active);
}

void copyAlarmOutputStates(const P::GetDvsAlarmOutputStaesResponse& r, NORIX_SDK_AlarmOutputStates* states) {
    copyStateSection(r.alarmoutput(), states->state);
}

void copyCapabilities(const P::GetDvsCapabilityResponse& r, NORIX_SDK_DvsCapability* caps, int* count) {
    // `count` is output only and its incoming value is not read, so `caps` must have room for
    // NORIX_SDK_CAPABILITY_MAX entries.
    const int n = std::min(r.capsinfo_size(), NORIX_SDK_CAPABILITY_MAX);
    for (int i = 0; i < n; ++i) {
        caps[i].capability = r.capsinfo(i).capability();
        caps[i].value = r.capsinfo(i).value();
    }
    *count = n;
}

void copyPtzRange(const P::QueryControlDvsPtzExactGotoRangeResponse& r, NORIX_SDK_PtzExactGotoRange* range) {
    range->minPanPos = r.minpanpos();
    range->maxPanPos = r.maxpanpos();
    range->minTiltPos = r.mintiltpos();
    range->maxTiltPos = r.maxtiltpos();
    range->minZoomPos = r.minzoompos();
    range->maxZoomPos = r.maxzoompos();
}

void copyTime(uint64_t milliseconds, NORIX_SDK_Time* out) {
    const Base::Time t(milliseconds);
    out->year = static_cast<uint32_t>(t.year);
    out->month = static_cast<uint32_t>(t.month);
    out->day = static_cast<uint32_t>(t.day);
    out->weekday = static_cast<uint32_t>(t.weekday);
    out->hour = static_cast<uint32_t>(t.hour);
    out->minute = static_cast<uint32_t>(t.minute);
    out->second = static_cast<uint32_t>(t.second);
    out->reserved = 0;
    // The field is unsigned, so an offset west of UTC wraps: -300 minutes is stored as 4294966996,
    // and a reader gets it back by casting to a signed 32-bit integer.
    out->zone = static_cast<uint32_t>(t.zone);
}

int64_t statedLength(int64_t stated, const std::string& data) {
    // For 10 bytes of data, a stated 4 gives 4, 0 gives 0, and 11 or -1 gives -1. A length shorter
    // than the data is accepted, and the callers then use only that many bytes.
    if (stated < 0 || static_cast<uint64_t>(stated) > data.size()) return -1;
    return stated;
}

}  // namespace NorixSdk
}  // namespace Ostrel
