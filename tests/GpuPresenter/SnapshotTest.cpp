// Snapshot files of decoded frames (the filter's own conversion) and of what the presenter shows
// (the screen's BT.601 conversion), and the device faults the presenter recovers from.

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>

#include <jpeglib.h>

#include "GpuPresenter/D3DDevice.h"
#include "RenderSupport.h"

using namespace rendertest;
namespace fs = std::filesystem;

namespace {

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        D3DLayer::resetFaultsForTests();
        dir_ = fs::temp_directory_path() / ("norix-snap-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        GpuPresenterFilter::setSnapshotWaitForTests(1000);
        D3DLayer::resetFaultsForTests();
        D3DLayer::setScreenSizeForTests(0, 0);
        fs::remove_all(dir_);
    }
    std::string path(const char* name) { return (dir_ / name).string(); }
    fs::path dir_;
};

// The colour that the filter's own conversion gives a flat Y, U, V.
Rgb snapshotColour(int y, int u, int v) {
    auto c = [](double x) { return std::clamp(int(x), 0, 255); };
    return Rgb{c(y + 1.4075 * (v - 128)), c(y - 0.3455 * (u - 128) - 0.7169 * (v - 128)), c(y + 1.779 * (u - 128))};
}

struct Jpeg {
    int width = 0, height = 0, components = 0;
    std::vector<uint8_t> rgb;
};

bool decodeJpeg(const std::string& path, Jpeg& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    out.width = int(info.output_width);
    out.height = int(info.output_height);
    out.components = info.output_components;
    out.rgb.resize(size_t(out.width) * out.height * out.components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.rgb.data() + size_t(info.output_scanline) * out.width * out.components;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(f);
    return true;
}

TEST_F(SnapshotTest, JpegAndBmpOfADecodedFrame) {
    GpuPresenterFilter filter;
    const auto picture = solidI420(352, 288, 150, 90, 200);
    std::unique_ptr<MediaPackage> p(framePackage(picture, 352, 288));
    ASSERT_EQ(filter.snap(frameOf(p.get()), path("a.jpg").c_str(), 0), 0);
    Jpeg jpeg;
    ASSERT_TRUE(decodeJpeg(path("a.jpg"), jpeg));
    EXPECT_EQ(jpeg.width, 352);
    EXPECT_EQ(jpeg.height, 288);
    ASSERT_EQ(jpeg.components, 3);
    const size_t centre = (size_t(144) * 352 + 176) * 3;
    EXPECT_TRUE(colourNear(Rgb{jpeg.rgb[centre], jpeg.rgb[centre + 1], jpeg.rgb[centre + 2]},
                           snapshotColour(150, 90, 200), 4));

    ASSERT_EQ(filter.snap(frameOf(p.get()), path("a.bmp").c_str(), 1), 0);
    const std::string bmp = readFile(path("a.bmp"));
    ASSERT_EQ(bmp.size(), 54u + 352u * 288u * 3u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(le32(bmp, 2), 54u + 352u * 288u * 3u);
    EXPECT_EQ(le32(bmp, 6), 0u);
    EXPECT_EQ(le32(bmp, 10), 54u);
    EXPECT_EQ(le32(bmp, 14), 40u);
    EXPECT_EQ(le32(bmp, 18), 352u);
    EXPECT_EQ(le32(bmp, 22), 288u);
    EXPECT_EQ(le32(bmp, 26), 1u | 24u << 16);
    EXPECT_EQ(le32(bmp, 30), 0u);
    EXPECT_EQ(le32(bmp, 34), 352u * 288u * 3u);
    const Rgb want = snapshotColour(150, 90, 200);
    EXPECT_EQ(uint8_t(bmp[54]), want.b);
    EXPECT_EQ(uint8_t(bmp[55]), want.g);
    EXPECT_EQ(uint8_t(bmp[56]), want.r);

    // Y = U = V = 128 is exactly grey 128.
    const auto grey = solidI420(352, 288, 128, 128, 128);
    std::unique_ptr<MediaPackage> g(framePackage(grey, 352, 288));
    ASSERT_EQ(filter.snap(frameOf(g.get()), path("g.bmp").c_str(), 1), 0);
    const std::string gb = readFile(path("g.bmp"));
    ASSERT_EQ(gb.size(), bmp.size());
    EXPECT_EQ(gb.substr(54, 9), std::string(9, char(128)));

    // Bad paths and types.
    EXPECT_EQ(filter.snap(frameOf(p.get()), (dir_ / "missing" / "x.bmp").c_str(), 1), -24);
    EXPECT_EQ(filter.snap(frameOf(p.get()), path("x.png").c_str(), 7), 0);  // writes nothing
    EXPECT_FALSE(fs::exists(path("x.png")));
    EXPECT_EQ(GpuPresenterFilter::RGBToBmpFile(path("y.bmp").c_str(), nullptr, 0, 1, 1), -1);
    EXPECT_EQ(GpuPresenterFilter::RGBToJpegFile(path("y.jpg").c_str(), nullptr, 1, 1, true, 75), -1);
    EXPECT_EQ(GpuPresenterFilter::BGRFromRGB(nullptr, 1, 1), -1);
}

TEST_F(SnapshotTest, OddWidthsArePaddedAndAnOlderLargerFileIsTruncated) {
    {
        std::ofstream old(path("odd.bmp"), std::ios::binary);
        old << std::string(100000, 'z');
    }
    GpuPresenterFilter filter;
    const auto picture = solidI420(34, 6, 128, 128, 128);  // rows of 102 bytes, padded to 104
    std::unique_ptr<MediaPackage> p(framePackage(picture, 34, 6));
    ASSERT_EQ(filter.snap(frameOf(p.get()), path("odd.bmp").c_str(), 1), 0);
    const std::string bmp = readFile(path("odd.bmp"));
    ASSERT_EQ(bmp.size(), 54u + 104u * 6u);
    EXPECT_EQ(le32(bmp, 2), 54u + 104u * 6u);
    EXPECT_EQ(le32(bmp, 34), 104u * 6u);
    EXPECT_EQ(bmp.substr(54 + 102, 2), std::string(2, '\0'));
    EXPECT_EQ(uint8_t(bmp[54 + 104]), 128);
}

// Two snapshots of one filter at once (two pool threads of the worker answering two requests of
// one channel): each file holds its own request's frame in its own format, each result is the
// truth about its own file (a path that cannot be written fails only its own request).
TEST_F(SnapshotTest, SnapshotsAtOnceEachWriteTheirOwnFrameToTheirOwnFile) {
    GpuPresenterFilter filter;
    const auto red = solidI420(64, 32, 81, 90, 240);
    const auto blue = solidI420(48, 16, 41, 240, 110);
    std::unique_ptr<MediaPackage> a(framePackage(red, 64, 32));
    std::unique_ptr<MediaPackage> b(framePackage(blue, 48, 16));
    struct Shot {
        MediaPackage* package;
        int type;
        Rgb colour;
        int width;
        bool writable;
    };
    const Shot shots[] = {
        {a.get(), 0, snapshotColour(81, 90, 240), 64, true},
        {b.get(), 1, snapshotColour(41, 240, 110), 48, true},
        {b.get(), 1, snapshotColour(41, 240, 110), 48, false},
    };
    const int rounds = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const Shot& shot = shots[t];
            for (int i = 0; i < rounds; ++i) {
                const std::string file = shot.writable ? path(("shot-" + std::to_string(t) + "-" + std::to_string(i) +
                                                               (shot.type == 0 ? ".jpg" : ".bmp")).c_str())
                                                       : (dir_ / "missing" / "x.bmp").string();
                const int rc = filter.snap(frameOf(shot.package), file.c_str(), shot.type);
                if (rc != (shot.writable ? 0 : -24)) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < rounds; ++i) {
            SCOPED_TRACE(std::to_string(t) + " " + std::to_string(i));
            const Shot& shot = shots[t];
            if (shot.type == 0) {
                Jpeg jpeg;
                ASSERT_TRUE(decodeJpeg(path(("shot-0-" + std::to_string(i) + ".jpg").c_str()), jpeg));
                ASSERT_EQ(jpeg.width, shot.width);
                EXPECT_TRUE(colourNear(Rgb{jpeg.rgb[0], jpeg.rgb[1], jpeg.rgb[2]}, shot.colour, 4));
            } else {
                const std::string bmp = readFile(path(("shot-1-" + std::to_string(i) + ".bmp").c_str()));
                ASSERT_EQ(bmp.size(), 54u + 48u * 16u * 3u);
                EXPECT_EQ(uint8_t(bmp[54]), shot.colour.b);
                EXPECT_EQ(uint8_t(bmp[56]), shot.colour.r);
            }
        }
    }
    EXPECT_FALSE(fs::exists(path("shot-0-0.bmp")));
    EXPECT_FALSE(fs::exists(path("shot-1-0.jpg")));
}

// snap(path, type) waits for the next frame; a caller that gave up still gets the file written
// by the next frame, to the path as it was given (the filter keeps its own copy).
TEST_F(SnapshotTest, WaitingSnapshotIsWrittenByTheNextFrame) {
    GpuPresenterFilter filter;
    filter.run();
    GpuPresenterFilter::setSnapshotWaitForTests(20);
    {
        std::string p = path("late.jpg");
        EXPECT_EQ(filter.snap(p.c_str(), 0), -1);
        p.assign(p.size(), 'x');  // the caller's text changes after the call
    }
    const auto picture = solidI420(32, 16, 150, 90, 200);
    EXPECT_EQ(push(filter, framePackage(picture, 32, 16)), 0);
    Jpeg jpeg;
    ASSERT_TRUE(decodeJpeg(path("late.jpg"), jpeg));
    EXPECT_EQ(jpeg.width, 32);

    // A waiter answered by a frame from another thread.
    GpuPresenterFilter::setSnapshotWaitForTests(20000);
    std::thread frames([&] {
        while (!fs::exists(path("sync.bmp"))) {
            push(filter, framePackage(picture, 32, 16));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(filter.snap(path("sync.bmp").c_str(), 1), 0);
    frames.join();
    EXPECT_EQ(readFile(path("sync.bmp")).size(), 54u + 32u * 16u * 3u);
}

// textureSnap saves what the presenter shows, converted as the screen converts.
TEST_F(SnapshotTest, TextureSnapSavesThePresentedPicture) {
    D3DLayer::setScreenSizeForTests(64, 48);
    WindowFilter w(64, 48);
    EXPECT_EQ(w.filter.textureSnap(path("none.bmp").c_str(), 1), -19);  // no back end yet
    const auto picture = solidI420(40, 30, 128, 128, 128);
    ASSERT_TRUE(pushUntilPresented(w.filter, w.window.id(), picture, 40, 30));
    ASSERT_EQ(w.filter.textureSnap(path("t.bmp").c_str(), 1), 0);
    const std::string bmp = readFile(path("t.bmp"));
    ASSERT_EQ(bmp.size(), 54u + 120u * 30u);
    const Rgb screen = bt601(128, 128, 128);
    EXPECT_TRUE(colourNear(Rgb{uint8_t(bmp[56]), uint8_t(bmp[55]), uint8_t(bmp[54])}, screen, 1));
    ASSERT_EQ(w.filter.textureSnap(path("t.jpg").c_str(), 0), 0);
    Jpeg jpeg;
    ASSERT_TRUE(decodeJpeg(path("t.jpg"), jpeg));
    EXPECT_EQ(jpeg.width, 40);
    EXPECT_EQ(w.filter.textureSnap(path("t.png").c_str(), 3), -1);
    EXPECT_FALSE(fs::exists(path("t.png")));
}

// ---- faults ---------------------------------------------------------------------------------

TEST_F(SnapshotTest, NoDynamicTexturesGiveNoDevice) {
    D3DLayer::setScreenSizeForTests(64, 48);
    D3DLayer::setNoDynamicTexturesForTests(true);
    OffscreenWindow window(64, 48);
    GpuPresenter presenter;
    ASSERT_EQ(presenter.create(window.id()), 0);
    const auto picture = solidI420(16, 16, 128, 128, 128);
    std::unique_ptr<MediaPackage> p(framePackage(picture, 16, 16));
    ASSERT_TRUE(waitFor([&] { return presenter.drawImage(frameOf(p.get())) == -22; }));
    EXPECT_FALSE(presenter.hasBackEnd());
    EXPECT_EQ(CD3DDevice::DeviceCount(), 0u);
}

TEST_F(SnapshotTest, DeviceWaitingForAResetSetsTheBackEndUpAgain) {
    D3DLayer::setScreenSizeForTests(64, 48);
    WindowFilter w(64, 48);
    const auto picture = solidI420(32, 16, 128, 128, 128);
    ASSERT_TRUE(pushUntilPresented(w.filter, w.window.id(), picture, 32, 16));
    CD3DDevice* shared = CD3DDevice::AllocDevice(w.window.id(), 0);
    IDirect3DDevice9Ex* device = shared->GetDirect3DDeivce9();
    ASSERT_NE(device, nullptr);
    device->setCooperativeLevelForTests(D3DERR_DEVICENOTRESET);
    CD3DDevice::FreeDevice(shared);  // the presenter holds the other reference
    // Frames fail while the device waits; the presenter then drops its back end (and device)
    // and the next frames draw on a new one.
    std::unique_ptr<MediaPackage> p(framePackage(picture, 32, 16));
    GpuPresenter* presenter = w.presenter();
    ASSERT_TRUE(waitFor([&] { return presenter->drawImage(frameOf(p.get())) == -22; }));
    ASSERT_TRUE(waitFor([&] { return !presenter->hasBackEnd(); }, std::chrono::seconds(1)) ||
                waitFor([&] { return presenter->drawImage(frameOf(p.get())) == -22 && !presenter->hasBackEnd(); }));
    EXPECT_EQ(CD3DDevice::DeviceCount(), 0u);
    ASSERT_TRUE(pushUntilPresented(w.filter, w.window.id(), picture, 32, 16, 2));
    EXPECT_TRUE(presenter->hasBackEnd());
}

TEST_F(SnapshotTest, AFailingLockSkipsTheFrame) {
    D3DLayer::setScreenSizeForTests(64, 48);
    OffscreenWindow window(64, 48);
    GpuPresenter presenter;
    ASSERT_EQ(presenter.create(window.id()), 0);
    const auto picture = solidI420(16, 16, 128, 128, 128);
    std::unique_ptr<MediaPackage> p(framePackage(picture, 16, 16));
    ASSERT_TRUE(waitFor([&] { return presenter.drawImage(frameOf(p.get())) == 0 && presenter.hasBackEnd(); }));
    D3DLayer::failNextLocksForTests(1);
    ASSERT_TRUE(waitFor([&] { return presenter.drawImage(frameOf(p.get())) == -1; }));
    ASSERT_TRUE(waitFor([&] { return presenter.drawImage(frameOf(p.get())) == 0; }));
}

// snapCurrent writes the last picture the filter received with rendering on, and nothing before
// the first one nor after a picture came while rendering was off (that one was never shown and
// released the one before); a snapshot taken while pictures keep arriving on another thread is
// always one whole picture.
TEST_F(SnapshotTest, CurrentPictureSnapshotReadsTheLastPictureReceived) {
    GpuPresenterFilter filter;
    filter.run();
    bool none = false;
    EXPECT_EQ(filter.snapCurrent(path("none.bmp").c_str(), 1, &none), -1);
    EXPECT_TRUE(none);
    EXPECT_FALSE(fs::exists(path("none.bmp")));

    const auto first = solidI420(32, 16, 150, 90, 200);
    ASSERT_EQ(push(filter, framePackage(first, 32, 16)), 0);
    ASSERT_EQ(filter.snapCurrent(path("first.bmp").c_str(), 1, &none), 0);
    EXPECT_FALSE(none);
    std::string bmp = readFile(path("first.bmp"));
    ASSERT_EQ(bmp.size(), 54u + 32u * 16u * 3u);
    Rgb want = snapshotColour(150, 90, 200);
    EXPECT_EQ(uint8_t(bmp[54]), want.b);
    EXPECT_EQ(uint8_t(bmp[56]), want.r);

    // Render off: the picture is consumed without being shown, and no picture is current.
    filter.enableRender(false);
    const auto second = solidI420(48, 16, 41, 240, 110);
    ASSERT_EQ(push(filter, framePackage(second, 48, 16)), 0);
    EXPECT_EQ(filter.snapCurrent(path("second.bmp").c_str(), 1, &none), -1);
    EXPECT_TRUE(none);
    EXPECT_FALSE(fs::exists(path("second.bmp")));
    filter.enableRender(true);
    ASSERT_EQ(push(filter, framePackage(second, 48, 16)), 0);
    ASSERT_EQ(filter.snapCurrent(path("second.bmp").c_str(), 1), 0);
    bmp = readFile(path("second.bmp"));
    ASSERT_EQ(bmp.size(), 54u + 48u * 16u * 3u);
    want = snapshotColour(41, 240, 110);
    EXPECT_EQ(uint8_t(bmp[54]), want.b);
    EXPECT_EQ(uint8_t(bmp[56]), want.r);

    // Pictures of two sizes arriving while snapshots are taken: each file is one of them, whole.
    std::atomic<bool> done{false};
    std::thread frames([&] {
        for (int i = 0; !done.load(); ++i)
            push(filter, i % 2 ? framePackage(first, 32, 16) : framePackage(second, 48, 16));
    });
    for (int i = 0; i < 20; ++i) {
        const std::string file = path(("busy" + std::to_string(i) + ".bmp").c_str());
        ASSERT_EQ(filter.snapCurrent(file.c_str(), 1), 0);
        const size_t size = readFile(file).size();
        EXPECT_TRUE(size == 54u + 32u * 16u * 3u || size == 54u + 48u * 16u * 3u) << size;
    }
    done = true;
    frames.join();
}

}  // namespace
