// The library NORIX_ActiveX_BasicInfo: its two classes and the four exports.

#include "BasicInfoControl.h"
#include "ControlFrame/ControlLibraries.h"

namespace {

Ostrel::Controls::ClassRegistration g_control(Ostrel::Controls::basicInfoControlClass());
Ostrel::Controls::ClassRegistration g_page(Ostrel::Controls::basicInfoPageClass());

}  // namespace

NORIX_CONTROL_MODULE_EXPORTS()
