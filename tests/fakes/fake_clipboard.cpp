/*
 * Keeps a clipboard in memory as an optional text and an optional image, changed either by the
 * test acting as another program or by the code under test. Both routes end in the same sequence
 * step, so a watcher comparing sequence numbers can't tell them apart. One mutex guards contents,
 * failures and counts.
 */
#include "tests/fakes/fake_clipboard.h"

namespace tarvo {

// The caller must hold mu_. Two changes to a new clipboard take the sequence from 100 to 102, even
// when the contents end up the same.
void FakeClipboard::changed_locked() { ++sequence_; }

void FakeClipboard::copy_text(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
  image_.reset();
  changed_locked();
}

void FakeClipboard::copy_image(RgbaBitmap image) {
  std::lock_guard lock(mu_);
  text_.reset();
  image_ = std::move(image);
  changed_locked();
}

void FakeClipboard::copy_text_and_image(std::string text, RgbaBitmap image) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
  image_ = std::move(image);
  changed_locked();
}

void FakeClipboard::clear() {
  std::lock_guard lock(mu_);
  text_.reset();
  image_.reset();
  changed_locked();
}

// The error stays in force for every later get_text until it is replaced or cleared with an empty
// optional.
void FakeClipboard::fail_get_text(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  fail_get_text_ = std::move(error);
}
void FakeClipboard::fail_get_image(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  fail_get_image_ = std::move(error);
}
void FakeClipboard::fail_set_text(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  fail_set_text_ = std::move(error);
}
void FakeClipboard::fail_set_image(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  fail_set_image_ = std::move(error);
}

// Reads the contents without counting, so a test's own checks don't disturb the counts.
std::optional<std::string> FakeClipboard::text() const {
  std::lock_guard lock(mu_);
  return text_;
}
std::optional<RgbaBitmap> FakeClipboard::image() const {
  std::lock_guard lock(mu_);
  return image_;
}
FakeClipboard::Counts FakeClipboard::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

uint32_t FakeClipboard::sequence_number() {
  std::lock_guard lock(mu_);
  ++counts_.sequence;
  return sequence_;
}

Result<std::string> FakeClipboard::get_text() {
  std::lock_guard lock(mu_);
  ++counts_.get_text;
  if (fail_get_text_) return *fail_get_text_;
  if (!text_) return Error("el portapapeles no tiene texto");
  return *text_;
}

Result<RgbaBitmap> FakeClipboard::get_image() {
  std::lock_guard lock(mu_);
  ++counts_.get_image;
  if (fail_get_image_) return *fail_get_image_;
  if (!image_) return Error("el portapapeles no tiene imagen");
  return *image_;
}

// The attempt is counted before the injected failure is checked. A failed call leaves contents and
// sequence number as they were.
Status FakeClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mu_);
  ++counts_.set_text;
  if (fail_set_text_) return *fail_set_text_;
  text_ = std::string(text);
  image_.reset();
  changed_locked();
  return ok();
}

Status FakeClipboard::set_image(const RgbaBitmap& image) {
  std::lock_guard lock(mu_);
  ++counts_.set_image;
  if (fail_set_image_) return *fail_set_image_;
  text_.reset();
  image_ = image;
  changed_locked();
  return ok();
}

}  // namespace tarvo
