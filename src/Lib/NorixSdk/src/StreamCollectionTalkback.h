#pragma once

// The stream channel of one talkback or broadcast device (kind 3): the encoded microphone goes
// out through it, and in a talkback the device's sound comes back to a player channel.

#include <string>

#include "SingleStreamCollectionInterface.h"
#include "UserManager.h"

namespace Ostrel {
namespace NorixSdk {

class StreamCollectionTalkback : public SingleStreamCollectionInterface {
public:
    // playAudio: the DVS's sound is played through a player channel (talkback, not broadcast).
    explicit StreamCollectionTalkback(bool playAudio);
    ~StreamCollectionTalkback() override;

    int collectionKind() const override { return KindTalkback; }
    CmdResponse::ErrorInfo startTalkback(const std::string& url, const StreamCallbacks& callbacks, const UserPtr& user);
};

}  // namespace NorixSdk
}  // namespace Ostrel
