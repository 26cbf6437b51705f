// A real PlayWorker process driven through its shared-memory link as the player library drives
// it: the command table, unknown channels, data-area blocks, the idle watchdog, the command line,
// a worker killed while it holds a lock, and a stream without a decoder.

#include <sys/stat.h>

#include "MediaFeed.h"
#include "WorkerHarness.h"

using namespace workertest;

namespace {

class WorkerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(parent.create(&error)) << error;
    }
    void TearDown() override {
        worker.kill();
        // Every block the parent placed or the worker allocated is gone.
        if (parent.link) {
            EXPECT_EQ(parent.link->bytesInUse(), 0u);
        }
    }
    void startWorker(const std::map<std::string, std::string>& env = {}) {
        ASSERT_TRUE(parent.startWorker(worker, env));
        // The worker is serving once it answers.
        ASSERT_EQ(parent.askResult(9999, PROCESS_COMMAND_LOOKUP0), -4) << worker.output();
    }
    ParentLink parent;
    WorkerProcess worker;
};

TEST_F(WorkerProcessTest, EveryAnsweredCodeOnAnUnknownChannelAnswersMinus4) {
    startWorker();
    const int codes[] = {0, 1, 2, 3, 4, 7, 8, 9, 10, 13, 14, 16, 17, 18, 19, 20, 21, 24, 25, 30, 31};
    for (int code : codes) {
        PROCESS_MESSAGE m = message(77, code);
        ASSERT_TRUE(parent.ask(m)) << "code " << code;
        EXPECT_EQ(m.result, -4) << "code " << code;
    }
    // 6 and 15 are not supported on any channel.
    EXPECT_EQ(parent.askResult(77, PROCESS_COMMAND_UNSUPPORTED6), -7);
    EXPECT_EQ(parent.askResult(77, PROCESS_COMMAND_UNSUPPORTED15), -7);
    // 32 and 33 come back unchanged, with result 0.
    for (int code : {int(PROCESS_COMMAND_STOPPLAY), int(PROCESS_COMMAND_ENCRYPT_NOTIFY)}) {
        PROCESS_MESSAGE m = message(5, code);
        for (size_t i = 8; i < 300; ++i) reinterpret_cast<uint8_t*>(&m)[i] = uint8_t(i * 13);
        m.result = 1234;
        PROCESS_MESSAGE back = m;
        ASSERT_TRUE(parent.ask(back));
        EXPECT_EQ(back.result, 0);
        EXPECT_EQ(std::memcmp(&back, &m, 300), 0) << "code " << code;
    }
    EXPECT_TRUE(worker.said("PlayInternal send command:33 channel:5"));
}

TEST_F(WorkerProcessTest, LogLinesGoToStderrByLevelAndStdoutStaysEmpty) {
    // The same session (a graph made and stopped, notices 32 and 33 passed on, the idle end)
    // with and without the debug lines.
    struct Case {
        const char* log;
        bool debug;
    } cases[] = {{"debug", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        WorkerProcess w;
        // Ticks of 100 ms: the idle end (30 ticks) comes soon after the last command, and not
        // between two commands on a busy machine.
        ASSERT_TRUE(parent.startWorker(w, {{"NORIX_PLAYWORKER_TICK_MS", "100"}, {"NORIX_PLAYWORKER_LOG", c.log}}));
        ASSERT_TRUE(parent.play(4, 0, STREAM_MODE_LIVE, ""));
        // Play has no answer; 18 is answered on the same ordered thread, after it. The stop
        // runs on the pool and would otherwise overtake the play.
        EXPECT_NE(parent.askResult(4, PROCESS_COMMAND_ENABLERENDER), -4);
        EXPECT_EQ(parent.askResult(4, PROCESS_COMMAND_STOP), 0);
        EXPECT_EQ(parent.askResult(5, PROCESS_COMMAND_STOPPLAY), 0);
        EXPECT_EQ(parent.askResult(5, PROCESS_COMMAND_ENCRYPT_NOTIFY), 0);
        const int status = w.waitExit(30000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // Ended: both outputs are complete. The idle end is an info line, always written.
        const std::string err = w.output();
        EXPECT_NE(err.find("g_unExitTimes >= PROCESS_EXIT_TIMES"), std::string::npos) << err;
        for (const char* line : {"Run address:", "new PlayerInternal nChannel(4)", "begin stop nChannel(4)",
                                 "end stop nChannel(4)"}) {
            EXPECT_EQ(err.find(line) != std::string::npos, c.debug) << line << " in:\n" << err;
        }
        // What the worker sends the parent of its own accord (the echoes of 32 and 33) is an
        // error line: always written.
        for (const char* line : {"PlayInternal send command:32 channel:5", "PlayInternal send command:33 channel:5"})
            EXPECT_NE(err.find(line), std::string::npos) << line << " in:\n" << err;
        EXPECT_EQ(w.stdoutText(), "");
    }
}

TEST_F(WorkerProcessTest, CodesWithoutAnswerWriteNothingAndDataBlocksOfUnknownChannelsAreFreed) {
    startWorker();
    // A media record and a key for a channel nobody opened: both blocks are freed, nothing answers.
    auto& media = avMedia();
    ASSERT_TRUE(media.ok) << media.error;
    auto records = avRecords(media, 0, false);
    ASSERT_TRUE(parent.input(42, *records[0]));
    unsigned got = 0;
    void* key = parent.link->getMallckFreeObjcPtr()->malloc(16, got);
    ASSERT_NE(key, nullptr);
    std::memset(key, 0x5A, 16);
    PROCESS_MESSAGE setKey = message(42, PROCESS_COMMAND_SETDECRYPTKEY);
    as<PointerPayload>(setKey).address = parent.link->toAddress(key);
    as<PointerPayload>(setKey).length = 16;
    ASSERT_TRUE(parent.send(setKey));
    // Codes without an answer, including unknown ones, a received heartbeat and input error.
    for (int code : {5, 11, 12, 22 + 7, 35, 36, 26, 37, 38, 1000, -3}) ASSERT_TRUE(parent.send(message(42, code)));
    // An address that is no allocated block is refused without reading it.
    PROCESS_MESSAGE wild = message(42, PROCESS_COMMAND_INPUTDATA);
    as<PointerPayload>(wild).address = parent.link->toAddress(parent.link->getShareStartMemBuffer()) + 4096;
    ASSERT_TRUE(parent.send(wild));
    EXPECT_TRUE(parent.drained());
    // The next record that comes back is the answer to this lookup: nothing else was written.
    ASSERT_TRUE(parent.send(message(43, PROCESS_COMMAND_LOOKUP1)));
    Inbox::Entry e;
    ASSERT_TRUE(parent.inbox.next(e));
    EXPECT_EQ(e.m.code, PROCESS_COMMAND_LOOKUP1);
    EXPECT_EQ(e.m.channel, 43);
    EXPECT_EQ(e.m.result, -4);
    EXPECT_TRUE(worker.running());
}

TEST_F(WorkerProcessTest, AnInvalidMediaRecordIsFreedAndAStreamWithoutDecoderGivesNotice26) {
    startWorker();
    ASSERT_TRUE(parent.play(3, 0, STREAM_MODE_LIVE, NORIX_DECODER_TREE));
    // A block whose bytes are no media record: freed, no notice.
    unsigned got = 0;
    char* junk = static_cast<char*>(parent.link->getMallckFreeObjcPtr()->malloc(100, got));
    ASSERT_NE(junk, nullptr);
    std::memset(junk, 0xEE, 100);
    PROCESS_MESSAGE bad = message(3, PROCESS_COMMAND_INPUTDATA);
    as<PointerPayload>(bad).address = parent.link->toAddress(junk);
    ASSERT_TRUE(parent.send(bad));
    // A record whose declared size runs past its block: freed, not read past the block.
    MediaPackage big(MediaPackage::FrameKey, 1, 0, 5000, 0, 0, nullptr);
    char* shortBlock = static_cast<char*>(parent.link->getMallckFreeObjcPtr()->malloc(1024, got));
    ASSERT_NE(shortBlock, nullptr);
    std::memcpy(shortBlock, big.getBuffer(), 1024);
    as<PointerPayload>(bad).address = parent.link->toAddress(shortBlock);
    as<PointerPayload>(bad).length = 1024;
    ASSERT_TRUE(parent.send(bad));
    EXPECT_TRUE(parent.drained());

    // Video codec 99 has no decoder component: each record is refused with -8, told by notice 26.
    auto& media = avMedia();
    ASSERT_TRUE(media.ok) << media.error;
    ASSERT_TRUE(parent.input(3, *streamHeader(media.video, 99, 32)));
    PROCESS_MESSAGE notice;
    ASSERT_TRUE(parent.inbox.nextOf(PROCESS_COMMAND_INPUTERROR, notice)) << worker.output();
    EXPECT_EQ(notice.channel, 3);
    EXPECT_EQ(notice.result, -8);
    EXPECT_TRUE(parent.drained());
    EXPECT_EQ(parent.askResult(3, PROCESS_COMMAND_STOP), 0);
    // Stopped: the channel is gone.
    EXPECT_EQ(parent.askResult(3, PROCESS_COMMAND_LOOKUP0), -4);
}

// Idle ticks of 100 ms: heartbeats flow one a tick from 1.5 s after the last command.
TEST_F(WorkerProcessTest, CodesWithoutAnswerStillResetTheIdleCount) {
    startWorker({{"NORIX_PLAYWORKER_TICK_MS", "100"}});
    ASSERT_TRUE(parent.play(1, 0, STREAM_MODE_LIVE, ""));
    for (int code : {5, 11, 12, 37}) {
        // Heartbeats are flowing...
        PROCESS_MESSAGE beat;
        ASSERT_TRUE(parent.inbox.nextOf(PROCESS_COMMAND_HEARTBEAT, beat));
        EXPECT_EQ(beat.channel, 1);
        ASSERT_TRUE(parent.send(message(1, code)));
        // ...and stop once the record is served: in the next 1.2 s only those written before it
        // was served arrive (about 12 would without the reset; the next after it comes 1.4 s on).
        int beats = 0;
        Inbox::Entry e;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
        while (parent.inbox.next(e, 50)) ++beats;
        while (std::chrono::steady_clock::now() < until)
            if (parent.inbox.next(e, 50)) ++beats;
        EXPECT_LE(beats, 5) << "code " << code << " did not reset the idle count";
    }
    EXPECT_TRUE(worker.running());
}

TEST_F(WorkerProcessTest, WatchdogSendsHeartbeatsFromTick15AndEndsAtTick30) {
    ASSERT_TRUE(parent.startWorker(worker, {{"NORIX_PLAYWORKER_TICK_MS", "20"}}));
    ASSERT_TRUE(parent.play(4, 0, STREAM_MODE_LIVE, ""));
    // The process ends by itself with exit code 0.
    const int status = worker.waitExit(30000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(worker.said("g_unExitTimes >= PROCESS_EXIT_TIMES", 1000));
    // One heartbeat a tick from the 15th to the 29th, for the lowest channel.
    int beats = 0;
    Inbox::Entry e;
    while (parent.inbox.next(e, 200)) {
        ASSERT_EQ(e.m.code, PROCESS_COMMAND_HEARTBEAT);
        EXPECT_EQ(e.m.channel, 4);
        ++beats;
    }
    EXPECT_EQ(beats, 15);
}

TEST_F(WorkerProcessTest, WithoutAChannelThereIsNoHeartbeatAndTheWorkerStillEnds) {
    ASSERT_TRUE(parent.startWorker(worker, {{"NORIX_PLAYWORKER_TICK_MS", "20"}}));
    ASSERT_EQ(parent.askResult(1, PROCESS_COMMAND_LOOKUP0), -4);
    const int status = worker.waitExit(30000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(parent.inbox.size(), 0u);
}

TEST_F(WorkerProcessTest, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool serves;
    };
    const std::string base = parent.baseText();
    const std::string n = parent.name;
    const Case cases[] = {
        {{"-p", base, "-n", n}, true},         // either order
        {{"-n", n, "-p", base}, true},
        {{"-n " + n + " -p " + base}, true},   // one argument, split at blanks
        {{"-p", base}, false},                 // "-n" missing
        {{"-n", n}, false},                    // "-p" missing
        {{"-n", n, "-p", "99999999999999999999999"}, false},  // overflows
        {{"-n", n, "-p", "-4096"}, false},
        {{"-n", n, "-p", "4097"}, false},      // not page-aligned
        {{"-n", std::string(120, 'x'), "-p", base}, false},  // a token over 119 characters
    };
    for (const auto& c : cases) {
        WorkerProcess w;
        ASSERT_TRUE(w.start(c.args, {{"NORIX_PLAYWORKER_TICK_MS", "20"}}));
        if (c.serves) {
            EXPECT_EQ(parent.askResult(9, PROCESS_COMMAND_LOOKUP0), -4) << c.args[0];
            const int status = w.waitExit(30000);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            const int status = w.waitExit(30000);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 255) << c.args[0] << " " << c.args[1];
        }
    }
    // No argument at all: exit code 0 at once.
    WorkerProcess bare;
    ASSERT_TRUE(bare.start({}));
    const int status = bare.waitExit(30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(WorkerProcessTest, AWorkerKilledHoldingItsRingLockIsRecoveredByTheNextOne) {
    ASSERT_TRUE(parent.startWorker(worker, {{"NORIX_PLAYWORKER_HOLD_LOCK", "ring"}}));
    ASSERT_TRUE(parent.send(message(1, PROCESS_COMMAND_LOOKUP0)));
    ASSERT_TRUE(worker.said("holding lock 1")) << worker.output();
    worker.kill();
    // The parent's writes go on, and a new worker takes the dead side and its lock over.
    ASSERT_TRUE(parent.send(message(2, PROCESS_COMMAND_LOOKUP0)));
    WorkerProcess second;
    ASSERT_TRUE(parent.startWorker(second));
    PROCESS_MESSAGE m;
    ASSERT_TRUE(parent.inbox.nextOf(PROCESS_COMMAND_LOOKUP0, m)) << second.output();
    EXPECT_EQ(m.channel, 2);
    EXPECT_EQ(m.result, -4);
    EXPECT_EQ(parent.askResult(3, PROCESS_COMMAND_LOOKUP1), -4);
}

TEST_F(WorkerProcessTest, ALocalFileOpensOnceItExistsAndAnswersKeyFramePositions) {
    startWorker();
    PROCESS_MESSAGE open = message(6, PROCESS_COMMAND_OPENFILE);
    std::strcpy(as<OpenFilePayload>(open).path, "/nonexistent/none.zrmd");
    ASSERT_TRUE(parent.ask(open));
    EXPECT_NE(open.result, 0);
    // A file that could not be opened leaves nothing behind: the real file opens afterwards.
    open = message(6, PROCESS_COMMAND_OPENFILE);
    // The path field is filled to its end: the worker cuts it at the field's last byte.
    std::memset(as<OpenFilePayload>(open).path, '/', PathFieldSize);
    const std::string fixture = std::string(NORIX_STAGES_FIXTURES) + "/gop.zrmd";
    std::memcpy(as<OpenFilePayload>(open).path + PathFieldSize - 1 - fixture.size(), fixture.data(), fixture.size());
    ASSERT_TRUE(parent.ask(open));
    EXPECT_EQ(open.result, 0) << worker.output();
    // Key frames at 0, 200 and 400 ms: the last one not after the target.
    const std::pair<uint64_t, uint64_t> positions[] = {{0, 0}, {199, 0}, {300, 200}, {400, 400}, {5000, 400}};
    for (const auto& pos : positions) {
        PROCESS_MESSAGE m = message(6, PROCESS_COMMAND_GETKEYFRAMEPOS);
        as<KeyFramePosPayload>(m).position = pos.first;
        ASSERT_TRUE(parent.ask(m));
        EXPECT_EQ(m.result, 0);
        EXPECT_EQ(as<KeyFramePosPayload>(m).keyFramePosition, pos.second) << pos.first;
    }
    ASSERT_TRUE(parent.send(message(6, PROCESS_COMMAND_CLOSEFILE)));
    EXPECT_EQ(parent.askResult(6, PROCESS_COMMAND_STOP), 0);
}

TEST_F(WorkerProcessTest, AnExistingNameIsRefusedAndTheSegmentIsPrivate) {
    std::string error;
    Inbox other;
    std::unique_ptr<ShareMEMBuffer> again(ShareMEMBuffer::createBelow4G(
        parent.name.c_str(), LinkRecordCount, LinkRecordSize, LinkRecordCount, LinkRecordSize, LinkDataSize,
        other.callback(), &error));
    EXPECT_EQ(again, nullptr);
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    struct stat st;
    ASSERT_EQ(::stat(("/dev/shm" + ShareMEMBuffer::systemName(parent.name.c_str())).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
