#pragma once
// The picture the demonstration puts on its own X server, and the screen as
// X holds it, so what the viewer received can be compared with what was
// there. Xlib stays inside test_card.cpp: its macros (None, Bool, Status)
// clash with the project's names.
#include "base/error.h"
#include "platform/png.h"

namespace tarvo::demo {

// Colour bars over the upper part of the root window, a grey ramp below them
// and a caption: sharp edges and smooth areas, so a wrong tile, a shifted
// one or a missing one stands out in the received picture.
Status draw_test_card();

// The root window of DISPLAY as RGBA pixels (opacity 255).
Result<RgbaBitmap> read_screen();

}  // namespace tarvo::demo
