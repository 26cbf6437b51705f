// The caller's records byte by byte: each platform or DVS record is filled from a scripted
// reply into memory pre-filled with 0xCC, and its bytes are compared at the layout's offsets:
// texts cut to their fields, page caps, bytes left to the caller, cleared records.

#include <google/protobuf/message.h>

#include <cstring>
#include <memory>
#include <vector>

#include "MessageProtoBufferDevctrl.pb.h"
#include "MessageProtoBufferUser.pb.h"
#include "MessageProtoServerRegiste.pb.h"
#include "SdkPlatform.h"

namespace {

using namespace sdktest;
namespace P = Ostrel::Kel::Protocol;
// Holding the reply through the protobuf base class lets one table carry different response types;
// the virtual destructor of Message makes deleting through it correct.
typedef std::unique_ptr<google::protobuf::Message> Reply;

// Builds the expected bytes lowest first, so u32(9491), which is 0x2513, gives 13 25 00 00. The
// records are compared as raw memory, so these expectations match on a little-endian host. bytes
// must stay at 8 or below, because shifting a 64-bit value by 64 or more is undefined.
std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}
std::string u8(uint32_t v) { return le(v, 1); }
std::string u16(uint32_t v) { return le(v, 2); }
std::string u32(uint32_t v) { return le(v, 4); }
std::string u64(uint64_t v) { return le(v, 8); }
// Takes the bit pattern of the float rather than its numeric value, so it compares with a float
// stored in a record. The copy relies on a 4-byte float.
std::string f32(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return u32(v);
}
// Appends the terminator, so a check with text() also proves that the field ends there. The
// explicit length of 1 matters: appending the literal "\0" would add nothing. Bytes after the
// terminator are not covered unless the case adds zeros() or cc().
std::string text(const std::string& s) { return s + std::string(1, '\0'); }
// Stands for bytes the call must not touch; the value has to equal the fill that the test puts
// into the record before the call.
std::string cc(size_t n) { return std::string(n, '\xCC'); }
// Stands for bytes the call must have cleared, since untouched memory would still read 0xCC.
std::string zeros(size_t n) { return std::string(n, '\0'); }

// Six characters longer than a 64-byte field, so copying it whole would run into the next field.
const std::string kLong70(70, 'N');
// What remains of kLong70 in a 64-byte field: 63 characters, with the last byte left for the
// terminator that text() adds.
const std::string kCut63(63, 'N');

// A stretch of expected bytes, with the offset counted from the start of the record. The
// std::string carries its own length, so embedded zeros take part in the comparison.
struct At {
    size_t offset;
    std::string bytes;
};

// One record: the method answered, the reply, how the export fills `record`, what the record
// holds afterwards and the values of the separate out-parameters.
struct RecordCase {
    const char* name;
    const char* method;
    // A factory rather than a ready message: the test calls it once when the case runs and takes
    // ownership of the result.
    std::function<Reply()> reply;
    // Bytes belonging to the record. The guard area begins right after them, so a value that is
    // too large would hide an overrun.
    size_t size;
    // Receives raw memory and casts it to the record type of the export. It returns the export's
    // result code, where 0 means success.
    std::function<int(uint32_t handle, void* record, uint32_t* extra)> call;
    // Only the listed stretches are compared; a gap between two entries is not checked.
    std::vector<At> expect;
    // Cases without a separate out-parameter leave this off and keep the default. The type is
    // signed and wider than the out-parameter, so -1 cannot collide with a real total.
    int64_t extra = -1;  // *extra afterwards (total or count), -1: not looked at
};

// Resolution and enable are fixed, so a filled stream is expected as index, 720, a byte 1 and the
// name. That is 4 + 4 + 1 + 64 = 73 bytes, and streams follow one another at a distance of 76.
void fillStream(P::DVSChannelLiveStreamInfo* s, uint32_t index, const std::string& name) {
    s->set_index(index);
    s->set_resolution(720);
    s->set_enable(true);
    s->set_name(name);
}

// The expectations spell offsets as header + entry number * entry size + field offset, mostly with
// a 4-byte count as the header. A change to a record layout therefore has to be carried into the
// numbers here by hand.
std::vector<RecordCase> recordCases() {
    std::vector<RecordCase> all;
    // An entry takes 268 bytes: a 256-byte name, then code, zrqid and parent code. The last copied
    // entry, number 31, starts at 4 + 31 * 268 = 8312 and holds code 100 + 31 = 131. The count in
    // the record is the 32 copied entries, while the separate total stays at the 40 of the reply.
    all.push_back({"organisations: 40 in the reply, 32 copied, a 300-byte name cut", "getOrganizationInfo",
                   [] {
                       auto r = std::make_unique<P::GetOrganizationInfoResponse>();
                       r->set_zrqid(12);
                       r->set_total(40);
                       for (int i = 0; i < 40; ++i) {
                           auto* o = r->add_infos();
                           // Only the first name is too long. The others carry their number, which
                           // lets the check on entry 31 tell that the right entry landed there.
                           o->set_name(i == 0 ? std::string(300, 'N') : "org" + std::to_string(i));
                           o->set_zrqid(12);
                           o->set_code(100 + i);
                           o->set_parentcode(7);
                       }
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_OrganizationInfos),
                   [](uint32_t h, void* rec, uint32_t* extra) {
                       return NORIX_SDK_GetOrganizationInfos(h, 12, 0, extra, static_cast<NORIX_SDK_OrganizationInfos*>(rec));
                   },
                   {{0, u32(32)}, {4, text(std::string(255, 'N'))}, {4 + 256, u32(100) + u32(12) + u32(7)},
                    {4 + 31 * 268, text("org31")}, {4 + 31 * 268 + 256, u32(131)}},
                   40});
    // The total of 9 differs from the single entry sent, so mixing up the count in the record and
    // the separate total would show. An entry takes 172 bytes, with the name at 12, the type at
    // 76, the address at 100 and the numbers from 148. There the order is port, alarm inputs,
    // alarm outputs, audio, organisation code, enable, which is not the order in which the reply
    // is filled. The second slot must still hold 0xCC.
    all.push_back({"DVS list: one entry, the rest of the page left to the caller", "getDvsDBCfgInfo",
                   [] {
                       auto r = std::make_unique<P::GetDvsListInfoResponse>();
                       r->set_totalcount(9);
                       auto* d = r->add_dvscfginfos();
                       d->set_zrqid(12);
                       d->set_dsid(1001);
                       d->set_netaddress("10.1.2.3");
                       d->set_port(8000);
                       d->set_cameracount(4);
                       d->set_audionum(1);
                       d->set_alarminputnum(2);
                       d->set_alarmoutputnum(3);
                       d->set_devtype("NVR");
                       d->set_name("Gate");
                       d->set_organizationcode(100);
                       d->set_enable(true);
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_DvsListInfos),
                   [](uint32_t h, void* rec, uint32_t* extra) {
                       return NORIX_SDK_GetDvsList(h, 12, 0, extra, static_cast<NORIX_SDK_DvsListInfos*>(rec));
                   },
                   {{0, u32(1)}, {4, u32(12) + u32(1001) + u32(4) + text("Gate")}, {4 + 76, text("NVR")},
                    {4 + 100, text("10.1.2.3")},
                    {4 + 148, u32(8000) + u32(2) + u32(3) + u32(1) + u32(100) + u8(1) + cc(3)},
                    {4 + 172, cc(172)}},
                   9});
    // An entry takes 452 bytes: two ids, the name at 8, 64 untouched bytes at 72, index and three
    // 16-bit values from 136, then four streams at 148, 224, 300 and 376. Padding after the 16-bit
    // values and after a stream's 73 bytes also keeps its 0xCC. The last copied camera, number
    // 319, starts at 4 + 319 * 452 = 144192.
    all.push_back({"camera list: 330 cameras, 320 copied, type 65537 as 1, missing streams zero", "getCameraListInfo",
                   [] {
                       auto r = std::make_unique<P::GetCameraListInfoResponse>();
                       r->set_zrqid(12);
                       r->set_total(330);
                       for (int i = 0; i < 330; ++i) {
                           auto* c = r->add_cameralist();
                           c->set_name("cam" + std::to_string(i));
                           c->set_index(i + 1);
                           // 65537 is 0x10001, so keeping 16 bits leaves 1. The other cameras use
                           // 2, which passes through unchanged.
                           c->set_type(i == 0 ? 65537 : 2);
                           c->set_enable(true);
                           c->set_exists(i == 0);
                           c->set_zrqid(12);
                           c->set_dvsid(1001);
                           // Streams are set for the first camera only, so the second one shows
                           // what is written when the reply lacks them: zeros, not the 0xCC left
                           // in unused slots.
                           if (i == 0) {
                               auto* s = c->mutable_livestreaminfos();
                               fillStream(s->mutable_main(), 0, "main");
                               fillStream(s->mutable_sub(), 1, "sub");
                               fillStream(s->mutable_ext1(), 2, "ext1");
                               fillStream(s->mutable_ext2(), 3, "ext2");
                           }
                       }
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_CameraListInfos),
                   [](uint32_t h, void* rec, uint32_t* extra) {
                       return NORIX_SDK_GetDvsCameraList(h, 12, 0, extra, static_cast<NORIX_SDK_CameraListInfos*>(rec));
                   },
                   {{0, u32(320)}, {4, u32(12) + u32(1001) + text("cam0")}, {4 + 72, cc(64)},
                    {4 + 136, u32(1) + u16(1) + u16(1) + u16(1) + cc(2)},
                    {4 + 148, u32(0) + u32(720) + u8(1) + text("main")}, {4 + 148 + 73, cc(3)},
                    {4 + 224, u32(1) + u32(720) + u8(1) + text("sub")}, {4 + 376 + 9, text("ext2")},
                    // the second camera has no stream information: zeros and empty names
                    {4 + 452 + 140, u16(2) + u16(1) + u16(0)}, {4 + 452 + 148, zeros(9 + 64)},
                    {4 + 452 + 376, zeros(9 + 64)},
                    {4 + 319 * 452, u32(12) + u32(1001) + text("cam319")}},
                   330});
    // An entry takes 80 bytes: two ids, a 64-byte name, the index, a 16-bit enable and two padding
    // bytes. The slot after the only entry must stay untouched.
    all.push_back({"alarm-input list", "getAlarmInputListInfo",
                   [] {
                       auto r = std::make_unique<P::GetDvsAlarmChannelInfoListResponse>();
                       r->set_zrqid(12);
                       r->set_total(1);
                       auto* a = r->add_info();
                       a->set_name("door");
                       a->set_index(3);
                       a->set_enable(true);
                       a->set_zrqid(12);
                       a->set_dvsid(1001);
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_AlarmInputListInfos),
                   [](uint32_t h, void* rec, uint32_t* extra) {
                       return NORIX_SDK_GetDvsAlarmInputChannelInfoList(h, 12, 0, extra,
                                                                        static_cast<NORIX_SDK_AlarmInputListInfos*>(rec));
                   },
                   {{0, u32(1) + u32(12) + u32(1001) + text("door")}, {4 + 72, u32(3) + u16(1) + cc(2)}, {4 + 80, cc(80)}},
                   1});
    // The online word is followed by the four version words, which puts the name at 20. Its 64
    // bytes end at 84, where zrqid must follow undamaged although the name sent has 70 characters.
    all.push_back({"platform information", "queryKelInfo",
                   [] {
                       auto r = std::make_unique<P::QueryKELInfoResponse>();
                       r->set_online(1);
                       r->mutable_kelver()->set_major(1);
                       r->mutable_kelver()->set_minor(4);
                       r->mutable_kelver()->set_build(9491);
                       r->mutable_kelver()->set_revision(2);
                       r->set_kelname(kLong70);
                       r->set_zrqid(12);
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_KelInfo),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_QueryKelInfo(h, 12, static_cast<NORIX_SDK_KelInfo*>(rec));
                   },
                   {{0, u32(1) + u32(1) + u32(4) + u32(9491) + u32(2) + text(kCut63)}, {84, u32(12)}}});
    // An entry takes 68 bytes, a 64-byte address and the port. The first expected stretch runs
    // across the border into the second entry, and the third slot at 4 + 2 * 68 = 140 must keep
    // its 0xCC.
    all.push_back({"media servers: a 100-byte address arrives as 63 bytes", "getServerCfgInfo",
                   [] {
                       auto r = std::make_unique<P::QueryServerCfgInfoResponse>();
                       for (int i = 0; i < 2; ++i) {
                           auto* s = r->add_infos();
                           s->set_code(i);
                           s->set_netaddress(i == 0 ? std::string(100, 'a') : "10.0.0.9");
                           s->set_port(6000 + i);
                           // The two servers differ in type, yet the expected count is 2: both are
                           // copied, whatever their type.
                           s->set_servertype(i == 0 ? "MPS" : "Storage");
                           s->set_servername("s");
                       }
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_MpsInfos),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_QueryMPSInfo(h, static_cast<NORIX_SDK_MpsInfos*>(rec));
                   },
                   {{0, u32(2) + text(std::string(63, 'a')) + u32(6000) + text("10.0.0.9")}, {4 + 68 + 64, u32(6001)},
                    {4 + 2 * 68, cc(68)}}});
    // One stretch covers 208 bytes without a gap: the name, four words from 64, then two 64-byte
    // texts. The 59 zeros after "Comp" and its terminator, and the 61 after "v9", show that the
    // texts' tails are cleared rather than left at 0xCC.
    all.push_back({"DVS database entry: cleared, a 70-byte name cut", "getDvsDBInfo",
                   [] {
                       auto r = std::make_unique<P::GetDvsDBInfoResponse>();
                       r->set_name(kLong70);
                       r->set_zrqid(12);
                       r->set_dvsid(1001);
                       r->set_connectway(2);
                       r->set_connectstate(1);
                       r->set_componentname("Comp");
                       r->set_version("v9");
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_DvsDBInfo),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_GetDvsDBInfo(h, 12, 1001, static_cast<NORIX_SDK_DvsDBInfo*>(rec));
                   },
                   {{0, text(kCut63) + u32(12) + u32(1001) + u32(2) + u32(1) + text("Comp") + zeros(59) + text("v9") +
                            zeros(61)}}});
    // The four version blocks start at 208, 424, 640 and 856, 216 bytes apart. Within a block a
    // byte 1 comes first, then the name, the four numbers at 68, the description at 84 and another
    // byte 1 at 212. Three further extra-version slots are zero and end at 856 + 4 * 216 = 1720,
    // where the serial number begins. Of the 16-byte talkback slots from 1784, two are filled, the
    // third begins with 0xFFFFFFFF and is otherwise zero, and the fourth is all zero.
    all.push_back({"DVS basic information: two talkback formats, one extra version", "getDvsBaiscInfo",
                   [] {
                       auto r = std::make_unique<P::GetDvsBasicInfoResponse>();
                       r->set_name("Gate");
                       r->set_manufacturer("Maker");
                       r->set_model("M1");
                       // Spreads n over four consecutive numbers, so 10 gives 10, 11, 12, 13. With
                       // the starts 1, 10, 20 and 30 a block copied to the wrong place is
                       // recognised by its first number.
                       auto version = [](P::DvsVersionInfo* v, const char* name, uint32_t n) {
                           v->set_name(name);
                           v->mutable_ver()->set_major(n);
                           v->mutable_ver()->set_minor(n + 1);
                           v->mutable_ver()->set_build(n + 2);
                           v->mutable_ver()->set_revision(n + 3);
                           v->set_versiondescription("desc");
                           v->set_marker(true);
                       };
                       version(r->mutable_hardwareversion(), "hw", 1);
                       version(r->mutable_firmwareversion(), "fw", 10);
                       version(r->mutable_sdkversion(), "sdk", 20);
                       version(r->add_extversions(), "ext", 30);
                       r->set_productserialnumber("SN-9");
                       r->set_cameracount(8);
                       r->set_alarminputcount(4);
                       r->set_alarmoutputcount(2);
                       r->set_talkbackchannelcount(1);
                       for (int i = 0; i < 2; ++i) {
                           auto* f = r->add_talkbackaudioformats();
                           // Types 1 and 2 tell the two formats apart; their other values are
                           // equal.
                           f->set_audiotype(i + 1);
                           f->set_audiochannels(1);
                           f->set_audiosamplepersec(8000);
                           f->set_audiobitspersec(64000);
                       }
                       r->set_dvsid(1001);
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_DvsBasicInfo),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_GetDvsBasicInfo(h, 12, 1001, static_cast<NORIX_SDK_DvsBasicInfo*>(rec));
                   },
                   {{0, text("Gate")}, {64, u32(8) + u32(4) + u32(2) + u32(1) + text("Maker")}, {144, text("M1")},
                    {208, u8(1) + text("hw") + zeros(61) + zeros(3) + u32(1) + u32(2) + u32(3) + u32(4) + text("desc")},
                    {208 + 212, u8(1) + zeros(3)},
                    {424, u8(1) + text("fw")}, {424 + 68, u32(10)}, {640, u8(1) + text("sdk")}, {640 + 68, u32(20)},
                    {856, u8(1) + text("ext")}, {856 + 68, u32(30)}, {856 + 216, zeros(3 * 216)},
                    {1720, text("SN-9")}, {1768, zeros(16)},
                    {1784, u32(1) + u32(1) + u32(8000) + u32(64000) + u32(2)}, {1784 + 32, u32(0xFFFFFFFFu) + zeros(12)},
                    {1784 + 48, zeros(16)}}});
    // Entries are 444 bytes, 8 less than in the camera list because the two ids are absent. The
    // name is therefore at 0, the untouched 64 bytes at 64, the numbers at 128 and the streams
    // from 140. Channel 1 checks the cut name, the type 65537 reduced to 1 and an enable of 0.
    // Channel 31 is the last one copied.
    all.push_back({"camera channels: 40 in the reply, 32 copied, bytes of the caller kept", "getDvsCameraChannelInfos",
                   [] {
                       auto r = std::make_unique<P::GetDvsCameraChannelInfosResponse>();
                       r->set_zrqid(12);
                       r->set_dvsid(1001);
                       for (int i = 0; i < 40; ++i) {
                           auto* c = r->add_info();
                           c->set_name(i == 1 ? kLong70 : "ch" + std::to_string(i));
                           c->set_index(i + 1);
                           c->set_type(65537);
                           c->set_enable(i % 2 == 0);
                           c->set_exists(true);
                           if (i == 0) {
                               auto* s = c->mutable_livestreaminfos();
                               fillStream(s->mutable_main(), 0, "main");
                               // An empty name is expected as 64 zero bytes, so the whole field is
                               // cleared and not just its first byte.
                               fillStream(s->mutable_sub(), 1, "");
                               // A stream that is present but holds only a false enable must give
                               // the same 73 zero bytes as a missing one.
                               s->mutable_ext1()->set_enable(false);
                               s->mutable_ext2()->set_enable(false);
                           }
                       }
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_CameraChannelInfos),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_GetCameraChannelInfos(h, 12, 1001, 0, static_cast<NORIX_SDK_CameraChannelInfos*>(rec));
                   },
                   {{0, u32(32) + text("ch0")}, {4 + 64, cc(64)}, {4 + 128, u32(1) + u16(1) + u16(1) + u16(1) + cc(2)},
                    {4 + 140, u32(0) + u32(720) + u8(1) + text("main")}, {4 + 216, u32(1) + u32(720) + u8(1) + zeros(64)},
                    {4 + 292, zeros(9 + 64)}, {4 + 444 + 140, zeros(73)}, {4 + 444 + 368, zeros(73)},
                    {4 + 444, text(kCut63)}, {4 + 444 + 132, u16(1) + u16(0) + u16(1)},
                    {4 + 31 * 444, text("ch31")}}});
    // An entry takes 72 bytes: the name, the index at 64, a 16-bit enable and two padding bytes.
    // This export has no separate total, so only the count in the record is compared.
    all.push_back({"alarm-output channels", "getAlarmOutputChannelInfos",
                   [] {
                       auto r = std::make_unique<P::GetDvsAlarmOutputChannelInfosResponse>();
                       r->set_zrqid(12);
                       r->set_dvsid(1001);
                       auto* a = r->add_info();
                       a->set_name("siren");
                       a->set_index(2);
                       a->set_enable(true);
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_AlarmChannelInfos),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_GetAlarmOutputChannelInfos(h, 12, 1001, 0, static_cast<NORIX_SDK_AlarmChannelInfos*>(rec));
                   },
                   {{0, u32(1) + text("siren")}, {4 + 64, u32(2) + u16(1) + cc(2)}, {4 + 72, cc(72)}}});
    // The first disk starts at 8, after the count and four zero bytes. A disk takes 80 bytes plus
    // 24 volumes of 112, which makes 2768. The count at 8 + 76 is the 30 of the reply, not the 24
    // copied, so it cannot serve as a loop limit over the slots. The last volume held is V23, and
    // the remaining 11 disks must be zero.
    all.push_back({"disks: one disk of 30 volumes, 24 copied, count 30, the rest cleared", "getDvsDiskInfo",
                   [] {
                       auto r = std::make_unique<P::GetDvsDiskInfoResponse>();
                       auto* d = r->add_info();
                       d->set_diskserialnum("DISK-1");
                       d->set_state(3);
                       for (int v = 0; v < 30; ++v) {
                           auto* vol = d->add_volumeinfo();
                           vol->set_volumeserialnum("V" + std::to_string(v));
                           vol->set_name("name");
                           vol->set_diskformat("ext4");
                           // 2 to the power of 40 does not fit into 32 bits, so a size narrowed on
                           // its way would arrive as 0.
                           vol->set_totalbytes(1ull << 40);
                           vol->set_availablebytes(5);
                           vol->set_freebytes(6);
                           vol->set_state(7);
                       }
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_DvsDiskInfos),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_GetDvsDiskInfo(h, 12, 1001, static_cast<NORIX_SDK_DvsDiskInfos*>(rec));
                   },
                   {{0, u32(1) + zeros(4) + zeros(40) + u32(3) + text("DISK-1")}, {8 + 76, u32(30)},
                    {8 + 80, text("V0")}, {8 + 80 + 32, text("name")}, {8 + 80 + 48, text("ext4")},
                    {8 + 80 + 80, u64(1ull << 40) + u64(5) + u64(6) + u32(7)},
                    {8 + 80 + 23 * 112, text("V23")}, {8 + 2768, zeros(11 * 2768)}}});
    // States are packed in ascending index order, not stored at their index: 1, 3, 5 fill slots 0,
    // 1, 2 of a 32-byte array. Video loss is at 0 and recording at 64; the 32 bytes between them
    // get nothing from this reply and must be zero.
    all.push_back({"camera states: indexes 5, 1, 3 in index order, the rest cleared", "getCameraStates",
                   [] {
                       auto r = std::make_unique<P::GetDvsCameraStatesResponse>();
                       r->set_zrqid(12);
                       r->set_dvsid(1001);
                       const int idx[3] = {5, 1, 3};
                       for (int i : idx) {
                           auto* s = r->add_channelvideoloststate();
                           s->set_index(i);
                           s->set_state(0x100 + i);  // the low byte is kept
                           auto* m = r->add_recordstate();
                           m->set_index(i);
                           // Ten times the index gives 10, 30, 50 after sorting, values that
                           // cannot be mistaken for the video-loss ones.
                           m->set_state(10 * i);
                       }
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_CameraStates),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_GetCameraStates(h, 12, 1001, 0, static_cast<NORIX_SDK_CameraStates*>(rec));
                   },
                   {{0, u8(1) + u8(3) + u8(5) + zeros(29) + zeros(32) + u8(10) + u8(30) + u8(50) + zeros(29)}}});
    // Two 32-byte arrays, enable and then active, are filled from a reply that lists index 2
    // before index 1. After ordering, enable reads 1, 2 and active reads 0, 1.
    all.push_back({"alarm-input states", "getAlarmInputStates",
                   [] {
                       auto r = std::make_unique<P::GetDvsAlarmInputStatesResponse>();
                       r->set_zrqid(12);
                       r->set_dvsid(1001);
                       for (int i = 2; i >= 1; --i) {
                           auto* e = r->add_alarminputenable();
                           e->set_index(i);
                           e->set_state(i);
                           auto* a = r->add_alarminputactive();
                           a->set_index(i);
                           a->set_state(i == 2);
                       }
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_AlarmInputStates),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_GetAlarmInputStates(h, 12, 1001, 0, static_cast<NORIX_SDK_AlarmInputStates*>(rec));
                   },
                   {{0, u8(1) + u8(2) + zeros(30) + u8(0) + u8(1) + zeros(30)}}});
    // The record is a plain array of 8-byte pairs without a leading count. The last pair kept is
    // at 63 * 8 = 504 and holds 63 and 1063. The separate count gives the 64 pairs copied, not the
    // 70 sent.
    all.push_back({"capabilities: 70 pairs, 64 copied", "getDvsCapability",
                   [] {
                       auto r = std::make_unique<P::GetDvsCapabilityResponse>();
                       for (int i = 0; i < 70; ++i) {
                           auto* c = r->add_capsinfo();
                           c->set_capability(i);
                           c->set_value(1000 + i);
                       }
                       return Reply(r.release());
                   },
                   NORIX_SDK_CAPABILITY_MAX * sizeof(NORIX_SDK_DvsCapability),
                   [](uint32_t h, void* rec, uint32_t* extra) {
                       // This export reports through an int, so a local one is passed and then
                       // converted. Starting at -1 makes a count that was never written differ
                       // from the expected 64.
                       int count = -1;
                       const int rc = NORIX_SDK_GetDvsCapability(h, 12, 1001, static_cast<NORIX_SDK_DvsCapability*>(rec), &count);
                       *extra = static_cast<uint32_t>(count);
                       return rc;
                   },
                   {{0, u32(0) + u32(1000) + u32(1) + u32(1001)}, {63 * 8, u32(63) + u32(1063)}},
                   64});
    // The reply is filled maximum first, while the record holds minimum then maximum for pan, tilt
    // and zoom. The chosen values are exact in binary, so comparing bytes involves no rounding.
    all.push_back({"exact PTZ range: each minimum before its maximum", "queryDvsPtzExactGotoRanage",
                   [] {
                       auto r = std::make_unique<P::QueryControlDvsPtzExactGotoRangeResponse>();
                       r->set_maxpanpos(1.5f);
                       r->set_minpanpos(-1.5f);
                       r->set_maxtiltpos(2.5f);
                       r->set_mintiltpos(-2.5f);
                       r->set_maxzoompos(30.f);
                       r->set_minzoompos(1.f);
                       return Reply(r.release());
                   },
                   sizeof(NORIX_SDK_PtzExactGotoRange),
                   [](uint32_t h, void* rec, uint32_t*) {
                       return NORIX_SDK_QueryPtzExactGotoRange(h, kCamera, static_cast<NORIX_SDK_PtzExactGotoRange*>(rec));
                   },
                   {{0, f32(-1.5f) + f32(1.5f) + f32(-2.5f) + f32(2.5f) + f32(1.f) + f32(30.f)}}});
    // There is no record type here. The export takes four separate pointers, which the call aims
    // at consecutive words of the 16-byte buffer, so a swapped pair shows as swapped words.
    all.push_back({"colour: four words", "getDvsColor",
                   [] {
                       auto r = std::make_unique<P::GetDvsColorResponses>();
                       r->set_brightness(1);
                       r->set_contrast(2);
                       r->set_saturation(3);
                       r->set_hue(4);
                       return Reply(r.release());
                   },
                   16,
                   [](uint32_t h, void* rec, uint32_t*) {
                       uint32_t* w = static_cast<uint32_t*>(rec);
                       return NORIX_SDK_GetDvsColor(h, kCamera, w, w + 1, w + 2, w + 3);
                   },
                   {{0, u32(1) + u32(2) + u32(3) + u32(4)}}});
    return all;
}

// Adds nothing to the fixture it inherits from; it gives these tests a suite name of their own.
class SdkRecords : public SdkPlatform {};

// One login serves the whole table. For each case the scripted reply is installed, the export is
// called on pre-filled memory, and then the result, the last error, the listed stretches, the
// guard and the out-parameter are compared.
TEST_F(SdkRecords, RepliesLandAtTheLayoutsOffsets) {
    const uint32_t handle = login();
    ASSERT_NE(handle, 0u);
    for (const RecordCase& c : recordCases()) {
        SCOPED_TRACE(c.name);
        // The handler below captures this pointer by value. Shared ownership keeps the lambda
        // copyable and the message alive for as long as the handler exists, even after this pass
        // of the loop.
        std::shared_ptr<google::protobuf::Message> reply(c.reply().release());
        // Has to be installed before the export is called. The handler answers with the same reply
        // whatever the request holds, so the arguments sent by the export are not checked here.
        kit.handle("NORIX_UserManager", c.method, [reply](const Ostrel::ZRQ::ZRQ_Message& m) {
            return testbed::ModuleKit::okReply(m, reply.get());
        });
        std::vector<unsigned char> record(c.size + 64, 0xCC);  // 64 bytes of guard after the record
        // Pre-filled like the record, so an out-parameter the export fails to write does not pass
        // as a plausible total.
        uint32_t extra = 0xCCCCCCCCu;
        // A failed call leaves nothing worth comparing. The assertion ends the whole test, so
        // later cases do not run either.
        ASSERT_EQ(c.call(handle, record.data(), &extra), 0) << lastError().second;
        // Success has to be recorded as well: code 0 together with the text for "success".
        EXPECT_EQ(lastError(), std::make_pair(0, std::string("成功")));
        for (const At& at : c.expect) {
            // Guards the test's own table: a stretch reaching past the record would compare guard
            // bytes or read outside the buffer. The disk case, for example, reaches 8 + 12 * 2768
            // = 33224.
            ASSERT_LE(at.offset + at.bytes.size(), c.size) << "check at " << at.offset;
            // The string is built with an explicit length, because building it from the pointer
            // alone would stop at the first zero byte.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()) + at.offset, at.bytes.size()), at.bytes)
                << "at offset " << at.offset;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()) + c.size, 64), cc(64)) << "written past the record";
        if (c.extra >= 0) {
            EXPECT_EQ(extra, static_cast<uint32_t>(c.extra));
        }
    }
}

// The four exports fall into two groups when the platform refuses. Organisations and basic
// information keep the caller's bytes, whereas camera states and disks come back zeroed, so old
// contents do not survive a failed call there.
TEST_F(SdkRecords, ARefusedRequestLeavesTheRecordAloneButClearsStatesAndDisks) {
    const uint32_t handle = login();
    ASSERT_NE(handle, 0u);
    for (const char* method : {"getOrganizationInfo", "getDvsBaiscInfo", "getCameraStates", "getDvsDiskInfo"})
        kit.setRefuse("NORIX_UserManager", method, -707, "DVS未登录");
    NORIX_SDK_OrganizationInfos orgs;
    std::memset(&orgs, 0xCC, sizeof(orgs));
    uint32_t total = 0xCCCCCCCCu;
    // The refusal code comes back unchanged as the result, and the next line expects it in the
    // last error together with the refusal text.
    EXPECT_EQ(NORIX_SDK_GetOrganizationInfos(handle, 12, 0, &total, &orgs), -707);
    EXPECT_EQ(lastError(), std::make_pair(-707, std::string("DVS未登录")));
    // The separate total must stay untouched too, so a caller cannot rely on it after a failure
    // unless it set the variable itself.
    EXPECT_EQ(total, 0xCCCCCCCCu);
    EXPECT_EQ(orgs.count, 0xCCCCCCCCu);
    NORIX_SDK_DvsBasicInfo basic;
    std::memset(&basic, 0xCC, sizeof(basic));
    EXPECT_EQ(NORIX_SDK_GetDvsBasicInfo(handle, 12, 1001, &basic), -707);
    // One field stands in for the whole record here; the other fields are not compared.
    EXPECT_EQ(basic.cameraCount, 0xCCCCCCCCu);
    NORIX_SDK_CameraStates states;
    std::memset(&states, 0xCC, sizeof(states));
    EXPECT_EQ(NORIX_SDK_GetCameraStates(handle, 12, 1001, 0, &states), -707);
    // Compares the full size of the structure, so clearing only some of its arrays would fail.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&states), sizeof(states)), zeros(sizeof(states)));
    // Allocated on the heap, as the record takes over 33,000 bytes. Plain new leaves the contents
    // undefined, and the memset gives them a known non-zero value that clearing must remove.
    std::unique_ptr<NORIX_SDK_DvsDiskInfos> disks(new NORIX_SDK_DvsDiskInfos);
    std::memset(disks.get(), 0xCC, sizeof(*disks));
    EXPECT_EQ(NORIX_SDK_GetDvsDiskInfo(handle, 12, 1001, disks.get()), -707);
    EXPECT_EQ(disks->count, 0u);
    // Index 11 is the last of the 12 disks; a zero there as well as in the count shows that
    // clearing reaches beyond the header.
    EXPECT_EQ(disks->disks[11].volumeCount, 0u);
}

}  // namespace
