#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "MediaFramingIf.h"
#include "MessageProtoBufferZRS.pb.h"
#include "ZRS/ZRS_Session.h"
#include "ZRS/ZRS_StreamCtrl.h"

namespace Ostrel {
namespace Network {
class IOWorker;
}
namespace ZRS {

class ZRS_TASKManager;
class ZRS_Netbandwidth;
class ZRS_ListenerManager;
class ZRS_IConnection;

// Who is at the far end of a connection.
struct ZRSIdentiy {
    std::string url;
    std::string sessionId;
    std::string appUserName;
    std::string appOrganization;
    int priority = 0;
    int userId = 0;

    static ZRSIdentiy fromInfo(const SessionInfo& info);
    std::string key() const { return sessionId + "|||" + url; }
};

enum ZRSLinkState { LinkCreated = 0, LinkOpened = 1, LinkIdentified = 2, LinkRunning = 3, LinkBroken = 4 };

class ZRS_IStreamSession {
public:
    virtual ~ZRS_IStreamSession() = default;
    virtual void onConnected(const ZRSIdentiy& identity, ZRS_IConnection* link) = 0;
    virtual void onDisconnected(const ZRSIdentiy& identity, ZRS_IConnection* link,
                                const std::string& reason) = 0;
    // The dial of a link still being opened failed; the link already counts as timed out.
    virtual void onDialFailed(ZRS_IConnection* link) = 0;
    virtual void close() = 0;
};

// What a manager core gives the objects it makes.
class ZRS_ISessionManager {
public:
    virtual ~ZRS_ISessionManager() = default;
    virtual void releaseStreamSession(const std::string& key, const std::string& url,
                                      ZRS_IStreamSession* session) = 0;

    std::shared_ptr<ZRS_TASKManager> taskManager;
    std::shared_ptr<ZRS_Netbandwidth> bandwidth;
    std::shared_ptr<ZRS_ListenerManager> listener;
    std::shared_ptr<Network::IOWorker> ioWorker;
    std::string name;
};

// One end of a stream session.
//
// Locks of the connections, in the order they are taken (a thread that holds one takes only
// locks listed below it). In-class pairs are declared to clang (ACQUIRED_AFTER / ACQUIRED_BEFORE)
// with what each guards (GUARDED_BY); the others are written here.
//   ZRS_TCPConnection::sockLock_      the link: socket, connecter, reader, closed, listening.
//                                     A second close releases the base part under it.
//   ZRS_VirtualConnection::attachLock_  one attachment of the source's delivery at a time; under
//                                     it the callbacks' slot locks, framingLock_ and the source
//                                     framing's own lock (setPackageCallback).
//   ZRS_IConnection::framingLock_     source, sink and cache; taken alone, or under one of the
//                                     above. Released before a framing is called.
//   ZRS_VirtualConnection::retireLock_  the sink withdrawn by a close; taken alone.
//   GuardedCallback::lock_            one callback slot; taken alone or under attachLock_, and
//                                     never held while the callback runs.
// A stream session's lock (StreamSession.h) and the listener's lock (Listener.h) come before all
// of these: a session opens, closes and notifies its links under its lock, and the listener hands
// a link over under its own. The bandwidth accounting's lock and the framings' locks come after.
class ZRS_IConnection : public ZRS_StreamCtrl {
public:
    ZRS_IConnection(ZRS_ISessionManager* manager, const SessionInfo& info);
    virtual ~ZRS_IConnection();

    virtual KELError open(ZRS_IStreamSession* owner, const std::shared_ptr<ZRS_IMediaFraming>& source,
                          const std::shared_ptr<ZRS_IMediaFraming>& sink, bool useCache);
    virtual KELError close();
    virtual void countSent(const char* data, int n);
    virtual bool isTimeout();
    // Still being opened after the link time-out.
    bool openTooLong() const;
    // The dial of a link still being opened failed (refused, unreachable, no descriptor): it
    // counts as timed out from now on, and its session is told so that it reports the link at
    // once rather than at its next watchdog round.
    void dialFailed();
    virtual void sendStatusNotify(unsigned errorCode, const std::string& text) {}

    const SessionInfo& description() const { return info_; }
    const std::string& sessionId() const { return info_.sessionId; }
    ZRSIdentiy identity() const { return ZRSIdentiy::fromInfo(info_); }
    int state() const { return state_.load(); }
    // The connection's part of a status report.
    bool fillStreamInfo(Kel::Protocol::ZRSStreamInfo& out, bool useReceiveRate);

protected:
    std::shared_ptr<ZRS_IMediaFraming> source() {
        Base::LockGuard g(framingLock_);
        return source_;
    }
    std::shared_ptr<ZRS_IMediaFraming> sink() {
        Base::LockGuard g(framingLock_);
        return sink_;
    }
    std::shared_ptr<ZRS_IMediaFraming> cache() {
        Base::LockGuard g(framingLock_);
        return cache_;
    }

    SessionInfo info_;
    std::atomic<int> state_{LinkCreated};
    std::atomic<bool> dialFailed_{false};
    Base::AnnotatedMutex framingLock_;
    std::shared_ptr<ZRS_IMediaFraming> source_ GUARDED_BY(framingLock_);
    std::shared_ptr<ZRS_IMediaFraming> sink_ GUARDED_BY(framingLock_);
    std::shared_ptr<ZRS_IMediaFraming> cache_ GUARDED_BY(framingLock_);
    ZRS_ISessionManager* sessionManager_;
    std::atomic<ZRS_IStreamSession*> owner_{nullptr};
    uint64_t createdMs_;
    std::shared_ptr<ZRS_Netbandwidth> bandwidth_;
    std::shared_ptr<ZRS_TASKManager> taskManager_;
};

// The GuardedCallback slots the calling thread is inside, innermost first (frames live on the
// calling thread's stack).
struct GuardedCallFrame {
    const void* slot;
    GuardedCallFrame* next;
};
inline GuardedCallFrame*& guardedCallFrames() {
    static thread_local GuardedCallFrame* top = nullptr;
    return top;
}

// A callback slot whose clearing waits until no other thread is inside the callback. A call
// takes the slot's lock once and allocates nothing: the callback is shared, and leaving it is
// an atomic count that takes the lock only when a clearing thread waits.
template <typename Fn>
class GuardedCallback {
public:
    void set(const Fn& fn) {
        std::shared_ptr<const Fn> fresh;
        if (fn) fresh = std::make_shared<const Fn>(fn);
        Base::UniqueLock g(lock_);
        fn_ = std::move(fresh);
        if (fn_) return;
        // A clear from inside the callback does not wait for its own call.
        int mine = 0;
        for (GuardedCallFrame* f = guardedCallFrames(); f; f = f->next)
            if (f->slot == this) ++mine;
        waiters_.fetch_add(1);
        cv_.wait(g.native(), [&] { return inside_.load() <= mine; });
        waiters_.fetch_sub(1);
    }
    bool isSet() {
        Base::LockGuard g(lock_);
        return static_cast<bool>(fn_);
    }
    template <typename... Args>
    bool call(Args&&... args) {
        std::shared_ptr<const Fn> fn;
        {
            Base::LockGuard g(lock_);
            if (!fn_) return false;
            fn = fn_;
            inside_.fetch_add(1);
        }
        Inside in(this);
        (*fn)(std::forward<Args>(args)...);
        return true;
    }

private:
    // Marks the calling thread inside the slot for the duration of a call, also when the
    // callback throws.
    class Inside {
    public:
        explicit Inside(GuardedCallback* slot) : slot_(slot), frame_{slot, guardedCallFrames()} {
            guardedCallFrames() = &frame_;
        }
        ~Inside() {
            guardedCallFrames() = frame_.next;
            slot_->inside_.fetch_sub(1);
            // A clearing thread counts the calls inside under the lock; it is woken under
            // the lock, so the wake-up cannot fall between its check and its wait.
            if (slot_->waiters_.load() > 0) {
                Base::LockGuard g(slot_->lock_);
                slot_->cv_.notify_all();
            }
        }

    private:
        GuardedCallback* slot_;
        GuardedCallFrame frame_;
    };

    Base::AnnotatedMutex lock_;
    std::condition_variable cv_;
    std::shared_ptr<const Fn> fn_ GUARDED_BY(lock_);
    std::atomic<int> inside_{0};
    std::atomic<int> waiters_{0};
};

// The in-process end of a session: media and commands arrive by callbacks, and go out by calls.
class ZRS_VirtualConnection : public ZRS_IConnection,
                              public std::enable_shared_from_this<ZRS_VirtualConnection> {
public:
    ZRS_VirtualConnection(ZRS_ISessionManager* manager, const SessionInfo& info);
    ~ZRS_VirtualConnection() override;

    KELError open(ZRS_IStreamSession* owner, const std::shared_ptr<ZRS_IMediaFraming>& source,
                  const std::shared_ptr<ZRS_IMediaFraming>& sink, bool useCache) override;
    KELError close() override;

    void setOwnerSession(ZRS_Session* session) { ownerSession_ = session; }
    void setStreamCallback(const ZRSStreamCallback& cb);
    void setCommandCallback(const ZRSCommandCallback& cb);
    bool sendCommand(int cmd, const char* data, int length);
    bool sendMedia(const MediaPackage* package);

private:
    void attachToSource(bool detachIfNone);
    void deliver(const MediaPackage* package);
    // Publishes the sink that sendMedia pushes into without taking the framing lock.
    void publishSink(const std::shared_ptr<ZRS_IMediaFraming>& sink);
    void waitForSenders();

    std::atomic<ZRS_Session*> ownerSession_{nullptr};
    // The sink for sendMedia (kept alive by sink_ while published, by retiredSink_ after a
    // close) and the senders using it.
    std::atomic<ZRS_IMediaFraming*> fastSink_{nullptr};
    std::atomic<int> sending_{0};
    Base::AnnotatedMutex retireLock_ ACQUIRED_AFTER(framingLock_);
    std::shared_ptr<ZRS_IMediaFraming> retiredSink_ GUARDED_BY(retireLock_);
    GuardedCallback<ZRSStreamCallback> media_;
    GuardedCallback<ZRSCommandCallback> command_;
    Base::AnnotatedMutex attachLock_ ACQUIRED_BEFORE(framingLock_);
};

// Builds a command record (MediaPackage::FrameCommand); null on failure.
MediaPackage* makeCommandPackage(int cmd, const char* data, int length);

}  // namespace ZRS
}  // namespace Ostrel
