// Linked into every test program: tests open X connections from several
// threads, so Xlib's thread support must be on before the first Xlib call.
#include "platform/x11/display_connection.h"

namespace {
[[maybe_unused]] const bool g_x11_threads = (tarvo::x11_init_threads(), true);
}  // namespace
