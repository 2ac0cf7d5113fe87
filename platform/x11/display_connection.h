#pragma once
// Every X connection of the program is opened here. Several threads (input,
// capture, monitor queries) each use their own connection, and Xlib's shared
// state (the extension lists of libXext among others) is only guarded once
// XInitThreads has run, before any other Xlib call.
// Declared, not included: Xlib.h defines macros such as Status and Bool.
struct _XDisplay;
typedef struct _XDisplay Display;

namespace tarvo {

// Makes Xlib safe for use from several threads, and hands protocol errors to
// the caller's XErrorTrap (x_error_trap.h); idempotent.
void x11_init_threads();

// XOpenDisplay after x11_init_threads(); nullptr when the display cannot be opened.
// A server that goes away never ends the process: the connection is marked
// lost (x_display_lost) and every later call on it fails quietly.
Display* open_x_display(const char* name);

// Whether the server of a connection from open_x_display has gone away.
bool x_display_lost(Display* d);

// XCloseDisplay for a connection from open_x_display; a connection whose
// server went away is only given up (its socket closed), never torn down.
void close_x_display(Display* d);

}  // namespace tarvo
