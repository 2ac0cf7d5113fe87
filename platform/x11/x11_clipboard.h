#pragma once
// The clipboard (platform/clipboard.h) on the X server's CLIPBOARD selection.
//
// One owner thread per instance, with its own connection, does all the X
// work; the operations hand it a request and wait for its answer, so they may
// be called from any thread.
//
// - Setting a text or an image takes ownership of CLIPBOARD; the owner
//   thread then serves other programs' requests for TARGETS, TIMESTAMP,
//   UTF8_STRING, TEXT and STRING (a text; STRING in Latin-1, other
//   characters as '?') or image/png (an image). Content larger than one
//   chunk goes through the INCR protocol, one chunk per deletion by the
//   requestor; a requestor that stops deleting is dropped after a time limit.
//   The content is given up when the instance ends (or another program takes
//   the selection).
// - Reading asks the current owner for UTF8_STRING (then STRING) or
//   image/png, and follows INCR; the whole read, however the owner answers
//   (never, or with an endless INCR), ends within `read_limit` and
//   `max_read_bytes`. What this instance holds itself is answered without a
//   round trip.
// - The sequence number counts the XFixes selection events of CLIPBOARD
//   (a new owner, the owner's window destroyed, the owner's connection
//   closed).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/clipboard.h"

namespace tarvo {

struct X11ClipboardOptions {
  std::optional<std::string> display{};  // none: DISPLAY
  // The longest a read from another program may take, INCR included.
  std::chrono::milliseconds read_limit{2000};
  // The most a read takes in; more is refused.
  size_t max_read_bytes = size_t{64} << 20;
  // Content up to this size is served in one property; larger goes through
  // INCR in chunks of this size (capped by the server's request size).
  size_t incr_chunk = size_t{64} << 10;
  // An INCR requestor that deletes nothing for this long is dropped.
  std::chrono::milliseconds transfer_limit{5000};
  // INCR transfers served at the same time; further requests are refused.
  size_t max_transfers = 16;
};

class X11Clipboard final : public Clipboard {
 public:
  // Opens the connection and starts the owner thread; fails when the display
  // cannot be opened or lacks XFIXES.
  static Result<std::shared_ptr<X11Clipboard>> open(X11ClipboardOptions options = {});

  // Ends the owner thread and closes its connection.
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  uint32_t sequence_number() override;
  Result<std::string> get_text() override;
  Result<RgbaBitmap> get_image() override;
  Status set_text(std::string_view text) override;
  Status set_image(const RgbaBitmap& image) override;

  // INCR transfers served to the end so far.
  size_t incr_transfers_served() const;

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The factory the program uses: an X11Clipboard on DISPLAY.
ClipboardFactory default_clipboard_factory();

}  // namespace tarvo
