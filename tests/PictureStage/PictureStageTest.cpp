// PictureStage with the scripted test plug-in: pins, flags, speed, retries and back-pressure.

#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <thread>

#include "StageSupport.h"

using namespace stagetest;

namespace {

// Runs PictureStage against a scripted decoder plug-in and checks what reaches the plug-in, the
// two output pins and the registered callbacks. A typical test sets up a decoder, starts the
// stage, feeds packages into the input pin, and waits on a Sink or on the plug-in's control block,
// because decoded frames come back on the plug-in's own thread. The control block scripts the
// answers to inputs and records what arrived; the tests take its mutex to touch it. The default
// decoder folder is stored here during static initialisation, before a test runs.
const std::string gDefaultLoadPath = PictureStage::GetDecoderLoadPath();

// Static because the message handler gets no user pointer. The list is therefore shared by the
// tests, and SetUp() empties it.
struct Messages {
    static std::mutex lock;
    static std::vector<std::pair<int, int>> seen;
    static void handler(int channel, int code) {
        std::lock_guard<std::mutex> l(lock);
        seen.push_back({channel, code});
    }
};
std::mutex Messages::lock;
std::vector<std::pair<int, int>> Messages::seen;

struct Frames {
    std::mutex lock;
    std::vector<FrameData> seen;
    std::vector<int> channels;
    static void callback(int channel, FrameData* frame, void* user) {
        auto* self = static_cast<Frames*>(user);
        std::lock_guard<std::mutex> l(self->lock);
        // Copies the structure, not the samples behind it, so the tests look at its length only
        // after the callback has returned.
        self->seen.push_back(*frame);
        self->channels.push_back(channel);
    }
};

class StageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessTree::get();
        {
            std::lock_guard<std::mutex> l(Messages::lock);
            Messages::seen.clear();
        }
        stage_.reset(new PictureStage());
        ASSERT_TRUE(stage_->checkNewObj());
        video_.attachTo(stage_->getOutputVideoPin());
        audio_.attachTo(stage_->getOutputAudioPin());
    }
    // The stage goes before the sinks its pins deliver to.
    void TearDown() override { stage_.reset(); }

    // Sets the scripted decoder up and runs the stage.
    void startScripted() {
        std::unique_ptr<MediaPackage> header(bytesPackage("HEADER", MediaPackage::FrameStreamHeader));
        // A failed ASSERT leaves this helper only, not the test that called it. The header stays
        // with the test: setDecoder() gets a plain pointer and the unique_ptr frees it on return.
        ASSERT_EQ(stage_->setDecoder(kScriptedVideo, 0, header.get()), 0);
        ProcessTree::get().resetScripted();
        ASSERT_TRUE(stage_->run());
    }
    int feed(const std::string& bytes, uint8_t frameType = 0) {
        return stage_->getInputPin()->receive(bytesPackage(bytes, frameType));
    }
    // Hold its mutex while reading or changing its fields, as the plug-in's thread uses them too.
    TestDecoderControl& control() {
        TestDecoderControl* c = ProcessTree::get().scriptedControl();
        EXPECT_NE(c, nullptr);
        return *c;
    }

    Sink video_, audio_;
    std::unique_ptr<PictureStage> stage_;
};

TEST_F(StageTest, IdentityPinsAndStates) {
    EXPECT_STREQ(stage_->getName(), "PictureStage");
    EXPECT_EQ(std::strlen(stage_->getGuid()), 38u);
    std::set<std::string> ids = {stage_->getGuid(), stage_->getInputPin()->getId(),
                                 stage_->getOutputVideoPin()->getId(),
                                 stage_->getOutputAudioPin()->getId()};
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(stage_->getInputPin()->getName(), "PictureStageInputPin");
    EXPECT_EQ(stage_->getOutputVideoPin()->getName(), "PictureStageOutputVideoPin");
    EXPECT_EQ(stage_->getOutputAudioPin()->getName(), "PictureStageOutputAudioPin");
    EXPECT_EQ(stage_->getInputPin()->getType(), 0);

    EXPECT_EQ(stage_->getState(), FILTER_STOPPED);
    stage_->pause();
    // Pausing a stopped stage has no effect, and resume() further down cannot start one either.
    EXPECT_EQ(stage_->getState(), FILTER_STOPPED);
    EXPECT_TRUE(stage_->run());
    EXPECT_TRUE(stage_->run());
    EXPECT_EQ(stage_->getState(), FILTER_RUNNING);
    stage_->pause();
    EXPECT_EQ(stage_->getState(), FILTER_PAUSED);
    stage_->normal();  // resumes a paused stage
    EXPECT_EQ(stage_->getState(), FILTER_RUNNING);
    stage_->stop();
    EXPECT_EQ(stage_->getState(), FILTER_STOPPED);
    stage_->resume();
    EXPECT_EQ(stage_->getState(), FILTER_STOPPED);
    EXPECT_EQ(stage_->getCurrentPlayTime(), 0u);
}

TEST_F(StageTest, RefusesWithoutDecoderForeignPinOrPackage) {
    // Before setDecoder: refused and freed (ASan sees a leak otherwise).
    EXPECT_EQ(feed("x"), -4);
    EXPECT_EQ(stage_->receive(nullptr, const_cast<char*>(stage_->getInputPin()->getId())), -4);
    startScripted();
    std::string copy = stage_->getInputPin()->getId();  // equal text, other pointer
    // The pin is recognised by the address of its id, so an equal string from elsewhere is
    // refused.
    EXPECT_EQ(stage_->receive(bytesPackage("x"), &copy[0]), -4);
    EXPECT_EQ(stage_->receive(nullptr, const_cast<char*>(stage_->getInputPin()->getId())), -4);
    EXPECT_EQ(feed("y"), 0);
    std::lock_guard<std::mutex> lock(control().mutex);
    ASSERT_EQ(control().inputs.size(), 1u);
    EXPECT_EQ(control().inputs[0].data, "y");
}

TEST_F(StageTest, DecodedVideoAndAudioLeaveOnTheirPins) {
    Frames frames;
    stage_->registerDecodedFrameCallback(7, &Frames::callback, &frames);
    stage_->registerMessageArrivedHandler(7, &Messages::handler);
    startScripted();
    EXPECT_TRUE(stage_->getFirstDecMode());
    ASSERT_EQ(feed("picture"), 0);
    ASSERT_EQ(feed("sound", MediaPackage::FrameAudio), 0);
    // feed() does not wait for decoding; the frame follows on the plug-in's thread and has to be
    // awaited.
    ASSERT_TRUE(video_.waitUntil([](Sink& s) { return s.count() == 1; }));
    ASSERT_TRUE(audio_.waitUntil([](Sink& s) { return s.count() == 1; }));

    Received v = video_.taken()[0];
    EXPECT_EQ(v.bytes, "picture");
    // The frame description travels as the package's custom data, and its data pointer must refer
    // to the payload of that same package.
    EXPECT_EQ(v.customSize, sizeof(FrameData));
    EXPECT_TRUE(v.frameDataPointsAtPayload);
    EXPECT_EQ(v.frame.length, 7u);
    EXPECT_EQ(v.frame.info.format, 12);
    EXPECT_EQ(v.frame.info.frameRate, 25);
    EXPECT_EQ(v.frame.info.width, 4);
    EXPECT_EQ(v.frame.info.height, 2);
    Received a = audio_.taken()[0];
    EXPECT_EQ(a.bytes, "sound");
    EXPECT_EQ(a.frame.info.format, 30);
    EXPECT_EQ(a.frameType, MediaPackage::FrameAudio);
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        ASSERT_EQ(control().inputs.size(), 2u);
        EXPECT_TRUE(control().inputs[0].flag);
        EXPECT_FALSE(control().inputs[1].flag);  // frame type 32 is audio
    }
    {
        std::lock_guard<std::mutex> lock(frames.lock);
        // No waiting needed: the stage calls the frame callback before it passes the frame to the
        // pin, and both pins have delivered.
        ASSERT_EQ(frames.seen.size(), 2u);
        EXPECT_EQ(frames.channels[0], 7);
        EXPECT_EQ(frames.seen[0].length, 7u);
    }
    std::lock_guard<std::mutex> lock(Messages::lock);
    ASSERT_EQ(Messages::seen.size(), 1u);  // once, for the first frame
    EXPECT_EQ(Messages::seen[0], std::make_pair(7, 0));
    EXPECT_FALSE(stage_->getFirstDecMode());
}

TEST_F(StageTest, Format31BeforeTheFirstPictureDoesNotCountAsFirstFrame) {
    stage_->registerMessageArrivedHandler(3, &Messages::handler);
    startScripted();
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        // The input is still fed as video; the format the plug-in reports decides which pin the
        // frame leaves on.
        control().videoFormat = 31;
    }
    ASSERT_EQ(feed("a31"), 0);
    ASSERT_TRUE(audio_.waitUntil([](Sink& s) { return s.count() == 1; }));  // format 31 is audio
    {
        std::lock_guard<std::mutex> lock(Messages::lock);
        EXPECT_TRUE(Messages::seen.empty());
    }
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        control().videoFormat = 12;
    }
    ASSERT_EQ(feed("v12"), 0);
    ASSERT_TRUE(video_.waitUntil([](Sink& s) { return s.count() == 1; }));
    std::lock_guard<std::mutex> lock(Messages::lock);
    EXPECT_EQ(Messages::seen.size(), 1u);
}

TEST_F(StageTest, FullPluginIsOfferedTheSamePayloadAgain) {
    startScripted();
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        // One answer is used for each offer. Both -2 and -7 make the stage offer the payload
        // again, so a single feed() leads to 4 inputs and returns after the 0.
        control().inputResults = {-2, -7, -2, 0};
    }
    EXPECT_EQ(feed("again"), 0);
    std::lock_guard<std::mutex> lock(control().mutex);
    ASSERT_EQ(control().inputs.size(), 4u);
    for (const auto& in : control().inputs) EXPECT_EQ(in.data, "again");
}

// The parts of a key frame (frame type 4, one time stamp) reach the plug-in joined, as one
// frame, once another video package or the end of the stream shows the frame is whole (audio
// in between does not); clean() drops parts still waiting.
TEST_F(StageTest, KeyFramePartsReachThePluginJoined) {
    startScripted();
    struct Step {
        const char* bytes;
        uint8_t type;
        uint32_t stamp;
    };
    // A1 to A3 share stamp 40 and wait until B1 arrives with 80; P then releases B1. C1 waits
    // while S goes straight through, which puts the audio ahead of C1C2; D1, with stamp 200,
    // completes that pair.
    const Step steps[] = {
        {"A1", MediaPackage::FrameKeyPart, 40}, {"A2", MediaPackage::FrameKeyPart, 40},
        {"A3", MediaPackage::FrameKeyPart, 40}, {"B1", MediaPackage::FrameKeyPart, 80},
        {"P", MediaPackage::FrameP, 120},       {"C1", MediaPackage::FrameKeyPart, 160},
        {"S", MediaPackage::FrameAudio, 170},   {"C2", MediaPackage::FrameKeyPart, 160},
        {"D1", MediaPackage::FrameKeyPart, 200},
    };
    for (const Step& step : steps) {
        auto* p = new MediaPackage(step.type, 0, 0, uint32_t(std::strlen(step.bytes)), step.stamp, 0, nullptr);
        p->addFrameData(step.bytes);
        ASSERT_EQ(stage_->getInputPin()->receive(p), 0) << step.bytes;
    }
    stage_->getInputPin()->endOfStream();  // completes D1
    auto* q = new MediaPackage(MediaPackage::FrameKeyPart, 0, 0, 2, 240, 0, nullptr);
    q->addFrameData("E1");
    ASSERT_EQ(stage_->getInputPin()->receive(q), 0);
    stage_->clean();  // E1 is dropped
    // F would push out E1 if it were still waiting, so E1's absence from the list proves that
    // clean() dropped it.
    ASSERT_EQ(feed("F", MediaPackage::FrameP), 0);

    std::lock_guard<std::mutex> lock(control().mutex);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& in : control().inputs) got.push_back({in.data, in.flag});
    const std::vector<std::pair<std::string, bool>> want = {
        {"A1A2A3", true}, {"B1", true}, {"P", true}, {"S", false},
        {"C1C2", true},   {"D1", true}, {"F", true}};
    EXPECT_EQ(got, want);
}

TEST_F(StageTest, RefusedPayloadIsDroppedAndStillAnsweredZero) {
    startScripted();
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        // Unlike -2, the answer -1 is final: one offer, no retry, and the sender learns nothing of
        // it.
        control().inputResults = {-1};
    }
    EXPECT_EQ(feed("bad"), 0);
    std::lock_guard<std::mutex> lock(control().mutex);
    EXPECT_EQ(control().inputs.size(), 1u);
}

TEST_F(StageTest, SpeedBoundsAndAudioOnlyAtNormalSpeed) {
    EXPECT_FLOAT_EQ(stage_->speed(), 1.0f);
    // Ten steps are more than either bound takes, so the value seen is the limit itself; normal()
    // in between returns to 1.
    for (int i = 0; i < 10; ++i) stage_->fast();
    EXPECT_FLOAT_EQ(stage_->speed(), 16.0f);
    stage_->normal();
    for (int i = 0; i < 10; ++i) stage_->slow();
    EXPECT_FLOAT_EQ(stage_->speed(), 1.0f / 16.0f);
    stage_->normal();

    startScripted();
    stage_->fast();
    ASSERT_EQ(feed("dropped", MediaPackage::FrameAudio), 0);
    ASSERT_EQ(feed("marker"), 0);  // the plug-in's one thread handles both in order
    // The marker's arrival shows that the audio before it has been dealt with, so zero offers
    // means dropped and not merely late.
    ASSERT_TRUE(video_.waitUntil([](Sink& s) { return s.count() == 1; }));
    EXPECT_EQ(audio_.offersNow(), 0);
    stage_->normal();
    ASSERT_EQ(feed("heard", MediaPackage::FrameAudio), 0);
    ASSERT_TRUE(audio_.waitUntil([](Sink& s) { return s.count() == 1; }));
    EXPECT_EQ(audio_.taken()[0].bytes, "heard");
}

TEST_F(StageTest, BusyDownstreamHoldsTheFrameAndRetries) {
    startScripted();
    // Three refusals, then accepted: 4 offers of one frame in all.
    video_.setBusy(3);
    ASSERT_EQ(feed("held"), 0);
    ASSERT_TRUE(video_.waitUntil([](Sink& s) { return s.count() == 1; }));
    EXPECT_EQ(video_.offersNow(), 4);
    EXPECT_EQ(video_.taken()[0].bytes, "held");
}

TEST_F(StageTest, StopEndsBackPressurePromptly) {
    startScripted();
    video_.setBusy(0, true);
    ASSERT_EQ(feed("stuck"), 0);
    // Three offers prove that the stage is in its retry loop when stop() comes.
    ASSERT_TRUE(video_.waitUntil([](Sink& s) { return s.offers() >= 3; }));
    auto before = std::chrono::steady_clock::now();
    stage_->stop();
    TestDecoderControl& c = control();
    std::unique_lock<std::mutex> lock(c.mutex);
    // The callback ends only when the stage has given the frame up. The wait allows 5 s, so a stop
    // that takes a little too long fails on the 1 s check below and not here.
    ASSERT_TRUE(c.changed.wait_for(lock, std::chrono::seconds(5), [&] { return c.callbacksDelivered == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(video_.count(), 0u);  // given up; the stage deleted the package
}

TEST_F(StageTest, CloseDecoderWhileFramesFlow) {
    startScripted();
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread feeder([&] {
        while (!done.load()) {
            if (feed("flow") == -4) ++refused;
        }
    });
    ASSERT_TRUE(video_.waitUntil([](Sink& s) { return s.count() >= 5; }));
    stage_->closeDecoder();
    while (refused.load() == 0) std::this_thread::yield();
    done = true;
    feeder.join();
    EXPECT_EQ(feed("after"), -4);
    // A new decoder can be set up after closing.
    std::unique_ptr<MediaPackage> header(bytesPackage("H2", MediaPackage::FrameStreamHeader));
    EXPECT_EQ(stage_->setDecoder(kScriptedVideo, 0, header.get()), 0);
    EXPECT_EQ(feed("again"), 0);
}

// A frame callback that closes the decoder it is called from.
void closeFromCallback(int, FrameData*, void* user) { static_cast<PictureStage*>(user)->closeDecoder(); }

TEST_F(StageTest, CloseDecoderFromInsideItsOwnFrameCallback) {
    startScripted();
    int destroyedBefore;
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        destroyedBefore = control().destroyed;
    }
    // The stage is the user pointer here, so the callback closes the decoder whose thread it is
    // running on; a close that waited for that thread would never return.
    stage_->registerDecodedFrameCallback(1, &closeFromCallback, stage_.get());
    ASSERT_EQ(feed("last"), 0);
    TestDecoderControl& c = control();
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        // Destruction may follow the callback's return, so it is awaited and measured against the
        // count taken before.
        ASSERT_TRUE(c.changed.wait_for(lock, std::chrono::seconds(10), [&] { return c.destroyed == destroyedBefore + 1; }));
    }
    EXPECT_EQ(feed("refused"), -4);
    EXPECT_EQ(video_.offersNow(), 0);  // closed before the frame was passed on
}

TEST_F(StageTest, FailedSetDecoderKeepsTheGraphForTheNext) {
    std::unique_ptr<MediaPackage> header(bytesPackage("H", MediaPackage::FrameStreamHeader));
    // Codec 250 gets no decoder. The failure leaves the stage without one, so feeds get -4, but
    // the next setDecoder() must work on the same stage.
    EXPECT_EQ(stage_->setDecoder(250, 0, header.get()), -8);
    stage_->closeDecoder();
    EXPECT_EQ(feed("x"), -4);
    EXPECT_EQ(stage_->setDecoder(kScriptedVideo, 0, header.get()), 0);
    ASSERT_TRUE(stage_->run());
    EXPECT_EQ(feed("x"), 0);
    stage_->clean();
    std::lock_guard<std::mutex> lock(control().mutex);
    EXPECT_GE(control().clears, 1);
}

TEST(PictureStageStatics, CodecNames) {
    EXPECT_EQ(PictureStage::GetDecodeName(1), "H264");
    EXPECT_EQ(PictureStage::GetDecodeName(2), "H265");
    EXPECT_EQ(PictureStage::GetDecodeName(7), "JEPG");
    EXPECT_EQ(PictureStage::GetDecodeName(33), "G711Mu");
    EXPECT_EQ(PictureStage::GetDecodeName(64), "MJEPG");
    EXPECT_EQ(PictureStage::GetDecodeName(93), "CinSTon");
    EXPECT_EQ(PictureStage::GetDecodeName(8), "Unknown");
    EXPECT_EQ(PictureStage::GetDecodeName(153), "Unknown");
    EXPECT_EQ(PictureStage::GetDecodeName(-1), "Unknown");
    int named = 0;
    // Goes beyond the named codecs at both ends, so bad indexes are tried too. A codec name added
    // or removed changes the total of 46.
    for (int i = -5; i < 300; ++i) named += PictureStage::GetDecodeName(i) != "Unknown";
    EXPECT_EQ(named, 46);
}

TEST(PictureStageStatics, LibraryFolderLoadPathAndProfile) {
    char buffer[PATH_MAX];
    ASSERT_NE(::realpath(NORIX_PICTURESTAGE_DIR, buffer), nullptr);
    EXPECT_EQ(PictureStage::strCurrentPath, std::string(buffer));
    EXPECT_EQ(gDefaultLoadPath, PictureStage::strCurrentPath + "/Decoders");

    const std::string ini = PictureStage::strCurrentPath + "/viewerkit.ini";
    // A file left by an earlier run would spoil the no-file case.
    std::remove(ini.c_str());
    EXPECT_EQ(PictureStage::readConfigFileByInt("decoder", "decodec_show_fps", 1), 0);  // no file
    {
        std::ofstream out(ini);
        // The same key stands in [other] first with 5, so a reader that ignores sections is
        // caught; the spaces around the equals sign and the comment line must do no harm.
        out << "; worker settings\n[other]\ndecodec_use_gpu=5\n[decoder]\ndecodec_use_gpu = 1\n"
               "decodec_show_fps=25\n";
    }
    EXPECT_EQ(PictureStage::readConfigFileByInt("decoder", "decodec_use_gpu", 0), 1);
    EXPECT_EQ(PictureStage::readConfigFileByInt("decoder", "decodec_show_fps", 0), 25);
    // A missing key or section gives 0 even when the last argument is 1.
    EXPECT_EQ(PictureStage::readConfigFileByInt("decoder", "decodec_show_gpu", 1), 0);
    EXPECT_EQ(PictureStage::readConfigFileByInt("missing", "decodec_use_gpu", 1), 0);
    std::remove(ini.c_str());
}

}  // namespace

// A feed that finds the plug-in's queue full waits for the decoder instead of polling, and
// gives up at once when the stage stops.
TEST_F(StageTest, StopEndsAFeedWaitingForAFullPlugin) {
    startScripted();
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        // 100000 refusals outlast the test, so only stop() can end the feed.
        control().inputResults.assign(100000, -2);
    }
    std::thread feeder([this] { feed("stuck"); });
    // Waits up to about 5 s for the first refused offer. The lock is released before each sleep,
    // or the plug-in could not record the offer.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard<std::mutex> lock(control().mutex);
                if (!control().inputs.empty()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }());
    stage_->stop();
    feeder.join();
    std::lock_guard<std::mutex> lock(control().mutex);
    // A feed that waits between offers records few of them; one that spins would run through
    // thousands of the 100000 scripted answers.
    EXPECT_LT(control().inputs.size(), 1000u) << "the feed kept trying after the stop";
}
