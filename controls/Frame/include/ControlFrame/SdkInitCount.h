#pragma once

// The library-wide count of outstanding initialisations of the SDK by a control library:
// the SDK is initialised by the first successful init and cleaned up by the cleanup that
// matches the last one, whichever controls make the calls.
//
//  - init: when the count is above 0 it only counts up (0). Otherwise LastErrorCode is set
//    to 0 and sdkInit runs; its failure code goes to LastErrorCode and the count stays 0, so
//    the next init tries again; success makes the count 1.
//  - cleanup: at count 0 nothing happens and the result is 0 (the count never goes below 0,
//    so a stray cleanup cannot make a later init skip the SDK). Otherwise the count goes
//    down; when it reaches 0, onLastCleanup runs (forgetting per-session state, which is
//    only void once the SDK itself goes) and then sdkCleanup, whose code is the result.
//    LastErrorCode is not touched.
//
// Threads: the control's apartment thread only, like every method (no lock).

#include <functional>

namespace Ostrel {
namespace Controls {

class SdkInitCount {
public:
    int init(const std::function<int()>& sdkInit);
    int cleanup(const std::function<void()>& onLastCleanup, const std::function<int()>& sdkCleanup);
    int count() const { return m_count; }

private:
    int m_count = 0;
};

}  // namespace Controls
}  // namespace Ostrel
