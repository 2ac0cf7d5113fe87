/*
 * Imitates the desktop calls in memory, with controls to switch the input desktop or force
 * failures and counters to observe the result. One mutex guards all state of the service: a map
 * from open handles to desktop names, and one from threads to their current handle. Opening adds
 * to the first map, setting a thread's desktop points the second at it, and closing is refused
 * while any thread points at the handle. The last error lives outside the lock, per thread.
 */
#include "platform/linux/simulated_input_desktop.h"

#include <algorithm>

#include "platform/system_error.h"

namespace tarvo {
namespace {

// Shared by all service objects used on the same thread. Successful calls leave it alone, so it
// means something only right after a failure.
thread_local uint32_t t_last_error = 0;

std::u16string utf8_to_utf16(std::string_view s) {
  // Only for names given by tests and the defaults: plain decoding, with
  // anything malformed taken byte by byte.
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    // Each branch first checks that the following bytes exist, so no read passes the end: a lone
    // 0xC3 as the last byte becomes U+00C3. For three bytes, E2 82 AC gives 0x2000 | 0x80 | 0x2C =
    // U+20AC.
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    }
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper part
    // 0x3D gives D83D and lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

SimulatedDesktopService::SimulatedDesktopService() {
  desktops_ = {u"Default", u"Winlogon"};
  input_ = u"Default";
}

DesktopHandle SimulatedDesktopService::open_input_desktop(uint32_t /*flags*/, bool /*inherit*/, uint32_t access) {
  std::lock_guard lock(mu_);
  // Recorded before the forced failure is looked at, so a refused open still shows the access it
  // asked for; `opens_` counts only successes.
  last_access_ = access;
  if (open_failure_) {
    t_last_error = *open_failure_;
    return DesktopHandle{};
  }
  DesktopHandle h{next_handle_};
  next_handle_ += 4;
  // The name is copied at this moment: a handle opened on "Default" keeps that name after the
  // input desktop changes. Handle values only grow here, so that of a closed handle is not given
  // out again.
  handles_.emplace(h, input_);
  ++opens_;
  return h;
}

bool SimulatedDesktopService::get_object_name(DesktopHandle desktop, std::span<char16_t> buffer,
                                              uint32_t& needed_bytes) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(desktop);
  if (it == handles_.end()) {
    t_last_error = win32::kErrorInvalidHandle;
    return false;
  }
  if (name_fails_) {
    t_last_error = win32::kErrorAccessDenied;
    return false;
  }
  const std::u16string& name = it->second;
  const size_t units = name.size() + 1;
  // Set before the size check, so a call with an empty buffer learns the size. "Default" takes 7 +
  // 1 units, 16 bytes, while `buffer` is measured in units.
  needed_bytes = static_cast<uint32_t>(units * 2);
  if (buffer.size() < units) {
    t_last_error = win32::kErrorInsufficientBuffer;
    return false;
  }
  std::copy(name.begin(), name.end(), buffer.begin());
  buffer[name.size()] = u'\0';
  return true;
}

bool SimulatedDesktopService::set_thread_desktop(DesktopHandle desktop) {
  std::lock_guard lock(mu_);
  if (handles_.find(desktop) == handles_.end()) {
    t_last_error = win32::kErrorInvalidHandle;
    return false;
  }
  const auto self = std::this_thread::get_id();
  if (owns_windows_.count(self) != 0) {
    t_last_error = win32::kErrorBusy;
    return false;
  }
  // Replaces the thread's earlier entry, which frees the previous handle for closing unless
  // another thread uses it.
  thread_desktops_[self] = desktop;
  return true;
}

bool SimulatedDesktopService::close_desktop(DesktopHandle desktop) {
  std::lock_guard lock(mu_);
  if (handles_.find(desktop) == handles_.end()) {
    t_last_error = win32::kErrorInvalidHandle;
    return false;
  }
  for (const auto& [thread, h] : thread_desktops_) {
    // Compares handles, not names: a second handle to the same desktop can be closed while the
    // first is in use. A thread has to move to another desktop before its current handle can go.
    if (h == desktop) {
      t_last_error = win32::kErrorBusy;
      return false;
    }
  }
  handles_.erase(desktop);
  ++closes_;
  return true;
}

uint32_t SimulatedDesktopService::last_error() { return t_last_error; }

void SimulatedDesktopService::set_input_desktop(std::u16string name) {
  std::lock_guard lock(mu_);
  // Copied into the set first, because the next line moves the name away.
  desktops_.insert(name);
  input_ = std::move(name);
}

void SimulatedDesktopService::set_input_desktop_utf8(std::string_view name) {
  set_input_desktop(utf8_to_utf16(name));
}

void SimulatedDesktopService::fail_open(std::optional<uint32_t> last_error) {
  std::lock_guard lock(mu_);
  // Stays in force for every later open until it is called with no value.
  open_failure_ = last_error;
}

void SimulatedDesktopService::set_thread_owns_windows(std::thread::id thread, bool owns) {
  std::lock_guard lock(mu_);
  if (owns) {
    owns_windows_.insert(thread);
  } else {
    owns_windows_.erase(thread);
  }
}

void SimulatedDesktopService::fail_name_query(bool fail) {
  std::lock_guard lock(mu_);
  name_fails_ = fail;
}

size_t SimulatedDesktopService::open_handles() const {
  std::lock_guard lock(mu_);
  return handles_.size();
}

size_t SimulatedDesktopService::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

size_t SimulatedDesktopService::closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

uint32_t SimulatedDesktopService::last_open_access() const {
  std::lock_guard lock(mu_);
  return last_access_;
}

std::optional<std::u16string> SimulatedDesktopService::thread_desktop(std::thread::id thread) const {
  std::lock_guard lock(mu_);
  auto it = thread_desktops_.find(thread);
  // A thread that never set a desktop has no entry; no default is assumed for it.
  if (it == thread_desktops_.end()) return std::nullopt;
  auto h = handles_.find(it->second);
  if (h == handles_.end()) return std::nullopt;
  return h->second;
}

bool SimulatedDesktopService::is_open(DesktopHandle desktop) const {
  std::lock_guard lock(mu_);
  return handles_.count(desktop) != 0;
}

}  // namespace tarvo
