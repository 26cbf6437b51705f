/*
 * Lets a recorded-file channel learn its interval, size and stream mode, first from its URL and
 * then from the media server. The constructor fills the times from the URL; when the media link
 * connects, onSessionStatus sends the queries, and onSessionCommand hands the answers to
 * RecordFileInfo::take. The getters read the same m_file fields, so their values can change once
 * an answer arrives. Whatever is not handled here goes on to StreamChannelInternal.
 */
#include "StreamChannelRecord.h"

#include "Base/Time.h"
#include "Base/URI.h"
#include "Protocol/ProtoUtil.h"

namespace Ostrel {
namespace MediaDock {

using ErrorInfo = CmdResponse::ErrorInfo;

unsigned progressValue(const Kel::Protocol::ZrsStatusNotify& n) {
    const float v = n.progress().data();
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // gives 0.
    if (!(v > 0.0f)) return 0;
    // The literal rounds to 2^32 as a float, so a smaller value always fits the cast below; 42.9
    // gives 42.
    if (v >= 4294967295.0f) return 4294967295u;
    return static_cast<unsigned>(v);
}

uint64_t platformTimeMs(const std::string& text) {
    Base::Time t;
    if (!t.parseNORIXTimeString(text)) return 0;
    return t.makeTime();
}

void parseRecordInterval(const std::string& url, uint64_t& start, uint64_t& end) {
    start = end = 0;
    Base::URI uri("VDR", "local", 0);
    if (!uri.parse(url)) return;
    Base::URI::Value a, b;
    if (!uri.getParameter("starttime", a) || !uri.getParameter("stoptime", b)) return;
    // A text that does not read gives 0 for its own bound only, and the other keeps its value. A 0
    // in either is enough for onSessionStatus to ask the server.
    start = platformTimeMs(a.readString());
    end = platformTimeMs(b.readString());
}

bool RecordFileInfo::take(int command, const char* body, int size) {
    if (command == ZRS::ZRSCmd_StreamMode) {
        Kel::Protocol::QueryStreamModeResponse r;
        if (!Kel::Protocol::parseMessage(&r, body, size)) return false;
        streamMode = r.mode();
        return true;
    }
    if (command == ZRS::ZRSCmd_FileInfo) {
        Kel::Protocol::QueryZRSFileInfoResponse r;
        if (!Kel::Protocol::parseMessage(&r, body, size)) return false;
        // An answer replaces both times, including one the URL had supplied, and a time that does
        // not read becomes 0.
        startTime = platformTimeMs(r.filestarttime());
        endTime = platformTimeMs(r.fileendtime());
        fileSize = r.has_filetotalsize() ? r.filetotalsize() : 0;
        return true;
    }
    return false;
}

StreamChannelRecord::StreamChannelRecord(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                                         StreamCollection* collection, const std::string& url, StreamType type,
                                         uint32_t streamMode)
    : StreamChannelInternal(user, manager, mediaPort, collection, this, url, type), m_file(streamMode) {
    // The interval goes through plain locals because the atomic fields cannot bind to the uint64_t
    // references.
    uint64_t s = 0, e = 0;
    parseRecordInterval(url, s, e);
    m_file.startTime = s;
    m_file.endTime = e;
}

ErrorInfo StreamChannelRecord::start(StreamMode mode) { return startChannel(mode); }
ErrorInfo StreamChannelRecord::stop() { return stopFromApplication(); }
uint64_t StreamChannelRecord::startTime() { return m_file.startTime; }
uint64_t StreamChannelRecord::endTime() { return m_file.endTime; }
uint64_t StreamChannelRecord::fileSize() { return m_file.fileSize; }
StreamCollection::ColltionType_Type StreamChannelRecord::Type() {
    return m_file.streamMode != 0 ? StreamCollection::ColltionType_Paced : StreamCollection::ColltionType_Direct;
}
StreamState::Stream_State StreamChannelRecord::streamState() { return m_monitor.channelState(); }
User* StreamChannelRecord::user() { return m_user; }

void StreamChannelRecord::onSessionStatus(ZRS::ZRS_Session* s, const std::string& peer,
                                          ZRS::ZRSConnectionStatus status, const std::string& text) {
    if (mediaLinkConnected(peer, status) && session()) {
        sendEmptyCommand(ZRS::ZRSCmd_QueryStreamMode);
        // The server is asked for the interval only when the URL left a bound at 0.
        if (m_file.startTime == 0 || m_file.endTime == 0) sendEmptyCommand(ZRS::ZRSCmd_QueryFileInfo);
    }
    StreamChannelInternal::onSessionStatus(s, peer, status, text);
}

void StreamChannelRecord::onSessionCommand(ZRS::ZRS_Session* s, int command, const char* body, int length) {
    // A negative length counts as empty; cast directly, it would become a huge size.
    const size_t size = body && length > 0 ? static_cast<size_t>(length) : 0;
    if (!body) body = "";
    switch (command) {
        case ZRS::ZRSCmd_StatusNotify: {
            Kel::Protocol::ZrsStatusNotify n;
            if (!Kel::Protocol::parseMessage(&n, body, size)) return;
            // The application may delete the channel from the handlers called here: nothing
            // of the channel is touched once it has.
            const std::shared_ptr<const ChannelLife> life = m_life;
            onStatusNotice(n);
            // The local copy of m_life outlives the channel, so this test reads no member.
            if (life->destroyed) return;
            break;
        }
        case ZRS::ZRSCmd_StreamMode:
        case ZRS::ZRSCmd_FileInfo:
            // An answer that does not decode is dropped.
            m_file.take(command, body, static_cast<int>(size));
            // These answers end here and do not reach the base class.
            return;
        default:
            break;
    }
    StreamChannelInternal::onSessionCommand(s, command, body, length);
}

}  // namespace MediaDock
}  // namespace Ostrel
