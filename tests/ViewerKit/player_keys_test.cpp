// Keys and key requests of encrypted streams against the real worker and the in-process decoder:
// a request told once whichever side of its hold the decryption callback's registration comes;
// a key given while the channel stops; keys the cipher cannot use; the kept key wiped at the stop.

#include <algorithm>
#include <mutex>
#include <vector>

#include "PlayerSupport.h"

using namespace playertest;

namespace {

const testbed::StreamKey kKey{"0123456789abcdef", "camera-key-00061"};

// What a channel's callbacks saw: key requests, messages, decoded frames.
struct KeyLog {
    std::mutex lock;
    int requests = 0;
    std::vector<int> messages;
    std::atomic<int> frames{0};
    int failures() {
        std::lock_guard<std::mutex> lk(lock);
        return int(std::count(messages.begin(), messages.end(), ZR_PLAYER_MESSAGE_DECRYPT_FAILED));
    }
    int asked() {
        std::lock_guard<std::mutex> lk(lock);
        return requests;
    }
};
KeyLog* g_log = nullptr;  // the message handler has no user value

int onKeyRequest(int, const ZR_Player_EncryptData*, void* user) {
    auto* log = static_cast<KeyLog*>(user);
    std::lock_guard<std::mutex> lk(log->lock);
    ++log->requests;
    return 0;
}
void onKeyMessage(int, int code) {
    if (!g_log) return;
    std::lock_guard<std::mutex> lk(g_log->lock);
    g_log->messages.push_back(code);
}
void onKeyFrame(int, const DecodedFrameInfo*, void* user) { ++static_cast<KeyLog*>(user)->frames; }

// Registers the decryption callback from inside the hook, between the notice thread's look at
// the callback and its hold of the request.
std::atomic<int> g_registeredInHook{0};
void registerInTheHook(int channel) {
    if (g_registeredInHook.fetch_add(1) == 0) ZR_Player_RegisterDecryptCallback(channel, &onKeyRequest, g_log);
}
std::atomic<int> g_lookedAndFoundNone{0};
void countLooks(int) { ++g_lookedAndFoundNone; }

// A callback that stands for one removed meanwhile: it had nobody to tell. The first kind only
// says so; the second first registers the real callback on the channel (a replacement made as a
// removal and a registration, the registration landing while the request is delivered).
std::atomic<int> g_notTold{0};
int nobodyToTell(int, const ZR_Player_EncryptData*, void*) {
    ++g_notTold;
    return ZR_PLAYER_DECRYPT_NOT_TOLD;
}
int registerThenNobodyToTell(int channel, const ZR_Player_EncryptData*, void*) {
    if (g_notTold.fetch_add(1) == 0) ZR_Player_RegisterDecryptCallback(channel, &onKeyRequest, g_log);
    return ZR_PLAYER_DECRYPT_NOT_TOLD;
}

std::atomic<int> g_stopsInKeyGap{0};
void stopInTheKeyGap(int channel) {
    ++g_stopsInKeyGap;
    ZR_Player_StopPlay(channel);
}

class PlayerKeysTest : public PlayerTest {
protected:
    void TearDown() override {
        ZR_PlayerTest_SetBetweenDecryptLookAndHold(nullptr);
        ZR_PlayerTest_SetAfterKeyLooksAtPlaying(nullptr);
        g_log = nullptr;
        PlayerTest::TearDown();
    }
    // A channel that plays into window (0: its pictures go to the frame handler only, decoded in
    // process), its frame and message handlers registered, its stream opened with the header.
    static int keyChannel(uint32_t window, KeyLog& log) {
        g_log = &log;
        const int ch = ZR_Player_GetChannelId();
        EXPECT_GE(ch, 0);
        if (ch < 0) return ch;
        EXPECT_EQ(ZR_Player_StartPlay(ch, window, 0), 0);
        EXPECT_EQ(ZR_Player_RegisterMessageArrivedHandler(ch, &onKeyMessage), 0);
        if (window == 0) {
            EXPECT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &onKeyFrame, &log), 0);
        }
        const std::string h = headerRecord();
        const OpenStreamParam p = liveParam();
        EXPECT_EQ(ZR_Player_OpenStream(ch, h.data(), int(h.size()), &p), 0);
        EXPECT_EQ(ZR_Player_InputData(ch, h.data(), int(h.size())), 0);
        return ch;
    }
};

// A request is told to the callback registered, or held and told at the next registration,
// whatever the order of the registration and the notice thread's delivery: registered before
// the first request, between the notice thread's look (no callback) and its hold, or once the
// request is held. Asked exactly once; the key given then gives frames.
TEST_F(PlayerKeysTest, AKeyRequestIsToldOnceWhicheverSideOfItsHoldTheRegistrationComes) {
    enum class When { Before, BetweenLookAndHold, AfterHold };
    const struct Case {
        const char* title;
        When when;
    } cases[] = {
        {"registered before the request", When::Before},
        {"registered between the look and the hold", When::BetweenLookAndHold},
        {"registered once the request is held", When::AfterHold},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.title);
        KeyLog log;
        g_registeredInHook = 0;
        g_lookedAndFoundNone = 0;
        const int ch = keyChannel(0, log);
        ASSERT_GE(ch, 0);
        if (k.when == When::Before) {
            ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, &onKeyRequest, &log), 0);
        }
        if (k.when == When::BetweenLookAndHold) ZR_PlayerTest_SetBetweenDecryptLookAndHold(&registerInTheHook);
        if (k.when == When::AfterHold) ZR_PlayerTest_SetBetweenDecryptLookAndHold(&countLooks);
        Feeder feeder(ch, 20, &kKey);
        feeder.start();
        if (k.when == When::AfterHold) {
            ASSERT_TRUE(waitFor([] { return g_lookedAndFoundNone.load() > 0; }));
            ASSERT_TRUE(waitFor([&] { return (ZR_PlayerTest_KeyState(ch) & 2) != 0; })) << "the request is not held";
            ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, &onKeyRequest, &log), 0);
        }
        ASSERT_TRUE(waitFor([&] { return log.asked() > 0; })) << "the key request was never told";
        if (k.when == When::BetweenLookAndHold) {
            EXPECT_EQ(g_registeredInHook.load(), 1);
        }
        ZR_PlayerTest_SetBetweenDecryptLookAndHold(nullptr);
        EXPECT_EQ(ZR_Player_SetDecryptKey(ch, kKey.key.data(), int(kKey.key.size())), 0);
        EXPECT_TRUE(waitFor([&] { return log.frames.load() >= 25; })) << log.frames.load() << " frames";
        feeder.stop();
        // Decoded in process: neither the stream nor its key started a worker.
        EXPECT_EQ(ZR_PlayerTest_WorkerPid(), -1);
        EXPECT_EQ(log.asked(), 1);
        EXPECT_EQ(log.failures(), 0);
        EXPECT_EQ(ZR_PlayerTest_KeyState(ch) & 2, 0) << "a request is still held";
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
    }
}

// A request delivered to a callback that had nobody to tell (the application's callback was
// removed as the request came) is not lost: it is held and told at the next registration, or
// at once to a registration made while it was delivered. Asked exactly once.
TEST_F(PlayerKeysTest, ARequestACallbackHadNobodyToTellIsHeldForTheNextRegistration) {
    const struct Case {
        const char* title;
        ZR_Player_DecryptCallback first;
        bool registerAfterHold;
    } cases[] = {
        {"registered once the request is held", &nobodyToTell, true},
        {"registered while the request is delivered", &registerThenNobodyToTell, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.title);
        KeyLog log;
        g_notTold = 0;
        const int ch = keyChannel(0, log);
        ASSERT_GE(ch, 0);
        ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, k.first, nullptr), 0);
        Feeder feeder(ch, 20, &kKey);
        feeder.start();
        ASSERT_TRUE(waitFor([] { return g_notTold.load() > 0; })) << "the request never came";
        if (k.registerAfterHold) {
            ASSERT_TRUE(waitFor([&] { return (ZR_PlayerTest_KeyState(ch) & 2) != 0; }))
                << "a request nobody was told of is not held";
            ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, &onKeyRequest, &log), 0);
        }
        ASSERT_TRUE(waitFor([&] { return log.asked() > 0; })) << "the key request was never told";
        EXPECT_EQ(ZR_Player_SetDecryptKey(ch, kKey.key.data(), int(kKey.key.size())), 0);
        EXPECT_TRUE(waitFor([&] { return log.frames.load() >= 25; })) << log.frames.load() << " frames";
        feeder.stop();
        EXPECT_EQ(log.asked(), 1);
        EXPECT_EQ(g_notTold.load(), 1);
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
    }
}

// The key kept for a worker started later is wiped when the stream stops, the request's marks
// with it.
TEST_F(PlayerKeysTest, TheKeptKeyIsWipedAtTheStop) {
    KeyLog log;
    const int ch = keyChannel(0, log);
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, &onKeyRequest, &log), 0);
    Feeder feeder(ch, 20, &kKey);
    feeder.start();
    ASSERT_TRUE(waitFor([&] { return log.asked() > 0; }));
    ASSERT_EQ(ZR_Player_SetDecryptKey(ch, kKey.key.data(), int(kKey.key.size())), 0);
    EXPECT_EQ(ZR_PlayerTest_KeyState(ch), 1 | 4);
    EXPECT_TRUE(waitFor([&] { return log.frames.load() >= 5; }));
    feeder.stop();
    EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
    EXPECT_EQ(ZR_PlayerTest_KeyState(ch), 0) << "the key outlived its stream";
    EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
}

// A key given while the channel stops (the stop runs between the call's look at the channel and
// the rest of it) starts no worker, sends nothing, keeps nothing and answers as a call on a
// stopped channel does.
TEST_F(PlayerKeysTest, AKeyGivenWhileTheChannelStopsStartsNothingAndKeepsNothing) {
    KeyLog log;
    const int ch = keyChannel(0, log);
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_PlayerTest_WorkerPid(), -1) << "a channel of frames only started a worker";
    const int workersBefore = ZR_PlayerTest_WorkersStarted();
    g_stopsInKeyGap = 0;
    ZR_PlayerTest_SetAfterKeyLooksAtPlaying(&stopInTheKeyGap);
    EXPECT_EQ(ZR_Player_SetDecryptKey(ch, kKey.key.data(), int(kKey.key.size())), ZR_PLAYER_E_NOT_PLAYING);
    ZR_PlayerTest_SetAfterKeyLooksAtPlaying(nullptr);
    EXPECT_EQ(g_stopsInKeyGap.load(), 1);
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), workersBefore) << "a worker was started for a stopped channel";
    EXPECT_EQ(ZR_PlayerTest_WorkerPid(), -1);
    EXPECT_EQ(ZR_PlayerTest_KeyState(ch), 0) << "the key of a stopped channel is kept";
    // As on a channel stopped before the call.
    EXPECT_EQ(ZR_Player_SetDecryptKey(ch, kKey.key.data(), int(kKey.key.size())), ZR_PLAYER_E_NOT_PLAYING);
    EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
}

// A key the cipher cannot use (AES-128 takes 16 bytes) is a wrong key, on a channel of decoded
// frames only (decrypted in process) and on one with a window (decrypted by the worker): each is
// told once as a decryption failure, nothing is asked again, no picture comes; the right key
// given after them plays.
TEST_F(PlayerKeysTest, AKeyTheCipherCannotUseIsToldOnceAsAWrongKey) {
    const int lengths[] = {0, 1, 15, 17, 1024, 1025, 4096};
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "window" : "frames only");
        KeyLog log;
        std::unique_ptr<XWindow> xw;
        if (window) {
            xw.reset(new XWindow(320, 240));
            ASSERT_TRUE(xw->ok());
        }
        const int ch = keyChannel(window ? xw->id() : 0, log);
        ASSERT_GE(ch, 0);
        ASSERT_EQ(ZR_Player_RegisterDecryptCallback(ch, &onKeyRequest, &log), 0);
        Feeder feeder(ch, 20, &kKey);
        feeder.start();
        ASSERT_TRUE(waitFor([&] { return log.asked() > 0; }));
        std::vector<char> bytes(4096, 'k');
        int told = 0;
        for (const int length : lengths) {
            SCOPED_TRACE(std::to_string(length) + " bytes");
            EXPECT_EQ(ZR_Player_SetDecryptKey(ch, length ? bytes.data() : nullptr, length), 0);
            ++told;
            ASSERT_TRUE(waitFor([&] { return log.failures() >= told; })) << "the unusable key was not told";
            // More of the stream reaches every path: it stays dark and asks nothing more.
            const uint32_t sent = feeder.sent();
            ASSERT_TRUE(waitFor([&] { return feeder.sent() >= sent + 10; }));
            EXPECT_EQ(log.failures(), told);
        }
        EXPECT_EQ(log.frames.load(), 0) << "frames decoded without a usable key";
        if (window) {
            EXPECT_FALSE(xw->quadrantsShown());
        }
        EXPECT_EQ(ZR_Player_SetDecryptKey(ch, kKey.key.data(), int(kKey.key.size())), 0);
        if (window)
            EXPECT_TRUE(waitFor([&] { return xw->quadrantsShown(); })) << "the right key shows no picture";
        else
            EXPECT_TRUE(waitFor([&] { return log.frames.load() >= 25; })) << "the right key gives no frames";
        // An unusable key after it replaces it: told once, and the stream goes dark again (the
        // key it replaced is forgotten) until the right key comes once more.
        EXPECT_EQ(ZR_Player_SetDecryptKey(ch, bytes.data(), 15), 0);
        ++told;
        ASSERT_TRUE(waitFor([&] { return log.failures() >= told; })) << "the unusable key was not told";
        if (!window) {
            const int before = log.frames.load();
            const uint32_t sent = feeder.sent();
            ASSERT_TRUE(waitFor([&] { return feeder.sent() >= sent + 25; }));
            // A frame or two decoded before the key was replaced may still come.
            EXPECT_LE(log.frames.load() - before, 2) << "frames decoded with the key an unusable one replaced";
            EXPECT_EQ(ZR_Player_SetDecryptKey(ch, kKey.key.data(), int(kKey.key.size())), 0);
            EXPECT_TRUE(waitFor([&] { return log.frames.load() >= before + 25; })) << "the right key given again gives no frames";
        }
        feeder.stop();
        EXPECT_EQ(log.asked(), 1);
        EXPECT_EQ(log.failures(), told);
        EXPECT_EQ(ZR_Player_StopPlay(ch), 0);
        EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
        EXPECT_TRUE(waitFor([] { return ZR_PlayerTest_DataBytesInUse() <= 0; }));
    }
}

// A key given while a stop on another thread waits for the channel's frame callback (the stop has
// closed the callbacks; the channel still counts as playing until the callback returns): nothing
// is kept, no worker is started, and the call answers as on a stopped channel; the stream's
// records go on coming meanwhile.
TEST_F(PlayerKeysTest, AKeyGivenWhileAStopWaitsForARunningCallbackKeepsNothing) {
    StopInItsGap gap;
    const int ch = ZR_Player_GetChannelId();
    ASSERT_GE(ch, 0);
    ASSERT_EQ(ZR_Player_StartPlay(ch, 0, 0), 0);
    ASSERT_EQ(ZR_Player_RegisterDecodedFrameHander(ch, &StopInItsGap::handler, &gap), 0);
    const std::string h = headerRecord();
    const OpenStreamParam p = liveParam();
    ASSERT_EQ(ZR_Player_OpenStream(ch, h.data(), int(h.size()), &p), 0);
    ASSERT_EQ(ZR_Player_InputData(ch, h.data(), int(h.size())), 0);
    ASSERT_EQ(ZR_PlayerTest_WorkerPid(), -1) << "a channel of frames only started a worker";
    const int workersBefore = ZR_PlayerTest_WorkersStarted();
    Feeder feeder(ch, 20);
    feeder.start();
    ASSERT_TRUE(gap.waitHolding()) << "no frame";
    ASSERT_TRUE(gap.stop(ch)) << "the stop did not close the callbacks";
    std::atomic<int> keyRc{1};
    std::atomic<bool> keyReturned{false};
    std::thread key([&] {
        keyRc = ZR_Player_SetDecryptKey(ch, kKey.key.data(), int(kKey.key.size()));
        keyReturned = true;
    });
    const bool keyReturnedWhileHeld = waitFor([&] { return keyReturned.load(); }, 5000);
    const int keyState = ZR_PlayerTest_KeyState(ch);
    // Read after the key returned: the key was given inside the stop, not after it.
    const bool stopWaited = !gap.stopReturned();
    const int stopRc = gap.finish();
    key.join();
    feeder.stop();
    EXPECT_TRUE(stopWaited) << "the stop did not wait for the callback";
    EXPECT_TRUE(keyReturnedWhileHeld) << "the key waited for the callback";
    EXPECT_EQ(ZR_PLAYER_E_NOT_PLAYING, keyRc.load());
    EXPECT_EQ(0, keyState) << "a key was kept for a channel whose stop had closed its callbacks";
    EXPECT_EQ(ZR_PlayerTest_WorkersStarted(), workersBefore) << "a worker was started for a stopping channel";
    EXPECT_EQ(0, stopRc);
    EXPECT_EQ(ZR_PlayerTest_KeyState(ch), 0);
    EXPECT_EQ(ZR_Player_FreeChannelId(ch), 0);
}

}  // namespace
