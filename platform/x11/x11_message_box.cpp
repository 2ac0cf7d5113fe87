/*
 * Shows an error caption and text in a plain Xlib window with one button and blocks the caller
 * until it is dismissed. The text is split into lines first, because their count and widest extent
 * fix the window size, and the button is placed from that size. Painting and hit testing share the
 * same button geometry, so the clickable area matches what is drawn. The window and graphics
 * context are created after the size is known, and an event loop then drives repainting and
 * closing.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include "platform/x11/display_connection.h"

// After Xlib: our error types use the names its macros take.
#undef Status
#undef Bool
#include "platform/message_box.h"

namespace tarvo {
namespace {

constexpr int kMargin = 18;
constexpr int kButtonW = 96, kButtonH = 30;
constexpr const char* kButtonLabel = "Aceptar";

// Always yields at least one line: empty text gives one empty line, and "a\n" gives "a" and an
// empty line. Empty lines still take up height in the dialog.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t lf = text.find('\n', start);
    lines.emplace_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

void set_utf8_property(Display* d, Window w, const char* name, std::string_view value) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, name, False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

// Borrows its X resources; show_error_message_box creates and frees them. `fonts` may be null, so
// each use checks it.
struct Dialog {
  Display* d;
  Window w;
  XFontSet fonts;
  GC gc;
  std::vector<std::string> lines;
  int line_h;
  int width, height;

  // Advance width in pixels, or 0 without fonts, which leaves the dialog at its minimum width.
  int text_width(const std::string& s) const {
    if (fonts == nullptr) return 0;
    XRectangle ink, logical;
    Xutf8TextExtents(fonts, s.data(), static_cast<int>(s.size()), &ink, &logical);
    return logical.width;
  }

  // Anchored to the bottom right corner. With one short line the window is 320 by 102, so the
  // button starts at x = 320 - 18 - 96 = 206, y = 102 - 18 - 30 = 54.
  void button_rect(int& x, int& y) const {
    x = width - kMargin - kButtonW;
    y = height - kMargin - kButtonH;
  }

  void paint() const {
    XClearWindow(d, w);
    XSetForeground(d, gc, 0x242220);
    // Xutf8DrawString takes a baseline, not a top edge, so the first line sits one line height
    // below the margin.
    int y = kMargin + line_h;
    for (const auto& l : lines) {
      if (fonts == nullptr) break;
      Xutf8DrawString(d, w, fonts, gc, kMargin, y, l.data(), static_cast<int>(l.size()));
      y += line_h;
    }
    int bx, by;
    button_rect(bx, by);
    XSetForeground(d, gc, 0xD21F1F);
    XFillRectangle(d, w, gc, bx, by, kButtonW, kButtonH);
    XSetForeground(d, gc, 0xFFFFFF);
    const std::string label = kButtonLabel;
    if (fonts != nullptr)
      Xutf8DrawString(d, w, fonts, gc, bx + (kButtonW - text_width(label)) / 2, by + kButtonH / 2 + line_h / 3,
                    label.data(), static_cast<int>(label.size()));
    XFlush(d);
  }

  bool on_button(int x, int y) const {
    int bx, by;
    button_rect(bx, by);
    return x >= bx && x < bx + kButtonW && y >= by && y < by + kButtonH;
  }
};

}  // namespace

Status show_error_message_box(std::string_view caption, std::string_view text) {
  // Xutf8 drawing needs a locale that knows UTF-8.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
  Display* d = open_x_display(nullptr);
  if (d == nullptr) return fail("no se pudo abrir la pantalla para el mensaje");

  char** missing = nullptr;
  int missing_count = 0;
  char* def = nullptr;
  XFontSet fonts = XCreateFontSet(d, "-*-*-medium-r-normal--14-*-*-*-*-*-*-*,fixed", &missing, &missing_count, &def);
  if (missing) XFreeStringList(missing);
  // Without any font the dialog still shows, with its text only in the
  // description property.

  Dialog dlg{d, 0, fonts, nullptr, split_lines(text), 18, 0, 0};
  int widest = 0;
  for (const auto& l : dlg.lines) widest = std::max(widest, dlg.text_width(l));
  dlg.width = std::clamp(widest + 2 * kMargin, 320, 900);
  // Three margins: above the text, between text and button, and below the button.
  dlg.height = kMargin * 3 + static_cast<int>(dlg.lines.size()) * dlg.line_h + kButtonH;

  const int screen = DefaultScreen(d);
  dlg.w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(dlg.width),
                              static_cast<unsigned>(dlg.height), 0, 0, 0xF6F4F1);
  set_utf8_property(d, dlg.w, "_NET_WM_NAME", caption);
  const std::string caption_text(caption);
  // Window managers that ignore _NET_WM_NAME read this older title. The copy supplies the
  // terminating NUL that a string_view doesn't guarantee.
  XStoreName(d, dlg.w, caption_text.c_str());
  set_utf8_property(d, dlg.w, "_NET_WM_DESCRIPTION", text);
  Atom dialog_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  // Format 32 data is passed to Xlib as an array of longs, which is why an Atom's address fits
  // here.
  XChangeProperty(d, dlg.w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dialog_type), 1);
  Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  // Makes the window manager's close button arrive as a ClientMessage instead of cutting the
  // connection.
  XSetWMProtocols(d, dlg.w, &wm_delete, 1);
  // Selected before mapping, so the first Expose, which triggers the first paint, is not missed.
  XSelectInput(d, dlg.w, ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask);
  dlg.gc = XCreateGC(d, dlg.w, 0, nullptr);
  XMapRaised(d, dlg.w);
  XFlush(d);

  bool open = true;
  while (open && !x_display_lost(d)) {
    XEvent ev;
    XNextEvent(d, &ev);
    switch (ev.type) {
      case Expose:
        // Count is the number of Expose events still to follow; painting at 0 redraws once per
        // series.
        if (ev.xexpose.count == 0) dlg.paint();
        break;
      case ButtonPress:
        if (dlg.on_button(ev.xbutton.x, ev.xbutton.y)) open = false;
        break;
      case KeyPress: {
        // Index 0 ignores modifiers, so Shift or Caps Lock doesn't change the match.
        const KeySym k = XLookupKeysym(&ev.xkey, 0);
        if (k == XK_Return || k == XK_KP_Enter || k == XK_Escape || k == XK_space) open = false;
        break;
      }
      case ClientMessage:
        if (static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete) open = false;
        break;
      case DestroyNotify: open = false; break;
      default: break;
    }
  }
  XFreeGC(d, dlg.gc);
  XDestroyWindow(d, dlg.w);
  if (fonts != nullptr) XFreeFontSet(d, fonts);
  XFlush(d);
  return ok();
}

}  // namespace tarvo
