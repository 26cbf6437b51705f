#pragma once

// The framework names every stage header uses, brought into the stages' namespace once.

#include "Common/Filter.h"
#include "Stages/StagesExport.h"

namespace Ostrel {
namespace Stages {

using Kel::Decoder::IInputPin;
using Kel::Decoder::IOutputPin;
using Kel::Decoder::MediaPackage;
using Kel::Decoder::tagFilterState;

}  // namespace Stages
}  // namespace Ostrel
