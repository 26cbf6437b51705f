// The decoder graph over the scripted test plug-ins.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>

#include "../Base/WaitFor.h"
#include "Base/MediaPackage.h"
#include "Common/DecoderGraph.h"
#include "DecoderTree.h"
#include "TestDecoderControl.h"

using namespace Ostrel::Kel::Decoder;
using Ostrel::Base::MediaPackage;
using testsupport::DecoderTree;
namespace fs = std::filesystem;

namespace {

// One tree for the graph tests: scripted (codecs 1, 2 and 3, init refused for 3), window
// (codec 10), lower-case "gerneral" (codec 20), refusing (codec 30).
class GraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.reset(new DecoderTree("graph"));
        scripted_ = tree_->add("a", "scripted", "Scripted", "1.0", {1, 2, 3}, NORIX_TESTSCRIPTED_PATH);
        window_ = tree_->add("a", "window", "Window", "1.0", {10}, NORIX_TESTWINDOW_PATH);
        lower_ = tree_->add("a", "lower", "Lower", "1.0", {20}, NORIX_TESTGERNERALLOWER_PATH);
        tree_->add("a", "refuse", "Refuse", "1.0", {30}, NORIX_TESTREFUSE_PATH);
        manager_.reset(new DecoderManager(tree_->root().string()));
    }
    void TearDown() override {
        manager_.reset();  // unloads the plug-ins copied into this test's tree
        tree_.reset();
    }

    TestDecoderControl* control(const fs::path& folder, const char* file) {
        return testsupport::loadedControl<TestDecoderControl>(folder / file);
    }

    // A stream header: frame type 3, the codec extras and a picture size.
    static MediaPackage* header(const std::string& payload, uint16_t width = 352, uint16_t height = 288) {
        auto* p = new MediaPackage(3, 1, 0, uint32_t(payload.size()), 0, 0, nullptr);
        p->addExtraCodecInfo(1, 32);
        p->addExtraSolution(width, height);
        p->addFrameData(payload.data());
        return p;
    }

    std::unique_ptr<DecoderTree> tree_;
    std::unique_ptr<DecoderManager> manager_;
    fs::path scripted_, window_, lower_;
};

struct Relayed {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> frames;
    std::vector<int> channels;
};

void relayInto(int channel, char* data, unsigned long length, ZRFrameType*, void* user) {
    auto* r = static_cast<Relayed*>(user);
    std::lock_guard<std::mutex> lock(r->lock);
    r->frames.emplace_back(data, length);
    r->channels.push_back(channel);
    r->changed.notify_all();
}

using testwait::waitFor;

TEST_F(GraphTest, SameCodecTwiceMakesOneDecoderAndRelaysFrames) {
    std::unique_ptr<MediaPackage> first(header("HDR"));
    DecoderGraph graph(manager_.get());
    ASSERT_EQ(graph.setDecoder(1, 32, first.get(), 0), 0);
    ASSERT_EQ(graph.setDecoder(1, 32, first.get(), 0), 0);
    TestDecoderControl* c = control(scripted_, "Scripted.so");
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        EXPECT_EQ(c->created, 1);
        ASSERT_EQ(c->inits.size(), 1u);  // "Scripted" is not initialised a second time
        EXPECT_EQ(c->inits[0].data, "HDR");
        EXPECT_EQ(c->inits[0].codec, 1);
    }
    EXPECT_EQ(graph.codec(), 1);
    Relayed relayed;
    graph.registerCallback(5, &relayInto, &relayed);
    EXPECT_EQ(graph.input("abc", 3, true), 0);
    ASSERT_TRUE(waitFor(relayed.lock, relayed.changed, [&] { return relayed.frames.size() == 1; }));
    EXPECT_EQ(relayed.frames[0], "abc");
    EXPECT_EQ(relayed.channels[0], 5);

    // After close a late frame is not relayed, and input is refused.
    graph.close();
    EXPECT_TRUE(graph.isClosed());
    EXPECT_EQ(graph.input("def", 3, true), -1);
    EXPECT_FALSE(graph.clear());
    std::lock_guard<std::mutex> lock(relayed.lock);
    EXPECT_EQ(relayed.frames.size(), 1u);
}

// A graph readied for another stream: after park() returns no relay to the old owner runs or
// will run, even while frames stream through the decoder's thread, and the decoder was cleared.
// Parked from inside its own relay, it cannot wait and says so.
struct Owner {
    std::atomic<bool> gone{false};
    std::atomic<int> relays{0};
    std::atomic<int> late{0};  // relays that reached an owner already let go of
    DecoderGraph* graph = nullptr;
    std::atomic<int> parkedInRelay{-1};
};

void relayToOwner(int, char*, unsigned long, ZRFrameType*, void* user) {
    auto* o = static_cast<Owner*>(user);
    std::this_thread::yield();  // widens the window in which a late relay would show
    if (o->gone.load()) ++o->late;
    ++o->relays;
}

void parkFromRelay(int, char*, unsigned long, ZRFrameType*, void* user) {
    auto* o = static_cast<Owner*>(user);
    o->parkedInRelay = o->graph->park() ? 1 : 0;
}

TEST_F(GraphTest, ParkWaitsForARelayInProgressAndRelaysNothingAfterIt) {
    std::unique_ptr<MediaPackage> first(header("HDR"));
    DecoderGraph graph(manager_.get());
    ASSERT_EQ(graph.setDecoder(1, 32, first.get(), 0), 0);
    TestDecoderControl* c = control(scripted_, "Scripted.so");
    ASSERT_NE(c, nullptr);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Owner owner;
        graph.registerCallback(7, &relayToOwner, &owner);
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            while (!stop.load()) {
                graph.input("f", 1, true);
                std::this_thread::yield();
            }
        });
        EXPECT_TRUE(waitFor([&] { return owner.relays.load() >= 3; }));
        int clears;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            clears = c->clears;
        }
        EXPECT_TRUE(graph.park());
        owner.gone = true;
        const int relaysAtPark = owner.relays.load();
        stop = true;
        feeder.join();
        EXPECT_EQ(owner.late.load(), 0);
        EXPECT_EQ(owner.relays.load(), relaysAtPark);
        std::lock_guard<std::mutex> lock(c->mutex);
        EXPECT_EQ(c->clears, clears + 1);
    }
    // What the last round fed after its park is still in the decoder's queue, relayed to nobody as
    // the decoder drains it; a channel stops feeding before it parks, so the next owner starts on a
    // drained decoder here too.
    ASSERT_TRUE(waitFor(c->mutex, c->changed, [&] { return size_t(c->callbacksDelivered) == c->inputs.size(); }));
    // The next owner gets the frames, on its channel.
    Relayed relayed;
    graph.registerCallback(9, &relayInto, &relayed);
    EXPECT_EQ(graph.input("next", 4, true), 0);
    ASSERT_TRUE(waitFor(relayed.lock, relayed.changed, [&] { return relayed.frames.size() == 1; }));
    EXPECT_EQ(relayed.frames[0], "next");
    EXPECT_EQ(relayed.channels[0], 9);

    Owner self;
    self.graph = &graph;
    graph.registerCallback(3, &parkFromRelay, &self);
    EXPECT_EQ(graph.input("own", 3, true), 0);
    ASSERT_TRUE(waitFor([&] { return self.parkedInRelay.load() != -1; }));
    EXPECT_EQ(self.parkedInRelay.load(), 0);
    // Closed: nothing to ready.
    graph.close();
    EXPECT_FALSE(graph.park());
}

TEST_F(GraphTest, NewCodecReplacesTheDecoderAndAFailedLookupLeavesNone) {
    std::unique_ptr<MediaPackage> first(header("H"));
    DecoderGraph graph(manager_.get());
    ASSERT_EQ(graph.setDecoder(1, 0, first.get(), 0), 0);
    ASSERT_EQ(graph.setDecoder(2, 0, first.get(), 0), 0);
    TestDecoderControl* c = control(scripted_, "Scripted.so");
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        EXPECT_EQ(c->created, 2);
        EXPECT_EQ(c->destroyed, 1);
    }
    EXPECT_EQ(graph.setDecoder(99, 0, first.get(), 0), -8);
    EXPECT_FALSE(graph.hasDecoder());
    EXPECT_EQ(graph.codec(), -1);
    std::lock_guard<std::mutex> lock(c->mutex);
    EXPECT_EQ(c->destroyed, 2);
}

TEST_F(GraphTest, RefusalsGiveTheirCodes) {
    std::unique_ptr<MediaPackage> first(header("H"));
    DecoderGraph graph(manager_.get());
    EXPECT_EQ(graph.setDecoder(30, 0, first.get(), 0), -14);  // getDecoderObj false
    EXPECT_FALSE(graph.hasDecoder());
    ASSERT_EQ(graph.setDecoder(1, 0, first.get(), 0), 0);  // loads the scripted plug-in
    TestDecoderControl* c = control(scripted_, "Scripted.so");
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->refuseInitCodecs = {3};
    }
    EXPECT_EQ(graph.setDecoder(3, 0, first.get(), 0), -14);  // init false
    EXPECT_FALSE(graph.hasDecoder());
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->refuseInitCodecs.clear();
        c->refuseCallback = true;
    }
    EXPECT_EQ(graph.setDecoder(3, 0, first.get(), 0), -1);  // setCallback false
    EXPECT_FALSE(graph.hasDecoder());
    std::lock_guard<std::mutex> lock(c->mutex);
    c->refuseCallback = false;
    EXPECT_EQ(c->created, 3);
    EXPECT_EQ(c->destroyed, 3);
}

TEST_F(GraphTest, WindowPluginNeedsAWindow) {
    std::unique_ptr<MediaPackage> first(header("W", 640, 480));
    DecoderGraph graph(manager_.get());
    EXPECT_EQ(graph.setDecoder(10, 33, first.get(), 0), -4);
    EXPECT_TRUE(graph.hasDecoder());  // attached, unstarted
    EXPECT_EQ(graph.codec(), -1);
    EXPECT_EQ(graph.setDecoder(10, 33, first.get(), 0x1234), 0);
    TestDecoderControl* c = control(window_, "Window.so");
    ASSERT_NE(c, nullptr);
    std::lock_guard<std::mutex> lock(c->mutex);
    ASSERT_EQ(c->windowCreates.size(), 1u);  // without a window create() is never reached
    EXPECT_EQ(c->windowCreates[0].first, 33);
    EXPECT_EQ(c->windowCreates[0].second, 0x1234u);
    EXPECT_EQ(c->created, 2);
}

TEST_F(GraphTest, GerneralInAnyCaseIsInitialisedWithTheAudioCodec) {
    std::unique_ptr<MediaPackage> first(header("G"));
    DecoderGraph graph(manager_.get());
    ASSERT_EQ(graph.setDecoder(20, 33, first.get(), 0), 0);
    TestDecoderControl* c = control(lower_, "Lower.so");
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        ASSERT_EQ(c->inits.size(), 2u);
        EXPECT_EQ(c->inits[0].codec, 20);
        EXPECT_EQ(c->inits[1].codec, 33);
        // The second initialisation refused: the decoder stays but the codec is not recorded.
        c->refuseInitCodecs = {34};
    }
    DecoderGraph second(manager_.get());
    EXPECT_EQ(second.setDecoder(20, 34, first.get(), 0), -14);
    EXPECT_TRUE(second.hasDecoder());
    EXPECT_EQ(second.codec(), -1);
}

TEST_F(GraphTest, CreateVariantMapsInputResults) {
    DecoderGraph graph(manager_.get());
    EXPECT_EQ(graph.input("x", 1, true), -1);  // no decoder
    ASSERT_EQ(graph.create(1, 0, "hdr", 3), 0);
    TestDecoderControl* c = control(scripted_, "Scripted.so");
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->inputResults = {-2, 0, 5};
    }
    EXPECT_EQ(graph.input("a", 1, false), -7);
    EXPECT_EQ(graph.input("a", 1, false), 0);
    EXPECT_EQ(graph.input("a", 1, false), -1);
    EXPECT_TRUE(graph.clear());
    std::lock_guard<std::mutex> lock(c->mutex);
    EXPECT_EQ(c->clears, 1);
    ASSERT_EQ(c->inputs.size(), 3u);
    EXPECT_FALSE(c->inputs[0].flag);
}

}  // namespace
