// Record-file, record-label and DVS log queries end to end against the testbed's world: pages,
// playback URLs with "extParam", end flags, page files, and what is sent when queries are
// closed, purged at logout or ended by cleanup.

#include <fstream>
#include <sstream>

#include "Base/Time.h"
#include "Base/URI.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "SdkPlatform.h"

namespace {

using namespace sdktest;
namespace P = Ostrel::Kel::Protocol;
using Ostrel::Base::URI;
using Ostrel::Base::URLEncoding;

// Decodes the logged request bodies of one method, in log order, so index n here is entry n of
// requestLog(method). The partial parse accepts a body with required fields unset; malformed bytes
// are reported, yet the message is still appended, which keeps the two lists the same length.
template <class Message>
std::vector<Message> sent(const testbed::UserManager& um, const std::string& method) {
    std::vector<Message> out;
    for (const auto& e : um.requestLog(method)) {
        Message m;
        EXPECT_TRUE(m.ParsePartialFromString(e.body)) << method;
        out.push_back(m);
    }
    return out;
}

// A page filled with 0xCC so that every byte the SDK leaves shows.
std::unique_ptr<NORIX_SDK_RecordFileInfos> dirtyPage() {
    std::unique_ptr<NORIX_SDK_RecordFileInfos> p(new NORIX_SDK_RecordFileInfos);
    // The fill runs after construction and covers padding too, so a field or gap the SDK skips
    // still reads 0xCC.
    std::memset(p.get(), 0xCC, sizeof(*p));
    return p;
}

// Compares bytes rather than fields, so padding between members counts as well. A size of 0 gives
// true.
bool allZero(const void* data, size_t size) {
    const unsigned char* b = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        if (b[i] != 0) return false;
    return true;
}

const char* kCamera2 = "VDR://local/dvsid=1001/camera=2";

// Fixture whose world holds three records for camera 1, sixty for camera 2 and three log entries.
// The totals, page splits and end flags expected below follow from these numbers, so a record
// added here changes several tests.
class SdkQueries : public SdkPlatform {
protected:
    void extendWorld(testbed::World& w) override {
        // Camera 1: three files, the first with extra pairs whose values need encoding.
        testbed::World::Record a;
        a.camera = 1;
        a.start = "20160615T080000Z";
        a.stop = "20160615T081000Z";
        a.fileName = "gate-0800.rec";
        // Larger than 4294967295, so a size cut to 32 bits anywhere on the way would show in the
        // page.
        a.size = 123456789012ull;
        a.trigger = 7;
        a.cardNum = "CARD-9";
        a.locked = true;
        // The values hold a space, ";" and "=", the last two being the separators of "extParam"
        // itself: sent raw, "x;y=z" would read as the end of one pair and the start of another.
        a.extra = {{"a", "1 2"}, {"b", "x;y=z"}};
        // A copy keeps size, trigger and card number; the lock and the extra pairs are then reset,
        // so the second file shows both the unlocked state and an empty "extParam".
        testbed::World::Record b = a;
        b.start = "20160615T081000Z";
        b.stop = "20160615T082000Z";
        b.fileName = "gate-0810.rec";
        b.locked = false;
        b.extra.clear();
        testbed::World::Record c = b;
        c.start = "20160615T082000Z";
        c.stop = "20160615T083000Z";
        c.fileName = "gate-0820.rec";
        w.records.push_back(a);
        w.records.push_back(b);
        w.records.push_back(c);
        // Camera 2: 60 files, more than one page holds.
        for (int i = 0; i < 60; ++i) {
            testbed::World::Record r;
            r.camera = 2;
            char start[32], stop[32];
            // With i below 60 the hour stays 08 and i is the minute: i = 49 gives 20160616T084900Z
            // to 20160616T084930Z. The spans are 30 seconds long and do not overlap.
            std::snprintf(start, sizeof(start), "20160616T%02d%02d00Z", 8 + i / 60, i % 60);
            std::snprintf(stop, sizeof(stop), "20160616T%02d%02d30Z", 8 + i / 60, i % 60);
            r.start = start;
            r.stop = stop;
            // The index in the name tells a test which record landed in which slot of the page.
            r.fileName = "park-" + std::to_string(i) + ".rec";
            w.records.push_back(r);
        }
        // The DVS's log.
        w.dvss[0].log = {"<Log n=\"1\"/>\n", "<Log n=\"2\"/>\n", "<Log n=\"3\">登录</Log>\n"};
    }

    // Uses EXPECT because ASSERT needs a void function. An open that writes nothing returns 0
    // here, but a create refused by the platform still writes a handle, so a nonzero result alone
    // does not prove success.
    uint32_t openRecords(uint32_t user, const char* url, uint32_t* total) {
        uint32_t q = 0;
        EXPECT_EQ(NORIX_SDK_QueryRecordOpen(user, &q, url, total), 0) << lastError().second;
        return q;
    }
};

// Walks one query to its end and one step past it: three records at two a page give pages of 2, 1
// and 0 files. Afterwards the logged requests are compared with what the calls passed in.
TEST_F(SdkQueries, RecordFilesComePageByPageWithTheirPlaybackUrls) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    userManager->setRecordPageSize(2);
    uint32_t total = 0;
    const uint32_t q = openRecords(h, kCamera, &total);
    ASSERT_NE(q, 0u);
    EXPECT_EQ(total, 3u);

    auto page = dirtyPage();
    // Neither 0 nor 1, so the flag checks below prove that the SDK wrote it.
    uint8_t finished = 0xCC;
    ASSERT_EQ(NORIX_SDK_QueryRecordFindNext(q, page.get(), &finished), 0) << lastError().second;
    EXPECT_EQ(lastError().first, 0);
    EXPECT_EQ(finished, 0);
    ASSERT_EQ(page->count, 2u);
    // The whole page is cleared: padding, the unused entries and the ends of the texts.
    EXPECT_EQ(page->_pad4, 0u);
    // Starts at the third entry and runs to the end of the array, hence the total size less two
    // entries.
    EXPECT_TRUE(allZero(&page->files[2], sizeof(page->files) - 2 * sizeof(page->files[0])));
    const NORIX_SDK_RecordFileInfo& f = page->files[0];
    EXPECT_STREQ(f.fileName, "gate-0800.rec");
    // The name has 13 characters and its NUL sits at index 13, so the tail to check starts at 14.
    EXPECT_TRUE(allZero(f.fileName + 14, sizeof(f.fileName) - 14));
    EXPECT_EQ(f.fileSize, 123456789012ll);
    EXPECT_EQ(f.triggerMode, 7u);
    EXPECT_STREQ(f.cardNum, "CARD-9");
    EXPECT_EQ(f.locked, 1);
    EXPECT_EQ(page->files[1].locked, 0);
    // Times: the platform's milliseconds broken down in local time.
    Ostrel::Base::Time start;
    // The expected year and hour come from Time, not from the digits of the string, because the
    // page holds local time and the hour depends on the machine's zone.
    ASSERT_TRUE(start.parseNORIXTimeString("20160615T080000Z"));
    EXPECT_EQ(f.startTime.year, static_cast<uint32_t>(start.year));
    EXPECT_EQ(f.startTime.hour, static_cast<uint32_t>(start.hour));
    EXPECT_EQ(f.startTime.minute, 0u);
    EXPECT_EQ(f.stopTime.minute, 10u);
    EXPECT_EQ(f.startTime.reserved, 0u);

    // "extParam": keys as they are, values URL-encoded, every pair closed by ";".
    URI url;
    ASSERT_TRUE(url.parse(f.url)) << f.url;
    ASSERT_TRUE(url.hasParameter("extParam")) << f.url;
    // Reading the parameter undoes only the URL's own layer; the values inside keep their
    // encoding. A reader therefore splits at ";" and "=" first and decodes each value afterwards.
    EXPECT_EQ(url.getParameter("extParam").readString(),
              "a=" + URLEncoding::encode("1 2") + ";b=" + URLEncoding::encode("x;y=z") + ";");
    EXPECT_EQ(url.getParameter("starttime").readString(), "20160615T080000Z");
    // The URL still names the record for playback.
    EXPECT_NE(world.findRecord(f.url), nullptr);
    // Without pairs the parameter is there, empty.
    URI plain;
    ASSERT_TRUE(plain.parse(page->files[1].url));
    // Presence is checked apart from the value, so that a missing parameter cannot pass for an
    // empty one.
    ASSERT_TRUE(plain.hasParameter("extParam"));
    EXPECT_EQ(plain.getParameter("extParam").readString(), "");

    // The last page ends the list; the label form hands the word 100 through.
    ASSERT_EQ(NORIX_SDK_QueryRecordFindNext(q, page.get(), &finished), 0);
    EXPECT_EQ(page->count, 1u);
    EXPECT_STREQ(page->files[0].fileName, "gate-0820.rec");
    EXPECT_TRUE(allZero(&page->files[1], sizeof(page->files[1])));
    EXPECT_EQ(finished, 1);
    // The label form takes the handle that the record form opened and reports its flag in 32 bits
    // instead of 8. Asking again after the end is no error: it returns 0 with an empty page.
    uint32_t endFlag = 0xCCCCCCCC;
    ASSERT_EQ(NORIX_SDK_QueryCenterRecordLabelFindNext(q, page.get(), &endFlag), 0);
    EXPECT_EQ(endFlag, 100u);
    EXPECT_EQ(page->count, 0u);

    // What went to the platform.
    const auto creates = sent<P::CreateQueryDvsRecordFileRequest>(*userManager, "createQueryDvsRecordFile");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].searchconditionurl(), kCamera);
    EXPECT_EQ(creates[0].userid(), userManager->sessionOf("alice"));
    const auto nexts = sent<P::NextQueryDvsRecordFileRequest>(*userManager, "nextQueryDvsRecordFile");
    // One request for each of the three find-next calls: the SDK does not answer the call past the
    // end from memory.
    ASSERT_EQ(nexts.size(), 3u);
    EXPECT_EQ(nexts[2].queryhandle(), nexts[0].queryhandle());
    EXPECT_NE(nexts[0].queryhandle(), 0);

    EXPECT_EQ(NORIX_SDK_QueryRecordClose(q), 0);
    // The close call can return before its request shows in the log, so the log is waited for
    // before it is read.
    ASSERT_TRUE(userManager->waitForRequests("closeQueryDvsRecordFile", 1));
    const auto closes = sent<P::CloseQueryDvsRecordFileRequest>(*userManager, "closeQueryDvsRecordFile");
    EXPECT_EQ(closes[0].queryhandle(), nexts[0].queryhandle());
    // An empty source module means that no receiver is named for a reply: the close is sent one
    // way.
    EXPECT_EQ(userManager->requestLog("closeQueryDvsRecordFile")[0].srcModule, "");
}

// A refusal must change neither the caller's buffers nor the place in the list. The test takes one
// good page, has both find-next forms refused, then lifts the fault and expects the third file.
TEST_F(SdkQueries, ARefusedPageLeavesThePageAsItWasAndTheQueryGoesOn) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    userManager->setRecordPageSize(2);
    uint32_t total = 0;
    const uint32_t q = openRecords(h, kCamera, &total);
    ASSERT_NE(q, 0u);
    auto page = dirtyPage();
    uint8_t finished = 0xCC;
    uint32_t endFlag = 0xCCCCCCCC;
    // The first page comes, the second is refused, in both forms.
    kit.setRefuseAfter("NORIX_UserManager", "nextQueryDvsRecordFile", 1, -905, "存储索引错误");
    ASSERT_EQ(NORIX_SDK_QueryRecordFindNext(q, page.get(), &finished), 0) << lastError().second;
    ASSERT_EQ(page->count, 2u);
    // Taken after the good page, as raw bytes, so the later memcmp also notices changes in padding
    // and unused entries.
    const std::vector<char> before(reinterpret_cast<const char*>(page.get()),
                                   reinterpret_cast<const char*>(page.get()) + sizeof(*page));
    // The good page has set the flag to 0; the pattern is put back so that a write by the refused
    // call would show.
    finished = 0xCC;
    EXPECT_EQ(NORIX_SDK_QueryRecordFindNext(q, page.get(), &finished), -905);
    EXPECT_EQ(lastError(), std::make_pair(-905, std::string("存储索引错误")));
    EXPECT_EQ(finished, 0xCC);
    EXPECT_EQ(NORIX_SDK_QueryCenterRecordLabelFindNext(q, page.get(), &endFlag), -905);
    EXPECT_EQ(endFlag, 0xCCCCCCCCu);
    EXPECT_EQ(0, std::memcmp(before.data(), page.get(), sizeof(*page))) << "the page is untouched";
    // The platform answers again: the query goes on where it was, with the same handle.
    kit.clearFaults();
    ASSERT_EQ(NORIX_SDK_QueryRecordFindNext(q, page.get(), &finished), 0) << lastError().second;
    // Two of three files were delivered before the refusals, so one is left. A count of 0 here
    // would mean that a refused call had used up a page.
    EXPECT_EQ(page->count, 1u);
    EXPECT_STREQ(page->files[0].fileName, "gate-0820.rec");
    EXPECT_EQ(finished, 1);
    const auto nexts = sent<P::NextQueryDvsRecordFileRequest>(*userManager, "nextQueryDvsRecordFile");
    // Four find-next calls were made and two of them refused, which leaves two in the log.
    ASSERT_EQ(nexts.size(), 2u) << "the refused requests are answered by the kit, not logged";
    EXPECT_EQ(nexts[1].queryhandle(), nexts[0].queryhandle());
    EXPECT_EQ(NORIX_SDK_QueryRecordClose(q), 0);
}

// The platform is told to send 60 files at once, while the SDK's page has room for 50. The rest of
// the reply is dropped without an error.
TEST_F(SdkQueries, AReplyOfMoreThanFiftyFilesFillsFifty) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    userManager->setRecordPageSize(60);
    uint32_t total = 0;
    const uint32_t q = openRecords(h, kCamera2, &total);
    EXPECT_EQ(total, 60u);
    auto page = dirtyPage();
    uint32_t endFlag = 0;
    ASSERT_EQ(NORIX_SDK_QueryCenterRecordLabelFindNext(q, page.get(), &endFlag), 0);
    EXPECT_EQ(page->count, 50u);
    EXPECT_STREQ(page->files[49].fileName, "park-49.rec");
    // The flag follows the platform's list, not the number copied: it says 100 although 10 of the
    // 60 files did not fit. The total from the open tells a caller about the difference.
    EXPECT_EQ(endFlag, 100u);
    // Opened through the record form and closed through the label form: both work on the same
    // handles.
    EXPECT_EQ(NORIX_SDK_QueryCenterRecordLabelClose(q), 0);
}

TEST_F(SdkQueries, ChecksAndClosedHandles) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    uint32_t q = 0, total = 0;
    auto page = dirtyPage();
    uint8_t finished = 7;
    // The calls run while the array is being filled, in row order, before the loop starts. The
    // loop can therefore compare return codes only; lastError would belong to the last row.
    struct Case {
        const char* what;
        int rc;
        int expected;
    } cases[] = {
        {"open: null condition", NORIX_SDK_QueryRecordOpen(h, &q, nullptr, &total), -204},
        {"open: null handle", NORIX_SDK_QueryCenterRecordLabelOpen(h, nullptr, kCamera, &total), -204},
        {"open: unknown user", NORIX_SDK_QueryRecordOpen(h + 1000, &q, kCamera, &total), -101},
        {"open: null total", NORIX_SDK_QueryRecordOpen(h, &q, kCamera, nullptr), -103},
        {"find-next: unknown query", NORIX_SDK_QueryRecordFindNext(123456, page.get(), &finished), -103},
        {"label find-next: unknown query", NORIX_SDK_QueryCenterRecordLabelFindNext(123456, page.get(), nullptr), -103},
        {"close: unknown query", NORIX_SDK_QueryRecordClose(123456), 0},
        {"log next: unknown query", NORIX_SDK_NextQueryDvsLog(123456, 10, "x", &finished), -101},
        {"log close: unknown query", NORIX_SDK_CloseQueryDvsLog(123456), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, c.expected) << c.what;
    }
    EXPECT_EQ(q, 0u);  // nothing written by a failed open
    // The fill is still there, so the failed find-next calls did not clear the page before
    // checking the handle.
    EXPECT_EQ(page->count, 0xCCCCCCCCu);
    EXPECT_TRUE(userManager->requestLog("").empty()) << "a failed check sent something";

    // A closed query: -103 for the record files, -101 for the log.
    q = openRecords(h, kCamera, &total);
    ASSERT_EQ(NORIX_SDK_QueryRecordClose(q), 0);
    EXPECT_EQ(NORIX_SDK_QueryRecordFindNext(q, page.get(), &finished), -103);
    EXPECT_EQ(finished, 7);  // a failed check writes nothing
    // Zeroed, so the filter count is 0 and the log is queried without filters.
    NORIX_SDK_DvsLogFilters filters{};
    uint32_t log = 0;
    ASSERT_EQ(NORIX_SDK_OpenQueryDvsLog(h, &log, 12, 1001, filters), 0) << lastError().second;
    ASSERT_EQ(NORIX_SDK_CloseQueryDvsLog(log), 0);
    EXPECT_EQ(NORIX_SDK_NextQueryDvsLog(log, 10, tempPath("log").c_str(), &finished), -101);
    EXPECT_EQ(lastError(), std::make_pair(-101, std::string("用户句柄无效")));
}

// The SDK's handle exists even when the platform refuses the create. The platform gave no handle
// of its own, so 0 is what the close later sends in its place.
TEST_F(SdkQueries, ARefusedCreateStillGivesAHandleWhoseCloseCarriesZero) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    kit.setRefuse("NORIX_UserManager", "createQueryDvsRecordFile", -905, "存储索引错误");
    // 77 is a marker: a refused create must leave the caller's total alone.
    uint32_t q = 0, total = 77;
    EXPECT_EQ(NORIX_SDK_QueryRecordOpen(h, &q, kCamera, &total), -905);
    EXPECT_EQ(lastError(), std::make_pair(-905, std::string("存储索引错误")));
    EXPECT_EQ(total, 77u);
    // Nonzero despite the error code, so a caller has something to close after a failed open as
    // well.
    ASSERT_NE(q, 0u);
    EXPECT_EQ(NORIX_SDK_QueryRecordClose(q), 0);
    ASSERT_TRUE(userManager->waitForRequests("closeQueryDvsRecordFile", 1));
    EXPECT_EQ(sent<P::CloseQueryDvsRecordFileRequest>(*userManager, "closeQueryDvsRecordFile")[0].queryhandle(), 0);
}

// Separates the two ways a query ends without its own close call: logout takes the queries of one
// user, cleanup those still open. Bob's query is the control that must outlive alice's logout.
TEST_F(SdkQueries, LogoutClosesTheUsersQueriesAndCleanupEndsEveryQuery) {
    const uint32_t alice = login();
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(alice, 0u);
    ASSERT_NE(bob, 0u);
    uint32_t total = 0;
    const uint32_t a1 = openRecords(alice, kCamera, &total);
    const uint32_t a2 = openRecords(alice, kCamera2, &total);
    const uint32_t b1 = openRecords(bob, kCamera, &total);
    ASSERT_EQ(NORIX_SDK_Logout(alice), 0);
    ASSERT_TRUE(userManager->waitForRequests("closeQueryDvsRecordFile", 2));
    auto page = dirtyPage();
    uint8_t finished = 0;
    EXPECT_EQ(NORIX_SDK_QueryRecordFindNext(a1, page.get(), &finished), -103);
    EXPECT_EQ(NORIX_SDK_QueryRecordFindNext(a2, page.get(), &finished), -103);
    EXPECT_EQ(NORIX_SDK_QueryRecordFindNext(b1, page.get(), &finished), 0) << lastError().second;
    // Still two after bob's page has come, so the logout closed a1 and a2 and left b1 open.
    EXPECT_EQ(userManager->requestLog("closeQueryDvsRecordFile").size(), 2u);

    // Cleanup: bob's record query and his log query send their closes; afterwards both
    // handles are unknown, also once the SDK is up again.
    NORIX_SDK_DvsLogFilters filters{};
    uint32_t log = 0;
    ASSERT_EQ(NORIX_SDK_OpenQueryDvsLog(bob, &log, 12, 1001, filters), 0);
    // The record closes then number three, alice's two and bob's one; his log query adds the one
    // log close.
    ASSERT_EQ(NORIX_SDK_Cleanup(), 0);
    ASSERT_TRUE(userManager->waitForRequests("closeQueryDvsRecordFile", 3));
    ASSERT_TRUE(userManager->waitForRequests("closeQueryDvsLog", 1));
    ASSERT_EQ(NORIX_SDK_Init(), 0);
    // With the SDK up again the answer is the unknown-handle code, not -204: old handles do not
    // come back to life after a new Init.
    EXPECT_EQ(NORIX_SDK_QueryRecordFindNext(b1, page.get(), &finished), -103);
    EXPECT_EQ(NORIX_SDK_NextQueryDvsLog(log, 10, tempPath("log").c_str(), &finished), -101);
}

TEST_F(SdkQueries, LogPagesAreWrittenWholeToFreshFiles) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    NORIX_SDK_DvsLogFilters filters;
    // Zeroing gives the short texts copied in below their ends and leaves the other filters empty.
    std::memset(&filters, 0, sizeof(filters));
    // Only the first two filters count. The third is given a name all the same, to show that
    // entries past the count are not sent.
    filters.count = 2;
    std::strcpy(filters.filters[0].name, "type");
    std::strcpy(filters.filters[0].key, "alarm");
    // A name that fills its field without a NUL is read to the field's end, not beyond.
    std::memset(filters.filters[1].name, 'n', sizeof(filters.filters[1].name));
    std::strcpy(filters.filters[1].key, "k2");
    std::strcpy(filters.filters[2].name, "unused");
    uint32_t q = 0;
    ASSERT_EQ(NORIX_SDK_OpenQueryDvsLog(h, &q, 12, 1001, filters), 0) << lastError().second;
    const auto creates = sent<P::CreateQueryDvsLogRequest>(*userManager, "createQueryDvsLog");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].zrqid(), 12u);
    EXPECT_EQ(creates[0].dvsid(), 1001u);
    ASSERT_EQ(creates[0].querylogfilters_size(), 2);
    EXPECT_EQ(creates[0].querylogfilters(0).name(), "type");
    EXPECT_EQ(creates[0].querylogfilters(0).key(), "alarm");
    // The name field is 64 bytes wide. A longer string here would mean that the SDK had read past
    // it in search of a NUL.
    EXPECT_EQ(creates[0].querylogfilters(1).name(), std::string(64, 'n'));

    const std::string path = tempPath("page.log");
    {
        // The inner block closes the stream, so the old content is on disk before the SDK opens
        // the same path.
        std::ofstream old(path, std::ios::binary);
        old << std::string(4096, 'z');  // longer than any page: must not survive
    }
    uint8_t end = 0xCC;
    ASSERT_EQ(NORIX_SDK_NextQueryDvsLog(q, 2, path.c_str(), &end), 0) << lastError().second;
    // The entries stand one after the other just as the platform holds them, with no header or
    // separator added.
    EXPECT_EQ(readFile(path), "<Log n=\"1\"/>\n<Log n=\"2\"/>\n");
    EXPECT_EQ(end, 0);
    ASSERT_EQ(NORIX_SDK_NextQueryDvsLog(q, 2, path.c_str(), &end), 0);
    // Three entries at two a page leave one. Its text alone is in the file, so a page replaces the
    // one before rather than being appended; the non-ASCII bytes come through unchanged.
    EXPECT_EQ(readFile(path), "<Log n=\"3\">登录</Log>\n");
    EXPECT_EQ(end, 1);
    const auto nexts = sent<P::NextQueryDvsLogRequest>(*userManager, "nextQueryDvsLog");
    ASSERT_EQ(nexts.size(), 2u);
    EXPECT_EQ(nexts[0].querylogcount(), 2u);
    EXPECT_NE(nexts[0].queryhandle(), 0u);

    // Bad arguments: -103 before anything is sent; an unopenable file: -302, flag untouched.
    end = 0xAB;
    EXPECT_EQ(NORIX_SDK_NextQueryDvsLog(q, 2, "", &end), -103);
    EXPECT_EQ(NORIX_SDK_NextQueryDvsLog(q, 2, nullptr, &end), -103);
    EXPECT_EQ(NORIX_SDK_NextQueryDvsLog(q, 2, path.c_str(), nullptr), -103);
    EXPECT_EQ(userManager->requestLog("nextQueryDvsLog").size(), 2u);
    // Opening a file does not create missing folders, so this path passes the argument check and
    // fails only at the open.
    EXPECT_EQ(NORIX_SDK_NextQueryDvsLog(q, 2, (dir + "/no/such/folder/x.log").c_str(), &end), -302);
    EXPECT_EQ(lastError(), std::make_pair(-302, std::string("文件异常")));
    EXPECT_EQ(end, 0xAB);

    ASSERT_EQ(NORIX_SDK_CloseQueryDvsLog(q), 0);
    const auto closes = sent<P::CloseQueryDvsLogRequest>(*userManager, "closeQueryDvsLog");
    ASSERT_EQ(closes.size(), 1u);  // waited for: already there
    EXPECT_EQ(closes[0].queryhandle(), nexts[0].queryhandle());
}

TEST_F(SdkQueries, LogFilterCountsOutsideZeroToEightAreRefused) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    NORIX_SDK_DvsLogFilters filters{};
    uint32_t q = 0;
    // One above the limit, one below zero and one far outside the array: the count must be checked
    // before it is used to walk the filters.
    for (int32_t count : {9, -1, 1000000}) {
        filters.count = count;
        EXPECT_EQ(NORIX_SDK_OpenQueryDvsLog(h, &q, 12, 1001, filters), -103) << count;
    }
    // A valid count, so the -103 that follows can come only from the null handle.
    filters.count = 0;
    EXPECT_EQ(NORIX_SDK_OpenQueryDvsLog(h, nullptr, 12, 1001, filters), -103);
    EXPECT_EQ(q, 0u);
    EXPECT_TRUE(userManager->requestLog("createQueryDvsLog").empty());
    filters.count = 8;
    ASSERT_EQ(NORIX_SDK_OpenQueryDvsLog(h, &q, 12, 1001, filters), 0);
    // Filters with empty texts are sent too: the count decides how many go out, not their content.
    EXPECT_EQ(sent<P::CreateQueryDvsLogRequest>(*userManager, "createQueryDvsLog")[0].querylogfilters_size(), 8);
    // A refused create (unknown DVS): a handle, the platform's code; the close carries 0.
    uint32_t refused = 0;
    EXPECT_EQ(NORIX_SDK_OpenQueryDvsLog(h, &refused, 12, 4242, filters), -208);
    ASSERT_NE(refused, 0u);
    EXPECT_EQ(NORIX_SDK_CloseQueryDvsLog(refused), 0);
    // back() is the close of the refused query because q is still open at this point; closing q
    // first would put another request last.
    EXPECT_EQ(sent<P::CloseQueryDvsLogRequest>(*userManager, "closeQueryDvsLog").back().queryhandle(), 0u);
    EXPECT_EQ(NORIX_SDK_CloseQueryDvsLog(q), 0);
}

// Uses no fixture, since the SDK must be down for these codes. It pins which check comes first
// when both the arguments and the state are wrong, and that order differs between functions.
TEST(SdkQueriesUninitialised, ChecksBeforeInit) {
    NORIX_SDK_DvsLogFilters filters{};
    uint32_t q = 0, total = 0;
    uint8_t end = 0;
    EXPECT_EQ(NORIX_SDK_OpenQueryDvsLog(1, nullptr, 12, 1001, filters), -103);
    EXPECT_EQ(NORIX_SDK_OpenQueryDvsLog(1, &q, 12, 1001, filters), -204);
    EXPECT_EQ(NORIX_SDK_NextQueryDvsLog(1, 1, "x", &end), -204);
    EXPECT_EQ(NORIX_SDK_CloseQueryDvsLog(1), -204);
    EXPECT_EQ(NORIX_SDK_QueryRecordOpen(1, &q, "x", &total), -204);
    // The null page is not reported here: this function looks at the SDK's state first, while the
    // null handle given to the log open above yields -103.
    EXPECT_EQ(NORIX_SDK_QueryRecordFindNext(1, nullptr, &end), -204);
    EXPECT_EQ(NORIX_SDK_QueryRecordClose(1), -204);
    EXPECT_EQ(NORIX_SDK_StartKelRecord(1, nullptr), -103);
    EXPECT_EQ(NORIX_SDK_StartKelRecord(1, kCamera), -204);
    EXPECT_EQ(NORIX_SDK_GetCenterStorageRecordStatus(1, 0, nullptr), -103);
    // The error text is available without Init and belongs to the last call, not to the -204
    // results before it.
    EXPECT_EQ(lastError(), std::make_pair(-103, std::string("参数错误")));
}

}  // namespace
