#pragma once
// Windows desktops as a thread sees them: the input desktop (the one that
// receives user input: "Default", or "Winlogon" while the secure desktop is
// up) can be opened, named, and made the calling thread's desktop, the
// thread then draws on and captures from it.
//
// This machine has no such thing, so the service is a simulation that keeps
// the calls' contract: named desktops, one of them the input desktop;
// handles that are counted, each one open until closed; a per-thread current
// desktop; the per-thread last error after a failing call; and the refusals
// of the real calls: SetThreadDesktop fails with ERROR_BUSY for a thread that
// owns windows or hooks, CloseDesktop fails with ERROR_BUSY for a handle
// that is some thread's current desktop and with ERROR_INVALID_HANDLE for a
// handle that is not open.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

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

class SimulatedDesktopService final : public DesktopService {
 public:
  // A service whose desktops are "Default" (the input desktop) and
  // "Winlogon".
  SimulatedDesktopService();

  DesktopHandle open_input_desktop(uint32_t flags, bool inherit, uint32_t access) override;
  bool get_object_name(DesktopHandle desktop, std::span<char16_t> buffer, uint32_t& needed_bytes) override;
  bool set_thread_desktop(DesktopHandle desktop) override;
  bool close_desktop(DesktopHandle desktop) override;
  uint32_t last_error() override;

  // ---- control and observation (tests, and whatever stands in for the
  // session's desktop switches)

  // Makes `name` the input desktop (creating it when new). Any UTF-16
  // units may be given, unpaired surrogates included.
  void set_input_desktop(std::u16string name);
  void set_input_desktop_utf8(std::string_view name);
  // From now on OpenInputDesktop fails with this last error (none: works);
  // 0 gives a failure that leaves no error code.
  void fail_open(std::optional<uint32_t> last_error);
  // Threads that own windows or hooks: SetThreadDesktop refuses them.
  void set_thread_owns_windows(std::thread::id thread, bool owns);
  // The name query fails for every handle (last error ERROR_ACCESS_DENIED).
  void fail_name_query(bool fail);

  size_t open_handles() const;
  size_t opens() const;   // successful OpenInputDesktop calls
  size_t closes() const;  // successful CloseDesktop calls
  uint32_t last_open_access() const;
  // The desktop name (UTF-16) of the thread's current desktop, none when
  // the thread was never moved.
  std::optional<std::u16string> thread_desktop(std::thread::id thread) const;
  std::optional<DesktopHandle> thread_desktop_handle(std::thread::id thread) const;
  bool is_open(DesktopHandle desktop) const;

 private:
  mutable std::mutex mu_;
  std::set<std::u16string> desktops_;
  std::u16string input_;
  std::map<DesktopHandle, std::u16string> handles_;
  std::map<std::thread::id, DesktopHandle> thread_desktops_;
  std::set<std::thread::id> owns_windows_;
  std::optional<uint32_t> open_failure_;
  bool name_fails_ = false;
  uint64_t next_handle_ = 0x40;
  size_t opens_ = 0;
  size_t closes_ = 0;
  uint32_t last_access_ = 0;
};

// The service the program uses: a process-wide simulated one unless a test
// installed another.
std::shared_ptr<DesktopService> default_desktop_service();
std::shared_ptr<DesktopService> set_default_desktop_service(std::shared_ptr<DesktopService> service);

}  // namespace tarvo
