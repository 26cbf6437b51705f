// The ZRMD writer: exact bytes of a hand-made stream, read back through the worker stages'
// independent reader, resuming in the middle, a full disk, and the open/close rules.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Base/MediaPackage.h"
#include "Base/Time.h"
#include "SDKWriteZRMDFile.h"
#include "Stages/ZRMDFileSource.h"

namespace {

using Ostrel::Base::MediaExtTime;
using Ostrel::Base::MediaPackage;
using Ostrel::NorixSdk::SDKWriteZRMDFile;
using Ostrel::Stages::ZRMDReader;
namespace fs = std::filesystem;

// Drives SDKWriteZRMDFile with short streams written as lists of Pkt, and checks the data file and
// its .index both as raw bytes and through ZRMDReader. make() turns each Pkt into a package with a
// predictable payload, writeAll() feeds a range of them to a writer, and Folder gives a test a
// directory to work in. The resume tests write part of a stream, take the last key frame's
// sequence and time from that writer, pass them to setBrokenPos() on a new one, and only then call
// createDownloadFile() with the same path.
struct Pkt {
    // Kinds used below: 0 is a whole key frame, 1 a P frame, 3 the stream header, 4 a part of a
    // key frame, 32 audio; 14, 15 and 16 are not recorded.
    uint8_t type;
    uint32_t ts;
    uint32_t seq;
    uint32_t size;             // payload bytes
    int fps = -1;              // frame-rate extension when >= 0
    bool codec = false;        // codec extension (1 H.264, 32 G.711 A-law)
    const MediaExtTime* time = nullptr;
};

std::unique_ptr<MediaPackage> make(const Pkt& p) {
    std::unique_ptr<MediaPackage> m(new MediaPackage(p.type, 1, 0, p.size, p.ts, p.seq, nullptr));
    // EXPECT rather than ASSERT, because gtest's fatal checks can only be used in functions that
    // return void.
    if (p.codec) EXPECT_TRUE(m->addExtraCodecInfo(1, 32));
    if (p.fps >= 0) EXPECT_TRUE(m->addExtraFrameRate(uint8_t(p.fps)));
    if (p.time) EXPECT_TRUE(m->addExtraTimeStamp(*p.time));
    std::string payload(p.size, '\0');
    // Each byte depends on the sequence and the position, cut to 8 bits, so neighbouring records
    // of equal size still differ: sequence 2 starts at 62, sequence 3 at 93.
    for (uint32_t i = 0; i < p.size; ++i) payload[i] = char(p.seq * 31 + i);
    EXPECT_TRUE(m->addFrameData(payload.data()));
    return m;
}

std::string bytesOf(const MediaPackage& m) { return std::string(m.getBuffer(), m.size()); }

std::string readAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Declared first in each test, so it is destroyed last, after the writers and readers have let go
// of their files.
class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/norix-zrmd-XXXXXX";
        path_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator()(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes the packages from index from up to, but not including, to; an end beyond the list is
// clipped. Each package lives only until its writePackage() call returns.
void writeAll(SDKWriteZRMDFile& w, const std::vector<Pkt>& pkts, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < pkts.size() && i < to; ++i) w.writePackage(make(pkts[i]).get());
}

// Header, key frame (1 fps), P, audio, a key frame in two type-4 parts with audio between them,
// a type-14 package, another P.
const std::vector<Pkt> kHandMade = {
    {3, 0, 0, 3, -1, true},  {0, 0, 1, 10, 1},   {1, 40, 2, 5},  {32, 40, 3, 4}, {4, 80, 4, 6},
    {32, 60, 5, 4},          {4, 80, 6, 7},      {14, 100, 7, 2}, {1, 120, 8, 5},
};

TEST(ZRMDWriter, HandMadeStreamGivesTheGoldenBytes) {
    Folder dir;
    const std::string path = dir("a.zrmd");
    SDKWriteZRMDFile w;
    ASSERT_EQ(0u, w.createDownloadFile(path).code);
    writeAll(w, kHandMade);
    w.closeFile();

    // Records 35, 42, 29, 28, 30, 28, 31, 29 bytes from offset 72: key frames at 107 and 206.
    // The headers as of the second key frame: 3 frames, 28 frame bytes, 1 fps, 3 s.
    const uint8_t dataHeader[72] = {
        'F', 'Z', 'R', 'M', 'D', 0, 0, 0, 1, 0, 0, 0, 35, 0, 0, 0,  // magic, version, header record
        1, 0, 32, 0,                                               // codecs
        0, 0, 0, 0, 0, 0, 0, 0,                                    // start time
        3, 0, 0, 0, 0, 0, 0, 0,                                    // duration
        3, 0, 0, 0, 0, 0, 0, 0,                                    // frame count
        28, 0, 0, 0, 0, 0, 0, 0,                                   // frame bytes
        0, 0, 1, 0,                                                // -, frame rate
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEB, 0};       // reserved, checksum
    // After 24 bytes of header comes one 16-byte entry for each key frame: the frame's number and
    // the offset of its record. The second key frame is frame 3, at 72 + 35 + 42 + 29 + 28 = 206.
    const uint8_t index[24 + 32] = {'I', 'Z', 'R', 'M', 'D', 'F', 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0, 0xD2, 0, 0, 0,
                                    1, 0, 0, 0, 0, 0, 0, 0, 107, 0, 0, 0, 0, 0, 0, 0,
                                    3, 0, 0, 0, 0, 0, 0, 0, 206, 0, 0, 0, 0, 0, 0, 0};
    std::string body;
    for (const Pkt& p : kHandMade)
        if (p.type != 14) body += bytesOf(*make(p));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dataHeader), 72) + body, readAll(path));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(index), sizeof index), readAll(path + ".index"));
    // The counters in memory run on after the last key frame: the final P makes 4 frames, while
    // the header on disk still says 3.
    EXPECT_EQ(4u, w.frameCount());
    EXPECT_EQ(2u, w.keyFrameCount());
    // The two parts at 80 ms are one key frame, known by the sequence of its first part, 4, not 6.
    EXPECT_EQ(4u, w.lastKeySequence());

    // The worker's reader takes the pair: header, both key frames, every record in order.
    ZRMDReader r;
    ASSERT_EQ(0, r.open(path));
    EXPECT_TRUE(r.header().present);
    EXPECT_EQ(35u, r.header().headerRecordSize);
    EXPECT_EQ(1u, r.header().videoCodec);
    EXPECT_EQ(32u, r.header().audioCodec);
    EXPECT_EQ(3u, r.header().frameCount);
    EXPECT_EQ(1u, r.header().frameRate);
    ASSERT_EQ(2u, r.keyFrames().size());
    EXPECT_EQ(107u, r.keyFrames()[0].offset);
    EXPECT_EQ(206u, r.keyFrames()[1].offset);
    EXPECT_EQ(80u, r.keyFrames()[1].positionMs);
    std::vector<char> rec;
    std::string readBack;
    while (r.next(rec) == 1) readBack.append(rec.data(), rec.size());
    EXPECT_EQ(body, readBack);
}

TEST(ZRMDWriter, FieldRules) {
    Folder dir;
    const MediaExtTime t1 = MediaExtTime::make(2024, 3, 1, 10, 0, 0);
    const MediaExtTime t2 = MediaExtTime::make(2025, 6, 2, 11, 30, 0);
    const uint64_t s1 = Ostrel::Base::Time(2024, 3, 1, 10, 0, 0).makeTime() / 1000;
    const uint64_t s2 = Ostrel::Base::Time(2025, 6, 2, 11, 30, 0).makeTime() / 1000;
    {
        SCOPED_TRACE("no stream header first, no frame rate: sizes and codecs 0, rate 25 assumed");
        SDKWriteZRMDFile w;
        ASSERT_EQ(0u, w.createDownloadFile(dir("b")).code);
        std::vector<Pkt> pkts;
        // Key frames fall at i = 0, 25 and 50, so the third one is video frame 51 and the nine
        // frames after it do not reach the header.
        for (uint32_t i = 0; i < 60; ++i) pkts.push_back({uint8_t(i % 25 == 0 ? 0 : 1), i * 40, i, 8});
        // The stream header goes in second place; only one that opens the file fills the header
        // record size and the codecs.
        pkts.insert(pkts.begin() + 1, Pkt{3, 0, 100, 3, -1, true});
        writeAll(w, pkts);
        w.closeFile();
        ZRMDReader r;
        ASSERT_EQ(0, r.open(dir("b")));
        EXPECT_EQ(0u, r.header().headerRecordSize);
        EXPECT_EQ(0u, r.header().videoCodec);
        EXPECT_EQ(0u, r.header().frameRate);
        EXPECT_EQ(51u, r.header().frameCount);  // as of the third key frame
        EXPECT_EQ(2u, r.header().duration);     // 51 / 25
        EXPECT_EQ(3u, r.keyFrames().size());
    }
    {
        SCOPED_TRACE("three type-4 parts, then a new time stamp: two key frames");
        SDKWriteZRMDFile w;
        ASSERT_EQ(0u, w.createDownloadFile(dir("c")).code);
        // The stamp, not the sequence, decides what belongs together: three parts at 0 ms make one
        // key frame, the part at 40 ms opens the next.
        writeAll(w, {{4, 0, 1, 4}, {4, 0, 2, 4}, {4, 0, 3, 4}, {4, 40, 4, 4}});
        EXPECT_EQ(2u, w.frameCount());
        EXPECT_EQ(2u, w.keyFrameCount());
        w.closeFile();
        EXPECT_EQ(24u + 32u, fs::file_size(dir("c.index")));
    }
    {
        SCOPED_TRACE("only non-key frames: headers stay zero, the file is kept");
        SDKWriteZRMDFile w;
        ASSERT_EQ(0u, w.createDownloadFile(dir("d")).code);
        // Headers are filled in when a key frame arrives, so without one the 72 and 24 bytes
        // reserved for them stay zero.
        writeAll(w, {{1, 0, 1, 4}, {32, 0, 2, 4}});
        w.closeFile();
        const std::string data = readAll(dir("d"));
        ASSERT_GE(data.size(), 72u);
        EXPECT_EQ(std::string(72, '\0'), data.substr(0, 72));
        EXPECT_EQ(std::string(24, '\0'), readAll(dir("d.index")));
    }
    {
        SCOPED_TRACE("nothing accepted (types 14, 15, 16 only): both files deleted on close");
        SDKWriteZRMDFile w;
        ASSERT_EQ(0u, w.createDownloadFile(dir("e")).code);
        writeAll(w, {{14, 0, 1, 4}, {15, 0, 2, 4}, {16, 0, 3, 4}});
        EXPECT_EQ(0u, w.frameBytes());
        w.closeFile();
        EXPECT_FALSE(fs::exists(dir("e")));
        EXPECT_FALSE(fs::exists(dir("e.index")));
    }
    {
        SCOPED_TRACE("a fresh open takes the new file's own start time");
        SDKWriteZRMDFile w;
        ASSERT_EQ(0u, w.createDownloadFile(dir("f1")).code);
        writeAll(w, {{0, 0, 1, 4, -1, false, &t1}});
        // No closeFile() in between: opening the next path has to finish f1 and forget its start
        // time, or f2 would carry the date of 2024.
        ASSERT_EQ(0u, w.createDownloadFile(dir("f2")).code);
        writeAll(w, {{0, 0, 1, 4, -1, false, &t2}});
        w.closeFile();
        ZRMDReader r1, r2;
        ASSERT_EQ(0, r1.open(dir("f1")));
        ASSERT_EQ(0, r2.open(dir("f2")));
        EXPECT_EQ(s1, r1.header().startTime);
        EXPECT_EQ(s2, r2.header().startTime);
        EXPECT_EQ(s2, w.lastKeyTime());
    }
    {
        SCOPED_TRACE("a path that cannot be created: -302, and an existing file is never removed");
        SDKWriteZRMDFile w;
        const auto e = w.createDownloadFile(dir("missing/x"));
        EXPECT_EQ(-302, e.signedCode());
        EXPECT_EQ("打开/创建源视频文件/索引文件失败", e.text);
        writeAll(w, {{0, 0, 1, 4}});
        w.closeFile();
        EXPECT_FALSE(fs::exists(dir("missing")));
    }
}

// 6 GOPs of 10 video frames with audio between; GOP 3 opens with a key frame in two type-4
// parts that audio separates.
std::vector<Pkt> longStream() {
    std::vector<Pkt> p;
    uint32_t seq = 1;
    p.push_back({3, 0, seq++, 16, -1, true});
    for (uint32_t f = 0; f < 60; ++f) {
        const uint32_t ts = f * 40;
        // Before this frame come the stream header, 30 frames and 10 audio packages, so its parts
        // have indexes 41 and 43 with audio at 42. The whole stream has 83 packages.
        if (f == 30) {
            p.push_back({4, ts, seq++, 50});
            p.push_back({32, ts, seq++, 20});
            p.push_back({4, ts, seq++, 60});
        } else {
            p.push_back({uint8_t(f % 10 == 0 ? 0 : 1), ts, seq++, 30 + f, f == 0 ? 10 : -1});
        }
        if (f % 3 == 0) p.push_back({32, ts + 20, seq++, 20});
    }
    return p;
}

TEST(ZRMDWriter, ResumeInTheMiddleEqualsTheUninterruptedFile) {
    Folder dir;
    const std::vector<Pkt> pkts = longStream();
    {
        // No closeFile() here: the writer's destructor completes the pair at the end of the scope.
        SDKWriteZRMDFile w;
        ASSERT_EQ(0u, w.createDownloadFile(dir("whole")).code);
        writeAll(w, pkts);
    }
    const std::string whole = readAll(dir("whole")), wholeIndex = readAll(dir("whole.index"));
    ASSERT_GT(whole.size(), 72u);

    // Interruptions: right after a key frame, mid-GOP, between two type-4 parts, near the end.
    for (size_t cut : {size_t(2), size_t(18), size_t(43), size_t(44), size_t(80)}) {
        // Sequences are one above the index. Cut 18 stops after frame 12; the last key frame is
        // frame 10 at index 15, sequence 16. Resuming keeps the records up to that one, drops the
        // two after it, and writes them again from the second sending.
        SCOPED_TRACE("interrupted after " + std::to_string(cut) + " packages");
        const std::string path = dir("part" + std::to_string(cut));
        uint64_t seq = 0, time = 0;
        {
            SDKWriteZRMDFile w;
            ASSERT_EQ(0u, w.createDownloadFile(path).code);
            writeAll(w, pkts, 0, cut);
            seq = w.lastKeySequence();
            time = w.lastKeyTime();
        }
        SDKWriteZRMDFile w;
        // setBrokenPos() comes before the open, which then continues the file instead of starting
        // a new one.
        ASSERT_TRUE(w.setBrokenPos(path, seq, time));
        ASSERT_EQ(0u, w.createDownloadFile(path).code);
        // On disk at once: the records up to the break key frame and their headers.
        ZRMDReader kept;
        ASSERT_EQ(0, kept.open(path));
        EXPECT_EQ(w.frameCount(), kept.header().frameCount);
        // The source sends again from the start; everything up to the break is discarded.
        writeAll(w, pkts);
        EXPECT_FALSE(w.resumePending());
        w.closeFile();
        // A plain comparison, since EXPECT_EQ would print both binary files on a mismatch.
        EXPECT_TRUE(readAll(path) == whole);
        EXPECT_TRUE(readAll(path + ".index") == wholeIndex);
    }
}

TEST(ZRMDWriter, AResumeTellsWhereTheRecordHoldingTheBreakBegan) {
    // Two records of a camera one after the other in one file, each behind its stream header,
    // every frame with its wall-clock second: the first from 08:00:00 to 08:00:02.4 (key frames
    // at 0, 1 and 2 s), the second from 08:00:02 (key frames at 2 and 3 s).
    Folder dir;
    std::vector<MediaExtTime> times;
    // Filled completely before record() takes addresses of its elements; a later push_back could
    // move them.
    for (int sec = 0; sec < 4; ++sec) times.push_back(MediaExtTime::make(2016, 6, 15, 8, 0, sec));
    auto second = [](int sec) { return Ostrel::Base::Time(2016, 6, 15, 8, 0, sec).makeTime() / 1000; };
    auto record = [&](std::vector<Pkt>& p, int firstSecond, uint32_t frames, bool header) {
        if (header) p.push_back({3, 0, 1, 16, -1, true});
        // Sequences start again in each record: key frames have 2, 27 and 52 in the first, at
        // seconds 0, 1 and 2, and 2 and 27 in the second, at seconds 2 and 3. Neither sequence nor
        // second alone tells which key frame is meant, only the two together.
        for (uint32_t f = 0; f < frames; ++f)
            p.push_back({uint8_t(f % 25 == 0 ? 0 : 1), f * 40, f + 2, 20, f == 0 ? 25 : -1, false,
                         &times[size_t(firstSecond) + f / 25]});
    };
    struct Case {
        const char* name;
        bool headers;  // each record behind its stream header
        size_t cut;    // packages written before the interruption
        int breakSecond, began;
    };
    // Cut 1 + 55 stops after frame 54; the last key frame is frame 50, in second 2, and its record
    // began at second 0. Cut 1 + 60 + 1 + 5 ends in the second record, whose first key frame is
    // also in second 2, where that record began. In the last case no stream header marks the
    // second record, so the answer stays 0.
    const Case cases[] = {
        {"the first record's key frame in its end second", true, 1 + 55, 2, 0},
        {"the first record's second key frame", true, 1 + 30, 1, 0},
        {"the first key frame of the first record", true, 1 + 3, 0, 0},
        {"the second record's first key frame", true, 1 + 60 + 1 + 5, 2, 2},
        {"the second record's second key frame", true, 1 + 60 + 1 + 30, 3, 2},
        {"no stream headers: the file's first record", false, 60 + 30, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Pkt> pkts;
        record(pkts, 0, 60, c.headers);
        record(pkts, 2, 45, c.headers);
        const std::string path = dir(std::string("began") + std::to_string(&c - cases));
        uint64_t seq = 0, time = 0;
        {
            SDKWriteZRMDFile w;
            ASSERT_EQ(0u, w.createDownloadFile(path).code);
            writeAll(w, pkts, 0, c.cut);
            seq = w.lastKeySequence();
            time = w.lastKeyTime();
        }
        EXPECT_EQ(second(c.breakSecond), time);
        SDKWriteZRMDFile w;
        ASSERT_TRUE(w.setBrokenPos(path, seq, time));
        ASSERT_EQ(0u, w.createDownloadFile(path).code);
        // Known as soon as the file is reopened, before any package is sent again.
        EXPECT_EQ(second(c.began), w.breakRecordStart());
    }
}

TEST(ZRMDWriter, ResumeFailures) {
    Folder dir;
    const std::vector<Pkt> pkts = longStream();
    {
        SDKWriteZRMDFile w;
        ASSERT_EQ(0u, w.createDownloadFile(dir("r")).code);
        writeAll(w, pkts, 0, 30);
    }
    const std::string before = readAll(dir("r"));
    {
        SCOPED_TRACE("no index entry for the break position: -201, the files untouched");
        SDKWriteZRMDFile w;
        // Accepted although no key frame has sequence 9999: the position is looked up only when
        // the file is opened.
        ASSERT_TRUE(w.setBrokenPos(dir("r"), 9999, 0));
        const auto e = w.createDownloadFile(dir("r"));
        EXPECT_EQ(-201, e.signedCode());
        EXPECT_EQ("断点续传，未在源文件中找到断点续传点", e.text);
        writeAll(w, pkts);  // used anyway: nothing is written
        w.closeFile();
        EXPECT_TRUE(readAll(dir("r")) == before);
    }
    {
        SCOPED_TRACE("index missing: no resume");
        fs::copy_file(dir("r"), dir("s"));
        SDKWriteZRMDFile w;
        EXPECT_FALSE(w.setBrokenPos(dir("s"), 2, 0));
        EXPECT_FALSE(w.resumePending());
    }
}

TEST(ZRMDWriter, FullDiskStopsWritingAndIsReported) {
    Folder dir;
    const std::vector<Pkt> pkts = longStream();
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    struct sigaction ignore {}, previous{};
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; when it is
    // ignored, the write fails with an error the writer can report.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &previous));
    SDKWriteZRMDFile w;
    ASSERT_EQ(0u, w.createDownloadFile(dir("full")).code);
    struct rlimit small = old;
    // Only the soft limit goes down, so the process may raise it again afterwards. 1500 bytes let
    // some records through before a write fails.
    small.rlim_cur = 1500;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    writeAll(w, pkts);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_TRUE(w.failed());
    EXPECT_EQ(-302, w.writeError().signedCode());
    EXPECT_NE(std::string::npos, w.writeError().text.find(dir("full")));
    w.closeFile();
    // What is on disk is a clean prefix: whole records, headers describing them.
    const auto size = fs::file_size(dir("full"));
    EXPECT_LE(size, 1500u);
    ZRMDReader r;
    ASSERT_EQ(0, r.open(dir("full")));
    std::vector<char> rec;
    // Records begin after the 72-byte data header; adding up their sizes must lead exactly to the
    // end of the file.
    uint64_t end = 72;
    int rc;
    while ((rc = r.next(rec)) == 1) end += rec.size();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(size, end);
    EXPECT_GE(r.keyFrames().size(), 1u);
}

}  // namespace
