#include "Talkback.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "AudioCapture.h"
#include "Base/MediaPackage.h"
#include "Base/MemPool.h"
#include "Base/StringUtil.h"
#include "Base/URI.h"
#include "Common/MediaCodec.h"
#include "SdkFrame.h"
#include "Requests.h"
#include "SdkTestHooks.h"
#include "ViewerKitBinding.h"

namespace Ostrel {
namespace NorixSdk {

namespace {

const char* const kCaptureOpenFailed = "打开录音设备失败";
const char* const kCaptureSinkFailed = "录音设备启动录音失败";

// The stream state a device that could not be spoken to shows: failed.
const int kFailedState = 2;

}  // namespace

// ---- Formats -------------------------------------------------------------------------------------

std::string AudioFormatKey::text() const {
    char t[64];
    std::snprintf(t, sizeof t, "%d-%d-%d-%d", int(channels), int(sampleRate), int(bitsPerSample), int(codec));
    return t;
}

bool pickTalkbackFormat(const NORIX_SDK_DvsBasicInfo& info, uint32_t wantedCodec, AudioFormatKey& key) {
    for (const NORIX_SDK_TalkbackAudioFormat& f : info.talkbackFormats) {
        if (f.audioType == 0xFFFFFFFFu) break;  // the end of a shorter list
        if (f.audioType < 1 || f.audioType > 3) continue;
        key.codec = f.audioType - 1;
        key.channels = f.audioChannels;
        key.sampleRate = f.audioSamplePerSec;
        // The encoders take 16-bit samples; PCM goes out as captured, in 8 or 16 bits. The
        // DVS's field counts bits per second for some devices: anything else means 16.
        key.bitsPerSample = key.codec == 0 && (f.audioBitsPerSec == 8 || f.audioBitsPerSec == 16) ? f.audioBitsPerSec : 16;
        if (key.codec == wantedCodec) return true;
    }
    return false;
}

// ---- TalkbackAudioGroup --------------------------------------------------------------------------

TalkbackAudioGroup::~TalkbackAudioGroup() {
    // The capture thread ends first: no delivery runs while the collections go.
    if (m_hasCapture) AudioCaptureRegistry::instance().remove(m_captureId);
    std::vector<std::pair<std::shared_ptr<StreamCollectionTalkback>, std::string>> channels;
    {
        Base::LockGuard lk(m_lock);
        channels.swap(m_channels);
    }
    for (auto& c : channels) c.first->stopHandle();
}

int TalkbackAudioGroup::startCapture(const NORIX_GUID* captureDevice) {
    // Not under m_lock: the capture thread calls the sink with the device's sink lock held and
    // then takes m_lock, so holding m_lock around addSink would take the two the other way.
    // The capture fields are only touched by the session's own thread.
    AudioCaptureRegistry& registry = AudioCaptureRegistry::instance();
    if (!registry.create(&m_captureId)) return record(kInitFailed, kCaptureOpenFailed);
    m_hasCapture = true;
    const std::shared_ptr<AudioCaptureDevice> device = registry.find(m_captureId);
    if (!device || !device->start(captureDevice, m_key.channels, m_key.sampleRate, m_key.bitsPerSample))
        return record(kInitFailed, kCaptureOpenFailed);
    if (!device->addSink(&m_sinkHandle, int(m_key.codec), &TalkbackAudioGroup::onCaptured, this))
        return record(kInitFailed, kCaptureSinkFailed);
    m_captureOk = true;
    return kOk;
}

void TalkbackAudioGroup::addChannel(std::shared_ptr<StreamCollectionTalkback> collection, const std::string& url) {
    Base::LockGuard lk(m_lock);
    m_channels.emplace_back(std::move(collection), url);
}

int TalkbackAudioGroup::firstState(int* state) {
    Base::LockGuard lk(m_lock);
    if (m_channels.empty()) {
        *state = kFailedState;
        return kOk;
    }
    return m_channels.front().first->streamState(state);
}

void TalkbackAudioGroup::onCaptured(AudioCaptureDevice*, AudioCaptureSink*, const uint8_t* data, uint32_t length,
                                    void* user) {
    static_cast<TalkbackAudioGroup*>(user)->onCapturedAudio(data, length);
}

void TalkbackAudioGroup::onCapturedAudio(const uint8_t* data, uint32_t length) {
    static Base::DynamicMallocFreeMem pool;
    using namespace Kel::Decoder;
    const uint8_t codecId = m_key.codec == 1 ? MEDIA_CODEC_G711A : m_key.codec == 2 ? MEDIA_CODEC_G711MU : MEDIA_CODEC_PCM;
    Base::LockGuard lk(m_lock);
    if (m_channels.empty()) return;
    // One record for every channel of the group, its payload from the pool.
    Base::MediaPackage package(Base::MediaPackage::FrameAudio, codecId, 0, length, 0, 0, &pool);
    if (!package.isValid()) return;
    std::memcpy(package.getFrameBuffer(), data, length);
    if (!package.commitFrameData()) return;
    for (auto& c : m_channels)
        if (StreamChannel* channel = c.first->streamChannel()) channel->sendMedia(&package);
}

// ---- SdkTalkBackSession --------------------------------------------------------------------------

// ---- DeviceStarts --------------------------------------------------------------------------------

bool DeviceStarts::begin(const std::shared_ptr<StreamCollectionTalkback>& device) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_stopped) return false;
    m_current = device;
    return true;
}

void DeviceStarts::end() {
    std::lock_guard<std::mutex> lk(m_lock);
    m_current.reset();
}

void DeviceStarts::stop() {
    std::shared_ptr<StreamCollectionTalkback> current;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_stopped = true;
        current = m_current;
    }
    // Outside the lock: the device's channel is told with its own lock, and waits for nothing;
    // a request of the start waiting for its answer returns at once.
    m_requests.cancel();
    if (current) current->stopRequested();
}

bool DeviceStarts::stopped() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_stopped;
}

// ---- SdkTalkBackSession --------------------------------------------------------------------------

SdkTalkBackSession::SdkTalkBackSession(const UserPtr& user, uint32_t handle, const StreamCallbacks& callbacks,
                                       const std::weak_ptr<IStreamCollectionInterface>& gate, DeviceStarts& starts)
    : m_user(user), m_handle(handle), m_callbacks(callbacks), m_gate(gate), m_starts(starts) {}

SdkTalkBackSession::~SdkTalkBackSession() { close(); }

void SdkTalkBackSession::close() {
    m_tried.clear();
    m_groups.clear();
}

bool SdkTalkBackSession::formatOf(const std::string& url, AudioFormatKey& key) {
    key = AudioFormatKey();
    Base::URI uri("VDR", "local", 0);
    uri.parse(url);
    Base::URI::Value dvs;
    if (!uri.getIdentifier("dvsid", dvs)) return true;
    const uint32_t centre = uri.getHost().readUint32();
    NORIX_SDK_DvsBasicInfo info;
    std::memset(&info, 0, sizeof info);
    SdkTestHooks::instance()->run(SdkTestHooks::TalkbackFormatAsking, m_handle);
    // Asked with the handle's requests: a stop ends the wait at once, and after a stop nothing
    // is asked.
    const int rc = DvsRequestContext(m_user, centre, dvs.readUint32()).getDvsBasicInfo(&info, &m_starts.requests());
    if (m_starts.stopped()) return false;
    if (rc != 0) return true;
    for (uint32_t codec = 0; codec < 3; ++codec) {
        AudioFormatKey found;
        if (pickTalkbackFormat(info, codec, found)) {
            key = found;
            return true;
        }
    }
    return true;
}

int SdkTalkBackSession::addChannel(const NORIX_GUID* captureDevice, const std::string& url, bool playSound) {
    AudioFormatKey key;
    if (!formatOf(url, key)) {
        m_tried.emplace_back(url, nullptr);
        return record(NORIX_SDK_E_START_STREAM, "stopped while it started");
    }
    auto it = m_groups.find(key);
    if (it == m_groups.end()) {
        std::unique_ptr<TalkbackAudioGroup> group(new (std::nothrow) TalkbackAudioGroup(key));
        if (!group) return record(kInitFailed, kCaptureOpenFailed);
        it = m_groups.emplace(key, std::move(group)).first;
        SdkTestHooks::instance()->run(SdkTestHooks::TalkbackCaptureOpening, m_handle);
        const int rc = it->second->startCapture(captureDevice);
        if (rc != kOk) {
            m_tried.emplace_back(url, nullptr);
            return rc;
        }
    } else if (!it->second->captureOk()) {
        // The group's microphone could not be opened for an earlier device of this format.
        m_tried.emplace_back(url, nullptr);
        return record(kInitFailed, kCaptureOpenFailed);
    }
    std::shared_ptr<StreamCollectionTalkback> collection(new (std::nothrow) StreamCollectionTalkback(playSound));
    if (!collection) {
        m_tried.emplace_back(url, nullptr);
        return record(kInitFailed, "new SdkTalkBackSession error");
    }
    collection->setPlayHandle(m_handle);
    collection->setAppGate(m_gate);
    // The handle's stop cuts this start (or came before it: the device is not started).
    if (!m_starts.begin(collection)) {
        m_tried.emplace_back(url, nullptr);
        return record(NORIX_SDK_E_START_STREAM, "stopped while it started");
    }
    const CmdResponse::ErrorInfo e = collection->startTalkback(url, m_callbacks, m_user);
    m_starts.end();
    if (!e.ok()) {
        // The refused collection stops and goes here.
        collection.reset();
        m_tried.emplace_back(url, nullptr);
        return record(e.signedCode(), e.text);
    }
    StreamCollectionTalkback* kept = collection.get();
    it->second->addChannel(std::move(collection), url);
    m_tried.emplace_back(url, kept);
    return kOk;
}

int SdkTalkBackSession::addBroadcastChannels(const NORIX_GUID* captureDevice, const NORIX_SDK_BroadcastUrlList& urls,
                                             NORIX_SDK_StreamStatusCallback callback, void* userData) {
    m_broadcastCallback = callback;
    m_callbacks.userData = userData;
    m_isBroadcast = true;
    int counted = 0;
    for (int32_t i = 0; i < urls.count; ++i) {
        const char* field = urls.urls[i];
        const std::string url(field, strnlen(field, sizeof urls.urls[i]));
        bool duplicate = false;
        for (const auto& t : m_tried) duplicate = duplicate || t.first == url;
        if (duplicate) continue;
        // Stopped while it starts: the devices after the stop are not started.
        if (m_starts.stopped()) break;
        ++counted;
        // A device that fails leaves its error as the last error and shows as failed in the
        // broadcast state; the others go on.
        addChannel(captureDevice, url, false);
    }
    return counted > 0 ? kOk : record(kBadParam);
}

int SdkTalkBackSession::talkbackState(int* state) {
    if (m_groups.empty()) return kNoObject;
    return m_groups.begin()->second->firstState(state);
}

int SdkTalkBackSession::broadcastState(NORIX_SDK_BroadcastTalkbackState* out) {
    out->count = 0;
    // A broadcast none of whose devices could be opened has no state to give.
    bool anyOpen = false;
    for (const auto& t : m_tried) anyOpen = anyOpen || t.second != nullptr;
    if (!anyOpen) return kNoObject;
    for (const auto& t : m_tried) {
        if (out->count >= NORIX_SDK_BROADCAST_MAX) break;
        NORIX_SDK_BroadcastTalkbackEntry& e = out->entries[out->count];
        Base::strncpy(e.url, sizeof e.url, t.first.c_str(), unsigned(t.first.size()));
        int state = kFailedState;
        if (t.second) t.second->streamState(&state);
        e.state = state;
        ++out->count;
    }
    return kOk;
}

// ---- TalkbackCollection --------------------------------------------------------------------------

TalkbackCollection::TalkbackCollection(const NORIX_GUID* captureDevice) : IStreamCollectionInterface(0, false) {
    if (captureDevice) {
        m_device = *captureDevice;
        m_hasDevice = true;
    }
}

TalkbackCollection::~TalkbackCollection() { TalkbackCollection::stopStream(); }

bool TalkbackCollection::setBroadcast(const NORIX_SDK_BroadcastUrlList& urls, NORIX_SDK_StreamStatusCallback callback,
                                      void* userData) {
    m_broadcastUrls.reset(new (std::nothrow) NORIX_SDK_BroadcastUrlList());
    if (!m_broadcastUrls) return false;
    // Only the fields counted: a caller may pass a block that ends after them (the export
    // checked the count).
    m_broadcastUrls->count = urls.count;
    std::memcpy(m_broadcastUrls->urls, urls.urls, size_t(urls.count) * sizeof urls.urls[0]);
    m_broadcastCallback = callback;
    m_broadcastUser = userData;
    return true;
}

CmdResponse::ErrorInfo TalkbackCollection::startStream(const std::string& url, const UserPtr& user,
                                                       const StreamCallbacks& callbacks, const NORIX_RECT*, int) {
    // The handle's own part: its user (a logout stops it) and no player channel; the callbacks
    // are the devices'.
    IStreamCollectionInterface::startStream(url, user, StreamCallbacks(), nullptr, 0);
    std::unique_ptr<SdkTalkBackSession> session(
        new (std::nothrow) SdkTalkBackSession(user, playHandle(), callbacks, weak_from_this(), m_starts));
    if (!session) return CmdResponse::ErrorInfo(uint32_t(kInitFailed), "new SdkTalkBackSession error");
    const NORIX_GUID* device = m_hasDevice ? &m_device : nullptr;
    const int rc = m_broadcastUrls
                       ? session->addBroadcastChannels(device, *m_broadcastUrls, m_broadcastCallback, m_broadcastUser)
                       : session->addChannel(device, url, true);
    if (rc != kOk) {
        // The session recorded why: handed on with its text (the session closes here).
        int code = rc;
        char text[512] = {};
        NORIX_SDK_GetLastError(&code, text, int(sizeof text));
        return CmdResponse::ErrorInfo(uint32_t(rc), text);
    }
    Base::LockGuard lk(m_sessionLock);
    m_session = std::move(session);
    return CmdResponse::ErrorInfo();
}

CmdResponse::ErrorInfo TalkbackCollection::stopStream() {
    std::unique_ptr<SdkTalkBackSession> session;
    {
        Base::LockGuard lk(m_sessionLock);
        session.swap(m_session);
    }
    // Closed outside the lock: it joins capture threads and stops the device channels, which
    // wait for their handlers.
    session.reset();
    return IStreamCollectionInterface::stopStream();
}

int TalkbackCollection::controlStream(int, int64_t, int64_t*) { return record(kNoObject); }
int TalkbackCollection::seekStream(int, int64_t, int64_t) { return record(kNoObject); }

int TalkbackCollection::streamState(int* out) {
    Base::LockGuard lk(m_sessionLock);
    return m_session ? m_session->talkbackState(out) : int(kNoObject);
}

int TalkbackCollection::broadcastState(NORIX_SDK_BroadcastTalkbackState* out) {
    Base::LockGuard lk(m_sessionLock);
    return m_session ? m_session->broadcastState(out) : int(kNoObject);
}

}  // namespace NorixSdk
}  // namespace Ostrel
