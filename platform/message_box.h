#pragma once
// A modal error message with one button, shown without an owner window
// (MessageBoxW with MB_ICONERROR on Windows). Here it is a small X11 dialog
// titled `caption` that shows `text` line by line and closes on its button,
// Enter, Escape or the window manager's close; it also carries the text in
// the standard accessible-description property, so that automation can read
// what it says.
#include <string_view>

#include "base/error.h"

namespace tarvo {

// Blocks until the dialog is closed. An error when no display can be
// opened; the caller then has nowhere else to show the text but standard
// error.
Status show_error_message_box(std::string_view caption, std::string_view text);

}  // namespace tarvo
