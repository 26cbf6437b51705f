// The transport alone: dispatchers on a real broker.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../ZRQClient/Platform.h"
#include <nats/nats.h>

#include "ZRQ/ZRQ.h"

using namespace Ostrel::ZRQ;
using zrqtest::waitFor;

namespace {

// Gives a dispatcher that is already connected, or null when the broker did not take it within
// 3000 ms; the unique_ptr then destroys the failed one, so callers need just one ASSERT on the
// pointer. With id 0 the dispatcher ends up with a non-zero id of its own, which a test must read
// with getDispathcerId before it can address it. The thread count goes into the third argument of
// the pool, and the status callback is empty, so tests that watch the connection build their
// dispatcher themselves.
std::unique_ptr<ZRQ_Dispatcher> connectDispatcher(const zrqtest::Platform& p, unsigned id = 0,
                                                  const std::string& module = "Client", unsigned threads = 4) {
    // The id is the constructor's last argument: 8888 or 9001 for dispatchers that others address
    // by a fixed number, 0 for clients that are reached through the source of their own requests.
    std::unique_ptr<ZRQ_Dispatcher> d(new ZRQ_Dispatcher(module, ZRQ_Dispatcher::DoThreadPool(64, 8, threads, 2), 0, id));
    if (!d->connectZRQ(ZRQ_Addr(p.broker.url()), ZRQ_Dispatcher::StatusCallback(), 0, 3000)) return nullptr;
    return d;
}

// Builds a request with its full route. The pointer is raw because it is normally passed straight
// to sendMsg, putMsg or putRTCMsg, after which the tests neither use nor delete it; a test that
// keeps the message to itself wraps it in a unique_ptr. A destId of 0 goes with a named queue,
// where the queue and not a dispatcher number picks the receivers. Empty source names are still
// added as entries, and make the message a notice that awaits no answer.
ZRQ_Message* routed(const std::string& dstModule, const std::string& dstMethod, const std::string& srcModule,
                    const std::string& srcMethod, unsigned destId, const std::string& body = "") {
    // The serial number is given here, when the message is made, so a test can read it before the
    // send and compare it with the reply's.
    ZRQ_Message* m = ZRQ_Message::buildRequest();
    m->setDestDispatcherID(destId);
    m->addMetaData("_sys_DstModule", dstModule);
    m->addMetaData("_sys_DstMethod", dstMethod);
    m->addMetaData("_sys_SrcModule", srcModule);
    m->addMetaData("_sys_SrcMethod", srcMethod);
    // The length goes in separately, so a body with zero bytes in it is kept whole.
    m->addBody(body.size(), body.data());
    return m;
}

// The platform is a member, so it outlives the dispatchers, which are locals of the test bodies:
// they close while the broker is still there. Googletest makes a new fixture for each test, so
// fixed ids such as 8888 do not meet those of an earlier test on the same broker.
class Transport : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // broker that did not start.
    void SetUp() override { ASSERT_TRUE(p.start(false)); }
    zrqtest::Platform p;
};

}  // namespace

// Serializes a message, parses it into a second one and compares the two. The metadata is an
// ordered list and not a map: the key "b" is added twice around "a", and three entries must come
// back in the order they went in.
TEST(ZRQMessage, WireRoundTripKeepsOrderAndRejectsGarbage) {
    std::unique_ptr<ZRQ_Message> m(ZRQ_Message::buildRequest());
    m->addMetaData("b", "2");
    m->addMetaData("a", "1");
    m->addMetaData("b", "3");
    // The body has a zero byte in the middle: five bytes, h, e, 0, l, o. Taken as a C string it
    // would end after two, so the comparison below builds its expected string with an explicit
    // length too.
    m->addBody(5, "he\0lo");
    m->setQueueName("_sys_rpc");
    std::string wire;
    ASSERT_TRUE(m->serializeTo(wire));
    ZRQ_Message back;
    ASSERT_TRUE(back.parseFrom(wire.data(), wire.size()));
    ASSERT_EQ(back.getAllMetaData().size(), 3u);
    EXPECT_EQ(back.getAllMetaData()[0].key, "b");
    EXPECT_EQ(back.getAllMetaData()[1].key, "a");
    EXPECT_EQ(back.getMetaData("b").value, "2");  // first entry wins
    EXPECT_EQ(back.getBody(), std::string("he\0lo", 5));
    EXPECT_EQ(back.getMessageSN(), m->getMessageSN());
    EXPECT_NE(back.getMessageSN(), 0u);

    const char garbage[] = "\xff\xff\xff\xff\x0f";
    ZRQ_Message untouched;
    // sizeof counts the literal's terminating zero, so one is taken off and exactly the five bytes
    // written above are parsed.
    EXPECT_FALSE(untouched.parseFrom(garbage, sizeof(garbage) - 1));
    int iv = 0;
    unsigned uv = 0;
    ZRQ_Message nums;
    nums.addMetaData("n", "-5");
    nums.addMetaData("x", "12abc");
    // The type of the output variable picks the conversion, and the whole text must fit it: "-5"
    // reads as an int but is refused as unsigned, "12abc" is refused for what follows the digits,
    // and an absent key gives false as well. A caller can therefore not tell a missing entry from
    // an unreadable one by the result alone.
    EXPECT_TRUE(nums.getMetaData("n", iv));
    EXPECT_EQ(iv, -5);
    EXPECT_FALSE(nums.getMetaData("n", uv));
    EXPECT_FALSE(nums.getMetaData("x", iv));
    EXPECT_FALSE(nums.getMetaData("missing", iv));
}

TEST(ZRQMessage, AMoveHandsTheBodyAndMetadataOverWithoutCopies) {
    // Larger than any in-place string: a copy would have a buffer of its own.
    const std::string body(4096, 'b');
    // Long enough that common string implementations keep it on the heap, so that the address of
    // its characters tells a move from a copy.
    const std::string value(256, 'v');
    ZRQ_Message a;
    a.addMetaData("key", value);
    a.addBody(body.size(), body.data());
    // The addresses are taken before the first move and compared after it. This works because the
    // accessors give references into the message; a body returned by value would have characters
    // at another address, and the comparisons would fail.
    const char* bodyAt = a.getBody().data();
    const char* valueAt = a.getAllMetaData()[0].value.data();

    ZRQ_Message b(std::move(a));
    EXPECT_EQ(bodyAt, b.getBody().data());
    EXPECT_EQ(valueAt, b.getAllMetaData()[0].value.data());
    ZRQ_Message c;
    // Move assignment is code of its own beside the move constructor, so the same two buffers are
    // followed through both: from a to b by construction, from b to c by assignment.
    c = std::move(b);
    EXPECT_EQ(bodyAt, c.getBody().data());
    EXPECT_EQ(valueAt, c.getAllMetaData()[0].value.data());
    // Equal addresses alone would not show that the contents survived, so the text is compared at
    // the end of the chain as well.
    EXPECT_EQ(body, c.getBody());
    EXPECT_EQ(value, c.getMetaData("key").value);
}

// Four threads make 2000 messages each, and the numbers go into one set: 8000 distinct entries
// mean no number came twice, while a single repeat would leave 7999. Zero must not be among them.
TEST(ZRQMessage, SerialNumbersAreUniqueAcrossThreads) {
    // Sized before the threads start, so the outer vector does not move while they run; a thread
    // appends to its own inner vector, which is why no lock is needed.
    std::vector<std::vector<uint32_t>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value: by reference, a thread could read it after the loop had moved on
        // and append to another thread's vector.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                std::unique_ptr<ZRQ_Message> m(ZRQ_Message::buildRequest());
                seen[t].push_back(m->getMessageSN());
            }
        });
    }
    // Joined before the vectors are read, which both ends the writing and makes the results
    // visible here.
    for (auto& th : threads) th.join();
    std::set<uint32_t> all;
    for (auto& v : seen) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 8000u);
    EXPECT_EQ(all.count(0u), 0u);
}

TEST(ZRQMessage, ResponseTurnsTheRouteRound) {
    std::unique_ptr<ZRQ_Message> req(routed("NORIX_UserManager", "getDvsState", "KELSDK", "getDvsStateResp", 8888));
    // A response is addressed by swapping the request's pairs: the request's source module and
    // method become the destination, and its destination module the source. The serial number is
    // carried over, since it is what the sender matches the answer by, and the direction becomes
    // 1, where a request has 0.
    std::unique_ptr<ZRQ_Message> r(ZRQ_Message::buildResponse(req.get(), 200, ""));
    EXPECT_EQ(r->getDirection(), 1);
    EXPECT_EQ(r->getMessageSN(), req->getMessageSN());
    EXPECT_EQ(r->getMetaData("_sys_DstModule").value, "KELSDK");
    EXPECT_EQ(r->getMetaData("_sys_DstMethod").value, "getDvsStateResp");
    EXPECT_EQ(r->getMetaData("_sys_SrcModule").value, "NORIX_UserManager");
    unsigned code = 0;
    // The status travels as a metadata entry, so it can be read as a number here and as the text
    // "200" in other tests.
    EXPECT_TRUE(r->getMetaData("_sys_ErrorCode", code));
    EXPECT_EQ(code, 200u);
    // Without a request there is no route to turn round, and the result is null rather than an
    // empty message.
    EXPECT_EQ(ZRQ_Message::buildResponse(nullptr, 200, ""), nullptr);
    EXPECT_EQ(ZRQ_Message::buildFilterString({}), "");
    // Pairs are written as key=value with a semicolon between them, in the order given and not
    // sorted: "dvs" stays ahead of "ch". An empty list gives an empty string.
    EXPECT_EQ(ZRQ_Message::buildFilterString({{"dvs", "7"}, {"ch", "1"}}), "dvs=7;ch=1");
}

TEST(ZRQMessage, PartialReplyIsCompleteOnlyWithEveryPartUpToTheLast) {
    struct Case {
        std::vector<int> parts;  // in arrival order; negative: -n is part n marked last
        bool complete;
    };
    const Case cases[] = {
        {{0, -1}, true},
        {{-1, 0}, true},          // the last part overtook the first
        {{0, 0, -1}, true},       // a repeat changes nothing
        {{-1, 5}, false},         // two parts, but part 0 never came
        {{0, 5}, false},          // no last part
        {{0, 2, -3}, false},      // part 1 missing
        {{0, 4, 5, -2}, false},   // parts past the last make up for none missing
        {{0, 1, -2, 7}, true},    // ... and do not undo a complete one
        {{-1}, false},
    };
    std::unique_ptr<ZRQ_Message> req(routed("Record", "query", "C", "queryResp", 8888));
    for (const Case& c : cases) {
        // The highest part number in the case, whatever its sign. For {0, 2, -3} it is 3, so parts
        // 0 to 3 are built, 0, 2 and 3 are handed to the checker, and the absence of part 1 must
        // leave the reply incomplete.
        int top = 0;
        for (int v : c.parts) top = std::max(top, std::abs(v));
        // Parts 0..top from one builder, each marked last when the case says so.
        ZRQ_PartialResponse builder(req.get());
        // The index is the part number. The builder numbers its parts in the order it is asked for
        // them, so the parts that a case leaves out have to be built too; otherwise the later ones
        // would carry the wrong numbers.
        std::vector<std::unique_ptr<ZRQ_Message>> built;
        for (int n = 0; n <= top; ++n) {
            // Zero has no negative, so -0 would find a plain 0 in the list and mark part 0 as the
            // last one; the test on n keeps it an ordinary part.
            const bool last = std::find(c.parts.begin(), c.parts.end(), -n) != c.parts.end() && n != 0;
            // The builder goes on numbering after an end part. The case {0, 4, 5, -2} needs that:
            // part 2 is marked last, and 3, 4 and 5 are built after it.
            built.emplace_back(last ? builder.buildEndResponse() : builder.buildPartialResponse());
        }
        // The checker is tied to one serial number, the request's, which the built parts carry as
        // well. It does not take the messages over: they stay owned by the vector, and in the case
        // {0, 0, -1} the same object is handed in twice.
        ZRQ_PartialResponseCheckComplete check(req->getMessageSN());
        std::string text;
        for (int v : c.parts) {
            check.addPartialResponse(built[std::abs(v)].get());
            text += std::to_string(v) + " ";
        }
        EXPECT_EQ(check.checkComplete(), c.complete) << text;
    }
    // A single reply that is not partial is complete by itself.
    std::unique_ptr<ZRQ_Message> whole(ZRQ_Message::buildResponse(req.get(), 200, ""));
    ZRQ_PartialResponseCheckComplete single(req->getMessageSN());
    single.addPartialResponse(whole.get());
    EXPECT_TRUE(single.checkComplete());
}

// The basic round trip: the client blocks in sendMsg while the server's handler runs on one of the
// server's threads, and the message that the handler returns comes back as the reply.
TEST_F(Transport, SynchronousRequestAndReplyBetweenDispatchers) {
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    // The tests that publish straight to the broker write this 12 into their subjects
    // ("zrq.12.d.8888"), so another centre id on the platform would break them as well.
    EXPECT_EQ(client->getCenterID(), 12u);
    // The client asked for id 0 and must have been given a real one, different from the server's;
    // replies to it are addressed by that id.
    EXPECT_NE(client->getDispathcerId(), 0u);
    EXPECT_NE(client->getDispathcerId(), 8888u);
    // What the handler returns is sent as the reply and belongs to the dispatcher from then on;
    // the request m is read here but not deleted.
    server->registerRPCHandler("Echo", "echo", ZRQ_Dispatcher::Handler([](ZRQ_Message* m) {
                                   ZRQ_Message* r = ZRQ_Message::buildResponse(m, 200, "");
                                   r->addBody(m->getBody().size(), m->getBody().data());
                                   return r;
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    ZRQ_Message* reply = nullptr;
    // True says that a reply arrived, not that the request succeeded: error replies such as 503 or
    // 404 give true as well, so the code in the metadata has to be looked at. The reply then
    // belongs to the caller.
    ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Echo", "echo", "C", "echoResp", 8888, "ping"), reply, 3000));
    std::unique_ptr<ZRQ_Message> owned(reply);
    EXPECT_EQ(reply->getBody(), "ping");
    EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "200");
}

TEST_F(Transport, UnservedDestinationsFailAtOnce) {
    auto client = connectDispatcher(p);
    auto server = connectDispatcher(p, 8888, "KEL");
    ASSERT_TRUE(client && server);
    // One clock runs over both requests. Each may wait 8 seconds, so if either waited out its time
    // the total would pass the 4 second bound checked at the end.
    const auto start = std::chrono::steady_clock::now();
    // Nobody on dispatcher 4242: NATS reports no responders.
    ZRQ_Message* reply = nullptr;
    ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("X", "y", "C", "yResp", 4242), reply, 8000));
    std::unique_ptr<ZRQ_Message> r1(reply);
    EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "503");
    // Dispatcher 8888 is there but serves no such module and method.
    ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Nobody", "here", "C", "hereResp", 8888), reply, 8000));
    std::unique_ptr<ZRQ_Message> r2(reply);
    EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "404");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(Transport, AsynchronousRepliesReachTheSourcePairHandler) {
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    // The server answers three times with the request's serial number.
    server->registerRPCHandler("Stream", "start", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) {
                                   // Two answers go out through putMsg and the third is the
                                   // handler's return value. They are all built from the same
                                   // request, so they share its serial number and its route back;
                                   // the queue name can stay empty because the destination is
                                   // already in the message.
                                   for (int i = 0; i < 2; ++i) {
                                       ZRQ_Message* r = ZRQ_Message::buildResponse(m, 200, "");
                                       r->addBody(1, i == 0 ? "a" : "b");
                                       server->putMsg(std::string(), r);
                                   }
                                   ZRQ_Message* last = ZRQ_Message::buildResponse(m, 200, "");
                                   last->addBody(1, "c");
                                   return last;
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::string>> got;
    // Registered under the pair that the request names as its source. Responses swap source and
    // destination, so they arrive addressed to exactly this module and method.
    client->registerRPCHandler("KELSDK", "startResp", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                   std::lock_guard<std::mutex> lk(lock);
                                   got.emplace_back(m->getMessageSN(), m->getBody());
                                   return nullptr;
                               }),
                               ZRQ_Dispatcher::HandlerMode_NoReply, {});
    ZRQ_Message* req = routed("Stream", "start", "KELSDK", "startResp", 8888);
    // Read before putMsg, which takes the message over; the pointer must not be used after that
    // call.
    const uint32_t sn = req->getMessageSN();
    ASSERT_TRUE(client->putMsg("_sys_rpc", req));
    // The handler appends on a thread of the dispatcher, so the size is read under the same lock
    // as the appends.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(lock);
        return got.size() == 3;
    }));
    std::lock_guard<std::mutex> lk(lock);
    for (auto& g : got) EXPECT_EQ(g.first, sn);
    // One handler's messages run in arrival order.
    EXPECT_EQ(got[0].second + got[1].second + got[2].second, "abc");
}

// Nobody waits inside a call here, so the failure has to come back as a message: the broker's "no
// responders" is turned into a 503 reply for the request's source pair, with the serial number of
// the request that failed.
TEST_F(Transport, AsynchronousRequestToNobodyComesBackAs503) {
    auto client = connectDispatcher(p);
    ASSERT_TRUE(client);
    std::atomic<int> code{0};
    std::atomic<uint32_t> sn{0};
    client->registerRPCHandler("KELSDK", "goResp", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                   int c = 0;
                                   m->getMetaData("_sys_ErrorCode", c);
                                   // Stored before the code. The test thread polls the code and
                                   // then reads the serial number, so in the other order it could
                                   // see 503 with the number still at 0.
                                   sn = m->getMessageSN();
                                   code = c;
                                   return nullptr;
                               }),
                               ZRQ_Dispatcher::HandlerMode_NoReply, {});
    ZRQ_Message* req = routed("Gone", "go", "KELSDK", "goResp", 5151);
    const uint32_t expected = req->getMessageSN();
    ASSERT_TRUE(client->putMsg("_sys_rpc", req));
    // The code starts at 0 and stays there if the entry cannot be read, so this wait also fails
    // for a reply that carries no usable code.
    ASSERT_TRUE(waitFor([&] { return code.load() != 0; }, 3000));
    EXPECT_EQ(code.load(), 503);
    EXPECT_EQ(sn.load(), expected);
}

TEST_F(Transport, PartialRepliesBufferedUntilAskedAndMissingLastPartTimesOut) {
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    const int parts = 5;
    server->registerRPCHandler("Record", "query", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                   // The request's body chooses the behaviour: "complete" marks
                                   // part 4 as the last one, while with anything else the five
                                   // parts all go out unmarked and the reply stays open.
                                   const bool withLast = m->getBody() == "complete";
                                   ZRQ_PartialResponse partial(m);
                                   // All parts are sent before the client asks for the second one.
                                   for (int i = 0; i < parts; ++i) {
                                       const bool last = withLast && i == parts - 1;
                                       ZRQ_Message* r = last ? partial.buildEndResponse() : partial.buildPartialResponse();
                                       const std::string body = "part" + std::to_string(i);
                                       r->addBody(body.size(), body.data());
                                       server->putMsg(std::string(), r);
                                   }
                                   // The parts went out through putMsg, and returning null keeps
                                   // the dispatcher from adding an answer of its own, although the
                                   // handler is registered to reply.
                                   return nullptr;
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    for (const std::string mode : {"complete", "cut"}) {
        ZRQ_Message* first = nullptr;
        // sendMsg returns with part 0 as soon as it is there. The later parts are not lost: the
        // client keeps them under the request's serial number until getResponseByPartial asks for
        // them.
        ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Record", "query", "C", "queryResp", 8888, mode), first, 3000));
        std::unique_ptr<ZRQ_Message> f(first);
        ASSERT_TRUE(first->isPartial());
        EXPECT_EQ(first->getBody(), "part0");
        ZRQ_PartialResponseCheckComplete check(first->getMessageSN());
        // The first part came from sendMsg, so the checker has to be told of it by hand. The later
        // ones are entered by getResponseByPartial itself, which is why the loop adds nothing and
        // checkComplete can still turn true.
        check.addPartialResponse(first);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the rest arrive first
        std::string bodies;
        // Starts at 1 because part 0 is already here; four reads then give the parts in the order
        // they arrived.
        for (int i = 1; i < parts; ++i) {
            ZRQ_Message* r = nullptr;
            ASSERT_TRUE(client->getResponseByPartial(check, r, 2000)) << mode << " part " << i;
            std::unique_ptr<ZRQ_Message> owned(r);
            bodies += r->getBody();
        }
        EXPECT_EQ(bodies, "part1part2part3part4");
        if (mode == "complete") {
            EXPECT_TRUE(check.checkComplete());
        } else {
            // The same five parts were read, but none was marked last, so the checker still
            // expects more and the next read has to wait out its time.
            EXPECT_FALSE(check.checkComplete());
            ZRQ_Message* none = nullptr;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(client->getResponseByPartial(check, none, 200));
            EXPECT_EQ(none, nullptr);
            // The wait was 200 ms. The lower bound is a little less, to allow for coarse timers,
            // but still shows that the call really waited rather than failing at once.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
        }
    }
}

// A notice put on a queue is a broadcast: both dispatchers that opened the queue get it, unlike a
// work queue, where one of them would take it.
TEST_F(Transport, QueueNoticeReachesEveryProcessThatOpenedTheQueue) {
    auto a = connectDispatcher(p);
    auto b = connectDispatcher(p);
    auto pusher = connectDispatcher(p, 8888, "KEL");
    ASSERT_TRUE(a && b && pusher);
    std::atomic<int> opened{0}, refused{0};
    // One callback serves the three opens, and the conditional picks which counter goes up. The
    // two opens with the right key must count as opened, the one with the wrong key as refused.
    auto onOpen = ZRQ_Dispatcher::OpenQueueCallback([&](const std::string&, ZRQ_Dispatcher::OpenQueueStatus s) {
        (s == ZRQ_Dispatcher::OpenQueue_Opened ? opened : refused)++;
    });
    ASSERT_TRUE(a->openQueue("NORIX_Alarm", "alarm-key", onOpen, 2000));
    ASSERT_TRUE(b->openQueue("NORIX_Alarm", "alarm-key", onOpen, 2000));
    // openQueue returns true for the wrong key too: the result says that the request went out, and
    // the verdict comes later through the callback. Code that looks at the return value alone
    // would take a refused queue for an open one.
    ASSERT_TRUE(b->openQueue("NORIX_Status", "wrong-key", onOpen, 2000));
    // Waits for the three verdicts before any handler is registered or notice sent, so that the
    // notice cannot overtake the opening of a queue.
    ASSERT_TRUE(waitFor([&] { return opened + refused == 3; }));
    EXPECT_EQ(opened.load(), 2);
    EXPECT_EQ(refused.load(), 1);
    std::atomic<int> gotA{0}, gotB{0};
    a->registerQueueHandler("NORIX_Alarm", "KELSDK", "alarm", ZRQ_Dispatcher::Handler([&](ZRQ_Message*) -> ZRQ_Message* {
                                ++gotA;
                                return nullptr;
                            }));
    b->registerQueueHandler("NORIX_Alarm", "KELSDK", "alarm", ZRQ_Dispatcher::Handler([&](ZRQ_Message*) -> ZRQ_Message* {
                                ++gotB;
                                return nullptr;
                            }));
    // Addressed by module and method with dispatcher id 0. The names must equal those given to
    // registerQueueHandler, or the notice would find no handler on the other side.
    ZRQ_Message* n = routed("KELSDK", "alarm", "KEL", "alarm", 0, "fire");
    ASSERT_TRUE(pusher->putMsg("NORIX_Alarm", n));
    ASSERT_TRUE(waitFor([&] { return gotA == 1 && gotB == 1; }));
}

TEST_F(Transport, UnregisterWaitsForRunningCallsAndUninitStopsCallbacks) {
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    std::atomic<bool> inside{false}, finished{false};
    std::atomic<int> calls{0};
    struct Obj {
        std::atomic<bool>* inside;
        std::atomic<bool>* finished;
        std::atomic<int>* calls;
        // Sleeps for 300 ms between the two flags, so that the unregistering below meets a call in
        // progress: inside is set, finished is not yet.
        ZRQ_Message* onMsg(ZRQ_Message*) {
            ++*calls;
            *inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            *finished = true;
            return nullptr;
        }
    } obj{&inside, &finished, &calls};
    // Bound to an object and one of its methods rather than to a lambda: the object's address is
    // what unregistAllHandlerInThisObject goes by to find the registrations to remove.
    server->registerRPCHandler("Slow", "work", ZRQ_Dispatcher::Handler(&Obj::onMsg, &obj),
                               ZRQ_Dispatcher::HandlerMode_NoReply, {});
    ASSERT_TRUE(client->putRTCMsg(routed("Slow", "work", "C", "w", 8888)));
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    // Blocks until the running call has ended, and removes the registration. That is the promise
    // an owner relies on when it destroys the object right after this call.
    server->unregistAllHandlerInThisObject(&obj);
    EXPECT_TRUE(finished.load());  // returned only after the running call
    ASSERT_TRUE(client->putRTCMsg(routed("Slow", "work", "C", "w", 8888)));
    // Nothing signals that a message was not handled, so the test gives the second one time to
    // arrive and then checks that the count is still 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.load(), 1);

    // After uninit no handler runs, and senders get false at once.
    std::atomic<int> after{0};
    client->registerRPCHandler("Any", "thing", ZRQ_Dispatcher::Handler([&](ZRQ_Message*) -> ZRQ_Message* {
                                   ++after;
                                   return nullptr;
                               }),
                               ZRQ_Dispatcher::HandlerMode_NoReply, {});
    client->uninit();
    // The closed client still knows its id. The put succeeds, because it says that the message
    // left the server, not that somebody received it.
    ASSERT_TRUE(server->putRTCMsg(routed("Any", "thing", "KEL", "x", client->getDispathcerId())));
    ZRQ_Message* reply = nullptr;
    EXPECT_FALSE(client->sendMsg("_sys_rpc", routed("Slow", "work", "C", "w", 8888), reply, 1000));
    EXPECT_FALSE(client->putMsg("_sys_rpc", routed("Slow", "work", "C", "w", 8888)));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The handler was still registered when the client closed. It is uninit, not an unregistering,
    // that has to keep it from running.
    EXPECT_EQ(after.load(), 0);
}

TEST_F(Transport, ACancelCutsTheSendWaitingWithItAndRefusesLaterOnes) {
    // The server answers "Held" requests only when told; "Held" messages run one at a time, in
    // order, so an answered one shows every earlier one has been handled.
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    std::mutex lock;
    std::condition_variable changed;
    int handled = 0;
    bool release = false;
    server->registerRPCHandler("Held", "get", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) {
                                   std::unique_lock<std::mutex> lk(lock);
                                   ++handled;
                                   changed.notify_all();
                                   const bool hold = m->getBody() == "hold";
                                   // The wait gives up the lock while it sleeps, so the test
                                   // thread can read the counter and set release. Its 20 seconds
                                   // exceed the 10 of the send, so an answer let go by this limit
                                   // cannot end the send early; the limit just keeps a failed test
                                   // from hanging.
                                   if (hold) changed.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
                                   return ZRQ_Message::buildResponse(m, 200, "");
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    // A send waiting for its answer, cancelled from another thread: false at once.
    ZRQ_SendCancel cancel;
    // The result starts as true, so the false checked later must have been written by the sending
    // thread. It is stored before returned, which the test thread polls first.
    std::atomic<bool> returned{false}, result{true};
    std::thread sender([&] {
        ZRQ_Message* reply = nullptr;
        result = client->sendMsg("_sys_rpc", routed("Held", "get", "C", "getResp", 8888, "hold"), reply, 10000, cancel);
        delete reply;
        returned = true;
    });
    {
        std::unique_lock<std::mutex> lk(lock);
        // Once the handler has counted the request, the send is known to be waiting for an answer,
        // and the cancel below cuts a wait in progress instead of arriving before the request went
        // out.
        ASSERT_TRUE(changed.wait_for(lk, std::chrono::seconds(10), [&] { return handled == 1; }));
    }
    EXPECT_FALSE(returned.load());
    const auto t0 = std::chrono::steady_clock::now();
    cancel.cancel();
    ASSERT_TRUE(waitFor([&] { return returned.load(); }, 10000));
    // Taken before the join, so the figure is the time from the cancel to the return of the send.
    // A send that ignored the cancel would take close to its 10000 ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    sender.join();
    EXPECT_FALSE(result.load());
    EXPECT_LT(ms, 200) << "the cancelled send waited for its answer";
    EXPECT_TRUE(cancel.cancelled());
    // Its answer, let go now, reaches nobody; a later send with the cancel is refused unsent.
    {
        std::lock_guard<std::mutex> lk(lock);
        release = true;
        changed.notify_all();
    }
    ZRQ_Message* reply = nullptr;
    // A cancel stays cancelled: it cannot be used again for another send. The reply pointer is
    // left null, so there is nothing to delete.
    EXPECT_FALSE(client->sendMsg("_sys_rpc", routed("Held", "get", "C", "getResp", 8888), reply, 10000, cancel));
    EXPECT_EQ(nullptr, reply);
    // A send with a cancel of its own that nobody cancels gets its answer; the server handled
    // nothing between the two.
    ZRQ_SendCancel other;
    ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Held", "get", "C", "getResp", 8888), reply, 10000, other));
    std::unique_ptr<ZRQ_Message> owned(reply);
    EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "200");
    std::lock_guard<std::mutex> lk(lock);
    // Two requests reached the handler: the held one and the one sent with the second cancel. Had
    // the refused send gone out, it would have been handled ahead of the last one, and the count
    // would be 3.
    EXPECT_EQ(2, handled) << "the send refused by its cancel reached the server";
}

TEST_F(Transport, MessageOverTheBrokerLimitFailsLocally) {
    auto client = connectDispatcher(p);
    ASSERT_TRUE(client);
    // The limit is learnt from the broker on connecting, so it has to cover at least what the
    // test's broker was configured with.
    ASSERT_GE(client->maxPayload(), size_t(testbed::NatsServer::kMaxPayload));
    // The body alone is one byte over the limit, before the metadata is counted, so the message
    // cannot fit however compactly the rest is written.
    ZRQ_Message* big = routed("X", "y", "C", "z", 8888, std::string(client->maxPayload() + 1, 'x'));
    ZRQ_Message* reply = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->sendMsg("_sys_rpc", big, reply, 30000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // not its time-out
    // The asynchronous way refuses it too. Here the false result is the whole report, as the
    // message has not left the process.
    EXPECT_FALSE(client->putMsg("_sys_rpc", routed("X", "y", "C", "z", 8888, std::string(client->maxPayload() + 1, 'x'))));
}

TEST_F(Transport, BrokerRestartIsReportedAndHealed) {
    // Declared ahead of the dispatcher and so destroyed after it: the status callback, which runs
    // on another thread, uses both the lock and the list.
    std::mutex lock;
    std::vector<int> statuses;
    std::unique_ptr<ZRQ_Dispatcher> d(new ZRQ_Dispatcher("Client", ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), 0, 0));
    ASSERT_TRUE(d->connectZRQ(ZRQ_Addr(p.broker.url()),
                              ZRQ_Dispatcher::StatusCallback([&](ZRQ_Dispatcher*, ZRQ_Dispatcher::ZRQStatus s) {
                                  std::lock_guard<std::mutex> lk(lock);
                                  statuses.push_back(s);
                              }),
                              0, 3000));
    auto server = connectDispatcher(p, 8888, "KEL");
    ASSERT_TRUE(server);
    server->registerRPCHandler("Echo", "echo", ZRQ_Dispatcher::Handler([](ZRQ_Message* m) {
                                   return ZRQ_Message::buildResponse(m, 200, "");
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    ASSERT_TRUE(p.broker.restart());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(lock);
        // Three reports make the full cycle: connected, disconnected, connected. Looking at the
        // last one alone would be satisfied by the first connect, before the broker had even gone.
        return statuses.size() >= 3 && statuses.back() == ZRQ_Dispatcher::ZRQStatus_Connected;
    }, 8000));
    {
        std::lock_guard<std::mutex> lk(lock);
        EXPECT_EQ(statuses[0], ZRQ_Dispatcher::ZRQStatus_Connected);
        EXPECT_EQ(statuses[1], ZRQ_Dispatcher::ZRQStatus_Disconnected);
    }
    // The server has a connection of its own, which comes back independently of the first
    // dispatcher's. Its Echo handler is not registered again: the registration has to survive the
    // restart.
    ASSERT_TRUE(waitFor([&] { return server->isConnected(); }, 8000));
    // Requests work again once both ends are back.
    bool ok = waitFor([&] {
        ZRQ_Message* reply = nullptr;
        // One attempt waits half a second at most and a failed one is simply repeated, since a
        // dispatcher can be connected again a moment before its subscriptions are all back at the
        // broker.
        if (!d->sendMsg("_sys_rpc", routed("Echo", "echo", "C", "e", 8888), reply, 500)) return false;
        std::unique_ptr<ZRQ_Message> r(reply);
        return reply->getMetaData("_sys_ErrorCode").value == "200";
    }, 8000);
    EXPECT_TRUE(ok);
}

// An application that gives up when the broker goes: uninit from its status callback, and the
// dispatcher destroyed while that callback still runs. The connection's own "closed" comes on
// the same thread after the callback, so uninit cannot wait for it; nor may anything the library
// calls afterwards touch the destroyed dispatcher (ASan sees it).
TEST_F(Transport, UninitInsideTheStatusCallbackOnDisconnectReturnsPromptly) {
    // The callback holds references to these flags, and it is still running when the dispatcher is
    // destroyed, so they have to be declared first and the test must not end before returned is
    // set.
    std::atomic<bool> uninitDone{false}, destroyed{false}, returned{false};
    std::atomic<int64_t> uninitMs{-1};
    std::unique_ptr<ZRQ_Dispatcher> d(new ZRQ_Dispatcher("Client", ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), 0, 0));
    ASSERT_TRUE(d->connectZRQ(ZRQ_Addr(p.broker.url()),
                              ZRQ_Dispatcher::StatusCallback([&](ZRQ_Dispatcher* self, ZRQ_Dispatcher::ZRQStatus s) {
                                  // Lets the first "connected" pass and acts on the first
                                  // disconnect only; once uninit has been done, later reports are
                                  // ignored.
                                  if (s != ZRQ_Dispatcher::ZRQStatus_Disconnected || uninitDone) return;
                                  const auto start = std::chrono::steady_clock::now();
                                  self->uninit();
                                  // Written before uninitDone, which the test thread waits for, so
                                  // that the time it reads is the measured one and not the initial
                                  // -1.
                                  uninitMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count();
                                  uninitDone = true;
                                  // Keeps the callback running until the owner has destroyed the
                                  // dispatcher. When it returns, the library code that called it
                                  // continues with the object already gone, which is the situation
                                  // under test.
                                  waitFor([&] { return destroyed.load(); }, 10000);
                                  returned = true;
                              }),
                              0, 3000));
    ASSERT_TRUE(p.broker.restart());
    ASSERT_TRUE(waitFor([&] { return uninitDone.load(); }, 8000));
    EXPECT_LT(uninitMs.load(), 5000);
    EXPECT_FALSE(d->isConnected());
    // Destroyed first, reported second: the flag lets the callback go, and if it were set earlier
    // the callback might return while the dispatcher still existed.
    d.reset();
    destroyed = true;
    EXPECT_TRUE(waitFor([&] { return returned.load(); }, 10000));
    // The connection's "closed" comes after the callback has returned, with nothing here to
    // wait on: the process stays a moment so that a touch of freed state in it is seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The status callback may call the dispatcher back from its first "connected", which connectZRQ
// reports: close it, connect it again, send a request, open a queue and wait for the answer, read
// its counters. None of these may wait for connectZRQ to return.
TEST_F(Transport, StatusCallbackMayCallTheDispatcherBackFromTheFirstConnected) {
    auto server = connectDispatcher(p, 8888, "KEL");
    ASSERT_TRUE(server);
    server->registerRPCHandler("Echo", "echo", ZRQ_Dispatcher::Handler([](ZRQ_Message* m) {
                                   return ZRQ_Message::buildResponse(m, 200, "");
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    // Built once, as both the connecting thread and the "connect again" case use it from within
    // the callback.
    const ZRQ_Addr address(p.broker.url());
    struct Case {
        const char* what;
        std::function<bool(ZRQ_Dispatcher*)> call;  // true when the call did what it should
        bool connectedAfter;
    } cases[] = {
        {"close", [](ZRQ_Dispatcher* d) {
             d->uninit();
             return !d->isConnected();
         }, false},
        {"connect again (refused at once: it is connected)", [&](ZRQ_Dispatcher* d) {
             // A second connect on a connected dispatcher must be refused and must leave the first
             // connection alone. The case is a success when the call returns false, and the
             // dispatcher is expected to be connected afterwards.
             return !d->connectZRQ(address, ZRQ_Dispatcher::StatusCallback(), 0, 3000);
         }, true},
        {"a request", [](ZRQ_Dispatcher* d) {
             ZRQ_Message* reply = nullptr;
             // Waits for a reply while the status callback is still running, so the reply has to
             // be read on another thread than the one that runs the callback.
             if (!d->sendMsg("_sys_rpc", routed("Echo", "echo", "C", "e", 8888), reply, 5000)) return false;
             std::unique_ptr<ZRQ_Message> r(reply);
             return reply->getMetaData("_sys_ErrorCode").value == "200";
         }, true},
        {"open a queue and wait for the answer", [](ZRQ_Dispatcher* d) {
             std::mutex lock;
             std::condition_variable cv;
             // -1 means no verdict yet. The callback and this thread share result under the lock,
             // and the predicate keeps an answer that comes before the wait begins from being
             // missed.
             int result = -1;
             ZRQ_Dispatcher::OpenQueueCallback onOpen([&](const std::string&, ZRQ_Dispatcher::OpenQueueStatus s) {
                 std::lock_guard<std::mutex> lk(lock);
                 result = s;
                 cv.notify_all();
             });
             if (!d->openQueue("NORIX_Alarm", "alarm-key", onOpen, 5000)) return false;
             std::unique_lock<std::mutex> lk(lock);
             cv.wait_for(lk, std::chrono::seconds(10), [&] { return result != -1; });
             return result == ZRQ_Dispatcher::OpenQueue_Opened;
         }, true},
        {"read the dropped-message count", [](ZRQ_Dispatcher* d) { return d->droppedMessages() == 0; }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::unique_ptr<ZRQ_Dispatcher> d(new ZRQ_Dispatcher("Client", ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), 0, 0));
        std::atomic<int> reports{0};
        std::atomic<bool> callDone{false}, connected{false}, returned{false};
        ZRQ_Dispatcher::StatusCallback onStatus([&](ZRQ_Dispatcher* self, ZRQ_Dispatcher::ZRQStatus s) {
            // The status is tested first, so the counter goes up for "connected" reports alone.
            // The first of them runs the case; a second one would not run it again, but would show
            // in the count checked below.
            if (s != ZRQ_Dispatcher::ZRQStatus_Connected || reports++ > 0) return;
            callDone = k.call(self);
        });
        // Connects on a thread of its own, so that a connectZRQ that waits for its own callback
        // shows up as a time-out here and does not hang the test program.
        std::thread connecting([&] {
            connected = d->connectZRQ(address, onStatus, 0, 3000);
            returned = true;
        });
        if (!waitFor([&] { return returned.load(); }, 30000)) {
            // The thread cannot be joined: end here with the failure rather than hang.
            ADD_FAILURE() << "connectZRQ did not return: the callback waits for the call that runs it";
            // _Exit runs no destructors, which is needed because destroying a thread that was not
            // joined would terminate the process. It need not flush the streams either, so the
            // failure text is written out first.
            std::fflush(stdout);
            std::_Exit(1);
        }
        connecting.join();
        // connectZRQ reports success even in the "close" case: the connection was made, and that
        // the callback then closed it shows in isConnected alone.
        EXPECT_TRUE(connected.load());
        EXPECT_EQ(reports.load(), 1);
        EXPECT_TRUE(callDone.load());
        EXPECT_EQ(d->isConnected(), k.connectedAfter);
    }
}

// Sends bytes that are no valid messages to both ends, then makes one proper request: it must be
// answered, which shows that both dispatchers still work, and the handler must have been called
// for it alone.
TEST_F(Transport, MalformedBrokerMessagesAreDroppedNotFatal) {
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    std::atomic<int> calls{0};
    server->registerRPCHandler("Echo", "echo", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) {
                                   ++calls;
                                   return ZRQ_Message::buildResponse(m, 200, "");
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    // A plain broker connection, since a dispatcher would refuse to produce such messages: it
    // serializes whatever it sends.
    natsConnection* raw = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&raw, p.broker.url().c_str()), NATS_OK);
    // The lengths are given explicitly, so the payloads are exactly 5, 2, 0 and 1000 bytes,
    // whatever values they contain.
    const std::string garbage[] = {std::string("\xff\xff\xff\xff\x0f", 5), std::string("\x10\x05", 2), std::string(),
                                   std::string(1000, '\x0a')};
    const std::string serverSubject = "zrq.12.d.8888";
    // An address below the client's own subject, of the kind its replies come in on, so that the
    // reader of replies meets the bad input as well as the reader of requests.
    const std::string replySubject = "zrq.12.d." + std::to_string(client->getDispathcerId()) + ".r.77";
    for (const auto& g : garbage) {
        ASSERT_EQ(natsConnection_Publish(raw, serverSubject.c_str(), g.data(), static_cast<int>(g.size())), NATS_OK);
        ASSERT_EQ(natsConnection_Publish(raw, replySubject.c_str(), g.data(), static_cast<int>(g.size())), NATS_OK);
    }
    // The flush waits until the broker has taken what was published. The bad messages are
    // therefore ahead of the request sent next, and its answer shows that they have been got over.
    natsConnection_Flush(raw);
    natsConnection_Destroy(raw);
    ZRQ_Message* reply = nullptr;
    ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Echo", "echo", "C", "e", 8888), reply, 3000));
    std::unique_ptr<ZRQ_Message> r(reply);
    EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "200");
    EXPECT_EQ(calls.load(), 1);
}

// Three parties: the client asks front, front passes the request on to back, and back's answer
// goes directly to the client. The client's sendMsg knows nothing of the detour; it gets a reply
// with the serial number it waits for.
TEST_F(Transport, ForwardedRequestIsAnsweredStraightToTheSender) {
    auto front = connectDispatcher(p, 8888, "KEL");
    auto back = connectDispatcher(p, 9001, "Storage");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(front && back && client);
    front->registerRPCHandler("Front", "query", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                  // The forwarded request gets a new destination but keeps the
                                  // client as its source, so that back can use buildResponse as if
                                  // it had been asked directly.
                                  front->putMsg(std::string(), ZRQ_Message::buildForwadRequest(m, 9001, 0, "Back", "query"));
                                  // Null means that front sends no answer itself. A reply from
                                  // here would reach the waiting client first and end its wait
                                  // with the wrong message.
                                  return nullptr;
                              }),
                              ZRQ_Dispatcher::HandlerMode_Reply, {});
    back->registerRPCHandler("Back", "query", ZRQ_Dispatcher::Handler([](ZRQ_Message* m) {
                                 ZRQ_Message* r = ZRQ_Message::buildResponse(m, 200, "");
                                 r->addBody(4, "back");
                                 return r;
                             }),
                             ZRQ_Dispatcher::HandlerMode_Reply, {});
    ZRQ_Message* reply = nullptr;
    ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Front", "query", "C", "queryResp", 8888), reply, 3000));
    std::unique_ptr<ZRQ_Message> r(reply);
    EXPECT_EQ(reply->getBody(), "back");
    // The reply is addressed to "C", the source module of the client's request, although the
    // handler that built it saw a message that came by way of front.
    EXPECT_EQ(reply->getMetaData("_sys_DstModule").value, "C");
}

TEST_F(Transport, UnhandledQueueNoticesAreNotAnsweredButUnhandledRequestsAre) {
    auto listener = connectDispatcher(p);
    auto pusher = connectDispatcher(p, 8888, "KEL");
    ASSERT_TRUE(listener && pusher);
    std::atomic<int> opened{-1};
    ASSERT_TRUE(listener->openQueue("NORIX_Alarm", "alarm-key",
                                    ZRQ_Dispatcher::OpenQueueCallback(
                                        [&](const std::string&, ZRQ_Dispatcher::OpenQueueStatus s) { opened = s; }),
                                    2000));
    ASSERT_TRUE(waitFor([&] { return opened == ZRQ_Dispatcher::OpenQueue_Opened; }));
    // Serves the round trip at the end of the test. It must be in place before that request, or
    // the answer would be one more 404.
    listener->registerRPCHandler("Echo", "echo", ZRQ_Dispatcher::Handler([](ZRQ_Message* m) {
                                     return ZRQ_Message::buildResponse(m, 200, "");
                                 }),
                                 ZRQ_Dispatcher::HandlerMode_Reply, {});
    // Whatever reaches the pusher without a handler of its own: answers to its notices.
    std::mutex lock;
    std::vector<std::string> unhandled;
    // An answer to a putMsg whose source pair has no handler ends up here. The code is copied out
    // while the message is at hand, and the list is locked because the call comes on a thread of
    // the dispatcher.
    pusher->registerExceptionHandler(ZRQ_Dispatcher::ExceptionHandler([&](const ZRQ_Message* m) {
        std::lock_guard<std::mutex> lk(lock);
        unhandled.push_back(m->getMetaData("_sys_ErrorCode").value);
    }));
    // A notice on the queue nobody handles, then one straight to the listener's dispatcher.
    ASSERT_TRUE(pusher->putMsg("NORIX_Alarm", routed("KELSDK", "nobody", "KEL", "nobody", 0)));
    ASSERT_TRUE(pusher->putMsg("_sys_rpc", routed("KELSDK", "nobody", "KEL", "nobody", listener->getDispathcerId())));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(lock);
        return !unhandled.empty();
    }));
    // The listener answers in the order it received; a round trip after both makes sure any
    // answer to the queue notice would have come in first.
    ZRQ_Message* reply = nullptr;
    ASSERT_TRUE(pusher->sendMsg("_sys_rpc", routed("Echo", "echo", "KEL", "echoResp", listener->getDispathcerId()), reply,
                                3000));
    std::unique_ptr<ZRQ_Message> r(reply);
    std::lock_guard<std::mutex> lk(lock);
    // Exactly one answer for two unhandled messages: the one addressed to the listener's
    // dispatcher is answered with 404, the one on the queue is passed over in silence.
    ASSERT_EQ(unhandled.size(), 1u);
    EXPECT_EQ(unhandled[0], "404");
}

TEST_F(Transport, HandlerReplyOverTheBrokerLimitBecomesA413Reply) {
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    // The limit is the server's, since it is the server that has to send the answer. The handler
    // copies it by value and makes a body one byte longer.
    const size_t limit = server->maxPayload();
    server->registerRPCHandler("Big", "get", ZRQ_Dispatcher::Handler([limit](ZRQ_Message* m) {
                                   ZRQ_Message* r = ZRQ_Message::buildResponse(m, 200, "");
                                   const std::string body(limit + 1, 'x');
                                   r->addBody(body.size(), body.data());
                                   return r;
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    ZRQ_Message* reply = nullptr;
    const auto start = std::chrono::steady_clock::now();
    // The reply that does not fit is replaced by a small one with the code 413, the same route and
    // an empty body, so the requester learns of the failure without waiting out its 30 seconds.
    ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Big", "get", "C", "getResp", 8888), reply, 30000));
    std::unique_ptr<ZRQ_Message> r(reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));  // not its time-out
    EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "413");
    EXPECT_EQ(reply->getMetaData("_sys_DstModule").value, "C");
    EXPECT_TRUE(reply->getBody().empty());
}

TEST_F(Transport, LastPartOvertakingAnEarlierOneStillYieldsEveryPart) {
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    // Parts 0, 1, 3 (the last) and then 2: the last one overtakes part 2.
    server->registerRPCHandler("Record", "query", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                   ZRQ_PartialResponse partial(m);
                                   // Built in numerical order and sent in another. The number is
                                   // fixed when a part is built, so the vector's index is the part
                                   // number and the order of the puts changes nothing but the
                                   // arrival.
                                   std::vector<ZRQ_Message*> parts;
                                   for (int i = 0; i < 4; ++i) {
                                       ZRQ_Message* r = i == 3 ? partial.buildEndResponse() : partial.buildPartialResponse();
                                       const std::string body = "part" + std::to_string(i);
                                       r->addBody(body.size(), body.data());
                                       parts.push_back(r);
                                   }
                                   // sendMsg takes part 0. Of the rest, the end part comes second,
                                   // when one part is still on its way.
                                   for (int i : {0, 1, 3, 2}) server->putMsg(std::string(), parts[i]);
                                   return nullptr;
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    ZRQ_Message* first = nullptr;
    ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Record", "query", "C", "queryResp", 8888), first, 3000));
    std::unique_ptr<ZRQ_Message> f(first);
    ZRQ_PartialResponseCheckComplete check(first->getMessageSN());
    check.addPartialResponse(first);
    std::string bodies;
    // Reading must go on after the last part has been handed out: at that point 0, 1 and 3 are in
    // and 2 is not. The parts come in order of arrival, so a caller who needs them in sequence has
    // to sort them by their numbers.
    for (int i = 0; i < 3; ++i) {
        ZRQ_Message* r = nullptr;
        ASSERT_TRUE(client->getResponseByPartial(check, r, 2000)) << "call " << i;
        std::unique_ptr<ZRQ_Message> owned(r);
        bodies += r->getBody();
    }
    EXPECT_EQ(bodies, "part1part3part2");
    EXPECT_TRUE(check.checkComplete());
    // Complete: nothing more is waited for.
    ZRQ_Message* none = nullptr;
    EXPECT_FALSE(client->getResponseByPartial(check, none, 100));
}

TEST_F(Transport, AThrowingHandlerAnswers500AndTheDispatcherGoesOn) {
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    // The return type is written out because a lambda that only throws would be taken to return
    // void, which does not fit a handler.
    server->registerRPCHandler("Bad", "throw", ZRQ_Dispatcher::Handler([](ZRQ_Message*) -> ZRQ_Message* {
                                   throw std::runtime_error("handler bug");
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    server->registerRPCHandler("Echo", "echo", ZRQ_Dispatcher::Handler([](ZRQ_Message* m) {
                                   return ZRQ_Message::buildResponse(m, 200, "");
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    // Twice, since the second request shows that the first exception cost neither the registration
    // nor the thread that runs the handler.
    for (int i = 0; i < 2; ++i) {
        ZRQ_Message* reply = nullptr;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Bad", "throw", "C", "throwResp", 8888), reply, 5000));
        std::unique_ptr<ZRQ_Message> r(reply);
        EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "500");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    ZRQ_Message* reply = nullptr;
    // Another handler of the same server still answers, so the exception stayed within the one
    // call.
    ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Echo", "echo", "C", "echoResp", 8888), reply, 3000));
    std::unique_ptr<ZRQ_Message> r(reply);
    EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "200");
}

TEST_F(Transport, AFloodingPeerFindsHandlerQueuesBounded) {
    struct Case {
        const char* name;
        size_t messages, bytes;  // the handler's bounds
        size_t bodySize;
        int sent;
        unsigned threads;  // the server's handler threads
    };
    // The rule is that one message is in the handler and as many wait as both bounds allow. By
    // count: 8 wait, as 64 MiB would hold far more 16 byte bodies, so 9 of 1000 are handled and
    // 991 dropped. By bytes: 64 KiB over 12 KiB is 5 whole bodies, so 6 of 60 are handled and 54
    // dropped.
    const Case cases[] = {
        {"by count", 8, 64u << 20, 16, 1000, 4},
        {"by bytes", 4096, 64u << 10, 12u << 10, 60, 4},
        // The stalled handler holds the only handler thread: the inbox is still read, so the
        // bound and the 503 still hold.
        {"by count, one handler thread", 8, 64u << 20, 16, 1000, 1},
    };
    for (const Case& c : cases) {
        auto server = connectDispatcher(p, 8888, "KEL", c.threads);
        auto client = connectDispatcher(p);
        ASSERT_TRUE(server && client) << c.name;
        // setLimits takes the complete set, so the current one is read first and the two bounds
        // under test are changed in it.
        ZRQ_Dispatcher::Limits limits = server->getLimits();
        limits.handlerMessages = c.messages;
        limits.handlerBytes = c.bytes;
        server->setLimits(limits);
        std::mutex lock;
        std::condition_variable cv;
        bool release = false;
        std::atomic<int> handled{0};
        std::atomic<bool> entered{false};
        // May be called more than once: the test calls it to continue and the guard below calls it
        // again at the end of the case. The flag stays set, so later messages pass through the
        // handler without waiting.
        auto letGo = [&] {
            {
                std::lock_guard<std::mutex> lk(lock);
                release = true;
            }
            cv.notify_all();
        };
        // However the case ends, the stalled handler is let go before the server goes.
        struct LetGoFirst {
            // A reference to the owning pointer, so that the guard can destroy the server itself.
            // The guard is declared after the lock, the condition and the flag, and is therefore
            // destroyed before them, while the handler can still use them on its way out.
            std::unique_ptr<ZRQ_Dispatcher>& server;
            std::function<void()> letGo;
            ~LetGoFirst() {
                letGo();
                server.reset();
            }
        } letGoFirst{server, letGo};
        server->registerRPCHandler("Alarm", "notify", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                       entered = true;
                                       std::unique_lock<std::mutex> lk(lock);
                                       cv.wait(lk, [&] { return release; });  // a handler that has stalled
                                       ++handled;
                                       // Requests with a sender are answered; a message whose
                                       // source dispatcher is 0 has nowhere to send a reply to, so
                                       // null is returned for it.
                                       return m->getDirection() == 0 && m->getSrcDispatcherID() != 0
                                                  ? ZRQ_Message::buildResponse(m, 200, "")
                                                  : nullptr;
                                   }),
                                   ZRQ_Dispatcher::HandlerMode_Reply, {});
        // The peer: a raw broker connection publishing notices as fast as it can.
        natsConnection* raw = nullptr;
        ASSERT_EQ(natsConnection_ConnectTo(&raw, p.broker.url().c_str()), NATS_OK);
        std::string wire;
        {
            // Serialized once and published again and again, so the notices are identical down to
            // the serial number; nothing here may depend on telling them apart.
            std::unique_ptr<ZRQ_Message> notice(routed("Alarm", "notify", "Peer", "x", 8888, std::string(c.bodySize, 'n')));
            ASSERT_TRUE(notice->serializeTo(wire));
        }
        // The first notice stalls the handler; only then comes the flood, so that the queue is
        // full when the flood ends, however late the handler's thread took that first notice.
        ASSERT_EQ(natsConnection_Publish(raw, "zrq.12.d.8888", wire.data(), static_cast<int>(wire.size())), NATS_OK);
        natsConnection_Flush(raw);
        ASSERT_TRUE(waitFor([&] { return entered.load(); }, 30000)) << c.name;
        // Starts at 1 because the notice that stalled the handler was the first of the c.sent
        // messages.
        for (int i = 1; i < c.sent; ++i) {
            ASSERT_EQ(natsConnection_Publish(raw, "zrq.12.d.8888", wire.data(), static_cast<int>(wire.size())), NATS_OK);
        }
        natsConnection_Flush(raw);
        natsConnection_Destroy(raw);
        // One call holds the handler and its queue's worth waits behind it; the rest is dropped
        // and counted, none lost unaccounted.
        const size_t room = std::min(c.messages, c.bytes / c.bodySize);
        ASSERT_TRUE(waitFor([&] { return server->droppedMessages() >= c.sent - room - 1; }, 30000))
            << c.name << ": " << server->droppedMessages();
        // The wait above is satisfied by reaching the number; the equality then also catches a
        // dispatcher that dropped more than it had to.
        EXPECT_EQ(server->droppedMessages(), c.sent - room - 1) << c.name;
        // A request beyond the bound (of the notices' size) is refused at once, not after its
        // time-out.
        const auto start = std::chrono::steady_clock::now();
        ZRQ_Message* reply = nullptr;
        // In the byte case a short request might still fit: five bodies of 12288 bytes make 61440
        // of 65536. One of the notices' size cannot, so it has to be refused.
        ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Alarm", "notify", "C", "r", 8888, std::string(c.bodySize, 'r')),
                                    reply, 30000))
            << c.name;
        std::unique_ptr<ZRQ_Message> r(reply);
        EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "503") << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
        letGo();
        ASSERT_TRUE(waitFor([&] {
            // The refused request is not part of the dropped count, as it was answered: if it
            // were, the two figures would come to one more than the notices sent.
            return static_cast<uint64_t>(handled.load()) + server->droppedMessages() == static_cast<uint64_t>(c.sent);
        }, 30000)) << c.name << ": " << handled.load() << " handled, " << server->droppedMessages() << " dropped";
        EXPECT_EQ(static_cast<size_t>(handled.load()), room + 1) << c.name;
        // Caught up: requests are taken again.
        ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Alarm", "notify", "C", "r", 8888), reply, 30000)) << c.name;
        std::unique_ptr<ZRQ_Message> again(reply);
        EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "200") << c.name;
    }
}

// More threads may serve different handlers at once, but the messages of one handler are run one
// by one in the order of arrival. The test compares the exact sequence and the highest number of
// calls that overlapped, with 1, 2 and 8 threads.
TEST_F(Transport, OneHandlersMessagesRunOneAtATimeInOrderWhateverTheThreadCount) {
    for (unsigned threads : {1u, 2u, 8u}) {
        auto server = connectDispatcher(p, 8888, "KEL", threads);
        auto client = connectDispatcher(p);
        ASSERT_TRUE(server && client) << threads;
        std::mutex lock;
        std::vector<int> seen;
        std::atomic<int> inside{0}, mostInside{0};
        server->registerRPCHandler("Seq", "note", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                       // Keeps the highest number of simultaneous calls. A failed
                                       // exchange reloads most with the current value, so the loop
                                       // ends either when this call has stored its number or when
                                       // another has stored one at least as high.
                                       const int now = ++inside;
                                       int most = mostInside.load();
                                       while (now > most && !mostInside.compare_exchange_weak(most, now)) {
                                       }
                                       {
                                           std::lock_guard<std::mutex> lk(lock);
                                           seen.push_back(std::atoi(m->getBody().c_str()));
                                       }
                                       --inside;
                                       return nullptr;
                                   }),
                                   ZRQ_Dispatcher::HandlerMode_NoReply, {});
        server->registerRPCHandler("Echo", "echo", ZRQ_Dispatcher::Handler([](ZRQ_Message* m) {
                                       return ZRQ_Message::buildResponse(m, 200, "");
                                   }),
                                   ZRQ_Dispatcher::HandlerMode_Reply, {});
        // Notices from one sender, with requests to another handler of the server among them.
        const int kNotices = 600;
        for (int i = 0; i < kNotices; ++i) {
            ASSERT_TRUE(client->putRTCMsg(routed("Seq", "note", "C", "n", 8888, std::to_string(i))));
            // At 0, 100 and so on to 500, six requests in all. They go to another handler of the
            // same server, so that its work is mixed in with the notices and has to get through,
            // even with a single thread.
            if (i % 100 == 0) {
                ZRQ_Message* reply = nullptr;
                ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Echo", "echo", "C", "e", 8888), reply, 30000)) << threads;
                std::unique_ptr<ZRQ_Message> r(reply);
                EXPECT_EQ(reply->getMetaData("_sys_ErrorCode").value, "200") << threads;
            }
        }
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lk(lock);
            return seen.size() == static_cast<size_t>(kNotices);
        }, 30000)) << threads;
        std::lock_guard<std::mutex> lk(lock);
        for (int i = 0; i < kNotices; ++i) ASSERT_EQ(seen[i], i) << threads << " threads";
        // A 1 shows that no two calls overlapped. The order of the list alone would not prove it,
        // as overlapping calls could still happen to append in sequence.
        EXPECT_EQ(mostInside.load(), 1) << threads;
    }
}

TEST_F(Transport, UninitInsideTheExceptionHandlerReturnsPromptly) {
    // A request without a handler reaches the exception handler on the thread that reads the
    // dispatcher's inbox; a reply whose sender gave up, on the reply subscription's thread.
    for (const bool strayReply : {false, true}) {
        SCOPED_TRACE(strayReply ? "stray reply" : "request without a handler");
        auto server = connectDispatcher(p, 8888, "KEL");
        auto client = connectDispatcher(p);
        ASSERT_TRUE(server && client);
        std::atomic<bool> done{false};
        std::atomic<bool> destroyed{false}, returned{false};
        // Whatever reaches the server without a handler takes it down, from inside the callback,
        // and the owner destroys it while the callback is still running: the callback's way out
        // must not touch the freed dispatcher (ASan sees it).
        server->registerExceptionHandler(ZRQ_Dispatcher::ExceptionHandler([&](const ZRQ_Message*) {
            // Calls uninit on the very thread that uninit would otherwise wait for, so the
            // dispatcher has to recognise the call it is in.
            server->uninit();
            done = true;
            waitFor([&] { return destroyed.load(); }, 10000);
            returned = true;
        }));
        std::atomic<bool> answered{false};
        client->registerRPCHandler("Slow", "answer", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                       // Answers once the sender has given up waiting.
                                       waitFor([&] { return answered.load(); }, 10000);
                                       return ZRQ_Message::buildResponse(m, 200, "late");
                                   }),
                                   ZRQ_Dispatcher::HandlerMode_Reply, {});
        if (strayReply) {
            ZRQ_Message* reply = nullptr;
            // Gives up after 200 ms, while the client's handler is still held. The flag set next
            // lets the answer go, and with no send waiting for it any more it reaches the server
            // as a stray reply.
            EXPECT_FALSE(server->sendMsg("_sys_rpc", routed("Slow", "answer", "KEL", "x", client->getDispathcerId()),
                                         reply, 200));
            answered = true;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!strayReply) {
            ASSERT_TRUE(client->putRTCMsg(routed("Nobody", "here", "C", "x", 8888)));
        }
        ASSERT_TRUE(waitFor([&] { return done.load(); }, 30000));
        // It does not wait for the call it is made from (nor out a time-out on its account).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_FALSE(server->isConnected());
        ZRQ_Message* reply = nullptr;
        EXPECT_FALSE(server->sendMsg("_sys_rpc", routed("Any", "thing", "KEL", "x", client->getDispathcerId()), reply, 1000));
        // The callback is still inside its wait at this point. The flag that ends the wait is set
        // after the destruction, so the rest of the callback runs without a dispatcher.
        server.reset();
        destroyed = true;
        EXPECT_TRUE(waitFor([&] { return returned.load(); }, 10000));
    }
}

TEST_F(Transport, AnOversizedPartialReplyIsGivenUpAtOnce) {
    struct Case {
        const char* name;
        size_t parts, bytes;  // the requester's bounds of one buffered reply
        size_t bodySize;
        int sent;  // parts after the first
    };
    // In the first case 101 small parts meet a bound of 16 parts. In the second, 21 parts of 8 KiB
    // meet a bound of 64 KiB, which 8 of them fill. Each case sets the other bound far too high to
    // matter, so one rule is tested at a time.
    const Case cases[] = {
        {"too many parts", 16, 64u << 20, 10, 100},
        {"too many bytes", 65536, 64u << 10, 8u << 10, 20},
    };
    for (const Case& c : cases) {
        std::atomic<int> sentParts{0};  // outlives the server's handler
        auto server = connectDispatcher(p, 8888, "KEL");
        auto client = connectDispatcher(p);
        ASSERT_TRUE(server && client) << c.name;
        // The bounds belong to the requester, which is the side that buffers the parts; the server
        // sends without knowing of them.
        ZRQ_Dispatcher::Limits limits = client->getLimits();
        limits.partialParts = c.parts;
        limits.partialBytes = c.bytes;
        client->setLimits(limits);
        server->registerRPCHandler("Record", "query", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                       ZRQ_PartialResponse partial(m);
                                       const std::string body(c.bodySize, 'p');
                                       for (int i = 0; i <= c.sent; ++i) {
                                           // No part is marked last, so the reply cannot be
                                           // complete, and a failing read below can only come from
                                           // giving it up.
                                           ZRQ_Message* r = partial.buildPartialResponse();
                                           r->addBody(body.size(), body.data());
                                           server->putMsg(std::string(), r);
                                           ++sentParts;
                                       }
                                       return nullptr;
                                   }),
                                   ZRQ_Dispatcher::HandlerMode_Reply, {});
        ZRQ_Message* first = nullptr;
        ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Record", "query", "C", "queryResp", 8888), first, 30000)) << c.name;
        std::unique_ptr<ZRQ_Message> f(first);
        ZRQ_PartialResponseCheckComplete check(first->getMessageSN());
        check.addPartialResponse(first);
        // The reader asks only once the peer has sent everything (and the broker delivered it:
        // a request on the same connection comes back after the parts).
        ASSERT_TRUE(waitFor([&] { return sentParts.load() == c.sent + 1; }, 30000)) << c.name;
        ZRQ_Message* ping = nullptr;
        // The server has no such method, but its 404 is as good as any answer: it comes back
        // behind the parts. The result is not looked at, and deleting a null reply is harmless.
        client->sendMsg("_sys_rpc", routed("Record", "none", "C", "r", 8888), ping, 30000);
        delete ping;
        // Given up: the read fails at once instead of handing out a reply with parts missing or
        // holding every part.
        const auto start = std::chrono::steady_clock::now();
        ZRQ_Message* part = nullptr;
        bool got = true;
        for (int i = 0; i < c.sent && got; ++i) {
            // The 30 seconds are there to tell the two outcomes apart: a read that waited for more
            // parts would break the 15 second bound, one that fails because the reply was given up
            // returns at once.
            got = client->getResponseByPartial(check, part, 30000);
            delete part;
        }
        EXPECT_FALSE(got) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
    }
}

namespace {

// Asynchronous requests from one dispatcher: what the outstanding map keeps for each kind of
// message, and that a request with a source to nobody still comes back as a 503 reply.
TEST_F(Transport, OnlyRequestsWithASourceAreKeptForTheirNoRespondersStatus) {
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    // The server takes "Stream/stop" and never answers it, as the platform takes a stop notice.
    std::atomic<int> taken{0};
    server->registerRPCHandler("Stream", "stop", ZRQ_Dispatcher::Handler([&](ZRQ_Message*) -> ZRQ_Message* {
                                   ++taken;
                                   return nullptr;
                               }),
                               ZRQ_Dispatcher::HandlerMode_NoReply, {});
    server->registerRPCHandler("Echo", "echo", ZRQ_Dispatcher::Handler([](ZRQ_Message* m) {
                                   return ZRQ_Message::buildResponse(m, 200, "");
                               }),
                               ZRQ_Dispatcher::HandlerMode_Reply, {});
    std::atomic<int> replies503{0}, repliesOther{0};
    client->registerRPCHandler("KELSDK", "stopResp", ZRQ_Dispatcher::Handler([&](ZRQ_Message* m) -> ZRQ_Message* {
                                   int c = 0;
                                   m->getMetaData("_sys_ErrorCode", c);
                                   // The conditional yields the counter itself, so the one
                                   // matching the code goes up. An entry that cannot be read
                                   // leaves c at 0 and counts as another reply, which the test
                                   // expects none of.
                                   ++(c == 503 ? replies503 : repliesOther);
                                   return nullptr;
                               }),
                               ZRQ_Dispatcher::HandlerMode_NoReply, {});
    struct Row {
        const char* name;
        unsigned destination;   // 8888 takes the request and never answers; 5151 is nobody
        const char* srcModule;  // "" with "": a notice, no answer awaited
        const char* srcMethod;
        size_t kept;            // outstanding requests once the broker has answered what it does
        int noResponders;       // requests turned into 503 replies
    };
    const int kPuts = 1000;
    // A request stays outstanding until something settles it. With no source, nothing is kept,
    // whether the message is taken or not. With a source and nobody there, 1000 puts give 1000
    // replies of 503, and these clear the entries. With a source and a silent receiver, neither an
    // answer nor a status comes, and 1000 stay.
    const Row rows[] = {
        {"notices to a dispatcher that takes them", 8888, "", "", 0, 0},
        {"notices to nobody", 5151, "", "", 0, 0},
        {"requests to nobody", 5151, "KELSDK", "stopResp", 0, kPuts},
        {"requests to a dispatcher that never answers", 8888, "KELSDK", "stopResp", kPuts, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same client runs through the rows, so the count is compared with what it was before
        // the row and not with zero.
        const size_t before = client->outstandingRequests();
        replies503 = 0;
        repliesOther = 0;
        taken = 0;
        for (int i = 0; i < kPuts; ++i)
            ASSERT_TRUE(client->putMsg("_sys_rpc", routed("Stream", "stop", row.srcModule, row.srcMethod, row.destination)));
        // Everything the broker answers for these puts comes before the answer of a request sent
        // after them on the same connection; the server has taken its share by then too.
        if (row.destination == 8888) {
            // The server's handlers run apart from each other, so the answer of Echo does not
            // prove that the last "stop" was handled; the counter is waited for separately.
            ASSERT_TRUE(waitFor([&] { return taken.load() == kPuts; }, 30000)) << taken.load();
        }
        ZRQ_Message* reply = nullptr;
        ASSERT_TRUE(client->sendMsg("_sys_rpc", routed("Echo", "echo", "C", "echoResp", 8888), reply, 10000));
        delete reply;
        ASSERT_TRUE(waitFor([&] { return replies503.load() == row.noResponders; }, 30000)) << replies503.load();
        EXPECT_EQ(0, repliesOther.load());
        EXPECT_EQ(before + row.kept, client->outstandingRequests());
        std::printf("%s: %d puts, %zu outstanding before, %zu after, %d replies 503\n", row.name, kPuts, before,
                    client->outstandingRequests(), replies503.load());
    }
}

TEST_F(Transport, OutstandingRequestsArePrunedByAgeNotByCount) {
    // A hundred requests the server never answers (far fewer than any count would prune at), then
    // one more every few ms for two and a half ages. Requests are pruned as later ones go out, a
    // pass at most every quarter of the age: after any send, a request is still kept if it went
    // out less than an age before that send, and gone if it went out more than an age and a
    // quarter before it. Each send's times are taken around the call, so both bounds hold however
    // slowly the sends go.
    auto server = connectDispatcher(p, 8888, "KEL");
    auto client = connectDispatcher(p);
    ASSERT_TRUE(server && client);
    server->registerRPCHandler("Stream", "start", ZRQ_Dispatcher::Handler([](ZRQ_Message*) -> ZRQ_Message* {
                                   return nullptr;
                               }),
                               ZRQ_Dispatcher::HandlerMode_NoReply, {});
    ZRQ_Dispatcher::Limits limits = client->getLimits();
    limits.outstandingAgeMs = 1000;
    client->setLimits(limits);
    typedef std::chrono::steady_clock Clock;
    const auto age = std::chrono::milliseconds(limits.outstandingAgeMs);
    // With an age of 1000 ms a pass may come up to 250 ms late, so 1250 ms is the longest a
    // request may be kept when later sends go out.
    const auto longest = age + age / 4;
    // When each request's send began and returned.
    std::vector<Clock::time_point> began, returned;
    began.reserve(4096);
    returned.reserve(4096);
    // Records the times on both sides of the put. The moment at which the dispatcher noted the
    // request lies somewhere between them, and check works with the end that is certain to be
    // right for each bound.
    auto send = [&] {
        began.push_back(Clock::now());
        const bool ok = client->putMsg("_sys_rpc", routed("Stream", "start", "KELSDK", "startResp", 8888));
        returned.push_back(Clock::now());
        return ok;
    };
    // The bounds after the latest send, and the outstanding count within them.
    size_t checks = 0, early = 0, late = 0;
    // The kept requests are taken to be the latest n sent, as pruning goes by age, so the oldest
    // of them has the index size minus n. The figure is just printed at the end.
    long long keptLongestMs = 0;
    auto check = [&] {
        const size_t n = client->outstandingRequests();
        const Clock::time_point lastBegan = began.back(), lastReturned = returned.back();
        size_t mustKeep = 0, mayKeep = 0;
        for (size_t i = 0; i < began.size(); ++i) {
            // Counts the requests that must still be there: even the longest possible age, from
            // the start of their send to the end of the latest, is below 1000 ms. The comparison
            // adds 1 or 0.
            mustKeep += lastReturned - began[i] < age;
            // Counts those that may be there, by the shortest possible age. A request sent from 0
            // to 3 ms, with a latest send from 1251 to 1255, is 1248 to 1255 ms old: it need not
            // be kept, but may be, so neither bound complains.
            mayKeep += lastBegan - returned[i] <= longest;
        }
        ++checks;
        // The counter goes up at every violation, but the message is added for the first one
        // alone, so that a broken prune does not fill the log with a line for each send. The
        // totals are checked at the end.
        if (n < mustKeep && early++ == 0)
            ADD_FAILURE() << n << " outstanding after " << began.size() << " sends, " << mustKeep
                          << " of them sent within the age: dropped before their age";
        if (n > mayKeep && late++ == 0)
            ADD_FAILURE() << n << " outstanding after " << began.size() << " sends, only " << mayKeep
                          << " of them sent within an age and a quarter: kept past the prune";
        // The oldest request still kept, against the latest send.
        if (n > 0 && n <= began.size())
            keptLongestMs = std::max<long long>(keptLongestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  lastBegan - returned[began.size() - n]).count());
    };
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(send());
    check();
    const auto batchSent = Clock::now();
    // waitFor serves as a paced loop: each poll sends one request and checks the count after it,
    // until 2500 ms have passed since the batch. The sends are necessary, because pruning happens
    // as requests go out and not on a timer.
    waitFor([&] {
        EXPECT_TRUE(send());
        check();
        return Clock::now() - batchSent >= age * 5 / 2;
    }, 60000);
    EXPECT_GE(Clock::now() - batchSent, age * 5 / 2) << "the sends stopped early";
    // The first hundred are gone.
    EXPECT_LE(client->outstandingRequests(), began.size() - 100);
    EXPECT_EQ(0u, early) << "checks that found requests dropped before their age";
    EXPECT_EQ(0u, late) << "checks that found requests kept past an age and a quarter";
    std::printf("unanswered requests kept for %u ms: %zu sends, %zu checks, %zu outstanding at the end; the oldest "
                "kept one had gone out %lld ms before a send\n",
                limits.outstandingAgeMs, began.size(), checks, client->outstandingRequests(), keptLongestMs);
}

}  // namespace
