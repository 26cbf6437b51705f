/*
 * Feeds byte streams into MediaFraming and checks that the same records come out, however the
 * bytes are split and whatever garbage lies between them. makeRecord builds the records, Stream
 * keeps their joined bytes beside the expected list, and feed passes the bytes on in pieces. Each
 * piece follows one cycle: allocBuffer grants room, the caller fills it, and a commit call reports
 * how much was written. With a callback, addBufferPos leads to delivery into Collector; with an
 * empty callback, the test commits through addRecvDataSize and fetches records with
 * getMediaPacket.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Base/MediaFraming.h"
#include "Base/MediaPackage.h"
#include "Base/MemPool.h"

using namespace Ostrel::Base;

namespace {

// A record as bytes, built through MediaPackage; its payload encodes the sequence number so
// that every delivered record can be checked whole.
std::string makeRecord(uint32_t seq, uint32_t payloadSize, uint8_t type = 1, bool withExt = false) {
    MediaPackage p(type, 1, 0, payloadSize, seq * 40, seq, nullptr);
    if (withExt) p.addExtraFrameRate(uint8_t(seq));
    std::string payload(payloadSize, '\0');
    // Record 1 starts at byte 131 and record 2 at 6 (262 & 0xFF), so mixed-up neighbours show.
    // Each byte is one more than the last, so 0xA5 is followed by 0xA6 and a payload never
    // contains the magic A5 5A.
    for (uint32_t i = 0; i < payloadSize; ++i) payload[i] = char((seq * 131 + i) & 0xFF);
    p.addFrameData(payload.data());
    return std::string(p.getBuffer(), p.size());
}

struct Stream {
    std::string bytes;
    std::vector<std::string> records;
    void add(const std::string& r) {
        bytes += r;
        records.push_back(r);
    }
};

Stream mixedStream(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    Stream s;
    for (int i = 0; i < count; ++i) {
        // Every seventh record may reach 39999 payload bytes, the others stay below 600; the fixed
        // seed makes the sizes repeatable.
        const uint32_t size = (i % 7 == 0) ? rng() % 40000 : rng() % 600;
        s.add(makeRecord(uint32_t(i + 1), size, uint8_t(i % 3), i % 5 == 0));
    }
    return s;
}

// Collects what a push-mode framing hands out (cloned: the view dies with the call).
struct Collector {
    std::vector<std::string> records;
    void onPackage(const MediaPackage* p) {
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->isValid());
        ASSERT_TRUE(MediaPackage::peekHeader(p->getBuffer(), p->size()));
        records.emplace_back(p->getBuffer(), p->size());
    }
};

// Feeds data into the framing in pieces of the given sizes (cycled), as a receiver would.
void feed(MediaFraming& f, const std::string& data, const std::vector<uint32_t>& cuts) {
    size_t pos = 0, k = 0;
    while (pos < data.size()) {
        uint32_t want = cuts[k++ % cuts.size()];
        if (want > data.size() - pos) want = uint32_t(data.size() - pos);
        uint32_t len = want;
        char* buf = f.allocBuffer(len);
        ASSERT_NE(buf, nullptr);
        ASSERT_GT(len, 0u);  // never a zero-length read
        ASSERT_LE(len, want);
        std::memcpy(buf, data.data() + pos, len);
        f.addBufferPos(len);
        pos += len;
    }
}

}  // namespace

TEST(MediaFraming, SameStreamInEverySplit) {
    const Stream s = mixedStream(120, 1);
    std::mt19937 rng(7);
    std::vector<uint32_t> randomCuts;
    for (int i = 0; i < 500; ++i) randomCuts.push_back(1 + rng() % 5000);
    // A header has 24 bytes, so 23, 24 and 25 end the first piece just before, at and just after
    // its end. A cut of 1 tries every boundary, and the stream size offers everything at once.
    const std::vector<std::vector<uint32_t>> splits = {
        {1}, {23}, {24}, {25}, {13140}, {65536}, {uint32_t(s.bytes.size())}, randomCuts};
    for (const auto& cuts : splits) {
        Collector c;
        MediaFraming f(MediaFraming::PackageCallback(&Collector::onPackage, &c), 1024, nullptr);
        feed(f, s.bytes, cuts);
        EXPECT_EQ(c.records, s.records) << "first cut " << cuts[0];
        EXPECT_EQ(f.bufferedBytes(), 0u);
        EXPECT_EQ(f.skippedBytes(), 0u);
    }
}

TEST(MediaFraming, OneLargeRecordGrowsTheBufferThenShrinks) {
    Stream s;
    s.add(makeRecord(1, 100));
    s.add(makeRecord(2, 8 * 1024 * 1024));
    s.add(makeRecord(3, 100));
    // Declared before the framing, which holds its address, so that it is destroyed after it.
    DynamicMallocFreeMem pool;
    Collector c;
    MediaFraming f(MediaFraming::PackageCallback(&Collector::onPackage, &c), 10240, &pool);
    // The 8 MiB record arrives over more than 600 pieces, so its partial bytes must survive the
    // buffer's growth.
    feed(f, s.bytes, {13140});
    ASSERT_EQ(c.records.size(), 3u);
    EXPECT_EQ(c.records, s.records);
    // Capacity is read after one more grant, once all records have been delivered.
    uint32_t len = 0;
    ASSERT_NE(f.allocBuffer(len), nullptr);
    EXPECT_LT(f.capacity(), 1024u * 1024u);  // back to a small buffer once empty
}

TEST(MediaFraming, GarbageBetweenRecordsIsSkippedAndReportedOnce) {
    Stream good;
    std::string bytes;
    std::vector<std::string> expected;
    std::mt19937 rng(3);
    uint64_t garbageTotal = 0;
    int runs = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string r = makeRecord(uint32_t(i + 1), rng() % 3000);
        bytes += r;
        expected.push_back(r);
        // True for i = 1, 4, ... 28, which gives ten runs, each with a record before and after it.
        if (i % 3 == 1) {
            // Garbage including near-misses: a magic with a bad version, a header prefix.
            std::string g(1 + rng() % 300, '\0');
            // The remainder stays below 0xA5, so the random part cannot form a magic by accident.
            for (auto& ch : g) ch = char(rng() % 0xA5);
            g += "\xA5\x5A\x02";
            g += std::string("\xA5\x5A\x01\x01", 4);
            // This lone 0xA5 sits directly before the next record's own 0xA5; only the first of
            // the two may be dropped.
            g += std::string("\xA5", 1);
            bytes += g;
            garbageTotal += g.size();
            ++runs;
        }
    }
    // With a cut of 1, a run is spread over many commits and must still count as one report.
    for (uint32_t cut : {1u, 7u, 4096u}) {
        Collector c;
        MediaFraming f(MediaFraming::PackageCallback(&Collector::onPackage, &c), 512, nullptr);
        feed(f, bytes, {cut});
        EXPECT_EQ(c.records, expected) << cut;
        EXPECT_EQ(f.skippedBytes(), garbageTotal) << cut;
        EXPECT_EQ(f.skipReports(), uint64_t(runs)) << cut;  // one report per run of garbage
    }
}

TEST(MediaFraming, LeadingGarbageAndTruncatedTail) {
    const std::string r1 = makeRecord(1, 50);
    const std::string r2 = makeRecord(2, 70);
    // Nine bytes of junk, one whole record, then 40 of the second record's 94 bytes: its header
    // and 16 payload bytes.
    const std::string data = std::string("junk\xA5junk") + r1 + r2.substr(0, 40);
    Collector c;
    MediaFraming f(MediaFraming::PackageCallback(&Collector::onPackage, &c), 256, nullptr);
    feed(f, data, {3});
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0], r1);
    EXPECT_EQ(f.bufferedBytes(), 40u);  // the cut-off record waits for more bytes
    feed(f, r2.substr(40), {5});
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[1], r2);
    // Only the junk counts as skipped; bytes that waited for their record do not.
    EXPECT_EQ(f.skippedBytes(), 9u);
}

TEST(MediaFraming, PullModeHandsOutOwnedRecordsAndLeftover) {
    const std::string identity = makeRecord(1, 30, 15);
    const std::string next = makeRecord(2, 500);
    const std::string data = identity + next.substr(0, 100);
    MediaFraming f(MediaFraming::PackageCallback(), 10240, nullptr);
    // A length of 0 leaves the size of the grant to the framing.
    uint32_t len = 0;
    char* buf = f.allocBuffer(len);
    ASSERT_NE(buf, nullptr);
    ASSERT_GE(len, data.size());
    // Ten bytes are less than a header, so the fetch below must return null and keep them.
    std::memcpy(buf, data.data(), 10);
    f.addRecvDataSize(10);
    EXPECT_EQ(f.getMediaPacket(), nullptr);
    len = 0;
    buf = f.allocBuffer(len);
    std::memcpy(buf, data.data() + 10, data.size() - 10);
    f.addRecvDataSize(uint32_t(data.size() - 10));
    // The caller owns the returned record, hence the unique_ptr.
    std::unique_ptr<MediaPackage> p(f.getMediaPacket());
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p->getBuffer(), p->size()), identity);
    EXPECT_EQ(p->getFrameType(), 15);
    // The 100 bytes left are a header and 76 of 500 payload bytes: no record yet, but
    // getUnusedData can still hand them out.
    EXPECT_EQ(f.getMediaPacket(), nullptr);
    uint32_t left = 0;
    const char* rest = f.getUnusedData(left);
    ASSERT_EQ(left, 100u);
    EXPECT_EQ(std::string(rest, left), next.substr(0, 100));
}

TEST(MediaFraming, WritesBeyondTheGrantCountOnlyAsGranted) {
    const std::string r = makeRecord(1, 10);
    Collector c;
    MediaFraming f(MediaFraming::PackageCallback(&Collector::onPackage, &c), 64, nullptr);
    uint32_t len = 16;
    char* buf = f.allocBuffer(len);
    ASSERT_EQ(len, 16u);
    std::memcpy(buf, r.data(), 16);
    // The commit is limited to the 16 bytes granted, and it uses up the grant.
    f.addBufferPos(1000);  // a caller bug must not move past the buffer
    EXPECT_EQ(f.bufferedBytes(), 16u);
    f.addBufferPos(5);  // nothing granted since: ignored
    EXPECT_EQ(f.bufferedBytes(), 16u);
    len = 0;
    buf = f.allocBuffer(len);
    std::memcpy(buf, r.data() + 16, r.size() - 16);
    // The remaining 18 of 34 bytes complete the record, which shows that the two wrong commits
    // shifted nothing.
    f.addBufferPos(uint32_t(r.size() - 16));
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0], r);
}

TEST(MediaFraming, AllGarbageNeverSpinsAndKeepsGrantingRoom) {
    Collector c;
    MediaFraming f(MediaFraming::PackageCallback(&Collector::onPackage, &c), 64, nullptr);
    std::string junk(100000, '\xA5');  // every byte looks like the start of a magic
    feed(f, junk, {4096});
    EXPECT_TRUE(c.records.empty());
    // An 0xA5 followed by another cannot start a record and is dropped. The last one may still be
    // followed by 0x5A, so one byte may stay buffered.
    EXPECT_LE(f.bufferedBytes(), 1u);
    EXPECT_GE(f.skippedBytes(), junk.size() - 1);
    // A record after the garbage still comes out.
    const std::string r = makeRecord(9, 20);
    feed(f, r, {4096});
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0], r);
}

TEST(MediaFraming, PullModeGarbageNeverFillsTheBuffer) {
    MediaFraming f(MediaFraming::PackageCallback(), 64, nullptr);
    // Fills each grant completely without fetching in between; room must be made by dropping junk,
    // or a later grant would be empty.
    for (int round = 0; round < 5; ++round) {
        uint32_t len = 0;
        char* buf = f.allocBuffer(len);
        ASSERT_NE(buf, nullptr) << round;
        ASSERT_GT(len, 0u);
        std::memset(buf, 'g', len);
        f.addRecvDataSize(len);
    }
    EXPECT_EQ(f.getMediaPacket(), nullptr);
    const std::string r = makeRecord(4, 16);
    uint32_t len = uint32_t(r.size());
    char* buf = f.allocBuffer(len);
    ASSERT_NE(buf, nullptr);
    // The request for exactly one record, 40 bytes, must be met in full despite the junk before
    // it.
    ASSERT_EQ(len, r.size());
    std::memcpy(buf, r.data(), len);
    f.addRecvDataSize(len);
    std::unique_ptr<MediaPackage> p(f.getMediaPacket());
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p->getBuffer(), p->size()), r);
}
