/*
 * norix_sdk.h - the client SDK of the video-surveillance platform: one flat C interface.
 *
 * ==== Defaults for every function (each function block states only where it differs) ====
 *
 * Results. Every function returns an int: 0 on success, otherwise a negative code of the
 * result table below, or a code that the platform itself gave when it refused a request
 * (then the platform's text comes with it). NORIX_SDK_GetLastError gives the code and text of
 * the last call made on the calling thread; a function records its result there before it
 * returns, success included ("成功"), unless its block says otherwise.
 *
 * Checks. Before it does anything a function checks, in the order its block gives, that the
 * SDK is initialised (-204), that the user handle is logged in (-101), its arguments (-103) and,
 * for a platform or device request, that the user is online at the platform (-501, text
 * "用户掉线"). A failing check returns at once: nothing is sent, nothing is created and no
 * out-parameter or caller record is written.
 *
 * Out-parameters and records. Records and pages are the caller's memory, of the exact sizes
 * given below (every layout is fixed, little-endian, checked by static assertions). An
 * out-parameter or record is untouched on failure, except where a block says that a record is
 * cleared before the request is sent. On success, pages write `count` entries and leave the
 * rest of the page as it was, unless a block says the record is cleared. Text fields are UTF-8,
 * cut so that they never end inside a multi-byte sequence and always terminated within their
 * field. The caller keeps ownership of everything it passes; the SDK keeps no pointer after a
 * call returns.
 *
 * Threads. NORIX_SDK_Init and NORIX_SDK_Cleanup are serialised against each other; every
 * other function may be called from any thread, several at once, once NORIX_SDK_Init has
 * returned. Calls block on the calling thread: a platform or device request waits up to
 * 30 s for each reply part, a login waits for the web server and the platform up to the
 * caller's time-out each, and up to 10 s for a new broker connection. A logout on one thread
 * while another thread's request on the same handle runs is safe: the request finishes (or
 * fails) and the handle is gone afterwards.
 *
 * Handles. User handles are positive numbers below 2^31, never reused within a process; a
 * handle that was logged out, or that never was valid, gives -101.
 *
 * Texts passed in are NUL-terminated UTF-8. Nothing is thrown across this interface.
 *
 * ==== Result codes (NORIX_SDK_GetLastError gives the text) ====
 *      0 成功                 -101 用户句柄无效        -103 参数错误          -104 URL错误
 *   -201 初始化失败           -202 对象不存在          -203 对象已满          -204 对象未初始化
 *   -205 创建对象错误         -207 资源不足            -208 设备未找到        -209 Buffer空间不足
 *   -301 路径无效             -302 文件异常            -401 创建流失败        -402 开始流失败
 *   -403 停止流失败           -501 登录失败            -502 密码错误          -503 用户名错误
 *   -505 用户名或密码错误     -601 网络错误            -602 超时              -603 通讯失败
 *   -604 回复包异常           -605 请求包异常          -701 ZRQ不在线         -702 打开队列失败
 *   -703 KEL不在线            -704 KEL版本不匹配       -705 KEL不支持         -706 DVS未分配Host
 *   -707 DVS未登录            -708 DVS登录中           -709 DVS登录失败       -710 连接ZRQ错误
 *   -711 数据库版本不匹配     -712 平台中心ID已存在    -801 DVS不支持         -802 未认证
 *   -210 连接路数限制         -211 网络带宽限制        -901 IO异常            -902 无可用的存储单元
 *   -903 无可用的存储空间     -904 无视频流            -905 存储索引错误      -906 存储数据错误
 *   -1001 分配内存失败        -1003 正在诊断中         -1004 诊断结果超时     -1005 诊断失败
 * Any other code reads "未知错误". What the caller does next:
 *   -101: log in again.  -103: fix the arguments.  -204: call NORIX_SDK_Init.
 *   -501 with "用户掉线": the platform lost the user; the SDK logs it in again by itself, retry
 *         later or log out.  -601: check the web server address, the network, the time-out.
 *   -603 / -604: the platform did not answer / answered with something unreadable; retry.
 *   -209: give a larger buffer.  -302: check the file path.
 */
#ifndef NORIX_SDK_H
#define NORIX_SDK_H

#include <stdint.h>

#ifndef NORIX_API
#define NORIX_API __attribute__((visibility("default")))
#endif
/* Calling convention of the SDK's callbacks: the platform default. */
#define NORIX_CALLBACK

#ifdef __cplusplus
#define NORIX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#include <cstddef>
extern "C" {
#else
#include <stddef.h>
#define NORIX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define NORIX_CHECK_SIZE(type, size) NORIX_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define NORIX_CHECK_OFFSET(type, field, offset) \
    NORIX_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

/* ======================================================================================== */
/* Records                                                                                  */
/* ======================================================================================== */

/* Version of the SDK library (NORIX_SDK_GetSDKVersion). */
typedef struct NORIX_SDK_Version {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t revision;
} NORIX_SDK_Version;
NORIX_CHECK_SIZE(NORIX_SDK_Version, 16);

/* The application's identity, given with a login. Each field is read up to its first NUL or
 * to its end, whichever comes first. */
typedef struct NORIX_SDK_LoginInfo {
    char appUserName[128];  /* application user name */
    char organization[256]; /* organisation */
    char appType[64];       /* application type and identity */
    char appAuthKey[64];    /* application authentication key */
} NORIX_SDK_LoginInfo;
NORIX_CHECK_SIZE(NORIX_SDK_LoginInfo, 512);
NORIX_CHECK_OFFSET(NORIX_SDK_LoginInfo, organization, 128);
NORIX_CHECK_OFFSET(NORIX_SDK_LoginInfo, appType, 384);
NORIX_CHECK_OFFSET(NORIX_SDK_LoginInfo, appAuthKey, 448);

/* A point in time, broken down in the local time zone. Rebuild a time from year, month, day,
 * hour, minute and second. */
typedef struct NORIX_SDK_Time {
    uint32_t year;
    uint32_t month;   /* 1..12 */
    uint32_t day;     /* 1..31 */
    uint32_t weekday; /* 0 Sunday .. 6 Saturday */
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t reserved; /* always 0 */
    uint32_t zone;     /* the local zone's offset from UTC in minutes east (480 for UTC+8) */
} NORIX_SDK_Time;
NORIX_CHECK_SIZE(NORIX_SDK_Time, 36);
NORIX_CHECK_OFFSET(NORIX_SDK_Time, hour, 16);
NORIX_CHECK_OFFSET(NORIX_SDK_Time, reserved, 28);
NORIX_CHECK_OFFSET(NORIX_SDK_Time, zone, 32);

/* ---- Platform lists (pages of one request each) ---- */

#define NORIX_SDK_ORGANIZATION_PAGE 32
#define NORIX_SDK_DVS_PAGE 32
#define NORIX_SDK_CAMERA_PAGE 320
#define NORIX_SDK_ALARM_INPUT_PAGE 320
#define NORIX_SDK_MPS_MAX 32

typedef struct NORIX_SDK_OrganizationInfo {
    char name[256];
    uint32_t code;
    uint32_t zrqId; /* centre code */
    uint32_t parentCode;
} NORIX_SDK_OrganizationInfo;
NORIX_CHECK_SIZE(NORIX_SDK_OrganizationInfo, 268);
NORIX_CHECK_OFFSET(NORIX_SDK_OrganizationInfo, code, 256);
NORIX_CHECK_OFFSET(NORIX_SDK_OrganizationInfo, zrqId, 260);
NORIX_CHECK_OFFSET(NORIX_SDK_OrganizationInfo, parentCode, 264);

typedef struct NORIX_SDK_OrganizationInfos {
    uint32_t count; /* entries written */
    NORIX_SDK_OrganizationInfo infos[NORIX_SDK_ORGANIZATION_PAGE];
} NORIX_SDK_OrganizationInfos;
NORIX_CHECK_SIZE(NORIX_SDK_OrganizationInfos, 8580);

typedef struct NORIX_SDK_DvsListInfo {
    uint32_t zrqId;
    uint32_t dvsId;
    uint32_t cameraCount;
    char name[64];
    char devType[24];
    char netAddress[48];
    uint32_t port;
    uint32_t alarmInputCount;
    uint32_t alarmOutputCount;
    uint32_t audioCount;
    uint32_t organizationCode;
    uint8_t enable; /* 0 or 1 */
    uint8_t _pad169[3];
} NORIX_SDK_DvsListInfo;
NORIX_CHECK_SIZE(NORIX_SDK_DvsListInfo, 172);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, cameraCount, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, name, 12);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, devType, 76);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, netAddress, 100);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, port, 148);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, alarmInputCount, 152);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, alarmOutputCount, 156);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, audioCount, 160);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, organizationCode, 164);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsListInfo, enable, 168);

typedef struct NORIX_SDK_DvsListInfos {
    uint32_t count;
    NORIX_SDK_DvsListInfo infos[NORIX_SDK_DVS_PAGE];
} NORIX_SDK_DvsListInfos;
NORIX_CHECK_SIZE(NORIX_SDK_DvsListInfos, 5508);

/* One live stream of a camera. A stream the platform leaves out reads as zeros and an empty
 * name. */
typedef struct NORIX_SDK_CameraStreamInfo {
    uint32_t index;
    uint32_t resolution;
    uint8_t enable; /* 0 or 1 */
    char name[64];
    uint8_t _pad73[3];
} NORIX_SDK_CameraStreamInfo;
NORIX_CHECK_SIZE(NORIX_SDK_CameraStreamInfo, 76);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraStreamInfo, resolution, 4);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraStreamInfo, enable, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraStreamInfo, name, 9);

typedef struct NORIX_SDK_CameraListInfo {
    uint32_t zrqId;
    uint32_t dvsId;
    char name[64];
    uint8_t reserved72[64]; /* never written by the SDK: the caller's */
    uint32_t index;         /* channel number */
    uint16_t type;          /* low 16 bits of the platform's type */
    uint16_t enable;        /* 0 or 1 */
    uint16_t exists;        /* 0 or 1 */
    uint16_t _pad146;
    NORIX_SDK_CameraStreamInfo mainStream;
    NORIX_SDK_CameraStreamInfo subStream;
    NORIX_SDK_CameraStreamInfo ext1Stream;
    NORIX_SDK_CameraStreamInfo ext2Stream;
} NORIX_SDK_CameraListInfo;
NORIX_CHECK_SIZE(NORIX_SDK_CameraListInfo, 452);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, name, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, reserved72, 72);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, index, 136);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, type, 140);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, enable, 142);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, exists, 144);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, mainStream, 148);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, subStream, 224);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, ext1Stream, 300);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraListInfo, ext2Stream, 376);

typedef struct NORIX_SDK_CameraListInfos {
    uint32_t count;
    NORIX_SDK_CameraListInfo infos[NORIX_SDK_CAMERA_PAGE];
} NORIX_SDK_CameraListInfos;
NORIX_CHECK_SIZE(NORIX_SDK_CameraListInfos, 144644);

typedef struct NORIX_SDK_AlarmInputListInfo {
    uint32_t zrqId;
    uint32_t dvsId;
    char name[64];
    uint32_t index;
    uint16_t enable; /* 0 or 1 */
    uint16_t _pad78;
} NORIX_SDK_AlarmInputListInfo;
NORIX_CHECK_SIZE(NORIX_SDK_AlarmInputListInfo, 80);
NORIX_CHECK_OFFSET(NORIX_SDK_AlarmInputListInfo, name, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_AlarmInputListInfo, index, 72);
NORIX_CHECK_OFFSET(NORIX_SDK_AlarmInputListInfo, enable, 76);

typedef struct NORIX_SDK_AlarmInputListInfos {
    uint32_t count;
    NORIX_SDK_AlarmInputListInfo infos[NORIX_SDK_ALARM_INPUT_PAGE];
} NORIX_SDK_AlarmInputListInfos;
NORIX_CHECK_SIZE(NORIX_SDK_AlarmInputListInfos, 25604);

/* The platform itself. */
typedef struct NORIX_SDK_KelInfo {
    uint32_t online;
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t revision;
    char name[64];
    uint32_t zrqId;
} NORIX_SDK_KelInfo;
NORIX_CHECK_SIZE(NORIX_SDK_KelInfo, 88);
NORIX_CHECK_OFFSET(NORIX_SDK_KelInfo, revision, 16);
NORIX_CHECK_OFFSET(NORIX_SDK_KelInfo, name, 20);
NORIX_CHECK_OFFSET(NORIX_SDK_KelInfo, zrqId, 84);

/* One media-processing server. */
typedef struct NORIX_SDK_MpsInfo {
    char netAddress[64];
    uint32_t port;
} NORIX_SDK_MpsInfo;
NORIX_CHECK_SIZE(NORIX_SDK_MpsInfo, 68);
NORIX_CHECK_OFFSET(NORIX_SDK_MpsInfo, port, 64);

typedef struct NORIX_SDK_MpsInfos {
    uint32_t count;
    NORIX_SDK_MpsInfo infos[NORIX_SDK_MPS_MAX];
} NORIX_SDK_MpsInfos;
NORIX_CHECK_SIZE(NORIX_SDK_MpsInfos, 2180);

/* ---- DVS records ---- */

#define NORIX_SDK_CHANNEL_PAGE 32
#define NORIX_SDK_CAPABILITY_MAX 64
#define NORIX_SDK_DISK_MAX 12
#define NORIX_SDK_VOLUME_MAX 24

typedef struct NORIX_SDK_DvsDBInfo {
    char name[64];
    uint32_t zrqId;
    uint32_t dvsId;
    uint32_t connectWay;
    uint32_t connectState;
    char componentName[64];
    char version[64];
} NORIX_SDK_DvsDBInfo;
NORIX_CHECK_SIZE(NORIX_SDK_DvsDBInfo, 208);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDBInfo, zrqId, 64);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDBInfo, dvsId, 68);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDBInfo, connectWay, 72);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDBInfo, connectState, 76);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDBInfo, componentName, 80);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDBInfo, version, 144);

/* One version block of a DVS. */
typedef struct NORIX_SDK_DvsVersion {
    uint8_t present; /* 1 when the block was filled */
    char name[64];
    uint8_t _pad65[3];
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t revision;
    char description[128];
    uint8_t marker; /* 0 or 1 */
    uint8_t _pad213[3];
} NORIX_SDK_DvsVersion;
NORIX_CHECK_SIZE(NORIX_SDK_DvsVersion, 216);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsVersion, name, 1);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsVersion, major, 68);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsVersion, minor, 72);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsVersion, build, 76);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsVersion, revision, 80);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsVersion, description, 84);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsVersion, marker, 212);

typedef struct NORIX_SDK_TalkbackAudioFormat {
    uint32_t audioType; /* 0xFFFFFFFF marks the end of a shorter list */
    uint32_t audioChannels;
    uint32_t audioSamplePerSec;
    uint32_t audioBitsPerSec;
} NORIX_SDK_TalkbackAudioFormat;
NORIX_CHECK_SIZE(NORIX_SDK_TalkbackAudioFormat, 16);

typedef struct NORIX_SDK_DvsBasicInfo {
    char name[64];
    uint32_t cameraCount;
    uint32_t alarmInputCount;
    uint32_t alarmOutputCount;
    uint32_t talkbackChannelCount;
    char manufacturer[64];
    char model[64];
    NORIX_SDK_DvsVersion hardwareVersion;
    NORIX_SDK_DvsVersion firmwareVersion;
    NORIX_SDK_DvsVersion sdkVersion;
    NORIX_SDK_DvsVersion extVersions[4];
    char serialNumber[48];
    uint8_t reserved1768[16]; /* stays 0 */
    NORIX_SDK_TalkbackAudioFormat talkbackFormats[4];
} NORIX_SDK_DvsBasicInfo;
NORIX_CHECK_SIZE(NORIX_SDK_DvsBasicInfo, 1848);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, cameraCount, 64);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, alarmInputCount, 68);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, alarmOutputCount, 72);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, talkbackChannelCount, 76);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, manufacturer, 80);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, model, 144);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, hardwareVersion, 208);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, firmwareVersion, 424);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, sdkVersion, 640);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, extVersions, 856);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, serialNumber, 1720);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, reserved1768, 1768);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsBasicInfo, talkbackFormats, 1784);

typedef struct NORIX_SDK_CameraChannelInfo {
    char name[64];
    uint8_t reserved64[64]; /* never written by the SDK: the caller's */
    uint32_t index;
    uint16_t type;
    uint16_t enable;
    uint16_t exists;
    uint16_t _pad138; /* never written */
    NORIX_SDK_CameraStreamInfo mainStream;
    NORIX_SDK_CameraStreamInfo subStream;
    NORIX_SDK_CameraStreamInfo ext1Stream;
    NORIX_SDK_CameraStreamInfo ext2Stream;
} NORIX_SDK_CameraChannelInfo;
NORIX_CHECK_SIZE(NORIX_SDK_CameraChannelInfo, 444);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraChannelInfo, reserved64, 64);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraChannelInfo, index, 128);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraChannelInfo, type, 132);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraChannelInfo, enable, 134);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraChannelInfo, exists, 136);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraChannelInfo, mainStream, 140);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraChannelInfo, subStream, 216);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraChannelInfo, ext1Stream, 292);
NORIX_CHECK_OFFSET(NORIX_SDK_CameraChannelInfo, ext2Stream, 368);

typedef struct NORIX_SDK_CameraChannelInfos {
    uint32_t count;
    NORIX_SDK_CameraChannelInfo infos[NORIX_SDK_CHANNEL_PAGE];
} NORIX_SDK_CameraChannelInfos;
NORIX_CHECK_SIZE(NORIX_SDK_CameraChannelInfos, 14212);

typedef struct NORIX_SDK_AlarmChannelInfo {
    char name[64];
    uint32_t index;
    uint16_t enable;
    uint16_t _pad70;
} NORIX_SDK_AlarmChannelInfo;
NORIX_CHECK_SIZE(NORIX_SDK_AlarmChannelInfo, 72);
NORIX_CHECK_OFFSET(NORIX_SDK_AlarmChannelInfo, index, 64);
NORIX_CHECK_OFFSET(NORIX_SDK_AlarmChannelInfo, enable, 68);

/* Alarm inputs and alarm outputs alike. */
typedef struct NORIX_SDK_AlarmChannelInfos {
    uint32_t count;
    NORIX_SDK_AlarmChannelInfo infos[NORIX_SDK_CHANNEL_PAGE];
} NORIX_SDK_AlarmChannelInfos;
NORIX_CHECK_SIZE(NORIX_SDK_AlarmChannelInfos, 2308);

typedef struct NORIX_SDK_DvsDiskVolume {
    char volumeSerialNum[32];
    char name[16];
    char diskFormat[32];
    uint64_t totalBytes;
    uint64_t availableBytes;
    uint64_t freeBytes;
    uint32_t state;
    uint32_t _pad108;
} NORIX_SDK_DvsDiskVolume;
NORIX_CHECK_SIZE(NORIX_SDK_DvsDiskVolume, 112);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDiskVolume, name, 32);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDiskVolume, diskFormat, 48);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDiskVolume, totalBytes, 80);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDiskVolume, availableBytes, 88);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDiskVolume, freeBytes, 96);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDiskVolume, state, 104);

typedef struct NORIX_SDK_DvsPhysicalDisk {
    uint8_t reserved0[40]; /* stays 0 */
    uint32_t state;
    char diskSerialNum[32];
    uint32_t volumeCount; /* volumes the DVS listed; may exceed NORIX_SDK_VOLUME_MAX */
    NORIX_SDK_DvsDiskVolume volumes[NORIX_SDK_VOLUME_MAX];
} NORIX_SDK_DvsPhysicalDisk;
NORIX_CHECK_SIZE(NORIX_SDK_DvsPhysicalDisk, 2768);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsPhysicalDisk, state, 40);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsPhysicalDisk, diskSerialNum, 44);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsPhysicalDisk, volumeCount, 76);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsPhysicalDisk, volumes, 80);

typedef struct NORIX_SDK_DvsDiskInfos {
    uint32_t count; /* disks copied */
    uint32_t _pad4;
    NORIX_SDK_DvsPhysicalDisk disks[NORIX_SDK_DISK_MAX];
} NORIX_SDK_DvsDiskInfos;
NORIX_CHECK_SIZE(NORIX_SDK_DvsDiskInfos, 33224);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsDiskInfos, disks, 8);

/* Channel states: one byte per channel (the low byte of the DVS's state value), in ascending
 * order of the channel index within the page. */
typedef struct NORIX_SDK_CameraStates {
    uint8_t videoLost[32];
    uint8_t motionDetected[32];
    uint8_t recording[32];
} NORIX_SDK_CameraStates;
NORIX_CHECK_SIZE(NORIX_SDK_CameraStates, 96);

typedef struct NORIX_SDK_AlarmInputStates {
    uint8_t enabled[32];
    uint8_t active[32];
} NORIX_SDK_AlarmInputStates;
NORIX_CHECK_SIZE(NORIX_SDK_AlarmInputStates, 64);

typedef struct NORIX_SDK_AlarmOutputStates {
    uint8_t state[32];
} NORIX_SDK_AlarmOutputStates;
NORIX_CHECK_SIZE(NORIX_SDK_AlarmOutputStates, 32);

typedef struct NORIX_SDK_DvsCapability {
    uint32_t capability;
    uint32_t value;
} NORIX_SDK_DvsCapability;
NORIX_CHECK_SIZE(NORIX_SDK_DvsCapability, 8);

typedef struct NORIX_SDK_PtzExactGotoRange {
    float minPanPos;
    float maxPanPos;
    float minTiltPos;
    float maxTiltPos;
    float minZoomPos;
    float maxZoomPos;
} NORIX_SDK_PtzExactGotoRange;
NORIX_CHECK_SIZE(NORIX_SDK_PtzExactGotoRange, 24);
NORIX_CHECK_OFFSET(NORIX_SDK_PtzExactGotoRange, maxPanPos, 4);
NORIX_CHECK_OFFSET(NORIX_SDK_PtzExactGotoRange, minTiltPos, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_PtzExactGotoRange, maxZoomPos, 20);

/* A log query's filters (passed by value). */
typedef struct NORIX_SDK_DvsLogFilter {
    char name[64];
    char key[256];
} NORIX_SDK_DvsLogFilter;
typedef struct NORIX_SDK_DvsLogFilters {
    int32_t count; /* filters used, at most 8 */
    NORIX_SDK_DvsLogFilter filters[8];
} NORIX_SDK_DvsLogFilters;
NORIX_CHECK_SIZE(NORIX_SDK_DvsLogFilter, 320);
NORIX_CHECK_SIZE(NORIX_SDK_DvsLogFilters, 2564);
NORIX_CHECK_OFFSET(NORIX_SDK_DvsLogFilters, filters[1].key, 388);

/* One record file of a record-file query. */
typedef struct NORIX_SDK_RecordFileInfo {
    char fileName[256];
    char url[256]; /* playback URL of the file */
    NORIX_SDK_Time startTime;
    NORIX_SDK_Time stopTime;
    int64_t fileSize;
    uint32_t triggerMode;
    char cardNum[32];
    uint8_t locked; /* 0 or 1 */
    uint8_t _pad629[3];
} NORIX_SDK_RecordFileInfo;
NORIX_CHECK_SIZE(NORIX_SDK_RecordFileInfo, 632);
NORIX_CHECK_OFFSET(NORIX_SDK_RecordFileInfo, url, 256);
NORIX_CHECK_OFFSET(NORIX_SDK_RecordFileInfo, startTime, 512);
NORIX_CHECK_OFFSET(NORIX_SDK_RecordFileInfo, stopTime, 548);
NORIX_CHECK_OFFSET(NORIX_SDK_RecordFileInfo, fileSize, 584);
NORIX_CHECK_OFFSET(NORIX_SDK_RecordFileInfo, triggerMode, 592);
NORIX_CHECK_OFFSET(NORIX_SDK_RecordFileInfo, cardNum, 596);
NORIX_CHECK_OFFSET(NORIX_SDK_RecordFileInfo, locked, 628);

typedef struct NORIX_SDK_RecordFileInfos {
    uint32_t count;
    uint32_t _pad4;
    NORIX_SDK_RecordFileInfo files[50];
} NORIX_SDK_RecordFileInfos;
NORIX_CHECK_SIZE(NORIX_SDK_RecordFileInfos, 31608);
NORIX_CHECK_OFFSET(NORIX_SDK_RecordFileInfos, files, 8);

/* Record labels of a centre-storage recording. */
typedef struct NORIX_SDK_LabelList {
    int32_t count;
    int32_t labels[32];
} NORIX_SDK_LabelList;
NORIX_CHECK_SIZE(NORIX_SDK_LabelList, 132);

/* ======================================================================================== */
/* Library                                                                                  */
/* ======================================================================================== */

/* Starts the SDK for the process: the foundation, its log, the network library, the user table
 * and the player library (decoder plug-ins from $NORIX_DECODER_DIR, else the "Decoders" folder
 * beside the library). Once started, later calls return 0 at once.
 * The log: every message of the SDK and the libraries under it goes to NORIXSDK.log in
 *   $NORIX_LOG_DIR, else $XDG_STATE_HOME/norix, else ~/.local/state/norix (made when missing);
 *   at 8 MiB it becomes NORIXSDK.log.1 and a new file begins. Errors are also copied to
 *   standard error; nothing is written to standard output. NORIX_SDK_Cleanup closes it.
 * Memory: the SDK changes no process-wide setting: the application's malloc settings
 *   (mallopt, GLIBC_TUNABLES, its arena count) stay as they are, and nothing trims its heap. The
 *   SDK's large blocks (receive buffers, media records and decoded pictures of 128 KiB and more)
 *   are mappings of its own, given back to the system when they have lain idle, so they neither
 *   raise glibc's dynamic mmap threshold nor leave free memory in its arenas. Views of decoded
 *   frames only decode in the application, and libavcodec takes its own working memory from
 *   malloc on the SDK's decoding threads; what glibc keeps of it follows the application's
 *   settings.
 * Returns: 0; -201 when the player library did not start: the rest of the SDK is up and works,
 *   and the next NORIX_SDK_Init tries the player library again (and returns -201 while it
 *   fails).
 * Thread: any; serialised with NORIX_SDK_Cleanup. */
NORIX_API int NORIX_SDK_Init(void);

/* Takes the SDK down: every user is logged out locally (nothing is sent to the platform),
 * every broker connection is closed, the player library is stopped. Handles given out before
 * are invalid afterwards (-204, and -101 after a new NORIX_SDK_Init). As NORIX_SDK_Logout, it
 * closes the connections only once the platform has answered the stream starts it cut (at most
 * 10 s after each was asked), so that the streams those answers started are stopped.
 * Beside calls on other threads: a NORIX_SDK_Logout running meanwhile ends first (the cleanup
 * returns after it, and closes that logout's connection only then: the same bound holds),
 * unless it still waits for a callback of the user's alarm subscription, status listener or
 * device searches to return: then the cleanup stops that user's streams and waits for the
 * answers of the starts it cut itself, without waiting for the logout. A stream start running
 * meanwhile is stopped (it returns 0) or refused (-101), and leaves no stream started on the
 * platform. A re-login the SDK makes by itself (the platform lost a user's session) that waits
 * for the platform's answer is cut, not waited for.
 * Returns: 0; -204 when the SDK is not initialised.
 * Thread: any; serialised with NORIX_SDK_Init. Do not call it from an SDK callback: from a
 * callback of a play or talkback handle it returns -705 and does nothing. */
NORIX_API int NORIX_SDK_Cleanup(void);

/* The library's version: 2.3, build 9530, revision 0.
 * [out] version: written on success.
 * Returns: 0; -103 when version is null. Works before NORIX_SDK_Init. */
NORIX_API int NORIX_SDK_GetSDKVersion(NORIX_SDK_Version* version);

/* The code and text of the last call on this thread. Leaves the last error as it was.
 * [out] code: the code.
 * [out] text, textSize: the text, cut to textSize - 1 bytes (never inside a UTF-8 sequence)
 *   and always terminated; textSize 1 gives an empty text.
 * Returns: 0; -103 when code or text is null or textSize is below 1 (not recorded).
 * Works before NORIX_SDK_Init. */
NORIX_API int NORIX_SDK_GetLastError(int* code, char* text, int textSize);

/* ======================================================================================== */
/* Users                                                                                    */
/* ======================================================================================== */

/* Logs a user in: asks the platform's web server at host:port for the message broker, opens
 * (or shares) the connection to that broker and logs the user in at the platform.
 * [out] handle: the new user handle, written on success only.
 * [in] host: the web server's host name, IPv4 address or bracketed IPv6 address.
 * [in] port: the web server's port, 1..65535.
 * [in] userName, password: null is sent as an empty text. The password is never logged.
 * [in] info: the application's identity.
 * [in] timeout: seconds, for the broker lookup and again for the platform login; 0 or less
 *   fails the lookup at once (-601).
 * Checks: -204; then handle, host or info null, port outside 1..65535 or a host that is no
 *   host name or address: -103.
 * Returns: 0; -601 when the web server gave no usable broker address in time; the broker
 *   connection's code (for example -710) when the broker cannot be reached; the platform's
 *   code and text when it refused the login (for example -502 "密码错误"). */
NORIX_API int NORIX_SDK_Login(uint32_t* handle, const char* host, int port, const char* userName,
                              const char* password, NORIX_SDK_LoginInfo* info, int timeout);

/* As NORIX_SDK_Login, with a token instead of name and password.
 * [in] tokenMode: 0, 1 or 2, passed on to the platform.
 * Checks: -204; then handle, host or token null, port outside 1..65535 or tokenMode above 2:
 *   -103. */
NORIX_API int NORIX_SDK_LoginByToken(uint32_t* handle, const char* host, int port, const char* token,
                                     uint32_t tokenMode, int timeout);

/* Ends a user locally: its handle becomes invalid, and the broker connection is closed when no
 * other user shares it. No logout message is sent to the platform. Requests of the user that
 * run on other threads finish or fail; none outlives the user's objects. Stream starts of the
 * user that it stops before the platform answered them return at once; the logout itself
 * returns once the platform has answered them (at most 10 s, the start's own reply wait, after
 * each was asked) and the streams those answers started are stopped on the platform. A
 * re-login the SDK makes by itself for the user (the platform lost its session) that waits for
 * the platform's answer is cut, not waited for. Made while NORIX_SDK_Cleanup runs, it returns
 * -101 once the cleanup has taken the user (the cleanup then ends it as this logout would).
 * Checks: -204; -705 from a callback of a play or talkback handle (nothing is done: the stops
 * of the user's streams would wait for that callback); -101. Returns: 0. */
NORIX_API int NORIX_SDK_Logout(uint32_t handle);

/* ======================================================================================== */
/* Platform information                                                                     */
/* ======================================================================================== */
/* Checks of this section, unless a block says otherwise: -204, -101, then the pointers named
 * (-103), then the online state (-501). A refused or unanswered request returns the code and
 * text of the reply (-603 no reply, -604 unreadable reply, or the platform's own code).
 * List pages ask for one page (`pageIndex` counts from 0); page on while the entries collected
 * are fewer than `*total`. */

/* One page of the organisations of centre zrqId (up to 32).
 * [out] total: the number of organisations in all. [out] page: `count` entries. */
NORIX_API int NORIX_SDK_GetOrganizationInfos(uint32_t handle, uint32_t zrqId, uint32_t pageIndex, uint32_t* total,
                                             NORIX_SDK_OrganizationInfos* page);

/* One page of the DVSs of centre zrqId (up to 32). */
NORIX_API int NORIX_SDK_GetDvsList(uint32_t handle, uint32_t zrqId, uint32_t pageIndex, uint32_t* total,
                                   NORIX_SDK_DvsListInfos* page);

/* One page of the cameras of centre zrqId (up to 320) with their live streams. */
NORIX_API int NORIX_SDK_GetDvsCameraList(uint32_t handle, uint32_t zrqId, uint32_t pageIndex, uint32_t* total,
                                         NORIX_SDK_CameraListInfos* page);

/* One page of the alarm inputs of centre zrqId (up to 320). */
NORIX_API int NORIX_SDK_GetDvsAlarmInputChannelInfoList(uint32_t handle, uint32_t zrqId, uint32_t pageIndex,
                                                        uint32_t* total, NORIX_SDK_AlarmInputListInfos* page);

/* The platform's own information. [out] info. */
NORIX_API int NORIX_SDK_QueryKelInfo(uint32_t handle, uint32_t zrqId, NORIX_SDK_KelInfo* info);

/* Asks the platform to synchronise its clock. Checks: -204, -101, -501. */
NORIX_API int NORIX_SDK_SyncSystemTime(uint32_t handle, uint32_t zrqId);

/* The media-processing servers (up to 32), whatever their type.
 * Checks: -101 (no initialisation check: -101 before NORIX_SDK_Init), list null -103; no
 *   online check. On success the last error is left as it was. */
NORIX_API int NORIX_SDK_QueryMPSInfo(uint32_t handle, NORIX_SDK_MpsInfos* list);

/* Video-quality diagnosis: accepted and not acted on. Checks: task null -103, then -204,
 * -101. Returns 0. */
NORIX_API int NORIX_SDK_AssignVQDTask(uint32_t handle, const void* task);
/* Checks: -204, -101. Returns 0. */
NORIX_API int NORIX_SDK_QueryVQDResult(uint32_t handle);

/* Exception capture: accepted and not acted on. Checks: -204, -101. Returns 0; on success the
 * last error is left as it was. */
NORIX_API int NORIX_SDK_StartExceptionCapture(uint32_t handle);
NORIX_API int NORIX_SDK_StopExceptionCapture(uint32_t handle);

/* ======================================================================================== */
/* DVS requests by centre code (zrqId) and DVS code (dvsId)                                 */
/* ======================================================================================== */
/* Checks: -204, -101, then the pointers named (-103), then the online state (-501). Channel
 * lists ask for one page of up to 32 channels. */

/* The DVS's entry in the platform's database. [out] info: cleared and filled on success. */
NORIX_API int NORIX_SDK_GetDvsDBInfo(uint32_t handle, uint32_t zrqId, uint32_t dvsId, NORIX_SDK_DvsDBInfo* info);

/* The DVS's description and versions. [out] info: cleared and filled on success; with fewer
 * than four talkback formats, the entry after the last one has audioType 0xFFFFFFFF. */
NORIX_API int NORIX_SDK_GetDvsBasicInfo(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                        NORIX_SDK_DvsBasicInfo* info);

/* The DVS's disks (up to 12, up to 24 volumes each). [out] info: cleared before the request is
 * sent (also when the user is offline), filled on success. */
NORIX_API int NORIX_SDK_GetDvsDiskInfo(uint32_t handle, uint32_t zrqId, uint32_t dvsId, NORIX_SDK_DvsDiskInfos* info);

/* One page of camera channels. [out] page: `count` entries; the rest stays as it was. */
NORIX_API int NORIX_SDK_GetCameraChannelInfos(uint32_t handle, uint32_t zrqId, uint32_t dvsId, uint32_t pageIndex,
                                              NORIX_SDK_CameraChannelInfos* page);
/* One page of alarm-input channels. */
NORIX_API int NORIX_SDK_GetAlarmInputChannelInfos(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                  uint32_t pageIndex, NORIX_SDK_AlarmChannelInfos* page);
/* One page of alarm-output channels. */
NORIX_API int NORIX_SDK_GetAlarmOutputChannelInfos(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                   uint32_t pageIndex, NORIX_SDK_AlarmChannelInfos* page);

/* Whether the DVS is online at the platform. [out] online: the platform's value. */
NORIX_API int NORIX_SDK_GetDvsState(uint32_t handle, uint32_t zrqId, uint32_t dvsId, int* online);

/* Channel states of one page. [out] states: cleared before the request is sent (also when
 * the user is offline), filled on success. */
NORIX_API int NORIX_SDK_GetCameraStates(uint32_t handle, uint32_t zrqId, uint32_t dvsId, uint32_t pageIndex,
                                        NORIX_SDK_CameraStates* states);
NORIX_API int NORIX_SDK_GetAlarmInputStates(uint32_t handle, uint32_t zrqId, uint32_t dvsId, uint32_t pageIndex,
                                            NORIX_SDK_AlarmInputStates* states);
NORIX_API int NORIX_SDK_GetAlarmOutputStates(uint32_t handle, uint32_t zrqId, uint32_t dvsId, uint32_t pageIndex,
                                             NORIX_SDK_AlarmOutputStates* states);

/* The DVS's capabilities, up to 64 pairs in the DVS's order.
 * [out] capabilities: an array of NORIX_SDK_CAPABILITY_MAX pairs. [out] count: pairs written.
 * Checks: capabilities or count null: -103. */
NORIX_API int NORIX_SDK_GetDvsCapability(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                         NORIX_SDK_DvsCapability* capabilities, int* count);

/* Sets the DVS's clock from the platform's. */
NORIX_API int NORIX_SDK_SyncDvsTime(uint32_t handle, uint32_t zrqId, uint32_t dvsId);

/* Reads a block of the DVS's configuration.
 * [in] inputUrl: what to read, as the DVS understands it.
 * [out] buffer, bufferSize: the bytes; [out] length: their number.
 * Checks: inputUrl, buffer or length null, or bufferSize negative: -103.
 * Returns also: -209 when bufferSize is smaller than the block (nothing written); -604 when the
 *   reply's stated length is negative or beyond its data (nothing written). */
NORIX_API int NORIX_SDK_GetDvsConfig(uint32_t handle, uint32_t zrqId, uint32_t dvsId, const char* inputUrl,
                                     char* buffer, int bufferSize, uint32_t* length);

/* Passes a command through to the DVS and returns its answer.
 * [in] cmdModule, cmdMethod: the DVS's command. [in] input, inputLength: its argument bytes.
 * [out] output; [in,out] outputLength: the room in output, then the answer's length.
 * Checks: any pointer null, or *outputLength negative: -103.
 * Returns also: -209 when the answer does not fit (nothing written); -604 as above. */
NORIX_API int NORIX_SDK_ExcuteDvsCommand(uint32_t handle, uint32_t zrqId, uint32_t dvsId, const char* cmdModule,
                                         const char* cmdMethod, const void* input, uint32_t inputLength, char* output,
                                         int* outputLength);

/* Restarts the DVS. */
NORIX_API int NORIX_SDK_RebootDvs(uint32_t handle, uint32_t zrqId, uint32_t dvsId);

/* Arms or disarms an alarm channel of the DVS. */
NORIX_API int NORIX_SDK_SetupAlarm(uint32_t handle, uint32_t zrqId, uint32_t dvsId, uint32_t alarmChannel,
                                   uint32_t alarmType, uint32_t setupState);

/* Writes the DVS's log filters and log formats (XML texts as the DVS gives them) to two files,
 * each created or truncated.
 * [in] filterFile, formatFile: the paths. Checks: either null: -103.
 * Returns also: -302 when a file cannot be opened (neither file is written). */
NORIX_API int NORIX_SDK_QueryDvsLogFiltersAndFormats(uint32_t handle, uint32_t zrqId, uint32_t dvsId,
                                                     const char* filterFile, const char* formatFile);

/* ======================================================================================== */
/* DVS requests by camera or alarm-channel address                                          */
/* ======================================================================================== */
/* Checks: the pointers named first (-103, also before NORIX_SDK_Init), then -204, -101, then
 * the online state (-501). The address text goes to the platform unchanged. */

/* Sets an alarm output. Checks: alarmOutputUrl. */
NORIX_API int NORIX_SDK_SetAlarmOutput(uint32_t handle, const char* alarmOutputUrl, uint32_t status);

/* Resets an alarm input. Checks: alarmInputUrl. */
NORIX_API int NORIX_SDK_ResetAlarmInput(uint32_t handle, const char* alarmInputUrl);

/* Sets a camera's picture colour. Checks: cameraUrl. */
NORIX_API int NORIX_SDK_SetDvsColor(uint32_t handle, const char* cameraUrl, uint32_t brightness, uint32_t contrast,
                                    uint32_t saturation, uint32_t hue);

/* Reads a camera's picture colour. Checks: cameraUrl, then each out-pointer. */
NORIX_API int NORIX_SDK_GetDvsColor(uint32_t handle, const char* cameraUrl, uint32_t* brightness, uint32_t* contrast,
                                    uint32_t* saturation, uint32_t* hue);

/* Takes a picture on the DVS and writes it to a file (created or truncated), part by part as
 * the platform delivers it; a failed part leaves what was written before. No online check.
 * [in] filePath. [out] imageType: the image type of the first part.
 * Checks: cameraUrl, filePath, imageType (-103).
 * Returns also: -302 when the file cannot be opened (nothing is sent); -604 for a part whose
 *   stated size is negative or beyond its data. */
NORIX_API int NORIX_SDK_SnapByDvs(uint32_t handle, const char* cameraUrl, const char* filePath, uint32_t* imageType);

/* Pan, tilt and zoom commands. Checks: cameraUrl. */
NORIX_API int NORIX_SDK_ControlPtz(uint32_t handle, const char* cameraUrl, uint32_t ptzCommand, uint32_t stopFlag,
                                   uint32_t speed);

/* Preset commands. Checks: cameraUrl. */
NORIX_API int NORIX_SDK_ControlPreset(uint32_t handle, const char* cameraUrl, uint32_t presetCmd,
                                      uint32_t presetIndex);

/* The camera's range of exact positions. [out] range. Checks: cameraUrl, then range. */
NORIX_API int NORIX_SDK_QueryPtzExactGotoRange(uint32_t handle, const char* cameraUrl,
                                               NORIX_SDK_PtzExactGotoRange* range);

/* Moves the camera to an exact position. Checks: cameraUrl. */
NORIX_API int NORIX_SDK_ControlPtzExactGoto(uint32_t handle, const char* cameraUrl, float pan, float tilt,
                                            float zoom);

/* ======================================================================================== */
/* ==== Media: live view, playback, local recording, player functions (begin) ============== */
/* ======================================================================================== */
/*
 * Play handles. A start function writes a play handle (positive, below 2^31, never reused in a
 * process, drawn from the same counter as user handles). A handle whose stream was stopped, or
 * whose start failed, gives -202 ("对象不存在") everywhere but the stop functions, which accept
 * any value and return 0.
 *
 * A stop made while the handle's start still runs (from another thread, from any callback, by
 * NORIX_SDK_Logout or NORIX_SDK_Cleanup) ends whatever that start waits for (the platform's
 * answer to its stream start, a range's next record, a talkback or broadcast device, the DVS
 * information a talkback or broadcast asks for its audio format) at once: the stop returns
 * without waiting that answer out, and the start returns 0 with its handle written and already
 * stopped; it asks the platform nothing after the stop. A stream the platform starts for such
 * a start after the stop is stopped on the platform when its answer comes (NORIX_SDK_Logout and
 * NORIX_SDK_Cleanup wait for those answers, see there). A start whose user is logged out
 * meanwhile returns -101.
 *
 * Windows. NORIX_HWND is an X11 window id (the application calls XInitThreads() before it opens
 * its display) or the id of an offscreen window of the player library; 0 plays without a
 * picture. The window must stay valid until the stop function of the handle returns.
 *
 * Callbacks given to a start function (raw data, status, decoded frame) and the decryption
 * callback:
 *   - run on the SDK's media threads or the player library's threads, never on the caller's;
 *   - must return quickly and never throw; they may call the player functions,
 *     NORIX_SDK_GetLastError and the stop function of their own handle or of another one (of
 *     any kind, talkbacks and downloads too, also while that handle's start still runs). A
 *     stop of their own handle from one of its callbacks returns at once: it waits neither for
 *     that callback nor for the handle's callbacks on other threads (which may be waiting for
 *     the caller, on a lock of the application's that it holds, say). No callback of the handle
 *     starts after it; one that another thread had already begun may still be running when it
 *     returns, and ends in its own time. So the application keeps what the handle's callbacks
 *     use until they have all returned: a stop from outside the callbacks (a second stop of the
 *     same handle too) returns only then. The handle ends (its streams stop, it is freed) once
 *     its last running callback returns. A stop of another handle waits for
 *     that handle's running callbacks, except where that would close a circle: when a callback
 *     of the stopped handle is itself stopping, directly or through other callbacks' stops, the
 *     handle whose callback makes this stop (two callbacks stopping each other's handle at the
 *     same moment). Then this stop, too, returns without waiting, as if made from the handle's
 *     own callback: no callback of the stopped handle starts after it, and that handle ends once
 *     its running callback returns. Every such stop returns 0 and the handle is stopped; no
 *     media thread is kept. NORIX_SDK_Logout and NORIX_SDK_Cleanup are not allowed from them:
 *     they return -705 and do nothing;
 *   - get records that are valid only during the call: copy what is kept;
 *   - their results are ignored (the decryption callback's result goes to the player library);
 *   - after the stop function of the handle (or logout, or cleanup) returns, no call of them
 *     runs or will run (made from one of them: none starts any more; one that another thread
 *     had already begun may still be running and ending; a later stop from outside the
 *     callbacks waits for it).
 *     This holds for every stop of the handle, also a second one made while the first runs,
 *     and a stop made while a call on the handle (a seek, a play control) runs on another
 *     thread: that call ends quickly, failing if it must, and the stop returns after it.
 *
 * Stream states given to the status callback (param points to the record named):
 *    2 stream failed (StreamStatusResult; 4117 "无有效视频数据": the record held no video)
 *    3 connected (StreamStatusResult)            4 / 11 start refused (StreamStatusRequestError)
 *    5 / 8 no data for 10 s (NORIX_SDK_Time)     6 / 9 connection limit (int32 connection total)
 *    7 / 10 bandwidth limit (int32 bandwidth)    12 end of playback (StreamStatusResult)
 *   13 / 15 taken over by another user (StreamStatusTakenOver)
 *   16 decoder download failed, 20 decoder download started, 21 decoder installed
 *      (DecoderCodecPair)                       19 decryption failed (8 zero bytes)
 *   The first number of a pair is for live view, the second for playback.
 */

/* ---- Names of the codes, states and commands (values as in the tables above) ---- */

/* Result codes. */
#define NORIX_SDK_OK 0
#define NORIX_SDK_E_USER_HANDLE (-101)
#define NORIX_SDK_E_PARAM (-103)
#define NORIX_SDK_E_URL (-104)
#define NORIX_SDK_E_INIT_FAILED (-201)
#define NORIX_SDK_E_NO_OBJECT (-202)
#define NORIX_SDK_E_FULL (-203)
#define NORIX_SDK_E_NOT_INITIALISED (-204)
#define NORIX_SDK_E_CREATE_OBJECT (-205)
#define NORIX_SDK_E_NO_RESOURCE (-207)
#define NORIX_SDK_E_DEVICE_NOT_FOUND (-208)
#define NORIX_SDK_E_BUFFER_TOO_SMALL (-209)
#define NORIX_SDK_E_CONNECTION_LIMIT (-210)
#define NORIX_SDK_E_BANDWIDTH_LIMIT (-211)
#define NORIX_SDK_E_PATH (-301)
#define NORIX_SDK_E_FILE (-302)
#define NORIX_SDK_E_CREATE_STREAM (-401)
#define NORIX_SDK_E_START_STREAM (-402)
#define NORIX_SDK_E_STOP_STREAM (-403)
#define NORIX_SDK_E_LOGIN (-501)
#define NORIX_SDK_E_PASSWORD (-502)
#define NORIX_SDK_E_USER_NAME (-503)
#define NORIX_SDK_E_USER_OR_PASSWORD (-505)
#define NORIX_SDK_E_NETWORK (-601)
#define NORIX_SDK_E_TIMEOUT (-602)
#define NORIX_SDK_E_COMMUNICATION (-603)
#define NORIX_SDK_E_BAD_REPLY (-604)
#define NORIX_SDK_E_BAD_REQUEST (-605)
#define NORIX_SDK_E_ZRQ_OFFLINE (-701)
#define NORIX_SDK_E_OPEN_QUEUE (-702)
#define NORIX_SDK_E_KEL_OFFLINE (-703)
#define NORIX_SDK_E_KEL_VERSION (-704)
#define NORIX_SDK_E_NOT_SUPPORTED (-705)
#define NORIX_SDK_E_DVS_NO_HOST (-706)
#define NORIX_SDK_E_DVS_NOT_LOGGED_IN (-707)
#define NORIX_SDK_E_DVS_LOGGING_IN (-708)
#define NORIX_SDK_E_DVS_LOGIN_FAILED (-709)
#define NORIX_SDK_E_ZRQ_CONNECT (-710)
#define NORIX_SDK_E_DB_VERSION (-711)
#define NORIX_SDK_E_CENTRE_ID_EXISTS (-712)
#define NORIX_SDK_E_DVS_NOT_SUPPORTED (-801)
#define NORIX_SDK_E_NOT_AUTHENTICATED (-802)
#define NORIX_SDK_E_IO (-901)
#define NORIX_SDK_E_NO_STORAGE_UNIT (-902)
#define NORIX_SDK_E_NO_STORAGE_SPACE (-903)
#define NORIX_SDK_E_NO_VIDEO_STREAM (-904)
#define NORIX_SDK_E_STORAGE_INDEX (-905)
#define NORIX_SDK_E_STORAGE_DATA (-906)
#define NORIX_SDK_E_NO_MEMORY (-1001)
#define NORIX_SDK_E_DIAGNOSING (-1003)
#define NORIX_SDK_E_DIAGNOSIS_TIMEOUT (-1004)
#define NORIX_SDK_E_DIAGNOSIS_FAILED (-1005)
/* The code of state 2 when a record held no video ("无有效视频数据"). */
#define NORIX_SDK_RESULT_NO_VIDEO 4117

/* Stream states of the status callback. */
#define NORIX_SDK_STATE_FAILED 2
#define NORIX_SDK_STATE_CONNECTED 3
#define NORIX_SDK_STATE_LIVE_REFUSED 4
#define NORIX_SDK_STATE_LIVE_NO_DATA 5
#define NORIX_SDK_STATE_LIVE_CONNECTION_LIMIT 6
#define NORIX_SDK_STATE_LIVE_BANDWIDTH_LIMIT 7
#define NORIX_SDK_STATE_PLAYBACK_NO_DATA 8
#define NORIX_SDK_STATE_PLAYBACK_CONNECTION_LIMIT 9
#define NORIX_SDK_STATE_PLAYBACK_BANDWIDTH_LIMIT 10
#define NORIX_SDK_STATE_PLAYBACK_REFUSED 11
#define NORIX_SDK_STATE_END_OF_PLAYBACK 12
#define NORIX_SDK_STATE_LIVE_TAKEN_OVER 13
#define NORIX_SDK_STATE_PLAYBACK_TAKEN_OVER 15
#define NORIX_SDK_STATE_DECODER_DOWNLOAD_FAILED 16
#define NORIX_SDK_STATE_DECRYPT_FAILED 19
#define NORIX_SDK_STATE_DECODER_DOWNLOAD_STARTED 20
#define NORIX_SDK_STATE_DECODER_INSTALLED 21

/* Commands of NORIX_SDK_ControlPlaybackState. */
#define NORIX_PLAYBACK_PLAY 1
#define NORIX_PLAYBACK_STOP 2
#define NORIX_PLAYBACK_PAUSE 3
#define NORIX_PLAYBACK_RESUME 4
#define NORIX_PLAYBACK_SEEK 5
#define NORIX_PLAYBACK_GET_DURATION 6
#define NORIX_PLAYBACK_STEP 7
#define NORIX_PLAYBACK_GET_PROGRESS 8
#define NORIX_PLAYBACK_REVERSE 9
#define NORIX_PLAYBACK_FASTER 10
#define NORIX_PLAYBACK_SLOWER 11
#define NORIX_PLAYBACK_NORMAL_SPEED 12
#define NORIX_PLAYBACK_GET_PLAY_TIME 13
#define NORIX_PLAYBACK_GET_SPEED 14
#define NORIX_PLAYBACK_GET_PLAY_STATE 15

/* Play states (command 15). */
#define NORIX_PLAYBACK_STATE_STOPPED 0
#define NORIX_PLAYBACK_STATE_PLAYING 1
#define NORIX_PLAYBACK_STATE_PAUSED 2
#define NORIX_PLAYBACK_STATE_REVERSE 4
#define NORIX_PLAYBACK_STATE_FAST 5
#define NORIX_PLAYBACK_STATE_SLOW 6

/* Frame types of media records (byte 3 of a record). The last three are records of the media
 * link itself: a playback never passes them to the raw-data callback or the player. */
#define NORIX_SDK_FRAME_KEY 0
#define NORIX_SDK_FRAME_P 1
#define NORIX_SDK_FRAME_B 2
#define NORIX_SDK_FRAME_STREAM_HEADER 3
#define NORIX_SDK_FRAME_KEY_PART 4
#define NORIX_SDK_FRAME_AUDIO 32
#define NORIX_SDK_FRAME_LINK 14
#define NORIX_SDK_FRAME_COMMAND 15
#define NORIX_SDK_FRAME_STATISTIC 16

typedef uint32_t NORIX_HWND;

typedef struct NORIX_RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} NORIX_RECT;
NORIX_CHECK_SIZE(NORIX_RECT, 16);

/* A device identity (talkback capture devices): the 16 bytes of a GUID. */
typedef struct NORIX_GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} NORIX_GUID;
NORIX_CHECK_SIZE(NORIX_GUID, 16);
NORIX_CHECK_OFFSET(NORIX_GUID, data4, 8);

/* ---- Status records ---- */

typedef struct NORIX_SDK_StreamStatusResult {
    int32_t code;
    char text[64];
    int32_t value;
} NORIX_SDK_StreamStatusResult;
NORIX_CHECK_SIZE(NORIX_SDK_StreamStatusResult, 72);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusResult, text, 4);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusResult, value, 68);

typedef struct NORIX_SDK_StreamStatusRequestError {
    int32_t errorCode;
    char errorText[128];
} NORIX_SDK_StreamStatusRequestError;
NORIX_CHECK_SIZE(NORIX_SDK_StreamStatusRequestError, 132);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusRequestError, errorText, 4);

/* States 5 and 8: the time of the last data, as every time record of the SDK. */
typedef NORIX_SDK_Time NORIX_SDK_StreamStatusTime;

typedef struct NORIX_SDK_StreamStatusTakenOver {
    char userName[128];
    char organization[256];
    char appUserName[128];
    uint32_t priority;
    uint32_t appPriority;
    char ip[64];
    uint32_t port;
    uint32_t stealsCode;
} NORIX_SDK_StreamStatusTakenOver;
NORIX_CHECK_SIZE(NORIX_SDK_StreamStatusTakenOver, 592);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusTakenOver, organization, 128);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusTakenOver, appUserName, 384);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusTakenOver, priority, 512);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusTakenOver, appPriority, 516);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusTakenOver, ip, 520);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusTakenOver, port, 584);
NORIX_CHECK_OFFSET(NORIX_SDK_StreamStatusTakenOver, stealsCode, 588);

/* States 16, 20 and 21: the codecs of the stream (the platform's codec numbers). */
typedef struct NORIX_SDK_DecoderCodecPair {
    int32_t videoCodec;
    int32_t audioCodec;
} NORIX_SDK_DecoderCodecPair;
NORIX_CHECK_SIZE(NORIX_SDK_DecoderCodecPair, 8);

/* What the SDK tells the player library when a stream opens. */
typedef struct NORIX_SDK_OpenStreamParam {
    uint8_t isH26x;       /* 1 when the video codec is H.263 or H.264 */
    uint8_t _pad1[3];
    int32_t videoCodec;   /* 1 when the stream names none */
    int32_t audioCodec;   /* 35 when the stream names none */
    int32_t streamMode;   /* 1 for a playback, else 0 */
    uint32_t bufferSize;  /* bytes, 6 MiB */
} NORIX_SDK_OpenStreamParam;
NORIX_CHECK_SIZE(NORIX_SDK_OpenStreamParam, 20);
NORIX_CHECK_OFFSET(NORIX_SDK_OpenStreamParam, videoCodec, 4);
NORIX_CHECK_OFFSET(NORIX_SDK_OpenStreamParam, bufferSize, 16);

/* Command 5 of NORIX_SDK_ControlPlaybackState. */
typedef struct NORIX_SDK_PlaybackSeekParam {
    int32_t seekType;       /* 1: by time */
    uint8_t _pad4[4];       /* not read */
    int64_t seconds;        /* not used */
    int64_t milliseconds;   /* the position, from the record's start */
} NORIX_SDK_PlaybackSeekParam;
NORIX_CHECK_SIZE(NORIX_SDK_PlaybackSeekParam, 24);
NORIX_CHECK_OFFSET(NORIX_SDK_PlaybackSeekParam, seconds, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_PlaybackSeekParam, milliseconds, 16);

/* One decoded picture or block of sound, as the player library gives it (valid only during
 * the callback). */
typedef struct NORIX_SDK_DecodedFrameInfo {
    const uint8_t* data;  /* planar picture (format 12, 13) or signed 16-bit samples (30) */
    uint32_t size;        /* bytes at data */
    int32_t format;       /* 12 I420, 13 YV12, 30 audio */
    int32_t width;        /* picture width; for audio the sample rate */
    int32_t height;       /* picture height; for audio the channel count */
    int32_t frameRate;    /* 0 when unknown */
    uint32_t timeStamp;   /* of the record, ms */
    uint32_t sequence;    /* of the record */
    uint32_t reserved;
} NORIX_SDK_DecodedFrameInfo;
NORIX_CHECK_SIZE(NORIX_SDK_DecodedFrameInfo, 40);
NORIX_CHECK_OFFSET(NORIX_SDK_DecodedFrameInfo, size, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_DecodedFrameInfo, timeStamp, 28);
NORIX_CHECK_OFFSET(NORIX_SDK_DecodedFrameInfo, reserved, 36);

/* ---- Live-stream information (NORIX_SDK_GetLiveStreamInfos) ---- */

#define NORIX_SDK_LIVE_STREAM_USERS 1024
#define NORIX_SDK_LIVE_STREAMS 4

typedef struct NORIX_SDK_LiveStreamUserRecord {
    char LoginName[64];
    char IpAddr[16];
    uint32_t Port;
    uint32_t KELId;
    char AppUser[64];
    char Organization[64];
    uint32_t Priority;
    uint32_t ConnectionNum;
} NORIX_SDK_LiveStreamUserRecord;
NORIX_CHECK_SIZE(NORIX_SDK_LiveStreamUserRecord, 224);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamUserRecord, Port, 80);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamUserRecord, KELId, 84);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamUserRecord, AppUser, 88);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamUserRecord, Organization, 152);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamUserRecord, Priority, 216);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamUserRecord, ConnectionNum, 220);

typedef struct NORIX_SDK_LiveStreamInfoRecord {
    char StreamUrl[256];
    uint32_t MediaSvrId;
    char MediaSvrName[64];
    uint32_t State;
    uint32_t StreamBitRate;
    uint32_t userCount;   /* users the reply named; at most 1024 are stored */
    NORIX_SDK_LiveStreamUserRecord users[NORIX_SDK_LIVE_STREAM_USERS];
} NORIX_SDK_LiveStreamInfoRecord;
NORIX_CHECK_SIZE(NORIX_SDK_LiveStreamInfoRecord, 229712);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamInfoRecord, MediaSvrId, 256);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamInfoRecord, MediaSvrName, 260);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamInfoRecord, State, 324);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamInfoRecord, StreamBitRate, 328);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamInfoRecord, userCount, 332);
NORIX_CHECK_OFFSET(NORIX_SDK_LiveStreamInfoRecord, users, 336);

/* ---- Callbacks ---- */

/* One whole media record as received, before the player gets it. */
typedef void(NORIX_CALLBACK* NORIX_SDK_RawDataCallback)(uint32_t playHandle, const char* record, uint32_t size,
                                                         void* userData);
/* A state of the stream; param points to the state's record (see above), text describes it. */
typedef void(NORIX_CALLBACK* NORIX_SDK_StreamStatusCallback)(uint32_t playHandle, int state, const void* param,
                                                              const char* text, void* userData);
/* One decoded frame. */
typedef void(NORIX_CALLBACK* NORIX_SDK_DecodedFrameCallback)(uint32_t playHandle,
                                                              const NORIX_SDK_DecodedFrameInfo* frame, void* userData);
/* An encrypted stream needs its key: info is the player library's 280-byte encryption record;
 * answer with NORIX_SDK_SetMediaDecryptInfo. The result goes back to the player library. Asked
 * once per key id of a stream, whichever paths decode it (the window, decoded frames); a stream
 * that needed its key before the callback was registered asks at its registration. Until the
 * key is given, encrypted frames are dropped; a wrong key is told once as state 19. */
typedef int(NORIX_CALLBACK* NORIX_SDK_MediaDecryptCallback)(uint32_t playHandle, const void* info, void* userData);

/* ---- Live view ---- */

/* Starts the live view of a camera URL in a window. [out] handle: the play handle (also written
 * on failure, then with a value that every later call rejects). rawData, status, userData: may
 * be null. With window 0 (and no frame callback) nothing is decoded; raw data still comes.
 * Checks: url and handle (-103), init (-204), user (-101).
 * Returns: 0; the platform's refusal (its code and text); -207 no memory. The picture comes
 * with the first stream header and key frame; states come through the status callback (3
 * first). */
NORIX_API int NORIX_SDK_StartRealPlay(uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                                      NORIX_SDK_RawDataCallback rawData, NORIX_SDK_StreamStatusCallback status,
                                      void* userData);
/* As NORIX_SDK_StartRealPlay, with decoded frames to frameCallback (also without a window). */
NORIX_API int NORIX_SDK_StartRealPlayEx(uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                                        NORIX_SDK_RawDataCallback rawData, NORIX_SDK_StreamStatusCallback status,
                                        NORIX_SDK_DecodedFrameCallback frameCallback, void* userData);
/* As NORIX_SDK_StartRealPlayEx, drawn into rect of the window (rectArg passed to the player).
 * Checks: url and handle (-103), init, user. */
NORIX_API int NORIX_SDK_StartRealPlayByRectangle(uint32_t user, uint32_t* handle, const char* url,
                                                 NORIX_HWND window, NORIX_RECT rect, int rectArg,
                                                 NORIX_SDK_RawDataCallback rawData,
                                                 NORIX_SDK_StreamStatusCallback status,
                                                 NORIX_SDK_DecodedFrameCallback frameCallback, void* userData);
/* Stops a live view (or a playback: the two are one function). When it returns no callback of
 * the handle runs or will run and a local recording is closed. Any handle value: 0.
 * Checks: init. */
NORIX_API int NORIX_SDK_StopRealPlay(uint32_t handle);
/* [out] state: 0 idle or connected without data, 1 connecting, 2 failed or closed, 3 receiving,
 * 11 refused, 12 ended. Checks: init and state together (-204), handle (-202). */
NORIX_API int NORIX_SDK_GetRealPlayStreamState(uint32_t handle, int* state);

/* ---- Local recording of a live view ---- */

/* Copies the live stream into path and path + ".index" (a ZRMD record file), beginning with
 * the stream header; a recording already running is closed first.
 * Checks: path (-103), init, handle (-202; also for a handle that is no live view).
 * Returns: 0; -302 when the files cannot be created. */
NORIX_API int NORIX_SDK_StartLocalRecord(uint32_t handle, const char* path);
/* Closes the recording; a pair that received no data is deleted.
 * Returns: 0; -202; -302 with the file and the system's reason when a write failed (a full disk):
 * writing stopped there and the file holds everything up to the last whole record. */
NORIX_API int NORIX_SDK_StopLocalRecord(uint32_t handle);

/* [out] infos: four records (main stream, then sub streams 1 to 3), zeroed, then filled.
 * Checks: cameraUrl and infos (-103), init, user. Returns: 0, or the platform's code and text. */
NORIX_API int NORIX_SDK_GetLiveStreamInfos(uint32_t user, const char* cameraUrl, NORIX_SDK_LiveStreamInfoRecord* infos);

/* ---- Playback of one record ---- */

/* Plays a record URL (from the record-file query) in a window; as NORIX_SDK_StartRealPlay. The
 * record comes in portions of 1 MiB as the player has room; without window and frame callback
 * the whole record is asked for at once (raw data only). End of playback: state 12 once, when
 * the record is over and the player has shown it all; a record without a key frame gives
 * state 2 with 4117 instead, and a player process that ends during the playback gives state 2
 * with -603 (the playback stopped there: its stream is stopped first, no raw data and no decoded
 * frame comes after it; play state 0). A URL naming a camera and a time range plays every record
 * the platform finds in it, in order; as with a download of a range, a record whose stream
 * cannot be opened is told as state 2 with the platform's code and text (state 8 when it did not
 * answer its seek) and passed over. A range with nothing left to play (no record in it, or every
 * record passed over) ends with state 12 too. Whatever ended it, the end is told once and
 * nothing is told after it. */
NORIX_API int NORIX_SDK_StartPlayback(uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                                      NORIX_SDK_RawDataCallback rawData, NORIX_SDK_StreamStatusCallback status,
                                      void* userData);
NORIX_API int NORIX_SDK_StartPlaybackEx(uint32_t user, uint32_t* handle, const char* url, NORIX_HWND window,
                                        NORIX_SDK_RawDataCallback rawData, NORIX_SDK_StreamStatusCallback status,
                                        NORIX_SDK_DecodedFrameCallback frameCallback, void* userData);
/* Checks: url and handle (-103), init, user. */
NORIX_API int NORIX_SDK_StartPlaybackByRectangle(uint32_t user, uint32_t* handle, const char* url,
                                                 NORIX_HWND window, NORIX_RECT rect, int rectArg,
                                                 NORIX_SDK_RawDataCallback rawData,
                                                 NORIX_SDK_StreamStatusCallback status,
                                                 NORIX_SDK_DecodedFrameCallback frameCallback, void* userData);
/* The same function as NORIX_SDK_StopRealPlay. */
NORIX_API int NORIX_SDK_StopPlayback(uint32_t handle);
/* Checks: state (-103), init, handle (-202). */
NORIX_API int NORIX_SDK_GetPlaybackState(uint32_t handle, int* state);
/* Play control. cmd: 1 play, 2 stop, 3 pause, 4 resume, 5 seek (param: PlaybackSeekParam),
 * 6 duration in s (out), 7 one frame, 8 progress in percent (out), 9 reverse, 10 faster,
 * 11 slower, 12 normal speed, 13 play time in s (out), 14 speed (out: 2, 4 ... faster, -2, -4 ...
 * slower), 15 play state (out: 0 stopped, 1 playing, 2 paused, 4 reverse, 5 fast, 6 slow).
 * For the other commands param's int32 value goes to the player; out: int64_t*, needed by 6, 8,
 * 13, 14 and 15. Once the playback ended (with or without a status callback), 8 answers 100 and
 * 13 the duration; of a record without a duration, 8 and 13 answer 0; of a range without a
 * duration, 8 answers 0 and 13 the player's play time. Checks: init; cmd 5: param (-103);
 * handle (-202); the commands with out: out (-103). Returns: 0; -103 when the player refused;
 * a refused seek: its code and text; -602 for a seek the media server did not answer within
 * 10 s; -601 for a command that could not be sent (the media link is down); -705 for a live
 * view; -103 for a command outside 1..15 (nothing changes).
 * A seek (5) made from a callback of the handle (any of them, whichever thread runs it) does
 * not wait for the media server: it returns 0 once the command is sent (-601 when it could not
 * be), and its outcome is told through the status callback as a range tells its seeks: when no
 * answer came within the seek's wait (10 s, as for a seek from another thread), the seek is
 * given up, the record's data flows on from where the media server sends it, and state 8 is told
 * (one record and range alike); a range tells a sought record that cannot be played as state 2
 * with its code and text. The end of the playback, whatever ended it (its 12, or the state 2 with
 * 4117 or -603 that ends it), ends every seek's wait, one record and range alike: a seek waiting
 * on another thread for the media server's answer or a range's record when the end comes returns
 * -601 at once, and so does every later seek of the record the end came from (of a range, the
 * last record it reached, played or passed over; of a one-record playback, any seek after its
 * end), changing nothing: it sends nothing and opens nothing. A range playback sought to another
 * of its records after its end plays from there, telling nothing more (from then on any of its
 * records may be sought again); nothing is told after the end. A stop (or logout) ends a seek
 * under way at once: a seek waiting on another thread then fails (-601). */
NORIX_API int NORIX_SDK_ControlPlaybackState(uint32_t handle, int cmd, void* param, void* out);

/* ---- Player functions on a running live view or playback ----
 * Checks: the pointers named (-103), init (-204), handle (-202; also for a talkback or
 * broadcast handle, which plays nothing through them, and the same for the decryption
 * functions below and for the play controls, download queries and local recording above).
 * Returns 0, or -1 with the text "<player function> error <code>" when the player library
 * refused. */

NORIX_API int NORIX_SDK_SetPlayRectangle(uint32_t handle, NORIX_RECT rect, int rectArg);
NORIX_API int NORIX_SDK_SetPlayerColor(uint32_t handle, int brightness, int contrast, int saturation, int hue);
/* Checks: all four pointers. */
NORIX_API int NORIX_SDK_GetPlayerColor(uint32_t handle, int* brightness, int* contrast, int* saturation, int* hue);
/* Draws text at (x, y) in size and colour (0xAARRGGBB; -1 white); [out] osdId names it.
 * Checks: osdId, text. reserved is not used. */
NORIX_API int NORIX_SDK_AddTextOsdInfo(uint32_t handle, NORIX_HWND window, int* osdId, const char* text,
                                       int reserved, int x, int y, int size, uint32_t colour);
/* Draws a rectangle; [out] osdId. Checks: osdId. p3 and p4 reach the player swapped. */
NORIX_API int NORIX_SDK_AddRectangleOsdInfo(uint32_t handle, NORIX_HWND window, int* osdId, int left, int top,
                                            int right, int bottom, int p1, int p2, int p3, int p4);
NORIX_API int NORIX_SDK_RemoveOSDInfo(uint32_t handle, int osdId, int flag);
/* Digital zoom of the picture. */
NORIX_API int NORIX_SDK_SetZoomRate(uint32_t handle, NORIX_HWND window, float rate);
/* Checks: rate. */
NORIX_API int NORIX_SDK_GetZoomRate(uint32_t handle, NORIX_HWND window, float* rate);
/* Checks: x, y. */
NORIX_API int NORIX_SDK_GetDigitalPTZOrigin(uint32_t handle, NORIX_HWND window, int* x, int* y);
NORIX_API int NORIX_SDK_SetDigitalPTZOrigin(uint32_t handle, NORIX_HWND window, int x, int y);
NORIX_API int NORIX_SDK_ResetDigitalPTZ(uint32_t handle, NORIX_HWND window);
NORIX_API int NORIX_SDK_EnablePlayerAudio(uint32_t handle, int enable);
NORIX_API int NORIX_SDK_EnablePlayerRender(uint32_t handle, int enable);
/* Checks: volume. */
NORIX_API int NORIX_SDK_GetPlayerVolume(uint32_t handle, int* volume);
NORIX_API int NORIX_SDK_SetPlayerVolume(uint32_t handle, int volume);
/* Saves the picture shown as a JPEG file at path. Checks: path. */
NORIX_API int NORIX_SDK_SnapByPlayer(uint32_t handle, const char* path);
/* The key of an encrypted stream (the answer to the decryption callback), for every path that
 * decodes it; the player library keeps it until the stream stops (for a worker started later),
 * then wipes it, and never logs it. The cipher takes 16 bytes: a key of another length (0 too)
 * returns 0 and is a wrong key, told once as state 19; the key given before it is forgotten, the
 * stream asks no more and drops its encrypted frames until a usable key is given.
 * Checks: key null with length > 0, or length < 0 (-103). */
NORIX_API int NORIX_SDK_SetMediaDecryptInfo(uint32_t handle, const char* key, int length);
/* Sets (or, with null, removes) the decryption callback of the handle. Returns 0; -202 for a
 * handle that is not running or is a talkback or broadcast. May be called from any thread, also
 * from the decryption callback itself. After a removal returns, the callback runs no more (a key
 * request being delivered as it is removed ends first; made from the callback itself, only that
 * call may still be running). */
NORIX_API int NORIX_SDK_RegisterMediaDecryptNotifyHandler(uint32_t handle, NORIX_SDK_MediaDecryptCallback callback,
                                                          void* userData);

/* ======================================================================================== */
/* ==== Media: live view, playback, local recording, player functions (end) ================ */
/* ======================================================================================== */

/* ======================================================================================== */
/* ==== Media: record download (begin) ===================================================== */
/* ======================================================================================== */
/*
 * A download copies one record (a record URL from the record-file query) into a ZRMD record
 * file: path holds the records, path + ".index" one entry per key frame. The record comes as
 * fast as the media server sends it; nothing is decoded or shown. Play handles, callbacks and
 * stop rules are those of live view and playback.
 *
 * End of a download, through the status callback (param: StreamStatusResult):
 *   12 "视频流结束" (code 0): the whole record is in the files (with the frames that run past
 *      its listed stop); the position is then 100. A media server that sends on far past the
 *      record (frames of more than twice its length, or more than twice its size) ends it
 *      there the same way. The download's stream is stopped before this state: nothing reaches
 *      the raw-data callback after it, and the stream state reads 12.
 *    2 "无有效视频数据" (code 4117): the record held nothing; no files remain after the stop.
 *    2 "IO异常" (code -901): a write failed (a full disk); writing stopped, the files hold every
 *      whole record written before. Raised when it happens; no 12 follows. A download of a range
 *      stops its streams then, as at its 12.
 *    2 (code -201): a resumed download whose media server never sent the break key frame;
 *      nothing was appended.
 *    2 with the stream library's code: the link failed; resume with the broken position.
 *
 * Seeks (NORIX_SDK_ControlPlaybackState 5): a download of one record refuses them (-705); a
 * download of a range is sought as a playback of a range until it is over (its end state, or a
 * failed write; also a range with nothing left to download, which ends with 12). Once a download
 * is over, either kind returns -705 with the text "the download has ended: it cannot be sought"
 * and does nothing: no stream is opened and no state is told, also when the seek is made from
 * the status callback of that end. A seek of a range that was waiting on another thread when the
 * end came returns at once and leaves no stream open after it either.
 *
 * Resuming: NORIX_SDK_GetDownloadDetailInfo gives the broken position (the last key frame
 * written); NORIX_SDK_StartDownloadByBrokenPos with the same url, path and that position cuts
 * the files right behind that key frame and appends the rest of the record there, so that the
 * files equal those of an uninterrupted download.
 */

/* Starts a download of url into path. [out] handle (also written on failure, then a value that
 * every later call rejects). rawData, status, userData: may be null.
 * Checks: url, handle and path (-103), init (-204), user (-101).
 * A URL that names a camera and a time range in place of one record (csid, starttime and
 * stoptime) downloads every record the platform finds in that range, one after the other in
 * the order the platform lists them, into the same files (a multi-record download). A record's
 * stream is opened when its turn comes (with the next one ready behind it); a record whose
 * stream cannot be opened is told as state 2 with the platform's code and text, and the
 * download goes on with the next record.
 * Returns: 0; -302 when the files cannot be created; the platform's refusal (its code and text). */
NORIX_API int NORIX_SDK_StartDownload(uint32_t user, uint32_t* handle, const char* url, const char* path,
                                      NORIX_SDK_RawDataCallback rawData, NORIX_SDK_StreamStatusCallback status,
                                      void* userData);
/* As NORIX_SDK_StartDownload, resuming the files at path at the broken position of
 * NORIX_SDK_GetDownloadDetailInfo (only the low 32 bits of breakSequence are used). With
 * breakSequence or breakTime 0 it is a fresh download (the files are created anew).
 * Returns as NORIX_SDK_StartDownload; -302 also when the files are missing or do not hold the
 * break position. */
NORIX_API int NORIX_SDK_StartDownloadByBrokenPos(uint32_t user, uint32_t* handle, const char* url, const char* path,
                                                 NORIX_SDK_RawDataCallback rawData,
                                                 NORIX_SDK_StreamStatusCallback status, uint64_t breakSequence,
                                                 uint64_t breakTime, void* userData);
/* The same function as NORIX_SDK_StopRealPlay; closes the files (deleted when nothing was
 * written). */
NORIX_API int NORIX_SDK_StopDownload(uint32_t handle);
/* [out] pos: progress in percent: by bytes when the media server told the record's size, else
 * by time against the URL's time range; at most 99 until the end of the record, then 100.
 * Checks: init and pos together (-204), handle (-202); -705 for a live view. */
NORIX_API int NORIX_SDK_GetDownloadPos(uint32_t handle, uint32_t* pos);
/* [out] sequence, time: the broken position (sequence number and time in seconds of the last
 * key frame written; 0 and 0 before the first). Checks: init (-204), sequence and time (-103),
 * handle (-202; also for a handle that is no download). */
NORIX_API int NORIX_SDK_GetDownloadDetailInfo(uint32_t handle, uint64_t* sequence, uint64_t* time);

/* ======================================================================================== */
/* ==== Media: record download (end) ======================================================= */
/* ======================================================================================== */
/* Alarm and DVS status subscriptions, device search                                        */
/* ======================================================================================== */

/* One alarm of the user's organisation (NORIX_SDK_SubscribeAlarm). */
typedef struct NORIX_SDK_AlarmInfo {
    uint32_t alarmType;  /* 1 video lost .. 10 device exception; other alarms are 101 */
    uint32_t alarmState;
    uint32_t alarmCount;
    NORIX_SDK_Time alarmTime;
    char alarmObjectUrl[256]; /* the alarm's object (camera or alarm input), cut to 255 bytes */
} NORIX_SDK_AlarmInfo;
NORIX_CHECK_SIZE(NORIX_SDK_AlarmInfo, 304);
NORIX_CHECK_OFFSET(NORIX_SDK_AlarmInfo, alarmCount, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_AlarmInfo, alarmTime, 12);
NORIX_CHECK_OFFSET(NORIX_SDK_AlarmInfo, alarmObjectUrl, 48);

/* One DVS's new state. */
typedef struct NORIX_SDK_DVSStatusInfo {
    uint32_t centerCode;
    uint32_t dvsCode;
    uint8_t online; /* 1 online, 0 offline */
    uint8_t _pad9[3];
} NORIX_SDK_DVSStatusInfo;
NORIX_CHECK_SIZE(NORIX_SDK_DVSStatusInfo, 12);
NORIX_CHECK_OFFSET(NORIX_SDK_DVSStatusInfo, online, 8);

#define NORIX_SDK_DVS_STATUS_BLOCK 128
/* A block of DVS states: only the first `count` (1..128) entries are meaningful; a notice with
 * more entries comes as several blocks. */
typedef struct NORIX_SDK_DVSStatusInfos {
    int32_t count;
    NORIX_SDK_DVSStatusInfo infos[NORIX_SDK_DVS_STATUS_BLOCK];
} NORIX_SDK_DVSStatusInfos;
NORIX_CHECK_SIZE(NORIX_SDK_DVSStatusInfos, 1540);
NORIX_CHECK_OFFSET(NORIX_SDK_DVSStatusInfos, infos, 4);

/* One device a platform search found. Texts are cut to their fields and terminated. */
typedef struct NORIX_SDK_SearchDeviceInfo {
    char dcType[32]; /* the search's device type */
    char deviceType[64];
    char serialNumber[64];
    char macAddress[32];
    char ipAddress[32];
    uint8_t reserved224[48]; /* not written by the SDK */
    char subNetmask[16];
    char gatewayAddress[16];
    uint32_t netPort;
} NORIX_SDK_SearchDeviceInfo;
NORIX_CHECK_SIZE(NORIX_SDK_SearchDeviceInfo, 308);
NORIX_CHECK_OFFSET(NORIX_SDK_SearchDeviceInfo, macAddress, 160);
NORIX_CHECK_OFFSET(NORIX_SDK_SearchDeviceInfo, ipAddress, 192);
NORIX_CHECK_OFFSET(NORIX_SDK_SearchDeviceInfo, subNetmask, 272);
NORIX_CHECK_OFFSET(NORIX_SDK_SearchDeviceInfo, gatewayAddress, 288);
NORIX_CHECK_OFFSET(NORIX_SDK_SearchDeviceInfo, netPort, 304);

/* Callbacks run on threads of the SDK with no lock of the SDK held; the records they get are
 * valid only during the call. Each user's alarm and status callbacks run one at a time on that
 * user's own thread ("UserSubscribeAlarmInfo"), so a slow callback delays only its own user;
 * such a callback may call any function of the SDK, NORIX_SDK_UnsubscribeAlarm and
 * NORIX_SDK_Logout of its own user included. */

/* An alarm of the user's organisation. [in] alarmObjectUrl: the whole object text;
 * reserved1 and reserved2 are always null. */
typedef void(NORIX_CALLBACK* NORIX_SDK_AlarmCallback)(uint32_t handle, const char* alarmObjectUrl,
                                                      NORIX_SDK_AlarmInfo* info, void* reserved1, void* reserved2,
                                                      void* userData);
/* DVSs that went online or offline. */
typedef void(NORIX_CALLBACK* NORIX_SDK_DVSStatusCallback)(uint32_t handle, NORIX_SDK_DVSStatusInfos* infos,
                                                          void* userData);
/* One device found by a search, reported once per search. */
typedef void(NORIX_CALLBACK* NORIX_SDK_SearchDeviceCallback)(int32_t searchHandle, NORIX_SDK_SearchDeviceInfo* info,
                                                             void* userData);

/* Asks the platform for the alarms of the user's organisation and reports each to callback.
 * A second call while subscribed returns 0 and keeps the first callback; a null callback
 * unsubscribes. Alarms that arrive while the platform has lost the user are dropped.
 * Checks: -204, -101. Returns also: -702 when the alarm queue is not open on the user's broker
 * connection; the platform's code and text when it refuses. */
NORIX_API int NORIX_SDK_SubscribeAlarm(uint32_t handle, NORIX_SDK_AlarmCallback callback, void* userData);

/* Ends the alarm subscription (0 also when there is none). After it returns no alarm callback
 * of this user starts. Checks: -204, -101. */
NORIX_API int NORIX_SDK_UnsubscribeAlarm(uint32_t handle);

/* Reports DVSs going online and offline on the user's broker connection to callback; a null
 * callback ends the reports. A second registration returns 0 and keeps the first callback.
 * No request goes to the platform. Checks: -204, -101. Returns also: -702 as above. */
NORIX_API int NORIX_SDK_RegisterDVSStatusNotifyHandler(uint32_t handle, NORIX_SDK_DVSStatusCallback callback,
                                                       void* userData);

/* Has the platform search for devices of one type and reports each device found once (the
 * same MAC and IP address, whatever their case and surrounding blanks, is one device) until
 * NORIX_SDK_StopSearchDevice. One search per device type runs in the process at a time.
 * [out] searchHandle: written when the search was created, also when its start request could
 * not be sent (-603); stop it then. [in] timeout: passed to the platform as given.
 * Checks: searchHandle, deviceType or callback null: -103 (also before NORIX_SDK_Init); -204;
 * -101. Returns also: -801 while that device type is being searched (by any user); -702 when no
 * client could be made on the user's broker connection. */
NORIX_API int NORIX_SDK_StartSearchDevice(uint32_t handle, int32_t* searchHandle, const char* deviceType,
                                          uint32_t timeout, NORIX_SDK_SearchDeviceCallback callback, void* userData);

/* Stops a search: a stop request goes to the platform, and once this returns no callback of the
 * search runs or starts. 0 also for a handle that is not running; works also after
 * NORIX_SDK_Cleanup. May be called from the search's own callback. */
NORIX_API int NORIX_SDK_StopSearchDevice(int32_t searchHandle);

/* ==== end of alarm and DVS status subscriptions, device search ==== */
/* Record-file queries, DVS log queries, centre and platform recording                      */
/* ======================================================================================== */
/* Query handles are positive numbers below 2^31 from the same counter as user handles, never
 * reused within a process. A query keeps working after another thread's call on a different
 * query; calls on one query are made one at a time. */

/* Opens a record-file query: the platform searches with the condition URL (a camera address
 * with the parameters the platform understands, for example starttime and stoptime).
 * [out] queryHandle: the new query, written when the query was made, also when the platform
 *   then refused it (close it in either case).
 * [in] searchConditionUrl. [out] total: the number of files found, written on success.
 * Checks: -204 when the SDK is not initialised or queryHandle or searchConditionUrl is null;
 *   -101; -103 when total is null (nothing made); -207 when no query could be made.
 * Returns also: the platform's code and text when it refused; -603 / -604. No online check. */
NORIX_API int NORIX_SDK_QueryRecordOpen(uint32_t handle, uint32_t* queryHandle, const char* searchConditionUrl,
                                        uint32_t* total);
/* The same for a query of centre-storage records by label. */
NORIX_API int NORIX_SDK_QueryCenterRecordLabelOpen(uint32_t handle, uint32_t* queryHandle,
                                                   const char* searchConditionUrl, uint32_t* total);

/* The next page of record files (up to 50; a longer reply keeps its first 50).
 * [out] page: cleared and filled on success; untouched on failure. Each file's `url` is its
 *   playback URL: the platform's stream URL with the parameter "extParam" holding the file's
 *   extra pairs as "key=value;" (each value URL-encoded), present and empty without pairs.
 * [out] finished: 1 when the platform's list has ended, else 0 (also 0 when the request
 *   fails; untouched when a check fails).
 * Checks: -204; -103 when the query is unknown (closed, purged or never opened); finished or
 *   page null: -103. Paging past the end keeps asking the platform. */
NORIX_API int NORIX_SDK_QueryRecordFindNext(uint32_t queryHandle, NORIX_SDK_RecordFileInfos* page, uint8_t* finished);
/* As NORIX_SDK_QueryRecordFindNext; [out] endFlag: 100 when the list has ended, else 0,
 * written on success only. Checks: -204; unknown query, page or endFlag null: -103. */
NORIX_API int NORIX_SDK_QueryCenterRecordLabelFindNext(uint32_t queryHandle, NORIX_SDK_RecordFileInfos* page,
                                                       uint32_t* endFlag);

/* Closes a query; the platform is told without waiting. Logging the user out or
 * NORIX_SDK_Cleanup closes its queries too. Checks: -204. Returns 0, also for an unknown query. */
NORIX_API int NORIX_SDK_QueryRecordClose(uint32_t queryHandle);
NORIX_API int NORIX_SDK_QueryCenterRecordLabelClose(uint32_t queryHandle);

/* Opens a query of a DVS's log. The filters are the DVS's own (see
 * NORIX_SDK_QueryDvsLogFiltersAndFormats); texts are read up to their first NUL or field end.
 * [out] queryHandle: written when the query was made, also when the platform then refused
 *   it (close it in either case). [in] filters: passed by value.
 * Checks: queryHandle null or filters.count outside 0..8: -103 (also before NORIX_SDK_Init);
 *   -204; -101. Returns also the platform's code and text; -603 / -604. No online check. */
NORIX_API int NORIX_SDK_OpenQueryDvsLog(uint32_t handle, uint32_t* queryHandle, uint32_t zrqId, uint32_t dvsId,
                                        NORIX_SDK_DvsLogFilters filters);

/* The next page of up to pageLength log entries, written as the DVS gives them to filePath
 * (created or truncated: each call writes one page to a fresh file).
 * [out] endFlag: 1 when the log has ended, else 0; written on success only.
 * Checks: -204; -101 when the query is unknown (closed, never opened, or ended by
 *   NORIX_SDK_Cleanup); filePath null or empty, or endFlag null: -103 (nothing sent).
 * Returns also: -302 when the file cannot be opened or written; the platform's code and text.
 * A query of a user who logged out stays open; its pages then fail (for example -702). */
NORIX_API int NORIX_SDK_NextQueryDvsLog(uint32_t queryHandle, uint32_t pageLength, const char* filePath,
                                        uint8_t* endFlag);

/* Closes a log query, waiting up to 30 s for the platform. Checks: -204. Returns 0, also for
 * an unknown query. */
NORIX_API int NORIX_SDK_CloseQueryDvsLog(uint32_t queryHandle);

/* A centre-storage recording's span. Words 0 to 6 and 8 of each time are written; word 7
 * (`reserved`) keeps what the caller put there. */
typedef struct NORIX_SDK_CenterRecordSpan {
    NORIX_SDK_Time start;
    NORIX_SDK_Time end;
} NORIX_SDK_CenterRecordSpan;
NORIX_CHECK_SIZE(NORIX_SDK_CenterRecordSpan, 72);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordSpan, end, 36);

/* Where a camera's centre-storage recording is kept. Cleared before it is filled. */
typedef struct NORIX_SDK_CenterRecordInfo {
    int32_t recordState;   /* 1 recording, 2 not recording */
    uint32_t nodeCode;     /* the storage node */
    char nodeAddress[32];  /* the storage node's address */
    char nodeAddress2[32]; /* the same address again */
    char fileKey[128];     /* "<volume>_<data file id>" */
} NORIX_SDK_CenterRecordInfo;
NORIX_CHECK_SIZE(NORIX_SDK_CenterRecordInfo, 200);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordInfo, nodeCode, 4);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordInfo, nodeAddress, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordInfo, nodeAddress2, 40);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordInfo, fileKey, 72);

/* One centre-storage recording of the status list. */
typedef struct NORIX_SDK_CenterRecordStatus {
    uint8_t status; /* 1 recording, 0 not */
    uint8_t _pad1[3];
    uint32_t nodeCode;
    char errorText[32];
    char nodeAddress[32];
    char volumeName[32];
    uint32_t labels[32]; /* the first 32 labels; unused entries 0 */
    uint32_t dataFileId;
    uint32_t centerId;
    uint32_t dvsId;
    uint32_t cameraId;
    uint32_t streamId;
} NORIX_SDK_CenterRecordStatus;
NORIX_CHECK_SIZE(NORIX_SDK_CenterRecordStatus, 252);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, nodeCode, 4);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, errorText, 8);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, nodeAddress, 40);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, volumeName, 72);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, labels, 104);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, dataFileId, 232);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, centerId, 236);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, dvsId, 240);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, cameraId, 244);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatus, streamId, 248);

/* One page of the centre-storage recordings. Cleared before it is filled. */
typedef struct NORIX_SDK_CenterRecordStatusList {
    int32_t count; /* entries in the platform's reply, also above 32; at most 32 are written */
    NORIX_SDK_CenterRecordStatus entries[32];
} NORIX_SDK_CenterRecordStatusList;
NORIX_CHECK_SIZE(NORIX_SDK_CenterRecordStatusList, 8068);
NORIX_CHECK_OFFSET(NORIX_SDK_CenterRecordStatusList, entries, 4);

/* Recording. A recording lasts while the SDK re-announces it to the platform: platform
 * recordings every 100 s, centre-storage recordings about every 4 s (checked every 2 s).
 * Stopping, logging out and NORIX_SDK_Cleanup forget recordings; nothing is sent, and the
 * platform ends them once their announcements stop. Checks of this part: the pointers named
 * first (-103, also before NORIX_SDK_Init), then -204, -101, then the online state (-501;
 * not for the stops). */

/* Starts a platform recording of the camera (a second start of the same camera returns 0).
 * Checks: cameraUrl. Returns also the platform's code and text. */
NORIX_API int NORIX_SDK_StartKelRecord(uint32_t handle, const char* cameraUrl);
/* Forgets a platform recording. Checks: cameraUrl. Returns 0. */
NORIX_API int NORIX_SDK_StopKelRecord(uint32_t handle, const char* cameraUrl);

/* Starts a centre-storage recording of the camera, without labels.
 * As NORIX_SDK_StartCenterStorageRecordEx with labels null. */
NORIX_API int NORIX_SDK_StartCenterStorageRecord(uint32_t handle, const char* cameraUrl,
                                                 NORIX_SDK_CenterRecordSpan* span);
/* Starts a centre-storage recording of the camera.
 * [out] span: start and end both set to the platform's start time, on success.
 * [in] labels: the recording's labels (at most 32), or null.
 * Checks: cameraUrl, span; labels->count above 32 or negative: -103 "录像标签超出最大数".
 * Returns also: -104 when cameraUrl does not parse; 0 without writing span when this user
 *   already records the camera; the platform's refusal code with its explanation; -101 when
 *   the user logged out meanwhile (the recording is not kept). */
NORIX_API int NORIX_SDK_StartCenterStorageRecordEx(uint32_t handle, const char* cameraUrl,
                                                   NORIX_SDK_CenterRecordSpan* span,
                                                   const NORIX_SDK_LabelList* labels);
/* Forgets a centre-storage recording.
 * [out] span: its start, and the start plus the whole seconds since the platform confirmed it
 *   plus 10 s as its end; untouched when this user does not record the camera.
 * Checks: cameraUrl, span. Returns 0. */
NORIX_API int NORIX_SDK_StopCenterStorageRecord(uint32_t handle, const char* cameraUrl,
                                                NORIX_SDK_CenterRecordSpan* span);
/* Where the camera's centre-storage recording is kept. Checks: cameraUrl, info. */
NORIX_API int NORIX_SDK_GetCenterStorageRecordInfo(uint32_t handle, const char* cameraUrl,
                                                   NORIX_SDK_CenterRecordInfo* info);
/* One page of up to 32 centre-storage recordings from entry `index`. Checks: list. */
NORIX_API int NORIX_SDK_GetCenterStorageRecordStatus(uint32_t handle, uint32_t index,
                                                     NORIX_SDK_CenterRecordStatusList* list);
/* Adds a label to a running centre-storage recording; the platform learns it with the next
 * re-announcement. Checks: cameraUrl.
 * Returns also: -202 "本机未启动该录像" when this user does not record the camera; -104;
 *   -1 when the platform refused. */
NORIX_API int NORIX_SDK_AddCenterStorageRecordLabel(uint32_t handle, const char* cameraUrl, uint32_t label);
/* Removes a label and tells the platform without waiting. Checks: cameraUrl.
 * Returns also: -202 as above; -104. Removing a label the recording does not have returns 0. */
NORIX_API int NORIX_SDK_CleanCenterStorageRecordLabel(uint32_t handle, const char* cameraUrl, uint32_t label);

/* ==== end of record-file queries, DVS log queries and recording ==== */

/* ======================================================================================== */
/* ==== Talkback and broadcast (begin) ===================================================== */
/* ======================================================================================== */
/*
 * Talkback sends the local microphone to one DVS and plays the DVS's sound; broadcast sends it
 * to several DVSs at once. Talkback handles come from the same counter as play handles; the
 * stop functions and NORIX_SDK_GetTalkbackState take them, the player functions do not.
 *
 * Audio. A camera URL with "dvsid" is spoken to in the first of the DVS's talkback formats
 * (NORIX_SDK_GetDvsBasicInfo) that is PCM, else G.711 A-law, else G.711 mu-law; other URLs, and
 * DVSs whose information cannot be read or lists no such format, get PCM at 8000 Hz, 16-bit,
 * mono. DVSs of one format share one microphone capture. Records go out as frame type 32 with
 * codec 32 (A-law), 33 (mu-law) or 35 (PCM), each holding whole 80 ms blocks of the default
 * format (1280 bytes of PCM or 640 of G.711).
 *
 * Capture device. captureDevice names a capture device by GUID; null or any GUID opens the
 * system's default capture device (ALSA "default"). The environment variable NORIX_AUDIO_SOURCE
 * chooses another source: "alsa:DEVICE" an ALSA device, "file:PATH" raw s16le samples from a
 * file (sent once at their real pace, then nothing more), for machines without a microphone.
 *
 * Callbacks: as for play handles; the handle they receive is the talkback handle. A talkback
 * follows the play handles' rules in every respect: a stop made while its start runs (from
 * another thread or from its own callback) stops it, and that start returns as it would have;
 * a stop from outside waits for every callback of the handle, also one that stopped it.
 */

/* The DVSs of a broadcast: count URLs, each in a 256-byte field (read up to its first NUL or
 * to the field's end). A caller may pass a shorter block of 4 + count * 256 bytes. */
#define NORIX_SDK_BROADCAST_MAX 256
typedef struct NORIX_SDK_BroadcastUrlList {
    int32_t count; /* 1 .. NORIX_SDK_BROADCAST_MAX */
    char urls[NORIX_SDK_BROADCAST_MAX][256];
} NORIX_SDK_BroadcastUrlList;
NORIX_CHECK_SIZE(NORIX_SDK_BroadcastUrlList, 65540);
NORIX_CHECK_OFFSET(NORIX_SDK_BroadcastUrlList, urls, 4);

typedef struct NORIX_SDK_BroadcastTalkbackEntry {
    char url[256]; /* the camera URL, at most 255 bytes */
    int32_t state; /* its stream state (see the play-handle states); 2 when it could not be started */
} NORIX_SDK_BroadcastTalkbackEntry;
NORIX_CHECK_SIZE(NORIX_SDK_BroadcastTalkbackEntry, 260);
NORIX_CHECK_OFFSET(NORIX_SDK_BroadcastTalkbackEntry, state, 256);

typedef struct NORIX_SDK_BroadcastTalkbackState {
    int32_t count; /* entries written */
    NORIX_SDK_BroadcastTalkbackEntry entries[NORIX_SDK_BROADCAST_MAX];
} NORIX_SDK_BroadcastTalkbackState;
NORIX_CHECK_SIZE(NORIX_SDK_BroadcastTalkbackState, 66564);
NORIX_CHECK_OFFSET(NORIX_SDK_BroadcastTalkbackState, entries, 4);
NORIX_CHECK_OFFSET(NORIX_SDK_BroadcastTalkbackState, entries[1], 264);

/* Starts talkback to the DVS of a camera URL.
 * [out] handle: written before the start is known; after a failure any call rejects it.
 * [in] captureDevice: may be null. rawData, status, userData: as for NORIX_SDK_StartRealPlay.
 * Checks: url or handle null: -103; -204; -101.
 * Returns also: -201 "打开录音设备失败" when the microphone cannot be opened; -201
 *   "录音设备启动录音失败"; the stream's refusal code and text. No last error on success. */
NORIX_API int NORIX_SDK_StartTalkBack(uint32_t user, uint32_t* handle, const char* url,
                                      const NORIX_GUID* captureDevice, NORIX_SDK_RawDataCallback rawData,
                                      NORIX_SDK_StreamStatusCallback status, void* userData);

/* Starts a broadcast to the DVSs of a URL list. A URL that repeats an earlier one is skipped;
 * a DVS that cannot be started leaves its error as the last error, shows state 2 in
 * NORIX_SDK_GetBroadcastTalkbackState, and the others go on: the call succeeds once a URL was
 * tried. [in] callback: kept with the broadcast, not called.
 * Checks: urls or handle null, count outside 1 .. NORIX_SDK_BROADCAST_MAX: -103; -204; -101. */
NORIX_API int NORIX_SDK_StartBroadcastTalkBack(uint32_t user, uint32_t* handle, const NORIX_SDK_BroadcastUrlList* urls,
                                               const NORIX_GUID* captureDevice, NORIX_SDK_StreamStatusCallback callback,
                                               void* userData);

/* Stops a talkback or a broadcast (either function takes any handle, as NORIX_SDK_StopRealPlay
 * does): the microphone closes and the streams stop; after it returns no callback of the
 * handle runs. Checks: -204. Returns 0, also for a handle that is not running. */
NORIX_API int NORIX_SDK_StopTalkBack(uint32_t handle);
NORIX_API int NORIX_SDK_StopBroadcastTalkBack(uint32_t handle);

/* The stream state of a talkback (of the first DVS of a broadcast; 2 when it failed).
 * Checks: state null: -103; -204. Returns also -202 for a handle that is not running. */
NORIX_API int NORIX_SDK_GetTalkbackState(uint32_t handle, int* state);

/* Every DVS of a broadcast (or the one of a talkback), in list order, with its stream state
 * (2 for a DVS that could not be opened).
 * Checks: state null: -103; -204. Returns also -202 for a handle that is not running, and for
 *   a broadcast none of whose DVSs could be opened (count 0). */
NORIX_API int NORIX_SDK_GetBroadcastTalkbackState(uint32_t handle, NORIX_SDK_BroadcastTalkbackState* state);

/* ==== end of talkback and broadcast ==== */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NORIX_SDK_H */
