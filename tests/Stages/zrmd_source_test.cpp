/*
 * Checks the reader and the playing source of ZRMD files against a generated fixture whose every
 * payload byte can be computed. Reader tests open a file and look at its header, key frames and
 * single records. Source tests go through Player: openFile, optionally seek, Run, then a wait for
 * the end callback before the arrivals are drained and compared. Damaged inputs are made in memory
 * by Copy and reach the disk only through its write(). Expected results are the numeric return
 * codes, so a changed code breaks these tests.
 */
#include "Stages/ZRMDFileSource.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "StageHarness.h"

namespace {

using namespace stagetest;
using Ostrel::Stages::ZRMDFileSource;
using Ostrel::Stages::ZRMDKeyFrame;
using Ostrel::Stages::ZRMDReader;
namespace fs = std::filesystem;

// The fixture (fixtures/make_zrmd.py): 32 records, sequence i, payload of 100 + i bytes with
// byte j = (7 i + j) & 0xFF; key frames at 0, 200 and 400 ms (records 1, 11 and 22).
const std::string kFixture = std::string(NORIX_STAGES_FIXTURES) + "/gop.zrmd";
constexpr uint32_t kRecords = 32;

// Rebuilds the payload from the sequence number alone, so a lost, repeated or swapped record shows
// in its content too. Record 31 has 131 bytes starting at 217; byte 39 wraps to 0, since 217 + 39
// = 256.
std::string fixturePayload(uint32_t seq) {
    std::string s(100 + seq, '\0');
    for (size_t j = 0; j < s.size(); ++j) s[j] = char((7 * seq + j) & 0xFF);
    return s;
}

// A file that cannot be opened gives an empty string and no error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const fs::path& p, const std::string& s) {
    // The stream is closed on return, so the bytes are written out before a test opens the file.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// A copy of the fixture in a folder of its own, for the damaged variants.
struct Copy {
    // The process id keeps parallel test processes apart, the counter the copies within one
    // process.
    Copy() : dir(fs::temp_directory_path() / ("zrmd_" + std::to_string(::getpid()) + "_" +
                                               std::to_string(counter++))) {
        fs::create_directories(dir);
        data = readAll(kFixture);
        index = readAll(kFixture + ".index");
    }
    ~Copy() { fs::remove_all(dir); }
    // Puts the current data and index on disk, so damage has to be done before this call. The
    // index is found by name, the data file's path plus ".index"; withIndex false leaves it out.
    std::string write(bool withIndex = true) {
        writeAll(dir / "f.zrmd", data);
        if (withIndex) writeAll(dir / "f.zrmd.index", index);
        return (dir / "f.zrmd").string();
    }
    // Stores the sum of the bytes before `at` as an n-byte field: the low 8 bits in the first
    // byte, zeros in the rest. Needed after a deliberate header change, or the checksum would be
    // refused before the changed field is looked at.
    static void fixSum(std::string& header, size_t at, size_t n) {
        unsigned s = 0;
        for (size_t i = 0; i < at; ++i) s += uint8_t(header[i]);
        for (size_t i = 0; i < n; ++i) header[at + i] = i == 0 ? char(s & 0xFF) : '\0';
    }
    static std::atomic<int> counter;
    fs::path dir;
    std::string data;
    std::string index;
};
std::atomic<int> Copy::counter{0};

// A source whose data callback acts as the graph does: the record goes to the harness's
// downstream, and a refused one (-7) is deleted.
struct Player {
    Player()
        : source(ZRMDFileSource::DataCallback([this](MediaPackage* p) {
                     int rc = h.down.pin()->receive(p);
                     if (rc == -7) delete p;
                     return rc;
                 }),
                 ZRMDFileSource::EndCallback([this](int code) {
                     // The lock is needed because the end is reported from the playing thread
                     // while the test waits on the same vector.
                     std::lock_guard<std::mutex> lock(m);
                     ends.push_back(code);
                     cv.notify_all();
                 })) {}
    // n counts all ends since the Player was made, as the list is never emptied: after a second
    // run wait for 2, since 1 would return at once.
    bool waitEnds(size_t n) {
        return testwait::waitFor(m, cv, [&] { return ends.size() >= n; }, 10s);
    }
    std::vector<int> endCodes() {
        std::lock_guard<std::mutex> lock(m);
        return ends;
    }
    Harness h{nullptr, nullptr};
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> ends;
    ZRMDFileSource source;  // last: goes first, so no callback outlives the harness
};

// Checks only the records that came, and an empty list passes, so callers assert the count first.
void expectRecords(const std::vector<Arrival>& got, uint32_t firstSeq) {
    for (size_t i = 0; i < got.size(); ++i) {
        const uint32_t seq = firstSeq + uint32_t(i);
        EXPECT_EQ(seq, got[i].seq);
        EXPECT_EQ(fixturePayload(seq), got[i].payload) << seq;
    }
}

TEST(ZRMDReader, ReadsHeaderAndIndexOfTheFixture) {
    ZRMDReader r;
    ASSERT_EQ(0, r.open(kFixture));
    EXPECT_TRUE(r.header().present);
    EXPECT_EQ(1, r.header().videoCodec);
    EXPECT_EQ(32, r.header().audioCodec);
    EXPECT_EQ(25, r.header().frameRate);
    EXPECT_EQ(15u, r.header().frameCount);
    EXPECT_EQ(5000000u, r.baseTimeStamp());
    ASSERT_EQ(3u, r.keyFrames().size());
    // Positions count from the start of the recording, although the base time stamp is 5000000.
    const uint64_t positions[] = {0, 200, 400};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(positions[i], r.keyFrames()[i].positionMs);

    struct Case {
        uint64_t target, key;
    } cases[] = {{0, 0}, {199, 0}, {200, 200}, {399, 200}, {400, 400}, {1000000, 400}};
    // The key frame chosen is the last one at or before the target: 199 still gives 0, 200 gives
    // 200, and a target far past the end gives the last, 400.
    for (const Case& c : cases) {
        ZRMDKeyFrame k;
        ASSERT_EQ(0, r.keyFrameAt(c.target, k));
        EXPECT_EQ(c.key, k.positionMs) << c.target;
    }
    std::vector<char> record;
    // An index offset must point at the start of a record: reading from the second entry's gives
    // record 11, a key frame.
    r.setReadOffset(r.keyFrames()[1].offset);
    ASSERT_EQ(1, r.next(record));
    Ostrel::Base::MediaHeader mh;
    ASSERT_TRUE(MediaPackage::peekHeader(record.data(), record.size(), mh));
    EXPECT_EQ(11u, mh.sequence);
    EXPECT_EQ(MediaPackage::FrameKeyPart, mh.frameType);
}

TEST(ZRMDFileSource, PlaysEveryRecordInOrderThenReportsTheEnd) {
    Player p;
    ASSERT_EQ(0, p.source.openFile(kFixture.c_str()));
    // A second open without a close is refused with -4, and the first file still plays below.
    EXPECT_EQ(-4, p.source.openFile(kFixture.c_str()));
    ASSERT_EQ(0, p.source.Run());
    ASSERT_TRUE(p.waitEnds(1));
    EXPECT_EQ(std::vector<int>{0}, p.endCodes());
    std::vector<Arrival> got = p.h.down.drain();
    ASSERT_EQ(kRecords, got.size());
    expectRecords(got, 0);
    EXPECT_EQ(MediaPackage::FrameStreamHeader, got[0].type);
    EXPECT_EQ(0, p.source.closeFile());
}

TEST(ZRMDFileSource, ARefusedRecordIsOfferedAgainAsAFreshCopy) {
    Player p;
    p.h.down.setBusy(3);
    ASSERT_EQ(0, p.source.openFile(kFixture.c_str()));
    ASSERT_EQ(0, p.source.Run());
    ASSERT_TRUE(p.waitEnds(1));
    EXPECT_EQ(3u, p.source.busyCount());
    // Each refusal costs one extra offer: 32 records and 3 refusals make 35.
    EXPECT_EQ(uint64_t(kRecords) + 3, p.h.down.offers());
    std::vector<Arrival> got = p.h.down.drain();
    ASSERT_EQ(kRecords, got.size());  // nothing lost, nothing twice
    expectRecords(got, 0);
}

TEST(ZRMDFileSource, SeekGoesToTheLastKeyFrameNotAfterTheTarget) {
    Player p;
    ASSERT_EQ(0, p.source.openFile(kFixture.c_str()));
    uint64_t key = 0;
    ASSERT_EQ(0, p.source.getKeyFramePos(250, &key));
    EXPECT_EQ(200u, key);
    ASSERT_EQ(0, p.source.getKeyFramePos(5, &key));
    EXPECT_EQ(0u, key);
    // A seek before Run sets where playing starts and returns the key frame's position, not the
    // target. From 200 ms that is record 11, leaving 32 - 11 = 21 records.
    EXPECT_EQ(200, p.source.seek(250));
    ASSERT_EQ(0, p.source.Run());
    ASSERT_TRUE(p.waitEnds(1));
    std::vector<Arrival> got = p.h.down.drain();
    ASSERT_EQ(kRecords - 11, got.size());
    expectRecords(got, 11);
    // At the end the source waits; a seek plays on from the key frame found.
    EXPECT_EQ(400, p.source.seek(100000));
    ASSERT_TRUE(p.waitEnds(2));
    got = p.h.down.drain();
    ASSERT_EQ(kRecords - 22, got.size());
    expectRecords(got, 22);
}

TEST(ZRMDFileSource, DamagedFilesAreRefusedOrPlayedAsFarAsTheyGo) {
    {
        SCOPED_TRACE("not a ZRMD file");
        Copy c;
        c.data[0] = 'X';
        ZRMDReader r;
        EXPECT_EQ(-2, r.open(c.write()));
    }
    {
        SCOPED_TRACE("bad checksum");
        Copy c;
        // One flipped bit changes the byte sum of the header, which then no longer matches the
        // stored one.
        c.data[40] ^= 1;
        ZRMDReader r;
        EXPECT_EQ(-2, r.open(c.write()));
    }
    {
        SCOPED_TRACE("too short");
        Copy c;
        // 50 bytes are less than the 72-byte header.
        c.data.resize(50);
        ZRMDReader r;
        EXPECT_EQ(-2, r.open(c.write()));
    }
    {
        SCOPED_TRACE("missing");
        ZRMDReader r;
        EXPECT_EQ(-1, r.open("/nonexistent/f.zrmd"));
    }
    {
        SCOPED_TRACE("header never written, no index");
        Copy c;
        // An all-zero header is accepted, unlike a wrong one. Without an index there are no key
        // frames, so even a seek to 0 fails, yet reading record by record still plays all 32.
        std::fill(c.data.begin(), c.data.begin() + 72, '\0');
        Player p;
        ASSERT_EQ(0, p.source.openFile(c.write(false).c_str()));
        uint64_t key = 0;
        EXPECT_EQ(-5, p.source.getKeyFramePos(0, &key));
        EXPECT_EQ(-1, p.source.seek(0));
        ASSERT_EQ(0, p.source.Run());
        ASSERT_TRUE(p.waitEnds(1));
        EXPECT_EQ(kRecords, p.h.down.drain().size());
    }
    {
        SCOPED_TRACE("last record cut off");
        Copy c;
        c.data.resize(c.data.size() - 10);
        Player p;
        ASSERT_EQ(0, p.source.openFile(c.write().c_str()));
        ASSERT_EQ(0, p.source.Run());
        ASSERT_TRUE(p.waitEnds(1));
        // A cut last record counts as a normal end, code 0, not as damage; only that record is
        // missing.
        EXPECT_EQ(std::vector<int>{0}, p.endCodes());
        EXPECT_EQ(kRecords - 1, p.h.down.drain().size());
    }
    {
        SCOPED_TRACE("damaged record in the middle");
        Copy c;
        ZRMDReader r;
        ASSERT_EQ(0, r.open(kFixture));
        c.data[size_t(r.keyFrames()[1].offset)] = 0;  // record 11 loses its magic
        Player p;
        ASSERT_EQ(0, p.source.openFile(c.write().c_str()));
        ASSERT_EQ(0, p.source.Run());
        ASSERT_TRUE(p.waitEnds(1));
        // Damage inside the file ends playing with -3, after records 0 to 10 were delivered.
        EXPECT_EQ(std::vector<int>{-3}, p.endCodes());
        EXPECT_EQ(11u, p.h.down.drain().size());
        uint64_t key = 0;
        ASSERT_EQ(0, p.source.getKeyFramePos(300, &key));
        EXPECT_EQ(0u, key);  // the entry at the damaged record was left out
    }
}

TEST(ZRMDFileSource, IndexEntriesAreTrustedOnlyWherePointingAtRecords) {
    // Each row damages the index only, so open still succeeds; keyFrames is how many of the three
    // entries survive. The index has a 24-byte header with its checksum at byte 20, then 16-byte
    // entries with the record offset at byte 8. The cut at 24 + 16 + 7 leaves one whole entry,
    // hence 1.
    struct Case {
        const char* name;
        void (*damage)(std::string& index);
        size_t keyFrames;
    } cases[] = {
        {"count far beyond the entries", [](std::string& i) {
             i[12] = i[13] = i[14] = i[15] = char(0xFF);
             Copy::fixSum(i, 20, 4);
         }, 3},
        {"entry past the end of the data", [](std::string& i) { i[24 + 16 + 8 + 5] = 0x7F; }, 2},
        {"entry inside the header", [](std::string& i) { i[24 + 16 + 8] = 3, i[24 + 16 + 9] = 0; }, 2},
        {"bad index checksum", [](std::string& i) { i[20] ^= 1; }, 0},
        {"index cut short", [](std::string& i) { i.resize(24 + 16 + 7); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Copy copy;
        c.damage(copy.index);
        ZRMDReader r;
        ASSERT_EQ(0, r.open(copy.write()));
        EXPECT_EQ(c.keyFrames, r.keyFrames().size());
    }
}

TEST(ZRMDFileSource, CloseDuringPlaybackJoinsAndStopsCallbacks) {
    for (int round = 0; round < 20; ++round) {
        Player p;
        p.h.down.setBusy(0, true);  // the thread keeps offering
        ASSERT_EQ(0, p.source.openFile(kFixture.c_str()));
        ASSERT_EQ(0, p.source.Run());
        // Closes after 1, 2 or 3 offers in turn, so the close meets the thread at different
        // points.
        ASSERT_TRUE(p.h.down.waitOffers(1 + size_t(round % 3)));
        EXPECT_EQ(0, p.source.closeFile());
        // Counted only after closeFile has returned: one more offer within 20 ms would mean the
        // thread outlived the close.
        const size_t offers = p.h.down.offers();
        EXPECT_FALSE(p.h.down.waitOffers(offers + 1, 20ms));
        EXPECT_EQ(-4, p.source.Run());  // closed
    }
    {
        Player p;
        ASSERT_EQ(0, p.source.openFile(kFixture.c_str()));
        ASSERT_EQ(0, p.source.Run());
        // Destroyed while playing: the destructor closes and joins.
    }
}

}  // namespace
