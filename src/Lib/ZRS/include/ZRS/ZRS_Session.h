#pragma once

#include <string>

#include "Base/Function.h"
#include "Base/MediaPackage.h"
#include "Base/SharedPtr.h"
#include "Network/IOWorker.h"
#include "ZRQClient/KELError.h"
#include "ZRS/ZRSExport.h"

namespace Ostrel {
namespace Kel {
namespace Protocol {
class ZRSStreamStatusNotify;
}
}  // namespace Kel

namespace ZRS {

using Kel::Public::KELError;

// Commands on the media link: records of frame type MediaPackage::FrameCommand whose command
// id is packageID << 8 | codecID and whose payload is the command body.
enum ZRS_CustomProtocol_CMD {
    ZRSCmd_ShowIdentiy = 1,
    ZRSCmd_Play = 16,
    ZRSCmd_StopNotify = 18,
    ZRSCmd_StatusNotify = 34,
    ZRSCmd_QueryFileInfo = 35,
    ZRSCmd_FileInfo = 36,
    ZRSCmd_QueryStreamMode = 37,
    ZRSCmd_StreamMode = 38,
    ZRSCmd_NoDataNotify = 42,
    ZRSCmd_FlagNotify = 43,
    ZRSCmd_PlayCtrl = 48,
    ZRSCmd_PlayCtrlResponse = 49,
};

// Notice codes of the status command (ZRSCmd_StatusNotify) sent to remote peers.
enum ZRS_RESULT_CODE {
    ZRS_RESULT_SOURCE_TIMEOUT = 0x3000,  // 12288: the source link did not connect in time
    ZRS_RESULT_SOURCE_BROKEN = 0x3003,   // 12291: the source link broke
    ZRS_RESULT_CLOSED = 0x3006,          // 12294: the link was closed, or nobody claimed it
};

// Status of a link, reported through the status callback.
enum ZRSConnectionStatus {
    ZRSConnectionStatus_Connecting = 0,
    ZRSConnectionStatus_Connected = 2,
    ZRSConnectionStatus_Timeout = 8,
    ZRSConnectionStatus_Disconnected = 9,
};

// Link modes (as the message schema's ZRSConnectionMode).
enum { ZRSConnectionMode_Listen = 1, ZRSConnectionMode_Connect = 2 };

// Description of one media session.
struct ZRS_API SessionInfo {
    std::string url;             // stream URL
    int mode = 0;                // 1 Listen, 2 Connect
    std::string address;         // media server host (Connect mode)
    int port = 0;                // media server port
    std::string sessionId;       // stream session id given by the platform
    std::string appUserName;     // sent in the identity
    int priority = 0;            // sent in the identity; weight for bandwidth accounting
    std::string spare1;          // organisation shown in the stream information
    std::string spare2;
    std::string appOrganization; // sent in the identity
    std::string spare3;
    int streamType = 0;          // 1 live, 2 playback, 3 download, 4 talkback
    int userId = 0;              // sent in the identity
};

class ZRS_Session;
typedef Base::Function4<void, ZRS_Session*, const std::string&, ZRSConnectionStatus,
                        const std::string&>
    ZRSStatusCallback;
typedef Base::Function2<void, ZRS_Session*, const Base::MediaPackage*> ZRSStreamCallback;
typedef Base::Function4<void, ZRS_Session*, int, const char*, int> ZRSCommandCallback;

// One media session of a caller: media and commands arriving on the link reach the caller
// through the stream and command callbacks; link status changes through the status callback.
//
// Callback threads: status callbacks run one at a time and in order, on a task thread or on
// the thread that raised the event. Stream and command callbacks run on the network thread
// that received the data, or on a task thread right after a callback was installed. Clearing
// a callback (passing an empty one) returns only once no other thread is inside it; a callback
// may clear itself or close its own session.
class ZRS_API ZRS_Session {
public:
    enum SessionType { SourceManager = 0, TargetManager = 1 };

    ZRS_Session();
    virtual ~ZRS_Session();

    // A non-empty callback is taken only when none was ever installed and starts delivery of
    // the reports that waited (at most 10); an empty one removes the installed callback.
    void setStatusCallback(const ZRSStatusCallback& callback);
    void setStreamCallback(const ZRSStreamCallback& callback);
    void setCommandCallback(const ZRSCommandCallback& callback);
    // Sends a command record up the link; false without a link.
    bool sendCommand(ZRS_CustomProtocol_CMD cmd, const char* body, int length);
    // Sends a media record up the link (talkback); false without a link.
    bool sendMedia(const Base::MediaPackage* package);
    SessionInfo getSessionInfo();
    // Closes the link with that session id; returns getConnctionSize afterwards.
    int closeSession(const std::string& linkSessionId);
    // Number of targets of the stream when it has a source, else 0.
    int getConnctionSize();

    class sessionInternal;
    sessionInternal* internal() const { return m_internal; }

    ZRS_Session& operator=(const ZRS_Session& other);

private:
    ZRS_Session(const ZRS_Session&);
    sessionInternal* m_internal;
};

// The media session manager of a process (client role). init it as a target manager to
// receive streams; every creatSession opens one ZRS_Session.
class ZRS_API ZRS_SessionManager {
public:
    ZRS_SessionManager();
    virtual ~ZRS_SessionManager();

    // port: the listener's port for Listen-mode links (0: any free port). bufferSize: the media
    // buffer of source-manager sessions. ioThreads: threads of the network I/O worker.
    bool init(ZRS_Session::SessionType type, uint16_t port, const std::string& name,
              int bufferSize, const Network::IOWorker::ThreadNum& ioThreads);
    bool unInit();
    KELError creatSession(Base::shared_ptr<ZRS_Session>& session, const SessionInfo& info);
    KELError destorySession(const Base::shared_ptr<ZRS_Session>& session);
    void getStreamSessionInfo(Kel::Protocol::ZRSStreamStatusNotify& out);
    // The port the listener is bound to (0 before init).
    int listenPort() const;

    static ZRS_SessionManager* instance();

    class SessionManagerInternal;
    ZRS_SessionManager& operator=(const ZRS_SessionManager& other);

private:
    ZRS_SessionManager(const ZRS_SessionManager&);
    SessionManagerInternal* m_internal;
};

// Prints the library's version record.
ZRS_API void printZRSLibVersion();

}  // namespace ZRS
}  // namespace Ostrel
