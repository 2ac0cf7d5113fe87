#pragma once
// The unattended host's configuration file (host.json under
// %PROGRAMDATA%/tarvo), the support mode's in-memory record, the name the
// machine registers under and the per-user data folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/srp_credentials.h"

namespace tarvo {

// Fields in declaration order, which is also the order of the JSON members
// (clear_password is never written).
struct HostConfig {
  std::string server_url;
  std::optional<std::string> device_id;
  std::vector<uint8_t> srp_salt;
  std::vector<uint8_t> srp_verifier;  // big-endian, no leading zero bytes
  // The access password in clear: only in a record just created (first run,
  // or the support mode's one-time code); never stored.
  std::optional<std::string> clear_password;
  std::optional<std::string> server_pubkey;  // base64url Ed25519 key
  std::optional<std::string> reclaim;

  // Overwrites the clear password's characters and leaves it absent: for a
  // process that never shows it, so it does not linger in memory.
  void forget_clear_password();

  bool operator==(const HostConfig&) const = default;
};

inline constexpr std::string_view kDefaultServerUrl = "ws://127.0.0.1:9000";

// host_data_folder()/host.json: %PROGRAMDATA%/tarvo/host.json, or
// /var/lib/tarvo/host.json without PROGRAMDATA.
std::filesystem::path host_config_path();

// Reads host.json, creating it (with a new 12-character password whose clear
// text is in the result) when it does not exist, then applies the
// TARVO_SERVER and TARVO_SERVER_PUBKEY overrides to the returned record.
// Any other read error or a parse error is returned; the file is untouched.
Result<HostConfig> load_host_config();

// Writes the record to host_config_path(); a missing folder is created and
// restricted first. The new content replaces the old file in one step
// (temporary file in the same folder, flushed, renamed over it), so a failed
// or interrupted save leaves the previous file whole. The file is readable
// and writable by its owner only. Error: "no se pudo escribir {path}" with
// the failed call as its cause.
Status save_host_config(const HostConfig& config);

// The registration update of the host loop: reads host.json as it is on disk
// (a missing file is an error: nothing is created, so no new, unknown
// password either), applies the environment overrides as loading does, sets
// device_id, sets reclaim when one is given (nullopt keeps the stored
// token), and saves.
Status update_registration_in_file(const std::string& device_id,
                                   const std::optional<std::string>& reclaim);

// The support mode's record: a fresh 8-character one-time code as
// clear_password with its salt and verifier; nothing read or written.
HostConfig new_support_config(std::string server_url, std::optional<std::string> server_pubkey);

// A deep copy of all seven fields.
HostConfig clone_host_config(const HostConfig& config);

// A copy of the salt and verifier, for sessions to share; the rest of the
// record (above all the clear password) stays out of it.
std::shared_ptr<const SrpCredentials> share_srp_credentials(const HostConfig& config);

// COMPUTERNAME, else HOSTNAME, else "tarvo-host".
std::string host_display_name();

// %APPDATA%/Merovia/tarvo, else %USERPROFILE%/Merovia/tarvo, else none. The
// folder is not created here.
std::optional<std::filesystem::path> data_dir();

// Writes `bytes` as the file `name` in data_dir() (created with its parents
// when missing); does nothing without a data folder and reports no failure.
void write_data_file(std::string_view name, std::span<const uint8_t> bytes);
void write_data_file(std::string_view name, std::string_view bytes);

// ---- The file form, for the functions above and for tests -----------------

// The exact bytes written to host.json: two-space indent, every member
// present (absent values as null), byte arrays one number per line, no line
// break after the closing brace.
std::string host_config_json(const HostConfig& config);

// Reads the file form strictly: members in any order, unknown ones ignored,
// "missing field `x`" / "duplicate field `x`", byte values 0 to 255, nothing
// but white space after the object; errors carry line and column.
// clear_password is always absent in the result.
Result<HostConfig> parse_host_config(std::string_view text);

// Reads and parses one file as it is, without overrides and without creating
// anything. A missing file is an error like any other.
Result<HostConfig> read_host_config_file(const std::filesystem::path& path);

}  // namespace tarvo
