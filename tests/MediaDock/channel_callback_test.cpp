// Channels stopped or deleted by the application from inside their own handlers: a state
// handler and the collection's tick on the pool's thread, the end of file on a playback
// funnel's thread and on the media session's thread. Each call returns promptly, frees the
// channel, and every other stream goes on.

#include <dirent.h>

#include <cstdio>
#include <fstream>

#include "DockPlatform.h"

using namespace docktest;
using State = MD::StreamState;
using Clock = std::chrono::steady_clock;

namespace {

// Threads of this process whose name is `name`.
int threadsNamed(const std::string& name) {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> comm;
        n += comm == name;
    }
    ::closedir(d);
    return n;
}

// A collection that owns its channel and stops or deletes it from one of its handlers.
class Owner : public Recorder {
public:
    enum Trigger { OnConnected, OnTick, OnEnd, OnMedia };
    enum Action { Delete, Stop };

    Owner(Trigger trigger, Action action, ColltionType_Type type = ColltionType_Direct)
        : Recorder(type), m_trigger(trigger), m_action(action) {}

    void own(MD::StreamChannel* channel) {
        std::lock_guard<std::mutex> lk(m_lock);
        m_channel.reset(channel);
    }
    MD::StreamChannel* channel() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_channel.get();
    }
    // The channel, taken back by the test (after a stop from a handler).
    std::unique_ptr<MD::StreamChannel> release() {
        std::lock_guard<std::mutex> lk(m_lock);
        return std::move(m_channel);
    }

    void statusHandler(const MD::StreamChannel* c, const State& state) override {
        Recorder::statusHandler(c, state);
        if (m_trigger == OnConnected && state.streamState() == State::StreamState_Connected) {
            act();
            if (afterAct) afterAct();
        }
    }
    void poolCollectionProc() override {
        Recorder::poolCollectionProc();
        if (m_trigger == OnTick && armed) act();
    }
    void cmdEndOfFileHandler(const MD::StreamChannel* c) override {
        Recorder::cmdEndOfFileHandler(c);
        if (m_trigger != OnEnd) return;
        if (beforeAct) beforeAct();
        act();
    }
    void streamHandler(const MD::StreamChannel* c, const Ostrel::Base::MediaPackage* p) override {
        Recorder::streamHandler(c, p);
        if (m_trigger != OnMedia || !armed || done) return;
        if (beforeAct) beforeAct();
        act();
    }

    std::atomic<bool> armed{false};
    // OnMedia and OnEnd: called inside the handler, before the action. Set before the channel
    // starts.
    std::function<void()> beforeAct;
    // OnConnected: called inside the handler, after the action. Set before the channel starts.
    std::function<void()> afterAct;
    std::atomic<bool> done{false};
    std::atomic<int64_t> tookMs{-1};
    std::atomic<int> statesAtAction{-1};

private:
    void act() {
        if (done) return;
        const Clock::time_point begin = Clock::now();
        if (m_action == Delete) {
            std::unique_ptr<MD::StreamChannel> c = release();
            if (!c) return;
            c.reset();
        } else {
            MD::StreamChannel* c = channel();
            if (!c) return;
            c->stop();
        }
        statesAtAction = static_cast<int>(states().size());
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
        done = true;
    }

    const Trigger m_trigger;
    const Action m_action;
    std::mutex m_lock;
    std::unique_ptr<MD::StreamChannel> m_channel;
};

}  // namespace

class ChannelCallback : public DockPlatform {
protected:
    void SetUp() override {
        DockPlatform::SetUp();
        if (HasFatalFailure()) return;
        content = makeH264Content(20);
        testbed::SessionPlan live;
        live.kind = testbed::SessionPlan::Live;
        live.content = content;
        live.pace = 4.0;
        userManager->setPlan("startLiveStream", live);
        testbed::SessionPlan file;
        file.kind = testbed::SessionPlan::File;
        file.loop = false;
        file.content = content;
        file.pace = 0;
        file.streamMode = 0;
        file.fileStartTime = "20160615T080000Z";
        file.fileEndTime = "20160615T081000Z";
        userManager->setPlan("startPlaybackStream", file);
        loginUser();
    }
    void TearDown() override {
        bystander.reset();
        DockPlatform::TearDown();
    }

    MD::StreamChannel* create(MD::StreamCollection* c, MD::StreamChannel::StreamType type, const char* url) {
        return user->createStreamChannel(url, type, c, MD::StreamTransferType_Default);
    }

    // Gives the owner a new channel and starts it; for a synchronous start, waits until it is
    // connected.
    void startOwned(Owner& owner, MD::StreamChannel::StreamType type, const char* url,
                    MD::StreamChannel::StreamMode mode) {
        owner.own(create(&owner, type, url));
        ASSERT_EQ(owner.channel()->start(mode).code, 0u);
        if (mode == MD::StreamChannel::StreamMode_Sync) {
            ASSERT_TRUE(owner.waitState(State::StreamState_Connected));
        }
    }
    // For an owner that deletes its channel at the end of the record: the record is short, and
    // its end may come while the test's own call on the channel (asking for the record) is still
    // on its way back. An owner must not delete an object that one of its threads is still
    // calling, so the end waits until the test says its calls returned.
    static std::function<void()> endAfterTheCalls(std::atomic<bool>& returned) {
        return [&returned] { waitUntil([&] { return returned.load(); }, 10000); };
    }
    // The owner's action ran, and quickly.
    void expectPromptAction(Owner& owner) {
        ASSERT_TRUE(waitUntil([&] { return owner.done.load(); }, 10000)) << "the call from the handler hangs";
        EXPECT_LT(owner.tookMs.load(), 5000);
    }

    // A live channel beside the one under test; its ticks show that the pool timer still runs.
    void startBystander() {
        bystander.reset(create(&bystanderRec, MD::StreamChannel::StreamType_Live, kLiveUrl));
        ASSERT_EQ(bystander->start(MD::StreamChannel::StreamMode_Sync).code, 0u);
        ASSERT_TRUE(bystanderRec.waitState(State::StreamState_Connected));
    }
    // The pool goes on ticking the bystander.
    bool poolStillTicks() {
        const int before = bystanderRec.procs;
        return waitUntil([&] { return bystanderRec.procs >= before + 3; }, 10000);
    }

    // A live channel fails while its stream handler holds a record; the handler stops or
    // deletes the channel once the monitor's restart has begun.
    void actFromStreamHandlerWhileTheMonitorRestarts(Owner::Action action);

    std::shared_ptr<const testbed::StreamContent> content;
    Recorder bystanderRec;
    std::unique_ptr<MD::StreamChannel> bystander;
};

TEST_F(ChannelCallback, DeletedFromItsStateHandler) {
    ASSERT_TRUE(user && content);
    startBystander();
    Owner owner(Owner::OnConnected, Owner::Delete);
    ASSERT_NO_FATAL_FAILURE(startOwned(owner, MD::StreamChannel::StreamType_Live, kLiveUrl, MD::StreamChannel::StreamMode_Async));
    ASSERT_NO_FATAL_FAILURE(expectPromptAction(owner));
    EXPECT_EQ(owner.channel(), nullptr);
    EXPECT_TRUE(poolStillTicks());
    // The platform heard the stop, and a new channel still starts and connects.
    EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& v) {
        for (const auto& s : v)
            if (s.stopped) return true;
        return false;
    }));
    Recorder later;
    std::unique_ptr<MD::StreamChannel> next(create(&later, MD::StreamChannel::StreamType_Live, kLiveUrl));
    ASSERT_EQ(next->start(MD::StreamChannel::StreamMode_Async).code, 0u);
    EXPECT_TRUE(later.waitState(State::StreamState_Connected, 10000));
}

TEST_F(ChannelCallback, StoppedFromItsStateHandlerHearsNothingMore) {
    ASSERT_TRUE(user && content);
    startBystander();
    Owner owner(Owner::OnConnected, Owner::Stop);
    ASSERT_NO_FATAL_FAILURE(startOwned(owner, MD::StreamChannel::StreamType_Live, kLiveUrl, MD::StreamChannel::StreamMode_Async));
    ASSERT_NO_FATAL_FAILURE(expectPromptAction(owner));
    EXPECT_TRUE(poolStillTicks());
    // No state after the stop, although the media link's close would make one.
    EXPECT_EQ(static_cast<int>(owner.states().size()), owner.statesAtAction.load());
    const int procs = owner.procs;
    EXPECT_TRUE(poolStillTicks());
    EXPECT_EQ(owner.procs.load(), procs);
    std::unique_ptr<MD::StreamChannel> c = owner.release();
    c.reset();
}

// A state handler on the pool's thread stops its own channel and goes on working; meanwhile the
// collection stops (or deletes) the channel from another thread, as its own stop does. That call
// returns only once the handler has: its caller may free the collection the handler is still in.
TEST_F(ChannelCallback, StoppedFromItsStateHandlerThenOnAnotherThreadWaitsForTheHandler) {
    ASSERT_TRUE(user && content);
    for (const Owner::Action second : {Owner::Stop, Owner::Delete}) {
        SCOPED_TRACE(second == Owner::Stop ? "stopped again" : "deleted");
        Owner owner(Owner::OnConnected, Owner::Stop);
        std::atomic<bool> handlerLeft{false};
        owner.afterAct = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            handlerLeft = true;
        };
        ASSERT_NO_FATAL_FAILURE(
            startOwned(owner, MD::StreamChannel::StreamType_Live, kLiveUrl, MD::StreamChannel::StreamMode_Async));
        ASSERT_NO_FATAL_FAILURE(expectPromptAction(owner));
        if (second == Owner::Stop) {
            owner.channel()->stop();
            EXPECT_TRUE(handlerLeft.load()) << "the stop returned while the channel's handler still runs";
            owner.release().reset();
        } else {
            owner.release().reset();
            EXPECT_TRUE(handlerLeft.load()) << "the channel was deleted while its handler still runs";
        }
        waitUntil([&] { return handlerLeft.load(); }, 10000);
    }
}

TEST_F(ChannelCallback, DeletedFromTheCollectionsTick) {
    ASSERT_TRUE(user && content);
    startBystander();
    Owner owner(Owner::OnTick, Owner::Delete);
    ASSERT_NO_FATAL_FAILURE(startOwned(owner, MD::StreamChannel::StreamType_Live, kLiveUrl, MD::StreamChannel::StreamMode_Sync));
    owner.armed = true;
    ASSERT_NO_FATAL_FAILURE(expectPromptAction(owner));
    EXPECT_TRUE(poolStillTicks());
}

// The end of file of a paced playback is reported on the funnel's own thread; deleting the
// channel there stops and frees the funnel under that thread, which must then leave quietly.
TEST_F(ChannelCallback, PlaybackDeletedAtTheEndOnTheFunnelThread) {
    ASSERT_TRUE(user && content);
    startBystander();
    Owner owner(Owner::OnEnd, Owner::Delete, MD::StreamCollection::ColltionType_Paced);
    std::atomic<bool> callsReturned{false};
    owner.beforeAct = endAfterTheCalls(callsReturned);
    ASSERT_NO_FATAL_FAILURE(startOwned(owner, MD::StreamChannel::StreamType_Playback, kRecordUrl, MD::StreamChannel::StreamMode_Sync));
    ASSERT_EQ(owner.channel()->getStream(0).code, 0u);
    ASSERT_TRUE(waitUntil([&] { return owner.mediaCount() >= 1; }));
    ASSERT_EQ(owner.channel()->sendPlayCtrlCmd(Ostrel::Kel::Protocol::StreamPlayCmd_Play, 8.0f, 0, 2000).code, 0u);
    callsReturned = true;
    ASSERT_NO_FATAL_FAILURE(expectPromptAction(owner));
    EXPECT_EQ(owner.eofCount(), 1);
    EXPECT_EQ(owner.mediaCount(), content->frames.size() + 1);
    EXPECT_TRUE(waitUntil([] { return threadsNamed("StreamFunnel") == 0; })) << "the funnel thread stays";
    EXPECT_TRUE(poolStillTicks());
}

// Without pacing the end of file comes on the media session's command thread.
TEST_F(ChannelCallback, PlaybackDeletedAtTheEndOnTheSessionThread) {
    ASSERT_TRUE(user && content);
    startBystander();
    Owner owner(Owner::OnEnd, Owner::Delete);
    std::atomic<bool> callsReturned{false};
    owner.beforeAct = endAfterTheCalls(callsReturned);
    ASSERT_NO_FATAL_FAILURE(startOwned(owner, MD::StreamChannel::StreamType_Playback, kRecordUrl, MD::StreamChannel::StreamMode_Sync));
    ASSERT_EQ(owner.channel()->getStream(0).code, 0u);
    callsReturned = true;
    ASSERT_NO_FATAL_FAILURE(expectPromptAction(owner));
    EXPECT_EQ(owner.eofCount(), 1);
    EXPECT_TRUE(poolStillTicks());
    // The media server saw the link go.
    EXPECT_TRUE(media.waitFor([](const std::vector<testbed::LinkReport>& links) {
        int open = 0;
        for (const auto& l : links) open += l.open;
        return open == 1;  // the bystander's
    }));
}

// The monitor restarts a failed live channel on the pool's thread while the application stops
// the channel from its stream handler on the media session's thread. The restart closes the old
// media session and the stop waits for the pool to let go of the channel: neither may wait for
// the other (the restart used to wait for the stream handler to return, which waited for the
// restart).
void ChannelCallback::actFromStreamHandlerWhileTheMonitorRestarts(Owner::Action action) {
    ASSERT_TRUE(user && content);
    startBystander();
    Owner owner(Owner::OnMedia, action);
    ASSERT_NO_FATAL_FAILURE(startOwned(owner, MD::StreamChannel::StreamType_Live, kLiveUrl, MD::StreamChannel::StreamMode_Sync));
    ASSERT_EQ(owner.channel()->getStream(0).code, 0u);
    ASSERT_TRUE(waitUntil([&] { return owner.mediaCount() >= 3; }));
    const std::string session = sessionOf(1);  // the bystander's is the first
    // The handler holds its record until the restart has begun closing the media session (the
    // stop notice reached the media server), then stops or deletes the channel.
    std::atomic<bool> holding{false};
    owner.beforeAct = [&] {
        holding = true;
        media.waitForLink(session, [](const testbed::LinkReport& l) { return !l.commands(18).empty(); }, 10000);
    };
    owner.armed = true;
    // The handler holds a record before the failure: the restart closes the link, and no further
    // record would come to a handler armed later.
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }, 10000));
    // The platform closes the stream: the channel fails and the monitor restarts it.
    ASSERT_TRUE(userManager->pushCloseReason(session, 0, "too many viewers", 7));
    if (!waitUntil([&] { return owner.done.load(); }, 20000)) {
        // The two threads wait for each other for ever: nothing can end this process normally.
        std::string links;
        for (const auto& l : media.links())
            links += l.sessionId + (l.open ? " open" : " closed") + (l.playing ? " playing " : " idle ") +
                     std::to_string(l.mediaRecordsSent) + " sent, " + std::to_string(l.commands(16).size()) + " plays; ";
        std::fprintf(stderr, "FAILED: the call from the stream handler and the restart wait for each other (states %s, %zu records; links %s)\n",
                     owner.stateTrace().c_str(), owner.mediaCount(), links.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    EXPECT_LT(owner.tookMs.load(), 5000);
    EXPECT_TRUE(poolStillTicks());
    // The platform heard the failed stream's stop, and the channel's collection hears nothing more.
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& s : userManager->streams())
            if (s.sessionId == session && s.stopped) return true;
        return false;
    }));
    const int states = static_cast<int>(owner.states().size());
    EXPECT_TRUE(poolStillTicks());
    EXPECT_EQ(static_cast<int>(owner.states().size()), states);
    owner.release().reset();
    // Every media link of the stopped channel is closed; the bystander's stays.
    EXPECT_TRUE(media.waitFor([](const std::vector<testbed::LinkReport>& links) {
        int open = 0;
        for (const auto& l : links) open += l.open;
        return open == 1;
    }));
}

TEST_F(ChannelCallback, StoppedFromItsStreamHandlerWhileTheMonitorRestartsIt) {
    actFromStreamHandlerWhileTheMonitorRestarts(Owner::Stop);
}

TEST_F(ChannelCallback, DeletedFromItsStreamHandlerWhileTheMonitorRestartsIt) {
    actFromStreamHandlerWhileTheMonitorRestarts(Owner::Delete);
}
