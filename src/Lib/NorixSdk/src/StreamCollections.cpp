/*
 * Carries media from stream channels to the application's callbacks and the player. A start takes
 * a player channel, enters it in a process-wide map, then opens the stream channel; player
 * callbacks find their collection through that map. A stop ends the stream channel first and the
 * player channel second, so no package arrives for a channel being freed. When the player cannot
 * take the media, a decoder download is started and feeding pauses meanwhile. Playback adds
 * credit, asking for media in portions as the player has room, and a seek that drops old packages
 * until its answer and holds new ones until the player is emptied.
 */
#include "StreamCollections.h"

#include <cstring>

#include "Base/Log.h"
#include "Base/StringUtil.h"
#include "Records.h"
#include "SdkFrame.h"
#include "ViewerKitBinding.h"
#include "SdkShared.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

// ---- PlayerChannelMap ------------------------------------------------------------------------

namespace {

std::mutex& mapLock() {
    static std::mutex* m = new std::mutex;  // never destroyed: player threads may outlive statics
    return *m;
}
// Allocated once and left alive for the same reason as the lock. The reference may only be used
// while mapLock() is held, as add, remove and find do.
std::map<int, IStreamCollectionInterface*>& channelMap() {
    static auto* m = new std::map<int, IStreamCollectionInterface*>;
    return *m;
}

// The collection is called after find has let go of the map's lock, so a handler may take its time
// or use the map itself. The pointer stays valid because stopStream removes the entry and then
// waits for running handlers before the object can go.
void onPlayerMessage(int channel, int code) {
    if (IStreamCollectionInterface* c = PlayerChannelMap::find(channel)) c->messageHandler(channel, code);
}

// The player's frame description is converted into the SDK's own structure. The application
// receives a pointer to this local copy, so it is valid only during the callback.
void onPlayerFrame(int channel, const DecodedFrameInfo* frame, void* /*user*/) {
    if (!frame) return;
    const NORIX_SDK_DecodedFrameInfo copy = player::fromPlayer(*frame);
    if (IStreamCollectionInterface* c = PlayerChannelMap::find(channel)) c->decodedFrameHandler(channel, &copy);
}

// A channel that is no longer in the map answers 0, the same result decryptHandler gives when no
// callback is set.
int onPlayerDecrypt(int channel, const ZR_Player_EncryptData* info, void* /*user*/) {
    IStreamCollectionInterface* c = PlayerChannelMap::find(channel);
    return c ? c->decryptHandler(info) : 0;
}

}  // namespace

// Adding a channel number that is already present replaces its collection, so a number the player
// hands out again leads to its new owner.
void PlayerChannelMap::add(int channel, IStreamCollectionInterface* collection) {
    std::lock_guard<std::mutex> lk(mapLock());
    channelMap()[channel] = collection;
}

void PlayerChannelMap::remove(int channel) {
    std::lock_guard<std::mutex> lk(mapLock());
    channelMap().erase(channel);
}

IStreamCollectionInterface* PlayerChannelMap::find(int channel) {
    std::lock_guard<std::mutex> lk(mapLock());
    auto it = channelMap().find(channel);
    return it == channelMap().end() ? nullptr : it->second;
}

// ---- IStreamCollectionInterface ----------------------------------------------------------------

IStreamCollectionInterface::IStreamCollectionInterface(NORIX_HWND window, bool usePlayer)
    : m_window(window), m_usePlayer(usePlayer) {}

IStreamCollectionInterface::~IStreamCollectionInterface() { IStreamCollectionInterface::stopStream(); }

// Prepares only the player side; the URL is used by the derived class. The user and the callbacks
// are stored before any player handler is registered, because a handler may run at once and reads
// them.
CmdResponse::ErrorInfo IStreamCollectionInterface::startStream(const std::string& /*url*/, const UserPtr& user,
                                                               const StreamCallbacks& callbacks,
                                                               const NORIX_RECT* rect, int rectArg) {
    m_user = user;
    m_callbacks = callbacks;
    // With neither a window nor a frame callback nothing would use the decoded picture, so no
    // player channel is taken. Talkback is excepted: it has window 0 as well, but needs the player
    // for sound.
    if (m_window == 0 && !callbacks.decodedFrame && collectionKind() != KindTalkback) m_usePlayer = false;
    if (!m_usePlayer) return CmdResponse::ErrorInfo();

    const int channel = ZR_Player_GetChannelId();
    // SingleStreamCollectionInterface::startStream passes over this error and streams without a
    // player; m_playerChannel then stays negative, which the other methods test for.
    if (channel < 0) return CmdResponse::ErrorInfo(uint32_t(kInitFailed), "");
    if (rect)
        player::startPlayEx(channel, m_window, rect, rectArg);
    else
        player::startPlay(channel, m_window);
    ZR_Player_RegisterMessageArrivedHandler(channel, &onPlayerMessage);
    if (callbacks.decodedFrame) ZR_Player_RegisterDecodedFrameHander(channel, &onPlayerFrame, this);
    m_playerChannel.store(channel);
    // Messages that arrive before this entry exists find no collection and are dropped by
    // onPlayerMessage.
    PlayerChannelMap::add(channel, this);
    return CmdResponse::ErrorInfo();
}

// May run more than once, as the destructors call it again: each exchange hands the registration
// or the channel number to one caller, and a later call finds nothing to do. The delegate is
// withdrawn with the same function and object pair it was registered with.
CmdResponse::ErrorInfo IStreamCollectionInterface::stopStream() {
    // Returns once no call of the delegate runs; it is never called afterwards.
    if (m_user && m_notifyRegistered.exchange(false))
        m_user->user.stopDecoderDownloaderStatusNotify(
            MediaDock::User::DecoderStatusCallback(&IStreamCollectionInterface::onDecoderDownloaded, this));
    const int channel = m_playerChannel.exchange(-1);
    if (channel >= 0) {
        // The map entry goes first, so that new player callbacks find no collection while the
        // channel is shut down. The number is freed last, since from then on the player may give
        // it to another collection.
        PlayerChannelMap::remove(channel);
        ZR_Player_RegisterMessageArrivedHandler(channel, nullptr);
        // Returns once no handler of the channel runs or will run.
        ZR_Player_StopPlay(channel);
        ZR_Player_FreeChannelId(channel);
    }
    return CmdResponse::ErrorInfo();
}

int IStreamCollectionInterface::controlStream(int, int64_t, int64_t*) { return record(kNotSupported); }
int IStreamCollectionInterface::seekStream(int, int64_t, int64_t) { return record(kNotSupported); }
int IStreamCollectionInterface::streamState(int*) { return record(kNotSupported); }

// The raw-data callback comes first and does not depend on the player: it also receives packages
// that inputToPlayer drops before the header or during a decoder download.
void IStreamCollectionInterface::streamHandler(const StreamChannel*, const MediaPackage* package) {
    if (m_callbacks.rawData)
        m_callbacks.rawData(m_playHandle, package->getBuffer(), package->size(), m_callbacks.userData);
    inputToPlayer(package);
}

// Feeds one package to the player. Nothing is fed until a stream header has opened the player's
// stream; the header supplies the codecs. When the player answers -8, a decoder for the video
// codec is requested, and packages are withheld while that first download runs. The outcome comes
// back through onDecoderDownloaded, on whichever thread the download ends.
void IStreamCollectionInterface::inputToPlayer(const MediaPackage* package) {
    const int channel = m_playerChannel.load();
    if (!m_usePlayer || channel < 0) return;
    const uint8_t type = package->getFrameType();
    if (!m_headerOpened.load()) {
        if (type != MediaPackage::FrameStreamHeader) return;
        int video = 1, audio = 35;
        package->getExtraCodecInfo(video, audio);
        {
            std::lock_guard<std::mutex> lk(m_downloadLock);
            // The open parameters are written under m_downloadLock because onDecoderDownloaded
            // reads the codecs from them on another thread. Only a playback opens the player with
            // streamMode 1.
            m_openParam.isH26x = (video == 0 || video == 1) ? 1 : 0;
            m_openParam.videoCodec = video;
            m_openParam.audioCodec = audio;
            m_openParam.streamMode = collectionKind() == KindPlayback ? 1 : 0;
            m_openParam.bufferSize = 0x600000;
            player::openStream(channel, package->getBuffer(), package->size(), m_openParam);
        }
        // The header package does not end here: it goes on to ZR_Player_InputData below like any
        // later package.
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
    // The exchange lets one caller start the download; a second one arriving here finds the flag
    // raised and leaves.
    if (m_downloading.exchange(true)) return;
    // Raised before the query hands out the delegate, so that a stopStream from here on knows
    // there is one to withdraw.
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
            // The early end is taken out under the lock but reported after it is released:
            // onDecoderDownloaded locks the same mutex, which is not recursive. With the
            // announcing flag cleared, that call is now processed instead of being stored again.
            std::lock_guard<std::mutex> lk(m_downloadLock);
            m_announcingDownload = false;
            early.swap(m_earlyDownloadEnd);
        }
        if (early) onDecoderDownloaded(0, *early);
    };
    // Only a first attempt with an accepted query waits for its end. m_downloading stays raised on
    // this path, so packages are kept from the player until onDecoderDownloaded lowers it.
    if (e.ok() && attempts == 0) {
        bool draw = false;
        {
            std::lock_guard<std::mutex> lk(m_downloadLock);
            // An id of -1 means that no overlay is drawn. The drawing itself happens without the
            // lock, so a slow player does not block the download's thread.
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
    // Called after m_downloading was lowered on purpose: onDecoderDownloaded then returns at its
    // first check, so this only clears the announcing flag and the stored end.
    announced();
    // Only the first refusal is told. If the first query is refused, the count goes from 0 to 1;
    // when a later key frame is answered with -8 the query is repeated silently and the count
    // becomes 2.
    if (attempts == 0) raiseStatus(NORIX_SDK_STATE_DECODER_DOWNLOAD_FAILED, &codecs, e.text.c_str());
    std::lock_guard<std::mutex> lk(m_downloadLock);
    ++m_downloadAttempts;
}

// Ends a pending download; a call with none pending is ignored. The overlay id and the attempt
// count are taken over under the lock, while the player and the application are called without it.
void IStreamCollectionInterface::onDecoderDownloaded(unsigned, const CmdResponse::ErrorInfo& result) {
    if (!m_downloading.load()) return;
    NORIX_SDK_DecoderCodecPair codecs;
    int osd, attempts;
    {
        std::lock_guard<std::mutex> lk(m_downloadLock);
        if (m_announcingDownload) {
            // Ended before its start was announced: reported after state 20, with the overlay
            // that is still being drawn cleared.
            m_earlyDownloadEnd = result;
            return;
        }
        osd = m_downloadOsdId;
        m_downloadOsdId = -1;
        // Takes the old count and raises the stored one: an end with 0 here is told to the
        // application, and further attempts are then limited to key frames.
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
    // Lowered last, so that the player gets packages again only after the overlay is cleared and
    // the result has been told.
    m_downloading.store(false);
}

void IStreamCollectionInterface::raiseStatus(int state, const void* param, const char* text) {
    if (m_callbacks.status) m_callbacks.status(m_playHandle, state, param, text, m_callbacks.userData);
}

// The text is passed as the callback's description; every field of the result structure other than
// the code stays zero.
void IStreamCollectionInterface::raiseResult(int state, int code, const char* text) {
    NORIX_SDK_StreamStatusResult r;
    std::memset(&r, 0, sizeof r);
    r.code = code;
    raiseStatus(state, &r, text);
}

// The state number decides which structure the application finds behind the parameter pointer: a
// refusal, a time, a 32-bit number, a takeover or, for the other states, the general result. A new
// state with its own structure needs its own case here. The structures and the text live only for
// the duration of the callback, so the application must copy what it keeps.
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
        // Cleared before it is filled, so that fields not set below reach the application as zero.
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
    m_callbacks.decodedFrame(m_playHandle, frame, m_callbacks.userData);
}

// The base handles the decryption failure alone and ignores other player messages;
// StreamCollectionPlayback overrides this to pass its messages to the play control.
void IStreamCollectionInterface::messageHandler(int, int code) {
    if (code != ZR_PLAYER_MESSAGE_DECRYPT_FAILED) return;
    const uint8_t zeros[8] = {};
    raiseStatus(NORIX_SDK_STATE_DECRYPT_FAILED, zeros, "视频解密失败");
}

// The player channel is neither freed nor taken out of the map here, since this runs inside that
// channel's own message callback; stopStream does both later.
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
    std::lock_guard<std::mutex> lk(m_decryptLock);
    // The player is told only when the callback changes. Registering the same callback with
    // another user pointer just replaces the pointer, which decryptHandler picks up at its next
    // call.
    if (callback != m_decryptCallback)
        ZR_Player_RegisterDecryptCallback(m_playerChannel.load(), callback ? &onPlayerDecrypt : nullptr, this);
    m_decryptCallback = callback;
    m_decryptUser = user;
    return 0;
}

// Callback and user pointer are copied as a pair under the lock and called without it, so the
// callback may itself register another one without blocking on m_decryptLock.
int IStreamCollectionInterface::decryptHandler(const void* info) {
    NORIX_SDK_MediaDecryptCallback callback;
    void* user;
    {
        std::lock_guard<std::mutex> lk(m_decryptLock);
        callback = m_decryptCallback;
        user = m_decryptUser;
    }
    return callback ? callback(m_playHandle, info, user) : 0;
}

// ---- SingleStreamCollectionInterface -----------------------------------------------------------

SingleStreamCollectionInterface::~SingleStreamCollectionInterface() { SingleStreamCollectionInterface::stopStream(); }

// Needs a user that is not null. The player side is set up first, because packages may arrive on
// the stream's thread as soon as the channel starts. If the start fails, the channel and the
// player remain until stopStream or the destructor releases them.
CmdResponse::ErrorInfo SingleStreamCollectionInterface::startStream(const std::string& url, const UserPtr& user,
                                                                    const StreamCallbacks& callbacks,
                                                                    const NORIX_RECT* rect, int rectArg) {
    // Without a player channel the stream still runs (raw data, no picture).
    IStreamCollectionInterface::startStream(url, user, callbacks, rect, rectArg);
    m_channel = user->user.createStreamChannel(url, StreamChannel::StreamType(collectionKind()), this,
                                               MediaDock::StreamTransferType_Default);
    if (!m_channel) return CmdResponse::ErrorInfo(uint32_t(kCreateStreamFailed), "");
    // The resume position has to be in place before the start, which is when the channel begins
    // its work.
    m_channel->setBrokenPos(m_breakSequence, m_breakTime);
    return m_channel->start(StreamChannel::StreamMode_Sync);
}

// The stream goes before the player, so that no package handler is feeding the player channel when
// the base frees it. A repeated call finds m_channel null and goes straight to the base.
CmdResponse::ErrorInfo SingleStreamCollectionInterface::stopStream() {
    if (m_channel) {
        m_channel->stop();
        // After the delete the stream library calls nothing of this collection.
        delete m_channel;
        m_channel = nullptr;
    }
    return IStreamCollectionInterface::stopStream();
}

// Once connected, live, download and talkback streams ask for everything with the largest 32-bit
// amount. Playback is left out because it meters its media by credit.
void SingleStreamCollectionInterface::statusHandler(const StreamChannel* channel, const StreamState& state) {
    if (state.streamState() == StreamState::StreamState_Connected && collectionKind() != KindPlayback && m_channel)
        m_channel->getStream(0xFFFFFFFFu);
    IStreamCollectionInterface::statusHandler(channel, state);
}

int SingleStreamCollectionInterface::streamState(int* out) {
    *out = m_channel ? int(m_channel->streamState()) : 0;
    return 0;
}

// ---- StreamCollectionRealplay ------------------------------------------------------------------

StreamCollectionRealplay::StreamCollectionRealplay(NORIX_HWND window) : SingleStreamCollectionInterface(window, true) {}

StreamCollectionRealplay::~StreamCollectionRealplay() {
    // Stopping the stream first ends the package handlers, so nothing writes to the files closed
    // below.
    stopStream();
    std::lock_guard<std::mutex> lk(m_recordLock);
    m_recording = false;
    m_writer.closeFile();
}

void StreamCollectionRealplay::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    IStreamCollectionInterface::streamHandler(channel, package);
    std::lock_guard<std::mutex> lk(m_recordLock);
    // Only the first header is kept. It is cloned because the copy must outlive this call:
    // startLocalRecord may need it much later.
    if (!m_header && package->getFrameType() == MediaPackage::FrameStreamHeader) m_header.reset(package->clone(nullptr));
    if (m_recording) m_writer.writePackage(package);
}

CmdResponse::ErrorInfo StreamCollectionRealplay::startLocalRecord(const std::string& path) {
    std::lock_guard<std::mutex> lk(m_recordLock);
    // Recording is off while the file is created, so a failed creation leaves it off; it is turned
    // on only after the stored header is written, which puts the header ahead of the media.
    m_recording = false;
    const CmdResponse::ErrorInfo e = m_writer.createDownloadFile(path);
    if (!e.ok()) return e;
    if (m_header) m_writer.writePackage(m_header.get());
    m_recording = true;
    return CmdResponse::ErrorInfo();
}

CmdResponse::ErrorInfo StreamCollectionRealplay::stopLocalRecord() {
    std::lock_guard<std::mutex> lk(m_recordLock);
    const bool wasRecording = m_recording;
    m_recording = false;
    // The writer is asked before it is closed, and only if a recording was running; otherwise the
    // stop returns success.
    const CmdResponse::ErrorInfo failure = wasRecording && m_writer.failed() ? m_writer.writeError() : CmdResponse::ErrorInfo();
    m_writer.closeFile();
    return failure;
}

// ---- StreamCollectionPlayback ------------------------------------------------------------------

StreamCollectionPlayback::StreamCollectionPlayback(NORIX_HWND window) : SingleStreamCollectionInterface(window, true) {}

StreamCollectionPlayback::~StreamCollectionPlayback() { stopStream(); }

CmdResponse::ErrorInfo StreamCollectionPlayback::stopStream() {
    {
        // A stop of the source under way ends first; none starts after this.
        std::lock_guard<std::mutex> lk(m_sourceLock);
        m_sourceStopped = true;
    }
    // No credit call runs or starts from here on; only then does the channel go.
    m_creditCall.stop();
    return SingleStreamCollectionInterface::stopStream();
}

void StreamCollectionPlayback::stopSource() {
    std::lock_guard<std::mutex> lk(m_sourceLock);
    // After the application's stop has set this flag the channel may be on its way to deletion, so
    // it must not be touched any more. Holding the lock to the end makes stopStream wait for a
    // source stop already under way.
    if (m_sourceStopped) return;
    m_sourceStopped = true;
    m_creditCall.stop();
    // Stopped, not deleted: the application's stop deletes it.
    if (m_channel) m_channel->stop();
}

// Whole seconds, rounded down: a start of 10000 ms and an end of 75900 ms give 65. Without a
// channel, or with an end not after the start, the result is 0.
uint64_t StreamCollectionPlayback::durationSeconds() {
    if (!m_channel) return 0;
    // The channel gives the record's times in ms.
    const uint64_t start = m_channel->startTime(), end = m_channel->endTime();
    return end > start ? (end - start) / 1000 : 0;
}

// Counts received bytes and tells whether the open credit has fallen to kCreditLow or below. The
// first comparison keeps the unsigned subtraction from wrapping: with 100 granted and 120
// received, the difference would become a huge number. Before the first grant the answer is false.
bool StreamCredit::received(uint64_t bytes) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_received += bytes;
    return m_started && (m_granted <= m_received || m_granted - m_received <= kCreditLow);
}

// Returns the bytes to ask of the media server now, or 0 for none. A reset opens a fresh window
// without asking the player. A top-up needs low credit, a direct source and enough free room in
// the player; since the lock is released for that question, the credit is checked again
// afterwards.
uint64_t StreamCredit::next(bool reset, bool force, bool topUp, int playerChannel) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_granted < m_received) m_granted = m_received;
        // A reset without force takes effect only while nothing has been granted; a forced one
        // discards the counts in any case, as after a seek.
        if (reset && (force || m_granted == 0)) {
            m_received = 0;
            m_granted = kCredit;
            m_started = true;
            return kCredit;
        }
        if (!m_started || !topUp || m_granted - m_received > kCreditLow || m_asking) return 0;
        // Lets one thread at a time question the player; others leave with 0, so the same shortage
        // is not topped up twice.
        m_asking = true;
    }
    // Asked without the lock: the worker may be slow to answer.
    uint32_t size = 0, free = 0;
    ZR_Player_GetBufferSize(playerChannel, &size, &free);
    std::lock_guard<std::mutex> lk(m_lock);
    m_asking = false;
    if (free < kPlayerRoom) return 0;
    // Packages may have been counted while the lock was released, so the grant is raised to the
    // received bytes again before the subtraction.
    if (m_granted < m_received) m_granted = m_received;
    // A reset meanwhile granted a fresh window.
    if (m_granted - m_received > kCreditLow) return 0;
    m_granted += kCredit;
    return kCredit;
}

// Pauses the source when at most two thirds of the player's buffer is free, and resumes it once
// more is free. With a size of 900, 600 free pauses and 601 resumes. The exchange sends the resume
// only after a pause made here, and the 64-bit product cannot overflow. A size of 0 gives no basis
// for a decision, so nothing is sent.
void holdForSingleFrames(StreamChannel* channel, int playerChannel, std::atomic<bool>& paused) {
    uint32_t size = 0, free = 0;
    ZR_Player_GetBufferSize(playerChannel, &size, &free);
    if (size == 0) return;
    if (uint64_t(free) <= 2ull * size / 3) {
        channel->sendPlayCtrlCmd(Kel::Protocol::StreamPlayCmd_Play, 0.0f, 0, 0);
        paused.store(true);
    } else if (paused.exchange(false)) {
        channel->sendPlayCtrlCmd(Kel::Protocol::StreamPlayCmd_Play, 1.0f, 0, 0);
    }
}

// Asks the media server for the credit that m_credit allows. While the last command is the single
// step, the source is also paused or resumed by how full the player is. A playback without a
// player has asked for everything at once and needs neither.
void StreamCollectionPlayback::flowControl(bool reset, bool force) {
    if (m_wholeStream.load()) return;
    const int channel = m_playerChannel.load();
    // More credit only for a direct source.
    const bool direct = m_channel && m_channel->Type() == MediaDock::StreamCollection::ColltionType_Direct;
    const uint64_t ask = m_credit.next(reset, force, direct, channel);
    if (ask && m_channel) m_channel->getStream(unsigned(ask));
    if (m_control.lastCommand.load() == NORIX_PLAYBACK_STEP && m_channel)
        holdForSingleFrames(m_channel, channel, m_control.sourcePaused);
}

void StreamCollectionPlayback::poolCollectionProc() { flowControl(false, false); }

void StreamCollectionPlayback::creditTimer(unsigned long) {
    m_creditCall.ran();
    flowControl(false, false);
}

// Runs on the stream's thread. Packages refused by the play control or arriving during a seek are
// dropped before they are counted or shown to the application. The others are counted, passed to
// the raw-data callback, and then held or given to the player.
void StreamCollectionPlayback::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    if (!m_control.admit(package)) return;
    if (m_control.seeking.load()) return;
    // The player is asked for room on the credit timer, never on this thread.
    if (m_credit.received(package->size()) || m_control.lastCommand.load() == NORIX_PLAYBACK_STEP)
        m_creditCall.kick(Base::Timer::Callback(&StreamCollectionPlayback::creditTimer, this));
    // Media after an end of file, such as after a seek back, means the source is sending again.
    m_sourceEnded.store(false);
    if (m_callbacks.rawData)
        m_callbacks.rawData(m_playHandle, package->getBuffer(), package->size(), m_callbacks.userData);
    // The first test is a cheap look without the lock. hold() tests again under it and returns
    // false if the hold was lifted in between; the package then goes directly to the player.
    if (m_hold.on() && m_hold.hold(package, m_playHandle)) return;
    inputToPlayer(package);
}

// True means the package has been dealt with and must not go to the player. That includes one
// dropped for want of room: passing it on would put it ahead of the packages already held.
bool PlayerSeekHold::hold(const MediaPackage* package, uint32_t playHandle) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_on.load()) return false;
    if (m_bytes + package->size() > kMaxBytes) {
        const uint64_t dropped = ++m_dropped;
        // True for powers of two, so the log grows slowly: drops 1, 2, 4 and 8 are logged, while 3
        // is not, because 3 & 2 is 2.
        if ((dropped & (dropped - 1)) == 0)
            Base::logwarn("playback %u: %llu packages past the seek's hold were not given to the player\r\n",
                          playHandle, static_cast<unsigned long long>(dropped));
        return true;
    }
    m_held.emplace_back(package->clone(nullptr));
    m_bytes += package->size();
    return true;
}

// On connection the media is requested before the application is told. The channel's end-of-stream
// state is not passed on as such but handled as the end of file.
void StreamCollectionPlayback::statusHandler(const StreamChannel* channel, const StreamState& state) {
    const int number = int(state.streamState());
    if (number == StreamState::StreamState_Connected) {
        if (m_playerChannel.load() < 0 && m_channel) {
            // No player to pace against: the whole record at once, as a download does.
            m_wholeStream.store(true);
            m_channel->getStream(0xFFFFFFFFu);
        } else {
            flowControl(true, false);
        }
    } else if (number == StreamState::StreamState_EndOfStream) {
        cmdEndOfFileHandler(channel);
        return;
    }
    IStreamCollectionInterface::statusHandler(channel, state);
}

void StreamCollectionPlayback::cmdEndOfFileHandler(const StreamChannel*) {
    // Set before the play control is told, so that a player message handled at the same moment
    // already sees that the source has ended.
    m_sourceEnded.store(true);
    m_control.end(true);
}

void StreamCollectionPlayback::messageHandler(int playerChannel, int code) {
    m_control.playerMessage(playerChannel, code, m_sourceEnded.load());
}

// Blocks until the media server answers or the wait of 10000 ms runs out. The answer arrives
// through cmdSeekAckHandler on the media thread, which switches from dropping to holding packages;
// this thread then moves and empties the player and hands over what was held.
int StreamCollectionPlayback::seekStream(int seekType, int64_t /*seconds*/, int64_t milliseconds) {
    if (!m_channel) return record(kNoObject);
    // Stored before the command goes out, because movePlayerAfterSeek takes the player's target
    // from it.
    m_control.position.store(uint64_t(milliseconds));
    // Packages from the old place are dropped until the answer: the media server goes on from
    // the sought place right behind it, on the same link, under the grant it holds, so the
    // player is moved and emptied when the answer comes in that order (seekAnswered), not
    // once this thread wakes up, by which time much of the sought data may already be in it.
    m_control.seeking.store(true);
    // The media server is told the sought point in absolute seconds: the record's start (in ms
    // since 1970) plus the offset; the player below is moved in milliseconds.
    const uint64_t offsetSeconds = uint64_t(milliseconds < 0 ? 0 : milliseconds) / 1000;
    // A record starting at 1700000000000 ms and an offset of 95500 ms give 1700000095 s for the
    // media server, while the player is moved to 95500 ms. A negative offset is sent as the
    // record's start.
    const CmdResponse::ErrorInfo e = m_channel->sendSeekCmd(MediaDock::ZRSSeekType(seekType),
                                                            m_channel->startTime() / 1000 + offsetSeconds, 10000);
    // A seek that failed or was never answered lets packages pass again too.
    seekAnswered(false);
    movePlayerAfterSeek();
    if (!e.ok()) return record(e.signedCode(), e.text);
    // Packages dropped during the seek were never counted, so the credit starts over with a fresh
    // window.
    flowControl(true, true);
    return 0;
}

void StreamCollectionPlayback::cmdSeekAckHandler(const StreamChannel* channel, bool ok) {
    if (channel == m_channel) seekAnswered(ok);
}

void StreamCollectionPlayback::seekAnswered(bool ok) {
    // On the media thread (the answer) or the seeking thread (no answer): no player call here.
    // The packages that follow the answer are from the sought place; they are held back until
    // the seeking thread has moved and emptied the player (movePlayerAfterSeek).
    std::lock_guard<std::mutex> lk(m_seekLock);
    // The first call ends the seek. When the answer has come in time, the seeking thread's own
    // call with false finds the flag lowered and changes nothing.
    if (!m_control.seeking.load()) return;
    // The hold begins before the seeking flag is lowered. In the reverse order a package from the
    // new place could reach the player before it is emptied, and be lost with the old data.
    if (ok && m_playerChannel.load() >= 0) m_hold.begin();
    m_control.seeking.store(false);
}

// Does nothing unless a positive answer started a hold, so a failed seek leaves the player where
// it was. The order matters: move, empty, then release the held packages, which would otherwise be
// cleared too.
void StreamCollectionPlayback::movePlayerAfterSeek() {
    if (!m_hold.on()) return;
    const int channel = m_playerChannel.load();
    ZR_Player_PlayControl(channel, ZR_PLAYER_CTRL_SEEK, int64_t(m_control.position.load()), nullptr);
    ZR_Player_CleanBuffer(channel);
    // In order: the media thread holds what comes until the hold is empty and lifted here.
    m_hold.release([this](const MediaPackage* p) { inputToPlayer(p); });
}

// Translates an application command into what is sent to the media server and to the player, and
// the state that follows. speed is read and updated: from 1.0, two FASTER give 4.0 and one SLOWER
// then gives 2.0. PAUSE sends 0.0 but leaves speed alone, so that RESUME goes on at the earlier
// speed. An unknown command clears the row and returns false.
bool playCommandRow(int cmd, float& speed, PlayCommandRow& row) {
    constexpr int Play = Kel::Protocol::StreamPlayCmd_Play, Stop = Kel::Protocol::StreamPlayCmd_Stop,
                  Reverse = Kel::Protocol::StreamPlayCmd_Reverse;
    constexpr int Unchanged = -1, Playing = NORIX_PLAYBACK_STATE_PLAYING;
    switch (cmd) {
    case NORIX_PLAYBACK_PLAY: row = {Play, 1.0f, ZR_PLAYER_CTRL_RESUME, Playing, 0}; return true;
    case NORIX_PLAYBACK_STOP: row = {Stop, 0.0f, ZR_PLAYER_CTRL_STOP, NORIX_PLAYBACK_STATE_STOPPED, Unchanged}; return true;
    case NORIX_PLAYBACK_PAUSE: row = {Play, 0.0f, ZR_PLAYER_CTRL_PAUSE, NORIX_PLAYBACK_STATE_PAUSED, 1}; return true;
    case NORIX_PLAYBACK_RESUME: row = {Play, speed, ZR_PLAYER_CTRL_RESUME, Playing, 0}; return true;
    case NORIX_PLAYBACK_STEP: row = {0, 0.0f, ZR_PLAYER_CTRL_STEP, Unchanged, Unchanged}; return true;
    case NORIX_PLAYBACK_GET_PROGRESS:
    case NORIX_PLAYBACK_GET_PLAY_TIME: row = {0, 0.0f, ZR_PLAYER_CTRL_PLAYTIME, Unchanged, Unchanged}; return true;
    case NORIX_PLAYBACK_REVERSE: row = {Reverse, 0.0f, ZR_PLAYER_CTRL_REVERSE, NORIX_PLAYBACK_STATE_REVERSE, 0}; return true;
    case NORIX_PLAYBACK_FASTER:
        speed *= 2.0f;
        row = {Play, speed, ZR_PLAYER_CTRL_FAST, NORIX_PLAYBACK_STATE_FAST, 0};
        return true;
    case NORIX_PLAYBACK_SLOWER:
        speed *= 0.5f;
        row = {Play, speed, ZR_PLAYER_CTRL_SLOW, NORIX_PLAYBACK_STATE_SLOW, 0};
        return true;
    case NORIX_PLAYBACK_NORMAL_SPEED:
        speed = 1.0f;
        row = {Play, 1.0f, ZR_PLAYER_CTRL_NORMAL, Playing, 0};
        return true;
    default: row = PlayCommandRow(); return false;
    }
}

int StreamCollectionPlayback::controlStream(int cmd, int64_t value, int64_t* out) {
    return m_control.command(cmd, value, out, durationSeconds(), m_channel);
}

}  // namespace NorixSdk
}  // namespace Ostrel
