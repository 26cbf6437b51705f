/*
 * Answers the login, query and stream requests of clients as a scripted server module, and lets a
 * test steer the answers and read back what was asked. The constructor registers one handler per
 * method with the kit, and each handler leads to a method of the shared state that parses the
 * request and returns the reply. A stream start passes the URL check, a possible hold and a
 * possible refusal, then gives the media server a session plan and names that session in its
 * reply. One mutex guards sessions, streams and settings, another the held starts and kept
 * answers, and no path here holds both at once. A user id from a login is what device and record
 * requests are checked against.
 */
#include "testbed/UserManager.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "MessageProtoBufferPlayback.pb.h"
#include "MessageProtoBufferRealplay.pb.h"
#include "DeviceRequests.h"
#include "RecordRequests.h"
#include "MessageProtoBufferUser.pb.h"
#include "MessageProtoServerRegiste.pb.h"
#include "Base/ThreadAnnotations.h"
#include "Base/Time.h"
#include "Protocol/ProtoUtil.h"
#include "ZRQ/ZRQ.h"

namespace testbed {

using Ostrel::ZRQ::ZRQ_Message;
namespace P = Ostrel::Kel::Protocol;

struct UserManager::Impl {
    // The kit and the media server are only referenced and must outlive every handler call; the
    // world is a private copy.
    ModuleKit& kit;
    MediaServer& media;
    // Read without the lock, which works because nothing here changes it after construction.
    World world;
    mutable Ostrel::Base::AnnotatedMutex lock;
    std::vector<Stream> streams;
    // Keyed by start method, so one plan serves every stream started through that method.
    std::map<std::string, SessionPlan> plans;
    double recordPace = -1.0;  // the pace of world records served without a plan
    bool recordWallClock = false;
    std::map<std::string, int> recordCuts;  // record start -> media records before the cut
    std::set<std::string> refusedRecords;   // record starts
    std::set<std::string> silentRecords;    // record starts
    int recordSeeksAnswered = -1;
    RecordFrames recordFrames = RecordFrames::Whole;
    std::map<std::string, int> recordPorts; // record start -> the port its start replies name
    // Record starts (and "url:" keys of live and talkback URLs) whose stream starts wait
    // unanswered until released (or the module goes).
    std::mutex holdLock;
    std::condition_variable holdLifted;
    std::set<std::string> heldRecords;
    int heldStarts = 0;  // start requests waiting now
    // Start answers kept back until a test sends them (setStartAnswersKept), under holdLock.
    bool keepStartAnswers = false;
    std::vector<std::unique_ptr<ZRQ_Message>> keptAnswers;
    bool closing = false;
    bool checkUrls = true;
    std::atomic<int> logins{0}, logouts{0}, decoderQueries{0};
    std::string lastLogin GUARDED_BY(lock);
    std::vector<uint32_t> decoderCodecs;
    std::map<std::pair<int, int>, std::shared_ptr<const StreamContent>> contents;  // by frames, rate
    std::atomic<uint32_t> nextUserId{5001};
    std::atomic<uint32_t> nextSession{1};
    // Logout leaves the entry in place; only forgetSessions takes ids out.
    std::map<uint32_t, std::string> sessions;  // user id -> user name
    std::set<std::string> offlineUsers;
    uint32_t heartbeatPeriod = 5000;
    DeviceRequests devices;  // after `world`, which it reads
    RecordRequests records;  // after `world`, which it reads

    // The two helpers are given the member copy, not the constructor's argument, because they go
    // on reading it after the argument may be gone.
    Impl(ModuleKit& k, MediaServer& m, const World& w) : kit(k), media(m), world(w), devices(k, world), records(world) {}

    // A query or recording request: logged, and answered only for a user id that a login gave
    // out (every such request carries it as field 1).
    ZRQ_Message* onRecordRequest(const std::string& method, const ZRQ_Message& m) {
        // Any request can be read through this type to get its user id, since protobuf sets fields
        // it does not know aside instead of failing.
        P::QueryServerCfgInfoRequest identity;
        bool known = false;
        if (P::parseMessage(&identity, m.getBody())) {
            Ostrel::Base::LockGuard lk(lock);
            known = sessions.count(identity.userid()) != 0;
        }
        // A body that cannot be parsed counts as coming from an unknown user but is still passed
        // on, so it reaches the log. The lock is already released here.
        return records.handle(method, m, known);
    }

    // A platform or DVS request: answered only for a user id that a login gave out (every such
    // request carries it as field 1).
    ZRQ_Message* onDeviceRequest(const std::string& method, const ZRQ_Message& m) {
        P::QueryServerCfgInfoRequest identity;
        if (!P::parseMessage(&identity, m.getBody())) return refuseBadRequest(m);
        {
            Ostrel::Base::LockGuard lk(lock);
            // Unlike record requests, a device request from an unknown user is refused here and
            // never reaches its handler.
            if (!sessions.count(identity.userid())) return ModuleKit::errorReply(m, -802, "未认证");
        }
        return devices.handle(method, m);
    }

    static ZRQ_Message* refuseBadRequest(const ZRQ_Message& m) {
        return ModuleKit::errorReply(m, -605, "KEL_RESULT_REQUESTPACKET_EXCEPTION");
    }

    ZRQ_Message* onLogin(const ZRQ_Message& m) {
        P::LoginKelRequest req;
        if (!P::parseMessage(&req, m.getBody())) return refuseBadRequest(m);
        {
            Ostrel::Base::LockGuard lk(lock);
            // Stored before the name and password are checked, so a failed login shows up too.
            // Unreadable requests and token logins leave it alone.
            lastLogin = m.getBody();
        }
        const World::User* u = world.findUser(req.username());
        if (!u) return ModuleKit::errorReply(m, -503, "用户名错误");
        if (u->password != req.password()) return ModuleKit::errorReply(m, -502, "密码错误");
        return loggedIn(m, u->name);
    }

    ZRQ_Message* onLoginByToken(const ZRQ_Message& m) {
        P::LoginKelByTokenRequest req;
        if (!P::parseMessage(&req, m.getBody())) return refuseBadRequest(m);
        const World::User* u = world.findUserByToken(req.token());
        if (!u) return ModuleKit::errorReply(m, -505, "用户名或密码错误");
        return loggedIn(m, u->name);
    }

    // The common end of both logins. The offline check and the new session share one lock, so
    // setUserOffline either blocks the login or finds its session in the list.
    ZRQ_Message* loggedIn(const ZRQ_Message& m, const std::string& name) {
        P::LoginKelResponse resp;
        {
            Ostrel::Base::LockGuard lk(lock);
            // An offline user is refused even though the credentials were right, and no id is used
            // up.
            if (offlineUsers.count(name)) return ModuleKit::errorReply(m, -501, "登录失败");
            // Ids only count upwards, which lets sessionOf take the largest one as the latest
            // login.
            resp.set_userid(nextUserId++);
            resp.set_period(heartbeatPeriod);
            sessions[resp.userid()] = name;
        }
        ++logins;
        return ModuleKit::okReply(m, &resp);
    }

    ZRQ_Message* onLogout(const ZRQ_Message& m) {
        P::LogoutKelRequest req;
        if (!P::parseMessage(&req, m.getBody())) return refuseBadRequest(m);
        // Counted and confirmed for any readable request, whether or not its user id is known.
        ++logouts;
        return ModuleKit::okReply(m, nullptr);
    }

    ZRQ_Message* onDecoderQuery(const ZRQ_Message& m) {
        P::QueryDecoderInfoRequest req;
        if (!P::parseMessage(&req, m.getBody())) return refuseBadRequest(m);
        ++decoderQueries;
        {
            Ostrel::Base::LockGuard lk(lock);
            // Logged in order of arrival, a request for 0 included.
            decoderCodecs.push_back(req.codeid());
        }
        P::QueryDecoderInfoResponse resp;
        for (const World::Decoder& d : world.decoders) {
            bool serves = req.codeid() == 0;  // 0 asks for every component
            // One matching codec is enough: a decoder with codecs 3 and 7 is listed for 7, for 3
            // and for 0, but not for 5.
            for (uint32_t c : d.codecs) serves = serves || c == req.codeid();
            if (!serves) continue;
            auto* info = resp.add_infos();
            info->set_id(d.id);
            info->set_name(d.name);
            info->set_decodetype(d.type);
            info->set_decodeversion(d.version);
            info->set_version(d.version);
            info->set_sha1(d.sha1);
            info->set_enable(true);
            info->set_path("/Component/DownLoadDecodeComponent/" + std::to_string(d.id));
            // Lists all codecs of the decoder, not just the one asked for.
            for (uint32_t c : d.codecs) info->add_codeids()->set_codeid(c);
        }
        return ModuleKit::okReply(m, &resp);
    }

    // The generated content of a record, made once so that every stream of it (a resumed
    // download included) carries the same bytes; records of the same length and rate share it.
    std::shared_ptr<const StreamContent> recordContent(const World::Record* r) {
        // Held while the content is generated, so two simultaneous starts cannot make it twice;
        // other users of the lock wait that long.
        Ostrel::Base::LockGuard lk(lock);
        const std::pair<int, int> key(r->frames, r->frameRate);
        auto it = contents.find(key);
        if (it != contents.end()) return it->second;
        auto content = std::make_shared<StreamContent>();
        // A failure is not cached: this stream gets no content and the next start tries again.
        if (!StreamContent::makeH264(*content, r->frames, r->frameRate, 320, 240, r->frameRate)) return nullptr;
        contents[key] = content;
        return content;
    }

    // Where a resumed download starts. The client names the key frame it wrote last (its
    // sequence number and its time in s: wall-clock seconds when the frames carry their
    // wall-clock time, else seconds from the record's start): the link starts with that key
    // frame (behind it with resumeBehindBreak). A position that names no key frame is taken as
    // a time stamp in ms from the record's start: the link starts with the first frame after it.
    static void resumeAt(SessionPlan& plan, const Stream& stream) {
        // Without a break position or frames the plan keeps the start frame it already has.
        if (!stream.hasBrokenPos || !plan.content || plan.content->frames.empty()) return;
        const std::vector<MediaFrame>& frames = plan.content->frames;
        const uint32_t first = frames.front().timeStampMs;
        for (size_t i = 0; i < frames.size(); ++i) {
            const uint64_t offset = frames[i].timeStampMs - first;
            // The frame at index i goes by sequence number i + 2, and its time is compared in
            // whole seconds. With wallClockStartMs 0 and frames 40 ms apart, a key frame at index
            // 25 matches sequence 27 and time 1, as 1000 / 1000 is 1.
            if (frames[i].frameType == record::kKeyFrame && i + 2 == stream.brokenSequence &&
                (plan.wallClockStartMs + offset) / 1000 == stream.brokenTimeStamp) {
                // With resumeBehindBreak on the last frame this is one past the end, so no frame
                // is left to send.
                plan.startFrame = plan.resumeBehindBreak ? i + 1 : i;
                return;
            }
        }
        // With offsets 0, 40 and 80, a position of 40 passes the first two frames and starts at
        // index 2. A position at or behind the last frame gives the frame count.
        size_t i = 0;
        while (i < frames.size() && uint64_t(frames[i].timeStampMs - first) <= stream.brokenTimeStamp) ++i;
        plan.startFrame = i;
    }

    // A plan set for the method replaces everything worked out below, the per-record settings
    // included. The lock is taken in short stretches because recordContent takes it as well.
    SessionPlan planFor(const std::string& method, const Stream& stream) {
        const std::string& url = stream.url;
        SessionPlan plan;
        bool custom = false;
        {
            Ostrel::Base::LockGuard lk(lock);
            auto it = plans.find(method);
            if (it != plans.end()) {
                plan = it->second;
                custom = true;
            }
        }
        if (custom) {
            // A set plan is also resumed, against its own content.
            resumeAt(plan, stream);
            return plan;
        }
        if (method == "startLiveStream" || method == "startTalkbackStream") {
            plan.kind = SessionPlan::Live;
        } else {
            plan.kind = SessionPlan::File;
            plan.loop = false;
            {
                Ostrel::Base::LockGuard lk(lock);
                plan.pace = recordPace;
            }
            // With the URL check switched off the record may be unknown; the plan then has its
            // kind and pace but no content or times.
            if (const World::Record* r = world.findRecord(url)) {
                plan.content = recordContent(r);
                {
                    Ostrel::Base::LockGuard lk(lock);
                    if (recordWallClock) {
                        Ostrel::Base::Time start;
                        // A start time that cannot be parsed leaves the plan without a wall-clock
                        // start, and the frames are timed from the record's beginning.
                        if (start.parseNORIXTimeString(r->start)) plan.wallClockStartMs = start.makeTime();
                    }
                    auto cut = recordCuts.find(r->start);
                    if (cut != recordCuts.end()) plan.cutAfter = cut->second;
                    plan.silent = silentRecords.count(r->start) != 0;
                    plan.seeksAnswered = recordSeeksAnswered;
                    if (recordFrames != RecordFrames::Whole && plan.content) {
                        // The frames are removed from a copy, because the original is shared with
                        // the other streams of this length and rate.
                        auto stripped = std::make_shared<StreamContent>(*plan.content);
                        stripped->frames.clear();
                        // WithoutKeyFrames puts the other frames back; the remaining settings
                        // leave the list empty, and Nothing drops the stream header as well.
                        if (recordFrames == RecordFrames::WithoutKeyFrames)
                            for (const MediaFrame& f : plan.content->frames)
                                if (f.frameType != record::kKeyFrame) stripped->frames.push_back(f);
                        plan.content = stripped;
                        plan.streamHeader = recordFrames != RecordFrames::Nothing;
                    }
                }
                // Comes after the wall-clock start and the stripping, since it compares against
                // both. With the key frames gone, a break position can only be taken as a time
                // stamp.
                resumeAt(plan, stream);
                plan.fileStartTime = r->start;
                plan.fileEndTime = r->stop;
            }
        }
        return plan;
    }

    // The live streams of a camera: its main stream, served by the testbed media server, with one
    // user element per user watching it (open live streams of that camera, by user).
    ZRQ_Message* onLiveStreamInfo(const ZRQ_Message& m) {
        P::GetLiveStreamInfoRequest req;
        if (!P::parseMessage(&req, m.getBody())) return refuseBadRequest(m);
        const World::Camera* camera = world.findCamera(req.cameraurl());
        if (!camera) return ModuleKit::errorReply(m, -301, "摄像头不存在");
        P::GetLiveStreamInfoResponses resp;
        P::LiveStreamInfo* main = resp.mutable_mainstream();
        main->set_streamurl(camera->url);
        main->set_mediasvrid(1);
        main->set_mediasvrname("testbed media " + media.host() + ":" + std::to_string(media.port()));
        main->set_state(1);
        main->set_streambitrate(512);
        std::map<std::string, uint32_t> watching;  // user name -> open streams
        std::map<std::string, uint32_t> ports;
        {
            Ostrel::Base::LockGuard lk(lock);
            for (const Stream& s : streams) {
                // Cameras are compared by the entry found in the world, not by URL text, so every
                // URL that finds this camera counts.
                if (s.stopped || s.method != "startLiveStream" || world.findCamera(s.url) != camera) continue;
                auto it = sessions.find(uint32_t(s.userSession));
                // Streams whose user id no longer has a session are gathered under the empty name.
                const std::string name = it == sessions.end() ? std::string() : it->second;
                ++watching[name];
                // With several streams of one user, the port of the one started last is reported.
                ports[name] = s.listenPort;
            }
        }
        P::StreamConnectionUserInfos* users = main->mutable_userinfos();
        // Counts users, not streams: two streams of one user and one of another give 2 here, with
        // connection numbers 2 and 1.
        users->set_usercount(uint32_t(watching.size()));
        for (const auto& w : watching) {
            P::SteamConnectionUserInfo* u = users->add_userinfo();
            const World::User* known = world.findUser(w.first);
            u->set_loginname(w.first);
            u->set_ipaddr("127.0.0.1");
            u->set_port(ports[w.first]);
            u->set_kelid(world.centre);
            u->set_appuser("");
            u->set_organization(known ? known->organization : "");
            u->set_priority(0);
            u->set_connectionnum(w.second);
        }
        return ModuleKit::okReply(m, &resp);
    }

    // One start request of any kind; the reply types share their fields.
    template <class Request, class Reply>
    ZRQ_Message* onStart(const ZRQ_Message& m, const std::string& method, bool record) {
        // The order of the steps matters: a request refused for its URL is never held, and a held
        // or refused one leaves no stream and no plan behind.
        Request req;
        if (!P::parseMessage(&req, m.getBody())) return refuseBadRequest(m);
        bool check;
        {
            Ostrel::Base::LockGuard lk(lock);
            // Copied out so that the lock is free while the start may wait below.
            check = checkUrls;
        }
        if (check && !(record ? world.findRecord(req.streamurl()) != nullptr : world.findCamera(req.streamurl()) != nullptr))
            return ModuleKit::errorReply(m, -301, "摄像头不存在");
        int port = media.port();
        if (!record && !waitWhileHeld(heldUrlKey(req.streamurl()))) return nullptr;
        if (record) {
            const World::Record* r = world.findRecord(req.streamurl());
            // The hold goes by the record's start time, so it catches playback and download alike.
            if (r && !waitWhileHeld(r->start)) return nullptr;
            Ostrel::Base::LockGuard lk(lock);
            // Read after the wait, so a refusal set while the start was held still takes effect.
            if (r && refusedRecords.count(r->start)) return ModuleKit::errorReply(m, -301, "录像不存在");
            auto p = r ? recordPorts.find(r->start) : recordPorts.end();
            // Changes only the port named in the reply; the media server goes on listening on its
            // own.
            if (p != recordPorts.end()) port = p->second;
        }
        Stream s;
        s.method = method;
        s.url = req.streamurl();
        // The counter alone makes the id unique; the message number ties it to its request. The
        // third stream, asked for by message 120, becomes tb-3-120.
        s.sessionId = "tb-" + std::to_string(nextSession++) + "-" + std::to_string(m.getMessageSN());
        s.userSession = req.sessionid();
        s.clientDispatcher = m.getSrcDispatcherID();
        s.listenPort = req.listenport();
        s.workMode = req.workmode();
        s.reconnect = req.reconnect();
        fillExtra(req, s);
        // The plan must be in place before the reply goes out, because the client may connect with
        // this session id as soon as it has it.
        media.setPlan(s.sessionId, planFor(method, s));
        {
            Ostrel::Base::LockGuard lk(lock);
            // Listed before the answer is sent or kept, so a test can see the stream while the
            // client still waits for its reply.
            streams.push_back(s);
        }
        Reply reply;
        reply.set_streamurl(s.url);
        reply.set_streamsessionid(s.sessionId);
        reply.set_address(media.host());
        reply.set_port(static_cast<uint32_t>(port));
        std::unique_ptr<ZRQ_Message> answer(ModuleKit::okReply(m, &reply));
        {
            std::lock_guard<std::mutex> lk(holdLock);
            // Once the module is closing, nobody can send a kept answer any more, so it goes out
            // directly.
            if (keepStartAnswers && !closing) {
                keptAnswers.push_back(std::move(answer));
                return nullptr;
            }
        }
        return answer.release();
    }

    // The key of heldRecords that holds the live and talkback starts of a stream URL.
    static std::string heldUrlKey(const std::string& url) { return "url:" + url; }

    // Waits while the starts of the record (or URL key) are held; false when the module is
    // going away.
    bool waitWhileHeld(const std::string& start) {
        std::unique_lock<std::mutex> lk(holdLock);
        if (!heldRecords.count(start)) return true;
        // Raised under the lock before the wait, so a test that reads a count of 1 knows a start
        // has really arrived and is held.
        ++heldStarts;
        holdLifted.wait(lk, [&] { return closing || !heldRecords.count(start); });
        --heldStarts;
        // Closing wins over a lifted hold: the start then ends without an answer.
        return !closing;
    }

    // The overload is chosen by the request type, so onStart needs no cases for the fields that
    // only some requests have.
    static void fillExtra(const P::PlayLiveStreamURLRequest& r, Stream& s) { s.transferType = r.transfertype(); }
    static void fillExtra(const P::PlayBackStreamURLRequest&, Stream&) {}
    static void fillExtra(const P::PlayDownloadStreamURLRequest& r, Stream& s) {
        if (r.has_brokenpos()) {
            s.hasBrokenPos = true;
            s.brokenSequence = r.brokenpos().framesequence();
            s.brokenTimeStamp = r.brokenpos().timestamp();
        }
    }

    template <class Request>
    ZRQ_Message* onStop(const ZRQ_Message& m, const std::string& method) {
        Request req;
        if (!P::parseMessage(&req, m.getBody())) return nullptr;
        Ostrel::Base::LockGuard lk(lock);
        for (Stream& s : streams) {
            if (s.sessionId == req.streamsessionid()) {
                // The stream is only marked and stays listed until forgetStoppedStreams. An
                // unknown session id changes nothing, and the stop method is noted without being
                // compared with the start method.
                s.stopped = true;
                s.stopMethod = method;
            }
        }
        return nullptr;  // stop requests are sent without waiting for an answer
    }
};

UserManager::UserManager(ModuleKit& kit, MediaServer& media, const World& world)
    : impl_(std::make_shared<Impl>(kit, media, world)) {
    // The handlers stay registered with the kit and hold only a weak reference, so they do not
    // keep the state alive after this object is gone.
    std::weak_ptr<Impl> weak = impl_;
    auto on = [&kit, weak](const char* method, std::function<ZRQ_Message*(Impl&, const ZRQ_Message&)> fn) {
        kit.handle(kModule, method, [weak, fn](const ZRQ_Message& m) -> ZRQ_Message* {
            // The strong reference lasts for the whole call, so a start still waiting in a hold
            // keeps the mutex and condition it sleeps on.
            std::shared_ptr<Impl> d = weak.lock();
            return d ? fn(*d, m) : nullptr;
        });
    };
    on("loginKel", [](Impl& d, const ZRQ_Message& m) { return d.onLogin(m); });
    on("loginKelByToken", [](Impl& d, const ZRQ_Message& m) { return d.onLoginByToken(m); });
    on("logoutKel", [](Impl& d, const ZRQ_Message& m) { return d.onLogout(m); });
    on("queryDecoderInfo", [](Impl& d, const ZRQ_Message& m) { return d.onDecoderQuery(m); });
    for (const std::string& method : DeviceRequests::methods()) {
        // The method name is copied into the handler, because the loop variable is gone by the
        // time a request arrives.
        on(method.c_str(), [method](Impl& d, const ZRQ_Message& m) { return d.onDeviceRequest(method, m); });
    }
    on("getLiveStreamInfo", [](Impl& d, const ZRQ_Message& m) { return d.onLiveStreamInfo(m); });
    for (const std::string& method : RecordRequests::methods()) {
        on(method.c_str(), [method](Impl& d, const ZRQ_Message& m) { return d.onRecordRequest(method, m); });
    }
    // Live and talkback use the same request and reply types; only the name passed on tells the
    // streams apart. The last argument selects whether the URL is looked up among the cameras or
    // the records.
    on("startLiveStream", [](Impl& d, const ZRQ_Message& m) {
        return d.onStart<P::PlayLiveStreamURLRequest, P::PlayLiveStreamURLResponse>(m, "startLiveStream", false);
    });
    on("startTalkbackStream", [](Impl& d, const ZRQ_Message& m) {
        return d.onStart<P::PlayLiveStreamURLRequest, P::PlayLiveStreamURLResponse>(m, "startTalkbackStream", false);
    });
    on("startPlaybackStream", [](Impl& d, const ZRQ_Message& m) {
        return d.onStart<P::PlayBackStreamURLRequest, P::PlayBackStreamURLResponse>(m, "startPlaybackStream", true);
    });
    on("startDownloadStream", [](Impl& d, const ZRQ_Message& m) {
        return d.onStart<P::PlayDownloadStreamURLRequest, P::PlayDownloadStreamURLResponse>(m, "startDownloadStream",
                                                                                            true);
    });
    on("stopLiveStream", [](Impl& d, const ZRQ_Message& m) { return d.onStop<P::StopLiveStreamURLRequest>(m, "stopLiveStream"); });
    on("stopTalkbackStream",
       [](Impl& d, const ZRQ_Message& m) { return d.onStop<P::StopLiveStreamURLRequest>(m, "stopTalkbackStream"); });
    on("stopPlaybackStream",
       [](Impl& d, const ZRQ_Message& m) { return d.onStop<P::StopPlayBackStreamURLRequest>(m, "stopPlaybackStream"); });
    on("stopDownloadStream",
       [](Impl& d, const ZRQ_Message& m) { return d.onStop<P::StopDownloadStreamURLRequest>(m, "stopDownloadStream"); });
}

UserManager::~UserManager() {
    {
        std::lock_guard<std::mutex> lk(impl_->holdLock);
        // Set under the lock so that a start about to wait cannot miss it. The starts woken below
        // return without an answer.
        impl_->closing = true;
    }
    impl_->holdLifted.notify_all();
}

void UserManager::setRecordStartHeld(const std::string& start, bool held) {
    {
        std::lock_guard<std::mutex> lk(impl_->holdLock);
        if (held)
            impl_->heldRecords.insert(start);
        else
            impl_->heldRecords.erase(start);
    }
    // All waiters are woken because they wait for different keys; those whose key is still held go
    // back to sleep.
    impl_->holdLifted.notify_all();
}

void UserManager::setStreamStartHeld(const std::string& url, bool held) {
    // The URL is compared as text, so it has to be written exactly as the client sends it.
    setRecordStartHeld(Impl::heldUrlKey(url), held);
}

int UserManager::heldStarts() const {
    std::lock_guard<std::mutex> lk(impl_->holdLock);
    return impl_->heldStarts;
}

void UserManager::setStartAnswersKept(bool kept) {
    std::lock_guard<std::mutex> lk(impl_->holdLock);
    // Switching this off sends nothing: answers already kept stay until sendKeptAnswer is called
    // for them.
    impl_->keepStartAnswers = kept;
}

size_t UserManager::keptAnswers() const {
    std::lock_guard<std::mutex> lk(impl_->holdLock);
    return impl_->keptAnswers.size();
}

// Indices move up after each send: with three answers kept, index 0 called twice sends the first
// and then the second, while index 2 called first sends the last one ahead of the others.
bool UserManager::sendKeptAnswer(size_t index) {
    std::unique_ptr<ZRQ_Message> answer;
    {
        std::lock_guard<std::mutex> lk(impl_->holdLock);
        if (index >= impl_->keptAnswers.size()) return false;
        answer = std::move(impl_->keptAnswers[index]);
        impl_->keptAnswers.erase(impl_->keptAnswers.begin() + std::ptrdiff_t(index));
    }
    // Sent without the lock, and ownership goes to the kit with the call. False may also mean that
    // the index was out of range.
    return impl_->kit.send(answer.release());
}

void UserManager::setPlan(const std::string& startMethod, const SessionPlan& plan) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    // Takes effect from the next start; streams already running keep the plan they were given.
    impl_->plans[startMethod] = plan;
}

void UserManager::setRecordPace(double pace) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    impl_->recordPace = pace;
}

void UserManager::setRecordWallClock(bool on) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    impl_->recordWallClock = on;
}

void UserManager::setRecordCut(const std::string& start, int after) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    // 0 is a real cut, before any media record; only a negative number removes the setting.
    if (after < 0)
        impl_->recordCuts.erase(start);
    else
        impl_->recordCuts[start] = after;
}

void UserManager::setRecordSilent(const std::string& start, bool silent) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    if (silent)
        impl_->silentRecords.insert(start);
    else
        impl_->silentRecords.erase(start);
}

void UserManager::setRecordSeeksAnswered(int seeks) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    impl_->recordSeeksAnswered = seeks;
}

void UserManager::setRecordFrames(RecordFrames frames) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    impl_->recordFrames = frames;
}

void UserManager::setRecordMediaPort(const std::string& start, int port) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    // Port 0 brings back the media server's own port.
    if (port == 0)
        impl_->recordPorts.erase(start);
    else
        impl_->recordPorts[start] = port;
}

void UserManager::setRecordRefused(const std::string& start, bool refused) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    if (refused)
        impl_->refusedRecords.insert(start);
    else
        impl_->refusedRecords.erase(start);
}

void UserManager::setRecordEmptyPages(size_t afterFiles, size_t pages) { impl_->records.setRecordEmptyPages(afterFiles, pages); }

// Works on both sides of a login: new logins of the user are refused, and the heartbeats of every
// session the user already has are ignored. Turning it off undoes both for the same ids.
void UserManager::setUserOffline(const std::string& userName, bool offline) {
    std::vector<uint32_t> ids;
    {
        Ostrel::Base::LockGuard lk(impl_->lock);
        if (offline)
            impl_->offlineUsers.insert(userName);
        else
            impl_->offlineUsers.erase(userName);
        for (const auto& s : impl_->sessions)
            if (s.second == userName) ids.push_back(s.first);
    }
    // The ids were gathered first so that the kit is called without the lock.
    for (uint32_t id : ids) impl_->kit.setIgnoreHeartbeatsOf(id, offline);
}

void UserManager::setHeartbeatPeriod(uint32_t periodMs) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    impl_->heartbeatPeriod = periodMs;
}

std::string UserManager::snapshotJpeg() const { return impl_->devices.snapshotJpeg(); }

uint32_t UserManager::sessionOf(const std::string& userName) const {
    Ostrel::Base::LockGuard lk(impl_->lock);
    // 0 means the user has no session; ids are handed out from 5001 upwards.
    uint32_t last = 0;
    for (const auto& s : impl_->sessions)
        if (s.second == userName) last = std::max(last, s.first);
    return last;
}

void UserManager::setStatedTotal(const std::string& method, int64_t total) {
    // Record file queries are answered by a different helper from the rest, so their total has to
    // be set there.
    if (method == "createQueryDvsRecordFile") impl_->records.setStatedRecordTotal(total);
    else impl_->devices.setStatedTotal(method, total);
}

void UserManager::setRecordEndMark(bool mark) { impl_->records.setRecordEndMark(mark); }

void UserManager::setRecordPagesEndless(bool endless) { impl_->records.setRecordPagesEndless(endless); }

std::string UserManager::userNameOf(uint32_t userId) const {
    Ostrel::Base::LockGuard lk(impl_->lock);
    auto it = impl_->sessions.find(userId);
    return it == impl_->sessions.end() ? std::string() : it->second;
}

void UserManager::setCheckUrls(bool check) {
    Ostrel::Base::LockGuard lk(impl_->lock);
    impl_->checkUrls = check;
}

std::vector<UserManager::Stream> UserManager::streams() const {
    Ostrel::Base::LockGuard lk(impl_->lock);
    return impl_->streams;
}

void UserManager::forgetStoppedStreams() {
    Ostrel::Base::LockGuard lk(impl_->lock);
    std::vector<Stream>& v = impl_->streams;
    // Running streams keep their order. The plans already given to the media server are not
    // touched.
    v.erase(std::remove_if(v.begin(), v.end(), [](const Stream& s) { return s.stopped; }), v.end());
    v.shrink_to_fit();
}

void UserManager::forgetSessions() {
    Ostrel::Base::LockGuard lk(impl_->lock);
    // From here on the old ids are unknown: device requests are refused with -802 and record
    // requests are marked as unknown until the client logs in again.
    impl_->sessions.clear();
}

bool UserManager::waitForStreams(const std::function<bool(const std::vector<Stream>&)>& predicate,
                                 int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The predicate gets a copy and runs without the lock, so it may call other methods of
        // this object. It is tried before the deadline is checked, so even a timeout of 0 gives it
        // one try.
        if (predicate(streams())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int UserManager::logins() const { return impl_->logins; }

std::string UserManager::lastLoginRequest() const {
    Ostrel::Base::LockGuard lk(impl_->lock);
    return impl_->lastLogin;
}
int UserManager::logouts() const { return impl_->logouts; }
int UserManager::decoderQueries() const { return impl_->decoderQueries; }
std::vector<uint32_t> UserManager::decoderQueryCodecs() const {
    Ostrel::Base::LockGuard lk(impl_->lock);
    return impl_->decoderCodecs;
}

bool UserManager::pushCloseReason(const std::string& sessionId, uint32_t errcode, const std::string& description,
                                  uint32_t value, const Steal* steal) {
    Stream s;
    bool found = false;
    {
        Ostrel::Base::LockGuard lk(impl_->lock);
        for (const Stream& x : impl_->streams) {
            if (x.sessionId == sessionId) {
                // Copied so that the push below runs without the lock. Stopped streams are found
                // too, as long as they are still listed.
                s = x;
                found = true;
            }
        }
    }
    if (!found) return false;
    P::StreamDisconnectResultNotify n;
    n.set_streamurl(s.url);
    n.set_errcode(errcode);
    n.set_description(description);
    n.set_streamid(sessionId);
    // The code decides which detail goes along: 0 sends value as a connection total, 1 sends it as
    // a bandwidth, 2 sends the steal if there is one. Other codes carry just the code and the
    // text.
    if (errcode == 0) n.mutable_connectionlimit()->set_connecttotal(value);
    if (errcode == 1) n.mutable_netbandwidthlimit()->set_netbandwidth(value);
    if (errcode == 2 && steal) {
        auto* u = n.mutable_usersteals();
        u->set_username(steal->username);
        u->set_organization(steal->organization);
        u->set_appusername(steal->appUserName);
        u->set_priority(steal->priority);
        u->set_apppriority(steal->appPriority);
        u->set_ip(steal->ip);
        u->set_port(steal->port);
        u->set_userstealscode(steal->code);
    }
    // Goes to the dispatcher that sent the start request, so only the client that opened the
    // stream is told.
    return impl_->kit.pushToDispatcher(s.clientDispatcher, "_sys_rpc", "Client_KELSDK", "notifyUserStreamCloseReason", n);
}

// ---- Record-file and log queries, recordings ----

void UserManager::forgetRequestLog() { impl_->records.forgetLog(); }

std::vector<UserManager::LoggedRequest> UserManager::requestLog(const std::string& method) const {
    return impl_->records.requestLog(method);
}

// Counts everything logged for the method since the log was last forgotten, so clear it first to
// wait for new requests. More than count also satisfies it, and a timeout of 0 still checks once.
bool UserManager::waitForRequests(const std::string& method, size_t count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (requestLog(method).size() >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void UserManager::setRecordPageSize(uint32_t files) { impl_->records.setRecordPageSize(files); }

void UserManager::setRecordListLength(size_t files) { impl_->records.setRecordListLength(files); }

void UserManager::setCentreRecordRefusal(uint32_t errorCode, const std::string& reason) {
    impl_->records.setCentreRecordRefusal(errorCode, reason);
}

void UserManager::setCentreRecordStartTime(uint64_t seconds) { impl_->records.setCentreRecordStartTime(seconds); }

void UserManager::setCentreStatusEntries(uint32_t entries) { impl_->records.setCentreStatusEntries(entries); }

}  // namespace testbed
