#include "StreamChannel.h"

#include "Base/Log.h"
#include "MediaDock/User.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Protocol/ProtoUtil.h"
#include "StreamChannelPool.h"

namespace Ostrel {
namespace MediaDock {

using ErrorInfo = CmdResponse::ErrorInfo;

StreamChannelInternal::StreamChannelInternal(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                                             StreamCollection* collection, StreamChannel* publicChannel,
                                             const std::string& url, StreamChannel::StreamType type)
    : m_type(type),
      m_manager(manager),
      m_user(user),
      m_collection(collection),
      m_public(publicChannel),
      m_mediaPort(mediaPort),
      m_life(std::make_shared<ChannelLife>()),
      m_monitor(this, collection, publicChannel, type) {
    m_info.url = url;
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance()) pool->registerChannel(this);
}

StreamChannelInternal::~StreamChannelInternal() {
    m_life->removed = true;
    m_life->destroyed = true;
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance()) pool->removeChannel(this);
    {
        Base::LockGuard op(m_sessionOpMutex);
        retireSessionLocked();
    }
    waitForGates();
}

ZRS::SessionInfo StreamChannelInternal::sessionInfo() const {
    Base::LockGuard lk(m_mutex);
    return m_info;
}

void StreamChannelInternal::setSessionInfo(const ZRS::SessionInfo& info) {
    Base::LockGuard lk(m_mutex);
    m_info = info;
}

Base::shared_ptr<ZRS::ZRS_Session> StreamChannelInternal::session() const {
    Base::LockGuard lk(m_mutex);
    return m_session;
}

uint64_t StreamChannelInternal::userSessionId() const { return m_user ? m_user->getUserHandle() : 0; }

ErrorInfo StreamChannelInternal::startChannel(StreamChannel::StreamMode mode) {
    const bool sync = mode == StreamChannel::StreamMode_Sync;
    std::shared_ptr<StartWaiter> waiter;
    if (sync) {
        waiter = std::make_shared<StartWaiter>();
        Base::LockGuard lk(m_mutex);
        // A stop that came before the request went out: nothing is sent.
        if (m_startCancelled) return stoppedWhileStarting();
        waiter->token = ++m_lastStartToken;
        m_waiter = waiter;
    }
    const unsigned timeoutMs = getMediaDockTimings().startReplyMs;
    const ErrorInfo sent = startRequest(timeoutMs);
    StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance();
    if (!sync) {
        if (pool) pool->activateChannel(this);
        return ErrorInfo(0);
    }
    auto dropWaiter = [&] {
        Base::LockGuard lk(m_mutex);
        if (m_waiter == waiter) m_waiter.reset();
    };
    if (sent.code != 0) {
        dropWaiter();
        return sent;
    }
    if (waiter->semaphore.wait(static_cast<int>(timeoutMs)) != 0) {
        bool claimed;
        {
            Base::LockGuard lk(m_mutex);
            claimed = waiter->claimed;
            if (!claimed && m_waiter == waiter) m_waiter.reset();
        }
        if (!claimed) {
            // Nobody waits for this start any more: an answer that still comes stops the stream
            // it started, whether it is still in the pool or already on its way here.
            if (pool) pool->abandonStart(this, waiter->token);
            return ErrorInfo(static_cast<uint32_t>(-603), "未接收到创建流的回复包");
        }
        // The answer came as the wait ran out and is being handed over: it is taken.
        waiter->semaphore.wait();
    }
    ErrorInfo result;
    {
        Base::LockGuard lk(m_mutex);
        result = waiter->result;
        if (m_waiter == waiter) m_waiter.reset();
    }
    if (result.code != 0) return result;
    const ErrorInfo opened = openSession();
    if (opened.code != 0) return opened;
    if (pool) pool->activateChannel(this);
    return ErrorInfo(0);
}

uint64_t StreamChannelInternal::startToken() const {
    Base::LockGuard lk(m_mutex);
    return m_waiter ? m_waiter->token : 0;
}

ErrorInfo StreamChannelInternal::stopFromApplication() {
    m_life->removed = true;
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance()) pool->removeChannel(this);
    // A synchronous start still waiting for its reply fails now: the removal above keeps the
    // reply from this channel (it only stops the stream it started), and the start would wait
    // it out to the end of its time.
    wakeSyncStart();
    const ErrorInfo r = stopChannel();
    waitForGates();
    return r;
}

ErrorInfo StreamChannelInternal::stoppedWhileStarting() {
    return ErrorInfo(static_cast<uint32_t>(-402), "stopped while it started");
}

void StreamChannelInternal::cancelSyncStart() {
    {
        Base::LockGuard lk(m_mutex);
        m_startCancelled = true;
    }
    wakeSyncStart();
}

void StreamChannelInternal::wakeSyncStart() {
    std::shared_ptr<StartWaiter> waiter;
    {
        Base::LockGuard lk(m_mutex);
        if (m_waiter && !m_waiter->claimed) {
            m_waiter->claimed = true;
            waiter = m_waiter;
        }
    }
    // The answer, when it comes, finds the waiter claimed: it stops the stream it started.
    if (waiter) finishStartReply(stoppedWhileStarting(), waiter);
}

ErrorInfo StreamChannelInternal::startRequest(uint64_t timeoutMs) {
    m_monitor.incrementStartCount();
    m_monitor.setPhase(StreamStateMonitor::Phase_StartRequested);
    const ErrorInfo r = sendStartRequest(timeoutMs);
    if (r.code != 0) m_monitor.startFailure(r.code, r.text);
    return r;
}

bool StreamChannelInternal::claimStartReply(uint64_t token, std::shared_ptr<StartWaiter>& waiter) {
    if (token == 0) return true;
    Base::LockGuard lk(m_mutex);
    if (!m_waiter || m_waiter->token != token || m_waiter->claimed) return false;
    m_waiter->claimed = true;
    waiter = m_waiter;
    return true;
}

void StreamChannelInternal::finishStartReply(const ErrorInfo& result, const std::shared_ptr<StartWaiter>& waiter) {
    if (waiter) {
        {
            Base::LockGuard lk(m_mutex);
            waiter->result = result;
        }
        waiter->semaphore.post();
        return;
    }
    if (result.code == 0) openSession();
}

void StreamChannelInternal::takeStartReply(const std::string& url, const std::string& sessionId,
                                           const std::string& address, int port) {
    Base::LockGuard lk(m_mutex);
    m_info.url = url;
    m_info.mode = ZRS::ZRSConnectionMode_Connect;
    m_info.address = address;
    m_info.port = port;
    m_info.sessionId = sessionId;
    m_info.streamType = 1;
}

void StreamChannelInternal::retireSessionLocked() {
    Base::shared_ptr<ZRS::ZRS_Session> session;
    std::shared_ptr<SessionGate> gate;
    {
        Base::LockGuard lk(m_mutex);
        session.swap(m_session);
        gate.swap(m_gate);
        if (gate) {
            // Gates nobody is in any more are forgotten: the list stays as short as the number
            // of sessions with a thread still inside.
            for (auto it = m_closed.begin(); it != m_closed.end();)
                it = (*it)->finished() ? m_closed.erase(it) : it + 1;
            m_closed.push_back(gate);
        }
    }
    if (!gate) return;
    gate->close();
    gate->retire(session);
}

void StreamChannelInternal::waitForGates() {
    std::vector<std::shared_ptr<SessionGate>> gates;
    {
        Base::LockGuard lk(m_mutex);
        gates = m_closed;
        if (m_gate) gates.push_back(m_gate);
    }
    for (const std::shared_ptr<SessionGate>& g : gates) g->waitIdle();
}

ErrorInfo StreamChannelInternal::openSession() {
    Base::LockGuard op(m_sessionOpMutex);
    const ZRS::SessionInfo info = sessionInfo();
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance()) pool->putSession(info.sessionId, this);
    retireSessionLocked();
    m_monitor.setPhase(StreamStateMonitor::Phase_Opening);
    Base::shared_ptr<ZRS::ZRS_Session> session;
    Kel::Public::KELError created(-1);
    if (m_manager) created = m_manager->creatSession(session, info);
    if (created.code != 0 || !session) {
        linkChanged(true);
        m_monitor.sessionFailure(info.address, info.port);
        return ErrorInfo(static_cast<uint32_t>(-401), "ZRSManager creatSession 错误");
    }
    // Every callback goes through the session's gate, so that closing the session never has to
    // wait for a thread inside the channel's handlers.
    const std::shared_ptr<SessionGate> gate = std::make_shared<SessionGate>(this, m_manager);
    // The order matters. The session hands each incoming record to whichever of the command and
    // stream callbacks is installed at that moment and drops it when that one is not installed
    // yet; the connected status, in turn, makes the channel send its queries (file information,
    // stream mode). So the command callback comes first (nothing but commands can arrive before
    // the play request), then the stream callback, then the session is published (the play
    // request needs it), and the status callback last: no answer to a query can then find its
    // callback missing.
    session->setCommandCallback(ZRS::ZRSCommandCallback([gate](ZRS::ZRS_Session* s, int command, const char* body, int length) {
        SessionGate::Pass pass(*gate);
        if (StreamChannelInternal* c = pass.channel()) c->onSessionCommand(s, command, body, length);
    }));
    session->setStreamCallback(ZRS::ZRSStreamCallback([gate](ZRS::ZRS_Session* s, const Base::MediaPackage* p) {
        SessionGate::Pass pass(*gate);
        if (StreamChannelInternal* c = pass.channel()) c->onSessionMedia(s, p);
    }));
    {
        Base::LockGuard lk(m_mutex);
        m_session = session;
        m_gate = gate;
    }
    linkChanged(false);
    session->setStatusCallback(ZRS::ZRSStatusCallback(
        [gate](ZRS::ZRS_Session* s, const std::string& peer, ZRS::ZRSConnectionStatus status, const std::string& text) {
            SessionGate::Pass pass(*gate);
            if (StreamChannelInternal* c = pass.channel()) c->onSessionStatus(s, peer, status, text);
        }));
    return ErrorInfo(0);
}

void StreamChannelInternal::closeSession() {
    Base::LockGuard op(m_sessionOpMutex);
    if (Base::shared_ptr<ZRS::ZRS_Session> s = session()) {
        Kel::Protocol::ZRSStopNotify stop;
        stop.set_sendertype(Kel::Protocol::ZRSType_KELSdk);
        const std::string body = Kel::Protocol::serializeMessage(stop);
        s->sendCommand(ZRS::ZRSCmd_StopNotify, body.data(), static_cast<int>(body.size()));
    }
    retireSessionLocked();
    linkChanged(true);
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance())
        pool->eraseSession(sessionInfo().sessionId, this);
}

ErrorInfo StreamChannelInternal::stopChannel() {
    closeSession();
    const int phase = m_monitor.phase();
    if (phase != StreamStateMonitor::Phase_Idle && phase != StreamStateMonitor::Phase_StartFailed)
        sendStopRequest(getMediaDockTimings().startReplyMs);
    m_monitor.setPhase(StreamStateMonitor::Phase_Idle);
    return ErrorInfo(0);
}

bool StreamChannelInternal::sendCommand(ZRS::ZRS_CustomProtocol_CMD cmd, const std::string& body) {
    Base::shared_ptr<ZRS::ZRS_Session> s = session();
    return s && s->sendCommand(cmd, body.data(), static_cast<int>(body.size()));
}

bool StreamChannelInternal::sendEmptyCommand(ZRS::ZRS_CustomProtocol_CMD cmd) {
    return sendCommand(cmd, std::string(1, '\0'));
}

ErrorInfo StreamChannelInternal::playRequest(unsigned streamSize) {
    Base::shared_ptr<ZRS::ZRS_Session> s = session();
    if (!s) return ErrorInfo(static_cast<uint32_t>(-202));
    Kel::Protocol::ZRSPlayRequest play;
    play.set_streamsize(streamSize);
    const std::string body = Kel::Protocol::serializeMessage(play);
    if (!s->sendCommand(ZRS::ZRSCmd_Play, body.data(), static_cast<int>(body.size())))
        return ErrorInfo(static_cast<uint32_t>(-1));
    m_monitor.playStarted(streamSize);
    return ErrorInfo(0);
}

void StreamChannelInternal::noDataNotice() { sendEmptyCommand(ZRS::ZRSCmd_NoDataNotify); }

void StreamChannelInternal::poolTick(unsigned) {
    // Held here, the life record outlives a channel that the application deletes from one of
    // the handlers called below.
    const std::shared_ptr<ChannelLife> life = m_life;
    if (m_collection) m_collection->poolCollectionProc();
    if (life->removed) return;
    m_monitor.tick(&life->removed);
}

void StreamChannelInternal::statesQueued() {
    if (StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance()) pool->wakeDelivery(this);
}

void StreamChannelInternal::deliverStates() {
    // As in poolTick: the application may delete the channel from its state handler.
    const std::shared_ptr<ChannelLife> life = m_life;
    if (life->removed) return;
    m_monitor.deliver(&life->removed);
}

void StreamChannelInternal::onStartReply(CmdResponse&, uint64_t) {}

bool StreamChannelInternal::mediaLinkConnected(const std::string& peer, ZRS::ZRSConnectionStatus status) const {
    return status == ZRS::ZRSConnectionStatus_Connected && peer == sessionInfo().sessionId;
}

void StreamChannelInternal::onSessionStatus(ZRS::ZRS_Session*, const std::string& peer,
                                            ZRS::ZRSConnectionStatus status, const std::string&) {
    const ZRS::SessionInfo info = sessionInfo();
    switch (static_cast<int>(status)) {
        case 1:
        case 8:
        case 9: {
            if (peer == info.sessionId) linkChanged(true);
            // A link that drops is a media-server failure in every working phase, playing included.
            const int phase = m_monitor.phase();
            if (phase == StreamStateMonitor::Phase_Opening || phase == StreamStateMonitor::Phase_Connected ||
                phase == StreamStateMonitor::Phase_Playing)
                m_monitor.serverStatus(info.address, info.port, static_cast<int>(status));
            break;
        }
        case 2:
            // Only the media server's link counts: a second report would reset the media
            // watch of a stream that is already playing.
            if (mediaLinkConnected(peer, status)) m_monitor.connected(info.address, info.port);
            break;
        default:
            break;
    }
}

void StreamChannelInternal::onSessionMedia(ZRS::ZRS_Session*, const Base::MediaPackage* package) {
    if (!package) return;
    m_monitor.dataArrived(package->size());
    if (m_collection) m_collection->streamHandler(m_public, package);
}

void StreamChannelInternal::onSessionCommand(ZRS::ZRS_Session*, int command, const char* body, int length) {
    if (command != ZRS::ZRSCmd_StatusNotify && command != ZRS::ZRSCmd_FlagNotify) return;
    Kel::Protocol::ZrsStatusNotify notify;
    if (!body || length < 0 || !Kel::Protocol::parseMessage(&notify, body, static_cast<size_t>(length))) return;
    if (command != ZRS::ZRSCmd_StatusNotify) return;
    if (notify.status() == Kel::Protocol::ZrsNotifyStatus_CreatLiveError ||
        notify.status() == Kel::Protocol::ZrsNotifyStatus_DisConnected) {
        const ZRS::SessionInfo info = sessionInfo();
        if (notify.errorcode() > 0x2fff) {
            Base::logdebug("%s %d %s %s %d %s\r\n", "Ostrel::MediaDock::StreamChannelInternal::streamComandCallBack", 222,
                           info.url.c_str(), info.sessionId.c_str(), static_cast<int>(notify.errorcode()),
                           notify.errorinfo().c_str());
        }
        m_monitor.sourceFailure(info.address, info.port, notify.errorcode(), notify.errorinfo());
    }
}

ErrorInfo StreamChannelInternal::sendStartRequest(uint64_t) { return ErrorInfo(static_cast<uint32_t>(-1)); }
ErrorInfo StreamChannelInternal::sendStopRequest(uint64_t) { return ErrorInfo(static_cast<uint32_t>(-1)); }

}  // namespace MediaDock
}  // namespace Ostrel
