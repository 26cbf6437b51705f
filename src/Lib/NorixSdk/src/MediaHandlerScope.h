#pragma once

// The stream channel whose handler (media, state, command answer) the calling thread is in.
// The stream library runs a channel's media, and the answers to its commands (a seek's), on
// the network thread that received them, one such thread serving many links, and its states
// and ends on its own threads: a call made from a callback told there that waited for a link
// or an answer could wait for the thread it blocks. Such calls send and return, and what they
// wait for is waited for elsewhere. The collections' port sets it around every handler.
//
// Per record one thread-local store on the way in and one on the way out: no lock, no memory.

#include "MediaDock/StreamTypes.h"

namespace Ostrel {
namespace NorixSdk {

class MediaHandlerScope {
public:
    explicit MediaHandlerScope(const MediaDock::StreamChannel* channel) : m_previous(t_channel) { t_channel = channel; }
    ~MediaHandlerScope() { t_channel = m_previous; }
    MediaHandlerScope(const MediaHandlerScope&) = delete;
    MediaHandlerScope& operator=(const MediaHandlerScope&) = delete;

    // Whether the calling thread is inside a channel's handler (any channel's).
    static bool inside() { return t_channel != nullptr; }

private:
    inline static thread_local const MediaDock::StreamChannel* t_channel = nullptr;
    const MediaDock::StreamChannel* const m_previous;
};

}  // namespace NorixSdk
}  // namespace Ostrel
