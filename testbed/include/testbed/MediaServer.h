#pragma once

// The testbed media server: the far end of the media link.
//
// It listens on loopback. A link must open with the identity command (command 1); the server
// never answers it. Media flows only after Play (command 16): a stream header record
// (frame type 3), then the frames of the session's content. It answers the file-information
// (35 -> 36), stream-mode (37 -> 38) and play-control (48 -> 49) queries, sends progress and
// end-of-file status notices (34) for recorded streams, can push status (34) and flag (43)
// notices, and records every record a client sent. A seek by time (play control 3, seek type
// 1) names absolute seconds since 1970: the record's start (the plan's fileStartTime, else the
// URL's "starttime", else 0) plus the offset; the link goes on from the key frame at or before it. Fault knobs cut a link, stall it, send
// garbage or an oversize record.
//
// Records are encoded with the testbed's own record code (MediaRecord.h) and command bodies
// with its own protobuf wire code, independent of the libraries under test.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/MediaCrypt.h"
#include "testbed/MediaGen.h"
#include "testbed/MediaRecord.h"

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

// One record of a stream's content.
struct MediaFrame {
    uint8_t frameType = record::kKeyFrame;  // 0 key, 1 P, 32 audio, ...
    uint8_t codecId = 1;                    // 1 H.264, 2 H.265, 32 G.711 A-law, ...
    uint32_t timeStampMs = 0;
    std::string data;
};

// What a session streams: a stream header and frames in time-stamp order.
struct TESTBED_API StreamContent {
    uint16_t videoCodec = 1;
    uint16_t audioCodec = 32;
    int width = 0;
    int height = 0;
    int frameRate = 25;
    std::string headerPayload;  // codec parameter sets, carried by the stream header record
    std::vector<MediaFrame> frames;

    // Duration in ms: from the first frame to one frame interval after the last.
    uint32_t durationMs() const;
    // Video from the generator; audio, when given, is merged in by time stamp.
    static StreamContent fromEncoded(const EncodedStream& video, const EncodedStream* audio = nullptr);
    // Real H.264 made now with the generator (frameCount frames, a key frame every gop).
    static bool makeH264(StreamContent& out, int frameCount = 50, int gop = 25, int width = 320,
                         int height = 240, int frameRate = 25, std::string* error = nullptr);
};

// How the server serves the links of one stream session id.
struct TESTBED_API SessionPlan {
    enum Kind { Live, File };
    Kind kind = Live;
    std::shared_ptr<const StreamContent> content;  // null: the server's default content
    // Live: repeat the content for ever (time stamps keep rising). File: stop at the end.
    bool loop = true;
    // Speed against the time stamps (1 = real time); 0 sends as fast as the link takes.
    // Below 0: the kind's default, real time for Live and as fast as possible for File.
    double pace = -1.0;

    // Answers. The queries (35, 37) and play control (48) can go unanswered or be answered
    // late; the media goes on meanwhile.
    bool answerQueries = true;
    bool answerPlayCtrl = true;
    // How many seeks (play control 3) of a link are answered; the ones after are taken and
    // neither carried out nor answered: the media goes on from where it was, as a media server
    // that drops the command would. -1: every one.
    int seeksAnswered = -1;
    unsigned replyDelayMs = 0;
    uint32_t streamMode = 0;
    std::string dcName = "FFmpeg";
    std::string dcVersion = "1.0";
    std::string fileName = "record.dat";
    uint64_t fileTotalTimeMs = 0;  // 0: the content's duration
    uint64_t fileTotalSize = 0;    // 0: the content's size in bytes of records
    std::string fileStartTime;     // omitted when empty
    std::string fileEndTime;
    bool playCtrlResult = true;
    // File streams: a progress notice (34, status 10, percent) every n frames; 0 none.
    unsigned progressEvery = 0;
    // File streams: the end-of-file notice (34, status 0) after the last frame.
    bool sendPlayEnd = true;
    // File streams: never end; after the last frame the content comes again, its time stamps
    // going on rising, as a server that keeps sending past the record would.
    bool pastRecordEnd = false;
    // With pastRecordEnd: the end-of-file notice (when sendPlayEnd) still goes after the first
    // pass, and the content comes again behind it.
    bool endNoticeThenMore = false;
    // The stream header record before the first frame; false sends the frames alone.
    bool streamHeader = true;
    // The stream header goes after this many frames instead of before the first.
    size_t streamHeaderAfter = 0;
    // File streams: the frame a link starts with (an index into the content's frames). Frames
    // of a file stream keep their place in the record whatever frame a link starts with:
    // sequence number = index + 2 (the stream header is 1), time stamp = ms from the first
    // frame. The user manager sets it for a resumed download.
    size_t startFrame = 0;
    // A resumed download starts behind its break key frame instead of with it, as a server
    // that resumes after the position it is given (the client then never sees that frame).
    bool resumeBehindBreak = false;
    // Stamps every frame record (not the stream header) with the server's CLOCK_MONOTONIC
    // time in microseconds at the moment it is queued for sending, in the extended-time
    // extension (type 5): u32 low half, then u32 high half. For latency measurements; off, the
    // records carry no such extension.
    bool stampSendTime = false;
    // File streams: the wall-clock time at which the record began, in ms since 1970 (0: none).
    // Every frame record (not the stream header) then carries its own wall-clock time (this
    // value plus its time stamp) in the extended-time extension (type 5), in local time as a
    // recording device stamps it: u32 year | month << 28, then u32 day | hour << 8 |
    // minute << 16 | second << 24. A resumed link's break time is then in those seconds. Not
    // together with stampSendTime, which uses the same extension.
    uint64_t wallClockStartMs = 0;

    // The link is accepted and what the client sends is read and kept, but nothing is ever
    // sent on it (no answer, no media), as a media server that hangs would.
    bool silent = false;
    // Faults, counted in media records sent (the stream header included); -1 off.
    int cutAfter = -1;      // close the link once this many media records are written (the peer gets them)
    int stallAfter = -1;    // send no more media (the link stays open and answers)
    int garbageAfter = -1;  // write garbageBytes bytes that are no record, then go on
    size_t garbageBytes = 4096;
    int oversizeAfter = -1;  // write a header announcing more than 16 MiB, then go on
    // Ignore the stream size of Play (the credit) and send without limit, as a sender that
    // does not honour the client's flow control would.
    bool ignoreCredit = false;
    // Encrypts every video frame (key, P and B frames; not the stream header, not audio) in the
    // player's scheme (MediaCrypt.h) under this key; null: clear.
    std::shared_ptr<const StreamKey> encryption;
    // With encryption: frames go clear while this holds false (null: always encrypted), as a
    // camera whose encryption is turned on while it streams.
    std::shared_ptr<const std::atomic<bool>> encryptionOn;
};

// A record the server received after a link's identity.
struct ReceivedRecord {
    uint8_t frameType = 0;
    uint8_t codecId = 0;     // as the record gives it (32 A-law, 33 mu-law, 35 PCM for talkback audio)
    uint16_t commandId = 0;  // for frame type 15
    uint32_t timeStamp = 0;
    uint32_t sequence = 0;
    std::string payload;
};

// What the server knows of one link.
struct TESTBED_API LinkReport {
    int id = 0;
    bool identified = false;
    bool open = true;
    std::string closeReason;
    // Protocol faults of the client.
    bool firstRecordNotIdentity = false;
    int identityCount = 0;      // identity commands seen (1 is right)
    size_t invalidBytes = 0;    // bytes that did not form records
    // The identity.
    std::string url;
    std::string sessionId;
    std::string appUserName;
    std::string appUserPriority;
    std::string appOrganization;
    uint32_t userId = 0;
    int identityType = -1;
    // After the identity.
    std::vector<ReceivedRecord> received;
    bool playing = false;
    std::vector<uint32_t> playSizes;  // streamSize of every Play
    size_t mediaRecordsSent = 0;      // stream header and frames
    uint64_t mediaBytesSent = 0;
    std::vector<uint16_t> commandsSent;  // commands the server sent, in order
    bool endSent = false;

    // The commands received with that id.
    std::vector<ReceivedRecord> commands(uint16_t id) const;
};

class TESTBED_API MediaServer {
public:
    MediaServer();
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Listens on host:port (port 0: a free one). False when it cannot.
    bool start(uint16_t port = 0, const std::string& host = "127.0.0.1");
    // Closes every link and the listener and joins the server's thread.
    void stop();
    bool running() const;
    // CPU time the server's thread has used, in ms (0 when it is not running).
    double threadCpuMs() const;
    int port() const;
    const std::string& host() const;

    // Serving rules: by session id, else the default. The default content is made on first
    // need with the generator (H.264, 50 frames, key frame every 25, 320x240 at 25 fps).
    void setDefaultPlan(const SessionPlan& plan);
    void setPlan(const std::string& sessionId, const SessionPlan& plan);
    // Links whose session id has no plan get status notice (3, 12294) and are closed.
    void setRequireKnownSession(bool require);
    // Links that show no identity within this time are closed (default 10000 ms).
    void setIdentityTimeoutMs(unsigned ms);

    // Snapshot of every link, in order of arrival.
    std::vector<LinkReport> links() const;
    // Links open now, and the most that were open at once since the start or the last
    // resetMostOpenLinks (which starts it over from those open now).
    size_t openLinks() const;
    size_t mostOpenLinks() const;
    void resetMostOpenLinks();
    // Drops the reports of the closed links at the front of the list, and the plans of their
    // sessions, so that a long run does not keep a record of every link it ever had (the
    // soak of bench_live_channels). Returns how many reports went.
    size_t forgetClosedLinks();
    // Waits until the predicate holds on a snapshot, or the time runs out.
    bool waitFor(const std::function<bool(const std::vector<LinkReport>&)>& predicate,
                 int timeoutMs = 5000) const;
    // Waits for a link of that session id that satisfies the predicate.
    bool waitForLink(const std::string& sessionId, const std::function<bool(const LinkReport&)>& predicate,
                     int timeoutMs = 5000) const;

    // Pushes to every open, identified link of the session (every link when sessionId is
    // empty); each returns how many links it went to.
    // Status notice (34): status, error code and text; progress (FloatType) when >= 0.
    int pushStatus(const std::string& sessionId, int status, uint32_t errorCode,
                   const std::string& text, float progress = -1.0f);
    // Flag notice (43), body as a status notice.
    int pushFlag(const std::string& sessionId, int status, uint32_t errorCode, const std::string& text);
    // Any command record with a raw body.
    int pushCommand(const std::string& sessionId, uint16_t commandId, const std::string& body);
    // Fault knobs, now.
    int cut(const std::string& sessionId);
    int stall(const std::string& sessionId, bool stalled);
    int sendGarbage(const std::string& sessionId, size_t bytes);
    int sendOversize(const std::string& sessionId);

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace testbed
