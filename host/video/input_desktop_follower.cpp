/*
 * Moves the calling thread after the input desktop and owns the handle of the desktop it moved to.
 * follow_input_desktop opens the current input desktop, reads its name through desktop_name and
 * compares it with the held one. A handle opened here is either closed before returning or stored
 * in held_desktop, which the destructor closes. The `warned` flag is shared by both kinds of
 * failure, so after one is logged the other stays silent too until a switch succeeds.
 */
#include "host/video/input_desktop_follower.h"

#include <vector>

#include "base/log.h"
#include "platform/linux/simulated_input_desktop.h"
#include "platform/system_error.h"

namespace tarvo {
namespace {

constexpr uint32_t kInputDesktopAccess = desk::kReadObjects | desk::kWriteObjects | desk::kSwitchDesktop;

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The desktop's name: asked for its size first, then read into a zeroed
// buffer of that size (rounded down to whole units) plus one unit; empty
// when the size is 0 or the second call fails.
std::string desktop_name(DesktopService& svc, DesktopHandle h) {
  uint32_t needed = 0;
  (void)svc.get_object_name(h, std::span<char16_t>(), needed);
  if (needed == 0) return std::string();
  std::vector<char16_t> buf(needed / 2 + 1, u'\0');
  uint32_t again = 0;
  if (!svc.get_object_name(h, std::span<char16_t>(buf.data(), buf.size()), again)) return std::string();
  // The whole buffer is converted, zeros included, so the terminator and the spare unit end up as
  // trailing NULs that are stripped next.
  std::string name = utf16_to_utf8_lossy(std::u16string_view(buf.data(), buf.size()));
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

std::string last_error_text(DesktopService& svc) { return windows_error_text(hresult_from_win32(svc.last_error())); }

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t u = text[i];
    // A high half counts only with a low half right behind it: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

DesktopFollower::DesktopFollower(std::shared_ptr<DesktopService> s, std::function<Clock::time_point()> n)
    : service(std::move(s)), now(std::move(n)) {}

DesktopFollower::DesktopFollower(DesktopFollower&& other) noexcept
    : service(std::move(other.service)),
      now(std::move(other.now)),
      held_desktop(std::move(other.held_desktop)),
      last_check(other.last_check),
      warned(other.warned) {
  // A moved-from optional still holds a value; without the reset both destructors would close the
  // same handle.
  other.held_desktop.reset();
}

DesktopFollower::~DesktopFollower() {
  if (held_desktop && service) (void)service->close_desktop(held_desktop->first);
}

std::optional<std::string> follow_input_desktop(DesktopFollower& f) {
  const auto now = f.now();
  if (f.last_check && now - *f.last_check < kDesktopCheckInterval) return std::nullopt;
  // Noted before the attempt, so a failing open also waits out the interval rather than being
  // retried on every call.
  f.last_check = now;
  DesktopService& svc = *f.service;

  const DesktopHandle h = svc.open_input_desktop(0, false, kInputDesktopAccess);
  if (!h) {
    const std::string error = last_error_text(svc);
    if (!f.warned) log::warn(kDesktopLogTarget, "OpenInputDesktop falló (¿no corre como SYSTEM?)", {{"error", error}});
    f.warned = true;
    return std::nullopt;
  }

  std::string name = desktop_name(svc, h);
  if (f.held_desktop && f.held_desktop->second == name) {
    (void)svc.close_desktop(h);
    return std::nullopt;
  }

  // On failure held_desktop stays as it was, so the next due check finds the names different and
  // tries again.
  if (!svc.set_thread_desktop(h)) {
    const std::string error = last_error_text(svc);  // before anything else can overwrite it
    if (!f.warned) {
      log::warn(kDesktopLogTarget, "SetThreadDesktop falló (¿el hilo tiene ventanas/hooks?)",
                {{"error", error}, {"desktop", name}});
    }
    (void)svc.close_desktop(h);
    f.warned = true;
    return std::nullopt;
  }

  // The old handle goes only now that the thread no longer uses it.
  if (f.held_desktop) (void)svc.close_desktop(f.held_desktop->first);
  // The follower owns `h` from here on.
  f.held_desktop.emplace(h, name);
  log::info(kDesktopLogTarget, "seguí el escritorio de entrada", {{"desktop", name}});
  f.warned = false;
  return name;
}

}  // namespace tarvo
