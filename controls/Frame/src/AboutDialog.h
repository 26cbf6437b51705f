#pragma once

#include "ControlFrame/Control.h"

namespace Ostrel {
namespace Controls {

// Shows the About box on the display named by DISPLAY and returns when it is closed; false
// at once when there is no display to show it on.
bool showAboutDialog(const AboutInfo& info);

}  // namespace Controls
}  // namespace Ostrel
