/*
 * Prepares an update and starts it: the bytes go into a new private folder, are read back and
 * compared with the expected SHA-256, and are then executed through the descriptor that was
 * checked. stage_and_launch_update gathers the running program's path and arguments, and
 * stage_update_file does the work and removes the folder if any step before a successful start
 * fails. The child learns from --updated-from which executable to replace. is_staged_program
 * recognises programs placed this way by the location, owner and mode of their folder.
 */
#include "host/support/update_staging.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "core/srp.h"
#include "core/update/update_selection.h"
#include "host/config/logging.h"
#include "platform/process.h"

extern char** environ;

namespace tarvo {
namespace {

// Two lowercase digits per byte, high half first: 0xA7 gives "a7".
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Goes on after short writes and signals until `data` is empty; empty input succeeds without a
// write.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

Result<UniqueFd> create_staged_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes an existing name an error instead of reusing that file, and 0700 lets only the
  // owner read, write or run it.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) return fail(errno_error("open", errno));
  if (auto st = write_all(out.get(), bytes); !st) return st.error();
  if (::fsync(out.get()) != 0) return fail(errno_error("fsync", errno));
  // The writing descriptor has to be closed before launch, since Linux refuses to execute a file
  // that is open for writing (ETXTBSY). The caller therefore gets a new, read-only one.
  if (out.close_now() != 0) return fail(errno_error("close", errno));
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return fail(errno_error("open", errno));
  return in;
}

namespace {

// Starts the open file itself (the very bytes that were checked), without a
// shell; the child's failure to start comes back through a pipe.
Result<int> launch_fd(int fd, const std::filesystem::path& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(path.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `argv_text`, so that vector must be complete before
  // this loop and stay unchanged until the exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec turns the pipe into a signal: a successful exec closes the child's end and the
  // parent reads 0 bytes, while a failed one sends the errno value.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_error("pipe2", errno));
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno_error("fork", errno));
  if (pid == 0) {
    // The new program inherits nothing of this one but the standard
    // handles: above all not the signalling socket, which would keep the
    // old connection open in the new process.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback for when close_range fails, as on kernels without it. Descriptors are marked
      // rather than closed because the child still needs `fd` and the pipe until the exec.
      for (int i = 3; i < 65536; ++i) ::fcntl(i, F_SETFD, FD_CLOEXEC);
    }
    ::fexecve(fd, argv.data(), environ);
    // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which must not run or be flushed twice.
    const int err = errno;
    (void)!::write(pipe_fds[1], &err, sizeof err);
    ::_exit(127);
  }
  // The parent's copy of the write end must go first, or the read below would never see the end of
  // the pipe after a successful start.
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) return fail(errno_error("fexecve", child_errno));
  return static_cast<int>(pid);
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> bytes) { return hex(srp::sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// pread takes its own position, so the hash covers the file from byte 0 whatever the descriptor's
// offset, and leaves that offset alone. A read error gives none, not a partial hash.
std::optional<std::string> fd_sha256(int fd) {
  srp::Sha256 h;
  std::array<uint8_t, 65536> buf{};
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(std::span(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  return hex(h.finish());
}

std::optional<std::string> current_exe_sha256() {
  // Through the link: the file that really runs, even when its path has been
  // replaced meanwhile.
  UniqueFd fd(::open(self_exe_link().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return fd_sha256(fd.get());
}

std::string staged_file_name(std::string_view base_name, std::string_view version) {
  std::string safe(version);
  // Replacing characters outside this set, the slash among them, keeps the version from adding a
  // path component: "1.0/7 b" becomes "1.0_7_b".
  for (char& c : safe) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                         c == '-' || c == '_' || c == '+';
    if (!allowed) c = '_';
  }
  std::array<uint8_t, 4> suffix{};
  srp::random_bytes(suffix);
  return std::string(base_name) + "-" + safe + "-" + hex(suffix) + ".exe";
}

bool is_staged_program(const std::filesystem::path& program, const std::filesystem::path& temp) {
  const auto folder = program.parent_path();
  if (!folder.filename().string().starts_with(kStagingFolderPrefix)) return false;
  std::error_code ec;
  // Compares the folders themselves, not their spelling, so a temp path that goes through a link
  // still matches. An error counts as not staged.
  if (!std::filesystem::equivalent(folder.parent_path(), temp, ec) || ec) return false;
  struct stat st {};
  // lstat does not follow links, so a link in place of the folder is refused.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // No permission for group or others may be set: 0700 & 077 is 0 and passes, 0750 & 077 is 050
  // and fails.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::vector<std::string> update_launch_args(const std::vector<std::string>& current_args,
                                            const std::filesystem::path& running_exe, bool running_is_staged) {
  std::vector<std::string> rest;
  if (current_args.size() > 1) rest.assign(current_args.begin() + 1, current_args.end());
  std::string origin = running_exe.string();
  // A staged program that updates again passes on the origin it was given, not its own temporary
  // path. With arguments `--updated-from /opt/a --x`, the new ones are the same three and the pair
  // is not doubled.
  if (running_is_staged && rest.size() >= 2 && rest[0] == "--updated-from") {
    origin = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  std::vector<std::string> args{"--updated-from", origin};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Result<StagedUpdate> stage_update_file(const std::filesystem::path& temp, std::string_view base_name,
                                       std::string_view version, std::string_view bytes,
                                       std::string_view expected_sha256, const std::vector<std::string>& args) {
  std::string folder_template = (temp / kStagingFolderPrefix).string();
  // mkdtemp needs the six X's at the end, replaces them in place and creates the folder with mode
  // 0700, which is_staged_program later requires.
  folder_template += "XXXXXX";
  if (::mkdtemp(folder_template.data()) == nullptr) return fail(errno_error("mkdtemp", errno));
  const std::filesystem::path folder(folder_template);
  const std::filesystem::path file = folder / staged_file_name(base_name, version);

  auto fd = create_staged_file(file, bytes);
  Status checked = fd ? ok() : Status(fd.error());
  if (checked) {
    // Hashes what the file now holds rather than `bytes`, so a difference that arose while writing
    // is caught too. Hex case is ignored.
    const auto written = fd_sha256(fd->get());
    if (!written || !ascii_iequals(*written, expected_sha256)) {
      checked = fail("el archivo preparado no coincide con el SHA-256 del manifiesto");
    }
  }
  // A failed check is carried over as the launch result, so both kinds of failure reach the one
  // cleanup below.
  Result<int> pid = checked ? launch_fd(fd->get(), file, args) : Result<int>(checked.error());
  if (!pid) {
    // Nothing was started: leave no half-prepared program behind.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return pid.error();
  }
  // The folder stays after success because the child runs from it.
  return StagedUpdate{file, *pid};
}

Result<StagedUpdate> stage_and_launch_update(std::string_view base_name, std::string_view version,
                                             std::string_view bytes, std::string_view expected_sha256) {
  auto exe = self_exe_path();
  if (!exe) return call_error("read_symlink " + self_exe_link().string(), exe.error().message());
  const auto temp = temp_dir();
  const auto args = update_launch_args(self_command_line(), *exe, is_staged_program(*exe, temp));
  return stage_update_file(temp, base_name, version, bytes, expected_sha256, args);
}

}  // namespace tarvo
