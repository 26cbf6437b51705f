#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Base/ThreadAnnotations.h"
#include "CallbackFifo.h"
#include "Connection.h"
#include "StreamSession.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

// The part of a session manager shared by the client and the server role: task manager, zone
// bandwidth accounting, listener, network I/O worker and the table of stream sessions.
//
// Locks of the library, in the order they are taken (a thread that holds one takes only locks
// listed below it); each header declares what its locks guard (GUARDED_BY) and the pairs within
// one class (ACQUIRED_AFTER / ACQUIRED_BEFORE):
//   ZRS_StreamSession::reportLock_ (recursive, StreamSession.h)   held while a session's reports
//                        are handed on, the application's status callback included, which may
//                        call back into the library; so it comes first.
//   ZRS_SesseionManagerInternal::lock_   the table of stream sessions (below). A client session
//                        is made and bound under it: the stream session attaches its links, and
//                        the handle's state is filled in.
//   ZRS_StreamSession::lock_, then statusLock_ (StreamSession.h).
//   ZRS_UserStreamSession::sessionLock_, ZRS_Session's state lock (SessionManager.cpp),
//   ZRS_UserStreamSession::postingLock_: each taken alone or under the manager's lock.
//   ZRS_ListenerManager::lock_ (Listener.h).
//   the connections' locks (Connection.h, TCPConnection.h).
//   the framings' locks (FramingCache.h, MediaBuffer.h), the bandwidth accounting's
//                        (Netbandwidth.h), the traffic figures' (StreamCtrl.cpp).
//   ZRS_CallbackFifo4::lock_ (CallbackFifo.h), then the scheduler's locks (TaskManager.h).
class ZRS_SesseionManagerInternal : public ZRS_ISessionManager {
public:
    ZRS_SesseionManagerInternal(const std::string& name, const Network::IOWorker::ThreadNum& io,
                                bool bandwidthEnabled);
    ~ZRS_SesseionManagerInternal() override;

    void releaseStreamSession(const std::string& key, const std::string& url,
                              ZRS_IStreamSession* session) override;
    bool start(uint16_t port);
    bool stop();
    // After stop: builds the scheduler and the listener again and restarts the bandwidth
    // timer, so that start can run the manager once more. False when it was not stopped.
    bool restart();
    void getStreamSessionInfo(Kel::Protocol::ZRSStreamStatusNotify& out);
    int listenPort() const;

protected:
    void cleanup();

    Base::AnnotatedMutex lock_;
    std::map<std::string, std::shared_ptr<ZRS_StreamSession>> sessions_ GUARDED_BY(lock_);
    std::list<std::shared_ptr<ZRS_StreamSession>> released_ GUARDED_BY(lock_);
    // Replaced by restart only while the manager is stopped, read without the lock.
    std::unique_ptr<ZRS_Task> ownTask_;
    bool stopped_ GUARDED_BY(lock_) = false;
};

// The stream session of a client-role manager: reports go to the caller's status callback
// through an ordered FIFO.
class ZRS_UserStreamSession : public ZRS_StreamSession {
public:
    ZRS_UserStreamSession(ZRS_ISessionManager* manager, const std::string& key,
                          const std::string& url, int streamType);
    ~ZRS_UserStreamSession() override;

    void close() override;
    void setStatusCallback(const ZRSStatusCallback& cb);
    Base::shared_ptr<ZRS_Session> session();
    bool bound = false;

protected:
    void report(const std::string& id, ZRSConnectionStatus status,
                const std::string& text) override;

private:
    Base::AnnotatedMutex sessionLock_;
    Base::shared_ptr<ZRS_Session> session_ GUARDED_BY(sessionLock_);
    ZRS_Session* sessionRaw_;
    ZRS_CallbackFifo4<ZRS_Session*, std::string, ZRSConnectionStatus, std::string> fifo_;
    // Not held while a report is handed on.
    Base::AnnotatedMutex postingLock_;
    std::condition_variable postingCv_;
    std::vector<std::thread::id> posting_ GUARDED_BY(postingLock_);
};

}  // namespace ZRS
}  // namespace Ostrel
