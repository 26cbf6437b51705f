/*
 * Sends the SDK's requests to the platform and hands the answers to the caller. A public method
 * checks its output pointers, fills a protobuf request and passes it through listRequest,
 * recordRequest, sendDvsCommand or send down to sendRequest, which calls sendCommand with a time
 * limit. The reply then goes through a copy function of Records.h. A failure of sendCommand is
 * recorded once, in sendRequest, so the layers above return its code unchanged. snapPictureNoView
 * talks to sendCommand itself, because its answer comes in parts.
 */
#include "Requests.h"

#include <cstring>

#include "Base/File.h"
#include "MediaDock/CmdResponse.h"
#include "MessageProtoBufferPublicDefine.pb.h"
#include "Protocol/ProtoUtil.h"
#include "Records.h"
#include "SdkFrame.h"
#include "ZRQ/ZRQ.h"
#include "SdkShared.h"

namespace Ostrel {
namespace NorixSdk {

namespace {

// File modes of the foundation: create or truncate for writing.
constexpr unsigned kSnapFileMode = 1;
constexpr unsigned kLogFileMode = 4098;

// A login status of 0 is the logged-in state; each other value makes the requests that ask here
// end with recordOffline before anything is sent.
bool isOnline(const SdkUser& u) { return u.user.loginStatus() == 0; }

// Writes all of data; false on a write error.
bool writeAll(Base::File& f, const std::string& data, size_t length) {
    // The length is separate from data.size() because a picture part may state fewer bytes than it
    // carries. It must not exceed data.size(). A length of 0 writes nothing and succeeds.
    size_t done = 0;
    while (done < length) {
        // Chunks of at most 1 GiB keep the size within unsigned and the returned count within a
        // 32-bit long. 2.5 GiB takes three writes if none falls short.
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(length - done, 1u << 30));
        const long n = f.write(data.data() + done, chunk);
        // A short write is carried on from where it stopped, but 0 has to count as an error, or
        // the loop would never end.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Success returns kOk without recording it: the caller still has to copy the reply and records kOk
// when that is done. `reply` is null for requests whose answer has no content of interest, and
// `cancel` is null when the call can't be cancelled.
int sendRequest(SdkUser& u, const char* method, const google::protobuf::Message& request,
                google::protobuf::Message* reply, MediaDock::RequestCancel* cancel) {
    // The flag is false here and true in snapPictureNoView, the one request that goes on to read
    // further parts.
    MediaDock::CmdResponse response(reply, false);
    const unsigned code =
        cancel ? u.user.sendCommand(kUserManagerModule, method, &request, response, kRequestTimeoutMs, 0,
                                    kPlatformDispatcherId, *cancel)
               : u.user.sendCommand(kUserManagerModule, method, &request, response, kRequestTimeoutMs, 0,
                                    kPlatformDispatcherId);
    if (code == 0) return kOk;
    // The code and the text come from the response object, not from `code`, which only tells that
    // something failed.
    const MediaDock::CmdResponse::ErrorInfo& e = response.errorInfo();
    return record(e.signedCode(), e.text);
}

// Unpacks in layers: the error code in the metadata, the wrapper in the body, the wrapper's own
// result, then the inner message. `out` is parsed only in the last step, so a failure in an
// earlier one leaves it untouched.
bool parseMessageBody(google::protobuf::Message& out, const ZRQ::ZRQ_Message& message) {
    int code = ZRQ::ZRQCode_OK;
    // A message without an error code counts as good, since `code` starts as OK. A code that is
    // present but can't be read is a failure.
    if (message.hasMetaData(ZRQ::ZRQ_ErrorCodeKey) && !message.getMetaData(ZRQ::ZRQ_ErrorCodeKey, code)) return false;
    if (code != ZRQ::ZRQCode_OK) return false;
    Kel::Protocol::MessageProtoBufferResponse wrapper;
    // The order matters: result() means something only once the wrapper has been parsed.
    if (!Kel::Protocol::parseMessage(&wrapper, message.getBody()) || !wrapper.result()) return false;
    return Kel::Protocol::parseMessage(&out, wrapper.response());
}

// ---- Platform information ------------------------------------------------------------------

bool PlatformRequest::online() const { return isOnline(*m_user); }

namespace {
// The shape of the four list requests: argument check, online check, one page, copy.
template <class Request, class Reply, class Page, class Copy>
int listRequest(SdkUser& u, const char* method, Request& request, uint32_t* total, Page* page, Copy copy) {
    // Bad arguments are reported before the offline state, so a null pointer gives kBadParam
    // whether or not the user is logged in. On each error return the page and the total keep their
    // old contents.
    if (!total || !page) return record(kBadParam);
    if (!isOnline(u)) return recordOffline();
    Reply reply;
    const int rc = sendRequest(u, method, request, &reply);
    if (rc != kOk) return rc;
    copy(reply, page, total);
    return record(kOk);
}
}  // namespace

int PlatformRequest::getOrganizationInfo(uint32_t zrqId, uint32_t pageIndex, uint32_t* total,
                                         NORIX_SDK_OrganizationInfos* page) {
    P::GetOrganizationInfoRequest req;
    req.set_userid(m_user->user.getUserHandle());
    req.set_zrqid(zrqId);
    // The limit asked for is the capacity of the caller's page, so the platform's pages and the
    // caller's line up. copyPage still cuts a longer reply.
    req.set_limit(NORIX_SDK_ORGANIZATION_PAGE);
    req.set_pageinde(pageIndex);
    return listRequest<P::GetOrganizationInfoRequest, P::GetOrganizationInfoResponse>(
        *m_user, "getOrganizationInfo", req, total, page, copyOrganizations);
}

int PlatformRequest::getDvsList(uint32_t zrqId, uint32_t pageIndex, uint32_t* total, NORIX_SDK_DvsListInfos* page) {
    P::GetDvsListInfoRequest req;
    req.set_userid(m_user->user.getUserHandle());
    req.set_zrqid(zrqId);
    req.set_limit(NORIX_SDK_DVS_PAGE);
    req.set_pageinde(pageIndex);
    // The method string is the name sent to the platform and differs from the function's name.
    // Renaming the function must leave the string alone.
    return listRequest<P::GetDvsListInfoRequest, P::GetDvsListInfoResponse>(*m_user, "getDvsDBCfgInfo", req, total,
                                                                            page, copyDvsList);
}

int PlatformRequest::getCameraList(uint32_t zrqId, uint32_t pageIndex, uint32_t* total,
                                   NORIX_SDK_CameraListInfos* page) {
    P::GetCameraListInfoRequest req;
    req.set_userid(m_user->user.getUserHandle());
    req.set_zrqid(zrqId);
    req.set_pageindex(pageIndex);
    // Keep this constant tied to the size of NORIX_SDK_CameraListInfos: with a larger limit
    // copyPage would drop the surplus, and the next page index would skip past those cameras.
    req.set_limit(NORIX_SDK_CAMERA_PAGE);
    return listRequest<P::GetCameraListInfoRequest, P::GetCameraListInfoResponse>(*m_user, "getCameraListInfo", req,
                                                                                  total, page, copyCameraList);
}

int PlatformRequest::getAlarmInputList(uint32_t zrqId, uint32_t pageIndex, uint32_t* total,
                                       NORIX_SDK_AlarmInputListInfos* page) {
    P::GetDvsAlarmChannelInfoListRequest req;
    req.set_userid(m_user->user.getUserHandle());
    req.set_zrqid(zrqId);
    req.set_pageindex(pageIndex);
    req.set_limit(NORIX_SDK_ALARM_INPUT_PAGE);
    return listRequest<P::GetDvsAlarmChannelInfoListRequest, P::GetDvsAlarmChannelInfoListResponse>(
        *m_user, "getAlarmInputListInfo", req, total, page, copyAlarmInputList);
}

// Written out instead of using listRequest, because there is no page and no total. The order of
// the checks is the same.
int PlatformRequest::queryKelInfo(uint32_t zrqId, NORIX_SDK_KelInfo* info) {
    if (!info) return record(kBadParam);
    if (!online()) return recordOffline();
    P::QueryKELInfoRequest req;
    req.set_userid(m_user->user.getUserHandle());
    req.set_zrqid(zrqId);
    P::QueryKELInfoResponse reply;
    const int rc = sendRequest(*m_user, "queryKelInfo", req, &reply);
    if (rc != kOk) return rc;
    copyKelInfo(reply, info);
    return record(kOk);
}

int PlatformRequest::syncKelClock(uint32_t zrqId) {
    if (!online()) return recordOffline();
    P::SyncSystemTimeRequest req;
    req.set_userid(m_user->user.getUserHandle());
    req.set_zrqid(zrqId);
    // No reply object is passed: the outcome is the code alone.
    const int rc = sendRequest(*m_user, "syncKelClock", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

int PlatformRequest::getServerCfgInfo(NORIX_SDK_MpsInfos* list) {
    if (!list) return record(kBadParam);
    P::QueryServerCfgInfoRequest req;
    req.set_userid(m_user->user.getUserHandle());
    P::QueryServerCfgInfoResponse reply;
    const int rc = sendRequest(*m_user, "getServerCfgInfo", req, &reply);
    if (rc != kOk) return rc;
    // Reached only after a good reply, so a failed request leaves the caller's list alone.
    // copyMpsInfos sets the count itself, and no clearing is needed before it.
    copyMpsInfos(reply, list);
    return kOk;
}

// ---- DVS requests by centre and DVS code ---------------------------------------------------

template <class Request>
int DvsRequestContext::sendDvsCommand(const char* method, Request& request, google::protobuf::Message* reply,
                                      MediaDock::RequestCancel* cancel) {
    // The DVS methods all come through here, so this one test covers them. It follows their
    // argument checks, which is why a null pointer is reported ahead of the offline state.
    if (!isOnline(*m_user)) return recordOffline();
    // The user, centre and DVS ids are filled in here, so the methods set only the fields of their
    // own. Request is a template parameter because the generated messages share these setters by
    // name, not through a base class.
    request.set_userid(m_user->user.getUserHandle());
    request.set_zrqid(m_zrqId);
    request.set_dvsid(m_dvsId);
    return sendRequest(*m_user, method, request, reply, cancel);
}

namespace {
// The page of a channel request; the other requests have none.
template <class Request>
auto setPage(Request& req, const uint32_t* page) -> decltype(req.set_pageindex(0), void()) {
    // This overload exists only for requests that have set_pageindex; the decltype removes it for
    // the others. `page` is read without a test, so such a request must come with a page pointer.
    req.set_pageindex(*page);
    req.set_limit(NORIX_SDK_CHANNEL_PAGE);
}
// Takes the requests without a page. For a paged request the template above wins, because it
// matches the type exactly while this one needs a conversion to the base class.
inline void setPage(google::protobuf::Message&, const uint32_t*) {}

// The shape of the DVS operations that fill one record: the record pointer checked, cleared
// first when `clearFirst` (the state and disk records), one page asked for when `page` is
// given, then the copy.
template <class Request, class Reply, class Record, class Copy>
int recordRequest(DvsRequestContext& context, const char* method, Record* record, const uint32_t* page,
                  bool clearFirst, Copy copy, MediaDock::RequestCancel* cancel = nullptr) {
    // The qualified name is needed because the parameter `record` hides the function of that name.
    if (!record) return NorixSdk::record(kBadParam);
    // Clearing comes before the online check and the request, so these records read as all zero
    // after a failure. Records with clearFirst false keep their old contents in that case.
    if (clearFirst) std::memset(record, 0, sizeof(*record));
    Request req;
    setPage(req, page);
    Reply reply;
    const int rc = context.sendDvsCommand(method, req, &reply, cancel);
    if (rc != kOk) return rc;
    copy(reply, record);
    return NorixSdk::record(kOk);
}
}  // namespace

int DvsRequestContext::getDvsDBInfo(NORIX_SDK_DvsDBInfo* info) {
    // clearFirst is false because copyDvsDBInfo clears the record itself, once the reply is there.
    return recordRequest<P::GetDvsDBInfoRequest, P::GetDvsDBInfoResponse>(*this, "getDvsDBInfo", info, nullptr, false,
                                                                          copyDvsDBInfo);
}

int DvsRequestContext::getDvsBasicInfo(NORIX_SDK_DvsBasicInfo* info, MediaDock::RequestCancel* cancel) {
    // The spelling of the method string is part of the request and has to stay as it is. This is
    // the one record request that hands on a cancel object.
    return recordRequest<P::GetDvsBaiscInfoRequest, P::GetDvsBasicInfoResponse>(*this, "getDvsBaiscInfo", info, nullptr,
                                                                                false, copyDvsBasicInfo, cancel);
}

int DvsRequestContext::getDvsDiskInfo(NORIX_SDK_DvsDiskInfos* info) {
    // Cleared first because copyDiskInfo writes the count only when there is a disk, and leaves
    // unused slots alone.
    return recordRequest<P::GetDvsDiskInfoRequest, P::GetDvsDiskInfoResponse>(*this, "getDvsDiskInfo", info, nullptr,
                                                                              true, copyDiskInfo);
}

int DvsRequestContext::getCameraChannelInfos(uint32_t pageIndex, NORIX_SDK_CameraChannelInfos* page) {
    // The address of the by-value parameter is enough: setPage reads it before the request goes
    // out and nothing keeps it.
    return recordRequest<P::GetDvsCameraChannelInfosRequest, P::GetDvsCameraChannelInfosResponse>(
        *this, "getDvsCameraChannelInfos", page, &pageIndex, false, copyCameraChannels);
}

int DvsRequestContext::getAlarmInputChannelInfos(uint32_t pageIndex, NORIX_SDK_AlarmChannelInfos* page) {
    return recordRequest<P::GetDvsAlarmInputChannelInfosRequest, P::GetDvsAlarmInputChannelInfosResponse>(
        *this, "getDvsAlarmInputChannelInfos", page, &pageIndex, false,
        [](const P::GetDvsAlarmInputChannelInfosResponse& r, NORIX_SDK_AlarmChannelInfos* p) {
            copyAlarmChannels(r.info(), p);
        });
}

int DvsRequestContext::getAlarmOutputChannelInfos(uint32_t pageIndex, NORIX_SDK_AlarmChannelInfos* page) {
    // The method string lacks the "Dvs" that the input request has in the same place; the two are
    // not built from one pattern.
    return recordRequest<P::GetDvsAlarmOutputChannelInfosRequest, P::GetDvsAlarmOutputChannelInfosResponse>(
        *this, "getAlarmOutputChannelInfos", page, &pageIndex, false,
        [](const P::GetDvsAlarmOutputChannelInfosResponse& r, NORIX_SDK_AlarmChannelInfos* p) {
            copyAlarmChannels(r.info(), p);
        });
}

int DvsRequestContext::getDvsState(int* online) {
    // The result is a single int and not a record, so the steps of recordRequest are written out.
    // `online` is set only on success.
    if (!online) return record(kBadParam);
    P::GetDvsStateRequest req;
    P::GetDvsStateResponse reply;
    const int rc = sendDvsCommand("getDvsState", req, &reply);
    if (rc != kOk) return rc;
    *online = reply.online();
    return record(kOk);
}

int DvsRequestContext::getCameraStates(uint32_t pageIndex, NORIX_SDK_CameraStates* states) {
    // The record is cleared first because copyStateSection writes only as many bytes as the reply
    // has states. With 8 states, bytes 8 to 31 stay 0.
    return recordRequest<P::GetDvsCameraStatesRequest, P::GetDvsCameraStatesResponse>(
        *this, "getCameraStates", states, &pageIndex, true, copyCameraStates);
}

int DvsRequestContext::getAlarmInputStates(uint32_t pageIndex, NORIX_SDK_AlarmInputStates* states) {
    return recordRequest<P::GetDvsAlarmInputStaesRequest, P::GetDvsAlarmInputStatesResponse>(
        *this, "getAlarmInputStates", states, &pageIndex, true, copyAlarmInputStates);
}

int DvsRequestContext::getAlarmOutputStates(uint32_t pageIndex, NORIX_SDK_AlarmOutputStates* states) {
    return recordRequest<P::GetDvsAlarmOutputStaesRequest, P::GetDvsAlarmOutputStaesResponse>(
        *this, "getAlarmOutputStates", states, &pageIndex, true, copyAlarmOutputStates);
}

int DvsRequestContext::getDvsCapability(NORIX_SDK_DvsCapability* caps, int* count) {
    // Two outputs don't fit recordRequest, so the pointers are checked here. Both stay untouched
    // when the request fails.
    if (!caps || !count) return record(kBadParam);
    P::GetDvsCapabilityRequest req;
    P::GetDvsCapabilityResponse reply;
    const int rc = sendDvsCommand("getDvsCapability", req, &reply);
    if (rc != kOk) return rc;
    copyCapabilities(reply, caps, count);
    return record(kOk);
}

int DvsRequestContext::syncDvsTime() {
    P::SyncDvsTimeRequest req;
    const int rc = sendDvsCommand("syncDVSTime", req, nullptr);
    // sendRequest has already recorded a failure; only success is still to be recorded. The other
    // operations without a result end the same way.
    return rc != kOk ? rc : record(kOk);
}

int DvsRequestContext::getDvsConfig(const char* inputUrl, char* buffer, int bufferSize, uint32_t* length) {
    // A buffer size of 0 is allowed and suits an empty answer; a negative one is refused before
    // anything is sent.
    if (!inputUrl || !buffer || !length || bufferSize < 0) return record(kBadParam);
    P::GetDvsConfigRequest req;
    req.set_inputurl(inputUrl);
    P::GetDvsConfigResponses reply;
    const int rc = sendDvsCommand("getDvsTransParms", req, &reply);
    if (rc != kOk) return rc;
    // The length the reply states is checked against the bytes it really carries, so the copy
    // below can't read past the end of them.
    const int64_t n = statedLength(reply.parabufsize(), reply.parabufdata());
    if (n < 0) return record(kBadReply);
    // With a buffer of 100 bytes, a reply of 100 fits and one of 120 gives kBufferTooSmall with
    // nothing copied and `length` unchanged. No terminator is added, so the caller has to go by
    // `length`.
    if (bufferSize < n) return record(kBufferTooSmall);
    std::memcpy(buffer, reply.parabufdata().data(), static_cast<size_t>(n));
    *length = static_cast<uint32_t>(n);
    return record(kOk);
}

int DvsRequestContext::excuteDvsCommand(const char* module, const char* method, const void* input,
                                        uint32_t inputLength, char* output, int* outputLength) {
    // *outputLength is read as the capacity of `output` here and overwritten with the number of
    // bytes at the end, so the caller must set it before each call. `input` must not be null even
    // when inputLength is 0.
    if (!module || !method || !input || !output || !outputLength || *outputLength < 0) return record(kBadParam);
    P::ExcuteDvsCommandRequest req;
    req.set_cmdmodule(module);
    req.set_cmdmethod(method);
    // Protobuf copies the bytes with their explicit length, so the input may contain zeros.
    req.set_inputbuf(input, inputLength);
    P::ExcuteDvsCommandResponses reply;
    const int rc = sendDvsCommand("excuteDvsTransCommand", req, &reply);
    if (rc != kOk) return rc;
    const int64_t n = statedLength(reply.outbuflen(), reply.outbuf());
    if (n < 0) return record(kBadReply);
    // Tested before the copy; on this return *outputLength still holds the capacity.
    if (*outputLength < n) return record(kBufferTooSmall);
    std::memcpy(output, reply.outbuf().data(), static_cast<size_t>(n));
    *outputLength = static_cast<int>(n);
    return record(kOk);
}

int DvsRequestContext::rebootDvs() {
    P::RebootDvsRequest req;
    // kOk tells that the request was answered without an error, not that the device has restarted.
    const int rc = sendDvsCommand("rebootDvs", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

int DvsRequestContext::setupAlarm(uint32_t channel, uint32_t type, uint32_t state) {
    P::SetupAlarmRequest req;
    // The three values go into the request unchanged; their meaning is a matter between the caller
    // and the platform.
    req.set_alarmchannel(channel);
    req.set_alarmtype(type);
    req.set_setupstate(state);
    const int rc = sendDvsCommand("setupAlarm", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

int DvsRequestContext::queryLogFiltersAndFormats(const char* filterFile, const char* formatFile) {
    if (!filterFile || !formatFile) return record(kBadParam);
    P::GetDvsLogQueryFiltersAndFormatsRequest req;
    P::GetDvsLogQueryFiltersAndFormatsResponse reply;
    const int rc = sendDvsCommand("getDvsLogQueryFiltersAndFormats", req, &reply);
    if (rc != kOk) return rc;
    // Both files open before either is written: a path that cannot be opened writes neither.
    Base::File filters, formats;
    // The files are opened only after a good reply, so a failed request doesn't truncate files
    // that already exist.
    if (!filters.open(filterFile, kLogFileMode)) return record(kFileError);
    if (!formats.open(formatFile, kLogFileMode)) return record(kFileError);
    // The chain stops at the first step that fails, and the flushes belong to it so that an error
    // that shows only on flushing still gives kFileError. Both files are closed in either case.
    const bool written = writeAll(filters, reply.logfiltersxml(), reply.logfiltersxml().size()) && filters.flush() &&
                         writeAll(formats, reply.logformatxml(), reply.logformatxml().size()) && formats.flush();
    filters.close();
    formats.close();
    return record(written ? kOk : kFileError);
}

// ---- DVS requests by address text ----------------------------------------------------------

template <class Request>
int CameraUrlContext::send(const char* method, Request& request, google::protobuf::Message* reply) {
    // The counterpart of sendDvsCommand for devices named by address text. It fills in only the
    // user: the address field has a different name in some requests, so each method sets it
    // itself.
    if (!isOnline(*m_user)) return recordOffline();
    request.set_userid(m_user->user.getUserHandle());
    return sendRequest(*m_user, method, request, reply);
}

int CameraUrlContext::setDvsColor(uint32_t brightness, uint32_t contrast, uint32_t saturation, uint32_t hue) {
    P::SetDvsColorRequest req;
    req.set_cameraurl(m_url);
    req.set_brightness(brightness);
    req.set_contrast(contrast);
    req.set_saturation(saturation);
    req.set_hue(hue);
    const int rc = send("setDvsColor", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

int CameraUrlContext::getDvsColor(uint32_t* brightness, uint32_t* contrast, uint32_t* saturation, uint32_t* hue) {
    // All four pointers are checked before the request, so the caller gets either all four values
    // or none.
    if (!brightness || !contrast || !saturation || !hue) return record(kBadParam);
    P::GetDvsColorRequest req;
    req.set_cameraurl(m_url);
    P::GetDvsColorResponses reply;
    const int rc = send("getDvsColor", req, &reply);
    if (rc != kOk) return rc;
    *brightness = reply.brightness();
    *contrast = reply.contrast();
    *saturation = reply.saturation();
    *hue = reply.hue();
    return record(kOk);
}

int CameraUrlContext::snapPictureNoView(const char* filePath, uint32_t* imageType) {
    if (!filePath || !imageType) return record(kBadParam);
    Base::File file;
    // Opened before the request, so that a path that can't be written costs no picture request.
    if (!file.open(filePath, kSnapFileMode)) return record(kFileError);
    P::SnapPictureNoViewRequest req;
    req.set_userid(m_user->user.getUserHandle());
    req.set_cameraurl(m_url);
    P::SnapPictureNoViewResponses reply;
    // sendRequest is not used because its response object ends with the call, while this one must
    // live on to deliver the further parts.
    MediaDock::CmdResponse response(&reply, true);
    if (m_user->user.sendCommand(kUserManagerModule, "snapPictureNoView", &req, response, kRequestTimeoutMs, 0,
                                 kPlatformDispatcherId) != 0) {
        const MediaDock::CmdResponse::ErrorInfo& e = response.errorInfo();
        return record(e.signedCode(), e.text);
    }
    *imageType = reply.imagetype();
    // The first part is already in `reply` when the loop starts, and each nextPartialResponse puts
    // the next one there. For three parts the order is write, next, write, next, write, complete.
    for (;;) {
        const int64_t n = statedLength(reply.imagesize(), reply.imagedata());
        if (n < 0) return record(kBadReply);
        // Only the stated number of bytes is written, not the whole field. A part of 0 bytes is
        // fine and adds nothing.
        if (!writeAll(file, reply.imagedata(), static_cast<size_t>(n))) return record(kFileError);
        // Asked after the write, so that the last part is stored before the loop ends.
        if (response.complete()) break;
        const MediaDock::CmdResponse::ErrorInfo next = response.nextPartialResponse();
        if (!next.ok()) {
            // A part that arrived but failed carries its own code (a refusal of the platform,
            // or what did not parse) in the response; a part that never came has -603.
            const MediaDock::CmdResponse::ErrorInfo& detail = response.errorInfo();
            // The part's own error wins when there is one, as it tells more than the general
            // failure to get a part.
            return detail.ok() ? record(next.signedCode(), next.text) : record(detail.signedCode(), detail.text);
        }
    }
    file.close();
    return record(kOk);
}

int CameraUrlContext::controlDvsPtz(uint32_t command, uint32_t stopFlag, uint32_t speed) {
    P::ControlDvsPtzRequest req;
    req.set_cameraurl(m_url);
    req.set_ptzcommand(command);
    // The message field is signed, so the bits are kept but large values turn negative: 0xFFFFFFFF
    // is sent as -1. The same holds for the speed.
    req.set_stopflag(static_cast<int32_t>(stopFlag));
    req.set_speed(static_cast<int32_t>(speed));
    const int rc = send("controlDvsPtz", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

int CameraUrlContext::controlDvsPreset(uint32_t command, uint32_t index) {
    P::ControlDvsPresetRequest req;
    // Command and index are handed on as given; the answer carries no data, only a code.
    req.set_cameraurl(m_url);
    req.set_presetcmd(command);
    req.set_presetindex(index);
    const int rc = send("controlDvsPreset", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

int CameraUrlContext::queryPtzExactGotoRange(NORIX_SDK_PtzExactGotoRange* range) {
    if (!range) return record(kBadParam);
    P::QueryControlDvsPtzExactGotoRangeRequest req;
    req.set_cameraurl(m_url);
    P::QueryControlDvsPtzExactGotoRangeResponse reply;
    // The misspelled method string is what goes out in the request; correcting it here alone would
    // ask for a different method.
    const int rc = send("queryDvsPtzExactGotoRanage", req, &reply);
    if (rc != kOk) return rc;
    copyPtzRange(reply, range);
    return record(kOk);
}

int CameraUrlContext::controlPtzExactGoto(float pan, float tilt, float zoom) {
    P::ControlDvsPtzExactGotoRequest req;
    req.set_cameraurl(m_url);
    // The positions are sent as given and are not compared here with the limits that
    // queryPtzExactGotoRange delivers.
    req.set_panpos(pan);
    req.set_tiltpos(tilt);
    req.set_zoompos(zoom);
    const int rc = send("controlDvsPtzExactGoto", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

int CameraUrlContext::setDvsAlarmOutput(uint32_t status) {
    P::SetDvsAlarmOutputRequest req;
    // The context's address has to name an alarm output for this call, and not a camera; it goes
    // into a field of its own.
    req.set_alarmoutputurl(m_url);
    req.set_alarmoutputstatus(static_cast<int32_t>(status));
    const int rc = send("setDvsAlarmOutput", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

int CameraUrlContext::resetDvsAlarmInput() {
    P::ResetAlarmInputRequest req;
    // Here the address stands for an alarm input. The request has no other field besides the user,
    // which send fills in.
    req.set_alarminputurl(m_url);
    const int rc = send("resetDvsAlarmInput", req, nullptr);
    return rc != kOk ? rc : record(kOk);
}

}  // namespace NorixSdk
}  // namespace Ostrel
