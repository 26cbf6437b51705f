#pragma once

// The platform and DVS requests of the SDK. Each export looks its user up and builds one of
// these short-lived contexts on its stack; the context's counted reference keeps the user
// alive for the call, even when another thread logs it out meanwhile. Every request goes to
// the platform module "NORIX_UserManager" and waits up to 30 s for its reply.
//
// Each operation checks its own arguments (-103) and, except where said, that the user is
// online (-501 "用户掉线"), sends, copies the reply into the caller's record and records its
// result as the last error. Nothing of the caller's is written on failure, except the records
// that an operation clears before it sends.

#include <cstdint>
#include <string>

#include "UserManager.h"
#include "norix/norix_sdk.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace Ostrel {
namespace ZRQ {
class ZRQ_Message;
}
namespace NorixSdk {

constexpr unsigned kRequestTimeoutMs = 30000;
constexpr unsigned kPlatformDispatcherId = 8888;

// Sends `request` to (NORIX_UserManager, method) and parses the reply into `reply` (may be
// null). 0, or the reply's code, which it also records with the reply's text.
// With `cancel` (may be null): cancel() ends the wait at once (-402), and a request made after it
// is not sent.
int sendRequest(SdkUser& user, const char* method, const google::protobuf::Message& request,
                google::protobuf::Message* reply, MediaDock::RequestCancel* cancel = nullptr);

// Unwraps the body of a received reply or notice into `out`: false when its transport code
// (ZRQ_ErrorCodeKey) is not ZRQCode_OK, its wrapper does not parse or says failure, or the inner message does not parse.
bool parseMessageBody(google::protobuf::Message& out, const ZRQ::ZRQ_Message& message);

// Platform information (the user manager module's own data).
class PlatformRequest {
public:
    explicit PlatformRequest(const UserPtr& user) : m_user(user) {}
    int getOrganizationInfo(uint32_t zrqId, uint32_t pageIndex, uint32_t* total, NORIX_SDK_OrganizationInfos* page);
    int getDvsList(uint32_t zrqId, uint32_t pageIndex, uint32_t* total, NORIX_SDK_DvsListInfos* page);
    int getCameraList(uint32_t zrqId, uint32_t pageIndex, uint32_t* total, NORIX_SDK_CameraListInfos* page);
    int getAlarmInputList(uint32_t zrqId, uint32_t pageIndex, uint32_t* total, NORIX_SDK_AlarmInputListInfos* page);
    int queryKelInfo(uint32_t zrqId, NORIX_SDK_KelInfo* info);
    int syncKelClock(uint32_t zrqId);
    // No online check; nothing recorded on success.
    int getServerCfgInfo(NORIX_SDK_MpsInfos* list);

private:
    bool online() const;
    UserPtr m_user;
};

// Requests addressed to one DVS by centre code and DVS code.
class DvsRequestContext {
public:
    DvsRequestContext(const UserPtr& user, uint32_t zrqId, uint32_t dvsId) : m_user(user), m_zrqId(zrqId), m_dvsId(dvsId) {}
    int getDvsDBInfo(NORIX_SDK_DvsDBInfo* info);
    // `cancel` (may be null) lets a stop cut the request (sendRequest).
    int getDvsBasicInfo(NORIX_SDK_DvsBasicInfo* info, MediaDock::RequestCancel* cancel = nullptr);
    int getDvsDiskInfo(NORIX_SDK_DvsDiskInfos* info);
    int getCameraChannelInfos(uint32_t pageIndex, NORIX_SDK_CameraChannelInfos* page);
    int getAlarmInputChannelInfos(uint32_t pageIndex, NORIX_SDK_AlarmChannelInfos* page);
    int getAlarmOutputChannelInfos(uint32_t pageIndex, NORIX_SDK_AlarmChannelInfos* page);
    int getDvsState(int* online);
    int getCameraStates(uint32_t pageIndex, NORIX_SDK_CameraStates* states);
    int getAlarmInputStates(uint32_t pageIndex, NORIX_SDK_AlarmInputStates* states);
    int getAlarmOutputStates(uint32_t pageIndex, NORIX_SDK_AlarmOutputStates* states);
    int getDvsCapability(NORIX_SDK_DvsCapability* caps, int* count);
    int syncDvsTime();
    int getDvsConfig(const char* inputUrl, char* buffer, int bufferSize, uint32_t* length);
    int excuteDvsCommand(const char* module, const char* method, const void* input, uint32_t inputLength,
                         char* output, int* outputLength);
    int rebootDvs();
    int setupAlarm(uint32_t channel, uint32_t type, uint32_t state);
    int queryLogFiltersAndFormats(const char* filterFile, const char* formatFile);

    // The shared send-and-wait of the family: online check, identity fields, send. 0, or the
    // code it recorded.
    template <class Request>
    int sendDvsCommand(const char* method, Request& request, google::protobuf::Message* reply,
                       MediaDock::RequestCancel* cancel = nullptr);

private:
    UserPtr m_user;
    uint32_t m_zrqId;
    uint32_t m_dvsId;
};

// Requests addressed to one camera, alarm input or alarm output by its address text.
class CameraUrlContext {
public:
    CameraUrlContext(const UserPtr& user, const char* url) : m_user(user), m_url(url) {}
    int setDvsColor(uint32_t brightness, uint32_t contrast, uint32_t saturation, uint32_t hue);
    int getDvsColor(uint32_t* brightness, uint32_t* contrast, uint32_t* saturation, uint32_t* hue);
    int snapPictureNoView(const char* filePath, uint32_t* imageType);
    int controlDvsPtz(uint32_t command, uint32_t stopFlag, uint32_t speed);
    int controlDvsPreset(uint32_t command, uint32_t index);
    int queryPtzExactGotoRange(NORIX_SDK_PtzExactGotoRange* range);
    int controlPtzExactGoto(float pan, float tilt, float zoom);
    int setDvsAlarmOutput(uint32_t status);
    int resetDvsAlarmInput();

private:
    template <class Request>
    int send(const char* method, Request& request, google::protobuf::Message* reply);
    UserPtr m_user;
    std::string m_url;
};

}  // namespace NorixSdk
}  // namespace Ostrel
