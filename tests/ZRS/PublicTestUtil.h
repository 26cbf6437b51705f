#pragma once

// Helpers of the suites that drive the library through its exported interface.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "MessageProtoBufferZRS.pb.h"
#include "ZRS/ZRSTesting.h"
#include "ZRS/ZRS_Session.h"
#include "testbed/MediaServer.h"
#include "testbed/NatsServer.h"

namespace zrstest {

// Short periods, so that no test waits through a real one. The link and idle time-outs stay
// a few seconds: on a loaded machine (sanitizers, a parallel build) a link can take that long
// to be connected and identified, and a test must not lose it to a time-out it does not test.
inline Ostrel::ZRS::ZRSTestTimings fastTimings() {
    Ostrel::ZRS::ZRSTestTimings t;
    t.linkTimeoutMs = 5000;
    t.watchdogPeriodMs = 50;
    t.listenerIdleMs = 5000;
    t.listenerSweepMs = 50;
    t.cleanupPeriodMs = 50;
    return t;
}

class FastTimings : public ::testing::Test {
protected:
    void SetUp() override { Ostrel::ZRS::ZRS_setTestTimings(fastTimings()); }
    void TearDown() override { Ostrel::ZRS::ZRS_resetTestTimings(); }
};

// A link description in Connect mode to 127.0.0.1:port.
inline Ostrel::ZRS::SessionInfo connectInfo(const std::string& url, const std::string& sid,
                                            int port, int type = 1) {
    Ostrel::ZRS::SessionInfo i;
    i.url = url;
    i.mode = Ostrel::ZRS::ZRSConnectionMode_Connect;
    i.address = "127.0.0.1";
    i.port = port;
    i.sessionId = sid;
    i.streamType = type;
    return i;
}

// A link description in Listen mode (the peer dials the manager's port).
inline Ostrel::ZRS::SessionInfo listenInfo(const std::string& url, const std::string& sid,
                                           int type = 1) {
    Ostrel::ZRS::SessionInfo i;
    i.url = url;
    i.mode = Ostrel::ZRS::ZRSConnectionMode_Listen;
    i.sessionId = sid;
    i.streamType = type;
    return i;
}

// Generated H.264 content for the testbed media server (160x120, 25 fps); null on failure.
inline std::shared_ptr<testbed::StreamContent> h264(int frames = 50, int gop = 25) {
    auto c = std::make_shared<testbed::StreamContent>();
    std::string err;
    if (!testbed::StreamContent::makeH264(*c, frames, gop, 160, 120, 25, &err)) return nullptr;
    return c;
}

// A recording that the testbed media server sends whole, as fast as the link takes it.
inline testbed::SessionPlan filePlan(std::shared_ptr<const testbed::StreamContent> content) {
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::File;
    plan.content = std::move(content);
    plan.pace = 0;
    return plan;
}

// A client-side manager, as the stream library sets one up: its sessions are "MediaDock"
// targets with a 1 MiB buffer.
inline bool initTargetManager(Ostrel::ZRS::ZRS_SessionManager& m, int threads = 2) {
    return m.init(Ostrel::ZRS::ZRS_Session::TargetManager, 0, "MediaDock", 1048576,
                  Ostrel::Network::IOWorker::ThreadNum(threads));
}

inline bool sendPlay(const Ostrel::Base::shared_ptr<Ostrel::ZRS::ZRS_Session>& s) {
    Ostrel::Kel::Protocol::ZRSPlayRequest play;
    play.set_streamsize(0);
    std::string body = play.SerializeAsString();
    if (body.empty()) body.assign(1, '\0');
    return s->sendCommand(Ostrel::ZRS::ZRSCmd_Play, body.data(), int(body.size()));
}

}  // namespace zrstest
