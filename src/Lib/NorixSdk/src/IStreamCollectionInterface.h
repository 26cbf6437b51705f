#pragma once

// Stream collections: the SDK's receiver of one play handle. A collection takes a player
// channel of the player library (when it has a window or a frame callback), asks its user for a
// stream channel, feeds the player with what the channel delivers and turns channel states and
// player notices into the application's callbacks.
//
//   IStreamCollectionInterface          player channel, application callbacks, decoder download
//     SingleStreamCollectionInterface   one stream channel
//       StreamCollectionRealplay        live view (+ local recording)
//       StreamCollectionPlayback        one record: play control, seek, 1 MiB credit, end
//       StreamCollectionDownload        one record into a file
//       StreamCollectionTalkback        the stream channel of one talkback device
//     MultiStreamCollectionInterface    a range of records
//       MultiStreamCollectionPlayback   played
//       MultiStreamCollectionDownload   into a file
//
// Each class has its file pair of the same name. The two playbacks share their play control
// (PlaybackControl) and their feed of the player (PlaybackFeed).
//
// Threads: startStream, stopStream, controlStream, seekStream and the player functions run on
// application threads; streamHandler, statusHandler and the command handlers on the stream
// library's threads; messageHandler, decodedFrameHandler and the decryption handler on the
// player library's threads; onDecoderDownloaded on the downloader's thread. Flags read across
// those threads are atomics; the local recording has one mutex (flag, header copy, writer).
//
// Tear-down: stopStream stops the stream channel (after it returns the stream library calls
// nothing of the collection) and then the player channel: it leaves PlayerChannelMap, its
// handlers are unregistered and ZR_Player_StopPlay returns only when no player callback of the
// channel runs or will run. Only then may the collection be freed; the destructor does all this
// itself. A collection is started once and never restarted.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Base/MediaPackage.h"
#include "MediaDock/StreamTypes.h"
#include "UserManager.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

using MediaDock::CmdResponse;
using MediaDock::StreamChannel;
using MediaDock::StreamState;

// The callbacks and window that a start hands to its collection.
struct StreamCallbacks {
    NORIX_SDK_RawDataCallback rawData = nullptr;
    NORIX_SDK_StreamStatusCallback status = nullptr;
    NORIX_SDK_DecodedFrameCallback decodedFrame = nullptr;
    void* userData = nullptr;
};

class IStreamCollectionInterface;

// Player channel -> collection, for the handlers registered with the player library.
class PlayerChannelMap {
public:
    static void add(int channel, IStreamCollectionInterface* collection);
    static void remove(int channel);
    // The collection of a channel, or null. The pointer stays usable for the rest of a player
    // callback: the collection is freed only after ZR_Player_StopPlay of its channel returned.
    static IStreamCollectionInterface* find(int channel);
    // The library is unloaded with no player thread left (after Cleanup): the table goes.
    static void freeTable();
};

class PlaybackControl;
class PlaybackFeed;
class DownloadFile;

class IStreamCollectionInterface : public MediaDock::StreamCollection {
public:
    enum Kind { KindLive = 0, KindPlayback = 1, KindDownload = 2, KindTalkback = 3 };

    IStreamCollectionInterface(NORIX_HWND window, bool usePlayer);
    ~IStreamCollectionInterface() override;

    // StreamCollection
    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    void statusHandler(const StreamChannel* channel, const StreamState& state) override;

    virtual CmdResponse::ErrorInfo startStream(const std::string& url, const UserPtr& user,
                                               const StreamCallbacks& callbacks, const NORIX_RECT* rect,
                                               int rectArg);
    virtual CmdResponse::ErrorInfo stopStream();
    // kNotSupported (recorded) unless the kind plays records.
    virtual int controlStream(int cmd, int64_t value, int64_t* out);
    virtual int seekStream(int seekType, int64_t seconds, int64_t milliseconds);
    virtual int streamState(int* out);
    virtual StreamChannel* streamChannel() = 0;
    // Stops the stream channel that plays now, held for the call: a range's current channel may
    // be closed meanwhile by its switch.
    virtual void stopStreamChannel() = 0;
    virtual int collectionKind() const = 0;
    virtual void decodedFrameHandler(int playerChannel, const NORIX_SDK_DecodedFrameInfo* frame);
    virtual void messageHandler(int playerChannel, int code);

    // The decryption callback of NORIX_SDK_RegisterMediaDecryptNotifyHandler.
    int registerDecryptCallback(NORIX_SDK_MediaDecryptCallback callback, void* user);
    int decryptHandler(const void* info);

    void setPlayHandle(uint32_t handle) { m_playHandle = handle; }
    uint32_t playHandle() const { return m_playHandle; }
    int playerChannel() const { return m_playerChannel.load(); }
    const UserPtr& user() const { return m_user; }
    NORIX_HWND window() const { return m_window; }

protected:
    // Feeds one record to the player channel (opening the stream at the first stream header,
    // fetching a missing decoder).
    void inputToPlayer(const Base::MediaPackage* package);
    // The status callback with one state and its record.
    void raiseStatus(int state, const void* param, const char* text);
    void raiseResult(int state, int code, const char* text);
    // The player's worker died during a playback, and what it held of the record with it: the
    // playback stops for good (stopSource, and the player's frames are no longer handed on),
    // then the application is told the playback stopped (NORIX_SDK_STATE_FAILED, kNoReply), instead of a play time
    // that reads 0 and an end that never comes. Nothing reaches the raw-data or decoded-frame
    // callbacks after it. On the player library's notice thread.
    void raisePlayerLost();
    // Stops what feeds a playback: its stream channels (their connections closed; a running
    // media handler ends first) and the requests for more, leaving the player channel to the
    // application's stop. For raisePlayerLost; the playback kinds implement it.
    virtual void stopSource() {}
    void onDecoderDownloaded(unsigned ignored, const CmdResponse::ErrorInfo& result);
    // The play control of the playback kinds and the files of the download kinds raise their
    // states.
    friend class PlaybackControl;
    friend class PlaybackFeed;
    friend class DownloadFile;

    UserPtr m_user;
    const NORIX_HWND m_window;
    std::atomic<int> m_playerChannel{-1};
    bool m_usePlayer;
    StreamCallbacks m_callbacks;
    uint32_t m_playHandle = 0;

private:
    // Decoder download state; m_downloadLock guards the attempts, the overlay and the codecs.
    std::atomic<bool> m_headerOpened{false};
    std::atomic<bool> m_downloading{false};
    std::mutex m_downloadLock;
    int m_downloadAttempts = 0;
    int m_downloadOsdId = -1;
    // While the download's start is being announced (overlay, then NORIX_SDK_STATE_DECODER_DOWNLOAD_STARTED), an end that comes
    // already is kept here, and the announcing thread reports it after that state.
    bool m_announcingDownload = false;
    std::optional<CmdResponse::ErrorInfo> m_earlyDownloadEnd;
    NORIX_SDK_OpenStreamParam m_openParam{};
    std::atomic<bool> m_notifyRegistered{false};

    std::mutex m_decryptLock;
    NORIX_SDK_MediaDecryptCallback m_decryptCallback = nullptr;
    void* m_decryptUser = nullptr;
};

}  // namespace NorixSdk
}  // namespace Ostrel
