#pragma once

// A decoder graph holds one plug-in decoder for one channel: it finds the component serving the
// codec, makes a decoder, initialises it with the stream's first data, registers its frame
// callback and relays every decoded frame to its owner. The decoder filter uses setDecoder
// (codec switches, window-drawing plug-ins); the decoder function library uses create.
//
// Thread safety: every call may come from any thread; frames are relayed on the plug-in's thread
// with no lock of the graph held. Locks, in the order they may be taken (clang checks it):
//   lock_       the decoder, its component, the codec and the frame-buffer hosts; held across
//               calls into the plug-in (set-up, input, clear, stop)
//   relayLock_  the relay (owner, function, channel) and the count of relays in progress; held
//               only for a moment, with nothing taken under it
// lock_ is not recursive: a plug-in calls back on its own thread (Common/IDecoder.h), never on the
// caller's inside a call of the graph.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Base/ThreadAnnotations.h"
#include "Common/DecoderManager.h"
#include "Common/IDecoder.h"

namespace Ostrel {
namespace Base {
class MediaPackage;
}
namespace Kel {
namespace Decoder {

// The owner's frame function: (channel, data, length, info, user), on the plug-in's thread.
typedef void (*DecodedFrameRelay)(int channel, char* data, unsigned long length,
                                  ZRFrameType* info, void* user);

class DecoderGraph {
public:
    explicit DecoderGraph(DecoderManager* manager = DecoderManager::instance());
    // close(), deletes the decoder, lets go of the component.
    ~DecoderGraph();
    DecoderGraph(const DecoderGraph&) = delete;
    DecoderGraph& operator=(const DecoderGraph&) = delete;

    // Sets a decoder up for `codec` from the stream's first package. 0 at once when `codec` is
    // the recorded one; otherwise -1, -4, -8, -12, -13, -14 or a window plug-in's own code.
    int setDecoder(int codec, int audioCodec, const Base::MediaPackage* first, HWND window);

    // The decoder function library's set-up: once per channel, from a header of raw bytes.
    int create(int codec, int audioCodec, const char* header, int headerLength);

    // Stops the decoder and removes its callback; no frame is relayed afterwards.
    void close();

    // The plug-in's own answer to one compressed frame; `usable` false (and -1) when there is
    // no decoder or the graph is closed.
    int feed(const char* data, int length, bool flag, bool* usable = nullptr);
    // The decoder function library's input: -2 maps to -7, 0 to 0, anything else to -1.
    int input(const char* data, int length, bool flag);
    // The plug-in's clear(); false without decoder or when closed.
    bool clear();

    // Where decoded frames go.
    int registerCallback(int channel, DecodedFrameRelay relay, void* user);

    // Readies the graph for another stream: no frame is relayed any more (a relay in progress
    // is waited for) and the decoder drops what it holds, keeping its set-up. False, with the
    // relay removed all the same, when there is no decoder, the graph is closed, or it is called
    // from inside the graph's own relay (which cannot be waited for).
    bool park();
    // The current decoder packs its next frames into `host` (when it can use one; see
    // IFrameBufferHost). The caller keeps the previous host alive: a frame in progress may still
    // be packed into it.
    void moveFrameBufferHost(std::shared_ptr<IFrameBufferHost> host);

    // Memory for decoded frames, offered to decoders set up from now on (setDecoder or create)
    // that can use it (see IFrameBufferHost). The graph keeps the host alive while a decoder may
    // use it.
    void setFrameBufferHost(std::shared_ptr<IFrameBufferHost> host);

    // True on a plug-in thread while it relays a frame of `graph`: deleting that graph there would
    // make the plug-in's thread wait for itself, so callers finish it on another thread.
    static bool deliveringOnThisThread(const DecoderGraph* graph);
    // Deletes `graph` (null: nothing). From inside its own frame relay it is closed at once and
    // deleted on another thread once the relay has returned.
    static void destroy(DecoderGraph* graph);

    bool hasDecoder();
    bool isClosed() const { return closed_.load(); }
    int codec();
    DecoderComponent* component();

private:
    static void frameCallback(char* data, unsigned long length, ZRFrameType* info, void* user);
    // Close, delete the decoder, let go of the component.
    void dropDecoder() REQUIRES(lock_);
    // The component for `codec` and a new decoder of it, both kept by the graph; the manager's or
    // the component's code when either is missing.
    int takeDecoder(int codec, IDecoder** out) REQUIRES(lock_);
    // The host to a decoder that can use it.
    void offerHost() REQUIRES(lock_);

    DecoderManager* const manager_;
    std::atomic<bool> closed_{true};
    Base::AnnotatedMutex lock_;
    DecoderComponent* component_ GUARDED_BY(lock_) = nullptr;
    IDecoder* decoder_ GUARDED_BY(lock_) = nullptr;
    int codec_ GUARDED_BY(lock_) = -1;
    std::shared_ptr<IFrameBufferHost> host_ GUARDED_BY(lock_);  // offered to the next decoders
    std::shared_ptr<IFrameBufferHost> attachedHost_ GUARDED_BY(lock_);  // the decoder's now

    Base::AnnotatedMutex relayLock_ ACQUIRED_AFTER(lock_);
    std::condition_variable relayIdle_;
    DecodedFrameRelay relay_ GUARDED_BY(relayLock_) = nullptr;
    void* user_ GUARDED_BY(relayLock_) = nullptr;
    int channel_ GUARDED_BY(relayLock_) = -1;
    int relaying_ GUARDED_BY(relayLock_) = 0;  // relays in progress
};

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
