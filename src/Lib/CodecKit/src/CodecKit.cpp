// The decoder function library: a table of 256 decoding channels behind eight C functions.
// Each channel is a decoder graph over the plug-ins in <folder of this library>/Decoders.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <mutex>
#include <thread>

#include "Base/Mutex.h"
#include "Base/File.h"
#include "Common/DecoderGraph.h"
#include "Common/DecoderManager.h"
#include "ZRDecoder.h"

namespace Ostrel {
namespace Kel {
namespace Decoder {

static_assert(sizeof(::ZRFrameType) == sizeof(Decoder::ZRFrameType) &&
                  offsetof(::ZRFrameType, height) == offsetof(Decoder::ZRFrameType, height),
              "the C and C++ frame descriptions are one layout");

namespace {

// The folder of this library: decoders and settings are looked up beside it.
std::string moduleFolder() {
    static const char anchor = 0;
    return Base::File::moduleFolder(&anchor);
}

// The caller's handler of one slot.
struct Delivery {
    std::mutex lock;
    ZR_DecodedFrameHandler handler = nullptr;
    void* user = nullptr;
};

}  // namespace

class GraphManager {
public:
    enum { kSlots = 256 };
    struct Slot {
        uint8_t free;
        uint8_t used;
        uint8_t reserved[2];
    };

    static GraphManager& instance() {
        static GraphManager* table = new GraphManager();  // kept until the process ends
        return *table;
    }

    int init() {
        Base::AutoLocker lock(lock_);
        if (initialised_.load()) return 0;
        for (auto& s : slots_) s = Slot{1, 0, {0, 0}};
        initialised_ = true;
        return 0;
    }

    int uninit() {
        Base::AutoLocker lock(lock_);
        for (auto& s : slots_) s = Slot{0, 1, {0, 0}};
        initialised_ = false;
        return 0;
    }

    int createChannel(int* channel, int videoCodec, int audioCodec, const char* header,
                      int headerLength) {
        if (!channel) return DECODER_FAIL;
        DecoderGraph* old = nullptr;
        DecoderGraph* failed = nullptr;
        int rc = DECODER_OK;
        {
            Base::AutoLocker lock(lock_);
            int index = -1;
            for (int i = 0; i < kSlots; ++i)
                if (slots_[i].free) {
                    index = i;
                    break;
                }
            if (index < 0) return DECODER_NO_CHANNEL;
            slots_[index].free = 0;
            slots_[index].used = 1;
            old = graphs_[index];
            graphs_[index] = nullptr;
            DecoderGraph* graph = new (std::nothrow) DecoderGraph(DecoderManager::instance());
            if (!graph) {
                // Freed again like any failed create, so that no slot is lost for good.
                rc = DECODER_NO_MEMORY;
                slots_[index].free = 1;
                slots_[index].used = 0;
            } else {
                rc = graph->create(videoCodec, audioCodec, header, headerLength);
                if (rc == DECODER_OK) {
                    graph->registerCallback(index, nullptr, nullptr);
                    graphs_[index] = graph;
                    *channel = index;
                } else {
                    slots_[index].free = 1;
                    slots_[index].used = 0;
                    failed = graph;
                }
            }
        }
        destroy(old);
        destroy(failed);
        return rc;
    }

    int deleteChannel(int channel) {
        DecoderGraph* graph = nullptr;
        {
            Base::AutoLocker lock(lock_);
            if (!valid(channel)) return DECODER_INVALID_CHANNEL;
            slots_[channel].free = 1;
            slots_[channel].used = 0;
            graph = graphs_[channel];
            graphs_[channel] = nullptr;
        }
        destroy(graph);  // outside the table lock: its plug-in threads may call back into us
        return DECODER_OK;
    }

    int input(int channel, const char* data, int length, bool flag) {
        Base::AutoLocker lock(lock_);
        DecoderGraph* graph = valid(channel) ? graphs_[channel] : nullptr;
        if (!graph) return DECODER_INVALID_CHANNEL;
        if (!data || length <= 0) return DECODER_FAIL;
        return graph->input(data, length, flag);
    }

    bool clear(int channel) {
        Base::AutoLocker lock(lock_);
        DecoderGraph* graph = valid(channel) ? graphs_[channel] : nullptr;
        return graph ? graph->clear() : false;
    }

    int registerHandler(int channel, ZR_DecodedFrameHandler handler, void* user) {
        Base::AutoLocker lock(lock_);
        DecoderGraph* graph = valid(channel) ? graphs_[channel] : nullptr;
        if (!graph) return DECODER_INVALID_CHANNEL;
        Delivery* d = deliveries_[channel].load();
        if (!d) {
            d = new (std::nothrow) Delivery();
            if (!d) return DECODER_NO_MEMORY;
            deliveries_[channel] = d;
        }
        {
            std::lock_guard<std::mutex> hold(d->lock);
            d->handler = handler;
            d->user = user;
        }
        graph->registerCallback(channel, &GraphManager::relay, d);
        return DECODER_OK;
    }

private:
    GraphManager() {
        for (auto& s : slots_) s = Slot{0, 0, {0, 0}};
        for (auto& g : graphs_) g = nullptr;
        for (auto& d : deliveries_) d = nullptr;
    }

    // A used slot without a graph (after UnInit, or after -9) answers as an invalid channel.
    bool valid(int channel) const {
        return channel >= 0 && channel < kSlots && slots_[channel].used;
    }

    static void relay(int channel, char* data, unsigned long length, Decoder::ZRFrameType* info,
                      void* user) {
        auto* d = static_cast<Delivery*>(user);
        if (!d) return;
        ZR_DecodedFrameHandler handler;
        void* handlerUser;
        {
            std::lock_guard<std::mutex> hold(d->lock);
            handler = d->handler;
            handlerUser = d->user;
        }
        if (handler) handler(channel, data, length, reinterpret_cast<::ZRFrameType*>(info), handlerUser);
    }

    // Also from inside the graph's own frame handler (see DecoderGraph::destroy).
    static void destroy(DecoderGraph* graph) { DecoderGraph::destroy(graph); }

    Slot slots_[kSlots];
    DecoderGraph* graphs_[kSlots];
    // Handler records, one per slot, kept for the life of the process: a plug-in thread may
    // still read one while the channel is being replaced.
    std::atomic<Delivery*> deliveries_[kSlots];
    Base::Mutex lock_;
    std::atomic<bool> initialised_{false};
};

namespace {
// The table exists from load on; the plug-in root is the library's own Decoders folder.
const bool kLoaded = [] {
    DecoderManager::instance()->setRoot(moduleFolder() + "/Decoders");
    GraphManager::instance();
    return true;
}();
}  // namespace

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel

using Ostrel::Kel::Decoder::GraphManager;

extern "C" {

int ZR_Decoder_Init(void) {
    try {
        return GraphManager::instance().init();
    } catch (...) {
        return -1;
    }
}

int ZR_Decoder_UnInit(void) {
    try {
        return GraphManager::instance().uninit();
    } catch (...) {
        return -1;
    }
}

int ZR_Decoder_GetLastError(void) { return -1; }

int ZR_Decoder_CreateChannel(int* channel, int videoCodec, int audioCodec, const char* header,
                             int headerLength) {
    try {
        return GraphManager::instance().createChannel(channel, videoCodec, audioCodec, header,
                                                      headerLength);
    } catch (...) {
        return -1;
    }
}

int ZR_Decoder_DeleteChannel(int channel) {
    try {
        return GraphManager::instance().deleteChannel(channel);
    } catch (...) {
        return -1;
    }
}

int ZR_Decoder_InputData(int channel, const char* data, int length, bool flag) {
    try {
        return GraphManager::instance().input(channel, data, length, flag);
    } catch (...) {
        return -1;
    }
}

bool ZR_Decoder_ClearBuffer(int channel) {
    try {
        return GraphManager::instance().clear(channel);
    } catch (...) {
        return false;
    }
}

int ZR_Decoder_RegisterDecodedFrameHandler(int channel, ZR_DecodedFrameHandler handler,
                                           void* user) {
    try {
        return GraphManager::instance().registerHandler(channel, handler, user);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
