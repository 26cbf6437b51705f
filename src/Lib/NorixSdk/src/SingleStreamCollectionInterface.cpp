#include "SingleStreamCollectionInterface.h"

#include "SdkFrame.h"
#include "SdkTestHooks.h"

namespace Ostrel {
namespace NorixSdk {

SingleStreamCollectionInterface::~SingleStreamCollectionInterface() {
    SingleStreamCollectionInterface::stopStream();
    // No thread is inside any more; a stopped channel's handlers run no more either.
    delete m_channel;
}

CmdResponse::ErrorInfo SingleStreamCollectionInterface::startStream(const std::string& url, const UserPtr& user,
                                                                    const StreamCallbacks& callbacks,
                                                                    const NORIX_RECT* rect, int rectArg) {
    // Without a player channel the stream still runs (raw data, no picture).
    IStreamCollectionInterface::startStream(url, user, callbacks, rect, rectArg);
    StreamChannel* const channel = user->user.createStreamChannel(url, StreamChannel::StreamType(collectionKind()),
                                                                  port(), MediaDock::StreamTransferType_Default);
    if (!channel) return CmdResponse::ErrorInfo(uint32_t(kCreateStreamFailed), "");
    channel->setBrokenPos(m_breakSequence, m_breakTime);
    SdkTestHooks::instance()->run(SdkTestHooks::StreamChannelMade, playHandle());
    bool stopped;
    {
        std::lock_guard<std::mutex> lk(m_startLock);
        m_channel = channel;
        stopped = m_startStopped;
    }
    // A stop that came before the channel was there: its start fails at once, sending nothing.
    if (stopped) channel->cancelStart();
    return channel->start(StreamChannel::StreamMode_Sync);
}

void SingleStreamCollectionInterface::stopRequested() {
    StreamChannel* channel;
    {
        std::lock_guard<std::mutex> lk(m_startLock);
        m_startStopped = true;
        channel = m_channel;
    }
    // The channel lives as long as the collection, which the caller holds.
    if (channel) channel->cancelStart();
}

CmdResponse::ErrorInfo SingleStreamCollectionInterface::stopStream() {
    // After the stop the stream library calls nothing of this collection. The channel is
    // deleted with the collection: a call inside the handle may still use it (and finds it
    // stopped).
    if (m_channel) m_channel->stop();
    return IStreamCollectionInterface::stopStream();
}

void SingleStreamCollectionInterface::statusHandler(const StreamChannel* channel, const StreamState& state) {
    IStreamCollectionInterface::statusHandler(channel, state);
    // Asked for once the connection was told: what the stream brings, its end among it, is told
    // after it.
    if (state.streamState() == StreamState::StreamState_Connected && collectionKind() != KindPlayback && m_channel)
        m_channel->getStream(0xFFFFFFFFu);
}

int SingleStreamCollectionInterface::streamState(int* out) {
    *out = m_channel ? int(m_channel->streamState()) : 0;
    return 0;
}

}  // namespace NorixSdk
}  // namespace Ostrel
