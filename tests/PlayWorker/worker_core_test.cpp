// The dispatcher and the channel graph in one process, over a real shared data area: a stop that
// finds the graph still held, the graph going with its last holder, the write loop against a full
// ring, key blocks, and the command line reader.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "../Base/WaitFor.h"
#include "D3D/Win.h"
#include "DecoderTree.h"
#include "PlayWorker/DecoderInternal.h"
#include "LocalLinkNames.h"
#include "TestDecoderControl.h"
#include "PlayWorker/LocalLink.h"
#include "PlayWorker/WorkerOptions.h"
#include "Base/MediaPackage.h"
#include "Stages/BufferStage.h"
#include "Stages/DecipherStage.h"
#include "Stages/PSDecoder.h"
#include "Stages/PacingStage.h"

using namespace Ostrel::PlayWorker;

namespace {

PROCESS_MESSAGE message(int channel, int code) { return makeMessage(channel, code); }

// Polls every 2 ms; 30 s: the stages decode on a loaded machine.
inline constexpr testwait::Waiter waitFor{std::chrono::seconds(30), std::chrono::milliseconds(2)};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NORIX_AUDIO_SINK", "null", 1);
        auto owned = std::make_unique<LocalLink>();
        ASSERT_TRUE(owned->ok()) << owned->error();
        link = owned.get();
        ASSERT_EQ(worker.startWithLink(std::move(owned)), 0);
        // The link in use has no name in /dev/shm, so that a case killed by its time-out leaves none.
        ASSERT_FALSE(locallinknames::mapped(::getpid()).empty());
        for (const std::string& name : locallinknames::inDevShm(::getpid()))
            ADD_FAILURE() << "the link in use has a name: /dev/shm/" << name;
        locallinknames::removeLeftNames(::getpid());
    }
    void TearDown() override { PlayerInternal::setStopWaitForTests(500, 10); }
    // Opens a channel the way code 22 does (no window).
    void open(int channel, const char* decoderFolder = "") {
        PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_PLAY);
        std::strncpy(reinterpret_cast<PlayPayload&>(m).decoderFolder, decoderFolder, PathFieldSize - 1);
        worker.dispatch(m);
        ASSERT_NE(worker.findPlayer(channel), nullptr);
    }
    int answerOf(int channel, int code) {
        PROCESS_MESSAGE m = message(channel, code);
        worker.dispatch(m);
        PROCESS_MESSAGE back;
        if (!link->next(back, 10000)) return -1000;
        EXPECT_EQ(back.code, code);
        return back.result;
    }
    DecoderInternal worker;
    LocalLink* link = nullptr;
};

TEST_F(CoreTest, StopAnswersMinus19WhileAHolderIsLeftAndTheGraphGoesWithItsLastHolder) {
    PlayerInternal::setStopWaitForTests(5, 10);
    open(1);
    std::shared_ptr<PlayerInternal> held = worker.findPlayer(1);
    std::weak_ptr<PlayerInternal> watch = held;
    EXPECT_EQ(answerOf(1, PROCESS_COMMAND_STOP), -19);
    // The channel is gone from the table all the same; the graph lives while it is held...
    EXPECT_EQ(worker.findPlayer(1), nullptr);
    EXPECT_EQ(answerOf(1, PROCESS_COMMAND_LOOKUP0), -4);
    EXPECT_FALSE(watch.expired());
    // ...and goes (stages stopped and deleted) with its last holder.
    held.reset();
    EXPECT_TRUE(watch.expired());

    // Without another holder the stop answers 0 and the graph goes at once.
    open(2);
    std::weak_ptr<PlayerInternal> second = worker.findPlayer(2);
    EXPECT_EQ(answerOf(2, PROCESS_COMMAND_STOP), 0);
    EXPECT_TRUE(second.expired());
    // A second code 22 for an open channel keeps its graph.
    open(3);
    std::weak_ptr<PlayerInternal> third = worker.findPlayer(3);
    open(3);
    EXPECT_EQ(worker.findPlayer(3), third.lock());
    EXPECT_EQ(worker.channelCount(), 1u);
}

TEST_F(CoreTest, AnswersWaitForRoomInTheRingAndTheHeartbeatIsDropped) {
    open(4);
    link->setAccepting(false);
    worker.sendHeartbeat();  // one attempt: dropped
    std::thread answering([&] {
        PROCESS_MESSAGE m = message(4, PROCESS_COMMAND_LOOKUP0);
        worker.dispatch(m);
    });
    PROCESS_MESSAGE back;
    EXPECT_FALSE(link->next(back, 100));
    link->setAccepting(true);
    answering.join();
    ASSERT_TRUE(link->next(back, 10000));
    EXPECT_EQ(back.code, PROCESS_COMMAND_LOOKUP0);
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(link->pending(), 0u);
    // With room, the heartbeat names the lowest channel.
    open(2);
    worker.sendHeartbeat();
    ASSERT_TRUE(link->next(back, 10000));
    EXPECT_EQ(back.code, PROCESS_COMMAND_HEARTBEAT);
    EXPECT_EQ(back.channel, 2);
}

// A gate the worker's ordered records pass before they are served: closed, the serving thread
// waits in it (`entered` once one has); open, everything goes through. Shared with the hook and
// opened at the end of the test whatever happens: the worker outlives the test's body.
struct DispatchGate {
    std::mutex lock;
    std::condition_variable opened;
    bool closed = true;
    bool entered = false;
    void open() {
        {
            std::lock_guard<std::mutex> lk(lock);
            closed = false;
        }
        opened.notify_all();
    }
    // The hook's part: says a record has come to the gate, and waits until it is open.
    void hold() {
        std::unique_lock<std::mutex> lk(lock);
        entered = true;
        opened.notify_all();
        opened.wait(lk, [&] { return !closed; });
    }
    // The test's part: true once a record has come to the gate (30 s at most).
    bool awaitEntered() {
        std::unique_lock<std::mutex> lk(lock);
        return opened.wait_for(lk, std::chrono::seconds(30), [&] { return entered; });
    }
    struct OpenAtEnd {
        std::shared_ptr<DispatchGate> gate;
        ~OpenAtEnd() { gate->open(); }
    };
};

TEST_F(CoreTest, AStuckBacklogEndsTheWorkerAndABusyOneDoesNot) {
    // Each record on the command thread first passes a gate: closed, the thread is stuck;
    // open, every record takes a little while (a busy thread, as when many channels set up
    // their decoders at once).
    auto gate = std::make_shared<DispatchGate>();
    DispatchGate::OpenAtEnd openAtEnd{gate};
    worker.setBeforeOrderedDispatchForTests([gate] {
        std::unique_lock<std::mutex> lk(gate->lock);
        gate->opened.wait(lk, [&] { return !gate->closed; });
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    worker.setTickForTests(20);
    worker.setBacklogStallForTests(400);
    const PROCESS_MESSAGE play = message(1, PROCESS_COMMAND_PLAY);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < DecoderInternal::QueueLimit + 1000; ++i) worker.enqueue(play);
    ASSERT_GE(worker.queued(), size_t(DecoderInternal::QueueLimit));

    // Stuck: the worker ends once the backlog has not moved for the stall time (counted in
    // whole milliseconds, so it may end up to 1 ms short of it).
    EXPECT_EQ(worker.runWatchdog(), DecoderInternal::BacklogEnd);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(399));

    // Busy: ticks keep finding more than the limit queued while the thread works it off; the
    // worker stays.
    const size_t before = worker.queued();
    gate->open();
    ASSERT_TRUE(waitFor([&] { return worker.queued() < before; }));
    ASSERT_GE(worker.queued(), size_t(DecoderInternal::QueueLimit));
    int end = -1;
    std::thread watchdog([&] { end = worker.runWatchdog(); });
    EXPECT_TRUE(waitFor([&] { return worker.queued() == 0; }, 60000));
    worker.stopWatchdog();
    watchdog.join();
    EXPECT_EQ(end, DecoderInternal::Stopped);
}

TEST_F(CoreTest, ACommandSentBehindItsChannelsPlayCommandRunsAfterItAndCarriesItsNumberBack) {
    // The parent sends a channel's commands right after its play command, without waiting for the
    // play command to be run: a command that would run on the pool at once (and find no graph)
    // waits behind the play command still queued, and its answer carries its number back.
    auto gate = std::make_shared<DispatchGate>();
    DispatchGate::OpenAtEnd openAtEnd{gate};
    worker.setBeforeOrderedDispatchForTests([gate] { gate->hold(); });
    worker.enqueue(message(3, PROCESS_COMMAND_PLAY));
    ASSERT_TRUE(gate->awaitEntered());
    PROCESS_MESSAGE query = message(3, PROCESS_COMMAND_GETVOLUME);
    setCommandNumber(query, 41);
    worker.enqueue(query);
    PROCESS_MESSAGE back;
    EXPECT_FALSE(link->next(back, 300)) << "answered " << back.result << " before the channel's graph existed";
    gate->open();
    ASSERT_TRUE(link->next(back, 10000));
    EXPECT_EQ(back.code, PROCESS_COMMAND_GETVOLUME);
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(commandNumber(back), 41u);
    // With the graph made, the next one runs at once.
    setCommandNumber(query, 42);
    worker.enqueue(query);
    ASSERT_TRUE(link->next(back, 10000));
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(commandNumber(back), 42u);
}

TEST_F(CoreTest, AStopRunsInItsChannelsOrderBetweenThePlayCommandsAroundIt) {
    // The parent may start a channel again while its stop is on its way: the stop runs in the
    // channel's order, after what came before it and before the play command behind it, so that
    // it never ends the new graph. The channel plays (its graph exists, nothing of it is queued);
    // a barrier waits at the held ordered thread, then the stop, a new play command and a second
    // barrier come. Nothing is answered while the thread is held; released, the answers come in
    // the order sent, and a query afterwards finds the new graph.
    open(6);
    auto gate = std::make_shared<DispatchGate>();
    DispatchGate::OpenAtEnd openAtEnd{gate};
    worker.setBeforeOrderedDispatchForTests([gate] { gate->hold(); });
    PROCESS_MESSAGE before = message(6, PROCESS_COMMAND_ENABLERENDER);
    reinterpret_cast<FlagPayload&>(before).on = 1;
    setCommandNumber(before, 11);
    worker.enqueue(before);
    ASSERT_TRUE(gate->awaitEntered());
    PROCESS_MESSAGE stop = message(6, PROCESS_COMMAND_STOP);
    setCommandNumber(stop, 12);
    worker.enqueue(stop);
    worker.enqueue(message(6, PROCESS_COMMAND_PLAY));
    PROCESS_MESSAGE after = before;
    setCommandNumber(after, 13);
    worker.enqueue(after);
    PROCESS_MESSAGE back;
    EXPECT_FALSE(link->next(back, 300)) << "command " << back.code << " (number " << commandNumber(back)
                                        << ") was answered ahead of the barrier before it";
    gate->open();
    struct Expected {
        int32_t code;
        uint32_t number;
    } order[] = {{PROCESS_COMMAND_ENABLERENDER, 11}, {PROCESS_COMMAND_STOP, 12}, {PROCESS_COMMAND_ENABLERENDER, 13}};
    std::string got;  // the answers as they came: code/number
    for (const Expected& e : order) {
        if (!link->next(back, 10000)) break;
        got += " " + std::to_string(back.code) + "/" + std::to_string(commandNumber(back));
        EXPECT_EQ(back.code, e.code);
        EXPECT_EQ(commandNumber(back), e.number);
        // A barrier's result does not matter (the channel has no window to draw in).
        if (e.code == PROCESS_COMMAND_STOP) {
            EXPECT_EQ(back.result, 0);
        }
    }
    EXPECT_EQ(got, " " + std::to_string(PROCESS_COMMAND_ENABLERENDER) + "/11 " + std::to_string(PROCESS_COMMAND_STOP) +
                       "/12 " + std::to_string(PROCESS_COMMAND_ENABLERENDER) + "/13");
    // The play command behind the stop made the channel's graph anew: a query finds it.
    PROCESS_MESSAGE query = message(6, PROCESS_COMMAND_GETVOLUME);
    setCommandNumber(query, 14);
    worker.enqueue(query);
    ASSERT_TRUE(link->next(back, 10000));
    EXPECT_EQ(back.code, PROCESS_COMMAND_GETVOLUME);
    EXPECT_EQ(commandNumber(back), 14u);
    EXPECT_EQ(back.result, 0);
    EXPECT_NE(worker.findPlayer(6), nullptr);
}

TEST_F(CoreTest, ACommandThePoolRefusesIsAnsweredWithFailureAndItsNumber) {
    // A pool whose queue is full takes no job: the command is answered all the same, with
    // WORKER_FAILED and the number it carried, so that the parent's call learns it at once and
    // nothing stays owed.
    open(2);
    worker.setPoolRefusesForTests(true);
    PROCESS_MESSAGE query = message(2, PROCESS_COMMAND_GETVOLUME);
    setCommandNumber(query, 73);
    worker.enqueue(query);
    worker.setPoolRefusesForTests(false);
    PROCESS_MESSAGE back;
    ASSERT_TRUE(link->next(back, 10000)) << "a refused command went unanswered";
    EXPECT_EQ(back.code, PROCESS_COMMAND_GETVOLUME);
    EXPECT_EQ(back.channel, 2);
    EXPECT_EQ(back.result, WORKER_FAILED);
    EXPECT_EQ(commandNumber(back), 73u);
}

TEST_F(CoreTest, TheBuffersFiguresAreTakenBehindTheRecordsHandedOverBeforeThem) {
    // The parent sends a buffer-size query right after media, without waiting: the worker takes
    // the figures once the records before it are in the buffer, never before. The channel is
    // paused, so that its buffer keeps what it gets; its codec is the scripted plug-in's.
    constexpr int kCodec = 91;
    testsupport::DecoderTree tree("figures");
    tree.add("A_Test", "scripted", "Scripted", "1.0", {kCodec}, NORIX_TESTSCRIPTED_PATH);
    open(4, tree.root().c_str());
    using Ostrel::Base::MediaPackage;
    // Hands a record over in a block of the data area, as the parent does.
    auto input = [&](const MediaPackage& record) {
        uint32_t address = 0;
        void* block = link->allocate(record.size(), address);
        if (!block) return false;
        std::memcpy(block, record.getBuffer(), record.size());
        PROCESS_MESSAGE m = message(4, PROCESS_COMMAND_INPUTDATA);
        payloadOf<PointerPayload>(m).address = address;
        payloadOf<PointerPayload>(m).length = int32_t(record.size());
        worker.enqueue(m);
        return true;
    };
    MediaPackage header(MediaPackage::FrameStreamHeader, uint8_t(kCodec), 0, 4, 0, 0, nullptr);
    header.addExtraCodecInfo(uint16_t(kCodec), 0xFFFF);
    header.addFrameData("hdr!");
    ASSERT_TRUE(input(header));
    PROCESS_MESSAGE m = message(4, PROCESS_COMMAND_SETBUFFERSIZE);
    payloadOf<BufferSizePayload>(m).first = 4u << 20;
    worker.enqueue(m);
    m = message(4, PROCESS_COMMAND_PLAYCTRL);
    payloadOf<PlayCtrlPayload>(m).subCode = PLAYCTRL_PAUSE;
    worker.enqueue(m);
    PROCESS_MESSAGE back;
    for (int answers = 0; answers < 2;) {
        ASSERT_TRUE(link->next(back, 10000));
        if (back.code != PROCESS_COMMAND_SETBUFFERSIZE && back.code != PROCESS_COMMAND_PLAYCTRL) continue;
        ASSERT_EQ(back.result, 0) << "command " << back.code;
        ++answers;
    }
    EXPECT_TRUE(waitFor([&] { return worker.queued() == 0; }));

    auto gate = std::make_shared<DispatchGate>();
    DispatchGate::OpenAtEnd openAtEnd{gate};
    worker.setBeforeOrderedDispatchForTests([gate] { gate->hold(); });
    const std::string payload(256 * 1024, '\x22');
    MediaPackage frame(MediaPackage::FrameKey, uint8_t(kCodec), 0, uint32_t(payload.size()), 40, 1, nullptr);
    ASSERT_TRUE(frame.addFrameData(payload.data()));
    ASSERT_TRUE(input(frame));
    ASSERT_TRUE(gate->awaitEntered());  // the record is held in its turn

    PROCESS_MESSAGE figures = message(4, PROCESS_COMMAND_GETBUFFERSIZE);
    setCommandNumber(figures, 88);
    worker.enqueue(figures);
    EXPECT_FALSE(link->next(back, 300)) << "the figures were taken before the record was in the buffer";
    gate->open();
    // The record's own notice (no decoder for it here) may come first.
    bool answered = false;
    while (!answered && link->next(back, 10000)) answered = back.code == PROCESS_COMMAND_GETBUFFERSIZE;
    ASSERT_TRUE(answered);
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(commandNumber(back), 88u);
    EXPECT_EQ(payloadOf<BufferSizePayload>(back).first, 4u << 20);
    EXPECT_LE(payloadOf<BufferSizePayload>(back).second, (4u << 20) - uint32_t(payload.size()))
        << "the figures do not count the record";
}

// A record received while the channel's earlier record is still being served (its turn has not
// come) is still a word from the parent: the idle count starts again at once.
TEST_F(CoreTest, ARecordWaitingBehindASlowOneResetsTheIdleCount) {
    auto gate = std::make_shared<DispatchGate>();
    DispatchGate::OpenAtEnd openAtEnd{gate};
    worker.setBeforeOrderedDispatchForTests([gate] { gate->hold(); });
    // The first record is held in its turn; the watchdog counts idle ticks meanwhile.
    worker.receive(message(1, PROCESS_COMMAND_PLAY));
    ASSERT_TRUE(gate->awaitEntered());
    // Ticks of 100 ms: two counted, and 28 more before an idle end would reset the count.
    worker.setTickForTests(100);
    int end = -1;
    std::thread watchdog([&] { end = worker.runWatchdog(); });
    const bool counted = waitFor([&] { return worker.idleTicks() >= 2; });
    worker.stopWatchdog();
    watchdog.join();
    ASSERT_TRUE(counted);
    ASSERT_EQ(end, DecoderInternal::Stopped);
    ASSERT_GE(worker.idleTicks(), 2u);
    // The watchdog has stopped: nothing but the record below moves the count.
    worker.receive(message(1, PROCESS_COMMAND_PLAY));
    EXPECT_EQ(worker.idleTicks(), 0u);
    EXPECT_EQ(worker.queued(), 1u);  // still waiting for its turn
    gate->open();
    EXPECT_TRUE(waitFor([&] { return worker.queued() == 0; }));
}

TEST_F(CoreTest, KeyBlocksAreFreedOnceCopiedAndOnlyWholeBlocksAreRead) {
    open(5);
    struct Case {
        int channel;
        uint32_t size;   // of the block
        int32_t length;  // claimed
        int result;
        bool freed;
    };
    const Case cases[] = {
        {5, 16, 16, 0, true},       // a right-sized key
        {5, 16, 15, -1, true},      // the stage wants 16 bytes
        {5, 16, 64, -1, false},     // longer than its block: not read, not freed
        {5, 2048, 2048, -1, true},  // too long for a key
        {6, 16, 16, -4, true},      // unknown channel: the block is still freed
    };
    for (const auto& c : cases) {
        uint32_t address = 0;
        void* block = link->allocate(c.size, address);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x33, c.size);
        PROCESS_MESSAGE m = message(c.channel, PROCESS_COMMAND_SETDECRYPTKEY);
        reinterpret_cast<PointerPayload&>(m).address = address;
        reinterpret_cast<PointerPayload&>(m).length = c.length;
        worker.dispatch(m);
        EXPECT_EQ(m.result, c.result) << c.channel << " " << c.length;
        EXPECT_EQ(link->bytesInUse() == 0, c.freed) << c.channel << " " << c.length;
        if (!c.freed) link->release(block);
    }
    EXPECT_EQ(link->pending(), 0u);  // code 34 is never answered
}

TEST_F(CoreTest, DecryptionIsSplicedAheadOfTheDemultiplexerAndTheNoticeBlockIsTheParents) {
    open(7, NORIX_DECODER_TREE);
    // A program-stream key frame carrying encryption information.
    Ostrel::Base::MediaPackage record(Ostrel::Base::MediaPackage::FrameKey, 1, 0x80, 64, 0, 0, nullptr);
    std::string ext = std::string("\x01\x00", 2) + std::string(16, 'k') + std::string(16, 'i') + std::string(8, 'c');
    ASSERT_TRUE(record.addExtension(Ostrel::Base::MediaPackage::ExtEncryption, ext.data(), uint16_t(ext.size())));
    std::string body(64, 'x');
    ASSERT_TRUE(record.addFrameData(body.data()));
    uint32_t address = 0;
    void* block = link->allocate(record.size(), address);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, record.getBuffer(), record.size());
    PROCESS_MESSAGE input = message(7, PROCESS_COMMAND_INPUTDATA);
    reinterpret_cast<PointerPayload&>(input).address = address;
    worker.dispatch(input);

    auto player = worker.findPlayer(7);
    ASSERT_NE(player, nullptr);
    ASSERT_NE(player->demux(), nullptr);
    // buffer -> decryption -> demultiplexer -> pacing
    EXPECT_EQ(player->buffer()->getOutputPin()->getConnectedPin(), player->decipher()->getInputPin());
    EXPECT_EQ(player->decipher()->getOutputPin()->getConnectedPin(), player->demux()->getInputPin());
    EXPECT_EQ(player->demux()->getOutputPin()->getConnectedPin(), player->pacing()->getInputPin());
    player.reset();

    // Without a key the decryption stage asks for one: notice 33 with a block the parent frees.
    PROCESS_MESSAGE back;
    bool noticed = false;
    while (!noticed && link->next(back, 10000)) {
        if (back.code != PROCESS_COMMAND_ENCRYPT_NOTIFY) continue;
        noticed = true;
        auto& p = reinterpret_cast<PointerPayload&>(back);
        EXPECT_EQ(back.channel, 7);
        EXPECT_EQ(p.length, EncryptNoticeSize);
        void* notice = link->fromAddress(p.address, EncryptNoticeSize);
        ASSERT_NE(notice, nullptr);
        link->release(notice);
    }
    EXPECT_TRUE(noticed);
    EXPECT_EQ(answerOf(7, PROCESS_COMMAND_STOP), 0);
    EXPECT_EQ(link->bytesInUse(), 0u);
}

// Channels set up at once: while the decoder set-ups of 40 channels hang (more than a foundation
// pool has threads on any machine), another channel's records keep moving and its first picture
// reaches its window; each channel's records keep their order.
TEST_F(CoreTest, HangingDecoderSetUpsOfOtherChannelsDoNotHoldAChannelsFirstPicture) {
    constexpr int kHeld = 90, kFree = 91;  // video codecs served by the scripted plug-in
    constexpr int kHeldChannels = 40;
    constexpr int kChannels = kHeldChannels + 1;  // the last one is free
    testsupport::DecoderTree tree("setups");
    const auto folder = tree.add("A_Test", "scripted", "Scripted", "1.0", {kHeld, kFree}, NORIX_TESTSCRIPTED_PATH);
    void* plugin = ::dlopen((folder / "Scripted.so").c_str(), RTLD_NOW);
    ASSERT_NE(plugin, nullptr) << ::dlerror();
    auto controlOf = reinterpret_cast<TestDecoderControl* (*)()>(::dlsym(plugin, "testDecoderControl"));
    ASSERT_NE(controlOf, nullptr);
    TestDecoderControl& control = *controlOf();
    // Released whatever happens: drain jobs outlive this body.
    struct Release {
        TestDecoderControl& c;
        void* plugin;
        void now() {
            {
                std::lock_guard<std::mutex> lock(c.mutex);
                c.holdInitCodecs.clear();
            }
            c.changed.notify_all();
        }
        ~Release() { now(); }
    } release{control, plugin};
    {
        std::lock_guard<std::mutex> lock(control.mutex);
        control.holdInitCodecs = {kHeld};
        control.inits.clear();
    }

    std::vector<HWND> windows;
    for (int c = 0; c < kChannels; ++c) windows.push_back(D3DLayer::createOffscreenWindow(64, 32));
    auto codecOf = [&](int c) { return c < kHeldChannels ? kHeld : kFree; };
    auto place = [&](int channel, const Ostrel::Base::MediaPackage& record) {
        uint32_t address = 0;
        void* block = link->allocate(record.size(), address);
        ASSERT_NE(block, nullptr);
        std::memcpy(block, record.getBuffer(), record.size());
        PROCESS_MESSAGE input = message(channel, PROCESS_COMMAND_INPUTDATA);
        reinterpret_cast<PointerPayload&>(input).address = address;
        worker.enqueue(input);
    };
    using Ostrel::Base::MediaPackage;
    for (int c = 0; c < kChannels; ++c) {
        const int channel = c + 1;
        PROCESS_MESSAGE play = message(channel, PROCESS_COMMAND_PLAY);
        reinterpret_cast<PlayPayload&>(play).window = windows[size_t(c)];
        std::strncpy(reinterpret_cast<PlayPayload&>(play).decoderFolder, tree.root().c_str(), PathFieldSize - 1);
        worker.enqueue(play);
        MediaPackage header(MediaPackage::FrameStreamHeader, uint8_t(codecOf(c)), 0, 4, 0, 0, nullptr);
        header.addExtraCodecInfo(uint16_t(codecOf(c)), 0xFFFF);
        header.addFrameData("hdr!");
        place(channel, header);
    }
    // Every held channel's set-up has begun (and hangs) before the free channel's pictures come.
    {
        std::unique_lock<std::mutex> lock(control.mutex);
        ASSERT_TRUE(control.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            int held = 0;
            for (const auto& i : control.inits) held += i.codec == kHeld;
            return held >= kHeldChannels;
        }));
    }
    // I420 pictures (4 x 2, 12 bytes each), 40 ms apart: 10 for every channel now.
    uint32_t pictures = 0;
    auto placePicture = [&](int c) {
        const uint32_t i = pictures;
        MediaPackage frame(MediaPackage::FrameKey, uint8_t(codecOf(c)), 0, 12, 40 * i, i, nullptr);
        frame.addFrameData("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80");
        place(c + 1, frame);
    };
    for (; pictures < 10; ++pictures)
        for (int c = 0; c < kChannels; ++c) placePicture(c);
    // The presenter shows no picture that reaches it in the millisecond of its first one (that
    // one only starts its frame-rate count). On a busy machine a channel's pictures can reach it
    // all at once (its decoder's thread, started at the end of its set-up, may first run when all
    // of them wait for it), and then none is shown. As a live stream does, a channel not shown yet
    // gets a further picture now and then: the waits below are for its first picture shown, not
    // for the timing of a burst.
    auto shown = [&](int c) { return D3DLayer::presentCount(windows[size_t(c)]) > 0; };
    auto lastMore = std::chrono::steady_clock::now();
    auto shownFeeding = [&](int c, int from, int to) {
        if (shown(c)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastMore >= std::chrono::milliseconds(200)) {
            lastMore = now;
            for (int other = from; other < to; ++other)
                if (!shown(other)) placePicture(other);
            ++pictures;
        }
        return false;
    };
    EXPECT_TRUE(waitFor([&] { return shownFeeding(kChannels - 1, kChannels - 1, kChannels); }));
    for (int c = 0; c < kHeldChannels; ++c)
        EXPECT_EQ(D3DLayer::presentCount(windows[size_t(c)]), 0u) << "channel " << c + 1;  // still setting up
    EXPECT_GT(worker.queued(), 0u);  // their records wait in their own queues

    release.now();
    for (int c = 0; c < kHeldChannels; ++c)
        EXPECT_TRUE(waitFor([&] { return shownFeeding(c, c, kHeldChannels); })) << "channel " << c + 1;
    EXPECT_TRUE(waitFor([&] { return worker.queued() == 0; }));
    // A channel whose pictures are all shown starves and says so (notice 32) before its stop's
    // answer may come: the answer is looked for among what the worker wrote.
    for (int channel = 1; channel <= kChannels; ++channel) {
        PROCESS_MESSAGE stop = message(channel, PROCESS_COMMAND_STOP);
        worker.dispatch(stop);
        PROCESS_MESSAGE back;
        bool answered = false;
        while (!answered && link->next(back, 10000)) answered = back.code == PROCESS_COMMAND_STOP;
        ASSERT_TRUE(answered);
        EXPECT_EQ(back.channel, channel);
        EXPECT_EQ(back.result, 0);
    }
    EXPECT_TRUE(waitFor([&] { return link->bytesInUse() == 0; }));
    for (HWND w : windows) D3DLayer::destroyOffscreenWindow(w);
}

TEST(WorkerOptionsTest, CommandLines) {
    struct Case {
        std::vector<const char*> argv;
        bool ok;
        const char* name;
        uintptr_t base;
    };
    const Case cases[] = {
        {{"w", "-p", "65536", "-n", "a"}, true, "a", 65536},
        {{"w", "-n", "a", "-p", "65536"}, true, "a", 65536},
        {{"w", "-n a -p 65536"}, true, "a", 65536},
        {{"w", "-n", "a", "-p", "65536", "-n", "b"}, true, "b", 65536},  // the later value wins
        {{"w", "-n", "a", "-p", "65536", "odd"}, true, "a", 65536},
        {{"w", "-p", "65536"}, false, "", 0},
        {{"w", "-n", "a"}, false, "", 0},
        {{"w", "-n", "a", "-p", "4294967296"}, false, "", 0},   // 4 GiB
        {{"w", "-n", "a", "-p", "18446744073709617152"}, false, "", 0},  // wraps 64 bits
        {{"w", "-n", "a", "-p", "65536x"}, false, "", 0},
        {{"w", "-n", "a", "-p", "0"}, false, "", 0},
    };
    for (const auto& c : cases) {
        WorkerOptions o;
        EXPECT_EQ(o.parse(int(c.argv.size()), c.argv.data()), c.ok) << c.argv[1];
        if (c.ok) {
            EXPECT_EQ(o.name, c.name);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(o.base), c.base);
        } else {
            EXPECT_FALSE(o.error.empty());
        }
    }
    const std::string longName(120, 'n');
    const char* tooLong[] = {"w", "-n", longName.c_str(), "-p", "65536"};
    WorkerOptions o;
    EXPECT_FALSE(o.parse(5, tooLong));
    const std::string fits(119, 'n');
    const char* longest[] = {"w", "-n", fits.c_str(), "-p", "65536"};
    EXPECT_TRUE(o.parse(5, longest));
}

}  // namespace

TEST_F(CoreTest, StreamHeadersAreCachedOnlyForChannelsThatPlay) {
    open(3);
    HeaderPackageCache::instance().clear();
    auto inputHeader = [&](int channel) {
        Ostrel::Base::MediaPackage header(Ostrel::Base::MediaPackage::FrameStreamHeader, 1, 0, 32, 0, 0, nullptr);
        uint32_t address = 0;
        void* block = link->allocate(header.size(), address);
        EXPECT_NE(block, nullptr);
        if (!block) return -1000;
        std::memcpy(block, header.getBuffer(), header.size());
        PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_INPUTDATA);
        reinterpret_cast<PointerPayload&>(m).address = address;
        worker.dispatch(m);
        return m.result;
    };
    // Ids the parent makes up keep nothing: the record is refused and its block freed.
    for (int channel : {7, 1000, -5, 1 << 30}) EXPECT_EQ(inputHeader(channel), -4) << channel;
    EXPECT_EQ(HeaderPackageCache::instance().size(), 0u);
    EXPECT_EQ(link->bytesInUse(), 0u);
    if (inputHeader(3) != 0) {
        PROCESS_MESSAGE failure;  // no decoder for codec 1 here: the input error notice
        ASSERT_TRUE(link->next(failure, 10000));
        EXPECT_EQ(failure.code, PROCESS_COMMAND_INPUTERROR);
    }
    EXPECT_EQ(HeaderPackageCache::instance().size(), 1u);
    EXPECT_EQ(answerOf(3, PROCESS_COMMAND_STOP), 0);
    EXPECT_EQ(HeaderPackageCache::instance().size(), 0u);
}
