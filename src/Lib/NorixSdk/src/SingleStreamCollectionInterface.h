#pragma once

// A collection of one stream channel: the channel is made at the start, asked for the whole
// stream once connected (the playback kinds pace it themselves) and deleted at the stop.

#include <cstdint>
#include <string>

#include "IStreamCollectionInterface.h"

namespace Ostrel {
namespace NorixSdk {

class SingleStreamCollectionInterface : public IStreamCollectionInterface {
public:
    using IStreamCollectionInterface::IStreamCollectionInterface;
    ~SingleStreamCollectionInterface() override;

    void statusHandler(const StreamChannel* channel, const StreamState& state) override;
    CmdResponse::ErrorInfo startStream(const std::string& url, const UserPtr& user, const StreamCallbacks& callbacks,
                                       const NORIX_RECT* rect, int rectArg) override;
    CmdResponse::ErrorInfo stopStream() override;
    int streamState(int* out) override;
    StreamChannel* streamChannel() override { return m_channel; }
    // The collection's own channel, which lives until stopStream.
    void stopStreamChannel() override {
        if (m_channel) m_channel->stop();
    }

protected:
    StreamChannel* m_channel = nullptr;  // owned; stopped by stopStream, deleted with the collection
    uint32_t m_breakSequence = 0;
    uint64_t m_breakTime = 0;
};

}  // namespace NorixSdk
}  // namespace Ostrel
