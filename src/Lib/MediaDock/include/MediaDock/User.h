#pragma once

// The session of one platform user: login by password or token (with an optional background
// re-login), synchronous and asynchronous platform requests, the user's media session manager
// and the factory of its stream channels.

#include <cstdint>
#include <string>

#include "Base/Function.h"
#include "MediaDock/CmdResponse.h"
#include "MediaDock/DecoderDownloader.h"
#include "MediaDock/MediaDockExport.h"
#include "MediaDock/StreamTypes.h"
#include "Network/IOWorker.h"
#include "ZRQClient/ZRQClient.h"

namespace Ostrel {
namespace ZRS {
class ZRS_SessionManager;
}

namespace MediaDock {

using Kel::Public::MessageFilterMeta;
using Kel::Public::ZRQClientManager;
typedef Kel::Public::ZRQClient::RegistStatus RegistStatus;

// Waits of the stream acquisition library, in milliseconds. The defaults are the real values;
// tests shorten them with setMediaDockTimingsForTests instead of sleeping through them.
struct MEDIADOCK_API MediaDockTimings {
    unsigned poolTickMs = 1000;        // stream pool tick: state delivery, media watch, time-outs
    unsigned startReplyMs = 10000;     // reply to a stream start request
    unsigned noDataMs = 10000;         // a stream without media is reported after this long
    unsigned reloginPeriodMs = 1000;   // re-login timer period
    unsigned reloginSpacingMs = 3000;  // least time between two re-login attempts
    unsigned reloginTimeoutMs = 1000;  // request time-out of a re-login attempt
    unsigned restartUnitMs = 1000;     // unit of the growing pause between automatic restarts
    unsigned requestTimeoutMs = 30000; // logout and decoder queries
    // Clock of the re-login timer, in ms; null is the monotonic clock. Tests move their own.
    uint64_t (*clockMs)() = nullptr;
};
MEDIADOCK_API void setMediaDockTimingsForTests(const MediaDockTimings& timings);
MEDIADOCK_API MediaDockTimings getMediaDockTimings();

// Lets a stop cut the platform requests of a start: cancel() ends the request that waits on it
// now at once (sendCommand returns -402), and every request made with it afterwards returns -402
// without being sent. Any thread may cancel, at any time; it never waits. The object must
// outlive the requests made with it.
class MEDIADOCK_API RequestCancel {
public:
    RequestCancel();
    ~RequestCancel();
    RequestCancel(const RequestCancel&) = delete;
    RequestCancel& operator=(const RequestCancel&) = delete;

    void cancel();
    bool cancelled() const;

    struct Wait;

private:
    friend class User;
    // Both under the process-wide lock of the request waits (User.cpp).
    bool m_cancelled = false;
    Wait* m_waiting = nullptr;  // the request waiting on it now
};

// Tear-down: delete the stream channels a User created before the User itself (a channel's
// stop sends its stop request through the User). A User may be kept in a static object and
// left for the process exit, at namespace scope or made on first use, with channels still
// running; the client manager it was initialised with must outlive it, initialised or not.
class MEDIADOCK_API User : public DecoderQuery {
public:
    // The application's identity, sent with every login.
    class MEDIADOCK_API AppInfo {
    public:
        AppInfo();
        AppInfo(const std::string& appType, const std::string& authKey, const std::string& organization,
                const std::string& appUserName);
        AppInfo(const AppInfo& other);
        AppInfo& operator=(const AppInfo& other);
        ~AppInfo();

        std::string appType;       // sent as AppType and appIdentify
        std::string authKey;       // appAuthKey
        std::string organization;  // Organization
        std::string appUserName;   // AppUsername
    };

    // 1 keeps retrying a failed login in the background; other values do not.
    enum LoginMode { LoginMode_Once = 0, LoginMode_Retry = 1 };

    typedef Base::Function2<void, RegistStatus, int> StatusCallback;
    typedef DecoderDownloader::StatusCallback DecoderStatusCallback;

    User();
    ~User() override;
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // Creates the RPC client, registers the stream pool's handlers on the manager and starts
    // the media session manager on mediaPort (0: a free port of at least 10000).
    CmdResponse::ErrorInfo init(const ZRQClientManager* manager, const AppInfo& app, const StatusCallback& callback,
                                uint16_t mediaPort, const Network::IOWorker::ThreadNum& threads);
    CmdResponse::ErrorInfo login(LoginMode mode, const std::string& userName, const std::string& password,
                                 unsigned timeoutMs);
    CmdResponse::ErrorInfo login(LoginMode mode, const std::string& token, int authenType, unsigned timeoutMs);
    RegistStatus loginStatus() const;
    unsigned getUserHandle() const;
    ZRQClientManager* zrqClientManager() const;
    uint16_t ZRSPort() const;
    ZRS::ZRS_SessionManager* sessionManager() const;

    // Synchronous request routed (module, method, "Client_KELSDK", method + "Response"); returns
    // the code left in `response`.
    unsigned sendCommand(const std::string& module, const std::string& method, const google::protobuf::Message* request,
                         CmdResponse& response, unsigned timeoutMs, unsigned zrqCode, unsigned dispatcherId);
    // The same, cut by `cancel`: the request is sent on its own and its answer awaited on the
    // calling thread, which cancel() wakes at once (-402, the answer is dropped when it comes).
    unsigned sendCommand(const std::string& module, const std::string& method, const google::protobuf::Message* request,
                         CmdResponse& response, unsigned timeoutMs, unsigned zrqCode, unsigned dispatcherId,
                         RequestCancel& cancel);
    // The answer of a request sent by the sendCommand above, from the manager `manager` (the
    // reply route every user registers on its manager's dispatcher). Not for the application.
    static void takeCancellableAnswer(const void* manager, const ZRQ::ZRQ_Message& reply);
    // The route such answers come back on.
    static const char* const kCancellableReplyModule;
    static const char* const kCancellableReplyMethod;
    // Waits until the platform has answered the starts of this user's channels that a stop cut
    // before their answer came (the answers stop the streams they started), at most until each
    // start's own reply wait has passed. For a logout or cleanup, before the user's link goes.
    void awaitCutStarts();
    // Asynchronous request; the message serial number of the request, 0 when not sent.
    unsigned putCommand(const MessageFilterMeta& route, const google::protobuf::Message* request, unsigned zrqCode,
                        unsigned dispatcherId);

    // A new channel owned by the caller (deleted through its virtual destructor).
    StreamChannel* createStreamChannel(const std::string& url, StreamChannel::StreamType type,
                                       StreamCollection* collection, StreamTransferType transferType);

    CmdResponse::ErrorInfo initUserDecoderDownloader(const std::string& folder, const std::string& host,
                                                     uint16_t port);
    CmdResponse::ErrorInfo queryAndDecoderDownloader(const DecoderStatusCallback& callback, unsigned codec);
    CmdResponse::ErrorInfo stopDecoderDownloaderStatusNotify(const DecoderStatusCallback& callback);
    // DecoderQuery: asks "NORIX_UserManager"/"queryDecoderInfo".
    CmdResponse::ErrorInfo queryDecoderInfo(uint32_t codeId, Kel::Protocol::QueryDecoderInfoResponse& out) override;

    // Logs out (when online), stops the re-login and disconnects the RPC client's login.
    CmdResponse::ErrorInfo logout();
    // Leaves every running component download; neither logs out nor stops the media sessions.
    CmdResponse::ErrorInfo uninit();

    struct UserInternal;

private:
    // A request that cannot go: none given (-103) or no link to the platform (-702), set in
    // `response`.
    bool refused(const google::protobuf::Message* request, CmdResponse& response) const;

    UserInternal* m_internal;
};

}  // namespace MediaDock
}  // namespace Ostrel
