// The DVS state registry on its own: sessions shared only by identical logins, secrets kept
// as keyed hashes, owners and listeners by message target, the filter as the memory of the
// last state, reports posted to the listening target and dropped for a destroyed one, and the
// SDK handlers registered and removed with the sessions.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "COM/Apartment.h"
#include "ControlFrame/ControlLibraries.h"
#include "DvsStatusRegistry.h"

namespace {

using namespace Ostrel::Controls;
using namespace Ostrel::COM;

std::map<uint32_t, DvsStatusHandler> g_handlers;

int recordHandler(uint32_t session, DvsStatusHandler handler, void*) {
    g_handlers[session] = handler;
    return 0;
}

SessionLogin passwordLogin(const char* account, const char* user, const char* password) {
    SessionLogin l;
    l.server = "127.0.0.1";
    l.port = 8080;
    l.account = account;
    l.userName = user;
    l.password = password;
    return l;
}

SessionLogin tokenLogin(const char* token, int mode) {
    SessionLogin l;
    l.server = "127.0.0.1";
    l.port = 8080;
    l.token = token;
    l.tokenMode = mode;
    l.byToken = true;
    return l;
}

TEST(Registry, RepeatedLoginSharesOnlyWithIdenticalData) {
    g_handlers.clear();
    DvsStatusRegistry r(&recordHandler);
    r.addSession(passwordLogin("alice", "app", "secret"), 11, 1);
    r.addSession(tokenLogin("tok", 1), 12, 1);
    EXPECT_EQ(g_handlers.size(), 2u);
    EXPECT_TRUE(g_handlers[11] != nullptr);

    struct Case {
        const char* what;
        SessionLogin login;
        uint32_t expected;
    };
    SessionLogin otherPort = passwordLogin("alice", "app", "secret");
    otherPort.port = 8081;
    const Case cases[] = {
        {"same data", passwordLogin("alice", "app", "secret"), 11},
        {"another account", passwordLogin("bob", "app", "secret"), 0},
        {"another password", passwordLogin("alice", "app", "secret2"), 0},
        {"another application user", passwordLogin("alice", "app2", "secret"), 0},
        {"another port", otherPort, 0},
        {"same token and mode", tokenLogin("tok", 1), 12},
        {"same token, other mode", tokenLogin("tok", 2), 0},
        {"other token", tokenLogin("tok2", 1), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(r.findSession(c.login, 2), c.expected) << c.what;
    EXPECT_EQ(r.ownersOf(11), (std::set<int>{1, 2}));

    // Removing the session unregisters its handler.
    EXPECT_EQ(r.takeOwnedSession(2), 11u);
    EXPECT_TRUE(g_handlers[11] == nullptr);
    EXPECT_EQ(r.takeOwnedSession(2), 12u);
    EXPECT_EQ(r.takeOwnedSession(2), 0u);
    EXPECT_EQ(r.sessionCount(), 0u);
}

TEST(Registry, SecretsAreKeptAsKeyedHashes) {
    const std::string h = secretHash("secret");
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h, secretHash("secret"));
    EXPECT_NE(h, secretHash("secreT"));
    EXPECT_EQ(h.find("secret"), std::string::npos);
    EXPECT_NE(secretHash(""), secretHash(std::string(1, '\0')));
}

TEST(Registry, RegistryGoingUnregistersEveryHandler) {
    g_handlers.clear();
    {
        DvsStatusRegistry r(&recordHandler);
        r.addSession(passwordLogin("a", "", ""), 21, 1);
        r.addSession(passwordLogin("b", "", ""), 22, 1);
    }
    EXPECT_TRUE(g_handlers[21] == nullptr);
    EXPECT_TRUE(g_handlers[22] == nullptr);
}

DvsStatusBlock block(std::initializer_list<DvsStatusEntry> entries) {
    DvsStatusBlock b;
    std::memset(&b, 0, sizeof(b));
    for (const DvsStatusEntry& e : entries) b.infos[b.count++] = e;
    return b;
}

// Receives the registry's posts on this thread's apartment.
struct Receiver {
    std::vector<std::vector<std::pair<uint32_t, int>>> events;  // per event: (dvs, online)
    int target = Apartment::current().createTarget([this](uint32_t message, uintptr_t wParam, intptr_t lParam) {
        std::unique_ptr<DvsStatusBlock> b(reinterpret_cast<DvsStatusBlock*>(lParam));
        EXPECT_EQ(message, WM_SDK_NOTIFY);
        EXPECT_EQ(wParam, 1u);
        std::vector<std::pair<uint32_t, int>> e;
        for (int i = 0; i < b->count; ++i) e.push_back({b->infos[i].dvsCode, b->infos[i].online});
        events.push_back(e);
    });
    ~Receiver() { destroyTarget(target); }
    std::vector<std::pair<uint32_t, int>> next() {
        Apartment::current().pump();
        if (events.empty()) return {};
        auto e = events.front();
        events.erase(events.begin());
        return e;
    }
};

TEST(Registry, ReportsForwardOnlyChangesOfListenedDvss) {
    DvsStatusRegistry r(nullptr);
    r.addSession(passwordLogin("a", "", ""), 31, 1);
    Receiver rx;
    ASSERT_TRUE(r.setListener(31, rx.target));
    ASSERT_TRUE(r.setFilter(31, 0, {{1, 1001}}));
    typedef std::vector<std::pair<uint32_t, int>> Ev;
    struct Step {
        const char* what;
        DvsStatusBlock report;
        Ev expected;
    };
    const Step steps[] = {
        {"first report of offline: not a change", block({{1, 1001, 0, {}}}), {}},
        {"0 -> 1 fires", block({{1, 1001, 1, {}}}), {{1001, 1}}},
        {"repeat is silent", block({{1, 1001, 1, {}}}), {}},
        {"unlisted key filtered in a mixed block", block({{1, 1002, 1, {}}, {1, 1001, 0, {}}}), {{1001, 0}}},
        {"same DVS id of another centre is another DVS", block({{2, 1001, 1, {}}}), {}},
    };
    for (const Step& s : steps) {
        r.onStatus(31, s.report);
        EXPECT_EQ(rx.next(), s.expected) << s.what;
    }
    // Re-adding a key resets it to offline, so its next online report fires again.
    r.onStatus(31, block({{1, 1001, 1, {}}}));
    EXPECT_EQ(rx.next(), (Ev{{1001, 1}}));
    ASSERT_TRUE(r.setFilter(31, 0, {{1, 1001}}));
    r.onStatus(31, block({{1, 1001, 1, {}}}));
    EXPECT_EQ(rx.next(), (Ev{{1001, 1}}));
    // Removal, and option 2 clears all.
    ASSERT_TRUE(r.setFilter(31, 0, {{1, 1002}}));
    ASSERT_TRUE(r.setFilter(31, 1, {{1, 1001}}));
    r.onStatus(31, block({{1, 1001, 0, {}}, {1, 1002, 1, {}}}));
    EXPECT_EQ(rx.next(), (Ev{{1002, 1}}));
    ASSERT_TRUE(r.setFilter(31, 2, {}));
    r.onStatus(31, block({{1, 1002, 0, {}}}));
    EXPECT_EQ(rx.next(), Ev{});
    EXPECT_FALSE(r.setFilter(31, 3, {}));
    EXPECT_FALSE(r.setFilter(99, 0, {}));
    // A count beyond the block reads the block's 128 entries and no further.
    ASSERT_TRUE(r.setFilter(31, 0, {{1, 5000}}));
    DvsStatusBlock big = block({});
    for (int i = 0; i < 128; ++i) big.infos[i] = {1, static_cast<uint32_t>(4873 + i), 1, {}};
    big.count = 1 << 30;
    r.onStatus(31, big);
    EXPECT_EQ(rx.next(), (Ev{{5000, 1}}));
}

TEST(Registry, ListenersAreMessageTargets) {
    DvsStatusRegistry r(nullptr);
    r.addSession(passwordLogin("a", "", ""), 41, 1);
    ASSERT_TRUE(r.setFilter(41, 0, {{1, 1}}));
    Receiver first, second;
    EXPECT_FALSE(r.setListener(42, first.target));
    ASSERT_TRUE(r.setListener(41, first.target));
    ASSERT_TRUE(r.setListener(41, second.target));  // the last to start listening receives
    EXPECT_FALSE(r.clearListener(41, first.target)); // not the current listener: no effect
    r.onStatus(41, block({{1, 1, 1, {}}}));
    Apartment::current().pump();
    EXPECT_TRUE(first.events.empty());
    ASSERT_EQ(second.events.size(), 1u);

    // A destroyed target receives nothing; the post frees the copy (no leak under ASan).
    int gone = Apartment::current().createTarget([](uint32_t, uintptr_t, intptr_t) { ADD_FAILURE(); });
    ASSERT_TRUE(r.setListener(41, gone));
    destroyTarget(gone);
    r.onStatus(41, block({{1, 1, 0, {}}}));
    Apartment::current().pump();

    // A control going clears every listener that is its target.
    ASSERT_TRUE(r.setListener(41, second.target));
    r.clearListenersOf(second.target);
    r.onStatus(41, block({{1, 1, 1, {}}}));
    Apartment::current().pump();
    EXPECT_EQ(second.events.size(), 1u);
}

}  // namespace
