// The decoder function library through its eight C functions, loaded from a kit folder with
// its own Decoders tree: real decoding with the FFmpeg plug-in, the channel table and the
// error paths with the test plug-ins.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../Base/WaitFor.h"
#include "TestDecoderControl.h"
#include "ZRDecoder.h"
#include "testbed/MediaGen.h"

namespace {

// Drives the decoder library through function pointers resolved at run time, so the tests share
// one loaded library and its one channel table. Each test starts from a successful Init and ends
// with channels 0 to 255 deleted and UnInit called. Encoded data goes in through InputData, and
// decoded frames come back through the registered handler, which stores them under a mutex for the
// waiting test. Where the scripted plug-in does the decoding, a test also takes that plug-in's
// control block, holding its mutex, to script refusals and read counters.
struct Api {
    decltype(&ZR_Decoder_Init) Init;
    decltype(&ZR_Decoder_UnInit) UnInit;
    decltype(&ZR_Decoder_GetLastError) GetLastError;
    decltype(&ZR_Decoder_CreateChannel) CreateChannel;
    decltype(&ZR_Decoder_DeleteChannel) DeleteChannel;
    decltype(&ZR_Decoder_InputData) InputData;
    decltype(&ZR_Decoder_ClearBuffer) ClearBuffer;
    decltype(&ZR_Decoder_RegisterDecodedFrameHandler) RegisterDecodedFrameHandler;
};

// The initialiser runs once, on first use, and the library handle is not closed, so the pointers
// stay valid for the whole run. If loading fails, the table is all null and the fixture's check on
// Init stops each test.
const Api& api() {
    static Api a = [] {
        Api r{};
        void* lib = ::dlopen(NORIX_CODECKIT_KIT "/libCodecKit.so", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            ADD_FAILURE() << ::dlerror();
            return r;
        }
// LOOKUP(Init) looks up "ZR_Decoder_Init" and stores it in r.Init, so the member names must match
// the exported names after the prefix. A missing symbol leaves a null pointer.
#define LOOKUP(name) r.name = reinterpret_cast<decltype(r.name)>(::dlsym(lib, "ZR_Decoder_" #name))
        LOOKUP(Init);
        LOOKUP(UnInit);
        LOOKUP(GetLastError);
        LOOKUP(CreateChannel);
        LOOKUP(DeleteChannel);
        LOOKUP(InputData);
        LOOKUP(ClearBuffer);
        LOOKUP(RegisterDecodedFrameHandler);
#undef LOOKUP
        return r;
    }();
    return a;
}

TestDecoderControl* scripted() {
    // RTLD_NOLOAD finds the plug-in only if it is already in the process, so a channel using it
    // must be created first; otherwise the result is null. The handle taken here is closed again
    // before returning, so the control block stays valid only while the library itself keeps the
    // plug-in loaded.
    void* h = ::dlopen(NORIX_CODECKIT_KIT "/Decoders/Test/Scripted/Scripted.so", RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    auto fn = reinterpret_cast<TestDecoderControlFunc>(::dlsym(h, "testDecoderControl"));
    TestDecoderControl* c = fn ? fn() : nullptr;
    ::dlclose(h);
    return c;
}

struct Collected {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> frames;
    std::vector<ZRFrameType> infos;
    std::vector<int> channels;

    // All three vectors grow under one lock, so index i describes the same frame in each of them.
    // The bytes and the info are copied, and nothing refers to the library's buffers after the
    // return.
    static void handler(int channel, char* data, unsigned long length, ZRFrameType* info, void* user) {
        auto* self = static_cast<Collected*>(user);
        std::lock_guard<std::mutex> l(self->lock);
        self->frames.emplace_back(data, length);
        self->infos.push_back(*info);
        self->channels.push_back(channel);
        self->changed.notify_all();
    }
    // More than n frames also satisfy the wait, so a test that needs an exact count must check the
    // size afterwards.
    bool waitFor(size_t n) {
        return testwait::waitFor(lock, changed, [&] { return frames.size() >= n; }, std::chrono::seconds(10));
    }
};

class CodecKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(api().Init, nullptr);
        ASSERT_EQ(api().Init(), 0);
    }
    void TearDown() override {
        // Deleting comes before UnInit because UnInit leaves the graphs in their slots, and a
        // decoder would then live on into the next test. Unused slots merely answer -3, which is
        // ignored.
        for (int i = 0; i < 256; ++i) api().DeleteChannel(i);
        api().UnInit();
    }
    // Offers a frame until the decoder takes it.
    static int offer(int channel, const std::vector<uint8_t>& data, bool video) {
        // Only -7, the answer for a decoder that cannot take data yet, is retried; any other code
        // returns at once. With 1 ms between tries, a decoder that stays busy is given at least
        // ten seconds before -7 is returned.
        for (int tries = 0; tries < 10000; ++tries) {
            int rc = api().InputData(channel, reinterpret_cast<const char*>(data.data()), int(data.size()), video);
            if (rc != -7) return rc;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -7;
    }
};

TEST_F(CodecKitTest, CreateBeforeInitOrAfterUnInitHasNoChannel) {
    // The fixture has already called Init, so this undoes it to reach the uninitialised state.
    api().UnInit();
    int channel = -1;
    EXPECT_EQ(api().CreateChannel(&channel, 82, 0, nullptr, 0), -5);
    EXPECT_EQ(channel, -1);
    EXPECT_EQ(api().GetLastError(), -1);
    api().Init();
    EXPECT_EQ(api().CreateChannel(&channel, 82, 0, nullptr, 0), 0);
    EXPECT_EQ(channel, 0);
    // Still -1 after a successful create, just as after the failed one.
    EXPECT_EQ(api().GetLastError(), -1);
}

TEST_F(CodecKitTest, RealH264AndH265MatchFFmpegAlone) {
    for (auto codec : {testbed::MediaCodec::H264, testbed::MediaCodec::H265}) {
        SCOPED_TRACE(testbed::mediaCodecName(codec));
        // A codec without an encoder is skipped, so on a machine with neither encoder the test
        // passes without comparing anything.
        if (!testbed::encoderAvailable(codec)) continue;
        testbed::VideoOptions o;
        o.width = 176;
        o.height = 144;
        o.frameCount = 12;
        testbed::EncodedStream s;
        std::string error;
        ASSERT_TRUE(testbed::generateVideo(codec, o, s, &error)) << error;
        std::vector<std::vector<uint8_t>> reference;
        ASSERT_TRUE(testbed::referenceDecodeVideo(s, reference, &error)) << error;
        int channel = -1;
        ASSERT_EQ(api().CreateChannel(&channel, testbed::mediaCodecId(codec), 0xFFFF,
                                      reinterpret_cast<const char*>(s.extradata.data()),
                                      int(s.extradata.size())), 0);
        Collected got;
        ASSERT_EQ(api().RegisterDecodedFrameHandler(channel, &Collected::handler, &got), 0);
        for (const auto& f : s.frames) ASSERT_EQ(offer(channel, f.data, true), 0);
        ASSERT_TRUE(got.waitFor(reference.size()));
        std::lock_guard<std::mutex> l(got.lock);
        ASSERT_EQ(got.frames.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            EXPECT_EQ(got.channels[i], channel);
            EXPECT_EQ(got.infos[i].format, 12);
            EXPECT_EQ(got.infos[i].width, 176);
            EXPECT_EQ(got.infos[i].height, 144);
            // The sizes must agree before the memcmp below, which would otherwise read past the
            // end of a shorter frame.
            ASSERT_EQ(got.frames[i].size(), reference[i].size());
            EXPECT_EQ(std::memcmp(got.frames[i].data(), reference[i].data(), reference[i].size()), 0) << i;
        }
        EXPECT_TRUE(api().ClearBuffer(channel));
        EXPECT_EQ(api().DeleteChannel(channel), 0);
    }
}

TEST_F(CodecKitTest, G711ChannelGivesTheSamples) {
    testbed::EncodedStream s;
    std::string error;
    ASSERT_TRUE(testbed::generateTone(testbed::MediaCodec::G711U, testbed::ToneOptions{}, s, &error)) << error;
    std::vector<int16_t> reference;
    ASSERT_TRUE(testbed::referenceDecodeAudio(s, reference, &error)) << error;
    int channel = -1;
    ASSERT_EQ(api().CreateChannel(&channel, 33, 33, nullptr, 0), 0);
    Collected got;
    ASSERT_EQ(api().RegisterDecodedFrameHandler(channel, &Collected::handler, &got), 0);
    for (const auto& f : s.frames) ASSERT_EQ(offer(channel, f.data, false), 0);
    ASSERT_TRUE(got.waitFor(s.frames.size()));
    std::vector<int16_t> samples;
    std::lock_guard<std::mutex> l(got.lock);
    for (size_t i = 0; i < got.frames.size(); ++i) {
        EXPECT_EQ(got.infos[i].format, 30);
        const auto* p = reinterpret_cast<const int16_t*>(got.frames[i].data());
        // Frame lengths are in bytes and samples take two, so a 320-byte frame adds 160 samples.
        // Joining the frames compares the whole signal regardless of where the frame boundaries
        // fall.
        samples.insert(samples.end(), p, p + got.frames[i].size() / 2);
    }
    EXPECT_EQ(samples, reference);
}

TEST_F(CodecKitTest, InvalidChannelsAnswerMinusThree) {
    int open = -1;
    ASSERT_EQ(api().CreateChannel(&open, 82, 0, nullptr, 0), 0);
    // -1 and 256 lie just outside the valid range 0 to 255, while open + 1 is inside it but was
    // not created. Both kinds must give the same answer.
    for (int channel : {-1, 256, 1000, open + 1}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(api().DeleteChannel(channel), -3);
        EXPECT_EQ(api().InputData(channel, "x", 1, true), -3);
        EXPECT_FALSE(api().ClearBuffer(channel));
        EXPECT_EQ(api().RegisterDecodedFrameHandler(channel, &Collected::handler, nullptr), -3);
    }
    EXPECT_EQ(api().CreateChannel(nullptr, 82, 0, nullptr, 0), -1);
    // The channel is valid here, so the null data gives -1, not the -3 of a bad channel.
    EXPECT_EQ(api().InputData(open, nullptr, 1, true), -1);
    EXPECT_EQ(api().DeleteChannel(open), 0);
    EXPECT_EQ(api().DeleteChannel(open), -3);  // deleted channels are free, not used
}

TEST_F(CodecKitTest, TwoHundredFiftySixChannelsThenReuseOfTheFreedSlot) {
    std::vector<int> channels;
    for (int i = 0; i < 256; ++i) {
        int c = -1;
        ASSERT_EQ(api().CreateChannel(&c, 82, 0, nullptr, 0), 0) << i;
        channels.push_back(c);
    }
    // Slots are handed out in ascending order from 0, which other tests rely on when they expect a
    // particular channel number.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(channels[i], i);
    int c = -1;
    // A full table gives the same -5 as a library that is not initialised. Once 17 is freed it is
    // the only free slot, so the next create must return it.
    EXPECT_EQ(api().CreateChannel(&c, 82, 0, nullptr, 0), -5);
    EXPECT_EQ(api().DeleteChannel(17), 0);
    EXPECT_EQ(api().CreateChannel(&c, 82, 0, nullptr, 0), 0);
    EXPECT_EQ(c, 17);
}

struct CreateCase {
    const char* title;
    int codec;
    int expected;
};

TEST_F(CodecKitTest, FailedCreatesGiveTheirCodesAndLeaveTheSlotFree) {
    // The scripted plug-in is loaded first so that its control block can be scripted.
    int channel = -1;
    // This channel stays open for the whole test and holds slot 0, which is why the create at the
    // end is expected to get 1.
    ASSERT_EQ(api().CreateChannel(&channel, 82, 0, nullptr, 0), 0);
    ASSERT_EQ(channel, 0);
    TestDecoderControl* c = scripted();
    ASSERT_NE(c, nullptr);
    const CreateCase cases[] = {
        {"no plug-in for the codec", 99, -8},
        {"getDecoderObj refuses", 80, -14},
        {"no getDecoderObj", 81, -13},
        {"no library in the folder", 84, -12},
        {"init refused", 83, -14},
    };
    {
        std::lock_guard<std::mutex> l(c->mutex);
        // The scope releases the control mutex before the creates below call into the plug-in.
        c->refuseInitCodecs = {83};
    }
    for (const auto& k : cases) {
        int ch = -1;
        // A refusing getDecoderObj and a refused init both give -14, so the code alone does not
        // tell them apart. The caller's channel variable must stay untouched on failure.
        EXPECT_EQ(api().CreateChannel(&ch, k.codec, 0, "h", 1), k.expected) << k.title;
        EXPECT_EQ(ch, -1) << k.title;
    }
    {
        std::lock_guard<std::mutex> l(c->mutex);
        c->refuseInitCodecs.clear();
        // Now init succeeds and only setting the callback fails, which gives -1 instead of -14.
        c->refuseCallback = true;
    }
    int ch = -1;
    EXPECT_EQ(api().CreateChannel(&ch, 82, 0, nullptr, 0), -1);
    {
        std::lock_guard<std::mutex> l(c->mutex);
        c->refuseCallback = false;
    }
    EXPECT_EQ(api().CreateChannel(&ch, 82, 0, nullptr, 0), 0);
    EXPECT_EQ(ch, 1);  // every failed create left slot 1 free
}

TEST_F(CodecKitTest, InputResultsAreMappedAndFramesDelivered) {
    int channel = -1;
    ASSERT_EQ(api().CreateChannel(&channel, 82, 0, "hdr", 3), 0);
    TestDecoderControl* c = scripted();
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> l(c->mutex);
        // The control block can still hold records from earlier tests, and the count of four
        // inputs below needs an empty start.
        c->inputs.clear();
        // One scripted result is used up per input: -2 becomes -7 for "a" and 3 becomes -1 for
        // "b". With the list exhausted, "lost" and "seen" are accepted with 0.
        c->inputResults = {-2, 3};
    }
    EXPECT_EQ(api().InputData(channel, "a", 1, true), -7);
    EXPECT_EQ(api().InputData(channel, "b", 1, false), -1);
    // Frames decoded before a handler is registered are not delivered.
    EXPECT_EQ(api().InputData(channel, "lost", 4, true), 0);
    {
        std::unique_lock<std::mutex> l(c->mutex);
        ASSERT_TRUE(c->changed.wait_for(l, std::chrono::seconds(10), [&] { return c->callbacksDelivered >= 1; }));
    }
    Collected got;
    // Registration has to come after "lost" has been decoded; otherwise that frame could reach the
    // handler and be the first one collected instead of "seen".
    ASSERT_EQ(api().RegisterDecodedFrameHandler(channel, &Collected::handler, &got), 0);
    EXPECT_EQ(api().InputData(channel, "seen", 4, false), 0);
    ASSERT_TRUE(got.waitFor(1));
    {
        std::lock_guard<std::mutex> l(got.lock);
        ASSERT_EQ(got.frames.size(), 1u);
        EXPECT_EQ(got.frames[0], "seen");
        EXPECT_EQ(got.infos[0].format, 30);
        EXPECT_EQ(got.channels[0], channel);
    }
    EXPECT_TRUE(api().ClearBuffer(channel));
    std::lock_guard<std::mutex> l(c->mutex);
    // Refused inputs are recorded too, so the four are "a", "b", "lost" and "seen", and index 1 is
    // "b", sent with a false flag.
    ASSERT_EQ(c->inputs.size(), 4u);
    EXPECT_FALSE(c->inputs[1].flag);  // the caller's flag goes through
    EXPECT_EQ(c->inits.back().data, "hdr");
    EXPECT_GE(c->clears, 1);
}

TEST_F(CodecKitTest, UnInitKeepsGraphsAndInitFreesEverySlotAgain) {
    int channel = -1;
    ASSERT_EQ(api().CreateChannel(&channel, 82, 0, nullptr, 0), 0);
    TestDecoderControl* c = scripted();
    ASSERT_NE(c, nullptr);
    int destroyedBefore;
    {
        std::lock_guard<std::mutex> l(c->mutex);
        // The counter runs on across tests, so only its difference from this value means anything.
        destroyedBefore = c->destroyed;
    }
    EXPECT_EQ(api().Init(), 0);  // a second Init leaves open channels alone
    EXPECT_EQ(api().InputData(channel, "x", 1, true), 0);
    EXPECT_EQ(api().UnInit(), 0);
    int other = -1;
    EXPECT_EQ(api().CreateChannel(&other, 82, 0, nullptr, 0), -5);
    EXPECT_EQ(api().InputData(channel, "y", 1, true), 0);  // its graph stays in the slot
    // A slot marked used without a graph answers as an invalid channel.
    EXPECT_EQ(api().InputData(5, "z", 1, true), -3);
    EXPECT_FALSE(api().ClearBuffer(5));
    EXPECT_EQ(api().RegisterDecodedFrameHandler(5, &Collected::handler, nullptr), -3);
    // Unlike the second Init above, this one follows UnInit and marks the slots free while the old
    // graph still sits in its slot. The next create takes that slot and replaces the graph, which
    // accounts for the single extra destroy.
    EXPECT_EQ(api().Init(), 0);
    EXPECT_EQ(api().CreateChannel(&other, 82, 0, nullptr, 0), 0);
    EXPECT_EQ(other, channel);  // handed out again; the old graph goes now
    std::lock_guard<std::mutex> l(c->mutex);
    EXPECT_EQ(c->destroyed, destroyedBefore + 1);
}

// A handler that calls back into the library: feeds another channel and deletes its own.
struct Reentrant {
    int own = -1;
    int other = -1;
    // 1 means not set yet; the calls stored here are expected to give 0, and the failure codes are
    // negative.
    std::atomic<int> inputResult{1};
    std::atomic<int> deleteResult{1};
    static void handler(int channel, char*, unsigned long, ZRFrameType*, void* user) {
        auto* self = static_cast<Reentrant*>(user);
        // Only the first frame acts. A later one would call DeleteChannel again and overwrite the
        // first result.
        if (self->deleteResult.load() != 1) return;
        self->inputResult = api().InputData(self->other, "from handler", 12, true);
        self->deleteResult = api().DeleteChannel(channel);
    }
};

TEST_F(CodecKitTest, HandlerMayCallBackIntoTheLibrary) {
    Reentrant r;
    ASSERT_EQ(api().CreateChannel(&r.own, 82, 0, nullptr, 0), 0);
    ASSERT_EQ(api().CreateChannel(&r.other, 82, 0, nullptr, 0), 0);
    TestDecoderControl* c = scripted();
    ASSERT_NE(c, nullptr);
    int destroyedBefore;
    {
        std::lock_guard<std::mutex> l(c->mutex);
        destroyedBefore = c->destroyed;
    }
    // Only r.own gets a handler, so the frame fed to r.other from inside it is relayed to nobody
    // and cannot start a second round.
    ASSERT_EQ(api().RegisterDecodedFrameHandler(r.own, &Reentrant::handler, &r), 0);
    ASSERT_EQ(api().InputData(r.own, "go", 2, true), 0);
    {
        std::unique_lock<std::mutex> l(c->mutex);
        // A rise of exactly one means the decoder of r.own is gone although its deletion began
        // inside its own callback, while that of r.other still lives.
        ASSERT_TRUE(c->changed.wait_for(l, std::chrono::seconds(10), [&] { return c->destroyed == destroyedBefore + 1; }));
    }
    EXPECT_EQ(r.inputResult.load(), 0);
    EXPECT_EQ(r.deleteResult.load(), 0);
    EXPECT_EQ(api().InputData(r.own, "gone", 4, true), -3);
}

}  // namespace
