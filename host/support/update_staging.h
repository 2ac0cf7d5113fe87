#pragma once
// The first half of the self-update: the verified download is written as a
// new file into a private folder of the temporary folder, checked once more
// by its hash through the open file, and started with --updated-from and the
// path of the program it replaces. The running program then ends.
//
// A staged program lives in a folder "tarvo-actualizacion-XXXXXX" directly in
// the temporary folder, made by this user with permissions 0700, so no other
// user can put or swap a file there between the check and the start.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tarvo {

inline constexpr std::string_view kStagingFolderPrefix = "tarvo-actualizacion-";
inline constexpr std::string_view kStagedBaseName = "Merovia-Soporte";

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// The hash of the file behind `fd`, read from its start; none on a read error.
std::optional<std::string> fd_sha256(int fd);
// The hash of the running executable's file; none when it cannot be read.
std::optional<std::string> current_exe_sha256();

// "{base}-{version}-{8 hex}.exe". Characters of the version other than
// letters, digits, '.', '-', '_' and '+' become '_', so an announced version
// can never name another folder.
std::string staged_file_name(std::string_view base_name, std::string_view version);

// Whether `program` lies in a staging folder: its folder is named with the
// prefix, sits directly in `temp`, is a real folder (not a link) owned by
// this user and closed to everyone else.
bool is_staged_program(const std::filesystem::path& program, const std::filesystem::path& temp);

// The arguments the staged program is started with: --updated-from, the
// program to replace, then the current arguments after the program path.
// A program that is itself a staged update (started with --updated-from)
// passes on the original it replaced, not its own temporary copy, and does
// not repeat the --updated-from pair.
std::vector<std::string> update_launch_args(const std::vector<std::string>& current_args,
                                            const std::filesystem::path& running_exe, bool running_is_staged);

// Writes `bytes` as a new file at `path` (never through a link, never over
// an existing file), then opens it again read-only: the descriptor the
// check and the start use.
Result<UniqueFd> create_staged_file(const std::filesystem::path& path, std::string_view bytes);

struct StagedUpdate {
  std::filesystem::path file;
  int pid = -1;
};

// Writes `bytes` into a new staging folder under `temp`, checks the file's
// hash through its open descriptor against `expected_sha256` (ASCII case
// ignored) and starts it with `args` (no shell). Nothing is started on any
// error. On success the caller ends the current process.
Result<StagedUpdate> stage_update_file(const std::filesystem::path& temp, std::string_view base_name,
                                       std::string_view version, std::string_view bytes,
                                       std::string_view expected_sha256, const std::vector<std::string>& args);

// The same for the running process: the temporary folder, the arguments of
// update_launch_args for this process.
Result<StagedUpdate> stage_and_launch_update(std::string_view base_name, std::string_view version,
                                             std::string_view bytes, std::string_view expected_sha256);

}  // namespace tarvo
