// The library NORIX_ActiveX_RealPlay: its two classes and the four exports.

#include "ControlFrame/ControlLibraries.h"
#include "PlayerControls.h"

namespace {

Ostrel::Controls::ClassRegistration g_control(Ostrel::Controls::realPlayControlClass());
Ostrel::Controls::ClassRegistration g_page(Ostrel::Controls::realPlayPageClass());

}  // namespace

NORIX_CONTROL_MODULE_EXPORTS()
