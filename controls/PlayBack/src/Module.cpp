// The library NORIX_ActiveX_PlayBack: its two classes and the four exports.

#include "ControlFrame/ControlLibraries.h"
#include "PlayerControls.h"

namespace {

Ostrel::Controls::ClassRegistration g_control(Ostrel::Controls::playBackControlClass());
Ostrel::Controls::ClassRegistration g_page(Ostrel::Controls::playBackPageClass());

}  // namespace

NORIX_CONTROL_MODULE_EXPORTS()
