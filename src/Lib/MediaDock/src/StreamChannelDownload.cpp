/*
 * Runs the download of a recorded interval. The start request goes out through the pool, carrying
 * a resume position if one was set, and its reply is handed to the shared start handling in
 * StreamChannelInternal. Packages from the media session are then counted by the monitor and
 * passed to the collection, while status notices become end-of-file and progress calls. A resume
 * position has to be set before the start request that should carry it, since it is read only
 * while that request is built.
 */
#include "StreamChannelDownload.h"

#include "Base/MediaPackage.h"
#include "MediaDock/User.h"
#include "MessageProtoBufferPlayback.pb.h"
#include "MessageProtoBufferZRS.pb.h"
#include "Protocol/ProtoUtil.h"
#include "StreamChannelPool.h"

namespace Ostrel {
namespace MediaDock {

using ErrorInfo = CmdResponse::ErrorInfo;

StreamChannelDownload::StreamChannelDownload(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                                             StreamCollection* collection, const std::string& url)
    : StreamChannelRecord(user, manager, mediaPort, collection, url, StreamChannel::StreamType_Download, 1) {}

// Stopping here, while the object is still whole, lets virtual calls made during the stop reach
// this class's overrides, such as sendStopRequest.
StreamChannelDownload::~StreamChannelDownload() { stop(); }

bool StreamChannelDownload::setBrokenPos(unsigned frameSequence, uint64_t timeStamp) {
    m_resumeSequence = frameSequence;
    m_resumeTimeStamp = timeStamp;
    // Both parts must be nonzero to count: sequence 120 with time 0 leaves m_resume false, so the
    // request has no position. Passing zeros drops an earlier position.
    m_resume = frameSequence != 0 && timeStamp != 0;
    return true;
}

ErrorInfo StreamChannelDownload::getStream(unsigned size) { return playRequest(size); }
StreamChannel::StreamType StreamChannelDownload::streamType() { return StreamType_Download; }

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
    // The last argument captures only the method name, so it can stop a late answer's stream
    // without touching this channel.
    return pool->sendStreamRequest(
        this, &request, new Kel::Protocol::PlayDownloadStreamURLResponse(), "NORIX_UserManager", "startDownloadStream",
        timeoutMs,
        stopForAnswer<Kel::Protocol::StopDownloadStreamURLRequest, Kel::Protocol::PlayDownloadStreamURLResponse>(
            "stopDownloadStream"));
}

void StreamChannelDownload::onStartReply(CmdResponse& response, uint64_t token) {
    handleStartReply<Kel::Protocol::PlayDownloadStreamURLResponse, Kel::Protocol::StopDownloadStreamURLRequest>(response, token, "stopDownloadStream");
}

ErrorInfo StreamChannelDownload::sendStopRequest(uint64_t) {
    return sendStopNotice<Kel::Protocol::StopDownloadStreamURLRequest>("stopDownloadStream");
}

void StreamChannelDownload::onSessionMedia(ZRS::ZRS_Session*, const Base::MediaPackage* package) {
    if (!package) return;
    const uint8_t type = package->getFrameType();
    using Base::MediaPackage;
    // These frames are dropped before dataArrived, so they do not count as stream data for the
    // monitor.
    if (type == MediaPackage::FrameLink || type == MediaPackage::FrameCommand || type == MediaPackage::FrameStatistic) return;
    m_monitor.dataArrived(package->size());
    if (m_collection) m_collection->streamHandler(this, package);
}

void StreamChannelDownload::onStatusNotice(const Kel::Protocol::ZrsStatusNotify& n) {
    if (n.status() == Kel::Protocol::ZrsNotifyStatus_PlayEnd) {
        // The monitor is told first because the handler may delete the channel.
        m_monitor.endOfStream();
        if (m_collection) m_collection->cmdEndOfFileHandler(this);
    } else if (n.status() == Kel::Protocol::ZrsNotifyStatus_Progress && m_file.streamMode == 1 && !m_resume) {
        // Progress is passed on only in stream mode 1 and never for a resumed download.
        if (m_collection) m_collection->cmdProgressHandler(this, progressValue(n));
    }
}

}  // namespace MediaDock
}  // namespace Ostrel
