#pragma once

// Stream collections: the SDK's receiver of one play handle. A collection takes a player
// channel of the player library (when it has a window or a frame callback), asks its user for a
// stream channel, feeds the player with what the channel delivers and turns channel states and
// player notices into the application's callbacks.
//
//   IStreamCollectionInterface         player channel, application callbacks, decoder download
//     SingleStreamCollectionInterface  one stream channel
//       StreamCollectionRealplay       live view (+ local recording)
//       StreamCollectionPlayback       one record: play control, seek, 1 MiB credit, end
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
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Base/MediaPackage.h"
#include "Base/Timer.h"
#include "MediaDock/StreamTypes.h"
#include "SDKWriteZRMDFile.h"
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
};

class PlaybackControl;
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
    // then the application is told the playback stopped (state 2, -603), instead of a play time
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
    // While the download's start is being announced (overlay, then state 20), an end that comes
    // already is kept here, and the announcing thread reports it after state 20.
    bool m_announcingDownload = false;
    std::optional<CmdResponse::ErrorInfo> m_earlyDownloadEnd;
    NORIX_SDK_OpenStreamParam m_openParam{};
    std::atomic<bool> m_notifyRegistered{false};

    std::mutex m_decryptLock;
    NORIX_SDK_MediaDecryptCallback m_decryptCallback = nullptr;
    void* m_decryptUser = nullptr;
};

class SingleStreamCollectionInterface : public IStreamCollectionInterface {
public:
    using IStreamCollectionInterface::IStreamCollectionInterface;
    ~SingleStreamCollectionInterface() override;

    void statusHandler(const StreamChannel* channel, const StreamState& state) override;
    CmdResponse::ErrorInfo startStream(const std::string& url, const UserPtr& user, const StreamCallbacks& callbacks,
                                       const NORIX_RECT* rect, int rectArg) override;
    CmdResponse::ErrorInfo stopStream() override;
    int streamState(int* out) override;
    StreamChannel* streamChannel() override { return m_channel; }

protected:
    StreamChannel* m_channel = nullptr;  // owned; deleted by stopStream
    uint32_t m_breakSequence = 0;
    uint64_t m_breakTime = 0;
};

class StreamCollectionRealplay : public SingleStreamCollectionInterface {
public:
    explicit StreamCollectionRealplay(NORIX_HWND window);
    ~StreamCollectionRealplay() override;

    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    int collectionKind() const override { return KindLive; }

    CmdResponse::ErrorInfo startLocalRecord(const std::string& path);
    // (0, "") unless a write of the recording failed: then the writer's -302 and text.
    CmdResponse::ErrorInfo stopLocalRecord();

private:
    // One lock for the flag, the header copy and every writer call: a stop never closes the
    // files under a write, and a start never sees half a header.
    std::mutex m_recordLock;
    bool m_recording = false;
    std::unique_ptr<Base::MediaPackage> m_header;
    SDKWriteZRMDFile m_writer;
};

// One row of the play-control table of the playback collections (commands 1-4 and 7-13):
// what goes to the media server, to the player, and the new states.
struct PlayCommandRow {
    int request = 0;   // 0 none, else the StreamPlayCmd (1 Play, 2 Stop, 5 Reverse)
    float speed = 0.0f;
    int player = 0;    // the player's play-control code, 0 none
    int state = -1;    // the new play state, -1 unchanged
    int paused = -1;   // -1 unchanged, else whether the source is paused
};
// The row of cmd, with the speed commands (4, 10, 11, 12) applied to `speed`; false for the
// commands that have none (5, 6, 14, 15 and unknown ones).
bool playCommandRow(int cmd, float& speed, PlayCommandRow& row);
// The answer of command 14: the speed, or -(1 / speed) below 1.
inline int64_t speedAnswer(float speed) { return speed >= 1.0f ? int64_t(speed) : -int64_t(1.0f / speed); }

// The credit window of a playback collection that feeds a player channel: the source sends
// what it was granted, and is granted more while the player has room. Thread safe (one lock,
// never held while the player is asked: a slow worker holds up no received()).
class StreamCredit {
public:
    static constexpr uint64_t kCredit = 0x100000;      // 1 MiB
    static constexpr uint64_t kCreditLow = 0x33333;    // ask again below this much left
    static constexpr uint32_t kPlayerRoom = 0x400000;  // player space needed for more

    // Counts the bytes of a package the source sent; true when a window was granted and
    // little of it is left (time to ask for more).
    bool received(uint64_t bytes);
    // The credit to ask the source for now, 0 for none: a fresh window on a reset when forced
    // or nothing was granted yet; otherwise, once a window was granted and when topUp allows,
    // another one when little of it is left and the player has kPlayerRoom free. The player
    // is asked by one caller at a time; the others meanwhile get 0.
    uint64_t next(bool reset, bool force, bool topUp, int playerChannel);

private:
    std::mutex m_lock;
    uint64_t m_received = 0;
    uint64_t m_granted = 0;
    bool m_started = false;
    bool m_asking = false;  // a caller asks the player now
};

// Calls that ask the player, moved off the media thread: kick() from any thread schedules one
// call of the body on a timer worker (none more while one is pending); the body calls ran()
// first. After stop() returns no call runs or starts.
class PlayerCall {
public:
    explicit PlayerCall(const char* name) : m_timer(name) {}
    void kick(const Base::Timer::Callback& body) {
        if (m_pending.exchange(true)) return;
        std::lock_guard<std::mutex> lk(m_lock);
        if (!m_stopped) m_timer.start(body, 0, 0);
    }
    void ran() { m_pending.store(false); }
    void stop() {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_stopped = true;
        }
        m_timer.stopAndWait();
    }

private:
    std::atomic<bool> m_pending{false};
    std::mutex m_lock;  // starts against the stop
    bool m_stopped = false;
    Base::Timer m_timer;
};

// The packages that come after a seek's answer, from the sought place, held back from the
// player on the media thread until the seeking thread has moved and emptied the player (no
// player call on the media thread). At most kMaxBytes are held; more are passed over for the
// player (counted and logged; the raw-data callback still gets them). Thread safe.
class PlayerSeekHold {
public:
    static constexpr uint64_t kMaxBytes = 4 * StreamCredit::kCredit;

    // Packages are held from now on (the seek's answer came).
    void begin() { m_on.store(true); }
    bool on() const { return m_on.load(); }
    // Media thread: true when the package is not for the player now (held or passed over).
    bool hold(const Base::MediaPackage* package, uint32_t playHandle);
    // Seeking thread, after moving the player: hands the held packages to input(package) in
    // their order and lifts the hold once none is left.
    template <class Input>
    void release(Input input) {
        for (;;) {
            std::unique_ptr<Base::MediaPackage> next;
            {
                std::lock_guard<std::mutex> lk(m_lock);
                if (m_held.empty()) {
                    m_on.store(false);
                    m_bytes = 0;
                    return;
                }
                next = std::move(m_held.front());
                m_held.pop_front();
                m_bytes -= next->size();
            }
            input(next.get());
        }
    }

private:
    std::mutex m_lock;
    std::atomic<bool> m_on{false};
    std::deque<std::unique_ptr<Base::MediaPackage>> m_held;
    uint64_t m_bytes = 0;
    uint64_t m_dropped = 0;
};

// The play control of a playback, of one record or of a range of records alike: the commands of
// NORIX_SDK_ControlPlaybackState (1..15 but 5, which is a seek; others are refused up front),
// the records that reach the playback, the player's notices and the one end of the playback.
//
// The end: a playback ends once its source has sent the last of its media and the player has
// played out all it was given (or there is no player), in either order. The application hears
// of the end once and of nothing after it: state 12 "播放结束"; state 2 with 4117 when no key
// frame came; state 2 with -603 when the player's worker was lost. `finished` is set at the
// end whether or not there is a status callback and is never cleared: from then on progress
// answers 100 and the play time the length.
//
// Threads: command() runs on application threads (m_lock guards the speed and the play state);
// admit() on the media thread; playerMessage() on the player library's threads; end() on any.
// The flags are atomics.
class PlaybackControl {
public:
    // `range`: the playback of a range of records, whose play time of no length is still the
    // player's (one record of no length answers 0).
    PlaybackControl(IStreamCollectionInterface& owner, bool range) : m_owner(owner), m_range(range) {}

    // One command. `length`: seconds of the record or range; `channel`: where the media
    // server's requests go (none while null).
    int command(int cmd, int64_t value, int64_t* out, uint64_t length, StreamChannel* channel);
    // Media thread: notes key frames and that the player has more to play; false for the
    // records that are no media (frame types 14, 15 and 16).
    bool admit(const Base::MediaPackage* package);
    // Ends the playback when `sourceDone` (its source sent the last of its media) and the
    // player has played out; without a key frame, as soon as the source is done.
    void end(bool sourceDone);
    // A notice of the player: decryption failure (state 19), the worker lost (stopped, told
    // once), played out (then end(sourceDone)).
    void playerMessage(int playerChannel, int code, bool sourceDone);

    bool finished() const { return m_finished.load(); }
    // Takes the one end of the playback for a report of the caller's own; false when the end
    // was already told.
    bool takeEnd() { return !m_endRaised.exchange(true); }

    // A seek waits for its answer: progress and play time answer from `position`.
    std::atomic<bool> seeking{false};
    std::atomic<uint64_t> position{0};  // ms from the start, of the latest seek
    // The last command that reached the player step (7: one frame at a time).
    std::atomic<int> lastCommand{1};
    // The media server was told to play at speed 0 (by a pause or the single-frame hold).
    std::atomic<bool> sourcePaused{false};

private:
    // Progress (8) and play time (13) from the player's play time in ms.
    int64_t progressAnswer(int cmd, int64_t playedMs, uint64_t length) const;

    IStreamCollectionInterface& m_owner;
    const bool m_range;
    std::mutex m_lock;  // m_speed, m_playState
    float m_speed = 1.0f;
    int m_playState = NORIX_PLAYBACK_STATE_PLAYING;
    std::atomic<bool> m_playerEmpty{true};
    std::atomic<bool> m_gotVideo{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_endRaised{false};
};

// Single frames (command 7): holds the source while the player is two thirds full or more and
// lets it go on once there is more room; `paused` is whether it is held by this now.
void holdForSingleFrames(StreamChannel* channel, int playerChannel, std::atomic<bool>& paused);

// The media thread never waits for the player here: the credit's top-up and the single-frame
// hold ask the player on a timer worker ("PlaybackCreditTimer"), and a seek's answer only starts
// holding the packages from the sought place back from the player; the seeking thread then moves
// and empties the player and hands them over in order.
class StreamCollectionPlayback : public SingleStreamCollectionInterface {
public:
    explicit StreamCollectionPlayback(NORIX_HWND window);
    ~StreamCollectionPlayback() override;
    CmdResponse::ErrorInfo stopStream() override;
    void stopSource() override;

    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    void statusHandler(const StreamChannel* channel, const StreamState& state) override;
    void cmdEndOfFileHandler(const StreamChannel* channel) override;
    void cmdProgressHandler(const StreamChannel* channel, unsigned progress) override {}
    void cmdSeekAckHandler(const StreamChannel* channel, bool ok) override;
    void poolCollectionProc() override;
    int controlStream(int cmd, int64_t value, int64_t* out) override;
    int seekStream(int seekType, int64_t seconds, int64_t milliseconds) override;
    void messageHandler(int playerChannel, int code) override;
    int collectionKind() const override { return KindPlayback; }

private:
    // The end of a seek in the stream's order: the player is moved and emptied of the old
    // place's data; the packages that follow are from the sought place.
    void seekAnswered(bool ok);
    // On the seeking thread once the seek is over: when its answer started holding packages
    // back, moves and empties the player and hands them over in order.
    void movePlayerAfterSeek();
    void flowControl(bool reset, bool force);
    void creditTimer(unsigned long);
    uint64_t durationSeconds();

    StreamCredit m_credit;
    std::atomic<bool> m_wholeStream{false};  // no player channel: the whole record at once

    // Commands, the end of playback; its seeking flag drops packages until a seek's answer.
    PlaybackControl m_control{*this, false};
    std::atomic<bool> m_sourceEnded{false};
    std::mutex m_seekLock;  // the end of one seek, by its answer or by its sender giving up
    PlayerSeekHold m_hold;
    PlayerCall m_creditCall{"PlaybackCreditTimer"};
    // The source's stop on the player's notice thread against the application's stop, which
    // deletes the channel.
    std::mutex m_sourceLock;
    bool m_sourceStopped = false;  // under m_sourceLock
};

}  // namespace NorixSdk
}  // namespace Ostrel
