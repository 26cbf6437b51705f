/*
 * Runs a media server on one asio thread: each accepted connection becomes a Link that must first
 * identify itself, gets a copy of the SessionPlan for its session, and then streams the plan's
 * frames as records. Bytes arrive through read, onData and handle; media leaves through pump,
 * enqueue, writeNext and onWritten, which calls pump again when the queue is empty. Calls from
 * other threads reach links by posting to the server thread and waiting for the result. What
 * happens on a link is written to a LinkReport under a lock, where other threads can read it or
 * wait for it.
 */
#include "testbed/MediaServer.h"

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>
#include <time.h>

#include "MediaWire.h"

namespace testbed {

using asio::ip::tcp;
// A steady clock, so that changes to the system time do not disturb the pacing.
typedef std::chrono::steady_clock Clock;

// ---- content --------------------------------------------------------------------------

uint32_t StreamContent::durationMs() const {
    if (frames.empty()) return 0;
    // One frame interval is added so that the last frame's own time counts: 50 frames at 25 per
    // second span 1960 ms between stamps but last 2000 ms.
    const uint32_t interval = frameRate > 0 ? static_cast<uint32_t>(1000 / frameRate) : 40;
    return frames.back().timeStampMs - frames.front().timeStampMs + interval;
}

// Takes copies of all frame data, so the encoded streams may go away afterwards. Codec ids are cut
// to one byte per frame, as the record header has room for no more.
StreamContent StreamContent::fromEncoded(const EncodedStream& video, const EncodedStream* audio) {
    StreamContent c;
    c.videoCodec = static_cast<uint16_t>(mediaCodecId(video.codec));
    c.width = video.width;
    c.height = video.height;
    c.frameRate = video.frameRate > 0 ? video.frameRate : 25;
    c.headerPayload.assign(video.extradata.begin(), video.extradata.end());
    for (const EncodedFrame& f : video.frames) {
        MediaFrame m;
        m.frameType = f.key ? record::kKeyFrame : record::kPFrame;
        m.codecId = static_cast<uint8_t>(mediaCodecId(f.codec));
        m.timeStampMs = f.timeStampMs;
        m.data.assign(f.data.begin(), f.data.end());
        c.frames.push_back(std::move(m));
    }
    if (audio) {
        c.audioCodec = static_cast<uint16_t>(mediaCodecId(audio->codec));
        for (const EncodedFrame& f : audio->frames) {
            MediaFrame m;
            m.frameType = record::kAudio;
            m.codecId = static_cast<uint8_t>(mediaCodecId(f.codec));
            m.timeStampMs = f.timeStampMs;
            m.data.assign(f.data.begin(), f.data.end());
            c.frames.push_back(std::move(m));
        }
        // Audio was appended behind the video; the stable sort merges both by time and keeps video
        // ahead of audio at equal stamps.
        std::stable_sort(c.frames.begin(), c.frames.end(), [](const MediaFrame& a, const MediaFrame& b) {
            return a.timeStampMs < b.timeStampMs;
        });
    }
    return c;
}

// Leaves out untouched when the video cannot be generated.
bool StreamContent::makeH264(StreamContent& out, int frameCount, int gop, int width, int height,
                             int frameRate, std::string* error) {
    VideoOptions o;
    o.width = width;
    o.height = height;
    o.frameRate = frameRate;
    o.frameCount = frameCount;
    o.gop = gop;
    EncodedStream s;
    if (!generateVideo(MediaCodec::H264, o, s, error)) return false;
    out = fromEncoded(s);
    return true;
}

// Copies in order of arrival. The identity that opened the link is not among them, since handle
// passes it to identify without recording it.
std::vector<ReceivedRecord> LinkReport::commands(uint16_t id) const {
    std::vector<ReceivedRecord> out;
    for (const ReceivedRecord& r : received)
        if (r.frameType == record::kCommand && r.commandId == id) out.push_back(r);
    return out;
}

namespace {

// The default content, made once per process.
std::shared_ptr<const StreamContent> defaultContent() {
    static std::mutex lock;
    static std::shared_ptr<const StreamContent> content;
    // Held while the content is being made, so a second caller waits for the first one's result
    // and does not generate its own.
    std::lock_guard<std::mutex> lk(lock);
    if (!content) {
        auto c = std::make_shared<StreamContent>();
        if (!StreamContent::makeH264(*c)) {
            // No encoder on this machine: frames that only look like a stream.
            c->width = 320;
            c->height = 240;
            // Two seconds at 40 ms per frame, with key frames at 0 and 25 so that seeks have
            // somewhere to land.
            for (int i = 0; i < 50; ++i) {
                MediaFrame f;
                f.frameType = i % 25 == 0 ? record::kKeyFrame : record::kPFrame;
                f.timeStampMs = static_cast<uint32_t>(i * 40);
                f.data.assign(i % 25 == 0 ? 4000 : 800, static_cast<char>(i));
                c->frames.push_back(std::move(f));
            }
        }
        content = c;
    }
    return content;
}

// A negative progress, an empty text and a zero error code are left out of the body. Progress
// travels as a nested message in field 3.
std::string statusBody(int status, uint32_t errorCode, const std::string& text, float progress) {
    wire::Writer w;
    w.varint(1, static_cast<uint32_t>(status));
    if (progress >= 0.0f) {
        wire::Writer f;
        f.floatField(1, progress);
        w.bytes(3, f.str());
    }
    if (!text.empty()) w.bytes(4, text);
    if (errorCode != 0) w.varint(5, errorCode);
    return w.str();
}

// Bytes in which no record header can start (no 0xA5 anywhere).
std::string garbage(size_t n) {
    std::string g(n, '\0');
    // The mask keeps each byte below 0x80, which rules out 0xA5: the first bytes are 11, 48 and
    // 85.
    for (size_t i = 0; i < n; ++i) g[i] = static_cast<char>((i * 37 + 11) & 0x7F);
    return g;
}

// A header with the right magic and version that announces a record above the 16 MiB cap.
std::string oversizeHeader() {
    MediaRecord r;
    r.frameType = record::kKeyFrame;
    r.codecId = 1;
    std::string h = encodeRecord(r);  // 24 bytes, then patch F and S
    const uint32_t f = record::kMaxRecordSize + 1024;
    // Both length fields are patched to agree with each other, so a reader that applies
    // checkRecordHeader refuses the header for its size and not for a mismatch.
    const uint32_t s = f + 24;
    for (int i = 0; i < 4; ++i) {
        h[8 + i] = static_cast<char>((f >> (8 * i)) & 0xFF);
        h[20 + i] = static_cast<char>((s >> (8 * i)) & 0xFF);
    }
    return h;
}

}  // namespace

// ---- server ---------------------------------------------------------------------------

class Link;

// State shared by the links and the public calls. The link maps belong to the server thread, while
// plans and reports have a lock each because other threads use them too.
class MediaServer::Impl {
public:
    Impl() : acceptor(io) {}

    // Runs f on the server thread and returns its result, blocking the caller. The posted handler
    // refers to the local task, which works because get() holds this frame until the result is
    // set.
    template <class F>
    auto onIo(F f) -> decltype(f()) {
        typedef decltype(f()) R;
        // Already on the server thread: posting and then waiting would block the very thread that
        // has to run the task.
        if (std::this_thread::get_id() == threadId) return f();
        std::packaged_task<R()> task(std::move(f));
        std::future<R> result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    void accept();
    SessionPlan planFor(const std::string& sessionId, bool& known);
    // Runs f on the report of a link with reportLock held, so f must not call anything that takes
    // that lock again. Waiters are woken afterwards.
    template <class F>
    void report(int index, F f) {
        std::lock_guard<std::mutex> lk(reportLock);
        // Link indexes keep counting while reports are dropped from the front: with 3 forgotten,
        // index 5 is found at position 2. A report already forgotten is skipped.
        if (static_cast<size_t>(index) >= forgotten) f(reports[static_cast<size_t>(index) - forgotten]);
        reportCond.notify_all();
    }
    template <class F>
    int forLinks(const std::string& sessionId, F f);

    asio::io_context io;
    // Keeps io.run() from returning while no operation is pending; stop resets it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    // Set by the thread itself before start returns and cleared by stop; onIo compares against it.
    std::thread::id threadId;
    tcp::acceptor acceptor;
    std::string host = "127.0.0.1";
    int port = 0;
    bool running = false;

    // Guards defaultPlan and plans, which callers replace while the server thread copies from
    // them.
    std::mutex planLock;
    SessionPlan defaultPlan;
    std::map<std::string, SessionPlan> plans;
    bool requireKnown = false;
    unsigned identityTimeoutMs = 10000;

    std::map<int, std::shared_ptr<Link>> links;  // server thread only
    // Links closed for sending that read until their peer closes too (server thread only).
    std::map<int, std::shared_ptr<Link>> draining;

    mutable std::mutex reportLock;
    mutable std::condition_variable reportCond;
    // One report per accepted connection, in the order of their indexes. It outlives its link
    // until forgetClosedLinks drops it.
    std::deque<LinkReport> reports;
    size_t forgotten = 0;  // reports dropped from the front by forgetClosedLinks
    size_t openNow = 0;    // under reportLock
    size_t mostOpen = 0;
};

// One client connection. Its methods run on the server thread, so its fields need no lock. The
// object is kept alive by the server's maps and by the shared pointer held in each pending
// handler.
class Link : public std::enable_shared_from_this<Link> {
public:
    Link(MediaServer::Impl& s, tcp::socket sock, int reportIndex)
        : server(s),
          socket(std::move(sock)),
          paceTimer(s.io),
          identityTimer(s.io),
          index(reportIndex) {}

    void start(unsigned identityTimeoutMs);
    // Ends the link. A graceful end sends the end of the stream after everything written and
    // reads until the peer closes as well: a socket closed outright answers the peer's late
    // bytes (a play request resent, a notice) with a reset, which throws away what is still
    // on its way to the peer.
    void close(const std::string& reason, bool graceful = false);
    void endDrain();
    void sendCommand(uint16_t id, const std::string& body);
    void reply(uint16_t id, const std::string& body);
    void sendRaw(const std::string& bytes);
    void pump();
    // Has to pump itself when the stall ends, because no finished write may be left to restart the
    // stream.
    void setStalled(bool s) {
        stalled = s;
        pump();
    }
    // An empty id selects every open link that has identified itself.
    bool matches(const std::string& sid) const { return open && identified && (sid.empty() || sid == sessionId); }

private:
    void read();
    void onData(size_t n);
    void handle(MediaRecord& r);
    void identify(const MediaRecord& r);
    void onPlay(const std::string& body);
    void onPlayCtrl(const std::string& body);
    void enqueue(std::string bytes, bool media);
    void writeNext();
    void onWritten(const asio::error_code& ec, size_t n);
    void queueMedia(const MediaRecord& r);
    double effectivePace() const;

    MediaServer::Impl& server;
    tcp::socket socket;
    asio::steady_timer paceTimer;
    asio::steady_timer identityTimer;
    // Held here so that close can cancel answers that have not gone out yet.
    std::vector<std::shared_ptr<asio::steady_timer>> replyTimers;  // delayed answers
    const int index;
    bool open = true;
    // Set after a graceful close: open is already false, but reading goes on until the peer
    // closes.
    bool draining = false;
    // Set when the session is refused. pump sends no media from then on, and onWritten closes the
    // link once the queue is empty.
    bool closeWhenWritten = false;
    std::string pendingCloseReason;
    std::array<char, 65536> buffer;
    RecordReader reader;

    // A queued block of bytes. Only those marked as media count toward the sent totals and the
    // cut.
    struct Out {
        std::shared_ptr<const std::string> bytes;
        bool media;
    };
    std::deque<Out> out;
    // True while the front of the queue is being written; the entry stays there until onWritten
    // removes it.
    bool writing = false;

    bool identified = false;
    std::string sessionId;
    std::string streamUrl;  // the stream URL of the identity
    SessionPlan plan;
    std::shared_ptr<const StreamContent> content;

    bool playing = false;
    bool paused = false;
    bool stalled = false;
    // Lets a single frame through while paused, without waiting for its due time.
    bool stepOne = false;
    int seeksSeen = 0;  // seeks received
    bool headerSent = false;
    bool endSent = false;
    int64_t credit = -1;  // bytes that may still go; -1 unlimited
    size_t pos = 0;
    uint32_t sequence = 0;
    // Added to frame times and raised by the content's duration at each restart, so stamps keep
    // growing across passes.
    uint64_t loopOffsetMs = 0;
    double speed = 1.0;
    bool paceArmed = false;
    // The pacing anchor: the frame time paceStartTs was due at paceStart, and later due times are
    // computed from this pair. Clearing paceStarted takes a new anchor at the next frame.
    bool paceStarted = false;
    Clock::time_point paceStart;
    uint64_t paceStartTs = 0;
    // Queued records trigger the stream header, stall, garbage and oversize settings; written ones
    // trigger the cut.
    size_t mediaQueued = 0;
    size_t mediaWritten = 0;
};

void Link::start(unsigned identityTimeoutMs) {
    std::shared_ptr<Link> self = shared_from_this();
    identityTimer.expires_after(std::chrono::milliseconds(identityTimeoutMs));
    identityTimer.async_wait([self](const asio::error_code& ec) {
        // identified is checked as well, because the timer may have expired with its handler
        // already waiting to run when identify cancels it.
        if (!ec && !self->identified) self->close("no identity in time");
    });
    read();
}

void Link::read() {
    std::shared_ptr<Link> self = shared_from_this();
    // One read is pending at a time, since all of them share buffer. The captured pointer keeps
    // the link alive even after the maps have let go of it.
    socket.async_read_some(asio::buffer(buffer), [self](const asio::error_code& ec, size_t n) {
        if (!self->open) {
            // After a graceful end the peer's bytes are read and dropped until it closes.
            if (!self->draining) return;
            if (ec)
                self->endDrain();
            else
                self->read();
            return;
        }
        if (ec) {
            self->close(ec == asio::error::eof ? "closed by the client" : "receive failed: " + ec.message());
            return;
        }
        self->onData(n);
        // After an outright close no new read starts, which gives up this handler's hold on the
        // link.
        if (self->open || self->draining) self->read();
    });
}

// One read may hold several records or only part of one, so the loop runs until the reader wants
// more bytes or a record has closed the link.
void Link::onData(size_t n) {
    reader.feed(buffer.data(), n);
    MediaRecord r;
    while (open && reader.next(r)) handle(r);
    const size_t skipped = reader.skippedBytes();
    // Assigned and not added, because the reader's count is already a running total.
    server.report(index, [&](LinkReport& rep) { rep.invalidBytes = skipped; });
    // Stray bytes end the link only before the identity; later ones are merely counted.
    if (open && !identified && skipped > 0) {
        server.report(index, [](LinkReport& rep) { rep.firstRecordNotIdentity = true; });
        close("bytes before the identity that are no record");
    }
}

// The first record must be the identity. Later ones are logged before they are acted on, so a
// silent plan still shows what the client sent.
void Link::handle(MediaRecord& r) {
    if (!identified) {
        identify(r);
        return;
    }
    ReceivedRecord rec;
    rec.frameType = r.frameType;
    rec.codecId = r.codecId;
    rec.commandId = r.frameType == record::kCommand ? r.commandId() : 0;
    rec.timeStamp = r.timeStamp;
    rec.sequence = r.sequence;
    rec.payload = r.payload;
    server.report(index, [&](LinkReport& rep) {
        rep.received.push_back(rec);
        // identify sets the count to 1, so a repeated identity shows up as 2 or more.
        if (rec.frameType == record::kCommand && rec.commandId == cmd::kShowIdentity) ++rep.identityCount;
    });
    if (r.frameType != record::kCommand || plan.silent) return;
    switch (r.commandId()) {
        case cmd::kPlay:
            onPlay(r.payload);
            break;
        case cmd::kStopNotify:
            // Position and remaining credit are kept, so another play request carries on from the
            // same frame.
            playing = false;
            server.report(index, [](LinkReport& rep) { rep.playing = false; });
            break;
        case cmd::kQueryFileInfo:
            if (plan.answerQueries) {
                wire::Writer w;
                if (!plan.fileName.empty()) w.bytes(1, plan.fileName);
                // Without a planned size, each frame is charged 24 header bytes and 8 more on top
                // of its data: 800 bytes of data count as 832.
                uint64_t size = plan.fileTotalSize;
                if (size == 0 && content)
                    for (const MediaFrame& f : content->frames) size += 24 + 8 + f.data.size();
                // A planned time of 0 means the content's own duration is reported.
                w.varint(2, plan.fileTotalTimeMs ? plan.fileTotalTimeMs : (content ? content->durationMs() : 0));
                w.varint(3, size);
                if (!plan.fileStartTime.empty()) w.bytes(4, plan.fileStartTime);
                if (!plan.fileEndTime.empty()) w.bytes(5, plan.fileEndTime);
                reply(cmd::kFileInfo, w.str());
            }
            break;
        case cmd::kQueryStreamMode:
            if (plan.answerQueries) {
                wire::Writer w;
                if (!plan.dcName.empty()) w.bytes(1, plan.dcName);
                if (!plan.dcVersion.empty()) w.bytes(2, plan.dcVersion);
                w.varint(3, plan.streamMode);
                reply(cmd::kStreamMode, w.str());
            }
            break;
        case cmd::kPlayCtrl:
            onPlayCtrl(r.payload);
            break;
        default:
            break;
    }
}

// Checks the first record, publishes its fields in the report and fixes the plan and content for
// the rest of the link. The field pointers refer to the local list, so what must last is copied
// into members.
void Link::identify(const MediaRecord& r) {
    std::vector<wire::Field> fields;
    const wire::Field* url = nullptr;
    const wire::Field* sid = nullptr;
    const wire::Field* type = nullptr;
    bool ok = r.frameType == record::kCommand && r.commandId() == cmd::kShowIdentity &&
              wire::parse(r.payload, fields);
    if (ok) {
        url = wire::find(fields, 1, 2);
        sid = wire::find(fields, 2, 2);
        type = wire::find(fields, 7, 0);
        ok = url && sid && type;  // the required fields
    }
    if (!ok) {
        server.report(index, [](LinkReport& rep) { rep.firstRecordNotIdentity = true; });
        close("the first record is not the identity");
        return;
    }
    identified = true;
    identityTimer.cancel();
    sessionId = sid->bytes;
    streamUrl = url->bytes;
    server.report(index, [&](LinkReport& rep) {
        rep.identified = true;
        rep.identityCount = 1;
        rep.url = url->bytes;
        rep.sessionId = sid->bytes;
        rep.identityType = static_cast<int>(type->value);
        if (const wire::Field* f = wire::find(fields, 3, 2)) rep.appUserName = f->bytes;
        if (const wire::Field* f = wire::find(fields, 4, 2)) rep.appUserPriority = f->bytes;
        if (const wire::Field* f = wire::find(fields, 5, 2)) rep.appOrganization = f->bytes;
        if (const wire::Field* f = wire::find(fields, 6, 0)) rep.userId = static_cast<uint32_t>(f->value);
    });
    bool known = false;
    // The link works on its own copy, so a plan set later affects only links that identify after
    // that.
    plan = server.planFor(sessionId, known);
    if (!known && server.requireKnown) {
        sendCommand(cmd::kStatusNotify, statusBody(3, 12294, "unknown stream session", -1.0f));
        // Still in time after sendCommand, because the write's handler runs later on this same
        // thread. The client thus receives the status before the end of the stream.
        closeWhenWritten = true;
        pendingCloseReason = "unknown stream session";
        return;
    }
    content = plan.content ? plan.content : defaultContent();
    // A start frame beyond the end is limited to the frame count, which pump then treats as the
    // end of the record.
    if (plan.kind == SessionPlan::File && content) pos = std::min(plan.startFrame, content->frames.size());
}

// A play request starts the stream and grants bytes. An absent size, or a body that cannot be
// parsed, counts as 0, which means unlimited.
void Link::onPlay(const std::string& body) {
    std::vector<wire::Field> fields;
    uint32_t size = 0;
    if (wire::parse(body, fields))
        if (const wire::Field* f = wire::find(fields, 1, 0)) size = static_cast<uint32_t>(f->value);
    playing = true;
    // Grants add up: with 500 bytes left, a request for 1000 gives 1500. Coming from unlimited,
    // the count starts at 0.
    if (size == 0 || plan.ignoreCredit)
        credit = -1;
    else
        credit = (credit < 0 ? 0 : credit) + size;
    server.report(index, [&](LinkReport& rep) {
        rep.playing = true;
        rep.playSizes.push_back(size);
    });
    pump();
}

namespace {

// Seconds since 1970 of a platform time text ("20160615T080000Z", UTC); 0 when it is none.
uint64_t platformSeconds(const std::string& text) {
    // The fixed length and the two letters are checked first, because sscanf alone would accept
    // shorter numbers and ignore trailing text.
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return 0;
    struct tm t = {};
    if (std::sscanf(text.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the
    // example above gives 1465977600 whatever the machine's time zone.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    const time_t s = timegm(&t);
    return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// The record's start in seconds since 1970, as the client knows it: the file's start time, else
// the URL's "starttime"; 0 when neither names one (a seek then counts from the record's start).
uint64_t recordStartSeconds(const std::string& fileStartTime, const std::string& url) {
    if (const uint64_t s = platformSeconds(fileStartTime)) return s;
    const size_t at = url.find("starttime=");
    // The name must open a query parameter, so that a longer name ending in the same letters is
    // not taken for it.
    if (at == std::string::npos || (at > 0 && url[at - 1] != '?' && url[at - 1] != '&')) return 0;
    // 10 is the length of "starttime="; the 16 characters after it are the time text.
    return platformSeconds(url.substr(at + 10, 16));
}

}  // namespace

// Applies a play control, answers it and pumps. When the plan refuses controls, nothing is changed
// but the answer still goes out with result 0.
void Link::onPlayCtrl(const std::string& body) {
    std::vector<wire::Field> fields;
    if (!wire::parse(body, fields)) return;
    const wire::Field* cmdField = wire::find(fields, 1, 0);
    const wire::Field* fParam = wire::find(fields, 2, 5);
    const wire::Field* iParam = wire::find(fields, 3, 0);
    const wire::Field* seekType = wire::find(fields, 4, 0);
    // A missing command field counts as 1, plain play.
    const int command = cmdField ? static_cast<int>(cmdField->value) : 1;
    // With seeksAnswered at 2, the first two seeks are served and the third gets neither a move
    // nor an answer. A negative value serves all of them.
    if (command == 3 && plan.seeksAnswered >= 0 && seeksSeen++ >= plan.seeksAnswered) return;
    bool result = plan.playCtrlResult;
    if (result && content) {
        switch (command) {
            case 1: {  // play at a speed; 0 pauses
                const float f = fParam ? wire::asFloat(*fParam) : 1.0f;
                // Written as a negation so that a NaN pauses too. Pausing leaves speed as it was.
                paused = !(f > 0.0f);
                if (!paused) speed = f;
                // The old anchor belongs to the old speed; keeping it would shift the due times of
                // all the frames that follow.
                paceStarted = false;
                break;
            }
            case 2:  // stop
                playing = false;
                break;
            case 3: {  // seek: by time (absolute seconds), position (percent) or file position (bytes)
                const uint64_t where = iParam ? iParam->value : 0;
                const int how = seekType ? static_cast<int>(seekType->value) : 1;
                const std::vector<MediaFrame>& frames = content->frames;
                size_t target = 0;
                if (how == 2) {
                    // With 50 frames, 60 percent gives frame 30, and the step back below then
                    // lands on the key frame at 25 in the fallback content.
                    target = static_cast<size_t>(std::min<uint64_t>(where, 100) * frames.size() / 100);
                } else if (how == 3) {
                    // Counts frame data only, without headers, and stops at the frame holding that
                    // byte: for frames of 4000, 800 and 800 bytes, position 4800 gives the third.
                    uint64_t bytes = 0;
                    while (target < frames.size() && bytes + frames[target].data.size() <= where)
                        bytes += frames[target++].data.size();
                } else {
                    // By time: absolute seconds since 1970, the record's start plus the offset.
                    const uint64_t start = recordStartSeconds(plan.fileStartTime, streamUrl);
                    // A time before the record's start gives offset 0 and thus the first frame.
                    // One second past the start gives frame 25 at 40 ms per frame.
                    const uint64_t offsetMs = where > start ? (where - start) * 1000 : 0;
                    const uint64_t first = frames.empty() ? 0 : frames.front().timeStampMs;
                    while (target < frames.size() && frames[target].timeStampMs - first < offsetMs) ++target;
                }
                // Positions at or past the end fall back to the last frame. From there the search
                // goes back to a key frame, as decoding cannot begin at a frame that depends on
                // earlier ones.
                if (target >= frames.size()) target = frames.empty() ? 0 : frames.size() - 1;
                while (target > 0 && frames[target].frameType != record::kKeyFrame) --target;
                pos = target;
                // The end may be reached again after a seek and must then be announced again.
                endSent = false;
                paceStarted = false;
                server.report(index, [](LinkReport& rep) { rep.endSent = false; });
                break;
            }
            case 4:  // one frame while paused
                stepOne = true;
                break;
            default:  // reverse play is not served
                result = false;
                break;
        }
    }
    // Queued before pump, so without a reply delay the answer precedes the frames sent from the
    // new position.
    if (plan.answerPlayCtrl) {
        wire::Writer w;
        w.varint(1, result ? 1 : 0);
        w.varint(2, static_cast<uint32_t>(command));
        if (iParam) w.varint(3, iParam->value);
        if (fParam) w.fixed32(4, static_cast<uint32_t>(fParam->value));
        reply(cmd::kPlayCtrlResponse, w.str());
    }
    pump();
}

// A negative plan pace picks the default: real time for live, no pacing for files. The result 0
// means unpaced, so speed has no effect there; pace 1 at speed 2 sends 40 ms frames 20 ms apart.
double Link::effectivePace() const {
    double pace = plan.pace;
    if (pace < 0) pace = plan.kind == SessionPlan::Live ? 1.0 : 0.0;
    return pace * speed;
}

void Link::sendCommand(uint16_t id, const std::string& body) {
    if (!open) return;
    // Reported first: the bytes may reach the client before enqueue returns.
    server.report(index, [&](LinkReport& rep) { rep.commandsSent.push_back(id); });
    enqueue(encodeRecord(MediaRecord::command(id, body)), false);
}

// Sends an answer at once or after the plan's delay. Several delayed answers may be pending, each
// with a timer of its own.
void Link::reply(uint16_t id, const std::string& body) {
    if (plan.replyDelayMs == 0) {
        sendCommand(id, body);
        return;
    }
    std::shared_ptr<Link> self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(server.io, std::chrono::milliseconds(plan.replyDelayMs));
    replyTimers.push_back(timer);
    timer->async_wait([self, timer, id, body](const asio::error_code& ec) {
        // The timer takes itself off the list first, also when cancelled. A cancelled one sends
        // nothing.
        auto& list = self->replyTimers;
        list.erase(std::remove(list.begin(), list.end(), timer), list.end());
        if (!ec) self->sendCommand(id, body);
    });
}

// Queues the bytes as they are, without a report entry and without counting them as media.
void Link::sendRaw(const std::string& bytes) {
    if (open) enqueue(bytes, false);
}

// Charges the record to the credit, queues it and applies the settings that depend on how many
// media records were queued.
void Link::queueMedia(const MediaRecord& r) {
    std::string bytes = encodeRecord(r);
    if (bytes.empty()) return;
    const size_t size = bytes.size();
    // A record larger than what is left still goes out whole: 500 minus 824 becomes 0. Without the
    // lower bound the result could be -1, which means unlimited.
    if (credit > 0) credit = std::max<int64_t>(0, credit - static_cast<int64_t>(size));
    ++mediaQueued;
    enqueue(std::move(bytes), true);
    // The stall applies from this count on, while garbage and the oversize header go out once,
    // right behind the record that reaches their count.
    if (plan.stallAfter >= 0 && mediaQueued >= size_t(plan.stallAfter)) stalled = true;
    if (plan.garbageAfter >= 0 && mediaQueued == size_t(plan.garbageAfter)) sendRaw(garbage(plan.garbageBytes));
    if (plan.oversizeAfter >= 0 && mediaQueued == size_t(plan.oversizeAfter)) sendRaw(oversizeHeader());
}

// Sends at most one media record, or arms the timer for it. It is called after each change that
// could let the stream go on, and returns without effect while something still holds it back.
void Link::pump() {
    if (plan.stallAfter == 0) stalled = true;  // not a single record
    if (!open || !identified || !playing || stalled || !content || closeWhenWritten) return;
    if (paused && !stepOne) return;
    // While the pace timer is armed, a seek or speed change takes effect when the timer fires,
    // since position and speed are read afresh then.
    if (writing || paceArmed) return;  // one record in flight; the write's end pumps again
    // A plan without a stream header is treated as if it had been sent already.
    if (!headerSent && !plan.streamHeader) headerSent = true;
    // The header may be planned to follow a number of frames. It goes out even at zero credit, as
    // it comes before that check, and the end of its write brings the next pump.
    if (!headerSent && mediaQueued >= plan.streamHeaderAfter) {
        MediaRecord h;
        h.frameType = record::kStreamHeader;
        h.codecId = static_cast<uint8_t>(content->videoCodec);
        h.sequence = ++sequence;
        h.addCodecInfo(content->videoCodec, content->audioCodec);
        if (content->frameRate > 0) h.addFrameRate(static_cast<uint8_t>(content->frameRate));
        if (content->width > 0)
            h.addResolution(static_cast<uint16_t>(content->width), static_cast<uint16_t>(content->height));
        h.payload = content->headerPayload;
        headerSent = true;
        queueMedia(h);
        return;
    }
    // Out of credit: the next play request adds to it and pumps again.
    if (credit == 0) return;
    const std::vector<MediaFrame>& frames = content->frames;
    if (pos >= frames.size()) {
        // Whether frames follow the last one: looping live content, or a file planned to run past
        // its end. Empty content never continues, so frames[0] is not read below.
        const bool more = ((plan.kind == SessionPlan::Live && plan.loop) || (plan.kind == SessionPlan::File && plan.pastRecordEnd)) &&
                          !frames.empty();
        // Only files announce their end, once per run to the end. If more follows, the notice goes
        // out only when the plan asks for both, and the next frame queues behind it.
        if (!endSent && plan.kind == SessionPlan::File && (!more || plan.endNoticeThenMore)) {
            endSent = true;
            server.report(index, [](LinkReport& rep) { rep.endSent = true; });
            if (plan.progressEvery) sendCommand(cmd::kStatusNotify, statusBody(10, 0, "", 100.0f));
            if (plan.sendPlayEnd) sendCommand(cmd::kStatusNotify, statusBody(0, 0, "", -1.0f));
        }
        if (!more) return;
        // For 50 frames at 25 per second the second pass starts at 2000 ms, one interval after the
        // last stamp of 1960.
        loopOffsetMs += content->durationMs();
        pos = 0;
    }
    const MediaFrame& f = frames[pos];
    // Times are sent relative to the first frame, so a stream starts at 0 whatever its content's
    // stamps are.
    const uint64_t ts = uint64_t(f.timeStampMs - frames.front().timeStampMs) + loopOffsetMs;
    const double pace = effectivePace();
    if (pace > 0 && !stepOne) {
        const Clock::time_point now = Clock::now();
        // A frame earlier than the anchor, as after a jump back, needs a new anchor; the unsigned
        // difference below would wrap otherwise.
        if (!paceStarted || ts < paceStartTs) {
            paceStarted = true;
            paceStart = now;
            paceStartTs = ts;
        }
        // Frame time in milliseconds becomes microseconds of real time: at pace 2, a frame 400 ms
        // after the anchor is due after 200 ms. Counting from the anchor keeps small delays from
        // adding up.
        const auto offset = std::chrono::microseconds(static_cast<int64_t>((ts - paceStartTs) * 1000.0 / pace));
        const Clock::time_point due = paceStart + offset;
        if (now < due) {
            // Stops other callers of pump from arming the timer a second time or sending the frame
            // early.
            paceArmed = true;
            std::shared_ptr<Link> self = shared_from_this();
            paceTimer.expires_at(due);
            paceTimer.async_wait([self](const asio::error_code& ec) {
                self->paceArmed = false;
                if (!ec) self->pump();
            });
            return;
        }
    }
    // Cleared only here, when a frame really goes out, so a step requested without credit stays
    // pending.
    stepOne = false;
    // In a file the frame at position 0 gets sequence 2, because the stream header takes 1. Live
    // links use one running count for header and frames.
    MediaRecord r;
    r.frameType = f.frameType;
    r.codecId = f.codecId;
    r.timeStamp = static_cast<uint32_t>(ts);
    // A record's frames are numbered by their place in it, so that a resumed link numbers them
    // as the first link did.
    r.sequence = plan.kind == SessionPlan::File ? static_cast<uint32_t>(pos + 2) : ++sequence;
    if (f.frameType == record::kKeyFrame && content->frameRate > 0)
        r.addFrameRate(static_cast<uint8_t>(content->frameRate));
    r.payload = f.data;
    // encryptionOn, if given, is read for each frame, so encryption can be switched during the
    // stream. This must follow the setting of the sequence, which forms the low half of the IV
    // number: index 1 and sequence 2 give 0x100000002. The time extensions below are added after
    // it.
    if (plan.encryption && f.frameType <= record::kBFrame && (!plan.encryptionOn || plan.encryptionOn->load()))
        encryptRecord(r, *plan.encryption, uint64_t(index) << 32 | r.sequence);  // an IV per record and link
    // From here on pos is the number of frames passed, which the progress below relies on.
    ++pos;
    if (plan.kind == SessionPlan::File && plan.wallClockStartMs != 0) {
        // The frame's own time is added to the planned start, so the stamp follows the content and
        // not the moment of sending. It is then split up in the machine's local time zone.
        const time_t seconds = static_cast<time_t>((plan.wallClockStartMs + ts) / 1000);
        struct tm local {};
        localtime_r(&seconds, &local);
        // Year in the low 16 bits, month in the top 4: June 2016 gives 0x600007E0.
        const uint32_t date = (uint32_t(local.tm_year + 1900) & 0xFFFFu) | (uint32_t(local.tm_mon + 1) << 28);
        // Day, hour, minute and second from the lowest byte up: the 15th at 08:30:05 gives
        // 0x051E080F.
        const uint32_t time = uint32_t(local.tm_mday) | uint32_t(local.tm_hour) << 8 | uint32_t(local.tm_min) << 16 |
                              uint32_t(local.tm_sec) << 24;
        RecordExtension x;
        x.type = record::kExtTime;
        x.value.resize(8);
        for (int i = 0; i < 4; ++i) {
            x.value[size_t(i)] = static_cast<char>((date >> (8 * i)) & 0xFF);
            x.value[size_t(4 + i)] = static_cast<char>((time >> (8 * i)) & 0xFF);
        }
        r.extensions.push_back(std::move(x));
    }
    if (plan.stampSendTime) {
        // Microseconds of the monotonic clock, taken just before queueing. They can be compared
        // only with the same clock on the same machine, not with a time of day.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t us = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
        RecordExtension x;
        x.type = record::kExtTime;
        x.value.resize(8);
        for (int i = 0; i < 8; ++i) x.value[size_t(i)] = static_cast<char>((us >> (8 * i)) & 0xFF);
        r.extensions.push_back(std::move(x));
    }
    queueMedia(r);
    // With 50 frames and a notice every 10, this reports 20, 40, 60 and 80 percent. The last frame
    // is left out because the end of the record reports 100 itself.
    if (plan.kind == SessionPlan::File && plan.progressEvery && pos % plan.progressEvery == 0 && pos < frames.size())
        sendCommand(cmd::kStatusNotify,
                    statusBody(10, 0, "", static_cast<float>(pos * 100.0 / frames.size())));
}

// Entries leave in the order they were queued. A write is started only when none is running, as
// overlapping async_write calls on one socket could mix their bytes.
void Link::enqueue(std::string bytes, bool media) {
    out.push_back(Out{std::make_shared<const std::string>(std::move(bytes)), media});
    if (!writing) writeNext();
}

// Needs a non-empty queue.
void Link::writeNext() {
    writing = true;
    std::shared_ptr<Link> self = shared_from_this();
    // Captured by the handler, because the buffer must stay valid until the write has finished,
    // even if the queue is gone by then.
    std::shared_ptr<const std::string> bytes = out.front().bytes;
    asio::async_write(socket, asio::buffer(*bytes), [self, bytes](const asio::error_code& ec, size_t n) {
        self->onWritten(ec, n);
    });
}

// Completes one queue entry and chooses what comes next: remaining entries first, then a pending
// close, then more media. Waiting commands therefore go ahead of the next frame.
void Link::onWritten(const asio::error_code& ec, size_t n) {
    // A write that ends after close has nothing left to update.
    if (!open) return;
    if (ec) {
        close("send failed: " + ec.message());
        return;
    }
    const bool media = out.front().media;
    out.pop_front();
    if (media) {
        ++mediaWritten;
        server.report(index, [&](LinkReport& rep) {
            ++rep.mediaRecordsSent;
            rep.mediaBytesSent += n;
        });
        if (plan.cutAfter >= 0 && mediaWritten >= size_t(plan.cutAfter)) {
            // The graceful end lets the client receive the records already written before it sees
            // the end of the stream.
            close("cut by the fault knob", true);
            return;
        }
    }
    if (!out.empty()) {
        writeNext();
        return;
    }
    writing = false;
    if (closeWhenWritten) {
        close(pendingCloseReason, true);
        return;
    }
    pump();
}

void Link::close(const std::string& reason, bool graceful) {
    // Only the first call counts, so the first reason is the one reported, and the open-link count
    // is lowered once.
    if (!open) return;
    open = false;
    asio::error_code ignored;
    paceTimer.cancel();
    identityTimer.cancel();
    // Cancelling does not run the handlers here; they run later, so the list does not change
    // during this loop.
    for (auto& t : replyTimers) t->cancel();
    if (graceful && socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        draining = true;
        // Takes over from the links map, whose entry is erased at the end of this method.
        server.draining[index] = shared_from_this();
        // A peer that never closes is let go after a while.
        std::shared_ptr<Link> self = shared_from_this();
        // The identity timer has done its work by now and serves as the time limit for the drain.
        identityTimer.expires_after(std::chrono::seconds(3));
        identityTimer.async_wait([self](const asio::error_code& ec) {
            if (!ec) self->endDrain();
        });
    } else {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    server.report(index, [&](LinkReport& rep) {
        rep.open = false;
        rep.closeReason = reason;
        rep.playing = false;
    });
    {
        std::lock_guard<std::mutex> lk(server.reportLock);
        --server.openNow;
    }
    // May release the map's reference, so callers must hold a shared pointer of their own, as the
    // handlers, forLinks and stop do.
    server.links.erase(index);
}

void Link::endDrain() {
    // The peer's close, the time limit and stop can each end the drain; whichever comes first does
    // the work.
    if (!draining) return;
    draining = false;
    identityTimer.cancel();
    asio::error_code ignored;
    socket.close(ignored);
    server.draining.erase(index);  // may drop the last reference: nothing of the link after it
}

// ---- MediaServer::Impl ----------------------------------------------------------------

void MediaServer::Impl::accept() {
    // Each completed accept starts the next one. Closing the acceptor ends the chain, while other
    // errors only skip that connection.
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            asio::error_code ignored;
            // Small records such as command answers go out at once instead of waiting to be joined
            // with later data.
            sock.set_option(tcp::no_delay(true), ignored);
            int idx;
            {
                std::lock_guard<std::mutex> lk(reportLock);
                // Counting the forgotten reports keeps indexes unique: 3 forgotten and 2 kept give
                // 5. The report is added before the link exists, so the link always finds it.
                idx = static_cast<int>(forgotten + reports.size());
                LinkReport rep;
                rep.id = idx + 1;
                reports.push_back(rep);
                mostOpen = std::max(mostOpen, ++openNow);
                reportCond.notify_all();
            }
            unsigned timeout;
            {
                std::lock_guard<std::mutex> lk(planLock);
                timeout = identityTimeoutMs;
            }
            auto link = std::make_shared<Link>(*this, std::move(sock), idx);
            links[idx] = link;
            link->start(timeout);
        }
        accept();
    });
}

SessionPlan MediaServer::Impl::planFor(const std::string& sessionId, bool& known) {
    std::lock_guard<std::mutex> lk(planLock);
    auto it = plans.find(sessionId);
    known = it != plans.end();
    return known ? it->second : defaultPlan;
}

// Calls f on each matching link on the server thread and returns how many there were, or 0 when
// the server is not running.
template <class F>
int MediaServer::Impl::forLinks(const std::string& sessionId, F f) {
    if (!running) return 0;
    return onIo([&] {
        int n = 0;
        // The links are collected first because f may close them, which erases entries from the
        // map being walked.
        std::vector<std::shared_ptr<Link>> chosen;
        for (auto& l : links)
            if (l.second->matches(sessionId)) chosen.push_back(l.second);
        for (auto& l : chosen) {
            f(*l);
            ++n;
        }
        return n;
    });
}

// ---- MediaServer ----------------------------------------------------------------------

MediaServer::MediaServer() : m_impl(new Impl) {}

MediaServer::~MediaServer() { stop(); }

// Returns false if already running, if host is not a numeric address, or if the port cannot be
// taken. Port 0 lets the system choose one, which port() then tells.
bool MediaServer::start(uint16_t port, const std::string& host) {
    Impl& d = *m_impl;
    if (d.running) return false;
    asio::error_code ec;
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) return false;
    tcp::endpoint ep(ip, port);
    d.acceptor.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec holds the first failure. Address
    // reuse allows a restart on a port whose old connections are still timing out.
    if (!ec) d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) d.acceptor.bind(ep, ec);
    if (!ec) d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // Closed again so that a later start can open the acceptor anew.
        asio::error_code ignored;
        d.acceptor.close(ignored);
        return false;
    }
    d.host = host;
    d.port = d.acceptor.local_endpoint().port();
    // Make the default content before the first link needs it.
    bool needDefault;
    {
        std::lock_guard<std::mutex> lk(d.planLock);
        needDefault = !d.defaultPlan.content;
        for (auto& s : d.plans) needDefault = needDefault || !s.second.content;
    }
    // Made on the calling thread, because generating video on the server thread would hold up
    // every link.
    if (needDefault) defaultContent();
    // After an earlier stop the context counts as stopped, and run() would return at once without
    // this.
    d.io.restart();
    d.guard.emplace(asio::make_work_guard(d.io));
    d.accept();
    d.running = true;
    // start waits until threadId is set, since onIo depends on it. The wait also keeps the promise
    // alive while the new thread uses it.
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    d.thread = std::thread([&d, &started] {
        d.threadId = std::this_thread::get_id();
        started.set_value();
        d.io.run();
    });
    ready.wait();
    return true;
}

// Closes everything on the server thread, then lets run() finish and joins. It must not be called
// on the server thread, which cannot join itself.
void MediaServer::stop() {
    Impl& d = *m_impl;
    if (!d.running) return;
    d.onIo([&d] {
        asio::error_code ignored;
        d.acceptor.close(ignored);
        std::vector<std::shared_ptr<Link>> all;
        // Worked from copies, here and for the draining links below, because close and endDrain
        // erase from the maps.
        for (auto& l : d.links) all.push_back(l.second);
        for (auto& l : all) l->close("server stopped");
        d.links.clear();
        all.clear();
        for (auto& l : d.draining) all.push_back(l.second);
        for (auto& l : all) l->endDrain();
        return 0;
    });
    // With the guard gone, run() returns once the cancelled operations have had their handlers
    // run. Only then can the thread be joined.
    d.guard.reset();
    d.thread.join();
    d.threadId = std::thread::id();
    d.running = false;
}

bool MediaServer::running() const { return m_impl->running; }

// Processor time used by the server thread since it started: 2 s and 500000000 ns give 2500 ms.
// Returns 0 when not running or when the clock cannot be read.
double MediaServer::threadCpuMs() const {
    Impl& d = *m_impl;
    if (!d.running) return 0.0;
    clockid_t id;
    if (pthread_getcpuclockid(d.thread.native_handle(), &id) != 0) return 0.0;
    timespec t{};
    if (clock_gettime(id, &t) != 0) return 0.0;
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// The port actually bound, also when start was given 0. It keeps its value after stop.
int MediaServer::port() const { return m_impl->port; }
const std::string& MediaServer::host() const { return m_impl->host; }

// Applies to links that identify from now on; those already identified keep their copy.
void MediaServer::setDefaultPlan(const SessionPlan& plan) {
    std::lock_guard<std::mutex> lk(m_impl->planLock);
    m_impl->defaultPlan = plan;
}

void MediaServer::setPlan(const std::string& sessionId, const SessionPlan& plan) {
    std::lock_guard<std::mutex> lk(m_impl->planLock);
    m_impl->plans[sessionId] = plan;
}

void MediaServer::setRequireKnownSession(bool require) {
    std::lock_guard<std::mutex> lk(m_impl->planLock);
    m_impl->requireKnown = require;
}

// Read when a connection is accepted, so links already waiting keep their old limit.
void MediaServer::setIdentityTimeoutMs(unsigned ms) {
    std::lock_guard<std::mutex> lk(m_impl->planLock);
    m_impl->identityTimeoutMs = ms;
}

size_t MediaServer::openLinks() const {
    std::lock_guard<std::mutex> lk(m_impl->reportLock);
    return m_impl->openNow;
}

size_t MediaServer::mostOpenLinks() const {
    std::lock_guard<std::mutex> lk(m_impl->reportLock);
    return m_impl->mostOpen;
}

// Falls back to the links open now and not to 0, as these still count toward the next peak.
void MediaServer::resetMostOpenLinks() {
    std::lock_guard<std::mutex> lk(m_impl->reportLock);
    m_impl->mostOpen = m_impl->openNow;
}

// A snapshot that does not follow later changes. Positions shift once reports have been forgotten,
// so a link is better told by its id.
std::vector<LinkReport> MediaServer::links() const {
    std::lock_guard<std::mutex> lk(m_impl->reportLock);
    return std::vector<LinkReport>(m_impl->reports.begin(), m_impl->reports.end());
}

// Drops reports of closed links from the front, together with the plans of their sessions, and
// returns the number of reports dropped.
size_t MediaServer::forgetClosedLinks() {
    std::vector<std::string> sessions;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lk(m_impl->reportLock);
        // Stops at the first open link, because report finds entries by their distance from the
        // front. For closed, closed, open, closed it drops two and the last one stays.
        while (!m_impl->reports.empty() && !m_impl->reports.front().open) {
            sessions.push_back(m_impl->reports.front().sessionId);
            m_impl->reports.pop_front();
            ++m_impl->forgotten;
            ++dropped;
        }
        // A plan stays while another link of its session is still known.
        for (const LinkReport& r : m_impl->reports)
            sessions.erase(std::remove(sessions.begin(), sessions.end(), r.sessionId), sessions.end());
    }
    // Taken only after reportLock has been released, so the two locks are never held together
    // here.
    std::lock_guard<std::mutex> lk(m_impl->planLock);
    for (const std::string& s : sessions) m_impl->plans.erase(s);
    return dropped;
}

// Checks at once and again after each report change. On a timeout the result is whatever the
// predicate says at that moment.
bool MediaServer::waitFor(const std::function<bool(const std::vector<LinkReport>&)>& predicate,
                          int timeoutMs) const {
    std::unique_lock<std::mutex> lk(m_impl->reportLock);
    return m_impl->reportCond.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        // The predicate runs with reportLock held, so it must work on the list it is given;
        // calling links() or openLinks() from it would block forever.
        return predicate(std::vector<LinkReport>(m_impl->reports.begin(), m_impl->reports.end()));
    });
}

// True as soon as any link of the session satisfies the predicate; a client that reconnected has
// several reports under the same id.
bool MediaServer::waitForLink(const std::string& sessionId,
                              const std::function<bool(const LinkReport&)>& predicate,
                              int timeoutMs) const {
    return waitFor(
        [&](const std::vector<LinkReport>& all) {
            for (const LinkReport& r : all)
                if (r.sessionId == sessionId && predicate(r)) return true;
            return false;
        },
        timeoutMs);
}

// Returns the number of links the status was queued for, not that it has arrived. A negative
// progress leaves that field out.
int MediaServer::pushStatus(const std::string& sessionId, int status, uint32_t errorCode,
                            const std::string& text, float progress) {
    const std::string body = statusBody(status, errorCode, text, progress);
    return m_impl->forLinks(sessionId, [&](Link& l) { l.sendCommand(cmd::kStatusNotify, body); });
}

int MediaServer::pushFlag(const std::string& sessionId, int status, uint32_t errorCode,
                          const std::string& text) {
    const std::string body = statusBody(status, errorCode, text, -1.0f);
    return m_impl->forLinks(sessionId, [&](Link& l) { l.sendCommand(cmd::kFlagNotify, body); });
}

int MediaServer::pushCommand(const std::string& sessionId, uint16_t commandId, const std::string& body) {
    return m_impl->forLinks(sessionId, [&](Link& l) { l.sendCommand(commandId, body); });
}

int MediaServer::cut(const std::string& sessionId) {
    return m_impl->forLinks(sessionId, [](Link& l) { l.close("cut by the fault knob", true); });
}

// Holds back media only; answers and pushed commands still go out during a stall.
int MediaServer::stall(const std::string& sessionId, bool stalled) {
    return m_impl->forLinks(sessionId, [&](Link& l) { l.setStalled(stalled); });
}

// The bytes join the queue as an entry of their own, so they fall between two records and never
// inside one.
int MediaServer::sendGarbage(const std::string& sessionId, size_t bytes) {
    return m_impl->forLinks(sessionId, [&](Link& l) { l.sendRaw(garbage(bytes)); });
}

int MediaServer::sendOversize(const std::string& sessionId) {
    return m_impl->forLinks(sessionId, [](Link& l) { l.sendRaw(oversizeHeader()); });
}

}  // namespace testbed
