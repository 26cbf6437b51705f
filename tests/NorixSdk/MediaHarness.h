#pragma once

// What the media suites share: a world with a recording, the record's URL, and a recorder of
// everything a play handle's callbacks deliver (states with their records, raw records,
// decoded frames), which also notices a callback that comes after its handle was stopped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include "MessageProtoBufferZRS.pb.h"
#include "Protocol/ProtoUtil.h"
#include "SdkPlatform.h"

namespace sdktest {

// The positions of the seeks by time (play control 48, seek 3, type 1) a link received, in order.
inline std::vector<uint64_t> seeksByTime(const testbed::LinkReport& link) {
    std::vector<uint64_t> out;
    for (const testbed::ReceivedRecord& r : link.commands(48)) {
        Ostrel::Kel::Protocol::StreamPlayCtrlRequst q;
        if (Ostrel::Kel::Protocol::parseMessage(&q, r.payload) && q.cmd() == Ostrel::Kel::Protocol::StreamPlayCmd_Seek &&
            q.seektype() == Ostrel::Kel::Protocol::ZRSSeek_ByTime)
            out.push_back(q.iparam());
    }
    return out;
}

inline const char* kRecordUrl =
    "VDR://local/dvsid=1001/camera=1?starttime=20160615T080000Z&stoptime=20160615T081000Z";

inline std::string mediaWorld() {
    std::string w = kWorld;
    const std::string records =
        R"(  "records": [{"camera": 1, "start": "20160615T080000Z", "stop": "20160615T081000Z", "frames": 75}],
)";
    w.insert(w.find("  \"users\""), records);
    return w;
}

// A record without a key frame (its playback ends with state 2, code 4117), for the start
// method "startPlaybackStream".
inline testbed::SessionPlan recordWithoutKeyFrame() {
    testbed::StreamContent content;
    testbed::StreamContent::makeH264(content, 30, 25);
    std::vector<testbed::MediaFrame> frames;
    for (const auto& f : content.frames)
        if (f.frameType != 0 && f.frameType != 4) frames.push_back(f);
    content.frames = frames;
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::File;
    plan.loop = false;
    plan.content = std::make_shared<testbed::StreamContent>(content);
    plan.fileStartTime = "20160615T080000Z";
    plan.fileEndTime = "20160615T081000Z";
    return plan;
}

// A DVS's side of a talkback: 25 blocks of live G.711 audio, no video.
inline testbed::SessionPlan g711TalkbackPlan() {
    auto content = std::make_shared<testbed::StreamContent>();
    content->videoCodec = 0;
    content->audioCodec = 32;
    for (int i = 0; i < 25; ++i) {
        testbed::MediaFrame f;
        f.frameType = 32;
        f.codecId = 32;
        f.timeStampMs = uint32_t(i * 40);
        f.data.assign(320, char(0xD5));
        content->frames.push_back(f);
    }
    testbed::SessionPlan plan;
    plan.kind = testbed::SessionPlan::Live;
    plan.content = content;
    return plan;
}

// Writes `count` 16-bit samples of a fixed pattern to `path`: a file that stands for the
// microphone (NORIX_AUDIO_SOURCE=file:...).
inline void writeMicrophoneFile(const std::string& path, size_t count) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t((i * 7919 + 13) % 65536 - 32768);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

struct StateEvent {
    int state = 0;
    std::string text;
    std::vector<char> param;  // the state's record, as many bytes as its layout has
    size_t rawBefore = 0;     // raw records and decoded frames that came before it
    int framesBefore = 0;

    NORIX_SDK_StreamStatusResult result() const {
        NORIX_SDK_StreamStatusResult r;
        std::memset(&r, 0, sizeof r);
        std::memcpy(&r, param.data(), std::min(param.size(), sizeof r));
        return r;
    }
};

class Recorder {
public:
    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // A test that ended early (a failed assertion) stops its handle here: after the stop no
    // callback runs, so none reaches a destroyed recorder.
    ~Recorder() {
        uint32_t h;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            h = m_stopped ? 0 : handle;
        }
        if (h) NORIX_SDK_StopRealPlay(h);
    }

    static void NORIX_CALLBACK onRaw(uint32_t handle, const char* record, uint32_t size, void* user) {
        auto* r = static_cast<Recorder*>(user);
        size_t n;
        {
            std::lock_guard<std::mutex> lk(r->m_lock);
            r->checkAlive(handle);
            r->rawTypes.push_back(size >= 4 ? uint8_t(record[3]) : 0xFF);
            uint32_t stamp = 0;
            if (size >= 16) std::memcpy(&stamp, record + 12, 4);  // little-endian, as the host
            r->rawStamps.push_back(stamp);
            r->rawBytes += size;
            if (r->keepRaw) r->rawJoined.append(record, size);
            n = r->rawTypes.size();
            r->m_changed.notify_all();
        }
        if (r->onRawRecord) r->onRawRecord(handle, n);
    }

    static void NORIX_CALLBACK onStatus(uint32_t handle, int state, const void* param, const char* text, void* user) {
        auto* r = static_cast<Recorder*>(user);
        // An application that takes its time over one state holds up the thread that reports it.
        if (state == r->slowState) std::this_thread::sleep_for(std::chrono::milliseconds(r->slowMs));
        StateEvent e;
        e.state = state;
        e.text = text ? text : "";
        const size_t n = paramSize(state);
        e.param.assign(static_cast<const char*>(param), static_cast<const char*>(param) + n);
        {
            std::lock_guard<std::mutex> lk(r->m_lock);
            r->checkAlive(handle);
            e.rawBefore = r->rawTypes.size();
            e.framesBefore = r->frames;
            r->states.push_back(e);
            r->m_changed.notify_all();
        }
        if (r->onState) r->onState(handle, state);
    }

    static void NORIX_CALLBACK onFrame(uint32_t handle, const NORIX_SDK_DecodedFrameInfo* frame, void* user) {
        auto* r = static_cast<Recorder*>(user);
        int n;
        {
            std::lock_guard<std::mutex> lk(r->m_lock);
            r->checkAlive(handle);
            n = ++r->frames;
            if (frame && frame->format == 12) {
                r->lastWidth = frame->width;
                r->lastHeight = frame->height;
            }
            r->m_changed.notify_all();
        }
        if (r->onDecodedFrame) r->onDecodedFrame(handle, n);
    }

    static size_t paramSize(int state) {
        switch (state) {
        case 4: case 11: return sizeof(NORIX_SDK_StreamStatusRequestError);
        case 5: case 8: return sizeof(NORIX_SDK_Time);
        case 6: case 7: case 9: case 10: return 4;
        case 13: case 15: return sizeof(NORIX_SDK_StreamStatusTakenOver);
        case 16: case 20: case 21: return sizeof(NORIX_SDK_DecoderCodecPair);
        case 19: return 8;
        default: return sizeof(NORIX_SDK_StreamStatusResult);
        }
    }

    template <class Pred>
    bool waitFor(Pred pred, int timeoutMs = 15000) {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_changed.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return pred(*this); });
    }

    void setHandle(uint32_t h) {
        std::lock_guard<std::mutex> lk(m_lock);
        handle = h;
    }

    // Waits until state `state` has come.
    bool waitState(int state, int timeoutMs = 15000) {
        return waitFor([state](Recorder& r) {
            for (const StateEvent& e : r.states)
                if (e.state == state) return true;
            return false;
        }, timeoutMs);
    }

    // From now on a callback is a fault (the handle's stop returned).
    void stopped() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_stopped = true;
    }

    // For a handle stopped from one of its own callbacks. Such a stop returns at once, without
    // waiting for the callbacks other threads deliver: one that another thread had begun before
    // the stop (it passed the library's CallbackEntered point while this recorder was not yet
    // stopped) may still reach the application after the stop returned, and is not counted as
    // late; every other callback after the stop is. The test reports each delivery's entry by
    // calling deliveryEntering from its CallbackEntered hook.
    void allowInFlight() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_allowInFlight = true;
    }
    // On the delivering thread, from the test's CallbackEntered hook for this recorder's handle.
    void deliveryEntering() {
        std::lock_guard<std::mutex> lk(m_lock);
        tl_entering = this;
        tl_enteringBeforeStop = !m_stopped;
    }
    bool isHandle(uint32_t h) {
        std::lock_guard<std::mutex> lk(m_lock);
        return h != 0 && h == handle;
    }

    std::vector<int> stateNumbers() {
        std::lock_guard<std::mutex> lk(m_lock);
        std::vector<int> out;
        for (const StateEvent& e : states) out.push_back(e.state);
        return out;
    }
    size_t count(int state) {
        std::lock_guard<std::mutex> lk(m_lock);
        size_t n = 0;
        for (const StateEvent& e : states) n += e.state == state;
        return n;
    }
    std::vector<StateEvent> statesOf(int state) {
        std::lock_guard<std::mutex> lk(m_lock);
        std::vector<StateEvent> out;
        for (const StateEvent& e : states)
            if (e.state == state) out.push_back(e);
        return out;
    }
    size_t rawCount() {
        std::lock_guard<std::mutex> lk(m_lock);
        return rawTypes.size();
    }
    int late() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_late;
    }

    // Guarded by m_lock (read them inside waitFor's predicate or after the handle stopped).
    std::vector<StateEvent> states;
    std::vector<uint8_t> rawTypes;
    std::vector<uint32_t> rawStamps;  // time stamps of the raw records, beside rawTypes
    uint64_t rawBytes = 0;
    bool keepRaw = false;    // set before the start: rawJoined gets every raw record's bytes
    int slowState = -1;      // set before the start: the status callback of this state sleeps slowMs
    int slowMs = 0;
    // Set before the start: what the application does in its status callback once the state
    // is kept (with the recorder's lock let go): a call back into the SDK on its handle.
    std::function<void(uint32_t handle, int state)> onState;
    // Set before the start: called in the raw-data callback once the record is kept (the lock
    // let go), with the number of raw records so far.
    std::function<void(uint32_t handle, size_t records)> onRawRecord;
    // Set before the start: called in the decoded-frame callback once the frame is counted (the
    // lock let go), with the number of frames so far.
    std::function<void(uint32_t handle, int frames)> onDecodedFrame;
    std::string rawJoined;
    int frames = 0;
    int lastWidth = 0, lastHeight = 0;
    uint32_t handle = 0;

private:
    void checkAlive(uint32_t h) {
        // Begun on this thread before the stop (allowInFlight): the delivery the stop found
        // under way.
        const bool inFlight = m_allowInFlight && tl_entering == this && tl_enteringBeforeStop;
        tl_entering = nullptr;
        if (m_stopped && !inFlight) ++m_late;
        if (handle != 0 && h != handle) ++m_late;
    }
    // The delivery the calling thread has begun (deliveryEntering), and whether it began before
    // the stop; taken by the callback it delivers.
    static inline thread_local const Recorder* tl_entering = nullptr;
    static inline thread_local bool tl_enteringBeforeStop = false;
    bool m_allowInFlight = false;

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopped = false;
    int m_late = 0;
};

// One step of a check-order table: the export answered `want`, and a failure is also the
// calling thread's last error.
inline void expectChecked(int want, int rc) {
    EXPECT_EQ(want, rc);
    if (rc != 0) {
        EXPECT_EQ(rc, lastError().first);
    }
}

class SdkMedia : public SdkPlatform {
protected:
    std::string worldJson() const override { return mediaWorld(); }

    uint32_t startLive(uint32_t user, Recorder& rec, NORIX_HWND window = 0, bool frames = false,
                       const char* url = kCamera) {
        uint32_t h = 0;
        const int rc = frames ? NORIX_SDK_StartRealPlayEx(user, &h, url, window, &Recorder::onRaw, &Recorder::onStatus,
                                                          &Recorder::onFrame, &rec)
                              : NORIX_SDK_StartRealPlay(user, &h, url, window, &Recorder::onRaw, &Recorder::onStatus,
                                                        &rec);
        EXPECT_EQ(0, rc) << lastError().second;
        rec.setHandle(h);
        return h;
    }

    uint32_t startPlayback(uint32_t user, Recorder& rec, NORIX_HWND window = 0, bool frames = false) {
        uint32_t h = 0;
        const int rc = frames ? NORIX_SDK_StartPlaybackEx(user, &h, kRecordUrl, window, &Recorder::onRaw,
                                                          &Recorder::onStatus, &Recorder::onFrame, &rec)
                              : NORIX_SDK_StartPlayback(user, &h, kRecordUrl, window, &Recorder::onRaw,
                                                        &Recorder::onStatus, &rec);
        EXPECT_EQ(0, rc) << lastError().second;
        rec.setHandle(h);
        return h;
    }

    // Stops and checks that no callback comes afterwards.
    void stop(uint32_t handle, Recorder& rec) {
        EXPECT_EQ(0, NORIX_SDK_StopRealPlay(handle));
        rec.stopped();
    }
};

// Lowers the process's file size limit for as long as it lives; a write past it fails with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit lowered = m_old;
        lowered.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_set = false;
};

}  // namespace sdktest
