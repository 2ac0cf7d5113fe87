#pragma once
// The console-session source of this machine (platform/console_session.h):
// the file at `path` says which session is attached to the console,
//   "<session id> <display>"   e.g. "2 :5"
//   "none"                     no session is attached
// and is read at every query, so a change takes effect at once. Without the
// file the console is session 1 on `own_display` (the display the service
// was given), or no session when there is none. A file that is a link or
// belongs to another user is not trusted: no session is attached then.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/console_session.h"

namespace tarvo {

inline constexpr uint32_t kDefaultConsoleSession = 1;

class ConsoleSessionFile final : public ConsoleSessionSource {
 public:
  ConsoleSessionFile(std::filesystem::path path, std::optional<std::string> own_display);
  uint32_t active_console_session() override;
  std::optional<std::string> display_of(uint32_t session) override;

 private:
  struct Attached {
    uint32_t session = kNoConsoleSession;
    std::optional<std::string> display;
  };
  Attached read() const;

  std::filesystem::path path_;
  std::optional<std::string> own_display_;
};

// The text of the file for `session` on `display` (what tests write).
std::string console_session_file_text(uint32_t session, const std::string& display);

}  // namespace tarvo
