#pragma once

// The framework names every stage header uses, brought into the stages' namespace once, and the
// rules every stage of this library keeps beyond the framework's own (Common/Filter.h: the
// answers of receive(), who owns a record after each, the state moves). A stage's header lists
// only where it differs or adds:
//   - stop() joins the stage's threads and waits for its calls downstream in flight; once it
//     returns nothing goes downstream.
//   - Every call may come from any thread.

#include "Common/Filter.h"
#include "Stages/StagesExport.h"

namespace Ostrel {
namespace Stages {

using Kel::Decoder::FilterBase;
using Kel::Decoder::IInputPin;
using Kel::Decoder::IOutputPin;
using Kel::Decoder::MediaPackage;
using Kel::Decoder::tagFilterState;

}  // namespace Stages
}  // namespace Ostrel
