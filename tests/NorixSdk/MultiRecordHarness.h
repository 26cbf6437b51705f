#pragma once

// What the range suites share: a world of cameras whose records switch at their ends (adjacent,
// gap, overlap), with odd times or with the longest fields, the range URL of a camera, the
// records a range delivered cut at each stream header, and the starts of a range played or
// downloaded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "../Base/DeadlockGuard.h"
#include "MediaHarness.h"
#include "MediaDock/User.h"
#include "MessageProtoBufferDevctrl.pb.h"
#include "Protocol/ProtoUtil.h"
#include "SdkTestHooks.h"

namespace sdktest {

inline const char* const kDay = "20160615T";

inline std::string rangeUrl(int camera, const char* from, const char* to, const std::string& extra = "") {
    return "VDR://local/dvsid=1001/Cameras=" + std::to_string(camera) + extra + "/csid=0?starttime=" + kDay + from +
           "Z&stoptime=" + kDay + to + "Z";
}

// One stream header and the frames after it, as the raw-data callback saw them.
struct Segment {
    size_t frames = 0;
    uint32_t firstStamp = 0;
    bool rising = true;
    bool operator==(const Segment& o) const { return frames == o.frames && firstStamp == o.firstStamp && rising; }
};

inline std::ostream& operator<<(std::ostream& os, const Segment& s) {
    return os << "{" << s.frames << " frames from " << s.firstStamp << (s.rising ? "" : ", stamps not rising") << "}";
}

inline std::vector<Segment> segments(Recorder& rec) {
    std::vector<Segment> out;
    rec.waitFor([&](Recorder& r) {
        for (size_t i = 0; i < r.rawTypes.size(); ++i) {
            if (r.rawTypes[i] == 3) {
                out.emplace_back();
                continue;
            }
            if (out.empty()) out.emplace_back();  // frames before any header
            Segment& s = out.back();
            if (s.frames == 0)
                s.firstStamp = r.rawStamps[i];
            else if (r.rawStamps[i] <= r.rawStamps[i - 1])
                s.rising = false;
            ++s.frames;
        }
        return true;
    }, 0);
    return out;
}

class SdkMultiRecord : public SdkPlatform {
protected:
    std::string worldJson() const override { return kWorld; }

    void extendWorld(testbed::World& w) override {
        testbed::World::Camera third;
        third.id = 3;
        third.dvs = 1001;
        third.name = "Gate 3";
        third.url = "VDR://local/dvsid=1001/camera=3";
        third.index = 3;
        w.cameras.push_back(third);
        auto add = [&](uint32_t camera, const char* start, const char* stop, int frames) {
            addRecord(w, camera, start, stop, frames);
        };
        // Camera 1: three adjacent records; camera 2: a gap; camera 3: an overlap whose second
        // record ends later. Each record's length (25 frames a second) tells it apart.
        add(1, "080000", "080002", 50);
        add(1, "080002", "080004", 60);
        add(1, "080004", "080006", 70);
        add(2, "080000", "080002", 50);
        add(2, "080010", "080012", 60);
        add(3, "080000", "080004", 100);
        add(3, "080002", "080006", 60);
        // Camera 4: three adjacent records whose frames fit their times, for downloads that
        // resume by wall-clock time.
        addCamera(w, 4);
        add(4, "080000", "080002", 50);
        add(4, "080002", "080004", 45);
        add(4, "080004", "080006", 40);
        // Camera 5: as camera 4, but the first record's frames run on 0.4 s past its listed stop
        // (listings give whole seconds): its last key frame lies in the second it ends at, the
        // second the next record starts at.
        addCamera(w, 5);
        add(5, "080000", "080002", 60);
        add(5, "080002", "080004", 45);
        add(5, "080004", "080006", 40);
    }

    // Camera `id` of DVS 1001, "Gate <id>", as the last camera of the world in all else.
    static void addCamera(testbed::World& w, uint32_t id) {
        testbed::World::Camera c = w.cameras.back();
        c.id = id;
        c.name = "Gate " + std::to_string(id);
        c.url = "VDR://local/dvsid=1001/camera=" + std::to_string(id);
        c.index = id;
        w.cameras.push_back(c);
    }

    // A record of a camera from `start` to `stop` (times of kDay; null: listed without a stop).
    static void addRecord(testbed::World& w, uint32_t camera, const char* start, const char* stop, int frames) {
        testbed::World::Record r;
        r.camera = camera;
        r.start = std::string(kDay) + start + "Z";
        r.stop = stop ? std::string(kDay) + stop + "Z" : std::string();
        r.frames = frames;
        w.records.push_back(r);
    }

    uint32_t startRange(uint32_t user, Recorder& rec, const std::string& url) {
        uint32_t h = 0;
        const int rc = NORIX_SDK_StartPlayback(user, &h, url.c_str(), 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
        EXPECT_EQ(0, rc) << lastError().second;
        rec.setHandle(h);
        return h;
    }

    void stop(uint32_t h, Recorder& rec) {
        EXPECT_EQ(0, NORIX_SDK_StopPlayback(h));
        rec.stopped();
    }

    // The playback streams the SDK started, in order.
    std::vector<testbed::UserManager::Stream> playbackStreams() {
        std::vector<testbed::UserManager::Stream> out;
        for (const auto& s : userManager->streams())
            if (s.method == "startPlaybackStream") out.push_back(s);
        return out;
    }

    // Stop requests reach the platform without an answer, so a stop returns before they arrive:
    // waits until every stream the platform has started from index `from` on has been stopped.
    bool streamsStoppedFrom(size_t from) {
        return userManager->waitForStreams([from](const std::vector<testbed::UserManager::Stream>& streams) {
            for (size_t i = from; i < streams.size(); ++i)
                if (!streams[i].stopped) return false;
            return true;
        }, 10000);
    }

    std::vector<std::string> searchConditions() {
        std::vector<std::string> out;
        for (const auto& e : userManager->requestLog("createQueryDvsRecordFile")) {
            Ostrel::Kel::Protocol::CreateQueryDvsRecordFileRequest r;
            if (Ostrel::Kel::Protocol::parseMessage(&r, e.body)) out.push_back(r.searchconditionurl());
        }
        return out;
    }

    // Command 5 with a PlaybackSeekParam.
    static int seek(uint32_t h, int type, int64_t milliseconds) {
        NORIX_SDK_PlaybackSeekParam p;
        std::memset(&p, 0, sizeof p);
        p.seekType = type;
        p.milliseconds = milliseconds;
        return NORIX_SDK_ControlPlaybackState(h, 5, &p, nullptr);
    }

    // A range played at `pace` times real time, its first records arrived.
    uint32_t startPaced(uint32_t user, Recorder& rec, double pace) {
        userManager->setRecordPace(pace);
        const uint32_t h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
        EXPECT_TRUE(rec.waitFor([](Recorder& r) { return r.rawTypes.size() >= 3; }));
        return h;
    }

    // Starts a download of a range into path; its handle (0 when the start failed).
    uint32_t startRangeDownload(uint32_t user, Recorder& rec, const std::string& url, const std::string& path) {
        uint32_t h = 0;
        const int rc = NORIX_SDK_StartDownload(user, &h, url.c_str(), path.c_str(), &Recorder::onRaw,
                                               &Recorder::onStatus, &rec);
        EXPECT_EQ(0, rc) << lastError().second;
        rec.setHandle(h);
        return rc == 0 ? h : 0;
    }

    // Plays the range of camera 1, the opening of its record query stating `statedTotal`
    // (setStatedTotal), until its search ends (its query is closed), and stops: the pages the
    // search fetched.
    size_t pagesOfASearch(uint32_t user, int64_t statedTotal, int timeoutMs = 30000) {
        userManager->setStatedTotal("createQueryDvsRecordFile", statedTotal);
        const size_t pagesBefore = userManager->requestLog("nextQueryDvsRecordFile").size();
        const size_t closesBefore = userManager->requestLog("closeQueryDvsRecordFile").size();
        Recorder rec;
        const uint32_t h = startRange(user, rec, rangeUrl(1, "080000", "080100"));
        EXPECT_TRUE(userManager->waitForRequests("closeQueryDvsRecordFile", closesBefore + 1, timeoutMs));
        const size_t pages = userManager->requestLog("nextQueryDvsRecordFile").size() - pagesBefore;
        stop(h, rec);
        EXPECT_EQ(0, rec.late());
        return pages;
    }

    testbed::LinkReport linkOf(const std::string& sessionId) {
        for (const testbed::LinkReport& l : media.links())
            if (l.sessionId == sessionId) return l;
        return testbed::LinkReport();
    }
};

// Starts a range played or downloaded (into `path`) with the recorder's callbacks.
inline uint32_t startKind(uint32_t user, bool download, Recorder& rec, const std::string& url, const std::string& path) {
    uint32_t h = 0;
    const int rc = download ? NORIX_SDK_StartDownload(user, &h, url.c_str(), path.c_str(), &Recorder::onRaw,
                                                      &Recorder::onStatus, &rec)
                            : NORIX_SDK_StartPlayback(user, &h, url.c_str(), 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
    EXPECT_EQ(0, rc) << lastError().second;
    rec.setHandle(h);
    return rc == 0 ? h : 0;
}

// The kinds of play handle, each started with the recorder's callbacks.
enum class HandleKind { Live, Record, Range, RecordDownload, RangeDownload };

inline const char* const kOneRecordUrl = "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T080002Z";

inline uint32_t startHandle(uint32_t user, HandleKind kind, Recorder& rec, const std::string& path) {
    uint32_t h = 0;
    int rc = -1;
    switch (kind) {
    case HandleKind::Live:
        rc = NORIX_SDK_StartRealPlay(user, &h, kCamera, 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
        break;
    case HandleKind::Record:
        rc = NORIX_SDK_StartPlayback(user, &h, kOneRecordUrl, 0, &Recorder::onRaw, &Recorder::onStatus, &rec);
        break;
    case HandleKind::Range:
    case HandleKind::RangeDownload:
        return startKind(user, kind == HandleKind::RangeDownload, rec, rangeUrl(1, "080000", "080100"), path);
    case HandleKind::RecordDownload:
        rc = NORIX_SDK_StartDownload(user, &h, kOneRecordUrl, path.c_str(), &Recorder::onRaw, &Recorder::onStatus,
                                     &rec);
        break;
    }
    EXPECT_EQ(0, rc) << lastError().second;
    rec.setHandle(h);
    return rc == 0 ? h : 0;
}

// Camera 7: three adjacent records of 50, 60 and 70 frames, listed with the longest fields a
// platform may send: file names of 255 characters (as many as a record-file field holds; most
// of them take three in a URL) and extra pairs that take each file's URL past the 255
// characters its field holds.
class SdkMultiRecordLongFields : public SdkMultiRecord {
protected:
    void extendWorld(testbed::World& w) override {
        SdkMultiRecord::extendWorld(w);
        addCamera(w, 7);
        const char* const times[] = {"080000", "080002", "080004", "080006"};
        for (int i = 0; i < 3; ++i) {
            testbed::World::Record r;
            r.camera = 7;
            r.start = std::string(kDay) + times[i] + "Z";
            r.stop = std::string(kDay) + times[i + 1] + "Z";
            r.frames = 50 + 10 * i;
            r.fileName = "7_" + r.start + "_";
            r.fileName.resize(255, ',');
            r.extra = {{"note", std::string(300, 'x')}};
            w.records.push_back(r);
        }
    }
};

inline std::string dayTime(const char* hms) { return std::string(kDay) + hms + "Z"; }

// The stream starts the platform answered since `from` (of any method), and the media links
// the media server saw since `links`: figures for the log.
inline void printFigures(const char* what, const std::string& trace, Recorder& rec, long long ms, size_t streams, size_t links) {
    for (const StateEvent& e : rec.statesOf(2)) std::cout << "  state 2: " << e.result().code << " " << e.text << std::endl;
    std::cout << what << " [" << trace << "]: " << rec.count(2) << " state 2, " << rec.count(8) << " state 8, "
              << rec.count(12) << " state 12, " << ms << " ms, " << streams << " stream starts, " << links
              << " media links" << std::endl;
}

inline long long msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Cameras whose records the platform refuses, each listed with odd times: 7, one whose stop
// lies before its start, then one that plays; 8, one whose stop equals its start, then one that
// plays; 9, one that plays, then one listed without a stop; 10, only one whose stop lies before
// its start.
class SdkMultiRecordOddTimes : public SdkMultiRecord {
protected:
    void extendWorld(testbed::World& w) override {
        SdkMultiRecord::extendWorld(w);
        auto add = [&](uint32_t camera, const char* start, const char* stop, int frames) {
            if (w.cameras.back().id != camera) addCamera(w, camera);
            addRecord(w, camera, start, stop, frames);
        };
        add(7, "080031", "080025", 25);
        add(7, "080040", "080042", 50);
        add(8, "080032", "080032", 25);
        add(8, "080041", "080043", 60);
        add(9, "080000", "080002", 50);
        add(9, "080033", nullptr, 25);
        add(10, "080034", "080024", 25);
    }
};

// Shortens the range's wait for a record's link and seek answer and the channels' no-data
// watch for the scope; back to the libraries' own after it.
struct ShortRecordWaits {
    ShortRecordWaits(unsigned waitMs, unsigned noDataMs) {
        Ostrel::NorixSdk::SdkTestHooks::instance()->setRecordWaitMsForTests(waitMs);
        Ostrel::MediaDock::MediaDockTimings t;
        t.noDataMs = noDataMs;
        Ostrel::MediaDock::setMediaDockTimingsForTests(t);
    }
    ~ShortRecordWaits() {
        Ostrel::NorixSdk::SdkTestHooks::instance()->setRecordWaitMsForTests(0);
        Ostrel::MediaDock::setMediaDockTimingsForTests(Ostrel::MediaDock::MediaDockTimings());
    }
};


// The deadlock guard shared by the suites: a wait that ran out on something that hangs when its
// fault is back ends the process with a failure.
using testwait::endIfHung;

// Runs `call` on a thread of its own and waits up to `timeoutMs` for it (endIfHung past that);
// the time it took, in ms.
inline long long returnsWithin(const std::string& what, int timeoutMs, const std::function<void()>& call) {
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    const auto done = std::make_shared<Done>();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([done, call] {
        call();
        std::lock_guard<std::mutex> lk(done->lock);
        done->done = true;
        done->changed.notify_all();
    }).detach();
    bool returned;
    {
        std::unique_lock<std::mutex> lk(done->lock);
        returned = done->changed.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return done->done; });
    }
    endIfHung(returned, what);
    return msSince(t0);
}

}  // namespace sdktest
