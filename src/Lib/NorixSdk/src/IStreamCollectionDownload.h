#pragma once

#include <cstdint>

namespace Ostrel {
namespace NorixSdk {

// The download side of a collection, reached from an IStreamCollectionInterface by a checked
// cast: the single-record and the multi-record download collections implement it.
class IStreamCollectionDownload {
public:
    virtual ~IStreamCollectionDownload() = default;
    // The broken position: the last key frame written (its sequence number and its time in
    // seconds); both 0 before the first key frame.
    virtual void getDownloadDetail(uint64_t* sequence, uint64_t* time) {
        (void)sequence;
        (void)time;
    }
    // Opens the files before the start: fresh, or (both values not 0) reopened to resume at
    // the break position. False when neither worked; the start then fails with -302.
    virtual bool openDownloadFile(uint64_t breakTime, uint32_t breakSequence) {
        (void)breakTime;
        (void)breakSequence;
        return false;
    }
};

}  // namespace NorixSdk
}  // namespace Ostrel
