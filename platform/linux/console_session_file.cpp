/*
 * Answers which session is attached to the console, and on which display, by parsing a small text
 * file. Both public queries go through read(), which opens the file afresh, so two calls in a row
 * may see different states. Content that does not parse counts as no session.
 */
#include "platform/linux/console_session_file.h"

#include <charconv>
#include <fmt/format.h>

#include "platform/owned_file.h"

namespace tarvo {

ConsoleSessionFile::ConsoleSessionFile(std::filesystem::path path, std::optional<std::string> own_display)
    : path_(std::move(path)), own_display_(std::move(own_display)) {}

ConsoleSessionFile::Attached ConsoleSessionFile::read() const {
  auto text = read_owned_file(path_);
  if (!text) return {};
  if (!*text) {
    if (!own_display_ || own_display_->empty()) return {};
    return {kDefaultConsoleSession, own_display_};
  }
  std::string t = **text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  const size_t blank = t.find(' ');
  if (blank == std::string::npos) return {};  // "none", or nothing readable
  uint32_t id = 0;
  auto [end, err] = std::from_chars(t.data(), t.data() + blank, id);
  // The whole part before the blank has to be the number: for "2x :5" parsing stops at the x,
  // short of the blank, and the line is refused.
  if (err != std::errc() || end != t.data() + blank || id == kNoConsoleSession) return {};
  std::string display = t.substr(blank + 1);
  if (display.empty()) return {};
  return {id, std::move(display)};
}

uint32_t ConsoleSessionFile::active_console_session() { return read().session; }

std::optional<std::string> ConsoleSessionFile::display_of(uint32_t session) {
  Attached a = read();
  if (a.session != session) return std::nullopt;
  return a.display;
}

std::string console_session_file_text(uint32_t session, const std::string& display) {
  return fmt::format("{} {}\n", session, display);
}

}  // namespace tarvo
