#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "MediaBuffer.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Netbandwidth.h"
#include "TestUtil.h"

using namespace Ostrel::ZRS;
using zrstest::makeRecord;
using zrstest::recordBytes;
using zrstest::waitFor;

namespace {
FramingInfo bufferInfo(uint32_t bytes, uint32_t kind, std::shared_ptr<ZRS_TASKManager> tm) {
    FramingInfo fi;
    fi.bufferBytes = bytes;
    fi.streamKind = kind;
    fi.taskManager = std::move(tm);
    return fi;
}

// A sink that records what it is handed and completes sends only when told to.
struct Sink {
    std::mutex m;
    struct Piece {
        const char* data;
        int n;
        int ft;
        std::string copy;
    };
    std::vector<Piece> pieces;
    ReaderSink fn() {
        return [this](ReaderHandle, const char* d, int n, int ft) {
            std::lock_guard<std::mutex> g(m);
            pieces.push_back(Piece{d, n, ft, std::string(d, n)});
        };
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return pieces.size();
    }
    Piece at(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return pieces.at(i);
    }
};

bool write(ZRS_MediaBuffer& b, const std::string& bytes, uint32_t step = 13140) {
    size_t off = 0;
    while (off < bytes.size()) {
        uint32_t want = std::min<uint32_t>(step, static_cast<uint32_t>(bytes.size() - off));
        uint32_t granted = 0;
        char* p = b.allocBuffer(want, granted);
        if (!p) return false;
        std::memcpy(p, bytes.data() + off, granted);
        off += granted;
        if (!b.addBufferPos(granted)) return false;
    }
    return true;
}

uint32_t seqOf(const std::string& rec) {
    uint32_t s;
    std::memcpy(&s, rec.data() + 16, 4);
    return s;
}

// The records in everything the sink was handed (pieces may hold several records).
std::vector<std::string> records(Sink& s) {
    std::string all;
    for (size_t i = 0; i < s.size(); ++i) all += s.at(i).copy;
    std::vector<std::string> out;
    size_t off = 0;
    while (off + 24 <= all.size()) {
        uint32_t n;
        std::memcpy(&n, all.data() + off + 20, 4);
        out.push_back(all.substr(off, n));
        off += n;
    }
    return out;
}

// Sends everything the reader has, completing each piece.
void drain(ZRS_MediaBuffer& b, ReaderHandle h, Sink& s, size_t& done) {
    while (done < s.size()) {
        auto p = s.at(done++);
        b.readerSent(h, p.data, p.n);
    }
}
}  // namespace

TEST(MediaBuffer, CutsRecordsInEverySplit) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    std::string stream;
    for (uint32_t i = 0; i < 20; ++i) stream += recordBytes(i % 5 == 0 ? 0 : 1, 37 * i + 3, i);
    for (uint32_t step : {1u, 7u, 23u, 24u, 25u, 1000u, 13140u}) {
        ZRS_MediaBuffer buf(bufferInfo(1 << 20, 2, tm));
        Sink sink;
        ReaderHandle h = buf.addReader("t", sink.fn());
        buf.startReader(h);
        ASSERT_TRUE(write(buf, stream, step)) << step;
        size_t done = 0;
        drain(buf, h, sink, done);
        std::string out;
        for (size_t i = 0; i < sink.size(); ++i) out += sink.at(i).copy;
        EXPECT_EQ(out, stream) << "step " << step;
    }
}

TEST(MediaBuffer, LateReaderGetsHeaderThenRecordsSinceLastKeyFrame) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaBuffer buf(bufferInfo(1 << 20, 1, tm));
    std::string header = recordBytes(3, 40, 100);
    std::string stream = header + recordBytes(0, 500, 1);
    for (uint32_t i = 2; i < 6; ++i) stream += recordBytes(1, 100, i);
    stream += recordBytes(15, 4, 50);  // a command is never kept for a late reader
    stream += recordBytes(0, 500, 6);  // the last key frame
    for (uint32_t i = 7; i < 17; ++i) stream += recordBytes(1, 100, i);
    ASSERT_TRUE(write(buf, stream));
    Sink sink;
    ReaderHandle h = buf.addReader("late", sink.fn());
    EXPECT_EQ(buf.readerQueueSize(h), 11u);
    buf.startReader(h);
    size_t done = 0;
    drain(buf, h, sink, done);
    auto recs = records(sink);
    ASSERT_EQ(recs.size(), 12u);
    EXPECT_EQ(recs[0], header);
    EXPECT_EQ(sink.at(0).ft, 3);
    for (uint32_t i = 1; i < 12; ++i) EXPECT_EQ(seqOf(recs[i]), i + 5);
}

TEST(MediaBuffer, ReaderAddedBeforeHeaderGetsItAsSoonAsItArrives) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaBuffer buf(bufferInfo(1 << 20, 2, tm));
    Sink sink;
    ReaderHandle h = buf.addReader("early", sink.fn());
    std::string header = recordBytes(3, 40, 100);
    ASSERT_TRUE(write(buf, header + recordBytes(0, 50, 1)));
    buf.startReader(h);
    size_t done = 0;
    drain(buf, h, sink, done);
    auto recs = records(sink);
    ASSERT_EQ(recs.size(), 2u);  // the header once, then the key frame
    EXPECT_EQ(recs[0], header);
    EXPECT_EQ(seqOf(recs[1]), 1u);
}

TEST(MediaBuffer, KeyFrameEmptiesTheQueueOfAReaderThatHasNotStarted) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaBuffer buf(bufferInfo(1 << 20, 1, tm));
    Sink sink;
    ReaderHandle h = buf.addReader("r", sink.fn());
    ASSERT_TRUE(write(buf, recordBytes(1, 10, 1) + recordBytes(1, 10, 2) + recordBytes(16, 4, 3)));
    EXPECT_EQ(buf.readerQueueSize(h), 2u);
    ASSERT_TRUE(write(buf, recordBytes(0, 10, 4)));
    EXPECT_EQ(buf.readerQueueSize(h), 1u);
}

TEST(MediaBuffer, IndexRestartsAfterHundredRecordsAndSkipsControlRecords) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaBuffer buf(bufferInfo(1 << 20, 1, tm));
    std::string s = recordBytes(0, 10, 0);
    for (uint32_t i = 1; i < 100; ++i) s += recordBytes(1, 10, i);
    s += recordBytes(14, 4, 0) + recordBytes(15, 4, 0) + recordBytes(16, 4, 0);
    ASSERT_TRUE(write(buf, s));
    EXPECT_EQ(buf.indexSize(), 100u);
    ASSERT_TRUE(write(buf, recordBytes(1, 10, 100)));
    EXPECT_EQ(buf.indexSize(), 1u);
}

TEST(MediaBuffer, SuccessfulSeekAnswerLeavesOnlyTheEntryInProgress) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaBuffer buf(bufferInfo(1 << 20, 2, tm));
    Sink sink;
    ReaderHandle h = buf.addReader("r", sink.fn());
    buf.startReader(h);
    ASSERT_TRUE(write(buf, recordBytes(0, 100, 1) + recordBytes(1, 100, 2) + recordBytes(1, 100, 3)));
    ASSERT_EQ(sink.size(), 1u);  // record 1 is with the sink
    Ostrel::Kel::Protocol::StreamPlayCtrlResponse resp;
    resp.set_result(true);
    resp.set_cmd(Ostrel::Kel::Protocol::StreamPlayCmd_Seek);
    std::string body = resp.SerializeAsString();
    MediaPackage cmd(15, 49, 0, static_cast<uint32_t>(body.size()), 0, 77, nullptr);
    cmd.addFrameData(body.data());
    ASSERT_TRUE(write(buf, std::string(cmd.getBuffer(), cmd.size()) + recordBytes(1, 100, 4)));
    size_t done = 0;
    drain(buf, h, sink, done);
    std::vector<uint32_t> seqs;
    for (const auto& r : records(sink)) seqs.push_back(seqOf(r));
    EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 77, 4}));
}

TEST(MediaBuffer, LiveReaderLosesWholeGroupsPlaybackReaderHoldsTheWriter) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    const uint32_t cap = 64 * 1024;
    for (uint32_t kind : {1u, 2u}) {
        ZRS_MediaBuffer buf(bufferInfo(cap, kind, tm));
        Sink sink;
        ReaderHandle h = buf.addReader("r", sink.fn());
        buf.startReader(h);
        // The reader takes record 0 and never completes it; the writer goes round the block.
        bool blocked = false;
        uint32_t seq = 0;
        for (; seq < 200 && !blocked; ++seq)
            blocked = !write(buf, recordBytes(seq % 10 == 0 ? 0 : 1, 1000, seq), 1024);
        if (kind == 2) {
            EXPECT_TRUE(blocked) << "a playback reader holds the writer back";
        } else {
            // The bytes with the sink are never overwritten: the writer waits for them too.
            EXPECT_TRUE(blocked);
        }
        ASSERT_GE(sink.size(), 1u);
        // Bytes handed to the sink are unchanged while it holds them.
        auto first = sink.at(0);
        EXPECT_EQ(std::string(first.data, first.n), first.copy);
        // Completing the piece lets the writer go on.
        size_t done = 0;
        drain(buf, h, sink, done);
        EXPECT_TRUE(write(buf, recordBytes(0, 1000, 1000), 1024));
    }
}

TEST(MediaBuffer, LiveReaderDropsUnsentGroupsWhenTheWriterNeedsTheSpace) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    const uint32_t cap = 64 * 1024;
    ZRS_MediaBuffer buf(bufferInfo(cap, 1, tm));
    Sink sink;
    // A reader that has not started keeps the stream since the last key frame, but only while
    // the bytes last: the writer reclaims them.
    ReaderHandle h = buf.addReader("r", sink.fn());
    for (uint32_t seq = 0; seq < 300; ++seq)
        ASSERT_TRUE(write(buf, recordBytes(seq % 50 == 0 ? 0 : 1, 1000, seq), 1024)) << seq;
    buf.startReader(h);
    size_t done = 0;
    drain(buf, h, sink, done);
    ASSERT_GT(sink.size(), 0u);
    // Whatever it gets starts at a key frame and is intact.
    auto recs = records(sink);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(uint8_t(recs[0][3]), 0);
    for (const auto& r : recs) {
        MediaPackage pkg(r.data(), uint32_t(r.size()), nullptr);
        EXPECT_TRUE(zrstest::payloadMatches(&pkg));
    }
}

TEST(MediaBuffer, LateReaderNeverGetsIndexEntriesOfReusedBytes) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    const uint32_t cap = 32 * 1024;
    ZRS_MediaBuffer buf(bufferInfo(cap, 1, tm));
    // One key frame then many P frames: the group outgrows the block.
    ASSERT_TRUE(write(buf, recordBytes(0, 1000, 0), 1024));
    for (uint32_t seq = 1; seq < 90; ++seq) ASSERT_TRUE(write(buf, recordBytes(1, 1000, seq), 1024));
    Sink sink;
    ReaderHandle h = buf.addReader("late", sink.fn());
    buf.startReader(h);
    size_t done = 0;
    drain(buf, h, sink, done);
    for (const auto& r : records(sink)) {
        MediaPackage pkg(r.data(), uint32_t(r.size()), nullptr);
        ASSERT_TRUE(pkg.isValid());
        EXPECT_TRUE(zrstest::payloadMatches(&pkg));
    }
}

TEST(MediaBuffer, RecordAsLargeAsTheBlockPassesAndInvalidHeaderIsReported) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    // The block comes from the memory pool, which rounds 100 KiB up to its 128 KiB class; the
    // buffer uses the whole block.
    ZRS_MediaBuffer buf(bufferInfo(100 * 1024, 2, tm));
    const uint32_t cap = buf.capacity();
    ASSERT_EQ(cap, 128u * 1024u);
    Sink sink;
    ReaderHandle h = buf.addReader("r", sink.fn());
    buf.startReader(h);
    ASSERT_TRUE(write(buf, recordBytes(0, 1000, 1)));
    size_t done = 0;
    drain(buf, h, sink, done);
    std::string big = recordBytes(0, cap - 24, 2);
    ASSERT_TRUE(write(buf, big));
    drain(buf, h, sink, done);
    EXPECT_TRUE(records(sink).back() == big);
    EXPECT_FALSE(write(buf, recordBytes(0, cap, 3)));  // larger than the block
    EXPECT_FALSE(write(buf, std::string(100, 'z')));
}

TEST(MediaBuffer, BandwidthRefusalRetriesAndReportsBusy) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    auto bw = std::make_shared<ZRS_Netbandwidth>(true, false);
    Ostrel::Kel::Protocol::ZoneNetBandWidthLimiteInfo zone;
    zone.set_zonecode(1);
    zone.set_zonenetbandwidth(1);  // 1024 bytes per period
    zone.set_keepnetbandwidth(0);
    auto* cam = zone.add_cameralist();
    cam->set_centerid(5);
    cam->set_deviceid(7);
    cam->set_cameraindex(1);
    bw->setZoneInfo(zone);
    bw->addStream("r", "VDR://5/dvsid=7/Cameras=1", 2, 0);
    FramingInfo fi = bufferInfo(1 << 20, 2, tm);
    fi.bandwidth = bw;
    ZRS_MediaBuffer buf(fi);
    Sink sink;
    ReaderHandle h = buf.addReader("r", sink.fn());
    buf.startReader(h);
    ASSERT_TRUE(write(buf, recordBytes(0, 3000, 1)));
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink.at(0).n, 1024);  // a limited reader hands over part of the record
    buf.readerSent(h, sink.at(0).data, sink.at(0).n);
    EXPECT_TRUE(buf.readerBusy(h));
    EXPECT_EQ(sink.size(), 1u);
    bw->onTimer(nowMs() + 5000);  // next period: this relay's usage restarts
    ASSERT_TRUE(waitFor([&] { return sink.size() == 2; }));
    EXPECT_EQ(sink.at(1).data, sink.at(0).data + 1024);
}

// Records of changing sizes through a small block that wraps many times, to two readers that
// never lose data: one keeps up, the other lags and completes its sends in small parts, so its
// queue spans several laps of the writer. Whenever the writer is refused, the readers complete
// one piece each. Every
// reader must get every record intact and in order: the writer never overwrote queued bytes.
TEST(MediaBuffer, WrappingWriterNeverOverwritesWhatALaggingReaderHolds) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaBuffer buf(bufferInfo(4096, 2, tm));
    ASSERT_GT(buf.capacity(), 0u);
    Sink fast, slow;
    ReaderHandle hf = buf.addReader("fast", fast.fn());
    ReaderHandle hs = buf.addReader("slow", slow.fn());
    buf.startReader(hf);
    buf.startReader(hs);
    std::vector<std::string> written;
    size_t doneFast = 0, doneSlow = 0;
    std::string slowBytes;  // what the lagging link reported sent, as it was handed over
    // Completes the lagging reader's next piece, at most `limit` bytes of it.
    auto completeSlow = [&](int limit) {
        if (doneSlow >= slow.size()) return false;
        auto p = slow.at(doneSlow++);
        const int n = std::min(p.n, limit);
        slowBytes.append(p.copy, 0, static_cast<size_t>(n));
        buf.readerSent(hs, p.data, n);
        return true;
    };
    uint32_t rnd = 12345;
    for (uint32_t seq = 0; seq < 3000; ++seq) {
        rnd = rnd * 1103515245u + 12345u;
        const uint32_t size = 40 + (rnd >> 16) % 3000;
        auto rec = zrstest::makeRecord(seq % 25 == 0 ? 0 : 1, size, seq);
        int refusals = 0;
        while (!buf.pushPackage(rec.get())) {
            ASSERT_LT(++refusals, 10000) << "writer stuck at record " << seq;
            drain(buf, hf, fast, doneFast);
            // The lagging link takes at most 700 bytes per completion, so its pieces start
            // in the middle of records and the writer wraps past them.
            completeSlow(700);
        }
        written.emplace_back(rec->getBuffer(), rec->size());
        if (seq % 3 == 0) drain(buf, hf, fast, doneFast);
    }
    drain(buf, hf, fast, doneFast);
    for (int i = 0; i < 100000 && completeSlow(1 << 30); ++i) {
    }
    EXPECT_TRUE(records(fast) == written);
    std::vector<std::string> slowRecords;
    for (size_t off = 0; off + 24 <= slowBytes.size();) {
        uint32_t n;
        std::memcpy(&n, slowBytes.data() + off + 20, 4);
        slowRecords.push_back(slowBytes.substr(off, n));
        off += n;
    }
    ASSERT_EQ(slowRecords.size(), written.size());
    EXPECT_TRUE(slowRecords == written);
}
