#pragma once
// The input desktops of platform/input_desktop.h as this machine has them:
// none, so a simulation that keeps the calls' contract (see there).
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

#include "platform/input_desktop.h"

namespace tarvo {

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

}  // namespace tarvo
