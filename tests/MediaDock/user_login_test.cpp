// The user session against a real broker and the testbed's user manager module: logins by
// password and token, refusals, an unreachable broker, a platform that does not answer, the
// background re-login, logout and login again, synchronous commands with multi-part replies.

#include <atomic>

#include "Base/Log.h"
#include "DockPlatform.h"
#include "MessageProtoBufferUser.pb.h"
#include "Protocol/ProtoUtil.h"
#include "ZRQClient/ZRQClient.h"

using namespace docktest;
using ErrorInfo = MD::CmdResponse::ErrorInfo;
namespace P = Ostrel::Kel::Protocol;

// Tests start with makeUser for an offline user or loginUser for one that is logged in. A fatal
// failure inside such a helper ends just the helper, hence the check of user right after it.
class UserLogin : public DockPlatform {};

TEST_F(UserLogin, PasswordAndTokenLogins) {
    makeUser();
    ASSERT_TRUE(user);
    EXPECT_GE(user->ZRSPort(), 10000);
    EXPECT_EQ(user->loginStatus(), K::ZRQClient::Regist_Offline);
    EXPECT_EQ(user->getUserHandle(), 0u);

    // For a token login, who holds the token and secret goes unused. A wrong password (-502), an
    // unknown name (-503) and an unknown token (-505) have to stay distinguishable.
    struct Case {
        bool byToken;
        std::string who, secret;
        int code;
    } cases[] = {
        {false, "alice", "secret", 0},
        {false, "alice", "wrong", -502},
        {false, "mallory", "secret", -503},
        {true, "tok-alice", "", 0},
        {true, "tok-nobody", "", -505},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who + "/" + c.secret);
        // The third argument picks the overload: a number goes with a token, a string is the
        // password.
        ErrorInfo r = c.byToken ? user->login(MD::User::LoginMode_Once, c.who, 1, 3000)
                                : user->login(MD::User::LoginMode_Once, c.who, c.secret, 3000);
        EXPECT_EQ(r.signedCode(), c.code) << r.text;
        EXPECT_FALSE(r.text.empty());
        if (c.code == 0) {
            EXPECT_EQ(user->loginStatus(), K::ZRQClient::Regist_Online);
            EXPECT_NE(user->getUserHandle(), 0u);
            // Logging out here lets the next case start offline; a login while online would add a
            // logout of its own and upset the totals below.
            EXPECT_EQ(user->logout().code, 0u);
        } else {
            EXPECT_EQ(user->loginStatus(), K::ZRQClient::Regist_Offline);
        }
        EXPECT_EQ(user->loginStatus(), K::ZRQClient::Regist_Offline);
    }
    // Two of the five cases are accepted, so refused logins do not count, and a refused login
    // leaves nothing to log out.
    EXPECT_EQ(userManager->logins(), 2);
    EXPECT_EQ(userManager->logouts(), 2);
}

TEST_F(UserLogin, LogoutThenLoginReallyLogsInAgain) {
    loginUser();
    ASSERT_TRUE(user);
    // Kept for the comparison after the second login: a different handle shows that the platform
    // opened a new session and the old one was not reused.
    const unsigned first = user->getUserHandle();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(user->logout().code, 0u);
    EXPECT_EQ(user->getUserHandle(), 0u);
    // Logging out while offline sends nothing.
    EXPECT_EQ(user->logout().code, 0u);
    EXPECT_EQ(userManager->logouts(), 1);

    ErrorInfo r = user->login(MD::User::LoginMode_Once, "alice", "secret", 3000);
    ASSERT_EQ(r.code, 0u) << r.text;
    EXPECT_EQ(userManager->logins(), 2);
    EXPECT_NE(user->getUserHandle(), first);

    // A login while online logs out first.
    r = user->login(MD::User::LoginMode_Once, "alice", "secret", 3000);
    ASSERT_EQ(r.code, 0u) << r.text;
    // The count is loginUser's login plus the two made here. Of the two logouts, the first was
    // asked for and the second came from the login while online; the offline logout added none.
    EXPECT_EQ(userManager->logins(), 3);
    EXPECT_EQ(userManager->logouts(), 2);
}

TEST_F(UserLogin, PlatformNotAnsweringTimesOut) {
    makeUser();
    ASSERT_TRUE(user);
    // The module receives the login but stays silent, so the 300 ms limit must end the call with
    // -603. The bound of 5 s is wide to allow for a slow machine.
    kit.setDrop("NORIX_UserManager", "loginKel", true);
    const auto start = std::chrono::steady_clock::now();
    ErrorInfo r = user->login(MD::User::LoginMode_Once, "alice", "secret", 300);
    EXPECT_EQ(r.signedCode(), -603) << r.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(user->loginStatus(), K::ZRQClient::Regist_Offline);
}

TEST_F(UserLogin, UnreachableBrokerGivesNoClient) {
    // The broker goes before the manager connects, so init has no connection to build on. The user
    // object remains usable in that state: its calls return -702 at once instead of waiting.
    broker.stop();
    EXPECT_NE(connectManager().code, 0);
    MD::User u;
    ErrorInfo r = u.init(&manager, MD::User::AppInfo(), MD::User::StatusCallback(), 0,
                         Ostrel::Network::IOWorker::ThreadNum(1));
    EXPECT_EQ(r.signedCode(), -702);
    EXPECT_EQ(u.login(MD::User::LoginMode_Once, "alice", "secret", 300).signedCode(), -702);
    EXPECT_EQ(u.logout().signedCode(), -702);
    P::LogoutKelRequest req;
    req.set_userid(1);
    MD::CmdResponse response;
    EXPECT_EQ(static_cast<int>(u.sendCommand("NORIX_UserManager", "logoutKel", &req, response, 300, 0, 8888)), -702);
    // putCommand returns a serial number and has no room for an error code, so 0 stands for "not
    // sent".
    EXPECT_EQ(u.putCommand(K::MessageFilterMeta("NORIX_UserManager", "logoutKel"), &req, 0, 8888), 0u);
}

TEST_F(UserLogin, RetryModeLogsInOnceThePlatformAnswers) {
    std::mutex m;
    std::vector<std::pair<int, int>> reports;
    makeUser(MD::User::StatusCallback([&](K::ZRQClient::RegistStatus s, int v) {
        // Reports may arrive on a thread other than the test's, so the list is touched under the
        // mutex here and in the search below.
        std::lock_guard<std::mutex> lk(m);
        reports.push_back(std::make_pair(static_cast<int>(s), v));
    }));
    ASSERT_TRUE(user);
    // Dropped requests still count in requestsReceived, which lets the test follow attempts that
    // get no answer.
    kit.setDrop("NORIX_UserManager", "loginKel", true);
    ErrorInfo r = user->login(MD::User::LoginMode_Retry, "alice", "secret", 200);
    // Retry mode does not hold the caller: the first attempt's failure is returned, and further
    // attempts run in the background.
    EXPECT_EQ(r.signedCode(), -603);
    // The background attempts keep failing while the module is silent...
    ASSERT_TRUE(waitUntil([&] { return kit.requestsReceived("NORIX_UserManager", "loginKel") >= 3; }, 5000));
    EXPECT_EQ(user->loginStatus(), K::ZRQClient::Regist_Offline);
    // ...and the first one after it answers again succeeds and is reported as (0, 0).
    kit.setDrop("NORIX_UserManager", "loginKel", false);
    ASSERT_TRUE(waitUntil([&] { return user->loginStatus() == K::ZRQClient::Regist_Online; }, 5000));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lk(m);
        // Failed attempts may have been reported earlier, so the whole list is searched. The
        // status can also turn online before its report arrives, hence a wait separate from the
        // one above.
        for (auto& p : reports)
            if (p == std::make_pair(0, 0)) return true;
        return false;
    }));
    EXPECT_NE(user->getUserHandle(), 0u);
    // The timer stopped at the success: no further attempts.
    const int attempts = kit.requestsReceived("NORIX_UserManager", "loginKel");
    // The absence of an attempt gives nothing to wait for, so a fixed pause has to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(kit.requestsReceived("NORIX_UserManager", "loginKel"), attempts);
}

namespace {
// The re-login timer's clock in the test below: the test sets it; every reading is counted,
// so the test can wait for timer ticks instead of sleeping.
std::atomic<uint64_t> g_reloginClock{0};
// Both values are atomic because the timer reads the clock on its own thread while the test sets
// it.
std::atomic<int> g_reloginClockReads{0};
uint64_t reloginClock() {
    ++g_reloginClockReads;
    return g_reloginClock.load();
}
}  // namespace

// The attempt count includes the login call itself: 1 is that call, 2 the first background
// attempt, 3 the one after the spacing. While the clock stands still, ticks go on but the age of
// the last attempt does not grow.
TEST_F(UserLogin, RetryWaitsItsSpacingAlsoWhenTheClockMovesBack) {
    g_reloginClock = 100000;
    MD::MediaDockTimings t = MD::getMediaDockTimings();
    t.clockMs = &reloginClock;
    // The spacing is read from the timings in force, so the limits below follow if the setting
    // changes.
    const unsigned spacing = t.reloginSpacingMs;
    // Set before the user is made, so that its timer works with the test's clock from the start.
    MD::setMediaDockTimingsForTests(t);
    makeUser();
    ASSERT_TRUE(user);
    kit.setDrop("NORIX_UserManager", "loginKel", true);
    const auto attempts = [&] { return kit.requestsReceived("NORIX_UserManager", "loginKel"); };
    EXPECT_EQ(user->login(MD::User::LoginMode_Retry, "alice", "secret", 200).signedCode(), -603);
    // The first background attempt goes out at once (none was made before): it is at 100000.
    ASSERT_TRUE(waitUntil([&] { return attempts() >= 2; }, 5000));
    // Waits for n more clock readings. Asking for more than one matters: a tick may have read the
    // old time just before the test changed it, and only a later one shows the effect of the new
    // time.
    const auto ticksPass = [&](int n) {
        const int reads = g_reloginClockReads;
        return waitUntil([&] { return g_reloginClockReads >= reads + n; }, 10000);
    };
    ASSERT_TRUE(ticksPass(2));
    EXPECT_EQ(attempts(), 2);
    // The clock goes back a second: the last attempt lies in the future, which is age 0, not
    // an age that wraps to "long ago" and fires at every tick.
    g_reloginClock = 99000;
    ASSERT_TRUE(ticksPass(5));
    EXPECT_EQ(attempts(), 2);
    // Forward to just short of the spacing after the last attempt: still nothing.
    g_reloginClock = 100000 + spacing - 1;
    ASSERT_TRUE(ticksPass(5));
    EXPECT_EQ(attempts(), 2);
    // Once the spacing has passed, the next attempt goes out, and only one.
    g_reloginClock = 100000 + spacing;
    EXPECT_TRUE(waitUntil([&] { return attempts() >= 3; }, 5000));
    ASSERT_TRUE(ticksPass(5));
    // The third attempt was made at the time the clock still shows, so its age is 0 and a fourth
    // is not due.
    EXPECT_EQ(attempts(), 3);
}

TEST_F(UserLogin, OnceModeStartsNoRetry) {
    makeUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->login(MD::User::LoginMode_Once, "alice", "wrong", 1000).signedCode(), -502);
    // Gives a retry timer, if one had been started, time to send a second request. The single
    // request counted is the refused login.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(kit.requestsReceived("NORIX_UserManager", "loginKel"), 1);
}

TEST_F(UserLogin, PasswordsAndTokensNeverReachTheLog) {
    std::mutex m;
    std::string logged;
    Ostrel::Base::LogPrinter printer([&](Ostrel::Base::LOG_Level, const char* text) {
        std::lock_guard<std::mutex> lk(m);
        // Appending a null pointer to a string is undefined, hence the check.
        logged += text ? text : "";
    });
    Ostrel::Base::setlogprinter(printer);
    const int level = Ostrel::Base::getloglevel();
    Ostrel::Base::setloglevel(6);
    makeUser();
    // A plain if instead of ASSERT_TRUE: returning early would leave the printer registered with
    // references to locals that are gone, and the log level changed.
    if (user) {
        user->login(MD::User::LoginMode_Once, "alice", "secret", 2000);
        user->logout();
        user->login(MD::User::LoginMode_Once, "tok-alice", 1, 2000);
        // This password is refused, so the log lines of a failed login are searched as well as
        // those of accepted ones.
        user->login(MD::User::LoginMode_Once, "alice", "Wrong-Pass-Word", 2000);
    }
    Ostrel::Base::setloglevel(level);
    // The printer must be removed before m and logged go out of scope, since its callback refers
    // to both.
    Ostrel::Base::removelogprinter(printer);
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(logged.find("secret"), std::string::npos);
    EXPECT_EQ(logged.find("tok-alice"), std::string::npos);
    EXPECT_EQ(logged.find("Wrong-Pass-Word"), std::string::npos);
}

TEST_F(UserLogin, DecoderQueryAnswersFromTheWorld) {
    loginUser();
    ASSERT_TRUE(user);
    P::QueryDecoderInfoResponse all, h264, none;
    ASSERT_EQ(user->queryDecoderInfo(0, all).code, 0u);
    ASSERT_EQ(user->queryDecoderInfo(1, h264).code, 0u);
    // A codec that no decoder handles is still a successful query, with an empty list; codec 0
    // asks for all decoders.
    ASSERT_EQ(user->queryDecoderInfo(99, none).code, 0u);
    // Fatal, because infos(0) below needs an entry to read.
    ASSERT_EQ(all.infos_size(), 1);
    EXPECT_EQ(all.infos(0).decodetype(), "FFmpeg");
    EXPECT_EQ(h264.infos_size(), 1);
    EXPECT_EQ(none.infos_size(), 0);
    EXPECT_EQ(userManager->decoderQueryCodecs(), (std::vector<uint32_t>{0, 1, 99}));
}

// Synchronous commands.
class UserCommand : public DockPlatform {
protected:
    // Replies differ just in their id, which is how the tests tell one part from another.
    static std::string decoderReply(unsigned id) {
        P::QueryDecoderInfoResponse r;
        auto* i = r.add_infos();
        i->set_id(id);
        i->set_name("n");
        i->set_decodetype("t");
        i->set_decodeversion("v");
        i->set_version("v");
        i->set_sha1("");
        i->set_enable(true);
        i->set_path("p");
        return Ostrel::Kel::Protocol::serializeMessage(r);
    }
    // The module answers in `parts` parts; the last is marked last only when withLast.
    void answerInParts(int parts, bool withLast) {
        // The handler runs after answerInParts has returned, so the counts are captured by value.
        // With parts = 3 and withLast it sends ids 100, 101 and 102, and marks 102 as last; with
        // parts = 1 and no withLast, id 100 arrives and the reply stays open.
        kit.handle("NORIX_UserManager", "queryDecoderInfo", [this, parts, withLast](const Ostrel::ZRQ::ZRQ_Message& req) {
            // Made once from the request and shared by the parts, so that they belong to the same
            // reply.
            Ostrel::ZRQ::ZRQ_PartialResponse partial(&req);
            for (int i = 0; i < parts; ++i) {
                auto* r = new P::PROTO_RESPONSE();
                r->result = true;
                r->response = decoderReply(100 + i);
                kit.dispatcher()->putMsg(std::string(), K::ZRQClient::buildPartinalResponseMsg(
                                                            r, withLast && i == parts - 1, partial, {}));
            }
            // The parts have been queued by now, so no message is handed back. The cast gives the
            // lambda a message pointer as its return type.
            return static_cast<Ostrel::ZRQ::ZRQ_Message*>(nullptr);
        });
    }
    // Error codes come back as unsigned numbers, so callers expecting a negative one cast to int:
    // -603 arrives as 4294966693.
    unsigned send(MD::CmdResponse& response, unsigned timeoutMs = 2000) {
        P::QueryDecoderInfoRequest req;
        req.set_userid(user->getUserHandle());
        req.set_codeid(0);
        return user->sendCommand("NORIX_UserManager", "queryDecoderInfo", &req, response, timeoutMs, 0, 8888);
    }
};

TEST_F(UserCommand, MultiPartReplyIsReadPartByPart) {
    loginUser();
    ASSERT_TRUE(user);
    answerInParts(3, true);
    P::QueryDecoderInfoResponse reply;
    MD::CmdResponse response(&reply, true);
    ASSERT_EQ(send(response), 0u) << response.errorInfo().text;
    // The first part is in reply as soon as send returns. Later parts are read into the same
    // object, so an id has to be taken before the next one is fetched.
    std::vector<unsigned> ids{reply.infos(0).id()};
    while (!response.complete()) {
        ErrorInfo next = response.nextPartialResponse();
        ASSERT_EQ(next.code, 0u) << next.text;
        ids.push_back(reply.infos(0).id());
        // Ends the loop if complete() should fail to turn true after the third part.
        ASSERT_LE(ids.size(), 3u);
    }
    EXPECT_EQ(ids, (std::vector<unsigned>{100, 101, 102}));
}

TEST_F(UserCommand, APartThatNeverComesTimesOut) {
    loginUser();
    ASSERT_TRUE(user);
    answerInParts(1, false);
    P::QueryDecoderInfoResponse reply;
    MD::CmdResponse response(&reply, true);
    // Limits the wait for follow-up parts; the first part falls under the 2000 ms that send passes
    // by default.
    response.setPartialTimeout(300);
    ASSERT_EQ(send(response), 0u) << response.errorInfo().text;
    EXPECT_FALSE(response.complete());
    EXPECT_EQ(response.nextPartialResponse().signedCode(), -603);
}

TEST_F(UserCommand, RefusalsTimeoutsAndNullRequests) {
    loginUser();
    ASSERT_TRUE(user);
    MD::CmdResponse refused;
    kit.setRefuse("NORIX_UserManager", "queryDecoderInfo", -301, "no such thing");
    // The module's own code and text must come through unchanged, whereas the texts for silence
    // further down are supplied on the client's side.
    EXPECT_EQ(static_cast<int>(send(refused)), -301);
    EXPECT_EQ(refused.errorInfo().text, "no such thing");
    kit.clearFaults();

    kit.setDrop("NORIX_UserManager", "queryDecoderInfo", true);
    MD::CmdResponse silent;
    EXPECT_EQ(static_cast<int>(send(silent, 300)), -603);
    EXPECT_EQ(silent.errorInfo().text, "未接收到回复包，通讯超时");

    MD::CmdResponse null;
    // A missing request is turned down with -103, a code of its own, and not reported as a
    // timeout; putCommand again answers 0.
    EXPECT_EQ(static_cast<int>(user->sendCommand("NORIX_UserManager", "x", nullptr, null, 300, 0, 8888)), -103);
    EXPECT_EQ(user->putCommand(K::MessageFilterMeta("NORIX_UserManager", "x"), nullptr, 0, 8888), 0u);
}

TEST_F(UserCommand, PutCommandReturnsTheSerialNumber) {
    loginUser();
    ASSERT_TRUE(user);
    P::LogoutKelRequest req;
    req.set_userid(1);
    const unsigned a = user->putCommand(K::MessageFilterMeta("NORIX_UserManager", "logoutKel", "KELSDK", "x"), &req, 0, 8888);
    const unsigned b = user->putCommand(K::MessageFilterMeta("NORIX_UserManager", "logoutKel", "KELSDK", "x"), &req, 0, 8888);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    // putCommand does not wait for delivery, so the module's count is polled. Reaching 2 shows
    // that both commands arrived and were not merged, although their contents are the same.
    EXPECT_TRUE(waitUntil([&] { return userManager->logouts() == 2; }));
}
