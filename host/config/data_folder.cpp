#include "host/config/data_folder.h"

#include "base/env.h"
#include "platform/private_folder.h"
#include "platform/process.h"

namespace tarvo {

std::filesystem::path host_data_folder() {
  std::string base = env_var("PROGRAMDATA").value_or("/var/lib");
  return std::filesystem::path(base) / "tarvo";
}

std::vector<std::string> icacls_arguments(const std::filesystem::path& folder) {
  std::vector<std::string> args = {folder.string(), "/inheritance:r",          "/grant:r",
                                   "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F"};
  auto user = env_var("USERNAME");
  auto domain = env_var("USERDOMAIN");
  // Machine accounts ("PC$") and SYSTEM are covered by the grants above or are
  // not a person who installed anything.
  if (user && domain && !user->empty() && !user->ends_with('$') && *user != "SYSTEM") {
    args.push_back("/grant:r");
    args.push_back(*domain + "\\" + *user + ":(OI)(CI)F");
  }
  return args;
}

Status create_host_folder(const std::filesystem::path& folder) {
  auto state = ensure_private_folder(folder, 022);
  if (!state) return fail(state.error());
  // Only a folder made just now gets its access list: an existing one keeps
  // the one its administrator gave it.
  if (*state == FolderState::Created) (void)run_tool(system_tool_path("icacls.exe"), icacls_arguments(folder));
  return ok();
}

Status check_host_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return ok();
  return create_host_folder(folder);
}

}  // namespace tarvo
