/*
 * Exercises ZRS_MediaFramingCache from both ends. Records enter whole through pushPackage, or as
 * raw bytes through the allocBuffer and addBufferPos pair, which cuts them back into records. They
 * leave through a package callback, or through a reader that is handed raw pieces and reports
 * progress with readerSent. Delivery can run on a task manager worker, so the tests collect
 * results under a mutex or in atomics and poll with waitFor before they check them. The remaining
 * cases cover back pressure by record count and by bytes, and streams broken by a bad header.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FramingCache.h"
#include "TestUtil.h"

using namespace Ostrel::ZRS;
using zrstest::makeRecord;
using zrstest::recordBytes;
using zrstest::waitFor;

namespace {
// A max of 0 turns the record limit off, as the unbounded cache in the first test shows. The task
// manager is shared, so one manager can serve several caches in a test.
FramingInfo cacheInfo(uint32_t max, std::shared_ptr<ZRS_TASKManager> tm) {
    FramingInfo fi;
    fi.maxPackages = max;
    fi.taskManager = std::move(tm);
    return fi;
}

// Writes bytes into a framing the way the receiving link does, in pieces of `step`.
bool feed(ZRS_IMediaFraming& f, const std::string& bytes, uint32_t step) {
    size_t off = 0;
    while (off < bytes.size()) {
        uint32_t granted = 0;
        // Asks for a full step even when fewer bytes remain, as a link does that cannot know how
        // much will arrive. The grant may differ from the request, so the copy below is clamped to
        // both the grant and the bytes left.
        char* buf = f.allocBuffer(step, granted);
        // A null buffer means the cache is holding the link back or the stream is broken; feed
        // reports both as false.
        if (!buf || granted == 0) return false;
        uint32_t n = std::min<uint32_t>(granted, static_cast<uint32_t>(bytes.size() - off));
        std::memcpy(buf, bytes.data() + off, n);
        off += n;
        // Cutting happens as the position advances, so an invalid header shows up here as a failed
        // call.
        if (!f.addBufferPos(n)) return false;
    }
    return true;
}
}  // namespace

TEST(FramingCache, HoldsAtMostMaxPlusOneRecordsWithoutConsumer) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaFramingCache cache(cacheInfo(20, tm));
    auto rec = makeRecord(1, 10, 1);
    // With a maximum of 20, pushes 0 to 20 are accepted, which makes 21 records, and the 22nd is
    // refused. No callback is installed, so nothing leaves the queue in between.
    for (int i = 0; i < 21; ++i) EXPECT_TRUE(cache.pushPackage(rec.get())) << i;
    EXPECT_FALSE(cache.pushPackage(rec.get()));
    ZRS_MediaFramingCache unbounded(cacheInfo(0, tm));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(unbounded.pushPackage(rec.get()));
}

TEST(FramingCache, BacklogIsDrainedInOrderOnceAConsumerIsInstalled) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    ZRS_MediaFramingCache cache(cacheInfo(20, tm));
    // 15 records stay below the limit of 20, so no push is refused before the consumer exists.
    for (uint32_t i = 0; i < 15; ++i) ASSERT_TRUE(cache.pushPackage(makeRecord(1, 8, i).get()));
    std::mutex m;
    std::vector<uint32_t> got;
    cache.setPackageCallback([&](const MediaPackage* p) {
        std::lock_guard<std::mutex> g(m);
        got.push_back(p->getSequence());
    });
    // The whole backlog comes out, not one record per later push.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m);
        return got.size() == 15;
    }));
    for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(got[i], i);
}

TEST(FramingCache, ConcurrentPushesAreDeliveredInQueueOrderByOneThreadAtATime) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    ZRS_MediaFramingCache cache(cacheInfo(0, tm));
    // Number of threads inside the callback at this moment. fetch_add returns the value before the
    // addition, so anything but 0 means another delivery was already running.
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::mutex m;
    std::vector<uint32_t> got;
    cache.setPackageCallback([&](const MediaPackage* p) {
        if (inside.fetch_add(1) != 0) overlap = true;
        {
            std::lock_guard<std::mutex> g(m);
            got.push_back(p->getSequence());
        }
        inside.fetch_sub(1);
    });
    std::vector<std::thread> ts;
    for (uint32_t t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            // The sequence carries both producer and position: thread 2 at i = 5 sends 2005, which
            // the check below splits into 2 and 5. Positions stay under 1000, so two producers
            // never share a number.
            for (uint32_t i = 0; i < 300; ++i) cache.pushPackage(makeRecord(1, 4, t * 1000 + i).get());
        });
    for (auto& t : ts) t.join();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m);
        return got.size() == 1200;
    }));
    EXPECT_FALSE(overlap.load());
    // Per producer the order is kept.
    std::vector<uint32_t> last(4, 0);
    // Needed because positions start at 0: the first record of a producer could not pass a
    // "greater than last" check against the initial 0.
    std::vector<bool> seen(4, false);
    for (uint32_t s : got) {
        uint32_t t = s / 1000, i = s % 1000;
        if (seen[t]) {
            EXPECT_GT(i, last[t]);
        }
        seen[t] = true;
        last[t] = i;
    }
}

TEST(FramingCache, RawModeHandsOverOneRecordAtATimeAndResumesPartialSends) {
    auto tm = std::make_shared<ZRS_TASKManager>(2);
    ZRS_MediaFramingCache cache(cacheInfo(20, tm));
    std::mutex m;
    std::vector<std::pair<const char*, int>> pieces;
    // The sink just notes the pointer and length and does not complete the send. The cache
    // therefore has one piece outstanding until the test calls readerSent itself.
    ReaderHandle h = cache.addReader("k", [&](ReaderHandle, const char* d, int n, int) {
        std::lock_guard<std::mutex> g(m);
        pieces.emplace_back(d, n);
    });
    cache.startReader(h);
    // Named variables keep the three records alive, since their sizes and bytes are compared with
    // the delivered pieces further down.
    auto r0 = makeRecord(1, 100, 0), r1 = makeRecord(1, 50, 1), r2 = makeRecord(1, 10, 2);
    cache.pushPackage(r0.get());
    cache.pushPackage(r1.get());
    cache.pushPackage(r2.get());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m);
        return pieces.size() == 1;
    }));
    // Read without the lock: the next piece is not handed out before readerSent is called, so
    // nobody is writing to the vector now.
    auto first = pieces[0];
    EXPECT_EQ(first.second, int(r0->size()));
    // 30 bytes sent: the rest of the same record comes again, from its first unsent byte.
    cache.readerSent(h, first.first, 30);
    // No waiting here: readerSent hands over the next piece before it returns. Of the 124 bytes
    // (24 header, 100 payload) 30 are gone, so the new piece has 94.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].first, first.first + 30);
    EXPECT_EQ(pieces[1].second, int(r0->size()) - 30);
    cache.readerSent(h, pieces[1].first, pieces[1].second);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].second, int(r1->size()));
    EXPECT_EQ(0, std::memcmp(pieces[2].first, r1->getBuffer(), r1->size()));
    cache.readerSent(h, pieces[2].first, 0);  // nothing sent: nothing moves
    EXPECT_EQ(pieces.size(), 3u);
}

TEST(FramingCache, CutsAFourMegabyteRecordByGrowingItsBuffer) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaFramingCache cache(cacheInfo(20, tm));
    std::vector<uint32_t> sizes;
    std::atomic<int> valid{0};
    cache.setPackageCallback([&](const MediaPackage* p) {
        // Stored without a lock. The test thread looks at sizes after it has seen valid reach 2,
        // and that atomic is raised after the push, so both entries are visible by then.
        sizes.push_back(p->size());
        if (zrstest::payloadMatches(p)) valid++;
    });
    std::string stream = recordBytes(0, 4 * 1024 * 1024, 7) + recordBytes(1, 100, 8);
    ASSERT_TRUE(feed(cache, stream, 13140));
    ASSERT_TRUE(waitFor([&] { return valid.load() == 2; }));
    EXPECT_EQ(sizes[0], 4u * 1024 * 1024 + 24);
}

TEST(FramingCache, InvalidOrOversizeHeaderBreaksTheStream) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string oversize = recordBytes(1, 4, 1);
    // The 4 byte fields at offsets 8 and 20 are the payload size and the whole record size, which
    // must differ by the 24 byte header. Both are rewritten to agree, 16777193 and 16777217, so
    // the cap is the one thing left to reject this record.
    uint32_t huge = 16u * 1024 * 1024 + 1;  // S above the 16 MiB cap, F consistent
    uint32_t f = huge - 24;
    std::memcpy(&oversize[8], &f, 4);
    std::memcpy(&oversize[20], &huge, 4);
    std::string badMagic = recordBytes(1, 4, 1);
    badMagic[0] = 0x11;
    std::string badSize = recordBytes(1, 4, 1);
    // The record is really 28 bytes long, 24 of header and 4 of payload, so a total of 99
    // contradicts the payload size.
    badSize[20] = 99;
    const Case cases[] = {{"garbage", std::string(64, 'x')},
                          {"bad magic", badMagic},
                          {"inconsistent size", badSize},
                          {"oversize", oversize}};
    for (const auto& c : cases) {
        ZRS_MediaFramingCache cache(cacheInfo(20, tm));
        // A valid record goes first, so the stream breaks after cutting has already worked once.
        std::string stream = recordBytes(1, 10, 1) + c.bytes;
        EXPECT_FALSE(feed(cache, stream, 13140)) << c.name;
        uint32_t granted = 0;
        // The break is lasting: after the failed call the cache hands out no more buffers.
        EXPECT_EQ(cache.allocBuffer(100, granted), nullptr) << c.name;
    }
}

TEST(FramingCache, FullCacheHoldsTheReceivingLinkBack) {
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaFramingCache cache(cacheInfo(2, tm));
    std::string stream;
    for (uint32_t i = 0; i < 3; ++i) stream += recordBytes(1, 10, i);
    // Three records are accepted with a maximum of 2, the same "maximum plus one" rule as for
    // pushPackage. The next request for a buffer is the one refused.
    ASSERT_TRUE(feed(cache, stream, 13140));
    uint32_t granted = 0;
    EXPECT_EQ(cache.allocBuffer(100, granted), nullptr);
    std::atomic<int> got{0};
    cache.setPackageCallback([&](const MediaPackage*) { got++; });
    ASSERT_TRUE(waitFor([&] { return got.load() == 3; }));
    EXPECT_NE(cache.allocBuffer(100, granted), nullptr);
}

TEST(FramingCache, AFloodingPeerIsHeldBackByBytesNotOnlyByCount) {
    // No consumer yet and a peer that sends 1 MiB records as fast as it can: the cache stops
    // taking bytes once it holds a few MiB, long before it holds 21 such records.
    auto tm = std::make_shared<ZRS_TASKManager>(1);
    ZRS_MediaFramingCache cache(cacheInfo(20, tm));
    // Payload and header together make exactly 1 MiB, which keeps the byte limit easy to relate to
    // a record count.
    const uint32_t payload = 1024 * 1024 - 24;
    std::string pending;
    uint32_t sent = 0;
    for (;;) {
        if (pending.empty()) {
            // Ends the loop with a failure if the cache never refuses, instead of filling memory
            // without end.
            ASSERT_LT(sent, 40u) << "the cache never held the link back";
            pending = recordBytes(1, payload, sent++);
        }
        uint32_t granted = 0;
        char* buf = cache.allocBuffer(13140, granted);
        if (!buf) break;
        const uint32_t n = std::min<uint32_t>(granted, static_cast<uint32_t>(pending.size()));
        std::memcpy(buf, pending.data(), n);
        pending.erase(0, n);
        ASSERT_TRUE(cache.addBufferPos(n));
    }
    EXPECT_LE(cache.queued(), 5u);
    // The total may pass the limit by up to one record, because a record that began below the
    // limit is still taken whole.
    EXPECT_LE(cache.queuedBytes(), ZRS_MediaFramingCache::kMaxQueuedBytes + payload + 24);
    // Once a consumer comes, every record arrives whole and in order.
    std::mutex m;
    std::vector<uint32_t> got;
    std::atomic<bool> intact{true};
    // Read before the callback is installed, since from then on a worker empties the queue and the
    // count would shrink.
    const size_t held = cache.queued();
    cache.setPackageCallback([&](const MediaPackage* p) {
        if (!zrstest::payloadMatches(p)) intact = false;
        std::lock_guard<std::mutex> g(m);
        got.push_back(p->getSequence());
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(m);
        return got.size() == held;
    }));
    EXPECT_TRUE(intact.load());
    // Records were numbered from 0 in the order they were made, so index and sequence must agree.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
    uint32_t granted = 0;
    EXPECT_NE(cache.allocBuffer(13140, granted), nullptr);
}
