#pragma once

// The owner of every play, download, talkback and broadcast handle: makes the collection that
// fits a start, starts it, keeps it under its handle, routes every later call on a handle to it,
// answers the live-stream information request and stops streams at logout and cleanup. Every
// kind goes through the same start (reachable by a stop from the moment its number is written)
// and the same stop.
//
// Thread safety: m_lock guards m_table and m_stopping only. A call on a handle copies the
// collection's counted reference out under the lock, enters the handle's gate and works outside
// the lock, so a stop on another thread never frees a collection that a call still uses (the
// last reference to go frees it). A stop takes the handle out of the table into m_stopping, so
// that a second stop of the same handle finds it and waits like the first, and runs the
// collection's stopHandle outside the lock: it returns once no callback of the handle runs or
// will run, and no call on it runs on another thread. Collections are never stopped under
// m_lock.
//
// Results: 0 or a code that is also recorded as the last error; success leaves the last error
// untouched.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "IStreamCollectionInterface.h"
#include "Talkback.h"
#include "UserManager.h"
#include "SdkFrame.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

typedef std::shared_ptr<IStreamCollectionInterface> CollectionPtr;

struct StartRequest {
    std::string url;
    StreamCallbacks callbacks;
    NORIX_HWND window = 0;
    const NORIX_RECT* rect = nullptr;
    int rectArg = 0;
};

class SdkStreamManager {
public:
    static SdkStreamManager* instance();

    int startRealPlay(uint32_t* handle, const StartRequest& request, const UserPtr& user);
    int startPlayback(uint32_t* handle, const StartRequest& request, const UserPtr& user);
    // A record download into `path` (and path + ".index"); a break position with both values
    // not 0 resumes an earlier download of the same files (only the low 32 bits of the
    // sequence are used). -302 when the files can be neither created nor reopened there.
    int startDownload(uint32_t* handle, const StartRequest& request, const std::string& path,
                      uint64_t breakSequence, uint64_t breakTime, const UserPtr& user);
    // A talkback (the microphone to one DVS, its sound to the callbacks) and a broadcast (to
    // several, no callbacks): handles of the same table, started, stopped and freed as the
    // play handles are.
    int startTalkback(uint32_t* handle, const std::string& url, const NORIX_GUID* captureDevice,
                      const StreamCallbacks& callbacks, const UserPtr& user);
    int startBroadcast(uint32_t* handle, const NORIX_SDK_BroadcastUrlList& urls, const NORIX_GUID* captureDevice,
                       NORIX_SDK_StreamStatusCallback callback, void* userData, const UserPtr& user);
    // The states of a broadcast's devices; -202 for other handles.
    int broadcastState(uint32_t handle, NORIX_SDK_BroadcastTalkbackState* out);
    // 0 for every handle value: stopped when running, nothing otherwise. Returns once no
    // callback of the handle runs or will run (from one of its own callbacks: once none will
    // start; the running one is the caller's).
    int stopStream(uint32_t handle);
    int getStreamState(uint32_t handle, int* state);
    int controlStream(uint32_t handle, int cmd, int64_t value, int64_t* out);
    int seekStream(uint32_t handle, int seekType, int64_t seconds, int64_t milliseconds);
    // The broken position of a download handle; -202 for other handles.
    int getDownloadDetail(uint32_t handle, uint64_t* sequence, uint64_t* time);
    int startLocalRecord(uint32_t handle, const std::string& path);
    int stopLocalRecord(uint32_t handle);
    int getLiveStreamInfos(const char* cameraUrl, NORIX_SDK_LiveStreamInfoRecord* out, const UserPtr& user);
    int stopUserStreams(SdkUser* user);
    int stopAllStreams();

    // The collection of a running handle, or null with -202 recorded.
    CollectionPtr find(uint32_t handle);
    // `call` (int(IStreamCollectionInterface&)) on the handle's collection inside its gate;
    // -202 (recorded) when the handle is not running or is being stopped.
    template <class Call>
    int withHandle(uint32_t handle, Call&& call) {
        const CollectionPtr c = find(handle);
        if (!c) return kNoObject;
        const IStreamCollectionInterface::Entry entry(*c);
        if (!entry) return record(kNoObject);
        return call(*c);
    }

    // A record URL naming one camera and a time range ("csid", "starttime", "stoptime"): played
    // across the record files of that range.
    static bool isMultiRecordUrl(const std::string& url);

    SdkStreamManager();
    ~SdkStreamManager();

private:
    // `prepare` (may be empty) runs after the handle is written (and is reachable by a stop)
    // and before the stream starts; a code other than 0 fails the start with it (recorded by
    // prepare). A stop that came meanwhile leaves the stream unstarted, or cuts what its start
    // waits for (the collection's stopRequested); the start then returns 0, its handle stopped.
    // A start whose user's logout (or the cleanup) has already stopped the user's streams
    // returns -101.
    int start(uint32_t* handle, const CollectionPtr& collection, const StartRequest& request, const UserPtr& user,
              const std::function<int()>& prepare = nullptr);

    // Forgets the stopping handles that have been freed (stopped from their own callbacks).
    void pruneStoppingLocked() REQUIRES(m_lock);
    // Stops each collection (its stopHandle), then waits for those being freed, outside the lock.
    static void stopAll(std::vector<CollectionPtr>& collections,
                        std::vector<std::shared_ptr<IStreamCollectionInterface::Freed>>& freeing);
    // A logout's or cleanup's stop of the handles whose start still runs (of `user`, or every
    // one for null; a start of `user` that has not entered the starting table yet is refused
    // from now on): shuts their gates and wakes their starts under the lock's rules, waits for
    // the starts to end (each then stops its own handle), and adds them to `collections` so that
    // stopAll waits for those stops too.
    void stopStarting(SdkUser* user, std::vector<CollectionPtr>& collections);

    Base::AnnotatedMutex m_lock;
    std::map<uint32_t, CollectionPtr> m_table GUARDED_BY(m_lock);
    // Handles whose stop runs: a later stop of one waits for it as the first does.
    // Each with its end signal: a stop that finds the collection already being freed (by the
    // last thread out, a callback that stopped it) waits for that freeing to end.
    struct Stopping {
        std::weak_ptr<IStreamCollectionInterface> collection;
        std::shared_ptr<IStreamCollectionInterface::Freed> freed;
    };
    static Stopping stoppingOf(const CollectionPtr& c) { return Stopping{c, c->freed()}; }
    std::map<uint32_t, Stopping> m_stopping GUARDED_BY(m_lock);
    // Handles whose start runs (a callback may stop one before its start returned); a stop of
    // one from outside its callbacks waits for the start to end (m_startEnded).
    // With the user it starts for: a logout stops the starts of its user.
    struct Starting {
        CollectionPtr collection;
        const SdkUser* user;
    };
    std::map<uint32_t, Starting> m_starting GUARDED_BY(m_lock);
    std::condition_variable m_startEnded;
};

}  // namespace NorixSdk
}  // namespace Ostrel
