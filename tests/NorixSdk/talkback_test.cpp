// Talkback and broadcast end to end: a raw file (or ALSA's null device) as the microphone, the
// testbed's DVSs with their talkback formats, and the testbed media server receiving the audio
// records; the order of the exports' checks; stops, states and logout.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Audio/AudioSource.h"
#include "AudioCapture.h"
#include "HookHarness.h"
#include "MediaHarness.h"
#include "ViewerKit/ViewerKit.h"

namespace {

using namespace sdktest;
namespace fs = std::filesystem;

// Cameras whose URL names the centre (12) as its host: the DVS's information is asked there.
const char* kALawCamera = "VDR://12/dvsid=1001/camera=3";       // A-law, 16 bits
const char* kALawRateCamera = "VDR://12/dvsid=1003/camera=1";   // A-law, "bits" given as a bit rate
const char* kMuLawCamera = "VDR://12/dvsid=1004/camera=1";      // mu-law only
const char* kPcm8Camera = "VDR://12/dvsid=1005/camera=1";       // PCM, 8 bits
const char* kPcmFirstCamera = "VDR://12/dvsid=1006/camera=1";   // mu-law listed first, PCM too

// A file of samples as the microphone (NORIX_AUDIO_SOURCE), removed afterwards.
class Microphone {
public:
    // `blocks` whole 80 ms blocks of 8000 Hz mono, plus a partial one that is never sent.
    explicit Microphone(const std::string& path, int blocks) : m_path(path) {
        // 640 samples are 80 ms at 8000 Hz, so 75 blocks give 48000 samples, which is 6 s of
        // sound; the 200 extra samples bring the file to 48200.
        m_samples.resize(size_t(blocks) * 640 + 200);
        // The multiplier is odd, so no value repeats within 65536 samples, and a lost, doubled or
        // shifted block shows up in the comparison. The subtraction is unsigned and wraps for
        // small values; the cast brings it back into range: i = 0 gives 13 - 32768 = -32755, i = 1
        // gives 7932 - 32768 = -24836.
        for (size_t i = 0; i < m_samples.size(); ++i) m_samples[i] = int16_t((i * 7919 + 13) % 65536 - 32768);
        std::ofstream out(path, std::ios::binary);
        // Two bytes per sample, in the byte order of the machine. The stream is local, so the file
        // is flushed and closed when the constructor returns, before a test starts a talkback that
        // reads it.
        out.write(reinterpret_cast<const char*>(m_samples.data()), std::streamsize(m_samples.size() * 2));
        setenv("NORIX_AUDIO_SOURCE", ("file:" + path).c_str(), 1);
        // The expected bytes are computed from the whole blocks alone; the 200 samples at the end
        // stay out of every comparison.
        m_whole = size_t(blocks) * 640;
    }
    // Runs on an early return from a failed ASSERT as well, so neither the variable nor the file
    // leaks into the next test.
    ~Microphone() {
        unsetenv("NORIX_AUDIO_SOURCE");
        fs::remove(m_path);
    }
    // What a DVS of each codec should receive, in full.
    std::string aLaw() const { return encoded(&Ostrel::NorixSdk::encodeALaw); }
    std::string muLaw() const { return encoded(&Ostrel::NorixSdk::encodeMuLaw); }
    std::string pcm16() const { return std::string(reinterpret_cast<const char*>(m_samples.data()), m_whole * 2); }
    // Unsigned 8-bit samples: the low byte is dropped without rounding and the rest is moved up by
    // 128. For example -32755 >> 8 is -128 and becomes 0, and -24836 >> 8 is -98 and becomes 30.
    std::string pcm8() const {
        std::string s(m_whole, '\0');
        for (size_t i = 0; i < m_whole; ++i) s[i] = char((m_samples[i] >> 8) + 128);
        return s;
    }

private:
    // G.711 gives one byte per sample, so the output is as long as the number of samples, not of
    // bytes. Both laws go through here, told apart by the encoder passed in.
    std::string encoded(int (*encode)(uint8_t*, const int16_t*, int)) const {
        std::string s(m_whole, '\0');
        encode(reinterpret_cast<uint8_t*>(&s[0]), m_samples.data(), int(m_whole));
        return s;
    }
    std::string m_path;
    std::vector<int16_t> m_samples;
    size_t m_whole = 0;
};

// What a DVS received on its talkback link.
struct Received {
    // codecs and sizes run in parallel: index i in both is the same record. bytes joins the
    // payloads of those records in the order they were received.
    std::vector<uint8_t> codecs;
    std::vector<size_t> sizes;
    std::string bytes;
};

// The received bytes are whole blocks of `expected` in order, without gaps, up to its end (the
// first blocks may have gone while the link came up). At least `minBlocks` blocks arrived.
bool isTailOf(const std::string& got, const std::string& expected, size_t block, size_t minBlocks = 3) {
    // The upper bound also keeps the unsigned subtraction below from wrapping.
    if (got.size() < minBlocks * block || got.size() > expected.size()) return false;
    // With 48000 bytes expected and 46720 received, the offset is 1280: two blocks of 640 were
    // missed at the start, which is accepted. With 47000 received the offset is 1000, no multiple
    // of 640, and the answer is false. While the sound is still arriving, the bytes so far do not
    // match the end of the file, so polling this function amounts to waiting for the last block.
    const size_t offset = expected.size() - got.size();
    return offset % block == 0 && expected.compare(offset, got.size(), got) == 0;
}

// The fixture ties a camera URL to the audio its DVS got. sessionOf finds the running stream of
// the URL at the user manager, received gathers the media server's records of that session, and
// expectTail polls both until the end of the microphone's file has arrived.
class SdkTalkback : public SdkMedia {
protected:
    void SetUp() override {
        // Set before the base fixture starts and cleared after it has been torn down, so the
        // setting covers everything that runs in between.
        setenv("NORIX_AUDIO_SINK", "null", 1);  // the DVS's sound is played nowhere
        SdkMedia::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the next line would go on with a user manager that may not have been created.
        if (HasFatalFailure()) return;
        // The DVSs talk back with G.711 audio only.
        userManager->setPlan("startTalkbackStream", g711TalkbackPlan());
    }
    void TearDown() override {
        SdkMedia::TearDown();
        unsetenv("NORIX_AUDIO_SINK");
    }

    // Gives DVS 1001 its talkback format and a third camera, then adds one DVS for each further
    // format case. The URLs built here have to stay equal to the constants at the top, as the
    // tests look streams up by the exact string.
    void extendWorld(testbed::World& w) override {
        typedef testbed::World::Dvs::TalkbackFormat F;
        // Taken by reference, because the entry in the world itself has to change.
        for (testbed::World::Dvs& d : w.dvss)
            if (d.id == 1001) d.talkbackFormats = {F{2, 1, 8000, 16}};
        testbed::World::Camera third;
        third.id = 3;
        third.dvs = 1001;
        third.name = "Gate 3";
        third.url = kALawCamera;
        w.cameras.push_back(third);
        auto addDvs = [&](uint32_t id, std::vector<F> formats) {
            testbed::World::Dvs d;
            d.id = id;
            d.name = "Talk " + std::to_string(id);
            d.organization = "hq";
            d.address = "127.0.0.1";
            d.talkbackFormats = formats;
            w.dvss.push_back(d);
            testbed::World::Camera c;
            c.id = id;
            c.dvs = id;
            c.name = d.name;
            c.url = "VDR://12/dvsid=" + std::to_string(id) + "/camera=1";
            w.cameras.push_back(c);
        };
        // 64000 is 8000 samples a second times 8 bits of A-law. The tests expect the same A-law
        // records from this DVS as from 1001, which gives 16 here.
        addDvs(1003, {F{2, 1, 8000, 64000}});
        // The first entry is passed over: the tests expect mu-law records from this DVS although
        // mu-law comes second in its list.
        addDvs(1004, {F{0, 1, 8000, 16}, F{3, 1, 8000, 16}});
        addDvs(1005, {F{1, 1, 8000, 8}});
        // PCM is expected in spite of coming second, and in 16-bit samples: the 64000 in its entry
        // must not be taken for a sample size.
        addDvs(1006, {F{3, 1, 8000, 16}, F{1, 1, 8000, 64000}});
    }

    // Stopped streams are passed over, so a test that starts the same URL several times gets the
    // session of the current run. The result is empty before the start and after the stop, hence
    // the received audio has to be checked while the talkback still runs.
    std::string sessionOf(const std::string& url) {
        for (const auto& s : userManager->streams())
            if (s.method == "startTalkbackStream" && s.url == url && !s.stopped) return s.sessionId;
        return "";
    }

    Received received(const std::string& url) {
        Received r;
        const std::string session = sessionOf(url);
        for (const testbed::LinkReport& l : media.links()) {
            // With no running stream nothing may match; otherwise a link whose session id is empty
            // too would be counted as this URL's.
            if (session.empty() || l.sessionId != session) continue;
            for (const testbed::ReceivedRecord& rec : l.received) {
                // Other frame types are left out, as their payload would break up the byte
                // sequence that is compared.
                if (rec.frameType != 32) continue;
                r.codecs.push_back(rec.codecId);
                r.sizes.push_back(rec.payload.size());
                r.bytes += rec.payload;
            }
        }
        return r;
    }

    // Waits until the DVS of `url` received the whole tail of `expected`; checks each record.
    void expectTail(const std::string& url, const std::string& expected, uint8_t codec, size_t block) {
        SCOPED_TRACE(url);
        // The received bytes are gathered anew at each poll. The limit of 30 s is wide against the
        // 6 s of sound in a 75-block file.
        const bool complete =
            waitUntil([&] { return isTailOf(received(url).bytes, expected, block); }, 30000);
        // Collected once more after the wait, so the message and the checks of the single records
        // describe the same snapshot, even when the wait ran out.
        const Received r = received(url);
        EXPECT_TRUE(complete) << r.bytes.size() << " bytes of " << expected.size() << " received";
        // This ASSERT leaves only this helper; the calling test goes on.
        ASSERT_FALSE(r.codecs.empty());
        for (size_t i = 0; i < r.codecs.size(); ++i) {
            EXPECT_EQ(codec, r.codecs[i]) << "record " << i;
            // A record may carry several blocks, but no part of one.
            EXPECT_EQ(0u, r.sizes[i] % block) << "record " << i << " of " << r.sizes[i] << " bytes";
        }
    }

    // Folds result and state into one number, so a test can compare with 3 or with -202 directly.
    // The error codes are negative, and -1 would mean that the call succeeded without writing a
    // state.
    int talkbackState(uint32_t h) {
        int state = -1;
        const int rc = NORIX_SDK_GetTalkbackState(h, &state);
        return rc == 0 ? state : rc;
    }

    // The list belongs to the fixture and lives until the next call of urlList, which frees it; do
    // not keep the pointer across calls. The caller must not pass more URLs than the structure has
    // fields.
    NORIX_SDK_BroadcastUrlList* urlList(const std::vector<std::string>& urls) {
        m_list.reset(new NORIX_SDK_BroadcastUrlList);
        std::memset(m_list.get(), 0, sizeof *m_list);
        m_list->count = int32_t(urls.size());
        // At most 255 characters are copied into a zeroed field, so the last byte stays NUL and
        // the URL is terminated.
        for (size_t i = 0; i < urls.size(); ++i) std::strncpy(m_list->urls[i], urls[i].c_str(), 255);
        return m_list.get();
    }

    std::unique_ptr<NORIX_SDK_BroadcastUrlList> m_list;
};

// ---- Talkback ------------------------------------------------------------------------------------

TEST_F(SdkTalkback, MuLawDvsGetsTheFileAsMuLawAndStopsTwice) {
    Microphone mic(tempPath("mic.raw"), 75);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    Recorder rec;
    uint32_t h = 0;
    // rec is handed over as the callbacks' user pointer, so it has to outlive the talkback.
    ASSERT_EQ(0, NORIX_SDK_StartTalkBack(user, &h, kMuLawCamera, nullptr, &Recorder::onRaw, &Recorder::onStatus, &rec))
        << lastError().second;
    rec.setHandle(h);
    EXPECT_EQ(1, Ostrel::Audio::openCaptureSources());
    // The records carry codec 33 for mu-law, and a block is 640 samples of one byte each.
    expectTail(kMuLawCamera, mic.muLaw(), 33, 640);
    EXPECT_TRUE(waitUntil([&] { return talkbackState(h) == 3; })) << talkbackState(h);
    // The DVS's own sound reaches the raw-data callback under the talkback handle.
    EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }));
    EXPECT_EQ(0, rec.late());

    EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
    // Marked only once the stop has returned, because a callback may still run legitimately until
    // then; one that comes afterwards counts as late.
    rec.stopped();
    // Stopping a handle that is already over succeeds; it is not reported as -202 the way the
    // state queries do.
    EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
    EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
    // An arbitrary value that shows whether the failing query leaves its output alone.
    int state = 12345;
    EXPECT_EQ(-202, NORIX_SDK_GetTalkbackState(h, &state));
    EXPECT_EQ(-202, lastError().first);
    EXPECT_EQ(12345, state);
    NORIX_SDK_BroadcastTalkbackState bs;
    EXPECT_EQ(-202, NORIX_SDK_GetBroadcastTalkbackState(h, &bs));
    // The platform's record of the stop is polled rather than read once, so the test does not
    // depend on when the request gets there.
    EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& s) {
        return !s.empty() && s.back().stopped && s.back().stopMethod == "stopTalkbackStream";
    }));
    EXPECT_EQ(0, rec.late());
}

TEST_F(SdkTalkback, ATalkbackMayBeStoppedFromItsOwnCallbacks) {
    Microphone mic(tempPath("mic.raw"), 75);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    for (const bool fromRaw : {true, false}) {
        SCOPED_TRACE(fromRaw ? "raw-data callback" : "status callback on state 3");
        Recorder rec;
        std::atomic<bool> returned{false};
        std::atomic<int> rc{-1};
        // Stops with the handle given to the callback, not with h: the callback can run before the
        // start has returned and written h.
        auto stopHere = [&](uint32_t handle) {
            // Later callbacks find the flag set and do not stop again, so rc keeps the result of
            // the first stop.
            if (returned.load()) return;
            rc = NORIX_SDK_StopTalkBack(handle);
            returned = true;
        };
        if (fromRaw)
            rec.onRawRecord = [&](uint32_t handle, size_t n) {
                if (n == 3) stopHere(handle);
            };
        else
            rec.onState = [&](uint32_t handle, int state) {
                if (state == 3) stopHere(handle);
            };
        uint32_t h = 0;
        ASSERT_EQ(0, NORIX_SDK_StartTalkBack(user, &h, kMuLawCamera, nullptr, &Recorder::onRaw, &Recorder::onStatus,
                                             &rec))
            << lastError().second;
        rec.setHandle(h);
        // A stop that waits for its own callback would hang forever. Leaving the test normally
        // would run into the same hang during cleanup, so the process ends here: _Exit runs no
        // destructors and need not flush streams, hence the explicit fflush.
        if (!waitUntil([&] { return returned.load(); }, 20000)) {
            std::fprintf(stderr, "FAILED: a stop of a talkback from its own callback did not return\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
        EXPECT_EQ(0, rc.load());
        // A stop from outside returns once no callback of it runs.
        EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
        rec.stopped();
        EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
        int state = 0;
        EXPECT_EQ(-202, NORIX_SDK_GetTalkbackState(h, &state));
        // Every link closed: nothing can bring a late callback any more.
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
        EXPECT_EQ(0, rec.late());
    }
}

TEST_F(SdkTalkback, ATalkbackStoppedWhileItsStartIsHeldIsStopped) {
    // The start is held after its stream started until the stops below found the handle: from
    // its state-3 callback, from another thread, or both at once. The start returns 0 and the
    // talkback is over: no state, no link, no microphone, no callback.
    struct Row {
        const char* name;
        bool fromCallback;
        bool fromThread;
    };
    const Row rows[] = {
        {"from its state-3 callback", true, false},
        {"from another thread", false, true},
        {"from its state-3 callback and another thread at once", true, true},
    };
    Microphone mic(tempPath("mic.raw"), 75);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec;
        // These are written by the callbacks, the hooks and the stopping thread and read by the
        // test's thread, so they are atomic.
        std::atomic<bool> callbackStopped{false}, threadStopped{false}, foundStarting{false};
        std::atomic<int> callbackRc{-1}, threadRc{-1};
        std::atomic<long long> callbackUs{-1};
        std::thread stopper;
        auto stopFromThread = [&](uint32_t handle) {
            // The handle is captured by value, since the parameter is gone once stopFromThread
            // returns, while the thread may not have run yet. Everything else is captured by
            // reference and lives until the thread is joined below.
            stopper = std::thread([&, handle] {
                threadRc = NORIX_SDK_StopTalkBack(handle);
                threadStopped = true;
            });
        };
        rec.onState = [&](uint32_t handle, int state) {
            // In the row that stops from the other thread alone, the callback does nothing. The
            // last condition keeps a second state 3 from stopping again, or from assigning to a
            // thread that is still joinable, which would end the process.
            if (!row.fromCallback || state != 3 || callbackStopped.load()) return;
            // Both at once: the other thread is sent off as the callback stops.
            if (row.fromThread) stopFromThread(handle);
            const auto t0 = std::chrono::steady_clock::now();
            callbackRc = NORIX_SDK_StopTalkBack(handle);
            callbackUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                             .count();
            callbackStopped = true;
        };
        // Both hooks are declared after the recorder and the flags they use, so they are destroyed
        // first and cannot run on dead objects.
        const sdktest::ScopedHook<Ostrel::NorixSdk::SdkTestHooks::StopWhileStarting> found(
            [&](uint32_t, uint64_t) { foundStarting = true; });
        // Runs inside the start and holds it by waiting. The first row waits for the callback's
        // stop; the second sends off the thread here and waits for it; the third needs both, its
        // thread having been sent off by the callback. For the thread it is enough that a stop met
        // the starting handle: its call need not have returned. After 10 s the start goes on
        // regardless, and the checks below show what was missing.
        const sdktest::ScopedHook<Ostrel::NorixSdk::SdkTestHooks::HandleStarted> held([&](uint32_t handle, uint64_t) {
            if (row.fromThread && !row.fromCallback) stopFromThread(handle);
            waitUntil([&] {
                return (!row.fromCallback || callbackStopped.load()) &&
                       (!row.fromThread || foundStarting.load() || threadStopped.load());
            }, 10000);
        });
        uint32_t h = 0;
        const auto t0 = std::chrono::steady_clock::now();
        // EXPECT rather than ASSERT: returning here would destroy stopper while it may be
        // joinable, and that terminates the process.
        EXPECT_EQ(0, NORIX_SDK_StartTalkBack(user, &h, kMuLawCamera, nullptr, &Recorder::onRaw, &Recorder::onStatus,
                                             &rec))
            << lastError().second;
        const long long startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - t0).count();
        // In the first row no thread was created. In the others the wait comes before the join,
        // because join has no time limit and would hang with a stop that hangs.
        if (stopper.joinable()) {
            if (!waitUntil([&] { return threadStopped.load(); }, 20000)) {
                std::fprintf(stderr, "FAILED: a stop of a talkback during its start did not return\n");
                std::fflush(stderr);
                std::_Exit(1);
            }
            stopper.join();
            EXPECT_EQ(0, threadRc.load());
        }
        rec.stopped();
        if (row.fromCallback) {
            EXPECT_TRUE(callbackStopped.load());
            EXPECT_EQ(0, callbackRc.load());
        }
        EXPECT_EQ(-202, talkbackState(h));
        // Kept in a variable because the summary printed at the end reports it too.
        const bool closed = waitUntil([&] { return media.openLinks() == 0; });
        EXPECT_TRUE(closed) << media.openLinks() << " links open: the device still receives audio";
        EXPECT_TRUE(userManager->waitForStreams([](const std::vector<testbed::UserManager::Stream>& s) {
            return !s.empty() && s.back().stopped;
        }));
        EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
        EXPECT_EQ(0, rec.late());
        std::cout << "talkback stopped while its start was held [" << row.name << "]: start " << startMs
                  << " ms, stop from the callback " << callbackUs.load() << " us, " << rec.rawCount()
                  << " raw records in all, links " << (closed ? "closed" : "open") << std::endl;
    }
}

TEST_F(SdkTalkback, AStopFromOutsideWaitsForTheCallbackThatStoppedTheTalkback) {
    // The callback stops its talkback, then takes 500 ms more; a stop from outside meanwhile
    // returns only after that callback returned.
    Microphone mic(tempPath("mic.raw"), 75);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    for (const bool fromRaw : {true, false}) {
        SCOPED_TRACE(fromRaw ? "raw-data callback" : "status callback on state 3");
        Recorder rec;
        std::atomic<bool> called{false}, stoppedInside{false}, callbackReturned{false};
        auto stopAndLinger = [&](uint32_t handle) {
            // The exchange lets exactly one callback in. The others return at once, so there is
            // one stop and one pause of 500 ms in each run.
            if (called.exchange(true)) return;
            EXPECT_EQ(0, NORIX_SDK_StopTalkBack(handle));
            stoppedInside = true;
            // An application that goes on with its work after the stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            callbackReturned = true;
        };
        if (fromRaw)
            rec.onRawRecord = [&](uint32_t handle, size_t n) {
                if (n >= 3) stopAndLinger(handle);
            };
        else
            rec.onState = [&](uint32_t handle, int state) {
                if (state == 3) stopAndLinger(handle);
            };
        uint32_t h = 0;
        ASSERT_EQ(0, NORIX_SDK_StartTalkBack(user, &h, kMuLawCamera, nullptr, &Recorder::onRaw, &Recorder::onStatus,
                                             &rec))
            << lastError().second;
        rec.setHandle(h);
        // The outside stop must begin after the inside one has returned and while the callback is
        // still sleeping; only then is there something to wait for.
        ASSERT_TRUE(waitUntil([&] { return stoppedInside.load(); }, 20000));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0).count();
        // Read directly after the stop, before any other check. Time spent in between could let
        // the callback finish and hide a stop that returned too early.
        const bool waited = callbackReturned.load();
        rec.stopped();
        EXPECT_TRUE(waited) << "the stop returned while the callback that stopped the talkback still ran";
        EXPECT_EQ(-202, talkbackState(h));
        EXPECT_TRUE(waitUntil([&] { return media.openLinks() == 0; }));
        EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
        EXPECT_EQ(0, rec.late());
        // The callback must have returned before a late one could be counted.
        EXPECT_TRUE(waitUntil([&] { return callbackReturned.load(); }));
        std::cout << "outside stop of a talkback whose callback stopped it [" << (fromRaw ? "raw" : "state 3")
                  << "]: " << ms << " ms, " << (waited ? "after" : "before") << " the callback returned" << std::endl;
    }
}

// The player channels in use: the lowest free one, asked for and given back.
int playerChannelsInUse() {
    // Works as a count as long as channels are taken from 0 upwards without gaps: 0 means none is
    // in use, 1 that channel 0 is taken. The channel is given back at once, or the probe itself
    // would raise the next result. A negative result holds no channel and is returned as it is.
    const int free = ZR_Player_GetChannelId();
    if (free >= 0) ZR_Player_FreeChannelId(free);
    return free;
}

TEST_F(SdkTalkback, TalkbackPlaysTheDvsThroughAPlayerChannelAndBroadcastTakesNone) {
    Microphone mic(tempPath("mic.raw"), 75);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    // The counts below are absolute, so they hold only if no channel is taken at the start.
    ASSERT_EQ(0, playerChannelsInUse());
    uint32_t h = 0;
    ASSERT_EQ(0, NORIX_SDK_StartTalkBack(user, &h, kALawCamera, nullptr, nullptr, nullptr, nullptr)) << lastError().second;
    EXPECT_EQ(1, playerChannelsInUse()) << "the DVS's sound has a player channel";
    EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
    EXPECT_EQ(0, playerChannelsInUse());

    ASSERT_EQ(0, NORIX_SDK_StartBroadcastTalkBack(user, &h, urlList({kALawCamera, kMuLawCamera}), nullptr, nullptr,
                                                  nullptr))
        << lastError().second;
    // Once the whole tail has arrived, the broadcast has certainly been running when the channels
    // are counted.
    expectTail(kALawCamera, mic.aLaw(), 32, 640);
    EXPECT_EQ(0, playerChannelsInUse()) << "a broadcast plays nothing";
    EXPECT_EQ(0, NORIX_SDK_StopBroadcastTalkBack(h));
}

TEST_F(SdkTalkback, PcmForUrlsWithoutDvsAndForPcmDvssInTheirSampleSize) {
    struct Row {
        const char* url;
        // A pointer to member picks the encoding, because the microphone it is called on is
        // created anew for each row.
        std::string (Microphone::*expected)() const;
    } rows[] = {{"VDR://local/camera=77", &Microphone::pcm16},
                // The platform knows no centre 0: the DVS's information cannot be read.
                {"VDR://local/dvsid=1004/camera=1", &Microphone::pcm16},
                {kPcm8Camera, &Microphone::pcm8},
                {kPcmFirstCamera, &Microphone::pcm16}};
    // Two of the URLs are not cameras of the testbed's world, so the user manager must not check
    // them.
    userManager->setCheckUrls(false);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // The number of blocks has to be even for the 8-bit row: records there hold 1280 samples,
        // that is two blocks. 50 blocks give 32000 bytes, or 25 whole records; the 16-bit rows get
        // 64000 bytes, or 50 records.
        Microphone mic(tempPath("mic.raw"), 50);
        uint32_t h = 0;
        ASSERT_EQ(0, NORIX_SDK_StartTalkBack(user, &h, row.url, nullptr, nullptr, nullptr, nullptr))
            << lastError().second;
        expectTail(row.url, (mic.*row.expected)(), 35, 1280);
        EXPECT_EQ(0, NORIX_SDK_StopBroadcastTalkBack(h)) << "either stop takes any handle";
        EXPECT_EQ(-202, talkbackState(h));
    }
}

// ---- Broadcast ----------------------------------------------------------------------------------

TEST_F(SdkTalkback, TwoALawDvssShareOneCaptureAndADuplicateIsSkipped) {
    Microphone mic(tempPath("mic.raw"), 75);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    uint32_t h = 0;
    // Both DVSs take A-law, so one capture serves them, whatever form their bits were given in.
    // The third URL repeats the first and must add neither a stream nor an entry.
    ASSERT_EQ(0, NORIX_SDK_StartBroadcastTalkBack(user, &h, urlList({kALawCamera, kALawRateCamera, kALawCamera}),
                                                  nullptr, nullptr, nullptr))
        << lastError().second;
    EXPECT_EQ(1, Ostrel::Audio::openCaptureSources());
    expectTail(kALawCamera, mic.aLaw(), 32, 640);
    expectTail(kALawRateCamera, mic.aLaw(), 32, 640);
    size_t starts = 0;
    // The comparison adds 1 or 0. Stopped streams are counted as well, so a duplicate that was
    // started and dropped again would show.
    for (const auto& s : userManager->streams()) starts += s.method == "startTalkbackStream";
    EXPECT_EQ(2u, starts);

    NORIX_SDK_BroadcastTalkbackState state;
    EXPECT_TRUE(waitUntil([&] {
        // Refilled before each query, so whatever still reads 0x5A afterwards was not written by
        // the last one.
        std::memset(&state, 0x5A, sizeof state);
        return NORIX_SDK_GetBroadcastTalkbackState(h, &state) == 0 && state.count == 2 &&
               state.entries[0].state == 3 && state.entries[1].state == 3;
    }));
    // The entries keep the order of the URL list.
    EXPECT_STREQ(kALawCamera, state.entries[0].url);
    EXPECT_STREQ(kALawRateCamera, state.entries[1].url);
    EXPECT_EQ(0x5A5A5A5A, state.entries[2].state) << "only count entries are written";
    EXPECT_EQ(0, NORIX_SDK_StopBroadcastTalkBack(h));
    EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
    EXPECT_EQ(-202, NORIX_SDK_GetBroadcastTalkbackState(h, &state));
}

TEST_F(SdkTalkback, ALawAndPcmDvssUseTwoCaptures) {
    Microphone mic(tempPath("mic.raw"), 75);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    uint32_t h = 0;
    ASSERT_EQ(0, NORIX_SDK_StartBroadcastTalkBack(user, &h, urlList({kALawCamera, kPcmFirstCamera}), nullptr,
                                                  nullptr, nullptr));
    // One capture for A-law and one for 16-bit PCM: the DVSs need different formats, so they
    // cannot share.
    EXPECT_EQ(2, Ostrel::Audio::openCaptureSources());
    expectTail(kALawCamera, mic.aLaw(), 32, 640);
    expectTail(kPcmFirstCamera, mic.pcm16(), 35, 1280);
    EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
    EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
}

TEST_F(SdkTalkback, ARefusedDvsShowsAsFailedWhileTheOthersTalk) {
    Microphone mic(tempPath("mic.raw"), 75);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    const char* unknown = "VDR://12/dvsid=1001/camera=99";  // the platform refuses it
    uint32_t h = 0;
    // One device that talks is enough for the start to return 0; the refusal shows only in the
    // last error and in the state.
    ASSERT_EQ(0, NORIX_SDK_StartBroadcastTalkBack(user, &h, urlList({kALawCamera, unknown}), nullptr, nullptr, nullptr));
    EXPECT_NE(0, lastError().first) << "the refusal stays the last error";
    expectTail(kALawCamera, mic.aLaw(), 32, 640);
    NORIX_SDK_BroadcastTalkbackState state;
    EXPECT_TRUE(waitUntil([&] {
        return NORIX_SDK_GetBroadcastTalkbackState(h, &state) == 0 && state.count == 2 && state.entries[0].state == 3;
    }));
    EXPECT_STREQ(unknown, state.entries[1].url);
    // A refused device keeps its entry and reports state 2.
    EXPECT_EQ(2, state.entries[1].state);
    EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));

    // A broadcast whose every device is refused starts, but has no state to give.
    ASSERT_EQ(0, NORIX_SDK_StartBroadcastTalkBack(user, &h, urlList({unknown, "VDR://12/dvsid=1001/camera=98"}), nullptr,
                                                  nullptr, nullptr));
    // Unlike the single talkback's query, which leaves its output alone on -202, this one sets the
    // count to 0, so a caller that walks the entries finds none.
    state.count = 77;
    EXPECT_EQ(-202, NORIX_SDK_GetBroadcastTalkbackState(h, &state));
    EXPECT_EQ(0, state.count);
    // The handle exists although no device took part, and it has to be stopped like any other.
    EXPECT_EQ(0, NORIX_SDK_StopBroadcastTalkBack(h));

    // A talkback (one DVS) that is refused fails and leaves no running handle.
    uint32_t t = 0;
    EXPECT_NE(0, NORIX_SDK_StartTalkBack(user, &t, unknown, nullptr, nullptr, nullptr, nullptr));
    // Holds whether or not the failed start wrote t: neither 0 nor a failed handle is running.
    EXPECT_EQ(-202, talkbackState(t));
    EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
}

TEST_F(SdkTalkback, UrlFieldsAreReadUpToTheirEnd) {
    Microphone mic(tempPath("mic.raw"), 30);
    userManager->setCheckUrls(false);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    // Used for a zeroed list with count 1; its first field is overwritten directly below, since
    // urlList itself would cut the URL at 255 characters.
    NORIX_SDK_BroadcastUrlList* list = urlList({"x"});
    // 256 bytes without a NUL: the URL is all of them, and the next field is not read into it.
    std::string full = "VDR://local/camera=5?pad=";
    // The text has 25 characters, so 231 times 'a' fill the field to its last byte.
    full.resize(256, 'a');
    std::memcpy(list->urls[0], full.data(), 256);
    // The next field begins right after the first one's last byte. Reading on would append this
    // 'Z', and the URL would no longer equal full.
    list->urls[1][0] = 'Z';
    uint32_t h = 0;
    ASSERT_EQ(0, NORIX_SDK_StartBroadcastTalkBack(user, &h, list, nullptr, nullptr, nullptr));
    bool seen = false;
    // The platform gets all 256 characters, while the state query below returns 255, because its
    // field needs room for the terminator.
    for (const auto& s : userManager->streams()) seen = seen || (s.method == "startTalkbackStream" && s.url == full);
    EXPECT_TRUE(seen);
    NORIX_SDK_BroadcastTalkbackState state;
    ASSERT_EQ(0, NORIX_SDK_GetBroadcastTalkbackState(h, &state));
    EXPECT_EQ(1, state.count);
    EXPECT_EQ(full.substr(0, 255), state.entries[0].url) << "at most 255 bytes, terminated";
    EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
}

// ---- Checks, logout, ALSA -------------------------------------------------------------------------

TEST_F(SdkTalkback, ExportsCheckInTheirOrder) {
    Microphone mic(tempPath("mic.raw"), 30);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    uint32_t h = 0;
    int state = 0;
    NORIX_SDK_BroadcastTalkbackState bs;
    // Stays valid for both loops, because no row calls urlList again.
    NORIX_SDK_BroadcastUrlList* one = urlList({kALawCamera});
    // Static, so the URL fields are zeroed; only the counts are set.
    static NORIX_SDK_BroadcastUrlList none, tooMany;
    none.count = 0;
    tooMany.count = NORIX_SDK_BROADCAST_MAX + 1;
    struct Row {
        const char* name;
        std::function<int(uint32_t user)> call;
        // Together the two columns fix the order of the checks: a bad argument gives -103 in both;
        // then comes the missing initialisation with -204; only then the unknown user with -101 or
        // the unknown handle with -202. A stop of an unknown handle is a success.
        int uninitialised, badUser;
    } rows[] = {
        {"StartTalkBack url null", [&](uint32_t u) { return NORIX_SDK_StartTalkBack(u, &h, nullptr, nullptr, nullptr, nullptr, nullptr); }, -103, -103},
        {"StartTalkBack handle null", [&](uint32_t u) { return NORIX_SDK_StartTalkBack(u, nullptr, kALawCamera, nullptr, nullptr, nullptr, nullptr); }, -103, -103},
        {"StartTalkBack", [&](uint32_t u) { return NORIX_SDK_StartTalkBack(u, &h, kALawCamera, nullptr, nullptr, nullptr, nullptr); }, -204, -101},
        {"StartBroadcastTalkBack urls null", [&](uint32_t u) { return NORIX_SDK_StartBroadcastTalkBack(u, &h, nullptr, nullptr, nullptr, nullptr); }, -103, -103},
        {"StartBroadcastTalkBack count 0", [&](uint32_t u) { return NORIX_SDK_StartBroadcastTalkBack(u, &h, &none, nullptr, nullptr, nullptr); }, -103, -103},
        {"StartBroadcastTalkBack count too large", [&](uint32_t u) { return NORIX_SDK_StartBroadcastTalkBack(u, &h, &tooMany, nullptr, nullptr, nullptr); }, -103, -103},
        {"StartBroadcastTalkBack", [&](uint32_t u) { return NORIX_SDK_StartBroadcastTalkBack(u, &h, one, nullptr, nullptr, nullptr); }, -204, -101},
        {"GetTalkbackState null", [&](uint32_t) { return NORIX_SDK_GetTalkbackState(0x7FFFFFF0u, nullptr); }, -103, -103},
        {"GetTalkbackState", [&](uint32_t) { return NORIX_SDK_GetTalkbackState(0x7FFFFFF0u, &state); }, -204, -202},
        {"GetBroadcastTalkbackState null", [&](uint32_t) { return NORIX_SDK_GetBroadcastTalkbackState(0x7FFFFFF0u, nullptr); }, -103, -103},
        {"GetBroadcastTalkbackState", [&](uint32_t) { return NORIX_SDK_GetBroadcastTalkbackState(0x7FFFFFF0u, &bs); }, -204, -202},
        {"StopTalkBack", [&](uint32_t) { return NORIX_SDK_StopTalkBack(0x7FFFFFF0u); }, -204, 0},
        {"StopBroadcastTalkBack", [&](uint32_t) { return NORIX_SDK_StopBroadcastTalkBack(0x7FFFFFF0u); }, -204, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int rc = row.call(0x7FFFFFF1u);
        EXPECT_EQ(row.badUser, rc);
        // The stops return 0 here, and a success is not required to set the last error.
        if (rc != 0) {
            EXPECT_EQ(rc, lastError().first);
        }
    }
    EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
    ASSERT_EQ(0, NORIX_SDK_Cleanup());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", SDK not initialised");
        // Even the user who was logged in before the cleanup gets -204, not an error about the
        // user.
        const int rc = row.call(user);
        EXPECT_EQ(row.uninitialised, rc);
        EXPECT_EQ(rc, lastError().first);
    }
    // The test leaves the SDK initialised, as it found it.
    ASSERT_EQ(0, NORIX_SDK_Init());
}

// A talkback or broadcast plays nothing through the player functions and is no playback: every
// player function, play control, download query and local recording answers -202 on its handle,
// as for a handle that is not running, records it as the last error, and leaves the talkback
// talking.
TEST_F(SdkTalkback, PlayerFunctionsAndPlayControlsOnATalkbackHandleAnswerNoObject) {
    Microphone mic(tempPath("mic.raw"), 75);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    // The outputs are captured by reference in the rows below, so they have to live as long as
    // those.
    int a = 0, b = 0, c = 0, d = 0, osd = 0;
    float rate = 0;
    uint64_t sequence = 0, time = 0;
    uint32_t pos = 0;
    int64_t out = 0;
    NORIX_SDK_PlaybackSeekParam seek;
    std::memset(&seek, 0, sizeof seek);
    // The arguments are meant to be acceptable, so the -202 can come only from the handle and not
    // from an earlier argument check.
    seek.seekType = 1;
    const std::string snap = tempPath("talkback-snap.jpg");
    const std::string recordPath = tempPath("talkback-record.zrmd");
    struct Row {
        std::string name;
        std::function<int(uint32_t h)> call;
    };
    std::vector<Row> rows = {
        {"SetPlayRectangle", [&](uint32_t h) { return NORIX_SDK_SetPlayRectangle(h, NORIX_RECT{0, 0, 10, 10}, 0); }},
        {"SetPlayerColor", [&](uint32_t h) { return NORIX_SDK_SetPlayerColor(h, 1, 2, 3, 4); }},
        {"GetPlayerColor", [&](uint32_t h) { return NORIX_SDK_GetPlayerColor(h, &a, &b, &c, &d); }},
        {"AddTextOsdInfo", [&](uint32_t h) { return NORIX_SDK_AddTextOsdInfo(h, 0, &osd, "text", 0, 1, 1, 16, 0xFFFFFFFFu); }},
        {"AddRectangleOsdInfo", [&](uint32_t h) { return NORIX_SDK_AddRectangleOsdInfo(h, 0, &osd, 0, 0, 5, 5, 1, 1, 1, 1); }},
        {"RemoveOSDInfo", [&](uint32_t h) { return NORIX_SDK_RemoveOSDInfo(h, 1, 0); }},
        {"SetZoomRate", [&](uint32_t h) { return NORIX_SDK_SetZoomRate(h, 0, 2.0f); }},
        {"GetZoomRate", [&](uint32_t h) { return NORIX_SDK_GetZoomRate(h, 0, &rate); }},
        {"GetDigitalPTZOrigin", [&](uint32_t h) { return NORIX_SDK_GetDigitalPTZOrigin(h, 0, &a, &b); }},
        {"SetDigitalPTZOrigin", [&](uint32_t h) { return NORIX_SDK_SetDigitalPTZOrigin(h, 0, 1, 1); }},
        {"ResetDigitalPTZ", [&](uint32_t h) { return NORIX_SDK_ResetDigitalPTZ(h, 0); }},
        {"EnablePlayerAudio", [&](uint32_t h) { return NORIX_SDK_EnablePlayerAudio(h, 1); }},
        {"EnablePlayerRender", [&](uint32_t h) { return NORIX_SDK_EnablePlayerRender(h, 1); }},
        {"GetPlayerVolume", [&](uint32_t h) { return NORIX_SDK_GetPlayerVolume(h, &a); }},
        {"SetPlayerVolume", [&](uint32_t h) { return NORIX_SDK_SetPlayerVolume(h, 50); }},
        {"SnapByPlayer", [&](uint32_t h) { return NORIX_SDK_SnapByPlayer(h, snap.c_str()); }},
        {"SetMediaDecryptInfo", [&](uint32_t h) { return NORIX_SDK_SetMediaDecryptInfo(h, "0123456789abcdef", 16); }},
        {"SetMediaDecryptInfo, no key", [&](uint32_t h) { return NORIX_SDK_SetMediaDecryptInfo(h, nullptr, 0); }},
        {"RegisterMediaDecryptNotifyHandler",
         [&](uint32_t h) {
             return NORIX_SDK_RegisterMediaDecryptNotifyHandler(
                 h, [](uint32_t, const void*, void*) -> int { return 0; }, nullptr);
         }},
        {"RegisterMediaDecryptNotifyHandler, removed",
         [&](uint32_t h) { return NORIX_SDK_RegisterMediaDecryptNotifyHandler(h, nullptr, nullptr); }},
        {"ControlPlaybackState 5 (seek)", [&](uint32_t h) { return NORIX_SDK_ControlPlaybackState(h, 5, &seek, nullptr); }},
        {"GetDownloadPos", [&](uint32_t h) { return NORIX_SDK_GetDownloadPos(h, &pos); }},
        {"GetDownloadDetailInfo", [&](uint32_t h) { return NORIX_SDK_GetDownloadDetailInfo(h, &sequence, &time); }},
        {"StartLocalRecord", [&](uint32_t h) { return NORIX_SDK_StartLocalRecord(h, recordPath.c_str()); }},
        {"StopLocalRecord", [&](uint32_t h) { return NORIX_SDK_StopLocalRecord(h); }},
    };
    // Command 5 has its own row above, with the seek parameter. cmd is captured by value, as the
    // rows run after this loop has ended.
    for (int cmd = 1; cmd <= 15; ++cmd) {
        if (cmd == 5) continue;
        rows.push_back({"ControlPlaybackState " + std::to_string(cmd),
                        [&, cmd](uint32_t h) { return NORIX_SDK_ControlPlaybackState(h, cmd, nullptr, &out); }});
    }
    struct Kind {
        const char* name;
        std::function<int(uint32_t* h)> start;
    } kinds[] = {
        {"talkback", [&](uint32_t* h) { return NORIX_SDK_StartTalkBack(user, h, kALawCamera, nullptr, nullptr, nullptr, nullptr); }},
        {"broadcast",
         [&](uint32_t* h) {
             return NORIX_SDK_StartBroadcastTalkBack(user, h, urlList({kALawCamera}), nullptr, nullptr, nullptr);
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        uint32_t h = 0;
        ASSERT_EQ(0, kind.start(&h)) << lastError().second;
        // Talking has to be reached first. Only then does the check for state 3 after the calls
        // prove that they left the talkback as it was.
        ASSERT_TRUE(waitUntil([&] { return talkbackState(h) == 3; }, 30000)) << talkbackState(h);
        std::vector<std::string> wrong;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const int rc = row.call(h);
            EXPECT_EQ(-202, rc) << lastError().second;
            EXPECT_EQ(-202, lastError().first);
            if (rc != -202) wrong.push_back(row.name + " " + std::to_string(rc));
        }
        // None of them touched the talkback: it still talks, and stops as usual.
        EXPECT_EQ(3, talkbackState(h));
        // Neither the snapshot nor the recording may leave a file behind, even though the calls
        // were refused.
        EXPECT_FALSE(fs::exists(snap));
        EXPECT_FALSE(fs::exists(recordPath));
        EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
        EXPECT_EQ(-202, talkbackState(h));
        std::cout << kind.name << ": " << rows.size() << " player functions and play controls, "
                  << wrong.size() << " not -202 " << ::testing::PrintToString(wrong) << std::endl;
    }
}

TEST_F(SdkTalkback, LogoutAndCleanupEndTalkbacks) {
    // 8 s of sound, longer than in most tests here, as two logins, two starts and a logout have to
    // fit while the second user's audio is still going.
    Microphone mic(tempPath("mic.raw"), 100);
    const uint32_t alice = login();
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(0u, alice);
    ASSERT_NE(0u, bob);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(0, NORIX_SDK_StartTalkBack(alice, &a, kALawCamera, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, NORIX_SDK_StartBroadcastTalkBack(bob, &b, urlList({kMuLawCamera}), nullptr, nullptr, nullptr));
    // One capture for each handle: Alice's talkback takes A-law and Bob's broadcast mu-law.
    EXPECT_EQ(2, Ostrel::Audio::openCaptureSources());
    ASSERT_EQ(0, NORIX_SDK_Logout(alice));
    EXPECT_EQ(-202, talkbackState(a));
    EXPECT_EQ(1, Ostrel::Audio::openCaptureSources());
    // Bob's broadcast need not have reached state 3 yet, so the check asks only that the handle is
    // still known.
    EXPECT_NE(-202, talkbackState(b));
    ASSERT_EQ(0, NORIX_SDK_Cleanup());
    EXPECT_EQ(0, Ostrel::Audio::openCaptureSources());
    // Initialised again before the query; without it the answer would be -204 and say nothing
    // about the handle.
    ASSERT_EQ(0, NORIX_SDK_Init());
    EXPECT_EQ(-202, talkbackState(b));
}

TEST_F(SdkTalkback, AlsaNullMicrophoneSendsSilenceCodes) {
    {
        // The block gives the probe a scope of its own, so it is destroyed before the broadcast
        // opens the same device. 1280 bytes are one 80 ms block of 16-bit samples.
        auto probe = Ostrel::Audio::makeAlsaSource("null");
        if (probe->open(Ostrel::Audio::CaptureFormat{8000, 1, 16}, 1280, 16) != 0)
            GTEST_SKIP() << "ALSA has no null capture device here: " << probe->lastError();
    }
    setenv("NORIX_AUDIO_SOURCE", "alsa:null", 1);
    const uint32_t user = login();
    ASSERT_NE(0u, user);
    uint32_t h = 0;
    const int rc = NORIX_SDK_StartBroadcastTalkBack(user, &h, urlList({kALawCamera, kMuLawCamera}), nullptr, nullptr, nullptr);
    // Removed before rc is checked, so a failed ASSERT cannot leave the variable to the tests that
    // follow.
    unsetenv("NORIX_AUDIO_SOURCE");
    ASSERT_EQ(0, rc);
    struct Row {
        const char* url;
        char silence;
    } rows[] = {{kALawCamera, char(0xD5)}, {kMuLawCamera, char(0xFF)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // This source has no end of file to wait for, so expectTail does not fit; four blocks, 320
        // ms of sound, are enough.
        EXPECT_TRUE(waitUntil([&] { return received(row.url).bytes.size() >= 4 * 640; }, 30000));
        const Received r = received(row.url);
        // npos means that not one byte differs from the silence code.
        EXPECT_EQ(std::string::npos, r.bytes.find_first_not_of(row.silence));
    }
    EXPECT_EQ(0, NORIX_SDK_StopTalkBack(h));
}

}  // namespace
