#pragma once
// Windows desktops as a thread sees them: the input desktop (the one that
// receives user input: "Default", or "Winlogon" while the secure desktop is
// up) can be opened, named, and made the calling thread's desktop, the
// thread then draws on and captures from it.
//
// This machine has no such thing, so its service is a simulation
// (platform/linux/simulated_input_desktop.h) that keeps the calls' contract:
// named desktops, one of them the input desktop;
// handles that are counted, each one open until closed; a per-thread current
// desktop; the per-thread last error after a failing call; and the refusals
// of the real calls: SetThreadDesktop fails with ERROR_BUSY for a thread that
// owns windows or hooks, CloseDesktop fails with ERROR_BUSY for a handle
// that is some thread's current desktop and with ERROR_INVALID_HANDLE for a
// handle that is not open.
#include <cstdint>
#include <span>

namespace tarvo {

// A desktop handle; 0 is the null handle.
struct DesktopHandle {
  uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
  bool operator==(const DesktopHandle&) const = default;
  auto operator<=>(const DesktopHandle&) const = default;
};

namespace desk {
inline constexpr uint32_t kReadObjects = 0x0001;    // DESKTOP_READOBJECTS
inline constexpr uint32_t kWriteObjects = 0x0080;   // DESKTOP_WRITEOBJECTS
inline constexpr uint32_t kSwitchDesktop = 0x0100;  // DESKTOP_SWITCHDESKTOP
}  // namespace desk

class DesktopService {
 public:
  virtual ~DesktopService() = default;
  // OpenInputDesktop: a new handle to the input desktop, or the null handle
  // (see last_error()).
  virtual DesktopHandle open_input_desktop(uint32_t flags, bool inherit, uint32_t access) = 0;
  // GetUserObjectInformationW(UOI_NAME): the name as UTF-16 with its
  // terminating NUL into `buffer`; `needed_bytes` is always set to the size
  // in bytes that the whole name needs. False (last error
  // ERROR_INSUFFICIENT_BUFFER) when the buffer is too small.
  virtual bool get_object_name(DesktopHandle desktop, std::span<char16_t> buffer, uint32_t& needed_bytes) = 0;
  // SetThreadDesktop for the calling thread.
  virtual bool set_thread_desktop(DesktopHandle desktop) = 0;
  virtual bool close_desktop(DesktopHandle desktop) = 0;
  // The calling thread's last error (GetLastError).
  virtual uint32_t last_error() = 0;
};

}  // namespace tarvo
