// Real H.264 with G.711 through a real PlayWorker into an X11 window of an Xvfb, read back with
// XGetImage: the commands that need a drawing channel, sound at normal speed only, snapshots and
// the stop-play notice of a starved stream.

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <openssl/evp.h>
#include <filesystem>
#include <optional>
#include <fstream>

#include "../Stages/TestCipher.h"
#include "D3DTestSupport.h"
#include "MediaFeed.h"
#include "WorkerHarness.h"

// After gtest: Xlib defines macros (None, Status, ...) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "XGrab.h"

using namespace workertest;
namespace fs = std::filesystem;

namespace {

long fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

bool jpegSize(const std::string& path, int& width, int& height) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    const bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    width = int(info.image_width);
    height = int(info.image_height);
    jpeg_destroy_decompress(&info);
    std::fclose(f);
    return ok;
}

class WorkerMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rendertest::xServer()) GTEST_SKIP() << "Xvfb could not be started";
        if (!avMedia().ok) GTEST_SKIP() << "no media: " << avMedia().error;
        XInitThreads();
        window_.emplace(640, 480);
        ASSERT_TRUE(window_->ok());
        dir_ = fs::path(NORIX_TEST_WORK_DIR) / ("media-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sound_ = (dir_ / "sound.raw").string();
        std::string error;
        ASSERT_TRUE(parent.create(&error)) << error;
        ASSERT_TRUE(parent.startWorker(worker, {{"NORIX_AUDIO_SINK", "file:" + sound_}}));
    }
    void TearDown() override {
        if (parent.link && worker.running()) {
            EXPECT_EQ(parent.askResult(1, PROCESS_COMMAND_STOP), 0);
            EXPECT_TRUE(parent.drained());
        }
        worker.kill();
        // Decoding, drawing and sound log to stderr only: the worker's stdout is the application's.
        EXPECT_EQ(worker.stdoutText(), "");
        window_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    rendertest::Pixels grab() { return window_->grab(); }
    bool quadrantsShown() { return rendertest::quadrantsNear(grab(), 100, 540, 100, 380, 12); }
    // Sends one pass of the media (4 s of stream time) starting at stream time offsetMs.
    void feed(uint32_t offsetMs, bool withAudio = true) {
        for (auto& r : avRecords(avMedia(), offsetMs, withAudio)) ASSERT_TRUE(parent.input(1, *r));
    }
    // Opens channel 1 on the window and plays until the window shows the picture.
    void startPlaying() {
        ASSERT_TRUE(parent.play(1, window_->id(), STREAM_MODE_LIVE, NORIX_DECODER_TREE));
        ASSERT_TRUE(parent.input(1, *streamHeader(avMedia().video, 1, 32)));
        feed(0);
        ASSERT_TRUE(waitFor([&] { return quadrantsShown(); }, 30000)) << worker.output();
        passes_ = 1;
    }
    uint32_t playTime() {
        PROCESS_MESSAGE m = message(1, PROCESS_COMMAND_PLAYCTRL);
        as<PlayCtrlPayload>(m).subCode = PLAYCTRL_GETPLAYTIME;
        if (!parent.ask(m) || m.result != 0) return 0;
        return uint32_t(as<PlayCtrlPayload>(m).value);
    }
    int playControl(int subCode, int value = 0) {
        PROCESS_MESSAGE m = message(1, PROCESS_COMMAND_PLAYCTRL);
        as<PlayCtrlPayload>(m).subCode = subCode;
        as<PlayCtrlPayload>(m).value = value;
        return parent.ask(m) ? m.result : -1000;
    }

    ParentLink parent;
    WorkerProcess worker;
    std::optional<rendertest::XWindow> window_;
    fs::path dir_;
    std::string sound_;
    uint32_t passes_ = 0;
};

// Where the process has mapped the start of a file whose name ends with `name` (the first line
// of /proc/<pid>/maps for it with offset 0, its address range); empty when it has not.
std::string mappedAt(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < name.size() || line.compare(line.size() - name.size(), name.size(), name) != 0) continue;
        char range[64] = {}, perms[8] = {};
        unsigned long long offset = 1;
        if (std::sscanf(line.c_str(), "%63s %7s %llx", range, perms, &offset) == 3 && offset == 0) return range;
    }
    return std::string();
}

TEST_F(WorkerMediaTest, TheFirstChannelLoadsTheDecoderPluginBeforeItsStreamComes) {
    // The plug-in is loaded once the first channel is made, while its stream is still to come;
    // it stays loaded where it is, the channel's own decoder is made from it, and the picture is
    // shown.
    const std::string plugin = "/FFmpegDecoder.so";
    ASSERT_EQ(mappedAt(worker.pid(), plugin), "");
    ASSERT_TRUE(parent.play(1, window_->id(), STREAM_MODE_LIVE, NORIX_DECODER_TREE));
    EXPECT_TRUE(waitFor([&] { return !mappedAt(worker.pid(), plugin).empty(); })) << worker.output();
    const std::string at = mappedAt(worker.pid(), plugin);
    startPlaying();
    EXPECT_EQ(mappedAt(worker.pid(), plugin), at);
}

TEST_F(WorkerMediaTest, CommandsOnAPlayingChannel) {
    startPlaying();
    EXPECT_TRUE(parent.drained());

    // Colour: 8 sets, 9 reads the same four values back.
    PROCESS_MESSAGE set = message(1, PROCESS_COMMAND_SETCOLOR);
    const int32_t colour[4] = {100, 64, 80, 50};
    std::memcpy(as<ColorPayload>(set).value, colour, sizeof colour);
    ASSERT_TRUE(parent.ask(set));
    EXPECT_EQ(set.result, 0);
    PROCESS_MESSAGE get = message(1, PROCESS_COMMAND_GETCOLOR);
    ASSERT_TRUE(parent.ask(get));
    EXPECT_EQ(get.result, 0);
    EXPECT_EQ(std::memcmp(as<ColorPayload>(get).value, colour, sizeof colour), 0);

    // A text: 4 gives it an id, 7 removes it, a second 7 finds nothing. The text field has no NUL
    // of its own: the worker cuts it at the field's end.
    PROCESS_MESSAGE text = message(1, PROCESS_COMMAND_DRAWTEXT);
    auto& t = as<DrawTextPayload>(text);
    t.fontSize = 24;
    t.x = 10;
    t.y = 10;
    t.colour = 0xFFFFFFFF;
    std::memset(t.text, 'A', sizeof t.text);
    ASSERT_TRUE(parent.ask(text));
    EXPECT_EQ(text.result, 0);
    EXPECT_EQ(as<DrawTextPayload>(text).textId, 100);
    PROCESS_MESSAGE remove = message(1, PROCESS_COMMAND_REMOVEOSD);
    as<RemoveOsdPayload>(remove).textId = 100;
    PROCESS_MESSAGE again = remove;
    ASSERT_TRUE(parent.ask(remove));
    EXPECT_EQ(remove.result, 0);
    ASSERT_TRUE(parent.ask(again));
    EXPECT_NE(again.result, 0);

    // Sound and buffer settings round-trip.
    PROCESS_MESSAGE volume = message(1, PROCESS_COMMAND_SETVOLUME);
    as<VolumePayload>(volume).volume = 35;
    ASSERT_TRUE(parent.ask(volume));
    EXPECT_EQ(volume.result, 0);
    PROCESS_MESSAGE readVolume = message(1, PROCESS_COMMAND_GETVOLUME);
    ASSERT_TRUE(parent.ask(readVolume));
    EXPECT_EQ(as<VolumePayload>(readVolume).volume, 35);
    PROCESS_MESSAGE sizeSet = message(1, PROCESS_COMMAND_SETBUFFERSIZE);
    as<BufferSizePayload>(sizeSet).first = 4 * 1024 * 1024;
    ASSERT_TRUE(parent.ask(sizeSet));
    EXPECT_EQ(sizeSet.result, 0);
    PROCESS_MESSAGE sizeGet = message(1, PROCESS_COMMAND_GETBUFFERSIZE);
    ASSERT_TRUE(parent.ask(sizeGet));
    EXPECT_EQ(as<BufferSizePayload>(sizeGet).first, 4u * 1024u * 1024u);
    PROCESS_MESSAGE sound = message(1, PROCESS_COMMAND_GETSOUNDSTATUS);
    ASSERT_TRUE(parent.ask(sound));
    EXPECT_EQ(sound.result, 0);
    EXPECT_EQ(as<FlagPayload>(sound).on, 1);
    // No file source: -1.
    EXPECT_EQ(parent.askResult(1, PROCESS_COMMAND_GETKEYFRAMEPOS), -1);
    // Play control answers 0 for every sub-code, unknown ones included.
    EXPECT_EQ(playControl(8), 0);
    EXPECT_EQ(parent.askResult(1, PROCESS_COMMAND_UNSUPPORTED6), -7);

    // Code 2: a JPEG of the frame's size (the path field carries no NUL of its own beyond the path).
    const std::string jpeg = (dir_ / "snap.jpg").string();
    PROCESS_MESSAGE snap = message(1, PROCESS_COMMAND_SNAP);
    std::strncpy(as<SnapPayload>(snap).path, jpeg.c_str(), PathFieldSize - 1);
    as<SnapPayload>(snap).type = 0;
    ASSERT_TRUE(parent.ask(snap));
    EXPECT_EQ(snap.result, 0) << worker.output();
    int w = 0, h = 0;
    ASSERT_TRUE(jpegSize(jpeg, w, h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_TRUE(parent.drained());
}

TEST_F(WorkerMediaTest, SoundReachesTheSinkOnlyAtNormalSpeed) {
    startPlaying();
    // At speed 1 the tone is played: 8000 samples of 2 bytes a second of stream time.
    ASSERT_TRUE(waitFor([&] { return fileSize(sound_) > 16000; }, 30000)) << worker.output();

    // Twice as fast: pictures go on, sound stops (what was queued for the device may still play).
    ASSERT_EQ(playControl(PLAYCTRL_FAST), 0);
    ASSERT_TRUE(waitFor([&] { return playTime() + 500 >= 4000; }, 30000));
    const long before = fileSize(sound_);
    const uint32_t from = playTime();
    feed(4000);
    ASSERT_TRUE(waitFor([&] { return playTime() >= from + 3000; }, 30000)) << playTime();
    EXPECT_LT(fileSize(sound_) - before, 20000) << "4 s of stream time at speed 2 gave sound";

    // Normal speed again: sound is back.
    ASSERT_EQ(playControl(PLAYCTRL_NORMAL), 0);
    const long atNormal = fileSize(sound_);
    feed(8000);
    EXPECT_TRUE(waitFor([&] { return fileSize(sound_) - atNormal > 32000; }, 30000));
    EXPECT_TRUE(quadrantsShown());
}

TEST_F(WorkerMediaTest, AStarvedStreamGivesStopPlayOnlyWithoutMediaInBetween) {
    startPlaying();
    // Nothing more arrives: after three starvation messages of the pacing stage, notice 32 reason 2.
    PROCESS_MESSAGE notice;
    ASSERT_TRUE(parent.inbox.nextOf(PROCESS_COMMAND_STOPPLAY, notice, 30000)) << worker.output();
    EXPECT_EQ(notice.channel, 1);
    EXPECT_EQ(notice.reason, STOPPLAY_REASON_STARVED);
    EXPECT_EQ(notice.result, 0);

    // A record every 300 ms for 4 s: no notice.
    const auto records = avRecords(avMedia(), 20000, false);
    for (size_t i = 0; i < 14; ++i) {
        ASSERT_TRUE(parent.input(1, *records[i % records.size()]));
        EXPECT_FALSE(parent.inbox.nextOf(PROCESS_COMMAND_STOPPLAY, notice, 300)) << "after record " << i;
    }
}

// A video record whose payload is AES-128-CTR under key, described by extension 4
// (algorithm 1, key id, IV, key check).
std::unique_ptr<MediaPackage> encryptedRecord(const testbed::EncodedFrame& f, uint32_t ts, uint32_t seq,
                                              const std::string& key, const std::string& keyId) {
    std::string iv(16, '\0');
    std::memcpy(&iv[0], &seq, 4);
    std::memcpy(&iv[4], &ts, 4);
    const std::string plain(f.data.begin(), f.data.end());
    const std::string cipher = testcipher::aes(EVP_aes_128_ctr(), key, iv, plain);
    std::unique_ptr<MediaPackage> p(new MediaPackage(f.key ? MediaPackage::FrameKey : MediaPackage::FrameP, 1, 0,
                                                     uint32_t(cipher.size()), ts, seq, nullptr));
    const std::string check = testcipher::keyCheck(key);
    const std::string ext = std::string("\x01\x00", 2) + keyId + iv + check;
    p->addExtension(MediaPackage::ExtEncryption, ext.data(), uint16_t(ext.size()));
    p->addFrameData(cipher.data());
    return p;
}

TEST_F(WorkerMediaTest, AnEncryptedStreamAsksForItsKeyAndPlaysOnceTheRightKeyIsSet) {
    const std::string key = "0123456789abcdef", keyId = "camera-7-key-001";
    ASSERT_TRUE(parent.play(1, window_->id(), STREAM_MODE_LIVE, NORIX_DECODER_TREE));
    ASSERT_TRUE(parent.input(1, *streamHeader(avMedia().video, 1, 32)));
    uint32_t ts = 0, seq = 0;
    auto feedPass = [&] {
        for (const auto& f : avMedia().video.frames) {
            ASSERT_TRUE(parent.input(1, *encryptedRecord(f, ts, seq++, key, keyId)));
            ts += 40;
        }
    };
    feedPass();
    // Notice 33: a 280-byte block in the data area naming the key id; the parent frees it.
    PROCESS_MESSAGE notice;
    ASSERT_TRUE(parent.inbox.nextOf(PROCESS_COMMAND_ENCRYPT_NOTIFY, notice)) << worker.output();
    auto& n = as<PointerPayload>(notice);
    EXPECT_EQ(n.length, EncryptNoticeSize);
    auto* block = static_cast<const uint8_t*>(parent.link->fromAddress(n.address, EncryptNoticeSize));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block) + 16, 16), keyId);
    parent.link->getMallckFreeObjcPtr()->free(const_cast<uint8_t*>(block));

    auto setKey = [&](const std::string& k) {
        unsigned got = 0;
        void* b = parent.link->getMallckFreeObjcPtr()->malloc(uint32_t(k.size()), got);
        ASSERT_NE(b, nullptr);
        std::memcpy(b, k.data(), k.size());
        PROCESS_MESSAGE m = message(1, PROCESS_COMMAND_SETDECRYPTKEY);
        as<PointerPayload>(m).address = parent.link->toAddress(b);
        as<PointerPayload>(m).length = int32_t(k.size());
        ASSERT_TRUE(parent.send(m));
    };
    // A wrong key: stop play with reason 3 at the next encrypted record after the key (the key
    // runs on the pool, so records may pass before it: the stream goes on until the notice).
    setKey("fedcba9876543210");
    PROCESS_MESSAGE stopPlay;
    bool stopped = false;
    for (int pass = 0; pass < 10 && !stopped; ++pass) {
        feedPass();
        stopped = parent.inbox.nextOf(PROCESS_COMMAND_STOPPLAY, stopPlay, 1000);
    }
    ASSERT_TRUE(stopped) << worker.output();
    EXPECT_EQ(stopPlay.reason, STOPPLAY_REASON_DECRYPT_FAILED);
    EXPECT_FALSE(quadrantsShown());

    // The right key: the pictures show.
    setKey(key);
    ASSERT_TRUE(waitFor([&] {
        if (parent.link->bytesInUse() < 4u * 1024u * 1024u) feedPass();
        return quadrantsShown();
    }, 60000)) << worker.output();
}

}  // namespace
