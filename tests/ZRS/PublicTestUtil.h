#pragma once

// Helpers of the suites that drive the library through its exported interface.

#include <gtest/gtest.h>

#include <string>

#include "MessageProtoBufferZRS.pb.h"
#include "ZRS/ZRSTesting.h"
#include "ZRS/ZRS_Session.h"

namespace zrstest {

// Short time-outs, so that no test waits through a real one.
inline Ostrel::ZRS::ZRSTestTimings fastTimings() {
    Ostrel::ZRS::ZRSTestTimings t;
    t.linkTimeoutMs = 600;
    t.watchdogPeriodMs = 50;
    t.listenerIdleMs = 600;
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

inline bool sendPlay(const Ostrel::Base::shared_ptr<Ostrel::ZRS::ZRS_Session>& s) {
    Ostrel::Kel::Protocol::ZRSPlayRequest play;
    play.set_streamsize(0);
    std::string body = play.SerializeAsString();
    if (body.empty()) body.assign(1, '\0');
    return s->sendCommand(Ostrel::ZRS::ZRSCmd_Play, body.data(), int(body.size()));
}

}  // namespace zrstest
