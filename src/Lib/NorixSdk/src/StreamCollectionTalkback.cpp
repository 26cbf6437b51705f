/*
 * Runs a talkback stream without a window: the base class starts the stream and, where a player
 * channel was obtained, its sound is switched on afterwards; a failed start is returned unchanged
 * and enables nothing.
 */
#include "StreamCollectionTalkback.h"

#include "ViewerKitBinding.h"

namespace Ostrel {
namespace NorixSdk {

StreamCollectionTalkback::StreamCollectionTalkback(bool playAudio) : SingleStreamCollectionInterface(0, playAudio) {}

StreamCollectionTalkback::~StreamCollectionTalkback() { stopStream(); }

CmdResponse::ErrorInfo StreamCollectionTalkback::startTalkback(const std::string& url, const StreamCallbacks& callbacks,
                                                               const UserPtr& user) {
    const CmdResponse::ErrorInfo e = startStream(url, user, callbacks, nullptr, 0);
    const int channel = playerChannel();
    if (e.ok() && m_usePlayer && channel >= 0) ZR_Player_EnableSound(channel, 1);
    return e;
}

}  // namespace NorixSdk
}  // namespace Ostrel
