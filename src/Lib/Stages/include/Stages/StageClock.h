#pragma once

// The clock that paces a stage: the foundation's wait clock (Base/WaitClock.h), the monotonic
// clock or, in tests, a manual one the test moves.

#include "Base/WaitClock.h"

namespace Ostrel {
namespace Stages {

using StageClock = Base::WaitClock;
using ManualStageClock = Base::ManualWaitClock;

}  // namespace Stages
}  // namespace Ostrel
