#pragma once

// The simulated platform of the user-session and channel tests: a real nats-server, the system
// service, the module kit with the "NORIX_UserManager" module answering from a small world, and
// the testbed media server; plus a logged-in-ready User and a recording StreamCollection.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "MediaDock/StreamTypes.h"
#include "MediaDock/User.h"
#include "ZRQClient/ZRQClientManager.h"
#include "ZRS/ZRSTesting.h"
#include "testbed/Platform.h"
#include "../Base/WaitFor.h"

namespace docktest {

namespace MD = Ostrel::MediaDock;
namespace K = Ostrel::Kel::Public;

// Waits up to 5 s (or the limit a call names) for cond, polling every 5 ms.
inline constexpr testwait::Waiter waitUntil{std::chrono::seconds(5), std::chrono::milliseconds(5)};

inline const char* kLiveUrl = "VDR://local/dvsid=1001/camera=1";
inline const char* kRecordUrl = "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T081000Z";

inline const char* kWorld = R"({
  "organizations": [{"id": "org1", "name": "Head office"}],
  "dvss": [{"id": 1001, "name": "Gate", "organization": "org1", "address": "127.0.0.1"}],
  "cameras": [{"id": 1, "dvs": 1001, "name": "Gate 1", "url": "VDR://local/dvsid=1001/camera=1"}],
  "records": [{"camera": 1, "start": "20160615T080000Z", "stop": "20160615T081000Z", "frames": 50}],
  "users": [{"name": "alice", "password": "secret", "token": "tok-alice", "organization": "org1"}],
  "decoders": [{"id": 7, "name": "FFmpeg", "type": "FFmpeg", "version": "1.0", "codecs": [1, 2]}]
})";

// Real H.264 (320x240 at 25 fps, a key frame every 25), made now; null after a test failure.
inline std::shared_ptr<const testbed::StreamContent> makeH264Content(int frames) {
    auto c = std::make_shared<testbed::StreamContent>();
    std::string error;
    if (!testbed::StreamContent::makeH264(*c, frames, 25, 320, 240, 25, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return c;
}

// Short waits for the whole suite.
inline void useShortTimings() {
    K::ZRQClientTimings z;
    z.connectTimeoutMs = 3000;
    // Queue opens keep the library's own bound: no suite here waits one out.
    z.queueOpenTimeoutMs = 10000;
    z.queueWaitMs = 10000;
    K::setZRQClientTimingsForTests(z);
    MD::MediaDockTimings t;
    t.poolTickMs = 50;
    t.startReplyMs = 3000;  // generous: suites run in parallel on a loaded machine
    t.noDataMs = 1500;
    t.reloginPeriodMs = 50;
    t.reloginSpacingMs = 200;
    t.reloginTimeoutMs = 500;
    t.restartUnitMs = 100;
    t.requestTimeoutMs = 2000;
    MD::setMediaDockTimingsForTests(t);
}

// One record as the collection saw it.
struct Seen {
    uint8_t frameType = 0;
    uint32_t timeStamp = 0;
    uint32_t sequence = 0;
    std::string payload;
};

// A collection that records everything, thread-safe.
class Recorder : public MD::StreamCollection {
public:
    explicit Recorder(ColltionType_Type type = ColltionType_Direct) : m_type(type) {}

    void streamHandler(const MD::StreamChannel*, const Ostrel::Base::MediaPackage* p) override {
        Seen s;
        s.frameType = p->getFrameType();
        s.timeStamp = p->getTimeStamp();
        s.sequence = p->getSequence();
        s.payload.assign(p->getFrameBuffer(), p->getFrameSize());
        std::lock_guard<std::mutex> lk(m);
        s_media.push_back(std::move(s));
        mediaTimes.push_back(std::chrono::steady_clock::now());
    }
    void statusHandler(const MD::StreamChannel*, const MD::StreamState& state) override {
        char name[32] = "";
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> lk(m);
        s_states.push_back(state);
        s_stateThreads.push_back(name);
    }
    void cmdSeekAckHandler(const MD::StreamChannel*, bool ok) override {
        std::lock_guard<std::mutex> lk(m);
        seekAcks.push_back(ok);
    }
    void cmdPlayctrlHandler(const MD::StreamChannel*, MD::StreamPlayCmd cmd, bool ok) override {
        std::lock_guard<std::mutex> lk(m);
        s_playCtrls.push_back(std::make_pair(static_cast<int>(cmd), ok));
    }
    void cmdEndOfFileHandler(const MD::StreamChannel*) override {
        std::lock_guard<std::mutex> lk(m);
        ++endOfFile;
    }
    void cmdProgressHandler(const MD::StreamChannel*, unsigned progress) override {
        std::lock_guard<std::mutex> lk(m);
        this->progress.push_back(progress);
    }
    ColltionType_Type Type() override { return m_type; }
    void poolCollectionProc() override { ++procs; }

    std::vector<Seen> media() {
        std::lock_guard<std::mutex> lk(m);
        return s_media;
    }
    size_t mediaCount() {
        std::lock_guard<std::mutex> lk(m);
        return s_media.size();
    }
    std::vector<MD::StreamState> states() {
        std::lock_guard<std::mutex> lk(m);
        return s_states;
    }
    // The name of the thread each state came on, in the same order.
    std::vector<std::string> stateThreads() {
        std::lock_guard<std::mutex> lk(m);
        return s_stateThreads;
    }
    int stateCount(MD::StreamState::Stream_State value) {
        int n = 0;
        for (const MD::StreamState& s : states()) n += s.streamState() == value;
        return n;
    }
    bool hasState(MD::StreamState::Stream_State value) {
        for (const MD::StreamState& s : states())
            if (s.streamState() == value) return true;
        return false;
    }
    // The states seen so far, for failure messages: "value(serverStatus) ...".
    std::string stateTrace() {
        std::string out;
        for (const MD::StreamState& s : states())
            out += std::to_string(static_cast<int>(s.streamState())) + "(" +
                   std::to_string(s.streamParam().serverStatus) + ") ";
        return out;
    }
    bool waitState(MD::StreamState::Stream_State value, int timeoutMs = 5000) {
        return waitUntil([&] { return hasState(value); }, timeoutMs);
    }
    const MD::StreamState* lastState(MD::StreamState::Stream_State value, MD::StreamState& out) {
        for (const MD::StreamState& s : states())
            if (s.streamState() == value) out = s;
        return hasState(value) ? &out : nullptr;
    }
    int eofCount() {
        std::lock_guard<std::mutex> lk(m);
        return endOfFile;
    }
    std::vector<unsigned> progressValues() {
        std::lock_guard<std::mutex> lk(m);
        return progress;
    }
    std::vector<bool> seekAnswers() {
        std::lock_guard<std::mutex> lk(m);
        return seekAcks;
    }
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard<std::mutex> lk(m);
        return mediaTimes;
    }
    // The payloads of the frames (stream headers left out), joined: what a download writes.
    std::string framesJoined() {
        std::string out;
        for (const Seen& s : media())
            if (s.frameType != Ostrel::Base::MediaPackage::FrameStreamHeader) out += s.payload;
        return out;
    }

    std::atomic<int> procs{0};
    std::vector<std::pair<int, bool>> playControls() {
        std::lock_guard<std::mutex> lk(m);
        return s_playCtrls;
    }

private:
    ColltionType_Type m_type;
    std::mutex m;
    std::vector<Seen> s_media;
    std::vector<std::chrono::steady_clock::time_point> mediaTimes;
    std::vector<MD::StreamState> s_states;
    std::vector<std::string> s_stateThreads;
    std::vector<bool> seekAcks;
    std::vector<std::pair<int, bool>> s_playCtrls;
    int endOfFile = 0;
    std::vector<unsigned> progress;
};

// Sets the stream pool's tick; the first tick of the new period comes at once.
inline void setPoolTickMs(unsigned ms) {
    MD::MediaDockTimings t = MD::getMediaDockTimings();
    t.poolTickMs = ms;
    MD::setMediaDockTimingsForTests(t);
}

// Tests about start time-outs shorten the start wait further.
inline void setStartReplyMs(unsigned ms) {
    MD::MediaDockTimings t = MD::getMediaDockTimings();
    t.startReplyMs = ms;
    MD::setMediaDockTimingsForTests(t);
}

// The testbed's platform (without its web server) with the queue file of these suites.
class DockPlatform : public ::testing::Test, public testbed::Platform {
protected:
    void SetUp() override {
        useShortTimings();
        setenv("NORIX_ZRQ_QUIET", "1", 0);
        char tmpl[] = "/tmp/dock-user-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        queueFile = dir + "/zrq_queue.xml";
        std::ofstream(queueFile) << testbed::queueFileXml({{"_sys_rpc", "rpc-key"}}, {});
        std::string error;
        ASSERT_TRUE(testbed::World::parse(kWorld, world, &error)) << error;
        ASSERT_TRUE(startBroker({{"_sys_rpc", "rpc-key"}}));
        ASSERT_TRUE(startKit());
        ASSERT_TRUE(startMedia());
        startUsers();
    }

    void TearDown() override {
        user.reset();
        manager.unInitialize();
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    K::KELError connectManager() {
        return manager.initialize(K::Client_Type_Client, Ostrel::ZRQ::ZRQ_Addr(broker.url()),
                                  K::ZRQClientManager::StatusCallback(), 0,
                                  Ostrel::ZRQ::ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), queueFile, 0);
    }

    // Manager connected, user initialised (not logged in).
    void makeUser(const MD::User::StatusCallback& cb = MD::User::StatusCallback()) {
        K::KELError e = connectManager();
        ASSERT_EQ(e.code, 0) << e.text;
        user.reset(new MD::User());
        MD::CmdResponse::ErrorInfo r =
            user->init(&manager, MD::User::AppInfo("SDK", "key", "org1", "app-user"), cb, 0,
                       Ostrel::Network::IOWorker::ThreadNum(1, 2, 4));
        ASSERT_EQ(r.code, 0u) << r.text;
    }

    void loginUser() {
        makeUser();
        if (!user) return;
        MD::CmdResponse::ErrorInfo r = user->login(MD::User::LoginMode_Once, "alice", "secret", 3000);
        ASSERT_EQ(r.code, 0u) << r.text;
    }

    // The stream session id the platform gave to the n-th start (0-based).
    std::string sessionOf(size_t n) {
        std::string id;
        waitUntil([&] {
            auto s = userManager->streams();
            if (s.size() <= n) return false;
            id = s[n].sessionId;
            return true;
        });
        return id;
    }

    std::string dir, queueFile;
    K::ZRQClientManager manager;
    std::unique_ptr<MD::User> user;
};

}  // namespace docktest
