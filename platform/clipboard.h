#pragma once
// The system clipboard: text and RGBA images, and a sequence number that
// changes whenever the clipboard's content changes.
//
// On Windows this is OpenClipboard / GetClipboardData / SetClipboardData and
// GetClipboardSequenceNumber. Here it is the X server's CLIPBOARD selection
// (platform/x11/x11_clipboard.h), and a scriptable fake for tests
// (tests/fakes/fake_clipboard.h).
//
// Every operation does its whole work before it returns and reports failure
// as an error value with a Spanish text; a read that another program does
// not answer gives up after a short time limit. An instance may be used from
// several threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/png.h"

namespace tarvo {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Changes whenever the clipboard's content changes (also when this
  // instance sets it); only ever compared for inequality. Cheap: it never
  // waits on another program.
  virtual uint32_t sequence_number() = 0;

  // The clipboard's text as UTF-8 (invalid sequences replaced); an error
  // when it holds no text or it cannot be read.
  virtual Result<std::string> get_text() = 0;
  // The clipboard's image as 8-bit RGBA; an error when it holds no image or
  // it cannot be read.
  virtual Result<RgbaBitmap> get_image() = 0;

  // Replace the clipboard's content. Once they return, sequence_number()
  // already shows the change they made.
  virtual Status set_text(std::string_view text) = 0;
  // `image.pixels` holds at least rgba_size(width, height) bytes; the image
  // is offered in forms that other programs can paste.
  virtual Status set_image(const RgbaBitmap& image) = 0;
};

// Makes the clipboard instance of one user (a session's clipboard thread, the
// support window). May block: call it off the asynchronous run time.
using ClipboardFactory = std::function<Result<std::shared_ptr<Clipboard>>()>;

}  // namespace tarvo
