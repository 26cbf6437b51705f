#pragma once

// Talkback and broadcast: the caller's microphone sent to one DVS (talkback, the DVS's sound
// played back) or to several at once (broadcast).
//
//   TalkbackCollection     the handle of one talkback or broadcast: an entry of the stream
//                          manager's table like every play handle (same start, gate, stop and
//                          freeing); its devices deliver their callbacks through its gate
//     SdkTalkBackSession   one talkback or broadcast; its devices grouped by audio format
//       TalkbackAudioGroup one capture device for one AudioFormatKey, and the talkback
//                          collections (one per DVS URL) that its encoded audio goes to
//         StreamCollectionTalkback  the stream channel of one DVS (kind 3)
//
// Formats: a URL with "dvsid" asks the DVS's basic information for its talkback formats and
// takes the first that is PCM, else A-law, else mu-law; anything else (no "dvsid", the request
// fails, no known format) speaks PCM, 8000 Hz, 16-bit, mono. The handle's stop cuts that
// request as it cuts a device's stream start. G.711 is always captured in 16
// bits; PCM in 8 or 16 bits as the DVS lists, else 16.
//
// Threads: starts, stops and state queries run on callers' threads; captured audio arrives on
// each group's capture thread, which sends it under the group's lock, so sending and taking a
// collection out exclude each other. A session is closed by the handle's stop (or when the
// handle is freed), outside every lock, and closing a group stops its capture (joining the
// thread) before it stops its collections. The handle's session lock is held while a state
// query reads the session. Lock order: the session lock, a capture device's sink lock, then a
// group's lock.

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "StreamCollectionTalkback.h"
#include "UserManager.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

class AudioCaptureDevice;
struct AudioCaptureSink;

struct AudioFormatKey {
    uint32_t channels = 1;
    uint32_t sampleRate = 8000;
    uint32_t bitsPerSample = 16;
    uint32_t codec = 0;  // 0 PCM, 1 G.711 A-law, 2 G.711 mu-law

    // "%d-%d-%d-%d" of the four values: the groups' order.
    std::string text() const;
    bool operator<(const AudioFormatKey& o) const { return text() < o.text(); }
    bool operator==(const AudioFormatKey& o) const {
        return channels == o.channels && sampleRate == o.sampleRate && bitsPerSample == o.bitsPerSample &&
               codec == o.codec;
    }
};

// Walks the four talkback formats of a DVS for one codec; key gets the format found (with the
// sample size the capture will use). False when the DVS lists none of that codec.
bool pickTalkbackFormat(const NORIX_SDK_DvsBasicInfo& info, uint32_t wantedCodec, AudioFormatKey& key);

class TalkbackAudioGroup {
public:
    explicit TalkbackAudioGroup(const AudioFormatKey& key) : m_key(key) {}
    // Stops the capture, then every collection (each waits for its channel's handlers; the
    // application's callbacks are the talkback handle's, whose stop or freeing closes this).
    ~TalkbackAudioGroup();

    const AudioFormatKey& key() const { return m_key; }
    // 0, or -201 recorded with the reason.
    int startCapture(const NORIX_GUID* captureDevice);
    // The microphone opened and the sink was added.
    bool captureOk() const { return m_captureOk; }
    void addChannel(std::shared_ptr<StreamCollectionTalkback> collection, const std::string& url);
    // The first collection's stream state: 0 with *state written; no collection: state 2.
    int firstState(int* state);

private:
    static void onCaptured(AudioCaptureDevice* device, AudioCaptureSink* sink, const uint8_t* data,
                           uint32_t length, void* user);
    void onCapturedAudio(const uint8_t* data, uint32_t length);

    const AudioFormatKey m_key;
    uint32_t m_captureId = 0;
    bool m_hasCapture = false;
    bool m_captureOk = false;
    uint32_t m_sinkHandle = 0;
    Base::AnnotatedMutex m_lock;  // m_channels and the sending
    std::vector<std::pair<std::shared_ptr<StreamCollectionTalkback>, std::string>> m_channels GUARDED_BY(m_lock);
};

// The device starts of one talkback or broadcast handle while its start runs: a stop (from any
// thread, any callback) cuts whatever the start waits for from the platform (a DVS's basic
// information, a device's stream start) and keeps the devices after it from starting, and no
// request of the start is sent after it. Waits for nothing.
class DeviceStarts {
public:
    // The device is about to start; false once the handle is stopping (it is not started).
    bool begin(const std::shared_ptr<StreamCollectionTalkback>& device);
    // Its start returned.
    void end();
    void stop();
    bool stopped();
    // What the start's platform requests are made with: the stop cancels it.
    MediaDock::RequestCancel& requests() { return m_requests; }

private:
    MediaDock::RequestCancel m_requests;
    std::mutex m_lock;
    bool m_stopped = false;                             // under m_lock
    std::shared_ptr<StreamCollectionTalkback> m_current;  // under m_lock: the device starting now
};

class SdkTalkBackSession {
public:
    // `gate`: the handle whose gate the devices' callbacks go through; `starts` (the handle's,
    // which outlives the session) lets a stop cut the device starts.
    SdkTalkBackSession(const UserPtr& user, uint32_t handle, const StreamCallbacks& callbacks,
                       const std::weak_ptr<IStreamCollectionInterface>& gate, DeviceStarts& starts);
    ~SdkTalkBackSession();

    // 0, or the code recorded as the last error.
    int addChannel(const NORIX_GUID* captureDevice, const std::string& url, bool playSound);
    // 0 when at least one URL was not a duplicate, else -103 (not recorded).
    int addBroadcastChannels(const NORIX_GUID* captureDevice, const NORIX_SDK_BroadcastUrlList& urls,
                             NORIX_SDK_StreamStatusCallback callback, void* userData);
    // Groups first (stopping captures and collections); idempotent.
    void close();

    uint32_t handle() const { return m_handle; }
    const SdkUser* user() const { return m_user.get(); }
    int talkbackState(int* state);
    int broadcastState(NORIX_SDK_BroadcastTalkbackState* out);

private:
    // The device's format: its DVS's talkback formats, or the default. False when the handle's
    // stop cut the request (or came before it: nothing was asked).
    bool formatOf(const std::string& url, AudioFormatKey& key);

    const UserPtr m_user;
    const uint32_t m_handle;
    StreamCallbacks m_callbacks;
    const std::weak_ptr<IStreamCollectionInterface> m_gate;
    DeviceStarts& m_starts;
    NORIX_SDK_StreamStatusCallback m_broadcastCallback = nullptr;  // kept; nothing reports through it
    bool m_isBroadcast = false;
    std::map<AudioFormatKey, std::unique_ptr<TalkbackAudioGroup>> m_groups;
    // Every URL tried, in order, with its collection (owned by a group; null when it failed).
    std::vector<std::pair<std::string, StreamCollectionTalkback*>> m_tried;
};

class TalkbackCollection : public IStreamCollectionInterface {
public:
    // A talkback from `captureDevice` (null: the default microphone) to the start's URL.
    explicit TalkbackCollection(const NORIX_GUID* captureDevice);
    // Closes the session if no stop did.
    ~TalkbackCollection() override;

    // Makes it a broadcast to `urls` (copied), with no callbacks. False without memory.
    bool setBroadcast(const NORIX_SDK_BroadcastUrlList& urls, NORIX_SDK_StreamStatusCallback callback,
                      void* userData);

    int collectionKind() const override { return KindTalkback; }
    // Opens the devices: 0, or the code and text the session recorded.
    CmdResponse::ErrorInfo startStream(const std::string& url, const UserPtr& user, const StreamCallbacks& callbacks,
                                       const NORIX_RECT* rect, int rectArg) override;
    // Takes the session out and closes it (captures, then device channels), outside the lock.
    CmdResponse::ErrorInfo stopStream() override;
    // The device start under way fails at once and no later device starts.
    void stopRequested() override { m_starts.stop(); }
    // A talkback plays nothing: -202, as for a handle that is not running.
    int controlStream(int cmd, int64_t value, int64_t* out) override;
    int seekStream(int seekType, int64_t seconds, int64_t milliseconds) override;
    // The first device's stream state; -202 once the session is closed.
    int streamState(int* out) override;
    int broadcastState(NORIX_SDK_BroadcastTalkbackState* out);
    StreamChannel* streamChannel() override { return nullptr; }
    void stopStreamChannel() override {}

private:
    bool m_hasDevice = false;
    NORIX_GUID m_device{};
    std::unique_ptr<NORIX_SDK_BroadcastUrlList> m_broadcastUrls;  // set for a broadcast
    NORIX_SDK_StreamStatusCallback m_broadcastCallback = nullptr;
    void* m_broadcastUser = nullptr;
    DeviceStarts m_starts;  // before m_session, which refers to it
    Base::AnnotatedMutex m_sessionLock;
    std::unique_ptr<SdkTalkBackSession> m_session GUARDED_BY(m_sessionLock);
};

}  // namespace NorixSdk
}  // namespace Ostrel
