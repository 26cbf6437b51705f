#include "StreamChannelDownload.h"

#include "Base/MediaPackage.h"
#include "MediaDock/User.h"
#include "MessageProtoBufferPlayback.pb.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Protocol/ProtoUtil.h"
#include "StreamChannelPlayback.h"
#include "StreamChannelPool.h"

namespace Ostrel {
namespace MediaDock {

using ErrorInfo = CmdResponse::ErrorInfo;

StreamChannelDownload::StreamChannelDownload(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                                             StreamCollection* collection, const std::string& url)
    : StreamChannelInternal(user, manager, mediaPort, collection, this, url, StreamChannel::StreamType_Download) {
    uint64_t s = 0, e = 0;
    parseRecordInterval(url, s, e);
    m_file.startTime = s;
    m_file.endTime = e;
}

StreamChannelDownload::~StreamChannelDownload() { stop(); }

bool StreamChannelDownload::setBrokenPos(unsigned frameSequence, uint64_t timeStamp) {
    m_resumeSequence = frameSequence;
    m_resumeTimeStamp = timeStamp;
    m_resume = frameSequence != 0 && timeStamp != 0;
    return true;
}

ErrorInfo StreamChannelDownload::start(StreamMode mode) { return startChannel(mode); }
ErrorInfo StreamChannelDownload::stop() { return stopFromApplication(); }
ErrorInfo StreamChannelDownload::getStream(unsigned size) { return playRequest(size); }
uint64_t StreamChannelDownload::startTime() { return m_file.startTime; }
uint64_t StreamChannelDownload::endTime() { return m_file.endTime; }
uint64_t StreamChannelDownload::fileSize() { return m_file.fileSize; }
StreamCollection::ColltionType_Type StreamChannelDownload::Type() {
    return m_file.streamMode != 0 ? StreamCollection::ColltionType_Paced : StreamCollection::ColltionType_Direct;
}
StreamChannel::StreamType StreamChannelDownload::streamType() { return StreamType_Download; }
StreamState::Stream_State StreamChannelDownload::streamState() { return m_monitor.channelState(); }
User* StreamChannelDownload::user() { return m_user; }

ErrorInfo StreamChannelDownload::sendStartRequest(uint64_t timeoutMs) {
    Kel::Protocol::PlayDownloadStreamURLRequest request;
    request.set_sessionid(userSessionId());
    request.set_streamurl(sessionInfo().url);
    request.set_workmode(Kel::Protocol::ZRSConnectionMode_Connect);
    request.set_listenport(m_mediaPort);
    request.set_reconnect(m_monitor.startCount() != 1);
    if (m_resume) {
        request.mutable_brokenpos()->set_framesequence(m_resumeSequence);
        request.mutable_brokenpos()->set_timestamp(m_resumeTimeStamp);
    }
    StreamChannelPoolInternal* pool = StreamChannelPoolInternal::instance();
    if (!pool) return ErrorInfo(static_cast<uint32_t>(-1));
    return pool->sendStreamRequest(
        this, &request, new Kel::Protocol::PlayDownloadStreamURLResponse(), "NORIX_UserManager", "startDownloadStream",
        timeoutMs,
        stopForAnswer<Kel::Protocol::StopDownloadStreamURLRequest, Kel::Protocol::PlayDownloadStreamURLResponse>(
            "stopDownloadStream"));
}

void StreamChannelDownload::onStartReply(CmdResponse& response) {
    handleStartReply<Kel::Protocol::PlayDownloadStreamURLResponse>(response);
}

ErrorInfo StreamChannelDownload::sendStopRequest(uint64_t) {
    return sendStopNotice<Kel::Protocol::StopDownloadStreamURLRequest>("stopDownloadStream");
}

void StreamChannelDownload::onSessionStatus(ZRS::ZRS_Session* s, const std::string& peer,
                                            ZRS::ZRSConnectionStatus status, const std::string& text) {
    if (mediaLinkConnected(peer, status) && session()) {
        sendEmptyCommand(ZRS::ZRSCmd_QueryStreamMode);
        if (m_file.startTime == 0 || m_file.endTime == 0) sendEmptyCommand(ZRS::ZRSCmd_QueryFileInfo);
    }
    StreamChannelInternal::onSessionStatus(s, peer, status, text);
}

void StreamChannelDownload::onSessionMedia(ZRS::ZRS_Session*, const Base::MediaPackage* package) {
    if (!package) return;
    const uint8_t type = package->getFrameType();
    if (type == 14 || type == Base::MediaPackage::FrameCommand || type == Base::MediaPackage::FrameStatistic) return;
    m_monitor.dataArrived(package->size());
    if (m_collection) m_collection->streamHandler(this, package);
}

void StreamChannelDownload::onSessionCommand(ZRS::ZRS_Session* s, int command, const char* body, int length) {
    const size_t size = body && length > 0 ? static_cast<size_t>(length) : 0;
    if (!body) body = "";
    // The application may delete the channel from the handlers called here.
    const std::shared_ptr<const ChannelLife> life = m_life;
    switch (command) {
        case ZRS::ZRSCmd_StatusNotify: {
            Kel::Protocol::ZrsStatusNotify n;
            if (!Kel::Protocol::parseMessage(&n, body, size)) return;
            if (n.status() == Kel::Protocol::ZrsNotifyStatus_PlayEnd) {
                m_monitor.endOfStream();
                if (m_collection) m_collection->cmdEndOfFileHandler(this);
            } else if (n.status() == Kel::Protocol::ZrsNotifyStatus_Progress && m_file.streamMode == 1 && !m_resume) {
                if (m_collection) m_collection->cmdProgressHandler(this, progressValue(n));
            }
            if (life->destroyed) return;
            break;
        }
        case ZRS::ZRSCmd_StreamMode:
        case ZRS::ZRSCmd_FileInfo:
            // An answer that does not decode is dropped.
            m_file.take(command, body, static_cast<int>(size));
            return;
        default:
            break;
    }
    StreamChannelInternal::onSessionCommand(s, command, body, length);
}

}  // namespace MediaDock
}  // namespace Ostrel
