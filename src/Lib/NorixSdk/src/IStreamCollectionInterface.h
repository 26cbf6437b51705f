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
// Life of a handle. A collection is owned by counted references (std::shared_ptr): the stream
// manager's table holds one, and so does every thread that runs inside it: an application's
// call on the handle, each handler of the stream library (they reach the collection through
// its port, which takes a reference for the call), each player callback (PlayerChannelMap
// hands out references), each timer call and the decoder download's end. The memory goes when
// the last of them lets go, on whichever thread that is; the destructor then runs with no other
// thread inside.
//
// The application's gate: every call of the application's callbacks (raw data, status, decoded
// frame, decryption) and every application call on the handle enters the gate first and leaves
// it after. stopHandle closes it (no callback or call starts any more), stops the stream once
// (the first stop; a second stop waits for the first) and waits until no other thread is inside
// the gate. A stop from inside one of the handle's own callbacks (or a call made from one) closes
// the gate and returns at once, stopping nothing and waiting for nothing: the thread that called
// it is inside, and a stop, a switch or a channel's stop may be waiting for it, and the handle's
// callbacks on other threads may be application code waiting for it. A delivery takes a last
// look at the gate right before it calls the application (deliver): the close keeps every
// delivery that has not passed that look from the application, so after the stop returns the
// only callbacks of the handle that can still run are those another thread had already begun
// (the application's own code from then on). The stream then stops at the next stop from
// outside, or by the destructor once the last thread inside (the callback, most often) lets it go.
// A collection may be given another collection's gate (setAppGate): a talkback's device
// channels deliver their callbacks through the gate of the talkback handle, so that one gate,
// one stop and one freeing serve every device of the handle.
//
// Waits that meet: a stop made on a thread that is inside other handles' gates registers, for
// as long as it waits, the handle it waits for (a process-wide table under one mutex). Before
// it waits it looks there, under the same mutex, for a circle: a thread inside the handle it
// would wait for that itself waits, directly or through other such threads, for a handle the
// caller is inside. Then it waits for nothing, as a stop from the handle's own callback: the
// gate is closed and the handle ends when the callback that holds it returns. Of two stops
// that meet, the one that comes second sees the first's registration, so one of them always
// goes on and the other's wait ends when that callback returns.
//
// Tear-down: stopStream stops the stream channel (after it returns the stream library calls
// nothing of the collection) and then the player channel: it leaves PlayerChannelMap, its
// handlers are unregistered and ZR_Player_StopPlay returns only when no player callback of the
// channel runs or will run (but the caller's own). Objects that a thread still inside may use
// (the stream channel, the player channel's number) are freed only by the destructor. A
// collection is started once and never restarted.

#include "Base/TimingNoise.h"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Base/MediaPackage.h"
#include "MediaDock/StreamTypes.h"
#include "UserManager.h"
#include "norix/norix_sdk.h"
#include "SdkTestHooks.h"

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
    static void add(int channel, const std::weak_ptr<IStreamCollectionInterface>& collection);
    static void remove(int channel);
    // The collection of a channel, held for the caller, or null (none, or being freed).
    static std::shared_ptr<IStreamCollectionInterface> find(int channel);
    // The library is unloaded with no player thread left (after Cleanup): the table goes.
    static void freeTable();
};

class PlaybackControl;
class PlaybackFeed;
class DownloadFile;

class IStreamCollectionInterface : public MediaDock::StreamCollection,
                                   public std::enable_shared_from_this<IStreamCollectionInterface> {
public:
    enum Kind { KindLive = 0, KindPlayback = 1, KindDownload = 2, KindTalkback = 3 };

    // A thread inside the handle's gate for as long as it lives: an application call on the
    // handle, or (through callApp) a callback of the application. False (the gate is closed:
    // the handle is stopping) means the thread must not go on.
    class Entry {
    public:
        explicit Entry(IStreamCollectionInterface& c);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        IStreamCollectionInterface& m_c;
        bool m_entered;
    };

    // The stop of the handle, from any thread, any number of times: closes the gate, stops the
    // stream (the first caller; later ones wait for it) and returns once no other thread is
    // inside the gate. From a thread inside the gate (a callback of the handle stopping it) it
    // closes the gate and returns at once: the stream stops at the next stop from outside, or
    // when the last thread inside lets the collection go.
    // True once the handle is stopped and no other thread is inside; false when it only closed
    // the gate (the caller is inside one of the handle's callbacks, or waiting would close a
    // circle of stops): the handle then ends when the last thread inside lets it go.
    bool stopHandle();
    // A stop that comes while the start still runs: the gate closes (no callback starts from
    // here on) and the starting thread stops the handle once its start returned.
    void closeGate();
    // closeGate's first half: the gate closed, nothing else done (with a lock held).
    void shutGate() { m_closed.store(true); }
    bool gateClosed() const { return m_closed.load(); }
    // Whether the calling thread is inside the gate of a handle: `handle`, or any with 0.
    static bool threadInside(uint32_t handle);
    // For a call on the handle that entered its gate (an Entry of its own): whether the calling
    // thread was inside the gate before, that is the call is made from one of the handle's
    // callbacks, whichever thread runs it (a stream handler, a timer of the handle, the player's
    // threads). Such a call waits for nothing the handle's threads bring.
    bool calledFromCallback() const;
    // The calling thread's wait for the threads inside `handle` (its callbacks, or its start),
    // registered for the scope's life unless waiting would close a circle: then nothing is
    // registered and the caller must not wait. A scope inside another keeps the outer one.
    class WaitScope {
    public:
        explicit WaitScope(uint32_t handle);
        ~WaitScope();
        WaitScope(const WaitScope&) = delete;
        WaitScope& operator=(const WaitScope&) = delete;
        bool closesCircle() const { return m_closes; }

    private:
        bool m_registered = false;
        bool m_closes = false;
    };
    // A counted reference for a thread that enters on its own (a timer, a notice): null while
    // the collection is being freed (it then touches nothing).
    std::shared_ptr<IStreamCollectionInterface> hold() { return weak_from_this().lock(); }
    // Set at the end of the destructor, once everything of the handle is stopped and closed:
    // a stop that finds the handle already being freed by the last thread out waits for it.
    class Freed {
    public:
        void set();
        void wait();
        bool done();

    private:
        std::mutex m_lock;
        std::condition_variable m_changed;
        bool m_done = false;
    };
    const std::shared_ptr<Freed>& freed() const { return m_freed; }
    // What the stream library is given for this collection: it forwards each handler to it with
    // the collection held for the call.
    MediaDock::StreamCollection* port() { return &m_port; }
    // Before the start: the application's callbacks of this collection run inside `gate`'s gate
    // (held for each call), and none once that collection is gone.
    void setAppGate(const std::weak_ptr<IStreamCollectionInterface>& gate) {
        m_appGate = gate;
        m_hasAppGate = true;
    }

    IStreamCollectionInterface(NORIX_HWND window, bool usePlayer);
    ~IStreamCollectionInterface() override;

    // StreamCollection
    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    void statusHandler(const StreamChannel* channel, const StreamState& state) override;

    virtual CmdResponse::ErrorInfo startStream(const std::string& url, const UserPtr& user,
                                               const StreamCallbacks& callbacks, const NORIX_RECT* rect,
                                               int rectArg);
    virtual CmdResponse::ErrorInfo stopStream();
    // The gate closed: what runs on in the handle's own threads (a start waiting for the
    // platform's answer, a search, a switch, a wait for a link) ends soon, without waiting for
    // anything: it may be called on a callback's thread. The kinds with such threads override
    // it; it may run more than once.
    virtual void stopRequested() {}
    // Closes what the handle writes (a download's files, a local recording), once no thread
    // writes any more: by a stop from outside the handle's callbacks before it returns, else
    // when the collection is freed. The kinds that write override it; it may run twice.
    virtual void closeOutputs() {}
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
    // Runs `call` (a call of the application's callbacks) inside the gate; not once it closed.
    template <class Call>
    void callApp(Call&& call) {
        if (m_hasAppGate) {
            const std::shared_ptr<IStreamCollectionInterface> gate = m_appGate.lock();
            if (!gate) return;
            const Entry entry(*gate);
            if (entry) gate->deliver(call);
            return;
        }
        const Entry entry(*this);
        if (entry) deliver(call);
    }
    // Calls the application inside the gate (with timing noise, Base/TimingNoise.h, around the
    // call), unless the gate closed since the thread entered it. That last look is the step a
    // stop's close is ordered against: a delivery that looked before the close is the
    // application's call already running (a stop from outside the callbacks waits for it, one
    // from a callback does not); one that looks after never calls the application. Nothing of
    // ours runs between the look and the call.
    template <class Call>
    void deliver(Call& call) {
        SdkTestHooks::instance()->run(SdkTestHooks::CallbackEntered, m_playHandle);
        Base::timingNoisePoint();
        if (m_closed.load()) return;
        call();
        Base::timingNoisePoint();
    }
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
    // The one end of a playback or download, whatever ended it, is about to be told (by the
    // play control, or by the download's files): the kinds end here every wait the end makes
    // pointless, so that a seek waiting on another thread returns at once and none made from the
    // end's own callback or after it into what the end came from is sent. Runs once per end
    // told; waits for nothing; no lock held.
    virtual void streamEnding() {}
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
    // Forwards the stream library's calls to the collection, held for each call; once the
    // collection is being freed, none goes on (its destructor waits for those that run).
    class Port : public MediaDock::StreamCollection {
    public:
        explicit Port(IStreamCollectionInterface& owner) : m_owner(owner) {}
        void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
        void statusHandler(const StreamChannel* channel, const StreamState& state) override;
        void cmdSeekAckHandler(const StreamChannel* channel, bool ok) override;
        void cmdPlayctrlHandler(const StreamChannel* channel, MediaDock::StreamPlayCmd cmd, bool ok) override;
        void cmdEndOfFileHandler(const StreamChannel* channel) override;
        void cmdProgressHandler(const StreamChannel* channel, unsigned progress) override;
        ColltionType_Type Type() override;
        void poolCollectionProc() override;

    private:
        IStreamCollectionInterface& m_owner;
    };
    bool enter();
    void leave();

    Port m_port{*this};
    const std::shared_ptr<Freed> m_freed = std::make_shared<Freed>();
    // The gate the application's callbacks go through when it is not this collection's own.
    std::weak_ptr<IStreamCollectionInterface> m_appGate;
    bool m_hasAppGate = false;
    // The gate: threads inside it (the application's calls and callbacks), and whether it is
    // closed. The two are read and written in sequentially consistent order, so that a thread
    // that enters either sees the gate closed or is seen by the stop that waits.
    std::atomic<int> m_inside{0};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_stopClaimed{false};
    std::mutex m_lifeLock;
    std::condition_variable m_lifeChanged;  // a thread left a closed gate, or the stop ended
    bool m_stopDone = false;                // under m_lifeLock
    // The player channel's number once stopped: freed by the destructor, when no thread can
    // still be using the number (a new channel may be given it).
    int m_stoppedPlayer = -1;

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

    // The decryption callback; never held across a call into the player library nor the
    // application. m_decryptChanges counts the registrations (registerDecryptCallback).
    std::mutex m_decryptLock;
    NORIX_SDK_MediaDecryptCallback m_decryptCallback = nullptr;
    void* m_decryptUser = nullptr;
    uint64_t m_decryptChanges = 0;
};

}  // namespace NorixSdk
}  // namespace Ostrel
