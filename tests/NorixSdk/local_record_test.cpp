// Local recording of a live view against what the application saw: the file holds, record for
// record, the stream header and then the records the raw-data callback got between the start
// and the stop; a write that fails (a full disk) is reported by the stop.

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "MediaHarness.h"
#include "Stages/ZRMDFileSource.h"

namespace {

using namespace sdktest;
namespace fs = std::filesystem;

// The records of a stream of whole records, as byte strings.
std::vector<std::string> splitRecords(const std::string& bytes) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 24 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 20, 4);  // little-endian, as the host
        if (size < 24 || at + size > bytes.size()) break;
        out.push_back(bytes.substr(at, size));
        at += size;
    }
    return out;
}

std::vector<std::string> fileRecords(const std::string& path) {
    std::vector<std::string> out;
    Ostrel::Stages::ZRMDReader reader;
    if (reader.open(path) != 0) return out;
    std::vector<char> record;
    while (reader.next(record) == 1) out.emplace_back(record.begin(), record.end());
    return out;
}

TEST_F(SdkMedia, ALocalRecordingHoldsWhatTheApplicationSawBetweenStartAndStop) {
    const uint32_t user = login();
    Recorder rec;
    rec.keepRaw = true;
    const uint32_t h = startLive(user, rec);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 5; }));
    const std::string path = tempPath("live.zrmd");
    // How many records the application had seen just before and just after the start and the
    // stop: a record on its way meanwhile may or may not be in the file.
    size_t startedFrom = 0, startedTo = 0, stoppedFrom = 0, stoppedTo = 0;
    auto seenNow = [&](size_t& n) { rec.waitFor([&](Recorder& r) { n = r.rawTypes.size(); return true; }); };
    seenNow(startedFrom);
    ASSERT_EQ(0, NORIX_SDK_StartLocalRecord(h, path.c_str()));
    seenNow(startedTo);
    ASSERT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= startedTo + 60; }));
    seenNow(stoppedFrom);
    ASSERT_EQ(0, NORIX_SDK_StopLocalRecord(h));
    seenNow(stoppedTo);
    stop(h, rec);

    const std::vector<std::string> seen = splitRecords(rec.rawJoined);
    ASSERT_EQ(rec.rawTypes.size(), seen.size());
    const std::vector<std::string> kept = fileRecords(path);
    ASSERT_GE(kept.size(), 60u);
    // The stream header the view began with, then a run of the records seen, unchanged, from
    // the start to the stop.
    ASSERT_EQ(3, seen[0][3]);
    EXPECT_EQ(seen[0], kept[0]);
    size_t first = 0;
    while (first < seen.size() && seen[first] != kept[1]) ++first;
    ASSERT_LT(first, seen.size()) << "the file's first record was never seen";
    // The first record kept is one the application saw after the start began (or the one whose
    // callback ran just before it).
    EXPECT_GE(first + 1, startedFrom);
    EXPECT_LE(first, startedTo);
    for (size_t i = 1; i < kept.size(); ++i) {
        ASSERT_LT(first + i - 1, seen.size());
        ASSERT_EQ(seen[first + i - 1], kept[i]) << "record " << i;
    }
    const size_t end = first + kept.size() - 1;  // one past the last record kept, in `seen`
    EXPECT_GE(end + 1, stoppedFrom);
    EXPECT_LE(end, stoppedTo);
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkMedia, StoppingALocalRecordingWhoseWriteFailedReportsIt) {
    const uint32_t user = login();
    Recorder rec;
    const uint32_t h = startLive(user, rec);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 5; }));
    const std::string path = tempPath("full.zrmd");
    size_t mark = 0;
    {
        FileSizeLimit limit(20 * 1024);
        ASSERT_TRUE(limit.set());
        ASSERT_EQ(0, NORIX_SDK_StartLocalRecord(h, path.c_str()));
        rec.waitFor([&](Recorder& r) { mark = r.rawBytes; return true; });
        // Well past the limit, the view going on meanwhile.
        ASSERT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawBytes >= mark + 60 * 1024; }, 30000));
    }
    EXPECT_EQ(-302, NORIX_SDK_StopLocalRecord(h));
    EXPECT_EQ(-302, lastError().first);
    EXPECT_NE(std::string::npos, lastError().second.find(path)) << lastError().second;
    // The stop closed it: a second stop has nothing to report, the view still runs.
    EXPECT_EQ(0, NORIX_SDK_StopLocalRecord(h));
    mark = rec.rawCount();
    EXPECT_TRUE(rec.waitFor([&](Recorder& r) { return r.rawTypes.size() >= mark + 5; }));
    stop(h, rec);
    // What is on disk is whole records up to the limit.
    EXPECT_LE(fs::file_size(path), 20u * 1024);
    const std::vector<std::string> kept = fileRecords(path);
    ASSERT_FALSE(kept.empty());
    uint64_t total = Ostrel::Stages::ZRMDReader::kDataHeaderSize;
    for (const std::string& r : kept) total += r.size();
    EXPECT_EQ(fs::file_size(path), total);
    EXPECT_EQ(0, rec.late());
}

}  // namespace
