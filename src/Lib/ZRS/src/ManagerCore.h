#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CallbackFifo.h"
#include "Connection.h"
#include "StreamSession.h"
#include "TaskManager.h"

namespace Ostrel {
namespace ZRS {

// The part of a session manager shared by the client and the server role: task manager, zone
// bandwidth accounting, listener, network I/O worker and the table of stream sessions.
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

    std::mutex lock_;
    std::map<std::string, std::shared_ptr<ZRS_StreamSession>> sessions_;
    std::list<std::shared_ptr<ZRS_StreamSession>> released_;
    std::unique_ptr<ZRS_Task> ownTask_;
    bool stopped_ = false;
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
    std::mutex sessionLock_;
    Base::shared_ptr<ZRS_Session> session_;
    ZRS_Session* sessionRaw_;
    ZRS_CallbackFifo4<ZRS_Session*, std::string, ZRSConnectionStatus, std::string> fifo_;
    std::mutex postingLock_;
    std::condition_variable postingCv_;
    std::vector<std::thread::id> posting_;
};

}  // namespace ZRS
}  // namespace Ostrel
