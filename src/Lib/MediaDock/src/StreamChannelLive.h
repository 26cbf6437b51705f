/*
 * Joins the application-facing StreamChannel and the shared StreamChannelInternal in one object
 * for both kinds of channel: application calls pass to the internal half, and the overrides supply
 * the start request, the handling of its reply and the stop notice.
 */
#pragma once

// The live-view (type 0) and talkback (type 3) channel.

#include "StreamChannel.h"

namespace Ostrel {
namespace MediaDock {

// The object hands itself to StreamChannelInternal as its public channel, so both halves share one
// lifetime.
class StreamChannelRealplay : public StreamChannel, public StreamChannelInternal {
public:
    StreamChannelRealplay(User* user, ZRS::ZRS_SessionManager* manager, uint16_t mediaPort,
                          StreamCollection* collection, const std::string& url, StreamChannel::StreamType type,
                          StreamTransferType transferType);
    ~StreamChannelRealplay() override;

    CmdResponse::ErrorInfo start(StreamMode mode) override;
    CmdResponse::ErrorInfo stop() override;
    void cancelStart() override { cancelSyncStart(); }
    CmdResponse::ErrorInfo getStream(unsigned size) override;
    CmdResponse::ErrorInfo sendMedia(const Base::MediaPackage* package) override;
    StreamCollection::ColltionType_Type Type() override;
    StreamType streamType() override;
    StreamState::Stream_State streamState() override;
    User* user() override;

    void onStartReply(CmdResponse& response, uint64_t token) override;
    CmdResponse::ErrorInfo sendStartRequest(uint64_t timeoutMs) override;
    CmdResponse::ErrorInfo sendStopRequest(uint64_t timeoutMs) override;
    // The stop method of this channel's kind ("stopLiveStream" or "stopTalkbackStream").
    const char* stopMethod() const;

private:
    // Fixed at construction, so a restart asks for the same transfer type as the first start.
    const StreamTransferType m_transferType;
};

}  // namespace MediaDock
}  // namespace Ostrel
