#pragma once
// Every X connection of the program is opened here. Several threads (input,
// capture, monitor queries) each use their own connection, and Xlib's shared
// state (the extension lists of libXext among others) is only guarded once
// XInitThreads has run, before any other Xlib call.
// Declared, not included: Xlib.h defines macros such as Status and Bool.
struct _XDisplay;
typedef struct _XDisplay Display;

namespace tarvo {

// Makes Xlib safe for use from several threads; idempotent.
void x11_init_threads();

// XOpenDisplay after x11_init_threads(); nullptr when the display cannot be opened.
Display* open_x_display(const char* name);

}  // namespace tarvo
