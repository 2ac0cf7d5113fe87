/*
 * Reads, replaces and appends to small files through descriptors opened with O_NOFOLLOW, so a link
 * as the last path component is refused. Reading checks the owner on the open descriptor before
 * taking any content. Replacing prepares a complete temporary file and renames it as the last
 * step, so a failure before that leaves the old file untouched.
 */
#include "platform/owned_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/unique_fd.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write", errno));
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

Result<std::optional<std::string>> read_owned_file(const fs::path& path, bool any_owner) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!f.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail(fmt::format("no se confía en {}: es un enlace simbólico", path.string()));
    return fail(errno_error("open", errno));
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the owner checked is that of the very file read below.
  if (::fstat(f.get(), &st) != 0) return fail(errno_error("fstat", errno));
  if (!any_owner && st.st_uid != ::geteuid()) {
    return fail(fmt::format("no se confía en {}: pertenece a otro usuario (uid {})", path.string(), st.st_uid));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Status write_private_file_atomically(const fs::path& path, std::string_view text) {
  uint64_t r = 0;
  (void)::getrandom(&r, sizeof r, 0);
  // Same folder as the target, because rename cannot cross file systems.
  const fs::path tmp = path.parent_path() / fmt::format(".{}.tmp-{:016x}", path.filename().string(), r);
  UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return fail(errno_error("open", errno));
  auto abandon = [&](Status s) {
    ::unlink(tmp.c_str());
    return s;
  };
  // The umask may have taken bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(f.get(), 0600) != 0) return abandon(fail(errno_error("fchmod", errno)));
  if (auto w = write_all(f.get(), text); !w) return abandon(w);
  // The data has to reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(f.get()) != 0) return abandon(fail(errno_error("fsync", errno)));
  if (f.close_now() != 0) return abandon(fail(errno_error("close", errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(fail(errno_error("rename", errno)));
  return ok();
}

Status append_private_file(const fs::path& path, std::string_view text) {
  // The mode applies only when the file is created; an existing one keeps its own.
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return fail(errno_error("open", errno));
  return write_all(f.get(), text);
}

}  // namespace tarvo
