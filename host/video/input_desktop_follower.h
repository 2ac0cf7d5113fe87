#pragma once
// Keeps the calling thread (the video thread) on the desktop that receives
// user input: at most every 250 ms it opens the input desktop, compares its
// name with the desktop the thread was last moved to, and when they differ
// moves the thread there and reports the new name, so the caller can
// re-create its capturer on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/input_desktop.h"

namespace tarvo {

inline constexpr const char* kDesktopLogTarget = "tarvo_host::desktop";
inline constexpr std::chrono::milliseconds kDesktopCheckInterval{250};

// One per video thread, used by that thread only.
class DesktopFollower {
 public:
  using Clock = std::chrono::steady_clock;

  DesktopFollower(std::shared_ptr<DesktopService> service, std::function<Clock::time_point()> now);
  // Closes the desktop handle it holds (a desktop still in use by the thread
  // is refused by the system and stays open until the process ends).
  ~DesktopFollower();
  DesktopFollower(DesktopFollower&& other) noexcept;
  DesktopFollower& operator=(DesktopFollower&&) = delete;
  DesktopFollower(const DesktopFollower&) = delete;
  DesktopFollower& operator=(const DesktopFollower&) = delete;

  std::shared_ptr<DesktopService> service;
  std::function<Clock::time_point()> now;
  // The desktop this thread was last moved to: its open handle and name.
  std::optional<std::pair<DesktopHandle, std::string>> held_desktop;
  // When the input desktop was last opened.
  std::optional<Clock::time_point> last_check;
  // A failure was logged since the start or the last successful switch.
  bool warned = false;
};

// The name of the desktop the calling thread was moved to by this call, or
// nothing (no check due, the same desktop, or a failure, logged once until
// the next successful switch).
std::optional<std::string> follow_input_desktop(DesktopFollower& follower);

// UTF-16 to UTF-8, every unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace tarvo
