#pragma once
// This machine's screen: XRandR monitors, whole-monitor captures and the
// Desktop Duplication model on the X server of DISPLAY, simulated input
// desktops. Built once by the program's modes and passed down.
#include "host/video/screen_services.h"

namespace tarvo {

ScreenServices x11_screen_services();

}  // namespace tarvo
