/*
 * Runs one decoder plug-in object: takes it from the component manager, starts it, feeds it
 * compressed frames and passes the decoded ones to a registered relay. Control calls are
 * serialised by lock_, while frames come back through frameCallback on the plug-in's thread, which
 * reads closed_ and takes relayLock_ but not lock_. This split matters because lock_ is held while
 * the plug-in's stop() joins its threads: a frame callback waiting for lock_ would hang both
 * sides. The relay is registered apart from the decoder, so a parked graph can get a new relay and
 * keep its decoder.
 */
#include "Common/DecoderGraph.h"

#include <strings.h>

#include <cstdint>
#include <thread>

#include "Base/MediaPackage.h"

namespace Ostrel {
namespace Kel {
namespace Decoder {

namespace {

// A plug-in that throws here or gives a null name counts as an ordinary one and gets no second
// init.
bool isGeneralDecoder(IDecoder* decoder) {
    const char* name = nullptr;
    try {
        name = decoder->name();
    } catch (...) {
        return false;
    }
    return name && ::strcasecmp(name, "Gerneral") == 0;
}

// The graph whose relay is running on this thread, or null. Being per thread, it tells a call made
// from inside a relay from one made elsewhere.
thread_local const DecoderGraph* tDelivering = nullptr;

// Saves the earlier mark and puts it back, so when one graph's relay sets off another graph's
// delivery on the same thread, the outer graph is marked again afterwards.
struct DeliveringMark {
    explicit DeliveringMark(const DecoderGraph* graph) : previous(tDelivering) { tDelivering = graph; }
    ~DeliveringMark() { tDelivering = previous; }
    const DecoderGraph* previous;
};

}  // namespace

bool DecoderGraph::deliveringOnThisThread(const DecoderGraph* graph) {
    // Without the null test, a null graph would match the null mark of a thread that delivers
    // nothing.
    return graph && tDelivering == graph;
}

void DecoderGraph::destroy(DecoderGraph* graph) {
    if (!graph) return;
    if (deliveringOnThisThread(graph)) {
        // The plug-in's thread cannot wait for itself: another thread finishes the deletion.
        graph->close();
        try {
            std::thread([graph] { delete graph; }).detach();
            return;
        } catch (...) {
        }
    }
    delete graph;
}

DecoderGraph::DecoderGraph(DecoderManager* manager)
    : manager_(manager ? manager : DecoderManager::instance()) {}

DecoderGraph::~DecoderGraph() {
    Base::LockGuard lock(lock_);
    dropDecoder();
}

// The caller holds lock_. closed_ is set before stop(), so frames the plug-in still delivers while
// its threads are being joined are dropped in frameCallback.
void DecoderGraph::dropDecoder() {
    if (decoder_) {
        if (!closed_.load()) {
            closed_ = true;
            decoder_->stop();
            decoder_->setCallback(nullptr, nullptr);
        } else {
            // Closed, or never started: it may still run threads that must end before delete.
            decoder_->stop();
            decoder_->setCallback(nullptr, nullptr);
        }
        delete decoder_;
        decoder_ = nullptr;
    }
    attachedHost_.reset();  // no decoder is left that could write into it
    if (component_) {
        manager_->releaseComponent(component_);
        // The pointer is kept: the component stays listed and loaded in the manager.
    }
}

int DecoderGraph::takeDecoder(int codec, IDecoder** out) {
    DecoderComponent* component = nullptr;
    int rc = manager_->getDecoder(codec, &component);
    if (rc != DECODER_OK) return rc;
    // Recorded before a decoder exists, so component_ stays set even when createDecoder fails.
    component_ = component;
    IDecoder* decoder = nullptr;
    rc = component->createDecoder(&decoder);
    if (rc != DECODER_OK) return rc;
    decoder_ = decoder;
    *out = decoder;
    return DECODER_OK;
}

int DecoderGraph::setDecoder(int codec, int audioCodec, const Base::MediaPackage* first,
                             HWND window) {
    Base::LockGuard lock(lock_);
    // The same codec keeps its running decoder; audioCodec, first and window are then ignored.
    if (codec == codec_) return DECODER_OK;
    dropDecoder();
    // Stays -1 until everything below has succeeded, so after a failure the same codec can be
    // asked for again and is not taken for one already set.
    codec_ = -1;
    IDecoder* decoder = nullptr;
    int rc = takeDecoder(codec, &decoder);
    if (rc != DECODER_OK) return rc;
    const char* data = first ? first->getFrameBuffer() : nullptr;
    const int length = first && data ? static_cast<int>(first->getFrameSize()) : 0;
    try {
        if (auto* byWindow = dynamic_cast<ICreateDecoderByWnd*>(decoder)) {
            // A later call with a window drops this decoder and makes a new one, since codec_ is
            // still -1.
            if (window == 0) return DECODER_NEED_WINDOW;  // stays attached, unstarted
            uint16_t width = 0, height = 0;
            if (first) first->getExtraSolution(width, height);
            rc = byWindow->create(data, length, audioCodec, width, height, window);
            if (rc != 0) {
                decoder->stop();
                delete decoder;
                decoder_ = nullptr;
                return rc;
            }
        } else if (!decoder->init(data, length, codec)) {
            decoder->stop();
            delete decoder;
            decoder_ = nullptr;
            return DECODER_REFUSED;
        }
        if (!decoder->setCallback(&DecoderGraph::frameCallback, this)) {
            decoder->stop();  // may run threads already; end them before delete
            delete decoder;
            decoder_ = nullptr;
            return DECODER_FAIL;
        }
        // Opened before the second init below, so frames produced during that init can already
        // reach the relay.
        closed_ = false;
        if (isGeneralDecoder(decoder) && !decoder->init(data, length, audioCodec)) {
            // Attached with its callback; the codec is not recorded, so the next setDecoder
            // replaces it whatever codec it asks for.
            return DECODER_REFUSED;
        }
    } catch (...) {
        // A plug-in that throws is treated as a refusing one.
        delete decoder_;
        decoder_ = nullptr;
        closed_ = true;
        return DECODER_REFUSED;
    }
    offerHost();
    codec_ = codec;
    return DECODER_OK;
}

// A running decoder is not told of the new host; it is offered when the next setDecoder or create
// succeeds.
void DecoderGraph::setFrameBufferHost(std::shared_ptr<IFrameBufferHost> host) {
    Base::LockGuard lock(lock_);
    host_ = std::move(host);
}

// The caller holds lock_. attachedHost_ shares ownership of the host the decoder was given, so the
// raw pointer stays valid when host_ is replaced; dropDecoder lets go of it after the decoder is
// deleted.
void DecoderGraph::offerHost() {
    if (!decoder_ || !host_) return;
    if (auto* client = dynamic_cast<IFrameBufferClient*>(decoder_)) {
        attachedHost_ = host_;
        try {
            client->setFrameBufferHost(attachedHost_.get());
        } catch (...) {
        }
    }
}

int DecoderGraph::create(int codec, int audioCodec, const char* header, int headerLength) {
    Base::LockGuard lock(lock_);
    if (decoder_) return DECODER_FAIL;  // once per channel
    IDecoder* decoder = nullptr;
    const int rc = takeDecoder(codec, &decoder);
    if (rc != DECODER_OK) return rc;
    // A null header makes any length 0, so init is not told of bytes that do not exist.
    if (!header || headerLength < 0) headerLength = 0;
    try {
        if (!decoder->init(header, headerLength, codec)) {
            decoder->stop();
            delete decoder;
            decoder_ = nullptr;
            return DECODER_REFUSED;
        }
        if (!decoder->setCallback(&DecoderGraph::frameCallback, this)) {
            decoder->stop();
            delete decoder;
            decoder_ = nullptr;
            return DECODER_FAIL;
        }
        closed_ = false;
        if (isGeneralDecoder(decoder) && !decoder->init(header, headerLength, audioCodec))
            return DECODER_REFUSED;
    } catch (...) {
        delete decoder_;
        decoder_ = nullptr;
        closed_ = true;
        return DECODER_REFUSED;
    }
    offerHost();
    codec_ = codec;
    return DECODER_OK;
}

void DecoderGraph::close() {
    Base::LockGuard lock(lock_);
    if (decoder_ && !closed_.load()) {
        closed_ = true;
        decoder_->stop();
        decoder_->setCallback(nullptr, nullptr);
    }
}

// Returns the plug-in's own answer unchanged. usable says whether there was an open decoder to
// ask, which the return value alone cannot tell.
int DecoderGraph::feed(const char* data, int length, bool flag, bool* usable) {
    Base::LockGuard lock(lock_);
    if (!decoder_ || closed_.load()) {
        if (usable) *usable = false;
        return DECODER_FAIL;
    }
    if (usable) *usable = true;
    try {
        return decoder_->input(data, length, flag);
    } catch (...) {
        return DECODER_FAIL;
    }
}

int DecoderGraph::input(const char* data, int length, bool flag) {
    bool usable = false;
    int rc = feed(data, length, flag, &usable);
    if (!usable) return DECODER_FAIL;
    // The plug-in is full and has not taken the frame: the caller keeps it and offers it again. An
    // answer of 0 becomes DECODER_OK, and any other, such as 5, DECODER_FAIL.
    if (rc == -2) return DECODER_BUSY;
    return rc == 0 ? DECODER_OK : DECODER_FAIL;
}

bool DecoderGraph::clear() {
    Base::LockGuard lock(lock_);
    if (!decoder_ || closed_.load()) return false;
    try {
        return decoder_->clear();
    } catch (...) {
        return false;
    }
}

int DecoderGraph::registerCallback(int channel, DecodedFrameRelay relay, void* user) {
    // The three values change together, so a delivery cannot pair an old relay with a new user. A
    // relay already running goes on with the values it copied; park() is the call that waits for
    // it.
    Base::LockGuard lock(relayLock_);
    channel_ = channel;
    relay_ = relay;
    user_ = user;
    return 0;
}

bool DecoderGraph::park() {
    const bool own = deliveringOnThisThread(this);
    {
        Base::UniqueLock lock(relayLock_);
        relay_ = nullptr;
        user_ = nullptr;
        channel_ = -1;
        // The relay running on this thread is itself counted in relaying_, so waiting for 0 here
        // would never end. Buffered data is not dropped in this case.
        if (own) return false;
        relayIdle_.wait(lock.native(), [this]() REQUIRES(relayLock_) { return relaying_ == 0; });
    }
    // Called after relayLock_ is released: a frame delivered while the plug-in clears needs that
    // lock in frameCallback.
    return clear();
}

// Unlike setFrameBufferHost, this reaches the decoder already attached. With a null host nothing
// is offered, and the decoder keeps the host it has.
void DecoderGraph::moveFrameBufferHost(std::shared_ptr<IFrameBufferHost> host) {
    Base::LockGuard lock(lock_);
    host_ = std::move(host);
    offerHost();
}

bool DecoderGraph::hasDecoder() {
    Base::LockGuard lock(lock_);
    return decoder_ != nullptr;
}

int DecoderGraph::codec() {
    Base::LockGuard lock(lock_);
    return codec_;
}

DecoderComponent* DecoderGraph::component() {
    Base::LockGuard lock(lock_);
    return component_;
}

void DecoderGraph::frameCallback(char* data, unsigned long length, ZRFrameType* info, void* user) {
    auto* graph = static_cast<DecoderGraph*>(user);
    if (!graph || graph->closed_.load()) return;
    DecodedFrameRelay relay;
    void* owner;
    int channel;
    {
        Base::LockGuard lock(graph->relayLock_);
        relay = graph->relay_;
        owner = graph->user_;
        channel = graph->channel_;
        if (!relay) return;
        // Counted under the same lock that read the relay: either park() removed the relay first
        // and this frame is dropped, or park() sees the count and waits.
        ++graph->relaying_;
    }
    struct Relayed {  // counted out however the relay ends: park() waits for the count
        DecoderGraph* graph;
        ~Relayed() {
            Base::LockGuard lock(graph->relayLock_);
            // With two deliveries running, the first to end takes the count from 2 to 1 and wakes
            // nobody; the second reaches 0 and wakes park().
            if (--graph->relaying_ == 0) graph->relayIdle_.notify_all();
        }
    } relayed{graph};
    DeliveringMark mark(graph);
    // relayLock_ is not held here, so the relay may itself call registerCallback or park().
    relay(channel, data, length, info, owner);
}

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
