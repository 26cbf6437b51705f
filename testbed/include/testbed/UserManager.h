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
    // The pace (SessionPlan::pace) of the playback and download streams of world records that
    // no plan of setPlan covers; below 0 (the default) as fast as the link takes.
    void setRecordPace(double pace);
    // Whether the playback and download streams of world records that no plan of setPlan covers
    // stamp their frames with the wall-clock time from the record's start, as recording devices
    // do (SessionPlan::wallClockStartMs; default false).
    void setRecordWallClock(bool on);
    // Cuts the links of the world record that starts at `start` (platform time text, as in the
    // world) after `after` media records each (SessionPlan::cutAfter); -1 serves it whole again.
    void setRecordCut(const std::string& start, int after);
    // Refuse stream starts of an unknown camera or record (default true).
    void setCheckUrls(bool check);
    // List replies of a platform-list method ("getOrganizationInfo", "getDvsDBCfgInfo") or the
    // opening of a record-file query ("createQueryDvsRecordFile") state this total whatever the
    // world holds (-1: the world's count again; kTotalLeftOut: the opening of a record-file
    // query leaves its optional TotalCount out).
    static constexpr int64_t kTotalLeftOut = -2;
    void setStatedTotal(const std::string& method, int64_t total);
    // Whether the last page of a record-file query is marked as the end (default true).
    void setRecordEndMark(bool mark);
    // Record-file queries never run out: after the last file the pages begin again with the
    // first, none marked as the end, as a platform that keeps sending full pages would.
    void setRecordPagesEndless(bool endless);
    // Record-file queries answer `pages` empty pages (no file, not marked as the end) once they
    // have sent `afterFiles` files, then go on with the list (SIZE_MAX: empty pages for ever).
    // 0 pages: none (the default).
    void setRecordEmptyPages(size_t afterFiles, size_t pages);
    // Refuses the stream starts of the world record that starts at `start` (platform time text,
    // as in the world) with -301, though record-file queries list it; false serves it again.
    void setRecordRefused(const std::string& start, bool refused);
    // The media server accepts the links of the world record that starts at `start` and sends
    // nothing on them (SessionPlan::silent); false serves it again.
    void setRecordSilent(const std::string& start, bool silent);
    // How many seeks of each link the media server answers (and carries out) for the playback
    // and download streams of world records that no plan of setPlan covers
    // (SessionPlan::seeksAnswered; -1, the default: every one).
    void setRecordSeeksAnswered(int seeks);
    // What the playback and download streams of world records that no plan of setPlan covers
    // send of their content: the stream header and every frame (the default), the stream header
    // and every frame but the key frames (a camera that never sent a whole picture), or nothing
    // (a record that holds nothing); the end-of-file notice follows as ever.
    enum class RecordFrames { Whole, WithoutKeyFrames, Nothing };
    void setRecordFrames(RecordFrames frames);
    // The stream starts of the world record that starts at `start` wait, unanswered, until the
    // hold is lifted (false) or this object goes (then they get no answer); each waiting start
    // keeps one transport thread. heldStarts() is the number of them waiting now.
    void setRecordStartHeld(const std::string& start, bool held);
    // The same for the live and talkback stream starts of the stream URL `url` (as requested).
    void setStreamStartHeld(const std::string& url, bool held);
    int heldStarts() const;
    // Stream starts of every kind are carried out when they come (each stream is in streams()
    // at once) and their answers kept back, holding no transport thread, until the test sends
    // them: any number of starts wait for their answers at once, answered in the order and at
    // the moments the test chooses. false keeps no more answers; those kept stay until sent (or
    // until this object goes, unsent). keptAnswers() is how many are kept now;
    // sendKeptAnswer(i) sends the i-th of them (in the order the starts came) and takes it off
    // the list, false when there is none.
    void setStartAnswersKept(bool kept);
    size_t keptAnswers() const;
    bool sendKeptAnswer(size_t index);
    // The start replies of the world record that starts at `start` name this port of the media
    // server's host as the record's media address (a HeldDial in front of the media server, or
    // any socket a test made); 0 names the media server again.
    void setRecordMediaPort(const std::string& start, int port);

    // Takes every session of the user offline (its heartbeats go unanswered) and refuses its
    // logins from then on; false clears it.
    void setUserOffline(const std::string& userName, bool offline);
    // The heartbeat period a login reply gives (default 5000 ms).
    void setHeartbeatPeriod(uint32_t periodMs);
    // The JPEG picture that snapshot requests return (split into the DVS's parts).
    std::string snapshotJpeg() const;
    // The user id of the last login of a user name (0 when none).
    uint32_t sessionOf(const std::string& userName) const;
    // The user name of a user id a login gave out (empty when none).
    std::string userNameOf(uint32_t userId) const;

    std::vector<Stream> streams() const;
    // Drops the streams that were stopped, for long runs that should not keep them all.
    void forgetStoppedStreams();
    // Drops every session a login gave out (no logout message comes from the SDK, so the ended
    // ones cannot be told apart): their user ids count as unknown from then on. For long runs that
    // log in again and again, between logins.
    void forgetSessions();
    bool waitForStreams(const std::function<bool(const std::vector<Stream>&)>& predicate, int timeoutMs = 5000) const;
    int logins() const;
    // The body of the last password login request (LoginKelRequest), empty before any.
    std::string lastLoginRequest() const;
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

    // ---- Record-file and log queries, recordings ----
    // Answered from the world: "createQueryDvsRecordFile", "nextQueryDvsRecordFile",
    // "closeQueryDvsRecordFile" (the records of the condition URL's camera that overlap its
    // starttime..stoptime, in pages), "createQueryDvsLog", "nextQueryDvsLog", "closeQueryDvsLog"
    // (pages of the DVS's log entries), "startDvsRecord" (a platform recording, or a centre
    // recording when the URL has the identifier "csid"), "refreshDvsRecord",
    // "queryCenterRecordInfo" and "queryCenterRecordStatus" (the centre recordings announced).
    // Every request of these methods is logged, in arrival order.
    struct LoggedRequest {
        std::string method;
        std::string srcModule, srcMethod;  // where a reply goes (empty for asynchronous sends)
        std::string body;                  // the request message's bytes
    };
    // The logged requests of one method ("" for all of them).
    std::vector<LoggedRequest> requestLog(const std::string& method) const;
    // Empties that log, for long runs.
    void forgetRequestLog();
    bool waitForRequests(const std::string& method, size_t count, int timeoutMs = 10000) const;
    // Record files per reply page (default 20).
    void setRecordPageSize(uint32_t files);
    // Record-file queries list this many files, the world's records of the condition over and
    // over (0, the default: each once), as a camera with a long history would.
    void setRecordListLength(size_t files);
    // Refuse centre recordings with this code, explained by `reason` (0: accept, the default).
    void setCentreRecordRefusal(uint32_t errorCode, const std::string& reason);
    // The start time (seconds since 1970) that accepted centre recordings report (0: now).
    void setCentreRecordStartTime(uint64_t seconds);
    // Centre recording status replies then hold at least this many entries, whatever page the
    // client asked for: the recordings, then stand-ins (not recording, camera id 1000 + i).
    void setCentreStatusEntries(uint32_t entries);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace testbed
