#pragma once
// Shows the software window's frame buffer in its X window (XPutImage: the
// counterpart of StretchDIBits into the window's device context).
#include "host/support/soft_raster.h"

struct GLFWwindow;

namespace tarvo {

// Copies `fb` to the top-left of the window's client area; false when the
// window has no X window or the image cannot be made (the next paint tries
// again).
bool blit_to_window(GLFWwindow* window, const FrameBuffer& fb);

}  // namespace tarvo
