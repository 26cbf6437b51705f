/*
 * Plays back a recording and controls it over the media link. Packages go either straight to the
 * collection or, for a paced collection with stream mode 0, into a funnel created on the first
 * package. Seek and play control share one exchange: it registers a waiter, sends the command and
 * blocks until the answer, a lost link, a coming stop or the timeout ends the wait. The waiters
 * and the flags that refuse new commands are guarded by m_waiterLock, which is not held while
 * sending, waiting or calling the application.
 */
#include "StreamChannelPlayback.h"

#include "MediaDock/User.h"
#include "MessageProtoBufferPlayback.pb.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Protocol/ProtoUtil.h"
#include "StreamChannelPool.h"

namespace Ostrel {
namespace MediaDock {

using ErrorInfo = CmdResponse::ErrorInfo;

StreamChannelPlayback::StreamChannelPlayback(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                                             StreamCollection* collection, const std::string& url)
    : StreamChannelRecord(user, manager, mediaPort, collection, url, StreamChannel::StreamType_Playback, 0) {}

// The stop comes before the funnel goes because session callbacks reach the funnel through
// m_funnelPtr. That pointer is cleared before the object behind it is freed.
StreamChannelPlayback::~StreamChannelPlayback() {
    stop();
    m_funnelPtr = nullptr;
    m_funnel.reset();
}


ErrorInfo StreamChannelPlayback::getStream(unsigned size) {
    uint32_t none = 0;
    // Keeps the first nonzero size: calls with 0, 500 and 800 leave 500. The funnel takes the
    // value when it is created, so a size stored later does not reach it.
    m_firstRequest.compare_exchange_strong(none, size);
    return playRequest(size);
}

StreamChannel::StreamType StreamChannelPlayback::streamType() { return StreamType_Playback; }

// Sends one command and, unless timeoutMs is 0, waits for its answer in the given slot. A slot
// holds one waiter, so a second waiting seek gets -203, while a seek and a play control can wait
// side by side.
ErrorInfo StreamChannelPlayback::exchange(std::shared_ptr<ReplyWaiter>& slot,
                                          const Kel::Protocol::StreamPlayCtrlRequst& request, unsigned timeoutMs,
                                          const char* timeoutText) {
    std::shared_ptr<ReplyWaiter> waiter;
    {
        std::lock_guard<std::mutex> lk(m_waiterLock);
        // No link to carry the command (and its answer): it is not sent, waited for or not.
        if (m_linkDown) return ErrorInfo(static_cast<uint32_t>(-601), "media link down");
        if (m_stopComing) return ErrorInfo(static_cast<uint32_t>(-601), "the stream is being stopped");
        // The slot's address tells a seek from a play control, which is still allowed after the
        // seeks have ended.
        if (m_seeksEnded && &slot == &m_seekWaiter) return ErrorInfo(static_cast<uint32_t>(-601), "the stream has ended");
        if (timeoutMs != 0) {
            if (slot) return ErrorInfo(static_cast<uint32_t>(-203));
            waiter = std::make_shared<ReplyWaiter>();
            // The waiter is in its slot before the command is sent, so even an immediate answer
            // finds it.
            slot = waiter;
        }
    }
    const bool sent = sendCommand(ZRS::ZRSCmd_PlayCtrl, Kel::Protocol::serializeMessage(request));
    // A command that could not be sent failed, whether or not its answer was to be waited for.
    if (!sent) {
        if (timeoutMs != 0) {
            std::lock_guard<std::mutex> lk(m_waiterLock);
            if (slot == waiter) slot.reset();
        }
        return ErrorInfo(static_cast<uint32_t>(-601), "media link down");
    }
    if (timeoutMs == 0) return ErrorInfo(0);
    ErrorInfo result;
    // A wait result of 0 means the semaphore was posted, by an answer or by a call that ends the
    // wait early.
    const bool answered = waiter->semaphore.wait(static_cast<int>(timeoutMs)) == 0;
    std::lock_guard<std::mutex> lk(m_waiterLock);
    // Read under the lock because those who post write the result while holding it. A timeout
    // gives -602, which keeps it apart from the -601 of a lost link or a stop.
    result = answered ? waiter->result : ErrorInfo(static_cast<uint32_t>(-602), timeoutText);
    if (slot == waiter) slot.reset();
    return result;
}

ErrorInfo StreamChannelPlayback::sendSeekCmd(ZRSSeekType type, uint64_t position, unsigned timeoutMs) {
    if (!session()) return ErrorInfo(static_cast<uint32_t>(-601));
    Kel::Protocol::StreamPlayCtrlRequst request;
    request.set_cmd(Kel::Protocol::StreamPlayCmd_Seek);
    request.set_iparam(position);
    request.set_seektype(type);
    return exchange(m_seekWaiter, request, timeoutMs, "未收到视频发送端定位回复命令");
}

ErrorInfo StreamChannelPlayback::sendPlayCtrlCmd(StreamPlayCmd cmd, float fParam, unsigned iparam,
                                                 unsigned timeoutMs) {
    if (!session()) return ErrorInfo(static_cast<uint32_t>(-601));
    // Speed 0 counts as a pause for the monitor; 0.5 or 1 ends it. This applies whether the funnel
    // or the sender then carries out the command.
    if (cmd == Kel::Protocol::StreamPlayCmd_Play) m_monitor.pause(fParam == 0.0f);
    StreamBlockFunnel* funnel = m_funnelPtr;
    if (funnel && cmd == Kel::Protocol::StreamPlayCmd_Play) {
        // Carried out locally: the funnel paces; a fractional speed (0.5) keeps it moving.
        funnel->setSpeed(fParam);
        // The handler is called on the caller's own thread, with no wait. It may delete the
        // channel, so no member is touched afterwards.
        if (m_collection) m_collection->cmdPlayctrlHandler(this, cmd, true);
        return ErrorInfo(0);
    }
    Kel::Protocol::StreamPlayCtrlRequst request;
    request.set_cmd(cmd);
    request.set_fparam(fParam);
    request.set_iparam(iparam);
    return exchange(m_controlWaiter, request, timeoutMs, "未收到视频发送端控制回复命令");
}

ErrorInfo StreamChannelPlayback::sendStartRequest(uint64_t timeoutMs) {
    Kel::Protocol::PlayBackStreamURLRequest request;
    request.set_sessionid(userSessionId());
    request.set_streamurl(sessionInfo().url);
    request.set_workmode(Kel::Protocol::ZRSConnectionMode_Connect);
    request.set_listenport(m_mediaPort);
    request.set_reconnect(m_monitor.startCount() != 1);
    StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance();
    if (!pool) return ErrorInfo(static_cast<uint32_t>(-1));
    return pool->sendStreamRequest(
        this, &request, new Kel::Protocol::PlayBackStreamURLResponse(), "NORIX_UserManager", "startPlaybackStream",
        timeoutMs,
        stopForAnswer<Kel::Protocol::StopPlayBackStreamURLRequest, Kel::Protocol::PlayBackStreamURLResponse>(
            "stopPlaybackStream"));
}

void StreamChannelPlayback::onStartReply(CmdResponse& response, uint64_t token) {
    // A new start after an overflow begins with an empty funnel.
    if (m_overflow.exchange(false)) {
        if (StreamBlockFunnel* f = m_funnelPtr) f->flush();
    }
    // This comes after the flush because the reply can lead to a new session, whose packages must
    // not land behind old ones. With the overflow flag already cleared, the next tick does not
    // close that session.
    handleStartReply<Kel::Protocol::PlayBackStreamURLResponse, Kel::Protocol::StopPlayBackStreamURLRequest>(response, token, "stopPlaybackStream");
}

ErrorInfo StreamChannelPlayback::sendStopRequest(uint64_t) {
    return sendStopNotice<Kel::Protocol::StopPlayBackStreamURLRequest>("stopPlaybackStream");
}

void StreamChannelPlayback::onSessionMedia(ZRS::ZRS_Session*, const Base::MediaPackage* package) {
    if (!package) return;
    if (m_collection && m_collection->Type() == StreamCollection::ColltionType_Paced && m_file.streamMode == 0) {
        StreamBlockFunnel* funnel = m_funnelPtr;
        if (!funnel) {
            // The lock is taken only while no funnel is published, and m_funnel is tested again
            // under it, so two threads arriving together create just one.
            std::lock_guard<std::mutex> lk(m_funnelLock);
            if (!m_funnel) {
                m_funnel.reset(new StreamBlockFunnel(this, m_collection, m_firstRequest));
                m_funnelPtr = m_funnel.get();
            }
            funnel = m_funnel.get();
        }
        if (!funnel->push(package) && funnel->overflowed()) {
            // The exchange reports an overflow once, however many packages are refused after it. A
            // push refused without an overflow still counts as arrived data below.
            if (!m_overflow.exchange(true)) m_monitor.bufferOverflow(funnel->hardCap());
            return;
        }
        m_monitor.dataArrived(package->size());
        return;
    }
    m_monitor.dataArrived(package->size());
    if (m_collection) m_collection->streamHandler(this, package);
}

// The overflow flag stays set until the next start reply, so the session test is what keeps ticks
// after the close from closing again.
void StreamChannelPlayback::poolTick(unsigned param) {
    // A sender that overran the funnel is cut off here, on the pool's thread, rather than on
    // the session's own callback thread.
    if (m_overflow && session()) closeSession();
    StreamChannelInternal::poolTick(param);
}

void StreamChannelPlayback::linkChanged(bool down) {
    std::lock_guard<std::mutex> lk(m_waiterLock);
    // Set under the lock that exchange registers with, so a command either sees the link down or
    // has its waiter woken below. A new link clears the flag and lets commands through again.
    m_linkDown = down;
    if (!down) return;
    // An exchange waiting for its answer ends now: the link that would carry it is gone.
    for (const std::shared_ptr<ReplyWaiter>& w : {m_seekWaiter, m_controlWaiter}) {
        if (!w) continue;
        // The result is written before the post, and the waiter stays in its slot until its own
        // exchange removes it.
        w->result = ErrorInfo(static_cast<uint32_t>(-601), "media link down");
        w->semaphore.post();
    }
}

void StreamChannelPlayback::cancelStart() {
    StreamChannelRecord::cancelStart();
    std::lock_guard<std::mutex> lk(m_waiterLock);
    m_stopComing = true;
    // A stop from a thread inside the handle (one of its callbacks) does not stop the channel
    // before that callback returns: an exchange waiting on another thread must not sit out its
    // wait meanwhile.
    for (const std::shared_ptr<ReplyWaiter>& w : {m_seekWaiter, m_controlWaiter}) {
        if (!w) continue;
        w->result = ErrorInfo(static_cast<uint32_t>(-601), "the stream is being stopped");
        w->semaphore.post();
    }
}

void StreamChannelPlayback::endSeeks() {
    std::lock_guard<std::mutex> lk(m_waiterLock);
    // Later seeks are refused from here on, and the one waiting now is released; a waiting play
    // control is left alone.
    m_seeksEnded = true;
    if (!m_seekWaiter) return;
    m_seekWaiter->result = ErrorInfo(static_cast<uint32_t>(-601), "the stream has ended");
    m_seekWaiter->semaphore.post();
}

void StreamChannelPlayback::onStatusNotice(const Kel::Protocol::ZrsStatusNotify& n) {
    if (n.status() == Kel::Protocol::ZrsNotifyStatus_PlayEnd) {
        // The monitor hears of the end first: the handler may delete the channel.
        StreamBlockFunnel* f = m_funnelPtr;
        // With a funnel, the end is only marked in it and the end-of-file handler is not called
        // here, as packages may still be queued.
        if (f) f->setEnd();
        m_monitor.endOfStream();
        if (!f && m_collection) m_collection->cmdEndOfFileHandler(this);
    } else if (n.status() == Kel::Protocol::ZrsNotifyStatus_Progress && m_file.streamMode == 1) {
        if (m_collection) m_collection->cmdProgressHandler(this, progressValue(n));
    }
}

void StreamChannelPlayback::onSessionCommand(ZRS::ZRS_Session* s, int command, const char* body, int length) {
    if (command != ZRS::ZRSCmd_PlayCtrlResponse) {
        StreamChannelRecord::onSessionCommand(s, command, body, length);
        return;
    }
    Kel::Protocol::StreamPlayCtrlResponse r;
    // A null body or a length of 0 or less is parsed as an empty message, so a negative length
    // never turns into a huge size.
    const size_t size = body && length > 0 ? static_cast<size_t>(length) : 0;
    if (!Kel::Protocol::parseMessage(&r, body ? body : "", size)) return;
    // The application may delete the channel from the handlers called here.
    const std::shared_ptr<const ChannelLife> life = m_life;
    if (r.cmd() == Kel::Protocol::StreamPlayCmd_Seek) {
        // Called without m_waiterLock, since a handler that sends another command would need that
        // lock. The waiting sendSeekCmd is released only after the handler returns.
        if (m_collection) m_collection->cmdSeekAckHandler(this, r.result());
        if (life->destroyed) return;
        if (r.result()) {
            // Only a successful seek empties the funnel, dropping packages from before the jump;
            // after a failed one playback goes on with what is queued.
            if (StreamBlockFunnel* f = m_funnelPtr) f->flush();
        }
        std::lock_guard<std::mutex> lk(m_waiterLock);
        // The slot is empty when the seek was sent with timeout 0 or its wait has run out. On
        // success the result keeps its initial 0.
        if (m_seekWaiter) {
            if (!r.result()) m_seekWaiter->result = ErrorInfo(static_cast<uint32_t>(-1), "视频源端定位失败");
            m_seekWaiter->semaphore.post();
        }
    } else {
        if (m_collection) m_collection->cmdPlayctrlHandler(this, r.cmd(), r.result());
        if (life->destroyed) return;
        std::lock_guard<std::mutex> lk(m_waiterLock);
        // Commands other than seek share this one slot, whichever command the answer names.
        if (m_controlWaiter) {
            if (!r.result()) m_controlWaiter->result = ErrorInfo(static_cast<uint32_t>(-1), "视频源端控制失败");
            m_controlWaiter->semaphore.post();
        }
    }
}

}  // namespace MediaDock
}  // namespace Ostrel
