#include "IStreamCollectionInterface.h"

#include <cstring>
#include <map>
#include <mutex>

#include "Base/Log.h"
#include "Base/StringUtil.h"
#include "Common/MediaCodec.h"
#include "MediaHandlerScope.h"
#include "Records.h"
#include "SdkFrame.h"
#include "SdkTestHooks.h"
#include "ViewerKitBinding.h"
#include "SdkShared.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

// ---- PlayerChannelMap ------------------------------------------------------------------------

namespace {

// Never destroyed while the SDK may run player threads (they may outlive statics); freed when
// the library is unloaded after Cleanup (PlayerChannelMap::freeTable).
std::mutex* g_mapLock = nullptr;
std::map<int, std::weak_ptr<IStreamCollectionInterface>>* g_channelMap = nullptr;
std::once_flag g_mapMade;

void makeMap() {
    std::call_once(g_mapMade, [] {
        g_mapLock = new std::mutex;
        g_channelMap = new std::map<int, std::weak_ptr<IStreamCollectionInterface>>;
    });
}
std::mutex& mapLock() {
    makeMap();
    return *g_mapLock;
}
std::map<int, std::weak_ptr<IStreamCollectionInterface>>& channelMap() {
    makeMap();
    return *g_channelMap;
}

void onPlayerMessage(int channel, int code) {
    if (const auto c = PlayerChannelMap::find(channel)) c->messageHandler(channel, code);
}

void onPlayerFrame(int channel, const DecodedFrameInfo* frame, void* /*user*/) {
    if (!frame) return;
    const NORIX_SDK_DecodedFrameInfo copy = player::fromPlayer(*frame);
    if (const auto c = PlayerChannelMap::find(channel)) c->decodedFrameHandler(channel, &copy);
}

int onPlayerDecrypt(int channel, const ZR_Player_EncryptData* info, void* /*user*/) {
    const auto c = PlayerChannelMap::find(channel);
    return c ? c->decryptHandler(info) : 0;
}

// The gates the calling thread is inside, innermost last: a stop from inside a callback of its
// own handle must not wait for that callback (nor for a stop that waits for it). Deeper nesting
// than the room here is counted but not recorded (it takes an application that calls a handle
// from a callback of another, from a callback of a third...).
constexpr int kInsideRoom = 8;
thread_local const IStreamCollectionInterface* tl_inside[kInsideRoom];
thread_local int tl_depth = 0;

// How many times the calling thread is inside `c`'s gate.
int ownEntries(const IStreamCollectionInterface* c) {
    // Too deep to tell: taken as inside, which waits for nothing rather than for itself.
    if (tl_depth > kInsideRoom) return 1;
    int n = 0;
    for (int i = 0; i < tl_depth && i < kInsideRoom; ++i) n += tl_inside[i] == c;
    return n;
}

// ---- Waits between handles -------------------------------------------------------------------
//
// One record per thread, in the table while its thread waits in a stop: the handles it is
// inside (copied when it registered: they do not change while it waits) and the handle it
// waits for. Written and read only under g_waitLock; no memory is taken for it.
struct WaitRecord {
    uint32_t inside[kInsideRoom] = {};
    int insideCount = 0;
    uint32_t waitingFor = 0;
    bool listed = false;
    bool marked = false;  // reached by the circle search under way
    WaitRecord* next = nullptr;
    WaitRecord* prev = nullptr;

    bool isInside(uint32_t handle) const {
        for (int i = 0; i < insideCount; ++i)
            if (inside[i] == handle) return true;
        return false;
    }
};

thread_local WaitRecord tl_wait;
// Never destroyed: stops may run on threads that outlive statics.
std::mutex& waitLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
WaitRecord* g_waiting = nullptr;  // under waitLock()

// Under waitLock(): whether the calling thread, inside the handles of `self`, waiting for
// `target` would close a circle of waits.
bool closesCircleLocked(const WaitRecord& self, uint32_t target) {
    for (WaitRecord* r = g_waiting; r; r = r->next) r->marked = false;
    // The handles the wait depends on: the target, then each one a marked thread waits for.
    auto reached = [&](uint32_t handle) {
        if (handle == target) return true;
        for (const WaitRecord* r = g_waiting; r; r = r->next)
            if (r->marked && r->waitingFor == handle) return true;
        return false;
    };
    for (bool grew = true; grew;) {
        grew = false;
        for (WaitRecord* r = g_waiting; r; r = r->next) {
            if (r == &self || r->marked) continue;
            bool inReached = false;
            for (int i = 0; i < r->insideCount && !inReached; ++i) inReached = reached(r->inside[i]);
            if (!inReached) continue;
            // A thread inside what the wait depends on waits for a handle the caller is inside.
            if (self.isInside(r->waitingFor)) return true;
            r->marked = true;
            grew = true;
        }
    }
    return false;
}

}  // namespace

void PlayerChannelMap::freeTable() {
    delete g_channelMap;
    delete g_mapLock;
    g_channelMap = nullptr;
    g_mapLock = nullptr;
}

void PlayerChannelMap::add(int channel, const std::weak_ptr<IStreamCollectionInterface>& collection) {
    std::lock_guard<std::mutex> lk(mapLock());
    channelMap()[channel] = collection;
}

void PlayerChannelMap::remove(int channel) {
    std::lock_guard<std::mutex> lk(mapLock());
    channelMap().erase(channel);
}

std::shared_ptr<IStreamCollectionInterface> PlayerChannelMap::find(int channel) {
    std::lock_guard<std::mutex> lk(mapLock());
    auto it = channelMap().find(channel);
    return it == channelMap().end() ? nullptr : it->second.lock();
}

// ---- The port ------------------------------------------------------------------------------------

// Each handler runs with the collection held and marked as a stream library thread's (a call
// made from it waits for nothing that thread carries: see MediaHandlerScope).
void IStreamCollectionInterface::Port::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    const MediaHandlerScope scope(channel);
    if (const auto c = m_owner.hold()) c->streamHandler(channel, package);
}
void IStreamCollectionInterface::Port::statusHandler(const StreamChannel* channel, const StreamState& state) {
    const MediaHandlerScope scope(channel);
    if (const auto c = m_owner.hold()) c->statusHandler(channel, state);
}
void IStreamCollectionInterface::Port::cmdSeekAckHandler(const StreamChannel* channel, bool ok) {
    const MediaHandlerScope scope(channel);
    if (const auto c = m_owner.hold()) c->cmdSeekAckHandler(channel, ok);
}
void IStreamCollectionInterface::Port::cmdPlayctrlHandler(const StreamChannel* channel, MediaDock::StreamPlayCmd cmd,
                                                          bool ok) {
    const MediaHandlerScope scope(channel);
    if (const auto c = m_owner.hold()) c->cmdPlayctrlHandler(channel, cmd, ok);
}
void IStreamCollectionInterface::Port::cmdEndOfFileHandler(const StreamChannel* channel) {
    const MediaHandlerScope scope(channel);
    if (const auto c = m_owner.hold()) c->cmdEndOfFileHandler(channel);
}
void IStreamCollectionInterface::Port::cmdProgressHandler(const StreamChannel* channel, unsigned progress) {
    const MediaHandlerScope scope(channel);
    if (const auto c = m_owner.hold()) c->cmdProgressHandler(channel, progress);
}
MediaDock::StreamCollection::ColltionType_Type IStreamCollectionInterface::Port::Type() { return m_owner.Type(); }
void IStreamCollectionInterface::Port::poolCollectionProc() {
    if (const auto c = m_owner.hold()) c->poolCollectionProc();
}

// ---- The gate ------------------------------------------------------------------------------------

IStreamCollectionInterface::Entry::Entry(IStreamCollectionInterface& c) : m_c(c), m_entered(c.enter()) {}

IStreamCollectionInterface::Entry::~Entry() {
    if (m_entered) m_c.leave();
}

bool IStreamCollectionInterface::enter() {
    m_inside.fetch_add(1);
    if (m_closed.load()) {
        // Counted for a moment: a stop waiting meanwhile is woken again.
        if (m_inside.fetch_sub(1) >= 1) {
            std::lock_guard<std::mutex> lk(m_lifeLock);
            m_lifeChanged.notify_all();
        }
        SdkTestHooks::instance()->run(SdkTestHooks::GateRefused, m_playHandle);
        return false;
    }
    if (tl_depth < kInsideRoom) tl_inside[tl_depth] = this;
    ++tl_depth;
    return true;
}

void IStreamCollectionInterface::leave() {
    --tl_depth;
    m_inside.fetch_sub(1);
    if (m_closed.load()) {
        std::lock_guard<std::mutex> lk(m_lifeLock);
        m_lifeChanged.notify_all();
    }
}

void IStreamCollectionInterface::closeGate() {
    shutGate();
    stopRequested();
}

// ---- Waits between handles -------------------------------------------------------------------

IStreamCollectionInterface::WaitScope::WaitScope(uint32_t target) {
    WaitRecord& self = tl_wait;
    // A thread inside no gate closes no circle: no callback can be waiting for it.
    if (tl_depth == 0) return;
    std::lock_guard<std::mutex> lk(waitLock());
    // A wait inside a wait (a talkback's device channels stopped by its stop) keeps the
    // outer registration: the device channels belong to the same handle.
    if (self.listed) return;
    if (tl_depth > kInsideRoom) {
        // Too deep to tell what it is inside: taken as a circle, which waits for nothing.
        m_closes = true;
        return;
    }
    self.insideCount = 0;
    for (int i = 0; i < tl_depth; ++i) self.inside[self.insideCount++] = tl_inside[i]->playHandle();
    if (closesCircleLocked(self, target)) {
        m_closes = true;
        return;
    }
    self.waitingFor = target;
    self.listed = true;
    self.prev = nullptr;
    self.next = g_waiting;
    if (g_waiting) g_waiting->prev = &self;
    g_waiting = &self;
    m_registered = true;
}

IStreamCollectionInterface::WaitScope::~WaitScope() {
    if (!m_registered) return;
    WaitRecord& self = tl_wait;
    std::lock_guard<std::mutex> lk(waitLock());
    if (self.prev)
        self.prev->next = self.next;
    else
        g_waiting = self.next;
    if (self.next) self.next->prev = self.prev;
    self.next = self.prev = nullptr;
    self.listed = false;
    self.waitingFor = 0;
}

bool IStreamCollectionInterface::threadInside(uint32_t handle) {
    for (int i = 0; i < tl_depth && i < kInsideRoom; ++i)
        if (handle == 0 || tl_inside[i]->playHandle() == handle) return true;
    return tl_depth > kInsideRoom && handle == 0;
}

bool IStreamCollectionInterface::calledFromCallback() const {
    // Too deep to tell: taken as from a callback, which waits for nothing.
    if (tl_depth > kInsideRoom) return true;
    // The call's own entry counts once.
    return ownEntries(this) > 1;
}

bool IStreamCollectionInterface::stopHandle() {
    const int own = ownEntries(this);
    closeGate();
    // A thread inside the handle stops nothing itself and waits for nothing: another stop, a
    // switch closing a channel, or a channel's own stop may be waiting for this very callback
    // to return, while stopping the stream here would wait for them. The stream is stopped by
    // the next stop from outside, or else when the last thread inside lets the handle go (the
    // callback returning, most often), by the destructor. Nor does it wait for the handle's
    // callbacks on other threads: one that has not yet taken its last look at the gate (deliver)
    // never reaches the application now, and one that has is application code, which may be
    // waiting for this very thread (a lock of the application held around the stop).
    if (own > 0) return false;
    // The same for a thread inside another handle's callback when a thread inside this one
    // waits, directly or through others, for that callback: waiting would close the circle.
    const WaitScope wait(m_playHandle);
    if (wait.closesCircle()) return false;
    if (!m_stopClaimed.exchange(true)) {
        // The first stop from outside stops the stream, with no lock held.
        stopStream();
        std::lock_guard<std::mutex> lk(m_lifeLock);
        m_stopDone = true;
        m_lifeChanged.notify_all();
    }
    SdkTestHooks::instance()->run(SdkTestHooks::StopWaitsForCallbacks, m_playHandle);
    {
        std::unique_lock<std::mutex> lk(m_lifeLock);
        m_lifeChanged.wait(lk, [&] { return m_stopDone && m_inside.load() == 0; });
    }
    // The stream is stopped and no callback runs: the files are whole when the stop returns.
    closeOutputs();
    return true;
}

// ---- IStreamCollectionInterface ----------------------------------------------------------------

IStreamCollectionInterface::IStreamCollectionInterface(NORIX_HWND window, bool usePlayer)
    : m_window(window), m_usePlayer(usePlayer) {}

IStreamCollectionInterface::~IStreamCollectionInterface() {
    IStreamCollectionInterface::stopStream();
    // No thread is inside any more: the number may go to another channel now.
    if (m_stoppedPlayer >= 0) ZR_Player_FreeChannelId(m_stoppedPlayer);
    SdkTestHooks::instance()->run(SdkTestHooks::HandleFreeing, m_playHandle);
    m_freed->set();
}

void IStreamCollectionInterface::Freed::set() {
    std::lock_guard<std::mutex> lk(m_lock);
    m_done = true;
    m_changed.notify_all();
}

void IStreamCollectionInterface::Freed::wait() {
    std::unique_lock<std::mutex> lk(m_lock);
    m_changed.wait(lk, [&] { return m_done; });
}

bool IStreamCollectionInterface::Freed::done() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_done;
}

CmdResponse::ErrorInfo IStreamCollectionInterface::startStream(const std::string& /*url*/, const UserPtr& user,
                                                               const StreamCallbacks& callbacks,
                                                               const NORIX_RECT* rect, int rectArg) {
    m_user = user;
    m_callbacks = callbacks;
    if (m_window == 0 && !callbacks.decodedFrame && collectionKind() != KindTalkback) m_usePlayer = false;
    if (!m_usePlayer) return CmdResponse::ErrorInfo();

    const int channel = ZR_Player_GetChannelId();
    if (channel < 0) return CmdResponse::ErrorInfo(uint32_t(kInitFailed), "");
    if (rect)
        player::startPlayEx(channel, m_window, rect, rectArg);
    else
        player::startPlay(channel, m_window);
    ZR_Player_RegisterMessageArrivedHandler(channel, &onPlayerMessage);
    if (callbacks.decodedFrame) ZR_Player_RegisterDecodedFrameHander(channel, &onPlayerFrame, this);
    m_playerChannel.store(channel);
    PlayerChannelMap::add(channel, weak_from_this());
    return CmdResponse::ErrorInfo();
}

CmdResponse::ErrorInfo IStreamCollectionInterface::stopStream() {
    // Returns once no call of the delegate runs; it is never called afterwards.
    if (m_user && m_notifyRegistered.exchange(false))
        m_user->user.stopDecoderDownloaderStatusNotify(
            MediaDock::User::DecoderStatusCallback(&IStreamCollectionInterface::onDecoderDownloaded, this));
    const int channel = m_playerChannel.exchange(-1);
    if (channel >= 0) {
        PlayerChannelMap::remove(channel);
        ZR_Player_RegisterMessageArrivedHandler(channel, nullptr);
        // Returns once no handler of the channel runs or will run (but this thread's own).
        ZR_Player_StopPlay(channel);
        // A call inside the handle that read the number before may still use it: it finds the
        // channel stopped. The number is given back when the collection is freed.
        m_stoppedPlayer = channel;
    }
    return CmdResponse::ErrorInfo();
}

int IStreamCollectionInterface::controlStream(int, int64_t, int64_t*) { return record(kNotSupported); }
int IStreamCollectionInterface::seekStream(int, int64_t, int64_t) { return record(kNotSupported); }
int IStreamCollectionInterface::streamState(int*) { return record(kNotSupported); }

void IStreamCollectionInterface::streamHandler(const StreamChannel*, const MediaPackage* package) {
    if (m_callbacks.rawData)
        callApp([&] { m_callbacks.rawData(m_playHandle, package->getBuffer(), package->size(), m_callbacks.userData); });
    inputToPlayer(package);
}

void IStreamCollectionInterface::inputToPlayer(const MediaPackage* package) {
    const int channel = m_playerChannel.load();
    if (!m_usePlayer || channel < 0) return;
    const uint8_t type = package->getFrameType();
    if (!m_headerOpened.load()) {
        if (type != MediaPackage::FrameStreamHeader) return;
        using namespace Kel::Decoder;
        int video = MEDIA_CODEC_H264, audio = MEDIA_CODEC_PCM;
        package->getExtraCodecInfo(video, audio);
        {
            std::lock_guard<std::mutex> lk(m_downloadLock);
            m_openParam.isH26x = (video == MEDIA_CODEC_H263 || video == MEDIA_CODEC_H264) ? 1 : 0;
            m_openParam.videoCodec = video;
            m_openParam.audioCodec = audio;
            m_openParam.streamMode = collectionKind() == KindPlayback ? 1 : 0;
            m_openParam.bufferSize = 0x600000;
            player::openStream(channel, package->getBuffer(), package->size(), m_openParam);
        }
        m_headerOpened.store(true);
    }
    if (m_downloading.load()) return;

    const int r = ZR_Player_InputData(channel, package->getBuffer(), int(package->size()));
    if (r != -8) return;

    NORIX_SDK_DecoderCodecPair codecs;
    int attempts;
    {
        std::lock_guard<std::mutex> lk(m_downloadLock);
        attempts = m_downloadAttempts;
        codecs.videoCodec = m_openParam.videoCodec;
        codecs.audioCodec = m_openParam.audioCodec;
    }
    // After a first attempt only key frames try again.
    if (attempts != 0 && type != MediaPackage::FrameKey) return;
    if (!m_user) return;
    if (m_downloading.exchange(true)) return;
    m_notifyRegistered.store(true);
    {
        // The download may end on its own thread before this one has announced its start.
        std::lock_guard<std::mutex> lk(m_downloadLock);
        m_announcingDownload = true;
        m_earlyDownloadEnd.reset();
    }
    const CmdResponse::ErrorInfo e = m_user->user.queryAndDecoderDownloader(
        MediaDock::User::DecoderStatusCallback(&IStreamCollectionInterface::onDecoderDownloaded, this),
        unsigned(codecs.videoCodec));
    // Reports an end that came while the start was announced, after the announcement.
    auto announced = [this] {
        std::optional<CmdResponse::ErrorInfo> early;
        {
            std::lock_guard<std::mutex> lk(m_downloadLock);
            m_announcingDownload = false;
            early.swap(m_earlyDownloadEnd);
        }
        if (early) onDecoderDownloaded(0, *early);
    };
    if (e.ok() && attempts == 0) {
        bool draw = false;
        {
            std::lock_guard<std::mutex> lk(m_downloadLock);
            draw = m_downloadOsdId == -1 && m_window != 0;
        }
        if (draw) {
            int id = -1;
            ZR_Player_DrawText(channel, m_window, &id, "正在下载解码器，请稍候!", 10, 10, 100, -1);
            std::lock_guard<std::mutex> lk(m_downloadLock);
            m_downloadOsdId = id;
        }
        raiseStatus(NORIX_SDK_STATE_DECODER_DOWNLOAD_STARTED, &codecs, "解码器下载中!");
        announced();
        return;
    }
    // A refused query, or a retry whatever it answered: no end is waited for, so records reach
    // the player again at once (a retry's download may never report its end). An end that
    // came meanwhile is passed over.
    m_downloading.store(false);
    announced();
    if (attempts == 0) raiseStatus(NORIX_SDK_STATE_DECODER_DOWNLOAD_FAILED, &codecs, e.text.c_str());
    std::lock_guard<std::mutex> lk(m_downloadLock);
    ++m_downloadAttempts;
}

void IStreamCollectionInterface::onDecoderDownloaded(unsigned, const CmdResponse::ErrorInfo& result) {
    const auto self = hold();
    if (!self || !m_downloading.load()) return;
    NORIX_SDK_DecoderCodecPair codecs;
    int osd, attempts;
    {
        std::lock_guard<std::mutex> lk(m_downloadLock);
        if (m_announcingDownload) {
            // Ended before its start was announced: reported after NORIX_SDK_STATE_DECODER_DOWNLOAD_STARTED, with the overlay
            // that is still being drawn cleared.
            m_earlyDownloadEnd = result;
            return;
        }
        osd = m_downloadOsdId;
        m_downloadOsdId = -1;
        attempts = m_downloadAttempts++;
        codecs.videoCodec = m_openParam.videoCodec;
        codecs.audioCodec = m_openParam.audioCodec;
    }
    const int channel = m_playerChannel.load();
    if (osd != -1 && channel >= 0) ZR_Player_ClearOsd(channel, osd, 0);
    if (attempts == 0) {
        if (result.ok())
            raiseStatus(NORIX_SDK_STATE_DECODER_INSTALLED, &codecs, "解码器下载结束!");
        else
            raiseStatus(NORIX_SDK_STATE_DECODER_DOWNLOAD_FAILED, &codecs, result.text.c_str());
    }
    m_downloading.store(false);
}

void IStreamCollectionInterface::raiseStatus(int state, const void* param, const char* text) {
    if (m_callbacks.status)
        callApp([&] { m_callbacks.status(m_playHandle, state, param, text, m_callbacks.userData); });
}

void IStreamCollectionInterface::raiseResult(int state, int code, const char* text) {
    NORIX_SDK_StreamStatusResult r;
    std::memset(&r, 0, sizeof r);
    r.code = code;
    raiseStatus(state, &r, text);
}

void IStreamCollectionInterface::statusHandler(const StreamChannel*, const StreamState& state) {
    if (!m_callbacks.status) return;
    const int number = int(state.streamState());
    const StreamState::StreamStateParam& p = state.streamParam();
    const char* text = state.description().c_str();
    switch (number) {
    case NORIX_SDK_STATE_LIVE_REFUSED:
    case NORIX_SDK_STATE_PLAYBACK_REFUSED: {
        NORIX_SDK_StreamStatusRequestError r;
        std::memset(&r, 0, sizeof r);
        r.errorCode = p.resultCode;
        copyText(r.errorText, p.resultText);
        raiseStatus(number, &r, text);
        return;
    }
    case NORIX_SDK_STATE_LIVE_NO_DATA:
    case NORIX_SDK_STATE_PLAYBACK_NO_DATA: {
        NORIX_SDK_Time t;
        copyTime(p.noDataSince, &t);
        raiseStatus(number, &t, text);
        return;
    }
    case NORIX_SDK_STATE_LIVE_CONNECTION_LIMIT:
    case NORIX_SDK_STATE_PLAYBACK_CONNECTION_LIMIT: {
        const int32_t total = p.connectTotal;
        raiseStatus(number, &total, text);
        return;
    }
    case NORIX_SDK_STATE_LIVE_BANDWIDTH_LIMIT:
    case NORIX_SDK_STATE_PLAYBACK_BANDWIDTH_LIMIT: {
        const int32_t bandwidth = p.netBandwidth;
        raiseStatus(number, &bandwidth, text);
        return;
    }
    case NORIX_SDK_STATE_LIVE_TAKEN_OVER:
    case NORIX_SDK_STATE_PLAYBACK_TAKEN_OVER: {
        NORIX_SDK_StreamStatusTakenOver r;
        std::memset(&r, 0, sizeof r);
        copyText(r.userName, p.userSteals.username);
        copyText(r.organization, p.userSteals.organization);
        copyText(r.appUserName, p.userSteals.appUserName);
        r.priority = uint32_t(p.userSteals.priority);
        r.appPriority = uint32_t(p.userSteals.appPriority);
        copyText(r.ip, p.userSteals.ip);
        r.port = uint32_t(p.userSteals.port);
        r.stealsCode = uint32_t(p.userSteals.userStealsCode);
        raiseStatus(number, &r, text);
        return;
    }
    default: {
        NORIX_SDK_StreamStatusResult r;
        std::memset(&r, 0, sizeof r);
        r.code = p.resultCode;
        copyText(r.text, p.resultText);
        r.value = p.serverStatus;
        raiseStatus(number, &r, text);
        return;
    }
    }
}

void IStreamCollectionInterface::decodedFrameHandler(int, const NORIX_SDK_DecodedFrameInfo* frame) {
    if (!m_callbacks.decodedFrame || !frame) return;
    callApp([&] { m_callbacks.decodedFrame(m_playHandle, frame, m_callbacks.userData); });
}

void IStreamCollectionInterface::messageHandler(int, int code) {
    if (code != ZR_PLAYER_MESSAGE_DECRYPT_FAILED) return;
    const uint8_t zeros[8] = {};
    raiseStatus(NORIX_SDK_STATE_DECRYPT_FAILED, zeros, "视频解密失败");
}

void IStreamCollectionInterface::raisePlayerLost() {
    // Stopped before it is told: no more media (the credit would ask a new worker for room, and
    // the player library would play the channel into it), and no more frames.
    stopSource();
    const int channel = m_playerChannel.load();
    // Returns once no frame callback of the channel runs (this thread runs its message callback).
    if (channel >= 0 && m_callbacks.decodedFrame) ZR_Player_RegisterDecodedFrameHander(channel, nullptr, nullptr);
    raiseResult(NORIX_SDK_STATE_FAILED, kNoReply, "播放进程异常结束，回放已停止");
}

int IStreamCollectionInterface::registerDecryptCallback(NORIX_SDK_MediaDecryptCallback callback, void* user) {
    {
        std::lock_guard<std::mutex> lk(m_decryptLock);
        m_decryptCallback = callback;
        m_decryptUser = user;
        ++m_decryptChanges;
    }
    // The player's registration is made with no lock held: a removal waits until no player
    // callback of the channel runs, and a key request being delivered takes m_decryptLock. Two
    // registrations may reach the player in either order: each makes it again until no other
    // came meanwhile, so that the player's ends as the last one left the handle's.
    // Made from a callback of the handle, the player's registration may wait for a player
    // callback of the channel that stops the handle and waits for this callback: the wait is
    // registered, and none is made where it would close that circle (the handle is stopping,
    // its gate closed: no key request reaches the application any more).
    std::optional<WaitScope> wait;
    if (calledFromCallback()) {
        wait.emplace(m_playHandle);
        if (wait->closesCircle()) return 0;
    }
    for (;;) {
        bool registered;
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lk(m_decryptLock);
            registered = m_decryptCallback != nullptr;
            seen = m_decryptChanges;
        }
        SdkTestHooks::instance()->run(SdkTestHooks::DecryptRegistering, m_playHandle, registered ? 1 : 0);
        ZR_Player_RegisterDecryptCallback(m_playerChannel.load(), registered ? &onPlayerDecrypt : nullptr, this);
        std::lock_guard<std::mutex> lk(m_decryptLock);
        if (m_decryptChanges == seen) return 0;
    }
}

int IStreamCollectionInterface::decryptHandler(const void* info) {
    NORIX_SDK_MediaDecryptCallback callback;
    void* user;
    SdkTestHooks::instance()->run(SdkTestHooks::DecryptDelivery, m_playHandle);
    {
        std::lock_guard<std::mutex> lk(m_decryptLock);
        callback = m_decryptCallback;
        user = m_decryptUser;
    }
    // Removed while the request came: the player holds it for the next registration, which
    // may be under way now (a replacement made as a removal and a registration).
    if (!callback) return ZR_PLAYER_DECRYPT_NOT_TOLD;
    int result = 0;
    callApp([&] { result = callback(m_playHandle, info, user); });
    return result == ZR_PLAYER_DECRYPT_NOT_TOLD ? 0 : result;
}

}  // namespace NorixSdk
}  // namespace Ostrel
