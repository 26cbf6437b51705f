#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base/MediaPackage.h"
#include "Base/MemPool.h"

using namespace Ostrel::Base;

namespace {

std::vector<uint8_t> bytesOf(const MediaPackage& p) {
    const auto* b = reinterpret_cast<const uint8_t*>(p.getBuffer());
    return std::vector<uint8_t>(b, b + p.size());
}

// Allocator that counts what it hands out, to prove what is (not) allocated.
class CountingAllocator : public IMallcFreeMemObjcPtr {
public:
    void* malloc(unsigned size, unsigned& got) override {
        ++allocations;
        got = size;
        return std::malloc(size ? size : 1);
    }
    void free(void* block) override {
        ++frees;
        std::free(block);
    }
    int allocations = 0;
    int frees = 0;
};

std::vector<uint8_t> header(uint8_t type, uint8_t codec, uint8_t pkg, uint16_t e, uint32_t f,
                            uint32_t ts, uint32_t seq, uint32_t s) {
    std::vector<uint8_t> h = {0xA5, 0x5A, 0x01, type, codec, pkg, uint8_t(e), uint8_t(e >> 8)};
    for (uint32_t v : {f, ts, seq, s})
        for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i)));
    return h;
}

}  // namespace

// Golden bytes, written by hand from the record layout.
TEST(MediaPackageGolden, StreamHeaderWithCodecInfo) {
    DynamicMallocFreeMem pool;
    MediaPackage p(3, 1, 0, 4, 0x11223344, 7, &pool);
    ASSERT_TRUE(p.isValid());
    ASSERT_TRUE(p.addExtraCodecInfo(1, 32));
    ASSERT_TRUE(p.addFrameData("ABCD"));
    const std::vector<uint8_t> expected = {
        0xA5, 0x5A, 0x01, 0x03, 0x01, 0x00, 0x08, 0x00,  // magic, version, type, codec, pkg, E
        0x04, 0x00, 0x00, 0x00,                          // F
        0x44, 0x33, 0x22, 0x11,                          // time stamp
        0x07, 0x00, 0x00, 0x00,                          // sequence
        0x24, 0x00, 0x00, 0x00,                          // S = 36
        0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x20, 0x00,  // codec info: H.264, G.711A
        'A',  'B',  'C',  'D'};
    EXPECT_EQ(bytesOf(p), expected);
    EXPECT_TRUE(p.isComplete());
    EXPECT_EQ(p.getFrameSize(), 4u);
    EXPECT_EQ(std::string(p.getFrameBuffer(), 4), "ABCD");
    int video = -1, audio = -1;
    EXPECT_TRUE(p.getExtraCodecInfo(video, audio));
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 32);
}

TEST(MediaPackageGolden, CommandRecord) {
    // Command 49 with the one-byte body of an empty command.
    const int cmd = 49;
    MediaPackage p(15, cmd & 0xff, (cmd >> 8) & 0xff, 1, 0, 0, nullptr);
    const char body = 0;
    ASSERT_TRUE(p.addFrameData(&body));
    std::vector<uint8_t> expected = header(15, 0x31, 0, 0, 1, 0, 0, 25);
    expected.push_back(0);
    EXPECT_EQ(bytesOf(p), expected);
    EXPECT_EQ((p.getPackageID() << 8) | p.getCodecID(), cmd);

    // Command 0x0122: package id 1, codec id 0x22.
    MediaPackage q(15, 0x22, 0x01, 0, 0, 0, nullptr);
    EXPECT_EQ(bytesOf(q), header(15, 0x22, 0x01, 0, 0, 0, 0, 24));
}

TEST(MediaPackageGolden, RecordWithExtensions) {
    MediaPackage p(0, 1, 0, 2, 1000, 5, nullptr);
    ASSERT_TRUE(p.addExtraFrameRate(25));
    ASSERT_TRUE(p.addExtraSolution(1920, 1080));
    ASSERT_TRUE(p.addExtraTimeStamp(MediaExtTime::make(2016, 6, 15, 8, 30, 59)));
    ASSERT_TRUE(p.addCustomData(49, "xyz", 3));
    ASSERT_TRUE(p.addFrameData("\x01\x02"));

    std::vector<uint8_t> expected = header(0, 1, 0, 36, 2, 1000, 5, 62);
    const std::vector<uint8_t> ext = {
        0x02, 0x00, 0x01, 0x00, 25,   0x00, 0x00, 0x00,                          // frame rate
        0x03, 0x00, 0x04, 0x00, 0x80, 0x07, 0x38, 0x04,                          // 1920 x 1080
        0x05, 0x00, 0x08, 0x00, 0xE0, 0x07, 0x00, 0x60, 15, 8, 30, 59,           // time
        0x31, 0x80, 0x03, 0x00, 'x',  'y',  'z',  0x00,                          // custom 49
    };
    expected.insert(expected.end(), ext.begin(), ext.end());
    expected.push_back(1);
    expected.push_back(2);
    EXPECT_EQ(bytesOf(p), expected);

    uint8_t fps = 0;
    EXPECT_TRUE(p.getExtraFrameRate(fps));
    EXPECT_EQ(fps, 25);
    uint16_t w = 0, h = 0;
    EXPECT_TRUE(p.getExtraSolution(w, h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    MediaExtTime t;
    ASSERT_TRUE(p.getExtraTimeStamp(t));
    EXPECT_EQ(t.year(), 2016);
    EXPECT_EQ(t.month(), 6);
    EXPECT_EQ(t.day(), 15);
    EXPECT_EQ(t.hour(), 8);
    EXPECT_EQ(t.minute(), 30);
    EXPECT_EQ(t.second(), 59);
    uint16_t size = 0;
    const char* custom = p.getCustomData(49, size);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(std::string(custom, size), "xyz");
    EXPECT_EQ(p.getCustomData(48, size), nullptr);
}

TEST(MediaPackage, ExtensionsAddedAfterPayloadKeepThePayload) {
    MediaPackage p(0, 1, 0, 5, 0, 0, nullptr);
    ASSERT_TRUE(p.addFrameData("hello"));
    ASSERT_TRUE(p.addExtraFrameRate(30));
    EXPECT_TRUE(p.isComplete());
    EXPECT_EQ(std::string(p.getFrameBuffer(), p.getFrameSize()), "hello");
    EXPECT_EQ(p.size(), 24u + 8u + 5u);
    // Adding the same type again replaces the entry.
    ASSERT_TRUE(p.addExtraFrameRate(12));
    uint8_t fps = 0;
    EXPECT_TRUE(p.getExtraFrameRate(fps));
    EXPECT_EQ(fps, 12);
    EXPECT_EQ(p.size(), 24u + 8u + 5u);
    EXPECT_TRUE(MediaPackage::peekHeader(p.getBuffer(), p.size()));
}

TEST(MediaPackage, StatisticsAndEncryptionRoundTrip) {
    MediaPackage p(24, nullptr);
    p.setFrameType(16);
    ASSERT_TRUE(p.addExtraStatistic(849, 5000, 25, 1, 23, 0));
    uint16_t seq = 0, rate = 0;
    uint8_t fps = 0, k = 0, pf = 0, b = 0;
    ASSERT_TRUE(p.getExtraStatistic(seq, rate, fps, k, pf, b));
    EXPECT_EQ(seq, 849);
    EXPECT_EQ(rate, 5000);
    EXPECT_EQ(fps, 25);
    EXPECT_EQ(k, 1);
    EXPECT_EQ(pf, 23);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(p.getFrameType(), 16);

    PasswordInfo info;
    info.algorithm = 3;
    info.length = 5;
    std::memcpy(info.info, "check", 5);
    ASSERT_TRUE(p.addExtraEncryptInfo(info));
    PasswordInfo back;
    ASSERT_TRUE(p.getExtraEncryptInfo(back));
    EXPECT_EQ(back.algorithm, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.info), back.length), "check");
}

TEST(MediaPackage, AbsentExtensionsLeaveOutputsUntouched) {
    MediaPackage p(0, 1, 0, 0, 0, 0, nullptr);
    int video = 1, audio = 35;
    EXPECT_FALSE(p.getExtraCodecInfo(video, audio));
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 35);
    PasswordInfo info;
    EXPECT_FALSE(p.getExtraEncryptInfo(info));
    MediaExtTime t;
    t.date = 77;
    EXPECT_FALSE(p.getExtraTimeStamp(t));
    EXPECT_EQ(t.date, 77u);
}

TEST(MediaPackage, FromHeaderBytesThenRemainingData) {
    MediaPackage src(0, 2, 0, 1000, 40, 9, nullptr);
    ASSERT_TRUE(src.addExtraFrameRate(25));
    std::vector<char> payload(1000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
    ASSERT_TRUE(src.addFrameData(payload.data()));

    CountingAllocator alloc;
    {
        MediaPackage p(src.getBuffer(), &alloc);
        ASSERT_TRUE(p.isValid());
        EXPECT_EQ(p.size(), src.size());
        EXPECT_EQ(p.getHeaderOffset(), 24u);
        EXPECT_EQ(p.getRemainSize(), src.size() - 24);
        // Extensions are not readable before the extension bytes are there.
        uint8_t fps = 0;
        EXPECT_FALSE(p.getExtraFrameRate(fps));
        // Attach the header part first (as a media-file reader does), then the rest in pieces.
        const char* rest = src.getBuffer() + 24;
        uint32_t n = p.addRemainData(rest, src.size() - src.getFrameSize() - 24);
        EXPECT_TRUE(p.getExtraFrameRate(fps));
        EXPECT_EQ(fps, 25);
        while (p.getRemainSize()) n += p.addRemainData(rest + n, 100);
        EXPECT_TRUE(p.isComplete());
        EXPECT_EQ(p.addRemainData(rest, 10), 0u);  // never writes past the record
        EXPECT_EQ(bytesOf(p), bytesOf(src));
        EXPECT_EQ(p.getTimeStamp(), 40u);
        EXPECT_EQ(p.getSequence(), 9u);

        std::unique_ptr<MediaPackage> copy(p.clone(&alloc));
        ASSERT_TRUE(copy);
        EXPECT_EQ(bytesOf(*copy), bytesOf(src));
        EXPECT_NE(copy->getBuffer(), p.getBuffer());
    }
    EXPECT_EQ(alloc.allocations, 2);
    EXPECT_EQ(alloc.frees, 2);
}

struct BadHeader {
    const char* what;
    size_t offset;
    uint8_t value;
};

TEST(MediaPackage, InvalidHeadersAllocateNothing) {
    const std::vector<uint8_t> good = header(0, 1, 0, 0, 10, 0, 0, 34);
    ASSERT_TRUE(MediaPackage::peekHeader(good.data(), good.size()));
    const BadHeader cases[] = {
        {"magic 0", 0, 0x00},         {"magic 1", 1, 0x00},  {"version", 2, 0x02},
        {"E not multiple of 4", 6, 2}, {"S too small", 20, 33}, {"S too large", 20, 35},
        {"F mismatched", 8, 11},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> h = good;
        h[c.offset] = c.value;
        CountingAllocator alloc;
        MediaPackage p(reinterpret_cast<const char*>(h.data()), &alloc);
        EXPECT_FALSE(p.isValid()) << c.what;
        EXPECT_EQ(p.getBuffer(), nullptr) << c.what;
        EXPECT_EQ(alloc.allocations, 0) << c.what;
        EXPECT_FALSE(MediaPackage::peekHeader(h.data(), h.size())) << c.what;
    }
    // Too few bytes to judge.
    EXPECT_FALSE(MediaPackage::peekHeader(good.data(), 23));
}

TEST(MediaPackage, SixteenMebibyteCapAndOverflowingSizes) {
    const uint32_t cap = 16u * 1024 * 1024;
    // Exactly at the cap: valid.
    EXPECT_TRUE(MediaPackage::peekHeader(header(0, 0, 0, 0, cap - 24, 0, 0, cap).data(), 24));
    // One byte over: invalid.
    EXPECT_FALSE(MediaPackage::peekHeader(header(0, 0, 0, 0, cap - 23, 0, 0, cap + 1).data(), 24));
    // F chosen so that 24 + E + F wraps around 32 bits to a small S: invalid.
    EXPECT_FALSE(MediaPackage::peekHeader(header(0, 0, 0, 8, 0xFFFFFFE8u, 0, 0, 32).data(), 24));

    CountingAllocator alloc;
    MediaPackage big(0, 0, 0, cap - 23, 0, 0, &alloc);
    EXPECT_FALSE(big.isValid());
    EXPECT_EQ(alloc.allocations, 0);
    MediaPackage atCap(0, 0, 0, cap - 24, 0, 0, &alloc);
    EXPECT_TRUE(atCap.isValid());
    // No extension can be added to a record already at the cap.
    EXPECT_FALSE(atCap.addExtraFrameRate(1));
    EXPECT_EQ(atCap.size(), cap);
}

TEST(MediaPackage, CustomDataLimits) {
    MediaPackage p(0, 0, 0, 0, 0, 0, nullptr);
    std::vector<char> data(65528, 'q');
    EXPECT_TRUE(p.addCustomData(49, data.data(), uint16_t(data.size())));
    EXPECT_EQ(p.getExtSize(), 65532u);
    uint16_t size = 0;
    ASSERT_NE(p.getCustomData(49, size), nullptr);
    EXPECT_EQ(size, 65528);
    // The extension area is full: nothing more fits.
    EXPECT_FALSE(p.addExtraFrameRate(1));
    EXPECT_FALSE(p.addCustomData(50, "a", 1));
    // Bad ids and sizes.
    MediaPackage q(0, 0, 0, 0, 0, 0, nullptr);
    EXPECT_FALSE(q.addCustomData(-1, "a", 1));
    EXPECT_FALSE(q.addCustomData(0x8000, "a", 1));
    EXPECT_FALSE(q.addCustomData(1, data.data(), 65529));
    // A 32-byte decoded-frame record that a reader rewrites in place.
    char frame[32] = {};
    ASSERT_TRUE(q.addCustomData(MediaPackage::CustomFrameData, frame, 32));
    char* rec = q.getCustomData(MediaPackage::CustomFrameData, size);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(size, 32);
    rec[0] = 'Z';
    EXPECT_EQ(q.getCustomData(MediaPackage::CustomFrameData, size)[0], 'Z');
}

TEST(MediaPackage, MalformedExtensionAreaIsReadSafely) {
    // E = 8 but the entry claims a 200-byte value: reading must stop, not run past E.
    std::vector<uint8_t> rec = header(0, 0, 0, 8, 0, 0, 0, 32);
    const std::vector<uint8_t> ext = {0x02, 0x00, 200, 0x00, 1, 2, 3, 4};
    rec.insert(rec.end(), ext.begin(), ext.end());
    MediaPackage p(reinterpret_cast<const char*>(rec.data()), uint32_t(rec.size()), nullptr);
    ASSERT_TRUE(p.isComplete());
    uint8_t fps = 0;
    EXPECT_FALSE(p.getExtraFrameRate(fps));
    uint16_t len = 0;
    EXPECT_EQ(p.getExtension(2, len), nullptr);
    // Adding drops the malformed tail and keeps a well-formed area.
    EXPECT_TRUE(p.addExtraFrameRate(9));
    EXPECT_TRUE(p.getExtraFrameRate(fps));
    EXPECT_EQ(fps, 9);
    EXPECT_TRUE(MediaPackage::peekHeader(p.getBuffer(), p.size()));
}

TEST(MediaPackage, IncompleteRecordRefusesFrameDataAndExtensions) {
    MediaPackage src(0, 0, 0, 4, 0, 0, nullptr);
    ASSERT_TRUE(src.addExtraFrameRate(5));
    ASSERT_TRUE(src.addFrameData("abcd"));
    MediaPackage p(src.getBuffer(), 26, nullptr);  // header and two extension bytes
    ASSERT_TRUE(p.isValid());
    EXPECT_FALSE(p.isComplete());
    EXPECT_FALSE(p.addFrameData("wxyz"));
    EXPECT_FALSE(p.addExtraSolution(1, 1));
}

TEST(MediaPackage, PoolAllocatorServesAndTakesBackTheBuffer) {
    DynamicMallocFreeMem pool;
    for (int i = 0; i < 3; ++i) {
        MediaPackage p(1, 1, 0, 3000, 0, uint32_t(i), &pool);
        ASSERT_TRUE(p.isValid());
        std::unique_ptr<MediaPackage> c(p.clone(&pool));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->getSequence(), uint32_t(i));
    }
}

namespace {
// Hands out blocks twice the size asked, full of 0xCC, so stale bytes would show.
class DirtyAllocator : public IMallcFreeMemObjcPtr {
public:
    void* malloc(unsigned size, unsigned& got) override {
        got = size * 2 + 64;
        void* p = std::malloc(got);
        std::memset(p, 0xCC, got);
        return p;
    }
    void free(void* block) override { std::free(block); }
};

void expectPayload(const MediaPackage& p, const std::string& present) {
    ASSERT_TRUE(MediaPackage::peekHeader(p.getBuffer(), p.size()));
    const char* payload = p.getFrameBuffer();
    EXPECT_EQ(std::string(payload, present.size()), present);
    for (uint32_t i = uint32_t(present.size()); i < p.getFrameSize(); ++i)
        ASSERT_EQ(payload[i], 0) << "payload byte " << i;
    EXPECT_EQ(p.getHeaderOffset(), 24u + p.getExtSize() + present.size());
}
}  // namespace

TEST(MediaPackage, ExtensionsChangedInPlaceKeepPresentBytesAndZeroTheRest) {
    DirtyAllocator dirty;
    // Built by type: grow, replace by a smaller entry, grow again, with part of the payload there.
    MediaPackage p(0, 1, 0, 40, 0, 0, &dirty);
    ASSERT_EQ(p.addRemainData("0123456789", 10), 10u);
    ASSERT_TRUE(p.addCustomData(7, "a-long-custom-value", 19));
    expectPayload(p, "0123456789");
    ASSERT_TRUE(p.addCustomData(7, "s", 1));
    expectPayload(p, "0123456789");
    ASSERT_TRUE(p.addExtraSolution(640, 480));
    expectPayload(p, "0123456789");
    uint16_t size = 0;
    const char* custom = p.getCustomData(7, size);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(std::string(custom, size), "s");

    // Read from its first bytes (the rest of the block is stale), then extended.
    MediaPackage src(0, 1, 0, 30, 0, 0, nullptr);
    ASSERT_TRUE(src.addFrameData("abcdefghijklmnopqrstuvwxyz0123"));
    MediaPackage q(src.getBuffer(), 24 + 5, &dirty);
    ASSERT_TRUE(q.addExtraFrameRate(25));
    expectPayload(q, "abcde");
    ASSERT_EQ(q.addRemainData(src.getFrameBuffer() + 5, 100), 25u);
    EXPECT_TRUE(q.isComplete());
    expectPayload(q, "abcdefghijklmnopqrstuvwxyz0123");
}

TEST(MediaPackage, BodySizeRecordFilledAsRemainingData) {
    // A command whose body is a serialized message: built by body size, then typed and filled.
    const std::string body = "serialized-identity";
    MediaPackage p(uint32_t(body.size()), nullptr);
    p.setFrameType(15);
    p.setCodecID(1);
    p.setPackageID(0);
    EXPECT_EQ(p.getHeaderOffset(), 24u);
    EXPECT_EQ(p.getRemainSize(), body.size());
    EXPECT_EQ(p.addRemainData(body.data(), uint32_t(body.size())), body.size());
    EXPECT_TRUE(p.isComplete());
    std::vector<uint8_t> expected = header(15, 1, 0, 0, uint32_t(body.size()), 0, 0, uint32_t(24 + body.size()));
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(bytesOf(p), expected);
}

TEST(MediaPackage, PayloadWrittenInPlaceIsCommitted) {
    MediaPackage p(32, 7, 0, 6, 40, 3, nullptr);
    ASSERT_TRUE(p.addExtraFrameRate(25));
    std::memcpy(p.getFrameBuffer(), "framed", 6);
    EXPECT_FALSE(p.isComplete());
    EXPECT_TRUE(p.commitFrameData());
    EXPECT_TRUE(p.isComplete());
    EXPECT_EQ(p.getRemainSize(), 0u);
    // The committed record reads back whole, extensions and payload.
    MediaPackage copy(p.getBuffer(), p.size(), nullptr);
    ASSERT_TRUE(copy.isComplete());
    uint8_t fps = 0;
    EXPECT_TRUE(copy.getExtraFrameRate(fps));
    EXPECT_EQ(fps, 25);
    EXPECT_EQ(std::string(copy.getFrameBuffer(), copy.getFrameSize()), "framed");

    // Header and part of the extensions only: nothing to commit yet.
    MediaPackage partial(p.getBuffer(), 26, nullptr);
    ASSERT_TRUE(partial.isValid());
    EXPECT_FALSE(partial.commitFrameData());
    EXPECT_FALSE(partial.isComplete());
}

// The source of a copy may be memory another process writes (the worker's shared data area). Here
// a second process flips the frame-size field of a 1024-byte record between its true value and
// 15 MiB as fast as it can while this one copies the record again and again: a copy is either
// refused or holds a header that describes exactly the bytes it holds, never "record 1024 bytes,
// frame size 15728640".
TEST(MediaPackage, CopyOfARecordChangingDuringTheCopyIsRefusedOrConsistent) {
    const uint32_t total = 1024;
    void* shared = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    {
        MediaPackage source(1, 1, 0, total - MediaPackage::HeaderSize, 40, 1, nullptr);
        ASSERT_TRUE(source.isValid());
        std::memcpy(shared, source.getBuffer(), total);
    }
    auto* sizeField = reinterpret_cast<volatile uint32_t*>(static_cast<char*>(shared) + 8);
    const uint32_t honest = total - MediaPackage::HeaderSize;
    const uint32_t forged = 15728640;
    const pid_t parent = ::getpid();
    const pid_t flipper = ::fork();
    ASSERT_GE(flipper, 0);
    if (flipper == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        for (;;) {
            *sizeField = forged;
            *sizeField = honest;
        }
    }
    int accepted = 0, refused = 0, inconsistent = 0;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    // At least 0.5 s, and until one copy got through (for at most 20 s).
    while ((elapsed() < std::chrono::milliseconds(500) || accepted == 0) && elapsed() < std::chrono::seconds(20)) {
        for (int i = 0; i < 200; ++i) {
            MediaPackage copy(static_cast<const char*>(shared), total, nullptr);
            if (!copy.isValid() || !copy.isComplete()) {
                ++refused;
                continue;
            }
            ++accepted;
            const uint64_t described = uint64_t(MediaPackage::HeaderSize) + copy.getExtSize() + copy.getFrameSize();
            if (described != copy.size()) ++inconsistent;
        }
    }
    ::kill(flipper, SIGKILL);
    int status = 0;
    ::waitpid(flipper, &status, 0);
    ::munmap(shared, total);
    EXPECT_EQ(inconsistent, 0) << accepted << " accepted, " << refused << " refused";
    EXPECT_GT(accepted, 0);
}
