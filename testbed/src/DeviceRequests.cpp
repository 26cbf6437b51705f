// The platform-list and DVS requests of the simulated "NORIX_UserManager" module, answered from
// the world file. Installed by UserManager (see UserManager.h).

#include "DeviceRequests.h"

#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MessageProtoBufferDevctrl.pb.h"
#include "MessageProtoBufferUser.pb.h"
#include "MessageProtoServerRegiste.pb.h"
#include "Protocol/ProtoUtil.h"

namespace testbed {

using Ostrel::ZRQ::ZRQ_Message;
namespace P = Ostrel::Kel::Protocol;

namespace {

// A small grey-gradient JPEG, made once.
std::string makeJpeg(int width, int height) {
    // The error manager must live as long as the compressor that points to it. With libjpeg's
    // standard one, a fatal error ends the process instead of returning here.
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null buffer of size 0 makes jpeg_mem_dest allocate and grow the memory itself. The buffer
    // then belongs to this function, which has to free it.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so the input format is set before this call; the
    // quality comes after it because the defaults would overwrite it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::string row(static_cast<size_t>(width), '\0');
    // jpeg_write_scanlines advances next_scanline, so the loop ends after exactly image_height
    // rows without a counter of its own.
    while (c.next_scanline < c.image_height) {
        // Brightness rises from left to right and by one per row, wrapping at 256. With width 64,
        // x = 32 in row 10 gives 127 + 10 = 137, and x = 63 in row 47 gives 251 + 47 = 298, stored
        // as 42.
        for (int x = 0; x < width; ++x) row[static_cast<size_t>(x)] = static_cast<char>((x * 255 / width + c.next_scanline) & 0xFF);
        JSAMPROW r = reinterpret_cast<JSAMPROW>(&row[0]);
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // The pointer and size are final only after jpeg_finish_compress, so the copy is taken here,
    // before the buffer is freed.
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    jpeg_destroy_compress(&c);
    // jpeg_destroy_compress does not release the buffer made for jpeg_mem_dest; it comes from
    // malloc, so free is the matching call.
    std::free(out);
    return jpeg;
}

template <class Request>
bool parse(const ZRQ_Message& m, Request& r) {
    return P::parseMessage(&r, m.getBody());
}

// The slice [page * limit, page * limit + limit) of n entries.
std::pair<size_t, size_t> pageOf(size_t n, uint32_t page, uint32_t limit) {
    // The product is taken in 64 bits, so large page and limit values from a request cannot wrap
    // round to a valid position. With n = 10 and limit = 4, page 2 gives [8, 10) and page 3 starts
    // at 12, which gives the empty slice {0, 0}. A limit of 0 also gives an empty slice.
    const uint64_t first = static_cast<uint64_t>(page) * limit;
    if (first >= n) return {0, 0};
    return {static_cast<size_t>(first), static_cast<size_t>(std::min<uint64_t>(n, first + limit))};
}

// Fills the same four streams for whichever camera is asked about. The mutable_ calls create the
// sub-messages, so ext1 and ext2 are present in the reply although they are marked as disabled.
// The order of the two arrays must agree, since the position also becomes the stream's index.
void fillStreams(P::DVSChannelLiveStreamInfos* s) {
    const char* names[4] = {"main", "sub", "ext1", "ext2"};
    P::DVSChannelLiveStreamInfo* infos[4] = {s->mutable_main(), s->mutable_sub(), s->mutable_ext1(), s->mutable_ext2()};
    for (int i = 0; i < 4; ++i) {
        infos[i]->set_index(static_cast<uint32_t>(i));
        infos[i]->set_resolution(i == 0 ? 1080 : 360);
        infos[i]->set_enable(i < 2);
        infos[i]->set_name(names[i]);
    }
}

// Builds version major.0.1.0, so the major number and the name are what tell the blocks apart:
// getDvsBaiscInfo passes 1, 2 and 3 for hardware, firmware and sdk.
void fillVersion(P::DvsVersionInfo* v, const char* name, uint32_t major) {
    v->set_name(name);
    v->mutable_ver()->set_major(major);
    v->mutable_ver()->set_minor(0);
    v->mutable_ver()->set_build(1);
    v->mutable_ver()->set_revision(0);
    v->set_versiondescription(std::string(name) + " of the testbed");
    v->set_marker(false);
}

}  // namespace

// The picture is encoded once here and only read afterwards, so the snapshot code uses it without
// taking m_lock.
DeviceRequests::DeviceRequests(ModuleKit& kit, const World& world)
    : m_kit(kit), m_world(world), m_jpeg(makeJpeg(64, 48)) {}

// The same bytes that snapPictureNoView sends in pieces, so a test can compare the joined pieces
// with this.
std::string DeviceRequests::snapshotJpeg() const { return m_jpeg; }

// Collects pointers into m_world.cameras, not copies: they stay valid only while that vector is
// unchanged. World order is kept, so consecutive pages neither repeat nor skip a camera.
void DeviceRequests::setCamerasOf(uint32_t dvs, std::vector<const World::Camera*>& out) const {
    out.clear();
    for (const World::Camera& c : m_world.cameras)
        if (c.dvs == dvs) out.push_back(&c);
}

// An id that matches no organization gives 0, so an organization whose parent is not in the world
// is reported with parent code 0.
uint32_t DeviceRequests::organizationCode(const std::string& id) const {
    for (const World::Organization& o : m_world.organizations)
        if (o.id == id) return o.code;
    return 0;
}

// Counted from the camera list on each call, so the numbers in getDvsDBCfgInfo and getDvsBaiscInfo
// agree with the cameras that getDvsCameraChannelInfos lists.
uint32_t DeviceRequests::cameraCount(uint32_t dvs) const {
    std::vector<const World::Camera*> cams;
    setCamerasOf(dvs, cams);
    return static_cast<uint32_t>(cams.size());
}

// Makes a list reply claim a total that differs from its real length; a negative value drops the
// override. With 3 organizations and an override of 100 for "getOrganizationInfo", the reply says
// 100 while its pages still come from the 3 real entries. An override of 0 is kept and stated as
// 0.
void DeviceRequests::setStatedTotal(const std::string& method, int64_t total) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (total < 0) m_statedTotals.erase(method);
    else m_statedTotals[method] = total;
}

// Returns the override if one is set for this method, otherwise the true count. The lock is needed
// because setStatedTotal may change the map while requests are being answered.
uint32_t DeviceRequests::statedTotal(const std::string& method, size_t truth) {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_statedTotals.find(method);
    return static_cast<uint32_t>(it == m_statedTotals.end() ? static_cast<int64_t>(truth) : it->second);
}

// First of three stages that compare the method name in turn: platform requests here, then
// dvsRequest for those addressed by centre and DVS number, then urlRequest for those addressed by
// text. A name that no stage knows comes back as nullptr. So does a snapshot, whose reply parts
// have been sent already, so nullptr alone does not mean that the request went unanswered.
ZRQ_Message* DeviceRequests::handle(const std::string& method, const ZRQ_Message& m) {
    // ---- platform lists and information ----
    if (method == "getOrganizationInfo") {
        P::GetOrganizationInfoRequest req;
        if (!parse(m, req)) return badRequest(m);
        P::GetOrganizationInfoResponse resp;
        resp.set_zrqid(m_world.centre);
        resp.set_total(statedTotal(method, m_world.organizations.size()));
        // Paging uses the real size, not the stated total. A page past the end is still an ok
        // reply, with the total but without entries.
        const auto slice = pageOf(m_world.organizations.size(), req.pageinde(), req.limit());
        for (size_t i = slice.first; i < slice.second; ++i) {
            const World::Organization& o = m_world.organizations[i];
            auto* e = resp.add_infos();
            e->set_name(o.name);
            e->set_zrqid(m_world.centre);
            e->set_code(o.code);
            // The world names a parent by its id while the protocol wants its numeric code, hence
            // the lookup.
            e->set_parentcode(organizationCode(o.parent));
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getDvsDBCfgInfo") {
        P::GetDvsListInfoRequest req;
        if (!parse(m, req)) return badRequest(m);
        P::GetDvsListInfoResponse resp;
        resp.set_totalcount(statedTotal(method, m_world.dvss.size()));
        const auto slice = pageOf(m_world.dvss.size(), req.pageinde(), req.limit());
        for (size_t i = slice.first; i < slice.second; ++i) {
            const World::Dvs& d = m_world.dvss[i];
            auto* e = resp.add_dvscfginfos();
            e->set_zrqid(m_world.centre);
            e->set_dsid(d.id);
            e->set_netaddress(d.address);
            e->set_port(d.port);
            // Camera counts and organization codes are looked up for the DVSs of the requested
            // page only.
            e->set_cameracount(cameraCount(d.id));
            e->set_audionum(1);
            e->set_alarminputnum(d.alarmInputs);
            e->set_alarmoutputnum(d.alarmOutputs);
            e->set_devtype(d.devType);
            e->set_name(d.name);
            e->set_organizationcode(organizationCode(d.organization));
            e->set_enable(true);
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getCameraListInfo") {
        P::GetCameraListInfoRequest req;
        if (!parse(m, req)) return badRequest(m);
        P::GetCameraListInfoResponse resp;
        resp.set_zrqid(m_world.centre);
        resp.set_total(static_cast<uint32_t>(m_world.cameras.size()));
        const auto slice = pageOf(m_world.cameras.size(), req.pageindex(), req.limit());
        for (size_t i = slice.first; i < slice.second; ++i) {
            const World::Camera& c = m_world.cameras[i];
            auto* e = resp.add_cameralist();
            e->set_name(c.name);
            e->set_index(c.index);
            e->set_type(c.type);
            e->set_enable(c.enable);
            e->set_exists(c.exists);
            e->set_code(c.id);
            fillStreams(e->mutable_livestreaminfos());
            e->set_zrqid(m_world.centre);
            e->set_dvsid(c.dvs);
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getAlarmInputListInfo") {
        P::GetDvsAlarmChannelInfoListRequest req;
        if (!parse(m, req)) return badRequest(m);
        // The inputs of all DVSs are flattened into one list first, because the page runs across
        // devices. If A has 2 inputs and B has 1, the list is (A,1), (A,2), (B,1), and page 1 with
        // limit 2 holds just (B,1). The pointers refer to the world's DVS entries and are used
        // only within this call.
        std::vector<std::pair<const World::Dvs*, uint32_t>> inputs;
        for (const World::Dvs& d : m_world.dvss)
            for (uint32_t k = 1; k <= d.alarmInputs; ++k) inputs.emplace_back(&d, k);
        P::GetDvsAlarmChannelInfoListResponse resp;
        resp.set_zrqid(m_world.centre);
        resp.set_total(static_cast<uint32_t>(inputs.size()));
        const auto slice = pageOf(inputs.size(), req.pageindex(), req.limit());
        for (size_t i = slice.first; i < slice.second; ++i) {
            auto* e = resp.add_info();
            e->set_name(inputs[i].first->name + " alarm in " + std::to_string(inputs[i].second));
            // The index counts from 1 within its own DVS, not within the flattened list, so only
            // the pair of dvsid and index identifies an input.
            e->set_index(inputs[i].second);
            e->set_enable(true);
            e->set_zrqid(m_world.centre);
            e->set_dvsid(inputs[i].first->id);
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "queryKelInfo") {
        P::QueryKELInfoRequest req;
        if (!parse(m, req)) return badRequest(m);
        P::QueryKELInfoResponse resp;
        resp.set_online(1);
        resp.mutable_kelver()->set_major(1);
        resp.mutable_kelver()->set_minor(4);
        resp.mutable_kelver()->set_build(9491);
        resp.mutable_kelver()->set_revision(0);
        resp.set_kelname(m_world.platform);
        resp.set_zrqid(m_world.centre);
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "syncKelClock") {
        // The request is parsed only to reject a malformed body; the time in it is not applied to
        // anything, and the ok reply carries no message.
        P::SyncSystemTimeRequest req;
        if (!parse(m, req)) return badRequest(m);
        return ModuleKit::okReply(m, nullptr);
    }
    if (method == "getServerCfgInfo") {
        P::QueryServerCfgInfoRequest req;
        if (!parse(m, req)) return badRequest(m);
        P::QueryServerCfgInfoResponse resp;
        // The servers are not paged: one reply holds them all. Codes follow the position in the
        // world from 1, so reordering the servers there changes their codes and the number at the
        // end of their names.
        for (size_t i = 0; i < m_world.servers.size(); ++i) {
            auto* e = resp.add_infos();
            e->set_code(static_cast<uint32_t>(i + 1));
            e->set_netaddress(m_world.servers[i].address);
            e->set_port(m_world.servers[i].port);
            e->set_servertype(m_world.servers[i].type);
            e->set_servername(m_world.servers[i].type + " " + std::to_string(i + 1));
        }
        return ModuleKit::okReply(m, &resp);
    }
    // Must stay last: names not matched above may still belong to the later stages.
    return dvsRequest(method, m);
}

// The reply for a body that does not parse as the expected message.
ZRQ_Message* DeviceRequests::badRequest(const ZRQ_Message& m) {
    return ModuleKit::errorReply(m, -605, "KEL_RESULT_REQUESTPACKET_EXCEPTION");
}

// The text means "device not found". It is also the answer for an unknown camera address, and for
// any case in which addressed() finds no DVS.
ZRQ_Message* DeviceRequests::noDevice(const ZRQ_Message& m) { return ModuleKit::errorReply(m, -208, "设备未找到"); }

// Requests addressed by (ZrqId, DvsId): the request types share those field names.
template <class Request>
const World::Dvs* DeviceRequests::addressed(const ZRQ_Message& m, Request& req) const {
    // The parse comes first because it fills req; the centre is read only if that worked. After a
    // non-null result the caller may go on to use the other fields of req, such as the page.
    if (!parse(m, req) || req.zrqid() != m_world.centre) return nullptr;
    return m_world.findDvs(req.dvsid());
}

// Each branch here gets its device from addressed(), so a malformed body, a foreign centre and an
// unknown DVS number all end in the same -208 reply. The -605 reply is not used in this stage.
ZRQ_Message* DeviceRequests::dvsRequest(const std::string& method, const ZRQ_Message& m) {
    if (method == "getDvsDBInfo") {
        P::GetDvsDBInfoRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        P::GetDvsDBInfoResponse resp;
        resp.set_name(d->name);
        resp.set_zrqid(m_world.centre);
        resp.set_dvsid(d->id);
        resp.set_connectway(1);
        // An offline DVS is still found and described; being offline shows only in this field and
        // in getDvsState.
        resp.set_connectstate(d->online ? 1 : 0);
        resp.set_componentname("TestbedDvs");
        resp.set_version("1.0.0");
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getDvsBaiscInfo") {
        P::GetDvsBaiscInfoRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        P::GetDvsBasicInfoResponse resp;
        resp.set_name(d->name);
        resp.set_manufacturer(d->manufacturer);
        resp.set_model(d->model);
        fillVersion(resp.mutable_hardwareversion(), "hardware", 1);
        fillVersion(resp.mutable_firmwareversion(), "firmware", 2);
        fillVersion(resp.mutable_sdkversion(), "sdk", 3);
        resp.set_productserialnumber(d->serial);
        resp.set_cameracount(cameraCount(d->id));
        resp.set_alarminputcount(d->alarmInputs);
        resp.set_alarmoutputcount(d->alarmOutputs);
        for (const World::Dvs::TalkbackFormat& t : d->talkbackFormats) {
            auto* f = resp.add_talkbackaudioformats();
            f->set_audiotype(t.type);
            f->set_audiochannels(t.channels);
            f->set_audiosamplepersec(t.rate);
            f->set_audiobitspersec(t.bits);
        }
        resp.set_talkbackchannelcount(1);
        resp.set_dvsid(d->id);
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getDvsCameraChannelInfos") {
        P::GetDvsCameraChannelInfosRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        std::vector<const World::Camera*> cams;
        setCamerasOf(d->id, cams);
        P::GetDvsCameraChannelInfosResponse resp;
        resp.set_zrqid(m_world.centre);
        resp.set_dvsid(d->id);
        // This reply states no total. A page past the end is an ok reply without entries, and the
        // full number of cameras is available from getDvsBaiscInfo.
        const auto slice = pageOf(cams.size(), req.pageindex(), req.limit());
        for (size_t i = slice.first; i < slice.second; ++i) {
            auto* e = resp.add_info();
            e->set_name(cams[i]->name);
            e->set_index(cams[i]->index);
            e->set_type(cams[i]->type);
            e->set_enable(cams[i]->enable);
            e->set_exists(cams[i]->exists);
            e->set_code(cams[i]->id);
            fillStreams(e->mutable_livestreaminfos());
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getDvsAlarmInputChannelInfos" || method == "getAlarmOutputChannelInfos") {
        // One branch serves both directions, using the input messages for outputs too. Protobuf
        // bytes carry field numbers but no message name, so this works as long as both schemas
        // keep the same fields; if one of them changes, the branch has to be split.
        const bool inputs = method == "getDvsAlarmInputChannelInfos";
        P::GetDvsAlarmInputChannelInfosRequest req;  // same fields as the output request
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        const uint32_t n = inputs ? d->alarmInputs : d->alarmOutputs;
        P::GetDvsAlarmInputChannelInfosResponse resp;  // same fields as the output reply
        resp.set_zrqid(m_world.centre);
        resp.set_dvsid(d->id);
        const auto slice = pageOf(n, req.pageindex(), req.limit());
        for (size_t i = slice.first; i < slice.second; ++i) {
            auto* e = resp.add_info();
            // The slice counts from 0 but channels count from 1. For 6 inputs, page 1 with limit 4
            // covers positions 4 and 5, named "alarm in 5" and "alarm in 6".
            e->set_name(std::string(inputs ? "alarm in " : "alarm out ") + std::to_string(i + 1));
            e->set_index(static_cast<uint32_t>(i + 1));
            e->set_enable(true);
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getDvsDiskInfo") {
        P::GetDvsDiskInfoRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        P::GetDvsDiskInfoResponse resp;
        // Disks and their volumes are nested and sent whole, without paging. A DVS without disks
        // gives an ok reply with an empty list.
        for (const World::Disk& disk : d->disks) {
            auto* e = resp.add_info();
            e->set_diskserialnum(disk.serial);
            e->set_state(disk.state);
            for (const World::Volume& v : disk.volumes) {
                auto* o = e->add_volumeinfo();
                o->set_volumeserialnum(v.serial);
                o->set_name(v.name);
                o->set_diskformat(v.format);
                o->set_totalbytes(v.total);
                o->set_availablebytes(v.available);
                o->set_freebytes(v.free);
                o->set_state(v.state);
            }
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getDvsState") {
        P::GetDvsStateRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        P::GetDvsStateResponse resp;
        resp.set_online(d->online ? 1 : 0);
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getCameraStates") {
        P::GetDvsCameraStatesRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        std::vector<const World::Camera*> cams;
        setCamerasOf(d->id, cams);
        P::GetDvsCameraStatesResponse resp;
        resp.set_zrqid(m_world.centre);
        resp.set_dvsid(d->id);
        const auto slice = pageOf(cams.size(), req.pageindex(), req.limit());
        for (size_t i = slice.first; i < slice.second; ++i) {
            // Adds one entry to whichever state list it is given, tagged with the camera's own
            // index rather than its position in the page. The three lists therefore stay parallel:
            // entry k of each belongs to the same camera.
            auto add = [&](P::DvsState* s, int32_t state) {
                s->set_index(cams[i]->index);
                s->set_state(state);
            };
            // Video counts as lost for a camera that does not exist in the world. Motion and
            // recording are constants, 0 and 1, for each camera.
            add(resp.add_channelvideoloststate(), cams[i]->exists ? 0 : 1);
            add(resp.add_channelmotiondetectstate(), 0);
            add(resp.add_recordstate(), 1);
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getAlarmInputStates") {
        P::GetDvsAlarmInputStaesRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        P::GetDvsAlarmInputStatesResponse resp;
        resp.set_zrqid(m_world.centre);
        resp.set_dvsid(d->id);
        const auto slice = pageOf(d->alarmInputs, req.pageindex(), req.limit());
        for (size_t i = slice.first; i < slice.second; ++i) {
            // Two parallel lists with matching indexes: each input is reported with enable state 1
            // and active state 0. Neither setupAlarm nor resetDvsAlarmInput changes these values.
            auto* e = resp.add_alarminputenable();
            e->set_index(static_cast<uint32_t>(i + 1));
            e->set_state(1);
            auto* a = resp.add_alarminputactive();
            a->set_index(static_cast<uint32_t>(i + 1));
            a->set_state(0);
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getAlarmOutputStates") {
        P::GetDvsAlarmOutputStaesRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        P::GetDvsAlarmOutputStaesResponse resp;
        resp.set_zrqid(m_world.centre);
        resp.set_dvsid(d->id);
        const auto slice = pageOf(d->alarmOutputs, req.pageindex(), req.limit());
        // Held for the whole loop, so a setDvsAlarmOutput running at the same time shows up either
        // before or after this page is built, not in the middle of it.
        std::lock_guard<std::mutex> lk(m_lock);
        for (size_t i = slice.first; i < slice.second; ++i) {
            auto* e = resp.add_alarmoutput();
            e->set_index(static_cast<uint32_t>(i + 1));
            // The key is the DVS id with the index counted from 1, the same pair that
            // setDvsAlarmOutput stores. An output that has not been set has no entry and reads as
            // 0.
            auto it = m_alarmOutputs.find(std::make_pair(d->id, static_cast<uint32_t>(i + 1)));
            e->set_state(it == m_alarmOutputs.end() ? 0 : it->second);
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getDvsCapability") {
        P::GetDvsCapabilityRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        P::GetDvsCapabilityResponse resp;
        for (const auto& c : d->capabilities) {
            auto* e = resp.add_capsinfo();
            e->set_capability(c.first);
            e->set_value(c.second);
        }
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getDvsTransParms") {
        P::GetDvsConfigRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        P::GetDvsConfigResponses resp;
        // The length is taken from the same string as the data, so the two fields always agree.
        resp.set_parabufsize(static_cast<int32_t>(d->config.size()));
        resp.set_parabufdata(d->config);
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "excuteDvsTransCommand") {
        P::ExcuteDvsCommandRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        // The testbed's DVSs echo a command: "module.method:" and the input bytes.
        const std::string out = req.cmdmodule() + "." + req.cmdmethod() + ":" + req.inputbuf();
        P::ExcuteDvsCommandResponses resp;
        // For module "ptz", method "stop" and input "ab" the output is "ptz.stop:ab" with length
        // 11.
        resp.set_outbuflen(static_cast<int32_t>(out.size()));
        resp.set_outbuf(out);
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "getDvsLogQueryFiltersAndFormats") {
        P::GetDvsLogQueryFiltersAndFormatsRequest req;
        const World::Dvs* d = addressed(m, req);
        if (!d) return noDevice(m);
        P::GetDvsLogQueryFiltersAndFormatsResponse resp;
        resp.set_logfiltersxml(d->logFilters);
        resp.set_logformatxml(d->logFormats);
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "syncDVSTime" || method == "rebootDvs") {
        // Nothing is rebooted and no time is set: the answer depends only on whether the address
        // names a DVS of this world. Reading both requests as one type relies on their having the
        // same fields.
        P::RebootDvsRequest req;  // the same fields as the time request
        return addressed(m, req) ? ModuleKit::okReply(m, nullptr) : noDevice(m);
    }
    if (method == "setupAlarm") {
        P::SetupAlarmRequest req;
        return addressed(m, req) ? ModuleKit::okReply(m, nullptr) : noDevice(m);
    }
    return urlRequest(method, m);
}

// Last stage: the target is given as text, in most branches a camera address. Here a body that
// does not parse gives -605 and an unknown target -208, unlike in dvsRequest, where both give
// -208.
ZRQ_Message* DeviceRequests::urlRequest(const std::string& method, const ZRQ_Message& m) {
    if (method == "setDvsColor") {
        P::SetDvsColorRequest req;
        if (!parse(m, req)) return badRequest(m);
        if (!m_world.findCamera(req.cameraurl())) return noDevice(m);
        std::lock_guard<std::mutex> lk(m_lock);
        // Stored only after the camera has been found, so unknown addresses do not fill the map.
        // The key is the address exactly as sent; getDvsColor sees the change only when it is
        // asked with the same text.
        m_colours[req.cameraurl()] = {req.brightness(), req.contrast(), req.saturation(), req.hue()};
        return ModuleKit::okReply(m, nullptr);
    }
    if (method == "getDvsColor") {
        P::GetDvsColorRequest req;
        if (!parse(m, req)) return badRequest(m);
        const World::Camera* c = m_world.findCamera(req.cameraurl());
        // The camera leads to its DVS, which holds the default colours. A camera whose DVS is not
        // in the world is answered as not found.
        const World::Dvs* d = c ? m_world.findDvs(c->dvs) : nullptr;
        if (!d) return noDevice(m);
        // Starts from the DVS's defaults; values stored by setDvsColor replace all four together.
        // They are copied out under the lock, so the reply is built without holding it.
        std::array<uint32_t, 4> colour{d->colour[0], d->colour[1], d->colour[2], d->colour[3]};
        {
            std::lock_guard<std::mutex> lk(m_lock);
            auto it = m_colours.find(req.cameraurl());
            if (it != m_colours.end()) colour = it->second;
        }
        P::GetDvsColorResponses resp;
        resp.set_brightness(colour[0]);
        resp.set_contrast(colour[1]);
        resp.set_saturation(colour[2]);
        resp.set_hue(colour[3]);
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "snapPictureNoView") {
        P::SnapPictureNoViewRequest req;
        if (!parse(m, req)) return badRequest(m);
        const World::Camera* c = m_world.findCamera(req.cameraurl());
        const World::Dvs* d = c ? m_world.findDvs(c->dvs) : nullptr;
        if (!d) return noDevice(m);
        // The picture in the DVS's number of parts, each a reply part of its own.
        Ostrel::ZRQ::ZRQ_PartialResponse partial(&m);
        const size_t parts = d->snapshotParts;
        // Rounded up so that the parts together cover the whole picture; parts is the divisor and
        // must be at least 1. A picture of 10 bytes in 4 parts gives step 3 and pieces of 3, 3, 3
        // and 1 bytes.
        const size_t step = (m_jpeg.size() + parts - 1) / parts;
        for (size_t i = 0; i < parts; ++i) {
            // Rounding up can use up the picture before the last part: 7 bytes in 5 parts give
            // step 2, and part 4 would start at 8. Capping the start at the size yields an empty
            // piece, where substr would otherwise throw.
            const size_t at = std::min(m_jpeg.size(), i * step);
            const std::string piece = m_jpeg.substr(at, step);
            P::SnapPictureNoViewResponses part;
            part.set_imagetype(1);
            // The size of this piece, not of the whole picture; a receiver gets the full size by
            // adding up the parts.
            part.set_imagesize(static_cast<int32_t>(piece.size()));
            part.set_imagedata(piece);
            // Parts go out directly through the kit, in picture order. Only the last one carries
            // the end mark, and it is sent even when its piece is empty, so the receiver can tell
            // that the reply is complete.
            m_kit.send(ModuleKit::okPart(partial, &part, i + 1 == parts));
        }
        // The reply has been sent in the loop, so there is no message left to hand back.
        return nullptr;
    }
    if (method == "controlDvsPtz" || method == "controlDvsPreset" || method == "controlDvsPtzExactGoto") {
        P::ControlDvsPtzRequest ptz;
        P::ControlDvsPresetRequest preset;
        P::ControlDvsPtzExactGotoRequest exact;
        // Exactly one of the three messages is parsed, chosen by the method name. The other two
        // keep their empty default address, which is what the selection of the url below relies
        // on.
        const bool ok = method == "controlDvsPtz" ? parse(m, ptz)
                        : method == "controlDvsPreset" ? parse(m, preset)
                                                       : parse(m, exact);
        if (!ok) return badRequest(m);
        const std::string url = !ptz.cameraurl().empty() ? ptz.cameraurl()
                                : !preset.cameraurl().empty() ? preset.cameraurl()
                                                              : exact.cameraurl();
        // No camera position or preset is kept; the reply only tells whether the address names a
        // known camera.
        return m_world.findCamera(url) ? ModuleKit::okReply(m, nullptr) : noDevice(m);
    }
    if (method == "queryDvsPtzExactGotoRanage") {
        P::QueryControlDvsPtzExactGotoRangeRequest req;
        if (!parse(m, req)) return badRequest(m);
        if (!m_world.findCamera(req.cameraurl())) return noDevice(m);
        P::QueryControlDvsPtzExactGotoRangeResponse resp;
        // The ranges are constants, the same for each camera: pan 0 to 360, tilt -90 to 90, zoom 1
        // to 30.
        resp.set_maxpanpos(360.0f);
        resp.set_minpanpos(0.0f);
        resp.set_maxtiltpos(90.0f);
        resp.set_mintiltpos(-90.0f);
        resp.set_maxzoompos(30.0f);
        resp.set_minzoompos(1.0f);
        return ModuleKit::okReply(m, &resp);
    }
    if (method == "setDvsAlarmOutput") {
        P::SetDvsAlarmOutputRequest req;
        if (!parse(m, req)) return badRequest(m);
        const World::Dvs* d = m_world.findDvsOfUrl(req.alarmoutputurl());
        if (!d) return noDevice(m);
        // The output number follows "alarmout=" in the address; the 9 added below is the length of
        // that key. An address with "alarmout=3" gives 3, and strtoul stops at the first character
        // that is not a digit, so text after the number does no harm. Without the key, output 1 is
        // meant.
        const size_t at = req.alarmoutputurl().find("alarmout=");
        const uint32_t index =
            at == std::string::npos ? 1 : static_cast<uint32_t>(std::strtoul(req.alarmoutputurl().c_str() + at + 9, nullptr, 10));
        std::lock_guard<std::mutex> lk(m_lock);
        // Kept for the life of this object and read back by getAlarmOutputStates under the same
        // key; a later request for the same output replaces the state.
        m_alarmOutputs[std::make_pair(d->id, index)] = req.alarmoutputstatus();
        return ModuleKit::okReply(m, nullptr);
    }
    if (method == "resetDvsAlarmInput") {
        P::ResetAlarmInputRequest req;
        if (!parse(m, req)) return badRequest(m);
        // Only the address is checked; no input state is kept that could be reset.
        return m_world.findDvsOfUrl(req.alarminputurl()) ? ModuleKit::okReply(m, nullptr) : noDevice(m);
    }
    // No stage knows this method name.
    return nullptr;
}

// The names must match the comparisons in handle, dvsRequest and urlRequest letter for letter,
// including spellings such as "getDvsBaiscInfo" and "excuteDvsTransCommand". A request added to
// one of those stages needs its name added here too. The list is built on the first call and lives
// until the program ends, so the returned reference stays valid.
const std::vector<std::string>& DeviceRequests::methods() {
    static const std::vector<std::string> all = {
        // platform
        "getOrganizationInfo", "getDvsDBCfgInfo", "getCameraListInfo", "getAlarmInputListInfo", "queryKelInfo",
        "syncKelClock", "getServerCfgInfo",
        // by centre and DVS code
        "getDvsDBInfo", "getDvsBaiscInfo", "getDvsCameraChannelInfos", "getDvsAlarmInputChannelInfos",
        "getAlarmOutputChannelInfos", "getDvsDiskInfo", "getDvsState", "getCameraStates", "getAlarmInputStates",
        "getAlarmOutputStates", "getDvsCapability", "syncDVSTime", "getDvsTransParms", "excuteDvsTransCommand",
        "rebootDvs", "setupAlarm", "getDvsLogQueryFiltersAndFormats",
        // by address text
        "setDvsColor", "getDvsColor", "snapPictureNoView", "controlDvsPtz", "controlDvsPreset",
        "queryDvsPtzExactGotoRanage", "controlDvsPtzExactGoto", "setDvsAlarmOutput", "resetDvsAlarmInput"};
    return all;
}

}  // namespace testbed
