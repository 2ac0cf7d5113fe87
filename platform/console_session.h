#pragma once
// Which session is attached to the physical console, and which display it
// shows.
//
// On Windows: WTSGetActiveConsoleSessionId, 0xFFFFFFFF while no session is
// attached (during a switch of users, for instance). Here a session is an X
// display: the simulated source of platform/linux/console_session_file.h
// reads which one is attached from a small file that tests (or an
// administrator) change; without that file the console is the display the
// service itself was given.
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

class ConsoleSessionSource {
 public:
  virtual ~ConsoleSessionSource() = default;
  // The session attached to the console, kNoConsoleSession when none is.
  virtual uint32_t active_console_session() = 0;
  // The display of that session (the DISPLAY a process in it uses); none
  // when the session is unknown.
  virtual std::optional<std::string> display_of(uint32_t session) = 0;
};

}  // namespace tarvo
