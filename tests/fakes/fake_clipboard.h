#pragma once
// A clipboard for tests: what it holds is set by the test (as another program
// copying something) or by the code under test, each change moves the
// sequence number on as the system's does, every operation is counted, and
// failures can be injected per operation.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.h"

namespace tarvo {

class FakeClipboard final : public Clipboard {
 public:
  struct Counts {
    size_t sequence = 0;
    size_t get_text = 0;
    size_t get_image = 0;
    size_t set_text = 0;
    size_t set_image = 0;
    // Calls that open the clipboard (every one but sequence_number).
    size_t opened() const { return get_text + get_image + set_text + set_image; }
  };

  // ---- Another program's changes (each one moves the sequence number on)
  void copy_text(std::string text);
  void copy_image(RgbaBitmap image);
  // A text and an image at once, as some programs offer them.
  void copy_text_and_image(std::string text, RgbaBitmap image);
  void clear();

  // ---- Failures: the next calls of that operation fail with `error`
  // (none: they succeed again).
  void fail_get_text(std::optional<Error> error);
  void fail_get_image(std::optional<Error> error);
  void fail_set_text(std::optional<Error> error);
  void fail_set_image(std::optional<Error> error);

  // ---- What it holds and how it was used
  std::optional<std::string> text() const;
  std::optional<RgbaBitmap> image() const;
  Counts counts() const;

  uint32_t sequence_number() override;
  Result<std::string> get_text() override;
  Result<RgbaBitmap> get_image() override;
  Status set_text(std::string_view text) override;
  Status set_image(const RgbaBitmap& image) override;

 private:
  void changed_locked();

  mutable std::mutex mu_;
  uint32_t sequence_ = 100;
  std::optional<std::string> text_;
  std::optional<RgbaBitmap> image_;
  std::optional<Error> fail_get_text_, fail_get_image_, fail_set_text_, fail_set_image_;
  Counts counts_;
};

}  // namespace tarvo
