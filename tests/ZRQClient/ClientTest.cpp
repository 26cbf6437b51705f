// Routed requests and handlers through ZRQClient against the platform-module kit.

#include <algorithm>
#include <atomic>
#include <mutex>

#include "Platform.h"
#include "Protocol/Messages.h"
#include "Protocol/ProtoUtil.h"
#include "ZRQClient/ZRQClient.h"

using namespace Ostrel::Kel::Public;
namespace P = Ostrel::Kel::Protocol;
using testbed::ModuleKit;
using zrqtest::waitFor;

namespace {

// Fixture that brings the pieces up in dependency order: broker and kit, then the manager
// connected to them, then a client made by that manager. A failed ASSERT here makes gtest skip the
// test body, so the tests use rpc without checking it.
class Client : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(p.start());
        ASSERT_EQ(p.initialize(m).code, 0);
        rpc.reset(m.createRPCClient());
        ASSERT_TRUE(rpc);
    }
    // Members are destroyed in reverse order, so the client goes first, then its manager, then the
    // platform both talk to. Reordering these fields would change that.
    zrqtest::Platform p;
    ZRQClientManager m;
    std::unique_ptr<ZRQClient> rpc;
};

// Builds the payload the tests send. Callers vary just the major number, which lets a test
// recognise its own body after a round trip.
P::AppVersionInfo version(unsigned major) {
    P::AppVersionInfo v;
    v.set_major(major);
    v.set_minor(2);
    return v;
}

}  // namespace

// The kit parses the request body, adds one to the major number and answers, so 41 going out and
// 42 coming back show that both bodies crossed the broker intact. The handler also records the
// request's metadata for the checks at the end.
TEST_F(Client, RoutedSynchronousRequestAndReply) {
    std::mutex lock;
    std::vector<Ostrel::ZRQ::MetaData> seenMeta;
    p.kit.handle("NORIX_UserManager", "getDvsState", [&](const ZRQ_Message& req) {
        {
            // The handler writes seenMeta and the test reads it, so both hold the lock. The inner
            // scope releases it before the reply is built.
            std::lock_guard<std::mutex> lk(lock);
            seenMeta = req.getAllMetaData();
        }
        P::AppVersionInfo in;
        P::parseMessage(&in, req.getBody());
        P::AppVersionInfo out = version(in.major() + 1);
        return ModuleKit::okReply(req, &out);
    });
    ZRQ_Message* reply = nullptr;
    const P::AppVersionInfo request = version(41);
    ASSERT_TRUE(rpc->sendMsg(MessageFilterMeta("NORIX_UserManager", "getDvsState", "Client_KELSDK", "getDvsStateResponse"),
                             &request, reply, ModuleKit::kDispatcherId, 0, 3000));
    // The caller owns the reply that sendMsg hands out through the raw pointer.
    std::unique_ptr<ZRQ_Message> owned(reply);
    EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "200");
    // The body has two layers: a wrapper with result and error fields, and inside its response
    // field the serialized message of the called method. Each layer is parsed separately.
    P::MessageProtoBufferResponse w;
    ASSERT_TRUE(P::parseMessage(&w, reply->getBody()));
    ASSERT_TRUE(w.result());
    P::AppVersionInfo got;
    ASSERT_TRUE(P::parseMessage(&got, w.response()));
    EXPECT_EQ(got.major(), 42u);
    std::lock_guard<std::mutex> lk(lock);
    // An ASSERT, because the loop below indexes the first four entries. Further entries may
    // follow; the routing four must come first and in this order.
    ASSERT_GE(seenMeta.size(), 4u);
    const char* keys[] = {"_sys_DstModule", "_sys_DstMethod", "_sys_SrcModule", "_sys_SrcMethod"};
    const char* values[] = {"NORIX_UserManager", "getDvsState", "Client_KELSDK", "getDvsStateResponse"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seenMeta[i].key, keys[i]);
        EXPECT_EQ(seenMeta[i].value, values[i]);
    }
    for (auto& md : seenMeta) EXPECT_NE(md.key, "_sys_Fileter");  // synchronous requests never carry it
}

// Separates three outcomes of sendMsg. A refusal by the module is still a completed exchange, so
// the call gives true and the error sits in the wrapper. An unserved dispatcher also gives true,
// with the code in the metadata. Just the missing reply makes the call itself fail.
TEST_F(Client, ErrorRepliesUnservedDestinationsAndDroppedReplies) {
    p.kit.setRefuse("NORIX_UserManager", "login", -505, "用户名或密码错误");
    const P::AppVersionInfo request = version(1);
    ZRQ_Message* reply = nullptr;
    ASSERT_TRUE(rpc->sendMsg(MessageFilterMeta("NORIX_UserManager", "login", "Client_KELSDK", "loginResponse"), &request,
                             reply, ModuleKit::kDispatcherId, 0, 3000));
    std::unique_ptr<ZRQ_Message> r1(reply);
    P::MessageProtoBufferResponse w;
    ASSERT_TRUE(P::parseMessage(&w, reply->getBody()));
    EXPECT_FALSE(w.result());
    EXPECT_EQ(w.errorcode(), -505);
    EXPECT_EQ(w.errordescription(), "用户名或密码错误");

    // A dispatcher nobody serves: answered at once with 503, not after the time-out.
    const auto start = std::chrono::steady_clock::now();
    // Overwriting reply here leaks nothing, since r1 already owns the earlier message.
    ASSERT_TRUE(rpc->sendMsg(MessageFilterMeta("X", "y", "Client_KELSDK", "yResponse"), &request, reply, 7777, 0, 5000));
    std::unique_ptr<ZRQ_Message> r2(reply);
    EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "503");
    // Two seconds is well under the 5000 ms time-out passed above, so a call that had simply
    // waited it out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // A dropped reply: false after the time-out.
    p.kit.handle("Quiet", "drop", [](const ZRQ_Message& req) { return ModuleKit::okReply(req, nullptr); });
    p.kit.setDrop("Quiet", "drop", true);
    // On entry reply still points at the message r2 owns. The null check after the call therefore
    // proves that sendMsg clears the pointer on failure, so a caller cannot mistake an old reply
    // for a new one.
    EXPECT_FALSE(rpc->sendMsg(MessageFilterMeta("Quiet", "drop", "C", "dropResponse"), &request, reply,
                              ModuleKit::kDispatcherId, 0, 200));
    EXPECT_EQ(reply, nullptr);
    // An empty route with a null body is turned down by both ways of sending: false from the
    // synchronous call, serial number 0 from the asynchronous one.
    EXPECT_FALSE(rpc->sendMsg(MessageFilterMeta(), nullptr, reply, ModuleKit::kDispatcherId, 0, 200));
    EXPECT_EQ(rpc->putRequestMsg(MessageFilterMeta(), nullptr, ModuleKit::kDispatcherId, 0, {}), 0u);
}

// The request's source pair, KELSDK and startLiveResp, doubles as the address of the handler that
// gets the reply. The reply carries the request's serial number, which is how the two are matched
// here.
TEST_F(Client, AsynchronousRequestReplyReachesSourcePairHandlerWithFilter) {
    std::mutex lock;
    std::string filterSeen;
    p.kit.handle("NORIX_StreamManager", "startLive", [&](const ZRQ_Message& req) {
        std::lock_guard<std::mutex> lk(lock);
        req.getMetaData("_sys_Fileter", filterSeen);
        return ModuleKit::okReply(req, nullptr);
    });
    // Zero can mean "no reply yet" because putRequestMsg uses 0 for failure and the test rejects
    // that value for sn.
    std::atomic<unsigned> replySerial{0};
    // Registered before the request is sent; otherwise the reply could arrive while no handler
    // exists for it.
    rpc->registHandler("KELSDK", "startLiveResp", ZRQClient::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                           replySerial = m->getMessageSN();
                           return nullptr;
                       }),
                       ZRQ_Dispatcher::HandlerMode_NoReply, {});
    const P::AppVersionInfo request = version(1);
    const unsigned sn = rpc->putRequestMsg(MessageFilterMeta("NORIX_StreamManager", "startLive", "KELSDK", "startLiveResp"),
                                           &request, ModuleKit::kDispatcherId, 0, {{"dvs", "7"}});
    ASSERT_NE(sn, 0u);
    // The kit's handler stores the filter before it builds its reply, so once the serial number
    // has arrived filterSeen is already set.
    ASSERT_TRUE(waitFor([&] { return replySerial.load() != 0; }));
    EXPECT_EQ(replySerial.load(), sn);
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_EQ(filterSeen, "dvs=7");
}

// Covers two ways to a handler: through the fan-out of a named queue, and straight to this
// process's dispatcher. The alarm client is deleted before anything is pushed, so the first
// delivery depends on the registration alone.
TEST_F(Client, QueueClientsRegisterQueueHandlersAndSurviveClientDeletion) {
    std::unique_ptr<ZRQClient> alarm(m.createZRQClient("NORIX_Alarm"));
    ASSERT_TRUE(alarm);
    std::atomic<int> got{0};
    alarm->registHandler("KELSDK", "alarmNotify", ZRQClient::Handler([&](ZRQ_Message*) -> ZRQ_Message* {
                             ++got;
                             return nullptr;
                         }),
                         ZRQ_Dispatcher::HandlerMode_NoReply, {});
    // Deleting the client leaves its handlers registered.
    alarm.reset();
    ASSERT_TRUE(p.kit.pushToQueue("NORIX_Alarm", "KELSDK", "alarmNotify", version(3)));
    ASSERT_TRUE(waitFor([&] { return got == 1; }));
    // A notice to this process's dispatcher on the RPC queue reaches an RPC handler.
    std::atomic<int> direct{0};
    rpc->registHandler("KELSDK", "dvsStatus", ZRQClient::Handler([&](ZRQ_Message*) -> ZRQ_Message* {
                           ++direct;
                           return nullptr;
                       }),
                       ZRQ_Dispatcher::HandlerMode_NoReply, {});
    ASSERT_TRUE(p.kit.pushToDispatcher(rpc->getDispatcherID(), "_sys_rpc", "KELSDK", "dvsStatus", version(4)));
    ASSERT_TRUE(waitFor([&] { return direct == 1; }));
}

// Runs the static builders on messages in memory, with no broker. buildResponseMsg takes over the
// PROTO_RESPONSE and frees it, but merely borrows the request, which is why one req serves the
// whole test while each call gets a new response.
TEST(ZRQClientBuild, ResponseBuildersFreeTheirInputAndFillTheWrapper) {
    std::unique_ptr<ZRQ_Message> req(ZRQ_Message::buildRequest());
    req->addMetaData("_sys_DstModule", "M");
    req->addMetaData("_sys_DstMethod", "m");
    req->addMetaData("_sys_SrcModule", "S");
    req->addMetaData("_sys_SrcMethod", "s");
    struct Case {
        bool result;
        int code;
        const char* text;
        const char* response;
    } cases[] = {{true, 0, "", ""}, {true, 0, "", "payload"}, {false, -202, "Session Not Exist", "ignored"}};
    // The rows are a success without payload, a success with one, and a failure that also has
    // response text. The third must come out with code -202 and its description but no response
    // field: "ignored" is dropped. A success, in turn, carries no error code field.
    for (const Case& c : cases) {
        auto* r = new P::PROTO_RESPONSE();
        r->result = c.result;
        r->errorCode = c.code;
        r->errorDescription = c.text;
        r->response = c.response;
        std::unique_ptr<ZRQ_Message> m(ZRQClient::buildResponseMsg(r, req.get(), {}));
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->hasMetaData("_sys_Fileter"));
        // The answer's route is the request's turned round: source module S becomes the
        // destination.
        EXPECT_EQ(m->getMetaData("_sys_DstModule").value, "S");
        P::MessageProtoBufferResponse w;
        ASSERT_TRUE(P::parseMessage(&w, m->getBody()));
        EXPECT_EQ(w.result(), c.result);
        if (c.result) {
            EXPECT_EQ(w.response(), c.response);
            EXPECT_FALSE(w.has_errorcode());
        } else {
            EXPECT_EQ(w.errorcode(), c.code);
            EXPECT_EQ(w.errordescription(), c.text);
            EXPECT_FALSE(w.has_response());
        }
    }
    // A null request frees the response (checked by the leak sanitizer) and gives null.
    EXPECT_EQ(ZRQClient::buildResponseMsg(new P::PROTO_RESPONSE(), nullptr, {}), nullptr);
    // With a null response there is nothing to wrap, so the result is null even though the request
    // is valid.
    EXPECT_EQ(ZRQClient::buildResponseMsg(nullptr, req.get(), {}), nullptr);
    std::unique_ptr<ZRQ_Message> filtered(ZRQClient::buildResponseMsg(new P::PROTO_RESPONSE(), req.get(), {{"k", "v"}}));
    EXPECT_EQ(filtered->getMetaData("_sys_Fileter").value, "k=v");

    // The partial object carries the part counter from call to call: the first message gets part
    // 0, the second part 1. The bool argument marks the last part, so p0 is open and p1 closes the
    // series.
    ZRQ_PartialResponse partial(req.get());
    std::unique_ptr<ZRQ_Message> p0(ZRQClient::buildPartinalResponseMsg(new P::PROTO_RESPONSE(), false, partial, {}));
    std::unique_ptr<ZRQ_Message> p1(ZRQClient::buildPartinalResponseMsg(new P::PROTO_RESPONSE(), true, partial, {}));
    ASSERT_TRUE(p0 && p1);
    EXPECT_EQ(p0->getPartNumber(), 0u);
    EXPECT_FALSE(p0->isLastPart());
    EXPECT_EQ(p1->getPartNumber(), 1u);
    EXPECT_TRUE(p1->isLastPart());

    // The four letters are placeholders that getMessageFilter must overwrite from the request,
    // turning "a" into "M" and "d" into "s".
    MessageFilterMeta meta("a", "b", "c", "d");
    ASSERT_TRUE(ZRQClient::getMessageFilter(req.get(), meta));
    EXPECT_EQ(meta.getDestMoudle(), "M");
    EXPECT_EQ(meta.getSrcMethod(), "s");
    // Forwarding gives a new message with its own dispatcher and module but keeps the serial
    // number of the request it came from.
    std::unique_ptr<ZRQ_Message> fwd(ZRQClient::buildForwardMsg(9000, "Other", "call", req.get(), 3, {}));
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->getDestDispatcherID(), 9000u);
    EXPECT_EQ(fwd->getMetaData("_sys_DstModule").value, "Other");
    EXPECT_EQ(fwd->getMessageSN(), req->getMessageSN());
}

// Plays the peer: entries are added through rpc, then raw heartbeat requests are sent to its
// dispatcher and the answers checked.
TEST_F(Client, HeartbeatReceiverEntriesAnswerPeers) {
    std::atomic<int> expired{0};
    ASSERT_TRUE(rpc->addHeartBeat(Client_Type_MediaServer, 77, 200,
                                  ZRQClient::HeartBeatCallback([&](Client_Type_e, uint64_t id, ZRQClient::HearBeatStatus) {
                                      if (id == 77) ++expired;
                                  })));
    // Sends one heartbeat body through the kit's dispatcher and returns the parsed wrapper. Taking
    // the body as a string lets the test send malformed ones too. If no reply comes, the wrapper
    // is returned with nothing parsed into it.
    auto ask = [&](const std::string& body) {
        ZRQ_Message* req = ZRQ_Message::buildRequest();
        req->setDestDispatcherID(rpc->getDispatcherID());
        req->addMetaData("_sys_DstModule", "HeartBeatManager");
        req->addMetaData("_sys_DstMethod", "HeartBeat");
        req->addMetaData("_sys_SrcModule", "HeartBeatManager");
        req->addMetaData("_sys_SrcMethod", "HeartBeat");
        req->addBody(body.size(), body.data());
        ZRQ_Message* reply = nullptr;
        P::MessageProtoBufferResponse w;
        if (p.kit.dispatcher()->sendMsg("_sys_rpc", req, reply, 2000)) {
            P::parseMessage(&w, reply->getBody());
            delete reply;
        }
        return w;
    };
    P::HeartbeatRequest hb;
    hb.set_sessionid(77);
    hb.set_type(3);
    // Answered (result true) while the entry exists, which also keeps it alive.
    for (int i = 0; i < 6; ++i) {
        // Six asks with 100 ms pauses last at least 600 ms, and the entry must not have expired
        // once by the end.
        EXPECT_TRUE(ask(P::serializeMessage(hb)).result());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(expired.load(), 0);
    // No entry was added for 78, so the receiver answers with an error instead of staying silent.
    hb.set_sessionid(78);
    P::MessageProtoBufferResponse unknown = ask(P::serializeMessage(hb));
    EXPECT_FALSE(unknown.result());
    EXPECT_EQ(unknown.errorcode(), -202);
    EXPECT_EQ(unknown.errordescription(), "Session Not Exist");
    // A malformed body gets its own code, -605, distinct from the -202 of an unknown id.
    P::MessageProtoBufferResponse bad = ask("\x08");
    EXPECT_FALSE(bad.result());
    EXPECT_EQ(bad.errorcode(), -605);
    // Silent for more than two periods: expired and reported once.
    ASSERT_TRUE(waitFor([&] { return expired == 1; }, 3000));
    // Type 19 stands for this client's own dispatcher id and type.
    const unsigned own = rpc->getDispatcherID();
    // The 5000 ms period is long beside the two asks that follow, so the -202 after delHeartBeat
    // comes from the removal and not from expiry.
    ASSERT_TRUE(rpc->addHeartBeat(Client_Type_Client, own, 5000, ZRQClient::HeartBeatCallback()));
    hb.set_sessionid(own);
    EXPECT_TRUE(ask(P::serializeMessage(hb)).result());
    ASSERT_TRUE(rpc->delHeartBeat(0, Client_Type_Self));
    EXPECT_EQ(ask(P::serializeMessage(hb)).errorcode(), -202);
}

// The two names are _sys_rpc with one character cut off and with one added, so a comparison by
// prefix in either direction would take one of them for the RPC queue.
TEST(ZRQClientQueues, OnlyTheExactRpcQueueNameRegistersRpcHandlers) {
    zrqtest::Platform p;
    p.systemQueues["_sys_rp"] = "short-key";
    p.systemQueues["_sys_rpcX"] = "long-key";
    // The constructor already wrote the queue file with the default names. It has to be rewritten
    // before initialize, which is given its path, and the maps changed before start, which passes
    // them to the broker.
    p.writeQueueFile(testbed::queueFileXml(p.systemQueues, p.userQueues));
    ASSERT_TRUE(p.start());
    ZRQClientManager m;
    std::mutex lock;
    std::vector<std::string> unhandled;
    m.registerExceptionHandler(Ostrel::Base::Function1<void, const ZRQ_Message*>([&](const ZRQ_Message* msg) {
        std::lock_guard<std::mutex> lk(lock);
        unhandled.push_back(msg->getMetaData("_sys_DstMethod").value);
    }));
    ASSERT_EQ(p.initialize(m).code, 0);
    for (const std::string queue : {"_sys_rp", "_sys_rpcX"}) {
        std::unique_ptr<ZRQClient> c(m.createZRQClient(queue));
        ASSERT_TRUE(c) << queue;
        // The method name includes the queue name, so the count below ignores messages left from
        // the previous round.
        const std::string method = "note" + queue;
        std::atomic<int> got{0};
        // Kept in a named variable because the same handler is passed again to unregistHandler at
        // the end of the round.
        const ZRQClient::Handler handler([&](ZRQ_Message*) -> ZRQ_Message* {
            ++got;
            return nullptr;
        });
        c->registHandler("KELSDK", method, handler, ZRQ_Dispatcher::HandlerMode_NoReply, {});
        // A queue handler: a message straight to the dispatcher on the RPC queue does not reach
        // it (it goes to the exception handler), the queue's fan-out does.
        P::AppVersionInfo body;
        ASSERT_TRUE(p.kit.pushToDispatcher(c->getDispatcherID(), "_sys_rpc", "KELSDK", method, body));
        // Waiting for the exception handler first gives the zero check its meaning: by then the
        // direct message has been processed and did not go to the queue handler.
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lk(lock);
            return std::count(unhandled.begin(), unhandled.end(), method) == 1;
        })) << queue;
        EXPECT_EQ(got.load(), 0) << queue;
        ASSERT_TRUE(p.kit.pushToQueue(queue, "KELSDK", method, body));
        EXPECT_TRUE(waitFor([&] { return got == 1; })) << queue;
        c->unregistHandler(handler);  // `got` goes with this iteration
    }
}

// Both requests take the same route, one with an empty filter list and one with two pairs. The
// pairs are joined in the order given, as dvs=7;ch=2.
TEST_F(Client, AsynchronousRequestsCarryAFilterOnlyWhenOneIsGiven) {
    std::mutex lock;
    std::vector<std::pair<bool, std::string>> seen;
    p.kit.handle("NORIX_StreamManager", "stopLive", [&](const ZRQ_Message& req) {
        std::string f;
        // The returned flag tells a missing entry from one that is present but empty; the string
        // alone could not.
        const bool has = req.getMetaData("_sys_Fileter", f);
        std::lock_guard<std::mutex> lk(lock);
        seen.emplace_back(has, f);
        // A null return sends no answer, so the test needs no handler for stopLiveResp.
        return static_cast<ZRQ_Message*>(nullptr);
    });
    const P::AppVersionInfo request = version(1);
    const MessageFilterMeta route("NORIX_StreamManager", "stopLive", "KELSDK", "stopLiveResp");
    ASSERT_NE(rpc->putRequestMsg(route, &request, ModuleKit::kDispatcherId, 0, {}), 0u);
    ASSERT_NE(rpc->putMsg(route, &request, ModuleKit::kDispatcherId, 0, {{"dvs", "7"}, {"ch", "2"}}), 0u);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(lock);
        return seen.size() == 2;
    }));
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_FALSE(seen[0].first);
    EXPECT_TRUE(seen[1].first);
    EXPECT_EQ(seen[1].second, "dvs=7;ch=2");
}

// Both adds succeed, but the second callback is discarded: the entry keeps the one it was created
// with.
TEST_F(Client, AddingAnExistingHeartbeatIdRefreshesItInsteadOfAddingASecond) {
    std::atomic<int> first{0}, second{0};
    ASSERT_TRUE(rpc->addHeartBeat(Client_Type_MediaServer, 91, 400,
                                  ZRQClient::HeartBeatCallback([&](Client_Type_e, uint64_t, ZRQClient::HearBeatStatus) {
                                      ++first;
                                  })));
    ASSERT_TRUE(rpc->addHeartBeat(Client_Type_MediaServer, 91, 400,
                                  ZRQClient::HeartBeatCallback([&](Client_Type_e, uint64_t, ZRQClient::HearBeatStatus) {
                                      ++second;
                                  })));
    // One entry: it expires once and tells the callback it was made with.
    ASSERT_TRUE(waitFor([&] { return first == 1; }, 4000));
    // A second entry would expire on the same tick; give its report ample time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 0);
}
