#pragma once

// A collection of one stream channel: the channel is made at the start, asked for the whole
// stream once connected (the playback kinds pace it themselves) and deleted at the stop.

#include <cstdint>
#include <mutex>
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
    // The channel's start, waiting for the platform's answer or about to ask, fails at once
    // (the start then stops the handle); from any thread, without waiting.
    void stopRequested() override;
    int streamState(int* out) override;
    StreamChannel* streamChannel() override { return m_channel; }
    // The collection's own channel, which lives until stopStream.
    void stopStreamChannel() override {
        if (m_channel) m_channel->stop();
    }

protected:
    // Owned; stopped by stopStream, deleted with the collection. Written once, by the start,
    // under m_startLock: a stop on another thread reads it there while the start runs (every
    // other reader comes after the start, or from the channel's own handlers).
    StreamChannel* m_channel = nullptr;
    uint32_t m_breakSequence = 0;
    uint64_t m_breakTime = 0;

private:
    std::mutex m_startLock;       // m_channel's publication, m_startStopped
    bool m_startStopped = false;  // stopRequested came: the channel's start is cut short
};

}  // namespace NorixSdk
}  // namespace Ostrel
