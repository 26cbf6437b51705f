// Logins end to end: the broker lookup at the web server (its request, its failures and the
// replies it reads), shared broker connections, the platform's refusals, logout, and a slow
// broker connection that holds up no other user.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <thread>

#include "BrokerLookup.h"
#include "MessageProtoBufferUser.pb.h"
#include "Protocol/ProtoUtil.h"
#include "SdkPlatform.h"
#include "ZRQClient/ZRQClientManager.h"

namespace {

using namespace sdktest;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A loopback port that accepts TCP connections (the kernel completes them) and never says a word.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class SdkLogin : public SdkPlatform {};

TEST_F(SdkLogin, LoginGivesAHandleAndLogoutEndsItWithoutTellingThePlatform) {
    const uint32_t handle = login();
    ASSERT_NE(handle, 0u);
    EXPECT_LT(handle, 0x80000000u);
    EXPECT_EQ(lastError(), std::make_pair(0, std::string("成功")));
    int online = -1;
    EXPECT_EQ(NORIX_SDK_GetDvsState(handle, 12, 1001, &online), 0) << lastError().second;
    EXPECT_EQ(online, 1);

    // The lookup's request: the Host line without the port, our agent, no compressed reply.
    const auto headers = web.lastHeaders();
    ASSERT_EQ(headers.count("Host"), 1u);
    EXPECT_EQ(headers.find("Host")->second, "127.0.0.1");
    EXPECT_EQ(headers.find("User-Agent")->second, "NORIX SDK");
    EXPECT_EQ(headers.count("Accept-Encoding"), 0u);
    EXPECT_EQ(headers.find("DNT")->second, "1");

    const uint32_t second = login();
    EXPECT_GT(second, handle);  // handles are never reused
    EXPECT_EQ(NORIX_SDK_Logout(handle), 0);
    EXPECT_EQ(NORIX_SDK_Logout(handle), -101);
    EXPECT_EQ(lastError(), std::make_pair(-101, std::string("用户句柄无效")));
    EXPECT_EQ(NORIX_SDK_GetDvsState(handle, 12, 1001, &online), -101);
    EXPECT_EQ(NORIX_SDK_GetDvsState(second, 12, 1001, &online), 0);
    EXPECT_EQ(NORIX_SDK_Logout(second), 0);
    EXPECT_EQ(userManager->logouts(), 0);  // no logout message
    EXPECT_EQ(userManager->logins(), 2);
}

TEST_F(SdkLogin, TheApplicationFieldsReachThePlatformEachInItsPlace) {
    NORIX_SDK_LoginInfo info;
    std::memset(&info, 0, sizeof(info));
    std::strcpy(info.appUserName, "operator 7");
    std::strcpy(info.organization, "东区 control room");
    std::strcpy(info.appType, "viewer/2.1");
    std::strcpy(info.appAuthKey, "k-1234");
    // Time-outs far beyond an hour are waited as given; the longest one must not overflow.
    for (int timeout : {3601, INT_MAX}) {
        SCOPED_TRACE(timeout);
        uint32_t h = 0;
        ASSERT_EQ(NORIX_SDK_Login(&h, "127.0.0.1", web.port(), "alice", "secret", &info, timeout), 0) << lastError().second;
        Ostrel::Kel::Protocol::LoginKelRequest sent;
        ASSERT_TRUE(Ostrel::Kel::Protocol::parseMessage(&sent, userManager->lastLoginRequest()));
        EXPECT_EQ(sent.appusername(), "operator 7");
        EXPECT_EQ(sent.organization(), "东区 control room");
        EXPECT_EQ(sent.apptype(), "viewer/2.1");
        EXPECT_EQ(sent.appidentify(), "viewer/2.1");
        EXPECT_EQ(sent.appauthkey(), "k-1234");
        EXPECT_EQ(sent.username(), "alice");
        EXPECT_EQ(NORIX_SDK_Logout(h), 0);
    }
}

TEST_F(SdkLogin, LookupGoesStraightToTheWebServerWhateverProxyTheEnvironmentNames) {
    const testbed::BogusProxyEnvironment proxy;
    const uint32_t handle = login();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(web.totalRequests(), 1u);
    EXPECT_EQ(NORIX_SDK_Logout(handle), 0);
}

TEST_F(SdkLogin, TwoWebServersNamingOneBrokerShareOneConnection) {
    testbed::WebServer other;
    ASSERT_TRUE(other.start());
    other.setBroker("127.0.0.1", broker.port());
    const int hellos = system.helloCount();
    const uint32_t a = login("alice", "secret");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(system.helloCount(), hellos + 1);  // one new broker connection
    const uint32_t b = login("bob", "pw-bob", &other);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(system.helloCount(), hellos + 1);  // shared

    int online = 0;
    EXPECT_EQ(NORIX_SDK_Logout(a), 0);
    EXPECT_EQ(NORIX_SDK_GetDvsState(b, 12, 1001, &online), 0) << lastError().second;  // kept
    EXPECT_EQ(NORIX_SDK_Logout(b), 0);
    // The last user closed it: the next login opens a new one.
    const uint32_t c = login("alice", "secret", &other);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(system.helloCount(), hellos + 2);
    EXPECT_EQ(NORIX_SDK_GetDvsState(c, 12, 1001, &online), 0) << lastError().second;
}

TEST_F(SdkLogin, TokenLoginAndPlatformRefusals) {
    uint32_t handle = 0;
    ASSERT_EQ(NORIX_SDK_LoginByToken(&handle, "127.0.0.1", web.port(), "tok-alice", 1, 10), 0) << lastError().second;
    int online = 0;
    EXPECT_EQ(NORIX_SDK_GetDvsState(handle, 12, 1001, &online), 0);

    NORIX_SDK_LoginInfo info{};
    struct Row {
        const char* name;
        std::function<int(uint32_t*)> call;
        int code;
        const char* text;
    } rows[] = {
        {"wrong password", [&](uint32_t* h) { return NORIX_SDK_Login(h, "127.0.0.1", web.port(), "alice", "nope", &info, 10); }, -502, "密码错误"},
        {"unknown user", [&](uint32_t* h) { return NORIX_SDK_Login(h, "127.0.0.1", web.port(), "mallory", "x", &info, 10); }, -503, "用户名错误"},
        {"null name and password", [&](uint32_t* h) { return NORIX_SDK_Login(h, "127.0.0.1", web.port(), nullptr, nullptr, &info, 10); }, -503, "用户名错误"},
        {"unknown token", [&](uint32_t* h) { return NORIX_SDK_LoginByToken(h, "127.0.0.1", web.port(), "forged", 0, 10); }, -505, "用户名或密码错误"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint32_t h = 0xDEAD;
        EXPECT_EQ(row.call(&h), row.code);
        EXPECT_EQ(lastError(), std::make_pair(row.code, std::string(row.text)));
        EXPECT_EQ(h, 0xDEADu);  // written on success only
    }
    // The refused logins left the shared connection to the logged-in user.
    EXPECT_EQ(NORIX_SDK_GetDvsState(handle, 12, 1001, &online), 0) << lastError().second;
}

TEST_F(SdkLogin, LookupFailuresGiveNetworkError) {
    const std::string path = testbed::WebServer::kGeneralInfoPath;
    const std::string padding(70 * 1024, ' ');
    struct Row {
        const char* name;
        std::string body;
        testbed::WebServer::Faults faults;
        int timeout;
    } rows[] = {
        {"no element", "<html><body>maintenance</body></html>", {}, 10},
        {"port out of range", testbed::WebServer::generalInfoXml("127.0.0.1", "70000"), {}, 10},
        {"port 0", testbed::WebServer::generalInfoXml("127.0.0.1", "0"), {}, 10},
        {"port not a number", testbed::WebServer::generalInfoXml("127.0.0.1", "42x"), {}, 10},
        {"no address", testbed::WebServer::generalInfoXml("  ", "4222"), {}, 10},
        {"address that is no host", testbed::WebServer::generalInfoXml("a/b@c", "4222"), {}, 10},
        {"element cut off", testbed::WebServer::generalInfoXml("127.0.0.1", "4222").substr(0, 120), {}, 10},
        {"body over 64 KiB", padding + testbed::WebServer::generalInfoXml("127.0.0.1", "4222"), {}, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        web.setContent(path, row.body, "application/xml");
        uint32_t h = 0xDEAD;
        NORIX_SDK_LoginInfo info{};
        const auto start = Clock::now();
        EXPECT_EQ(NORIX_SDK_Login(&h, "127.0.0.1", web.port(), "alice", "secret", &info, row.timeout), -601);
        EXPECT_LT(msSince(start), 8000);  // at once, not at the time-out
        EXPECT_EQ(lastError(), std::make_pair(-601, std::string("网络错误")));
        EXPECT_EQ(h, 0xDEADu);
    }
    EXPECT_EQ(userManager->logins(), 0);

    // A time-out of 0 fails before asking.
    const unsigned asked = web.totalRequests();
    uint32_t h = 0;
    NORIX_SDK_LoginInfo info{};
    EXPECT_EQ(NORIX_SDK_Login(&h, "127.0.0.1", web.port(), "alice", "secret", &info, 0), -601);
    EXPECT_EQ(web.totalRequests(), asked);
}

TEST_F(SdkLogin, SplitChunkedAndSizedRepliesAreReadWhole) {
    // The address text is trimmed.
    web.setContent(testbed::WebServer::kGeneralInfoPath,
                   testbed::WebServer::generalInfoXml(" 127.0.0.1\r\n", std::to_string(broker.port())), "text/xml");
    testbed::WebServer::Faults split;
    split.splitBytes = 7;
    split.splitDelayMs = 1;
    split.times = 1;
    web.setFaults(split);
    EXPECT_NE(login(), 0u);
    testbed::WebServer::Faults sized;
    sized.chunked = false;
    sized.times = 1;
    web.setFaults(sized);
    EXPECT_NE(login(), 0u);
}

TEST_F(SdkLogin, ASilentWebServerFailsAtTheTimeOut) {
    testbed::WebServer::Faults silent;
    silent.delayMs = 60000;  // ended by the server's stop
    web.setFaults(silent);
    uint32_t h = 0;
    NORIX_SDK_LoginInfo info{};
    const auto start = Clock::now();
    EXPECT_EQ(NORIX_SDK_Login(&h, "127.0.0.1", web.port(), "alice", "secret", &info, 1), -601);
    EXPECT_GE(msSince(start), 900);
    EXPECT_EQ(lastError().first, -601);
}

// Runs `body` on a thread with a stack of `bytes` and waits for it.
void onSmallStack(size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, bytes));
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&body)));
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// A login at the web server on `port` (time-out 1 s) on a thread with a stack of `bytes`: its
// result, how long it took and the last error of that thread.
struct LoginOutcome {
    int rc = 0;
    long long took = 0;
    std::pair<int, std::string> error;
};
LoginOutcome loginOnSmallStack(size_t bytes, int port) {
    LoginOutcome out;
    onSmallStack(bytes, [&] {
        uint32_t h = 0xDEAD;
        NORIX_SDK_LoginInfo info{};
        const auto start = Clock::now();
        out.rc = NORIX_SDK_Login(&h, "127.0.0.1", port, "alice", "secret", &info, 1);
        out.took = msSince(start);
        out.error = lastError();
    });
    return out;
}

TEST_F(SdkLogin, DeeplyNestedLookupReplyIsRefusedAtOnceOnASmallStack) {
    // 21,800 nested elements fit in the 64 KiB body; reading them element by element needs a
    // stack frame per level and seconds of work. A login on a 256 KiB stack refuses the reply.
    web.setNestedGeneralInfo(21800);
    const LoginOutcome nested = loginOnSmallStack(256 * 1024, web.port());
    EXPECT_EQ(nested.rc, -601);
    EXPECT_LT(nested.took, 1500);
    EXPECT_EQ(web.totalRequests(), 1u);
    EXPECT_EQ(userManager->logins(), 0);

    uint32_t h = 0;
    NORIX_SDK_LoginInfo info{};
    // One level more than the bound, around a usable reply: refused as well.
    std::string deep = "<OperationResultOfGeneralInfo><Result><ZRQNetAddress>127.0.0.1</ZRQNetAddress><ZRQPort>" +
                       std::to_string(broker.port()) + "</ZRQPort>";
    std::string tail;
    for (int i = 0; i < 15; ++i) {  // depth 17
        deep += "<x a=\"/>\">";
        tail = "</x>" + tail;
    }
    web.setContent(testbed::WebServer::kGeneralInfoPath, deep + tail + "</Result></OperationResultOfGeneralInfo>",
                   "application/xml");
    EXPECT_EQ(NORIX_SDK_Login(&h, "127.0.0.1", web.port(), "alice", "secret", &info, 5), -601);
    // The same usable reply with 14 extra levels (depth 16) logs in.
    deep = "<OperationResultOfGeneralInfo><Result><ZRQNetAddress>127.0.0.1</ZRQNetAddress><ZRQPort>" +
           std::to_string(broker.port()) + "</ZRQPort><!-- <c><c><c> --><e/>";
    tail.clear();
    for (int i = 0; i < 14; ++i) {
        deep += "<x a=\"/>\">";
        tail = "</x>" + tail;
    }
    web.setContent(testbed::WebServer::kGeneralInfoPath, deep + tail + "</Result></OperationResultOfGeneralInfo>",
                   "application/xml");
    EXPECT_NE(login(), 0u);
}

// Replies whose nesting hides behind a declaration or a processing instruction that runs to a
// quote at the end: the elements inside still nest once per "<a>", 21,000 deep. A login on a
// thread with the stack of a login thread (1 MiB) refuses each at once.
TEST_F(SdkLogin, NestingHiddenInsideAMarkupDeclarationIsRefusedOnALoginThreadsStack) {
    for (const char* opening : {"<!x \"", "<?x \"", "<!DOCTYPE x \""}) {
        SCOPED_TRACE(opening);
        std::string body = std::string("<OperationResultOfGeneralInfo>") + opening + ">";
        for (int i = 0; i < 21000; ++i) body += "<a>";
        body += "\">";
        ASSERT_LE(body.size(), size_t(64 * 1024));
        web.setContent(testbed::WebServer::kGeneralInfoPath, body, "application/xml");
        const unsigned asked = web.totalRequests();
        const LoginOutcome hidden = loginOnSmallStack(1024 * 1024, web.port());
        EXPECT_EQ(hidden.rc, -601);
        EXPECT_EQ(hidden.error, std::make_pair(-601, std::string("网络错误")));
        EXPECT_LT(hidden.took, 1500);
        EXPECT_EQ(web.totalRequests(), asked + 1);
    }
    EXPECT_EQ(userManager->logins(), 0);
}

// The reader stops when the lookup's time-out ends, also with a whole reply in hand.
TEST(BrokerReply, IsReadOnlyBeforeTheDeadline) {
    const std::string body = testbed::WebServer::generalInfoXml("10.0.0.5", "5672");
    std::string address = "untouched";
    EXPECT_EQ(Ostrel::NorixSdk::parseBrokerReply(body, address, Clock::now() - std::chrono::milliseconds(1)), -601);
    EXPECT_EQ(address, "untouched");
    EXPECT_EQ(Ostrel::NorixSdk::parseBrokerReply(body, address, Clock::now() + std::chrono::seconds(10)), 0);
    EXPECT_EQ(address, Ostrel::ZRQ::ZRQ_Addr("tcp", "10.0.0.5", 5672).toString());
}

// The time-out holds for each step in turn: a web server that answers just inside it leaves the
// platform login a whole time-out of its own.
TEST_F(SdkLogin, EachStepOfTheLoginWaitsUpToTheTimeOut) {
    struct Row {
        const char* name;
        int loginDelayMs;
        bool loggedIn;
        long long atLeastMs, belowMs;
    } rows[] = {
        // 1.5 s at the web server, then 1 s at the platform: 2.5 s in all for a 2 s time-out.
        {"platform answers inside its own time-out", 1000, true, 2400, 20000},
        // The platform answers after 4 s: the login ends 2 s after the lookup, not at 5.5 s.
        {"platform answers after its time-out", 4000, false, 3400, 5000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testbed::WebServer::Faults slow;
        slow.delayMs = 1500;
        slow.times = 1;
        web.setFaults(slow);
        kit.setDelay(testbed::UserManager::kModule, "loginKel", row.loginDelayMs);
        uint32_t h = 0xDEAD;
        NORIX_SDK_LoginInfo info{};
        const auto start = Clock::now();
        const int rc = NORIX_SDK_Login(&h, "127.0.0.1", web.port(), "alice", "secret", &info, 2);
        const long long took = msSince(start);
        kit.clearFaults();
        EXPECT_EQ(rc == 0, row.loggedIn) << rc << " " << lastError().second;
        EXPECT_GE(took, row.atLeastMs);
        EXPECT_LT(took, row.belowMs);
        if (rc == 0) EXPECT_EQ(NORIX_SDK_Logout(h), 0);
        else EXPECT_EQ(h, 0xDEADu);
    }
}

TEST_F(SdkLogin, AnUnreachableBrokerGivesTheConnectionsError) {
    // What the message-queue client itself reports for that broker.
    const testbed::RefusingLoopbackPort refusing;
    const int deadPort = refusing.port();
    ASSERT_NE(deadPort, 0);
    const std::string queueFile = tempPath("zrq_queue.xml");
    std::ofstream(queueFile) << testbed::queueFileXml({{"_sys_rpc", "norix-rpc"}}, {});
    Ostrel::Kel::Public::KELError expected;
    {
        Ostrel::Kel::Public::ZRQClientManager m;
        expected = m.initialize(Ostrel::Kel::Public::Client_Type_Client,
                                Ostrel::ZRQ::ZRQ_Addr("tcp", "127.0.0.1", static_cast<unsigned short>(deadPort)),
                                Ostrel::Kel::Public::ZRQClientManager::StatusCallback(), 0,
                                Ostrel::ZRQ::ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), queueFile,
                                0);
        m.unInitialize();
    }
    ASSERT_NE(expected.code, 0);
    web.setBroker("127.0.0.1", deadPort);
    uint32_t h = 0xDEAD;
    NORIX_SDK_LoginInfo info{};
    EXPECT_EQ(NORIX_SDK_Login(&h, "127.0.0.1", web.port(), "alice", "secret", &info, 10), expected.code);
    EXPECT_EQ(lastError(), std::make_pair(expected.code, expected.text));
    EXPECT_EQ(h, 0xDEADu);
}

TEST_F(SdkLogin, ASlowBrokerConnectionHoldsUpNoOtherUser) {
    const uint32_t handle = login();
    ASSERT_NE(handle, 0u);
    // A second web server names a broker that accepts and never answers: its login waits for
    // the connect time-out (3 s here) outside the user table's lock.
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    testbed::WebServer slow;
    ASSERT_TRUE(slow.start());
    slow.setBroker("127.0.0.1", silent.port());
    std::atomic<bool> done{false};
    std::atomic<int> slowResult{0};
    std::thread pending([&] {
        uint32_t h = 0;
        NORIX_SDK_LoginInfo info{};
        slowResult = NORIX_SDK_Login(&h, "127.0.0.1", slow.port(), "bob", "pw-bob", &info, 10);
        done = true;
    });
    ASSERT_TRUE(slow.waitForRequests(1, 10000));
    int requests = 0;
    while (!done && requests < 20) {
        int online = 0;
        const auto start = Clock::now();
        EXPECT_EQ(NORIX_SDK_GetDvsState(handle, 12, 1001, &online), 0);
        EXPECT_LT(msSince(start), 2000);
        ++requests;
    }
    pending.join();
    EXPECT_NE(slowResult.load(), 0);
    EXPECT_GT(requests, 0);
}

}  // namespace
