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
class ZRS_IConnection : public ZRS_StreamCtrl {
public:
    ZRS_IConnection(ZRS_ISessionManager* manager, const SessionInfo& info);
    virtual ~ZRS_IConnection();

    virtual KELError open(ZRS_IStreamSession* owner, const std::shared_ptr<ZRS_IMediaFraming>& source,
                          const std::shared_ptr<ZRS_IMediaFraming>& sink, bool useCache);
    virtual KELError close();
    virtual void countSent(const char* data, int n);
    virtual bool isTimeout();
    virtual void sendStatusNotify(unsigned errorCode, const std::string& text) {}

    const SessionInfo& description() const { return info_; }
    const std::string& sessionId() const { return info_.sessionId; }
    ZRSIdentiy identity() const { return ZRSIdentiy::fromInfo(info_); }
    int state() const { return state_.load(); }
    // The connection's part of a status report.
    bool fillStreamInfo(Kel::Protocol::ZRSStreamInfo& out, bool useReceiveRate);

protected:
    std::shared_ptr<ZRS_IMediaFraming> source() {
        std::lock_guard<std::mutex> g(framingLock_);
        return source_;
    }
    std::shared_ptr<ZRS_IMediaFraming> sink() {
        std::lock_guard<std::mutex> g(framingLock_);
        return sink_;
    }
    std::shared_ptr<ZRS_IMediaFraming> cache() {
        std::lock_guard<std::mutex> g(framingLock_);
        return cache_;
    }

    SessionInfo info_;
    std::atomic<int> state_{LinkCreated};
    std::mutex framingLock_;
    std::shared_ptr<ZRS_IMediaFraming> source_;
    std::shared_ptr<ZRS_IMediaFraming> sink_;
    std::shared_ptr<ZRS_IMediaFraming> cache_;
    ZRS_ISessionManager* sessionManager_;
    std::atomic<ZRS_IStreamSession*> owner_{nullptr};
    uint64_t createdMs_;
    std::shared_ptr<ZRS_Netbandwidth> bandwidth_;
    std::shared_ptr<ZRS_TASKManager> taskManager_;
};

// A callback slot whose clearing waits until no other thread is inside the callback.
template <typename Fn>
class GuardedCallback {
public:
    void set(const Fn& fn) {
        std::unique_lock<std::mutex> g(lock_);
        fn_ = fn;
        if (fn) return;
        const auto self = std::this_thread::get_id();
        cv_.wait(g, [&] {
            for (const auto& id : inside_)
                if (id != self) return false;
            return true;
        });
    }
    bool isSet() {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<bool>(fn_);
    }
    template <typename... Args>
    bool call(Args&&... args) {
        Fn fn;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!fn_) return false;
            fn = fn_;
            inside_.push_back(std::this_thread::get_id());
        }
        fn(std::forward<Args>(args)...);
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto it = inside_.begin(); it != inside_.end(); ++it)
                if (*it == std::this_thread::get_id()) {
                    inside_.erase(it);
                    break;
                }
        }
        cv_.notify_all();
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    Fn fn_;
    std::vector<std::thread::id> inside_;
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

    std::atomic<ZRS_Session*> ownerSession_{nullptr};
    GuardedCallback<ZRSStreamCallback> media_;
    GuardedCallback<ZRSCommandCallback> command_;
    std::mutex attachLock_;
};

// Builds a command record (frame type 15); null on failure.
MediaPackage* makeCommandPackage(int cmd, const char* data, int length);

}  // namespace ZRS
}  // namespace Ostrel
