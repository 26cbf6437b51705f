/*
 * Checks how a CmdResponse turns a transport message into a result code, a text and, when it was
 * given one, a decoded reply message. A table of hand-made replies covers the outcomes of a single
 * parse() with no client behind it. The PartialReplies tests then use a running broker: a module
 * answers one query in several parts, firstPart() parses the first, and nextPartialResponse()
 * fetches the others until complete() turns true. Each part is decoded into the same message, so a
 * test has to read it before it asks for the next part.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "MediaDock/CmdResponse.h"
#include "MessageProtoBufferPublicDefine.pb.h"
#include "MessageProtoBufferUser.pb.h"
#include "Protocol/ProtoUtil.h"
#include "ZRQ/ZRQ.h"
#include "ZRQClient/ZRQClient.h"
#include "ZRQClient/ZRQClientManager.h"
#include "testbed/ModuleKit.h"
#include "testbed/NatsServer.h"
#include "testbed/SystemService.h"

using Ostrel::MediaDock::CmdResponse;
using Ostrel::ZRQ::ZRQ_Message;
namespace P = Ostrel::Kel::Protocol;
namespace K = Ostrel::Kel::Public;

namespace {

typedef CmdResponse::ErrorInfo ErrorInfo;

// Not sent anywhere: it only gives reply() a request to build the response from.
std::unique_ptr<ZRQ_Message> request() {
    std::unique_ptr<ZRQ_Message> r(ZRQ_Message::buildRequest());
    r->addMetaData("_sys_DstModule", "NORIX_UserManager");
    r->addMetaData("_sys_DstMethod", "queryDecoderInfo");
    r->addMetaData("_sys_SrcModule", "Client_KELSDK");
    r->addMetaData("_sys_SrcMethod", "queryDecoderInfoResponse");
    return r;
}

// A reply of the transport with transport code `code` and `body`.
std::unique_ptr<ZRQ_Message> reply(const ZRQ_Message& req, int code, const std::string& body) {
    std::unique_ptr<ZRQ_Message> r(ZRQ_Message::buildResponse(&req, code, ""));
    r->addBody(body.size(), body.data());
    return r;
}

// A zero code or an empty string leaves its field unset, which lets a case present a refusal that
// lacks its code or its text.
std::string wrapper(bool result, int code, const std::string& text, const std::string& response) {
    P::MessageProtoBufferResponse w;
    w.set_result(result);
    if (code != 0) w.set_errorcode(code);
    if (!text.empty()) w.set_errordescription(text);
    if (!response.empty()) w.set_response(response);
    return P::serializeMessage(w);
}

// The id is the one value that varies, so a test tells replies and parts apart by it.
std::string decoderReply(unsigned id) {
    P::QueryDecoderInfoResponse r;
    auto* i = r.add_infos();
    i->set_id(id);
    i->set_name("n");
    i->set_decodetype("h264");
    i->set_decodeversion("1.0");
    i->set_version("1");
    i->set_sha1("00");
    i->set_enable(true);
    i->set_path("");
    return P::serializeMessage(r);
}

}  // namespace

TEST(CmdResponse, ParsesRepliesIntoCodesTextsAndTheReplyMessage) {
    auto req = request();
    // The codes are compared with signedCode(), so failures stand as negative numbers here
    // although ErrorInfo::code is unsigned. Where a refusal brings no text, the expected text
    // follows from the code: -502 alone gives "密码错误".
    struct Case {
        const char* what;
        int transport;
        std::string body;
        bool withReply;
        bool ok;
        int32_t code;
        std::string text;
    } cases[] = {
        {"success", 200, wrapper(true, 0, "", decoderReply(7)), true, true, 0, "成功"},
        {"success without reply message", 200, wrapper(true, 0, "", "\xff\xff"), false, true, 0, "成功"},
        {"transport failure", 503, wrapper(true, 0, "", ""), true, false, -603,
         std::string("ZRQ通讯失败,") + ZRQ_Message::errorInfo(503)},
        {"not a wrapper", 200, "\x0a\xff\xff\xff", true, false, -604, "MessageProtoBufferResponse失败"},
        {"refused with text", 200, wrapper(false, -502, "口令不对", ""), true, false, -502, "口令不对"},
        {"refused without text", 200, wrapper(false, -502, "", ""), true, false, -502, "密码错误"},
        {"refused without code", 200, wrapper(false, 0, "", ""), true, false, -604, "!result but errorcode == 0"},
        {"undecodable reply body", 200, wrapper(true, 0, "", "\x0a\x03\x08"), true, false, -604, "回复包异常"},
    };
    for (const auto& c : cases) {
        P::QueryDecoderInfoResponse decoded;
        // Each case gets a fresh object, so no result carries over. Without a reply message the
        // response bytes are not decoded, which is why bytes that form no message still count as
        // success there.
        CmdResponse response(c.withReply ? &decoded : nullptr, false);
        auto r = reply(*req, c.transport, c.body);
        EXPECT_EQ(response.parse(nullptr, r.get()), c.ok) << c.what;
        EXPECT_EQ(response.errorInfo().signedCode(), c.code) << c.what;
        EXPECT_EQ(response.errorInfo().text, c.text) << c.what;
        // A failed parse also counts as complete, so a loop that runs until complete() ends after
        // an error in a single reply.
        EXPECT_TRUE(response.complete()) << c.what;
        if (c.ok && c.withReply) {
            ASSERT_EQ(decoded.infos_size(), 1);
            EXPECT_EQ(decoded.infos(0).id(), 7u);
            EXPECT_EQ(response.responsePkt(), &decoded);
        }
    }
    // A message that is not a reply (direction 0) is not checked for a transport code.
    CmdResponse response;
    std::unique_ptr<ZRQ_Message> notReply(ZRQ_Message::buildRequest());
    const std::string body = wrapper(true, 0, "", "");
    notReply->addBody(body.size(), body.data());
    EXPECT_TRUE(response.parse(nullptr, notReply.get()));
    // A null message is an ordinary failure with code -604, and it replaces the success of the
    // parse before it.
    EXPECT_FALSE(response.parse(nullptr, nullptr));
    EXPECT_EQ(response.errorInfo().signedCode(), -604);
}

TEST(CmdResponse, DefaultStateAndNextPartWithoutAFirstPart) {
    CmdResponse response;
    // 4294967295 is -1 stored in 32 unsigned bits: the state before anything was parsed is already
    // an error.
    EXPECT_EQ(response.errorInfo().code, 4294967295u);
    EXPECT_EQ(response.errorInfo().text, "未知错误");
    EXPECT_EQ(response.responsePkt(), nullptr);
    EXPECT_TRUE(response.complete());
    // With no first part there is nothing to wait for, so the call hands back the default error.
    ErrorInfo next = response.nextPartialResponse();
    EXPECT_EQ(next.code, 4294967295u);
    EXPECT_EQ(next.text, "未知错误");
    // An empty text makes setError() choose one by the code, here "通讯失败" for -603.
    response.setError(static_cast<uint32_t>(-603), "");
    EXPECT_EQ(response.errorInfo().text, "通讯失败");
}

namespace {

// A real broker, the system service and the platform-module kit, and one RPC client.
class PartialReplies : public ::testing::Test {
protected:
    // The order matters: the queue file has to be on disk and the broker running before the
    // manager is initialized, because initialize() takes the path of the one and the address of
    // the other.
    void SetUp() override {
        K::ZRQClientTimings t;
        t.connectTimeoutMs = 3000;
        t.queueOpenTimeoutMs = 1500;
        t.queueWaitMs = 1500;
        K::setZRQClientTimingsForTests(t);
        char tmpl[] = "/tmp/cmdresponse-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The temporary stream closes at the end of this statement, so the file is complete when
        // the manager gets its path.
        std::ofstream(dir + "/zrq_queue.xml") << testbed::queueFileXml({{"_sys_rpc", "rpc-key"}}, {});
        ASSERT_TRUE(broker.start());
        testbed::SystemService::Config c;
        // Has to name the same queue and key as the file written above.
        c.queues = {{"_sys_rpc", "rpc-key"}};
        ASSERT_TRUE(system.start(broker.url(), c));
        ASSERT_TRUE(kit.start(broker.url()));
        K::KELError e = manager.initialize(K::Client_Type_Client, Ostrel::ZRQ::ZRQ_Addr(broker.url()),
                                           K::ZRQClientManager::StatusCallback(), 0,
                                           Ostrel::ZRQ::ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2),
                                           dir + "/zrq_queue.xml", 0);
        ASSERT_EQ(e.code, 0) << e.text;
        rpc.reset(manager.createRPCClient());
        ASSERT_TRUE(rpc);
    }
    void TearDown() override {
        // Taken down in reverse: the client goes before the manager that created it, and the
        // broker last, after everything that was given its address.
        rpc.reset();
        manager.unInitialize();
        kit.stop();
        system.stop();
        broker.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The module answers in `parts` parts, the last one marked last only when `withLast`.
    void answerInParts(int parts, bool withLast) {
        kit.handle("NORIX_UserManager", "queryDecoderInfo", [this, parts, withLast](const ZRQ_Message& req) -> ZRQ_Message* {
            Ostrel::ZRQ::ZRQ_PartialResponse partial(&req);
            // One object serves all parts of an answer, which ties them to the same request.
            for (int i = 0; i < parts; ++i) {
                auto* r = new P::PROTO_RESPONSE();
                r->result = true;
                r->response = decoderReply(100 + i);
                // With parts = 4 and withLast, only i = 3 is marked last. Without withLast no part
                // is, and the receiver has to run into its timeout.
                ZRQ_Message* m = K::ZRQClient::buildPartinalResponseMsg(r, withLast && i == parts - 1, partial, {});
                kit.dispatcher()->putMsg(std::string(), m);
            }
            // The parts have already gone out through the dispatcher, so there is no single reply
            // to return.
            return nullptr;
        });
    }

    // Sends the query and parses the first part into `response`.
    bool firstPart(CmdResponse& response) {
        P::QueryDecoderInfoRequest req;
        req.set_userid(1);
        req.set_codeid(0);
        K::MessageFilterMeta meta("NORIX_UserManager", "queryDecoderInfo", "Client_KELSDK", "queryDecoderInfoResponse");
        ZRQ_Message* first = nullptr;
        // A send that succeeds but yields no message counts as a failure too, so parse() is not
        // reached with null here.
        if (!rpc->sendMsg(meta, &req, first, 8888, 0, 3000) || first == nullptr) return false;
        // Frees the first part on return, after parse() has read it.
        std::unique_ptr<ZRQ_Message> owned(first);
        return response.parse(rpc.get(), first);
    }

    std::string dir;
    testbed::NatsServer broker;
    testbed::SystemService system;
    testbed::ModuleKit kit;
    K::ZRQClientManager manager;
    std::unique_ptr<K::ZRQClient> rpc;
};

}  // namespace

TEST_F(PartialReplies, EveryPartIsDecodedUntilTheLast) {
    answerInParts(4, true);
    P::QueryDecoderInfoResponse decoded;
    CmdResponse response(&decoded, true);
    ASSERT_TRUE(firstPart(response)) << response.errorInfo().text;
    // Decoding the next part replaces infos(0), so the id is saved at once. Four parts give 100,
    // 101, 102 and 103.
    std::vector<unsigned> ids{decoded.infos(0).id()};
    EXPECT_FALSE(response.complete());
    while (!response.complete()) {
        ErrorInfo next = response.nextPartialResponse();
        ASSERT_EQ(next.code, 0u) << next.text;
        ids.push_back(decoded.infos(0).id());
        // Stops the loop with a failure if a fifth part turns up, instead of going on without an
        // end.
        ASSERT_LE(ids.size(), 4u);
    }
    EXPECT_EQ(ids, (std::vector<unsigned>{100, 101, 102, 103}));
}

TEST_F(PartialReplies, AMissingLastPartTimesOutWithTheSetter) {
    answerInParts(2, false);
    P::QueryDecoderInfoResponse decoded;
    CmdResponse response(&decoded, true);
    response.setPartialTimeout(300);
    ASSERT_TRUE(firstPart(response)) << response.errorInfo().text;
    // This takes the second and last part that was sent; the call after it has nothing left to
    // receive.
    ASSERT_EQ(response.nextPartialResponse().code, 0u);
    EXPECT_FALSE(response.complete());
    const auto start = std::chrono::steady_clock::now();
    ErrorInfo next = response.nextPartialResponse();
    EXPECT_EQ(next.signedCode(), -603);
    EXPECT_EQ(next.text, "通讯失败");
    // The lower bound shows that the call really waited and did not fail at once; 250 instead of
    // 300 leaves some slack for timers. The upper bound is wide to allow for a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
}
