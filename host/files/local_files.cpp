/*
 * Does the file-system work behind uploads, downloads and listings. Paths named by the viewer are
 * first checked as text and only then reach a system call. What gets opened is held in a UniqueFd,
 * so early error returns close it, and type checks for reading use fstat on the open descriptor,
 * so they describe the very object that was opened. Failures come back as Result or Status values,
 * or as an empty path or list.
 */
#include "host/files/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/env.h"
#include "base/utf8.h"
#include "host/files/file_names.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Gives up after this many taken names instead of trying for ever.
constexpr uint64_t kMaxNumberedNames = 10000;

// Compares whole components, so "/a/../b" matches and "/a..b" does not. The loop runs one step
// past the end to test the last component: in "/a/.." it is found at i = 5 with start = 3.
bool has_parent_component(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// This machine's absolute form: one leading slash (a drive letter names
// nothing here).
bool is_absolute_here(std::string_view path) { return !path.empty() && path[0] == '/'; }

// Whether something (a dangling link included) is at `p`. Any other failure
// (a name too long, a folder that cannot be searched) counts as nothing
// there: the create that follows meets the same failure and reports it,
// instead of every numbered name being tried in vain.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path downloads_dir() {
  auto home = env_var("USERPROFILE");
  if (!home) home = env_var("HOME");
  fs::path base = home ? fs::path(*home) : fs::path(".");
  return base / "Downloads" / "tarvo";
}

bool viewer_path_refused(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  // The size test comes first so that path[1] exists. Mixed pairs such as "/\" count too, while a
  // single leading slash passes.
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

fs::path named_upload_folder(std::string_view extra) {
  if (extra.empty() || viewer_path_refused(extra) || !is_absolute_here(extra) || has_parent_component(extra)) {
    return {};
  }
  struct stat st {};
  const std::string p(extra);
  // stat follows links, so a link to an existing folder is accepted.
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return fs::path(p);
}

// Tries `name` itself, then the numbered variants 1 to 10000, so it gives up after 10001
// candidates.
Result<CreatedFile> create_unique_file(const fs::path& folder, const std::string& name) {
  for (uint64_t n = 0; n <= kMaxNumberedNames; ++n) {
    const fs::path candidate = folder / (n == 0 ? name : numbered_file_name(name, n));
    if (exists_no_follow(candidate)) continue;
    // O_EXCL makes the kernel refuse a name that is already taken, so the lstat above only saves
    // pointless attempts. If the name appears in between, open fails with EEXIST and the next
    // number is tried; any other error ends the search.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return CreatedFile{UniqueFd(fd), candidate};
    if (errno != EEXIST) return errno_error("open", errno).context("no se pudo crear " + candidate.string());
  }
  return fail("no queda ningún nombre libre para " + name);
}

// write may take less than asked: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
// On an error, earlier rounds have already reached the file.
Status write_all(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

Result<FileForReading> open_file_for_pull(std::string_view path) {
  if (viewer_path_refused(path)) return fail("ruta no permitida");
  const std::string p(path);
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting, and O_NOCTTY keeps a terminal
  // from becoming the process's controlling one.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errno_error("open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error("fstat", errno);
  if (!S_ISREG(st.st_mode)) return fail("no es un archivo regular");
  return FileForReading{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// Allocates `max` bytes up front and shrinks at the end, so `max` sets the memory used even for a
// short file. A short read just continues the loop; only a read of 0 ends it early.
Result<Bytes> read_up_to(int fd, size_t max) {
  Bytes out(max);
  size_t got = 0;
  while (got < max) {
    const ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("read", errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::vector<DirEntry>> read_folder(std::string_view path) {
  if (viewer_path_refused(path)) return fail("ruta no permitida");
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return errno_error("open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error("fstat", errno);
  if (!S_ISDIR(st.st_mode)) return fail("no es una carpeta");
  // On failure fdopendir does not take the descriptor, so `fd` still closes it. On success
  // release() must follow, or both `fd` and the stream would close it.
  DIR* raw = ::fdopendir(fd.get());
  if (raw == nullptr) return errno_error("fdopendir", errno);
  fd.release();  // the stream owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
  std::vector<DirEntry> entries;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name(e->d_name);
    if (name.empty() || name[0] == '.') continue;  // . and .., and hidden items
    struct stat item {};
    // Looks the item up relative to the open folder, so renaming that folder meanwhile does no
    // harm. It needs the raw d_name: the text from utf8_lossy may differ from the name on disk.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &item, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(item.st_mode);
    const uint64_t size = S_ISREG(item.st_mode) ? static_cast<uint64_t>(item.st_size) : 0;
    entries.push_back(DirEntry{utf8_lossy(name), is_dir, size});
  }
  return entries;
}

std::vector<DirEntry> drive_entries() {
  struct stat st {};
  if (::stat("/", &st) != 0) return {};
  return {DirEntry{"/", true, 0}};
}

}  // namespace tarvo
