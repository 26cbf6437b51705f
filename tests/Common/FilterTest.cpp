// The filter framework: identity texts, pins and how they reach their owners.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "Common/Filter.h"

using namespace Ostrel::Kel::Decoder;
using Ostrel::Base::MediaPackage;

namespace {

// A minimal target filter that records what reaches it.
class RecordingFilter : public ITargetFilter, public ISourceFilter {
public:
    // The interface hands out non-const char*, so the texts are writable arrays of the object and
    // not string literals.
    char* getGuid() override { return guid; }
    char* getName() override { return name; }
    tagFilterState getState() override { return FILTER_STOPPED; }
    bool run() override { return true; }
    void stop() override {}
    void pause() override {}
    void resume() override {}
    void clean() override {}
    int receive(MediaPackage* package, char* pinId) override {
        // Keeps the pointer itself, not a copy of the text, so a test can tell whether the pin
        // passed its own id buffer.
        lastPin = pinId;
        // The receiving filter owns the package and has to free it; the pin does not do so after
        // handing it over.
        delete package;
        ++received;
        return 0;
    }
    // Counted apart from flush(), so a test can see which of the two a pin really called.
    void endOfStream() override { ++ends; }
    void flush() override { ++flushes; }
    void request(char* pinId) override { lastRequest = pinId; }

    char guid[1] = {0};
    char name[4] = "rec";
    char* lastPin = nullptr;
    char* lastRequest = nullptr;
    int received = 0, ends = 0, flushes = 0;
};

// Checks the form {8-4-4-4-12}: 36 characters between braces, 38 in all, with dashes at 9, 14, 19
// and 24. Hex letters are lower case in the third group, positions 15 to 18, and upper case
// elsewhere.
bool isGuidText(const std::string& g) {
    // The length is tested first; it keeps front() and back() off an empty string and every index
    // below in range.
    if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
    static const int dashes[] = {9, 14, 19, 24};
    for (int d : dashes)
        if (g[d] != '-') return false;
    for (size_t i = 1; i < 37; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24) continue;
        char c = g[i];
        bool third = i >= 15 && i <= 18;
        bool ok = std::isdigit(static_cast<unsigned char>(c)) ||
                  (third ? (c >= 'a' && c <= 'f') : (c >= 'A' && c <= 'F'));
        if (!ok) return false;
    }
    return true;
}

TEST(Guid, FormatAndUniqueness) {
    std::set<std::string> seen;
    bool sawLetterInThirdGroup = false;
    // If the three free digits are uniform, one text has no letter among them with a chance of
    // (10/16)^3, about 0.24, so 200 in a row without any is practically impossible.
    for (int i = 0; i < 200; ++i) {
        std::string g = createGuidString();
        ASSERT_TRUE(isGuidText(g)) << g;
        for (int k = 15; k <= 18; ++k) sawLetterInThirdGroup |= std::isalpha(static_cast<unsigned char>(g[k])) != 0;
        EXPECT_TRUE(seen.insert(g).second) << "repeated " << g;
    }
    // The version digit is fixed to 4, so letters come from the other three digits.
    EXPECT_TRUE(sawLetterInThirdGroup);
}

TEST(Guid, ManyThreadsKeepTheirOwnTexts) {
    std::vector<std::vector<std::string>> made(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends only to its own vector, so no lock is needed.
            for (int i = 0; i < 100; ++i) made[t].push_back(createGuidString());
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (auto& v : made)
        for (auto& g : v) {
            EXPECT_TRUE(isGuidText(g));
            all.insert(g);
        }
    // 8 threads times 100 texts. A repeat, or a text overwritten by another thread, would make the
    // set smaller.
    EXPECT_EQ(all.size(), 800u);
}

TEST(Pins, InputPinHandsOverWithItsOwnIdPointer) {
    RecordingFilter owner;
    std::string id = createGuidString();
    InputPin pin(id.c_str(), "In", 3, &owner);
    // Remembered so that a pin returning a buffer shared with createGuidString would be caught by
    // the comparisons below.
    const char* before = pin.getId();
    std::string laterGuid = createGuidString();  // making more identities changes nothing
    EXPECT_EQ(pin.getId(), before);
    EXPECT_EQ(std::string(pin.getId()), id);
    EXPECT_EQ(pin.getName(), "In");
    EXPECT_EQ(pin.getType(), 3);

    EXPECT_EQ(pin.receive(new MediaPackage(4u, nullptr)), 0);
    EXPECT_EQ(owner.received, 1);
    EXPECT_EQ(owner.lastPin, pin.getId());  // the same pointer, not a copy

    pin.flush();  // reaches endOfStream, not flush
    pin.endOfStream();
    EXPECT_EQ(owner.ends, 2);
    EXPECT_EQ(owner.flushes, 0);
}

TEST(Pins, ConnectIsOneSidedAndRequestReachesTheOwner) {
    RecordingFilter upstream, downstream;
    // The temporary id string is gone after this statement, yet getId() is read later, so the pin
    // must hold its own copy.
    OutputPin out(createGuidString().c_str(), "Out", &upstream);
    InputPin in(createGuidString().c_str(), "In", 0, &downstream);
    EXPECT_EQ(out.getConnectedPin(), nullptr);
    out.connect(&in);
    EXPECT_EQ(out.getConnectedPin(), &in);
    EXPECT_EQ(in.getConnectedPin(), nullptr);  // the peer is not told
    in.setConnectedPin(&out);
    EXPECT_EQ(in.getConnectedPin(), &out);
    // The request goes to the filter the pin was built with, carrying that pin's id; it does not
    // cross over to the connected pin.
    out.request();
    EXPECT_EQ(upstream.lastRequest, out.getId());
    EXPECT_NE(std::string(out.getId()), std::string(in.getId()));
}

TEST(Pins, PinWithoutOwnerIsEmptyAndRefuses) {
    // The constructors print the message, so capturing has to begin before the pins exist.
    testing::internal::CaptureStdout();
    InputPin in("{X}", "In", 0, nullptr);
    OutputPin out("{Y}", "Out", nullptr);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Filter cannot be empty\nFilter cannot be empty\n");
    // The id "{X}" was passed in, but a pin without an owner keeps neither id nor name.
    EXPECT_STREQ(in.getId(), "");
    EXPECT_EQ(in.getName(), "");
    EXPECT_EQ(out.getName(), "");
    EXPECT_EQ(in.owner(), nullptr);
    EXPECT_EQ(in.receive(new MediaPackage(4u, nullptr)), -4);  // deleted, not leaked
    // Neither call has an owner to reach; they only have to return without touching the null
    // pointer.
    in.flush();
    out.request();
}

// Every move from every state: run() leaves only "stopped", pause() only "running", resume()
// only "paused", stop() any state; each move answers the state it found.
TEST(FilterCore, StateMovesFollowTheFrameworkRules) {
    struct Move {
        const char* name;
        tagFilterState (FilterCore::*move)();
        tagFilterState from[3];  // the state after the move, from stopped, running, paused
    };
    // Reading a row: pause leaves stopped as it is, turns running into paused and keeps paused.
    const Move moves[] = {
        {"run", &FilterCore::toRunning, {FILTER_RUNNING, FILTER_RUNNING, FILTER_PAUSED}},
        {"stop", &FilterCore::toStopped, {FILTER_STOPPED, FILTER_STOPPED, FILTER_STOPPED}},
        {"pause", &FilterCore::toPaused, {FILTER_STOPPED, FILTER_PAUSED, FILTER_PAUSED}},
        {"resume", &FilterCore::toResumed, {FILTER_STOPPED, FILTER_RUNNING, FILTER_RUNNING}},
    };
    const tagFilterState starts[] = {FILTER_STOPPED, FILTER_RUNNING, FILTER_PAUSED};
    for (const Move& m : moves) {
        for (int i = 0; i < 3; ++i) {
            // A new core begins stopped. Since toPaused() acts only on a running core, the paused
            // start needs both steps below, in this order.
            FilterCore core("Core");
            if (starts[i] != FILTER_STOPPED) core.toRunning();
            if (starts[i] == FILTER_PAUSED) core.toPaused();
            ASSERT_EQ(core.state(), starts[i]);
            // The answer is the state before the move, even if nothing changed: toRunning() on a
            // paused core returns FILTER_PAUSED and leaves it paused.
            EXPECT_EQ((core.*m.move)(), starts[i]) << m.name << " from " << starts[i];
            EXPECT_EQ(core.state(), m.from[i]) << m.name << " from " << starts[i];
        }
    }
}

// The getters of FilterBase show the filter's own core: its name, and an identity of its own.
TEST(FilterCore, FilterBaseReportsItsOwnIdentityAndState) {
    class Plain : public FilterBase {
    public:
        explicit Plain(const char* name) : FilterBase(name) {}
        // toRunning() returns the state it found, so run() is true only when this call did the
        // starting; on a running or paused filter it is false.
        bool run() override { return core().toRunning() == FILTER_STOPPED; }
        void stop() override { core().toStopped(); }
        void pause() override { core().toPaused(); }
        void resume() override { core().toResumed(); }
        void clean() override {}
    };
    Plain a("First"), b("Second");
    IFilter& filter = a;
    EXPECT_STREQ(filter.getName(), "First");
    EXPECT_STREQ(b.getName(), "Second");
    EXPECT_EQ(std::strlen(filter.getGuid()), 38u);
    EXPECT_STRNE(a.getGuid(), b.getGuid());
    EXPECT_TRUE(filter.run());
    EXPECT_EQ(filter.getState(), FILTER_RUNNING);
    // Starting one filter must not show in another, as each has its own core.
    EXPECT_EQ(b.getState(), FILTER_STOPPED);
}

}  // namespace
