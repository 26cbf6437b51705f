#pragma once

#include <cstdint>

#include "Base/Function.h"
#include "Base/MediaPackage.h"
#include "ZRS/ZRSExport.h"

namespace Ostrel {
namespace ZRS {

enum _ZRS_STREAMCTRL_TYPE_t { ZRS_STREAMCTRL_TYPE_DEFAULT = 0 };

enum _ZRS_STREAM_CTRL_ERROR_t {
    ZRS_STREAMCTRL_UNHANDLED = 0,
    ZRS_STREAMCTRL_OK = 1,
    ZRS_STREAMCTRL_NO_KEYFRAME = 2,
    ZRS_STREAMCTRL_PEER_BEHIND = 3,
    ZRS_STREAMCTRL_PEER_FAR_BEHIND = 4,
    ZRS_STREAMCTRL_BAD_INPUT = 5,
};

struct StreamCtrlStatistic {
    uint64_t totalBytes = 0;
    uint64_t totalPackages = 0;
    uint32_t rate = 0;  // bytes per second
};

// Traffic figures of one connection, and a group-of-pictures feedback loop: the receiving end
// sums up each GOP into a statistics record (MediaPackage::FrameStatistic), the sending end
// reads such records and tells how far the receiver lags behind its key frames.
class ZRS_API ZRS_StreamCtrl {
public:
    typedef Base::Function1<void, const Base::MediaPackage*> StatisticSink;

    ZRS_StreamCtrl();
    ZRS_StreamCtrl(const _ZRS_STREAMCTRL_TYPE_t& kind, const StatisticSink& sink);
    ZRS_StreamCtrl(const ZRS_StreamCtrl& other);
    ZRS_StreamCtrl& operator=(const ZRS_StreamCtrl& other);
    ~ZRS_StreamCtrl();

    void statisticReceiverDataSize(uint32_t n);
    void statisticSenderDataSize(uint32_t n);
    _ZRS_STREAM_CTRL_ERROR_t analyzeAndStatisticReceiverData(const Base::MediaPackage* package);
    _ZRS_STREAM_CTRL_ERROR_t analyzeAndStatisticSenderData(const Base::MediaPackage* package);
    // Totals and the byte rate since the previous query of the same direction.
    StreamCtrlStatistic getSendDataStatistic();
    StreamCtrlStatistic getRecvDataStatistic();

    // The key-frame lag of the peer as last computed (16-bit modular difference).
    uint32_t lastLag() const;

    struct Internal;

private:
    bool __sendStatisticOfGop(uint32_t timestamp);
    void __updateStatisticData(const Base::MediaPackage* package);

    Internal* d;
};

}  // namespace ZRS
}  // namespace Ostrel
