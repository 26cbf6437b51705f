#pragma once

// The simulated "NORIX_UserManager" platform module, on the module kit: logins by password and
// by token, logout, decoder queries, the platform's lists and information (organisations,
// DVSs, cameras, alarm inputs, its own information, media servers, clock), the requests to
// DVSs (by centre and DVS code or by camera or alarm address, answered from the world file;
// the snapshot comes as a JPEG in several parts), and the start and stop requests of live,
// talkback, playback and download streams, and the live-stream information of a camera
// ("getLiveStreamInfo": its main stream with one user element per user watching it). A start
// reply points at the testbed media server, which is told how to serve the new stream session. Close notices ("notifyUserStreamCloseReason") are
// pushed to the client on demand.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/MediaServer.h"
#include "testbed/ModuleKit.h"
#include "testbed/World.h"

namespace testbed {

class TESTBED_API UserManager {
public:
    static constexpr const char* kModule = "NORIX_UserManager";

    // What the module knows of one stream it started.
    struct Stream {
        std::string method;       // "startLiveStream", ...
        std::string url;          // as requested
        std::string sessionId;    // the stream session id it gave
        uint64_t userSession = 0; // sessionId of the request
        unsigned clientDispatcher = 0;
        uint32_t listenPort = 0;
        int workMode = 0;
        bool reconnect = false;
        uint32_t transferType = 0;
        bool hasBrokenPos = false;
        uint64_t brokenSequence = 0;
        uint64_t brokenTimeStamp = 0;
        bool stopped = false;
        std::string stopMethod;
    };

    // The kit and the media server must outlive this object.
    UserManager(ModuleKit& kit, MediaServer& media, const World& world);
    ~UserManager();
    UserManager(const UserManager&) = delete;
    UserManager& operator=(const UserManager&) = delete;

    // How the media server serves the streams of a start method ("startLiveStream", ...); the
    // defaults are live content for live and talkback and a finite record for the others.
    void setPlan(const std::string& startMethod, const SessionPlan& plan);
    // Refuse stream starts of an unknown camera or record (default true).
    void setCheckUrls(bool check);

    // Takes every session of the user offline (its heartbeats go unanswered) and refuses its
    // logins from then on; false clears it.
    void setUserOffline(const std::string& userName, bool offline);
    // The heartbeat period a login reply gives (default 5000 ms).
    void setHeartbeatPeriod(uint32_t periodMs);
    // The JPEG picture that snapshot requests return (split into the DVS's parts).
    std::string snapshotJpeg() const;
    // The user id of the last login of a user name (0 when none).
    uint32_t sessionOf(const std::string& userName) const;

    std::vector<Stream> streams() const;
    // Drops the streams that were stopped, for long runs that should not keep them all.
    void forgetStoppedStreams();
    bool waitForStreams(const std::function<bool(const std::vector<Stream>&)>& predicate, int timeoutMs = 5000) const;
    int logins() const;
    int logouts() const;
    int decoderQueries() const;
    // Codec ids of the decoder queries, in order.
    std::vector<uint32_t> decoderQueryCodecs() const;

    // Pushes "notifyUserStreamCloseReason" for a stream session to the client that started it.
    // errcode 0 connection limit (value = ConnectTotal), 1 bandwidth limit (value =
    // NetBandwidth), 2 taken over (details below), other values plain.
    struct Steal {
        std::string username, organization, appUserName, ip;
        uint32_t priority = 0, appPriority = 0, port = 0, code = 0;
    };
    bool pushCloseReason(const std::string& sessionId, uint32_t errcode, const std::string& description,
                         uint32_t value = 0, const Steal* steal = nullptr);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace testbed
