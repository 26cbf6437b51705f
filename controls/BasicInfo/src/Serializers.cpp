/*
 * Builds the JSON results of the control's queries from the SDK's fixed-size records. The small
 * helpers at the top convert single values, and the serialize methods assemble them into objects
 * and pass these to successResult, directly or through listResult. Record lists loop over their
 * stored copies, while state lists go through walk, which picks page and position for a channel.
 * recordFileElement and basicInfoObject build one element each and can be called on their own.
 */
#include "Serializers.h"

#include <cinttypes>
#include <cstring>

#include "Base/StringUtil.h"
#include "Base/Time.h"
#include "Base/URI.h"

namespace Ostrel {
namespace Controls {

namespace {

// Passing begin and end instead of a C string keeps the full length, even if the text contains a
// zero byte.
Json::Value text(const std::string& s) { return Json::Value(s.data(), s.data() + s.size()); }

// Takes char arrays from the records directly. N comes from the field's type, so a field filled to
// its last byte is not read past its end.
template <size_t N>
Json::Value text(const char (&field)[N]) {
    return text(fieldText(field));
}

// The two helpers fix the sign of the JSON number. The same 32 bits 0xFFFFFFFF are written as
// 4294967295 by uns and as -1 by sig, so ids go through uns.
Json::Value uns(uint32_t v) { return Json::Value(static_cast<Json::UInt>(v)); }
Json::Value sig(int32_t v) { return Json::Value(static_cast<Json::Int>(v)); }

// {"<countKey>": elements, "<listKey>": list or null} in the success form.
std::string listResult(const char* countKey, uint32_t count, const char* listKey, Json::Value&& list) {
    // The list is moved, not copied, so the caller's value must not be used afterwards. A null
    // list stays null in the result.
    Json::Value info(Json::objectValue);
    info[countKey] = uns(count);
    info[listKey] = std::move(list);
    return successResult(std::move(info));
}

// Used for each of a camera's four streams, so a member added here appears in main, sub, ext1 and
// ext2 alike.
Json::Value streamEntry(const NORIX_SDK_CameraStreamInfo& s) {
    Json::Value v(Json::objectValue);
    v["index"] = uns(s.index);
    v["resolution"] = sig(static_cast<int32_t>(s.resolution));
    v["enable"] = s.enable != 0;
    v["name"] = text(s.name);
    return v;
}

// Copies the calendar fields as they are; no range check or time zone step happens here.
Base::Time timeOf(const NORIX_SDK_Time& t) {
    return Base::Time(static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                      static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second));
}

// Does not look at v.present: callers test it first and leave the object out when it is not set.
Json::Value versionObject(const NORIX_SDK_DvsVersion& v) {
    Json::Value o(Json::objectValue);
    o["maker"] = v.marker != 0;
    o["vername"] = text(v.name);
    o["description"] = text(v.description);
    Json::Value info(Json::objectValue);
    info["major"] = sig(static_cast<int32_t>(v.major));
    info["minor"] = sig(static_cast<int32_t>(v.minor));
    info["build"] = sig(static_cast<int32_t>(v.build));
    info["revision"] = sig(static_cast<int32_t>(v.revision));
    o["versioninfo"] = std::move(info);
    return o;
}

constexpr uint32_t kTalkbackEndMark = 0xFFFFFFFFu;

}  // namespace

// memchr looks no further than size bytes. A 4-byte field holding "ab", zero, "x" gives "ab", and
// one holding "abcd" without a zero gives all four bytes.
std::string fieldText(const char* field, size_t size) {
    const void* end = std::memchr(field, 0, size);
    return std::string(field, end ? static_cast<const char*>(end) - field : size);
}

void OrganizationInfoSerialization::serializeCollection(std::string& out) {
    // A default Json::Value is null and becomes an array at the first append, which is how an
    // empty list ends up as null. Starting with arrayValue would write [] instead.
    Json::Value list;
    for (const NORIX_SDK_OrganizationInfo& r : m_records) {
        Json::Value e(Json::objectValue);
        e["name"] = text(r.name);
        e["code"] = uns(r.code);
        e["centerid"] = uns(r.zrqId);
        e["parentcode"] = uns(r.parentCode);
        list.append(std::move(e));
    }
    // The count is taken from the stored records, so it agrees with the number of elements in the
    // list.
    out = listResult("orgnum", static_cast<uint32_t>(m_records.size()), "orglist", std::move(list));
}

// Ids and the organization code are written unsigned, counts and the port signed. A count that the
// SDK delivers as 0xFFFFFFFF thus reaches the page as -1.
void DeviceInfoSerialization::serializeCollection(std::string& out) {
    Json::Value list;
    for (const NORIX_SDK_DvsListInfo& r : m_records) {
        Json::Value e(Json::objectValue);
        e["deviceid"] = uns(r.dvsId);
        e["centerid"] = uns(r.zrqId);
        e["enable"] = r.enable != 0;
        e["devtype"] = text(r.devType);
        e["cameracount"] = sig(static_cast<int32_t>(r.cameraCount));
        e["netaddress"] = text(r.netAddress);
        e["port"] = sig(static_cast<int32_t>(r.port));
        e["dvsname"] = text(r.name);
        e["audionum"] = sig(static_cast<int32_t>(r.audioCount));
        e["alarminputnum"] = sig(static_cast<int32_t>(r.alarmInputCount));
        e["alarmoutputnum"] = sig(static_cast<int32_t>(r.alarmOutputCount));
        e["organizationcode"] = uns(r.organizationCode);
        list.append(std::move(e));
    }
    out = listResult("devnum", static_cast<uint32_t>(m_records.size()), "devlist", std::move(list));
}

void CameraInfoSerialization::serializeCollection(std::string& out) {
    Json::Value list;
    for (const NORIX_SDK_CameraChannelInfo& r : m_records) {
        Json::Value e(Json::objectValue);
        e["name"] = text(r.name);
        e["index"] = sig(static_cast<int32_t>(r.index));
        e["type"] = r.type;
        e["enable"] = r.enable;
        e["existst"] = r.exists;
        // The four streams are grouped in a nested object under fixed keys. They are written even
        // for a stream that is not enabled, so the reader has to check its "enable" member.
        Json::Value streams(Json::objectValue);
        streams["main"] = streamEntry(r.mainStream);
        streams["sub"] = streamEntry(r.subStream);
        streams["ext1"] = streamEntry(r.ext1Stream);
        streams["ext2"] = streamEntry(r.ext2Stream);
        e["streaminfos"] = std::move(streams);
        list.append(std::move(e));
    }
    out = listResult("cameranum", static_cast<uint32_t>(m_records.size()), "camerainfolist", std::move(list));
}

void CameraStatusSerialization::serializeCollection(std::string& out) {
    // The lambda sees one page and a position p from 0 to 31, and reads the parallel arrays at
    // that same position. The int8_t cast makes the value a signed number in the JSON: a byte of
    // 255 is written as -1.
    Json::Value list = walk([](const NORIX_SDK_CameraStates& page, size_t p) {
        Json::Value e(Json::objectValue);
        e["chnnelrecord"] = static_cast<int8_t>(page.recording[p]);
        e["channelvideolost"] = static_cast<int8_t>(page.videoLost[p]);
        e["channelmotiondetect"] = static_cast<int8_t>(page.motionDetected[p]);
        return e;
    });
    // With 40 channels but a single page, "cameranum" is 40 while the list has 32 elements, so a
    // reader must not index the list by this count.
    out = listResult("cameranum", static_cast<uint32_t>(m_count), "camerastatelist", std::move(list));
}

// Same walk as for cameras: channel index 33, counted from 0, is read from the second page at
// position 1.
void AlarmInputStatusSerialization::serializeCollection(std::string& out) {
    Json::Value list = walk([](const NORIX_SDK_AlarmInputStates& page, size_t p) {
        Json::Value e(Json::objectValue);
        e["enable"] = static_cast<int8_t>(page.enabled[p]);
        e["active"] = static_cast<int8_t>(page.active[p]);
        return e;
    });
    out = listResult("alarminputchannelnum", static_cast<uint32_t>(m_count), "alarminputstatuslist", std::move(list));
}

// The elements carry no channel number; a channel is known only by its place in the list, so the
// order of the pages added matters.
void AlarmOutputStatusSerialization::serializeCollection(std::string& out) {
    Json::Value list = walk([](const NORIX_SDK_AlarmOutputStates& page, size_t p) {
        Json::Value e(Json::objectValue);
        e["state"] = static_cast<int8_t>(page.state[p]);
        return e;
    });
    out = listResult("alarmoutputchannelnum", static_cast<uint32_t>(m_count), "alarmoutputstatuslist", std::move(list));
}

// Builds the element for one recorded file. The times are written as text, and "difftime" and
// "extparam" are derived from other fields of the record.
Json::Value recordFileElement(const NORIX_SDK_RecordFileInfo& r) {
    Json::Value e(Json::objectValue);
    e["name"] = text(r.fileName);
    e["locked"] = r.locked;
    // The size is sent as a string, which keeps every digit; a reader that holds numbers as
    // doubles is exact only up to 2^53. A 64-bit value needs at most 20 characters, so the buffer
    // is ample.
    char size[64];
    Base::snprintf_x(size, sizeof(size), "%lld", static_cast<long long>(r.fileSize));
    e["filesize"] = size;
    e["cardnumber"] = text(r.cardNum);
    e["triggermode"] = sig(static_cast<int32_t>(r.triggerMode));
    const std::string url = fieldText(r.url);
    e["streamurl"] = text(url);
    const Base::Time start = timeOf(r.startTime), stop = timeOf(r.stopTime);
    e["starttime"] = start.buildNORIXTimeString();
    e["stoptime"] = stop.buildNORIXTimeString();
    // The length in seconds, from the full millisecond values (a record over 49 days long
    // would wrap in 32 bits); 0 when the stop lies before the start.
    const int64_t diffMs = static_cast<int64_t>(stop.makeTime()) - static_cast<int64_t>(start.makeTime());
    // Whole seconds, with the rest cut off: 90500 ms gives 90, and 999 ms gives 0. The operands
    // above are cast to signed 64 bits, so a stop before the start gives a negative difference
    // that this test can catch.
    e["difftime"] = static_cast<Json::Int64>(diffMs > 0 ? diffMs / 1000 : 0);
    Base::URI uri("VDR", "local", 0);
    std::string extParam;
    // The parameter is read only from a URL that parsed. Otherwise extParam stays empty, and the
    // "extparam" member is still written.
    if (uri.parse(url)) extParam = uri.getParameter("extParam").readString();
    e["extparam"] = text(extParam);
    return e;
}

void RecordFileInfoSerialization::serializeCollection(std::string& out) {
    Json::Value list;
    for (const NORIX_SDK_RecordFileInfo& r : m_records) list.append(recordFileElement(r));
    out = listResult("filecount", static_cast<uint32_t>(m_records.size()), "recfilelist", std::move(list));
}

// Name, model, counts and serial number are written in any case. Versions and talkback formats
// appear only if the record has them, so a reader must expect those members to be absent.
Json::Value basicInfoObject(const NORIX_SDK_DvsBasicInfo& r) {
    Json::Value o(Json::objectValue);
    o["name"] = text(r.name);
    o["model"] = text(r.model);
    o["cameracount"] = sig(static_cast<int32_t>(r.cameraCount));
    o["manufacturer"] = text(r.manufacturer);
    o["alarmincount"] = sig(static_cast<int32_t>(r.alarmInputCount));
    o["alarmoutcount"] = sig(static_cast<int32_t>(r.alarmOutputCount));
    o["serialnumber"] = text(r.serialNumber);
    // Kept as a signed number because it also bounds the format loop below: a negative count is
    // reported as it is and the loop does not run.
    const int32_t talk = static_cast<int32_t>(r.talkbackChannelCount);
    o["talkchannelcount"] = sig(talk);
    if (r.sdkVersion.present) o["dsdkversion"] = versionObject(r.sdkVersion);
    if (r.hardwareVersion.present) o["hardversion"] = versionObject(r.hardwareVersion);
    if (r.firmwareVersion.present) o["firmwarversion"] = versionObject(r.firmwareVersion);
    // Collected in a local array first, so that the member can be left out when no extra version
    // is present. The formats below follow the same pattern.
    Json::Value ext(Json::arrayValue);
    for (const NORIX_SDK_DvsVersion& v : r.extVersions)
        if (v.present) ext.append(versionObject(v));
    if (!ext.empty()) o["extversion"] = std::move(ext);
    Json::Value formats(Json::arrayValue);
    // At most one entry per talk channel and four in all; the SDK marks the end of a shorter
    // list, and entries after the mark are not formats.
    for (int32_t i = 0; i < talk && i < 4; ++i) {
        // With 2 talk channels entries 0 and 1 are looked at, with 8 channels entries 0 to 3. The
        // channel count may therefore be larger than the number of formats listed.
        const NORIX_SDK_TalkbackAudioFormat& f = r.talkbackFormats[i];
        if (f.audioType == kTalkbackEndMark) break;
        Json::Value e(Json::objectValue);
        e["audiotype"] = sig(static_cast<int32_t>(f.audioType));
        e["audiochannels"] = sig(static_cast<int32_t>(f.audioChannels));
        e["audiosamplerate"] = sig(static_cast<int32_t>(f.audioSamplePerSec));
        e["audiobitpersec"] = sig(static_cast<int32_t>(f.audioBitsPerSec));
        formats.append(std::move(e));
    }
    if (!formats.empty()) o["talkbackformat"] = std::move(formats);
    return o;
}

// Adds the outer "dvsbasicinfo" member around the object, which basicInfoObject itself does not
// include.
void DeviceBasicInfoSerialization::serializeRecord(std::string& out) {
    Json::Value info(Json::objectValue);
    info["dvsbasicinfo"] = basicInfoObject(m_info);
    out = successResult(info);
}

void KELInfoSerialization::serializeRecord(std::string& out) {
    Json::Value info(Json::objectValue);
    info["centerCode"] = uns(m_info.zrqId);
    info["name"] = text(m_info.name);
    // Four ints of at most 11 characters, three dots and the final zero need 48 bytes, so the
    // version text is never cut.
    char version[128];
    Base::snprintf_x(version, sizeof(version), "%d.%d.%d.%d", static_cast<int>(m_info.major),
                     static_cast<int>(m_info.minor), static_cast<int>(m_info.build), static_cast<int>(m_info.revision));
    info["version"] = version;
    // Only the value 1 counts as online here, unlike the DVS status records below, where any value
    // but 0 does.
    info["online"] = m_info.online == 1;
    out = successResult(info);
}

// Reads the block through a reference, so the block must outlive this serializer. Here the list
// itself is the result, without a count member, and it is null when the block has no usable
// entries.
void DvsStatusInfoSerialization::serializeRecord(std::string& out) {
    Json::Value list;
    const int n = usedEntries(m_block);
    for (int i = 0; i < n; ++i) {
        const DvsStatusEntry& r = m_block.infos[i];
        Json::Value e(Json::objectValue);
        e["centercode"] = uns(r.centerCode);
        e["dvscode"] = uns(r.dvsCode);
        e["online"] = r.online != 0;
        list.append(std::move(e));
    }
    out = successResult(std::move(list));
}

}  // namespace Controls
}  // namespace Ostrel
