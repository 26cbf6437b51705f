// Real decoded video in a real X window: generated H.264 through PictureStage and the FFmpeg
// plug-in into GpuPresenterFilter, presented into an X11 window of an Xvfb started for this
// process and read back with XGetImage.

#include <filesystem>
#include <optional>

#include "DecoderTree.h"
#include "PictureStage/PictureStage.h"
#include "RenderSupport.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "XGrab.h"

using namespace rendertest;
using Ostrel::Kel::Decoder::PictureStage;
namespace fs = std::filesystem;

namespace {

class RealVideoXTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xServer()) GTEST_SKIP() << "Xvfb could not be started";
        if (!testbed::encoderAvailable(testbed::MediaCodec::H264)) GTEST_SKIP() << "no H.264 encoder";
        XInitThreads();
        window_.emplace(640, 480);
        ASSERT_TRUE(window_->ok());
        // The FFmpeg plug-in in a decoder tree of this process.
        tree_.reset(new testsupport::DecoderTree("render"));
        fs::path ffmpeg = fs::path(NORIX_DECODER_TREE) / "General" / "FFmpeg";
        fs::path copy = tree_->root() / "B_General" / "FFmpeg";
        fs::create_directories(copy);
        fs::copy_file(ffmpeg / "Decode.xml", copy / "Decode.xml");
        fs::copy_file(ffmpeg / "FFmpegDecoder.so", copy / "FFmpegDecoder.so");
        PictureStage::SetDecoderLoadPath(tree_->root().string());
    }
    void TearDown() override {
        window_.reset();
    }
    // The whole window in one round trip.
    Pixels grab() { return window_->grab(); }
    // Feeds the stream through the stage until the window shows what `shown` wants.
    template <class Pred>
    bool play(PictureStage& stage, const testbed::EncodedStream& stream, Pred shown) {
        uint32_t sequence = 0;
        size_t next = 0;
        return waitFor([&] {
            if (next < stream.frames.size()) {
                auto* p = new MediaPackage(stream.frames[next].key ? MediaPackage::FrameKey : MediaPackage::FrameP, 1, 0,
                                           uint32_t(stream.frames[next].data.size()), stream.frames[next].timeStampMs,
                                           sequence++, nullptr);
                p->addFrameData(reinterpret_cast<const char*>(stream.frames[next].data.data()));
                stage.getInputPin()->receive(p);
                ++next;
            }
            return shown();
        });
    }
    static MediaPackage* header(const testbed::EncodedStream& s) {
        auto* p = new MediaPackage(MediaPackage::FrameStreamHeader, 1, 0, uint32_t(s.extradata.size()), 0, 0, nullptr);
        p->addExtraCodecInfo(1, 0xFFFF);
        p->addExtraSolution(uint16_t(s.width), uint16_t(s.height));
        p->addExtraFrameRate(uint8_t(s.frameRate));
        p->addFrameData(reinterpret_cast<const char*>(s.extradata.data()));
        return p;
    }
    bool quadrantsShown(int tolerance) { return quadrantsNear(grab(), 100, 540, 100, 380, tolerance); }
    std::optional<rendertest::XWindow> window_;
    std::unique_ptr<testsupport::DecoderTree> tree_;
};

TEST_F(RealVideoXTest, DecodedH264ShowsWithTextAndZoomAndSurvivesASizeChange) {
    testbed::VideoOptions options;
    options.width = 320;
    options.height = 240;
    options.frameCount = 100;
    options.gop = 10;
    options.pattern = testbed::VideoOptions::Pattern::Quadrants;
    testbed::EncodedStream stream;
    std::string error;
    ASSERT_TRUE(testbed::generateVideo(testbed::MediaCodec::H264, options, stream, &error)) << error;

    PictureStage stage;
    GpuPresenterFilter filter;
    stage.getOutputVideoPin()->connect(filter.getInputPin());
    filter.getInputPin()->setConnectedPin(stage.getOutputVideoPin());
    filter.setPlayHwnd(HWND(window_->id()));
    ASSERT_NE(filter.presenter(), nullptr);
    std::unique_ptr<MediaPackage> first(header(stream));
    ASSERT_EQ(stage.setDecoder(1, 0xFFFF, first.get()), 0);
    ASSERT_TRUE(stage.run());
    ASSERT_TRUE(filter.run());

    ASSERT_TRUE(play(stage, stream, [&] { return quadrantsShown(12); }));

    // A text overlay over the top-left quadrant: white letters in a dark rim.
    int id = 0;
    ASSERT_EQ(filter.drawText(HWND(window_->id()), &id, "HH", 40, 40, 40, 0xFFFFFFFF), 0);
    EXPECT_EQ(id, 100);
    ASSERT_TRUE(play(stage, stream, [&] {
        Pixels p = grab();
        if (p.data.empty()) return false;
        int white = 0, dark = 0;
        for (int y = 40; y < 100; ++y)
            for (int x = 40; x < 140; ++x) {
                const Rgb c = p.at(x, y);
                white += near(c, Rgb{255, 255, 255}, 30);
                dark += c.r < 60 && c.g < 60 && c.b < 60;
            }
        return white > 40 && dark > 20;
    }));

    // Zoom into the lower-right quadrant through the navigator corner.
    ASSERT_EQ(filter.setZoomRate(HWND(window_->id()), 0.5f), 0);
    ASSERT_EQ(filter.setDigitalPTZOrigin(HWND(window_->id()), 592, 444), 0);  // (448+144, 336+108): centre (480, 360)
    ASSERT_TRUE(play(stage, stream, [&] {
        Pixels p = grab();
        return !p.data.empty() && near(p.at(150, 150), quadrantRgb(3), 12) && near(p.at(400, 300), quadrantRgb(3), 12);
    }));
    ASSERT_EQ(filter.resetDigitalPTZ(HWND(window_->id())), 0);

    // A stream of another size: the presenter sets up again and shows it.
    stage.stop();
    stage.closeDecoder();
    testbed::VideoOptions small = options;
    small.width = 160;
    small.height = 128;
    testbed::EncodedStream other;
    ASSERT_TRUE(testbed::generateVideo(testbed::MediaCodec::H264, small, other, &error)) << error;
    std::unique_ptr<MediaPackage> second(header(other));
    ASSERT_EQ(stage.setDecoder(1, 0xFFFF, second.get()), 0);
    ASSERT_TRUE(stage.run());
    ASSERT_EQ(filter.removeOsdInfo(HWND(window_->id()), 0, true), 0);
    ASSERT_TRUE(play(stage, other, [&] { return quadrantsShown(14); }));
    stage.stop();
    stage.closeDecoder();
    filter.stop();
}

}  // namespace
