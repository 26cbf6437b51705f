/*
 * Carries live view and talkback over one set of request and reply messages, with m_type choosing
 * the method names and whether media may be sent. Starting, stopping and the play request are left
 * to StreamChannelInternal; this code builds the start request for the pool, feeds the reply to
 * the shared handling and sends the stop notice. Only talkback also sends media from the
 * application, through the session that is open at that moment.
 */
#include "StreamChannelLive.h"

#include "MediaDock/User.h"
#include "MessageProtoBufferRealplay.pb.h"
#include "StreamChannelPool.h"

namespace Ostrel {
namespace MediaDock {

using ErrorInfo = CmdResponse::ErrorInfo;

StreamChannelRealplay::StreamChannelRealplay(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                                             StreamCollection* collection, const std::string& url,
                                             StreamChannel::StreamType type, StreamTransferType transferType)
    : StreamChannelInternal(user, manager, mediaPort, collection, this, url, type), m_transferType(transferType) {}

StreamChannelRealplay::~StreamChannelRealplay() { stop(); }

ErrorInfo StreamChannelRealplay::start(StreamMode mode) { return startChannel(mode); }
ErrorInfo StreamChannelRealplay::stop() { return stopFromApplication(); }
// The size is ignored; these channels ask with 0 whatever the caller passes.
ErrorInfo StreamChannelRealplay::getStream(unsigned) { return playRequest(0); }

ErrorInfo StreamChannelRealplay::sendMedia(const Base::MediaPackage* package) {
    if (m_type == StreamChannel::StreamType_Talk && package) {
        // The local copy keeps the session referenced during the send, even if another thread
        // takes it out of the channel.
        Base::shared_ptr<ZRS::ZRS_Session> s = session();
        if (s) {
            s->sendMedia(package);
            return ErrorInfo(0);
        }
    }
    // One code covers three cases: a channel that is not talkback, a null package, and no open
    // session.
    return ErrorInfo(static_cast<uint32_t>(-801));
}

StreamCollection::ColltionType_Type StreamChannelRealplay::Type() { return StreamCollection::ColltionType_Paced; }
// Live and talkback channels answer their own type and a state mapped from their phase, so
// that callers can tell a running live stream from an idle one.
StreamChannel::StreamType StreamChannelRealplay::streamType() { return m_type; }
StreamState::Stream_State StreamChannelRealplay::streamState() { return m_monitor.channelState(); }
User* StreamChannelRealplay::user() { return m_user; }

ErrorInfo StreamChannelRealplay::sendStartRequest(uint64_t timeoutMs) {
    const std::string method = m_type == StreamChannel::StreamType_Live ? "startLiveStream" : "startTalkbackStream";
    Kel::Protocol::PlayLiveStreamURLRequest request;
    request.set_sessionid(userSessionId());
    request.set_streamurl(sessionInfo().url);
    request.set_workmode(Kel::Protocol::ZRSConnectionMode_Connect);
    request.set_listenport(m_mediaPort);
    // A start count of 1 gives false; a count of 2, for instance, marks the request as a
    // reconnect.
    request.set_reconnect(m_monitor.startCount() != 1);
    request.set_transfertype(static_cast<uint32_t>(m_transferType));
    StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance();
    if (!pool) return ErrorInfo(static_cast<uint32_t>(-1));
    return pool->sendStreamRequest(
        this, &request, new Kel::Protocol::PlayLiveStreamURLResponse(), "NORIX_UserManager", method, timeoutMs,
        stopForAnswer<Kel::Protocol::StopLiveStreamURLRequest, Kel::Protocol::PlayLiveStreamURLResponse>(stopMethod()));
}

void StreamChannelRealplay::onStartReply(CmdResponse& response, uint64_t token) {
    // The stop method is needed when a synchronous start has given up: a successful answer that
    // comes later is met with a stop for the stream it names.
    handleStartReply<Kel::Protocol::PlayLiveStreamURLResponse, Kel::Protocol::StopLiveStreamURLRequest>(response, token, stopMethod());
}

// The timeout is unused because the notice awaits no answer.
ErrorInfo StreamChannelRealplay::sendStopRequest(uint64_t) {
    return sendStopNotice<Kel::Protocol::StopLiveStreamURLRequest>(stopMethod());
}

const char* StreamChannelRealplay::stopMethod() const {
    return m_type == StreamChannel::StreamType_Live ? "stopLiveStream" : "stopTalkbackStream";
}

}  // namespace MediaDock
}  // namespace Ostrel
