/*
 * Replaces an older executable on disk with the running program, once the target has passed its
 * checks. Both apply functions end in apply_checked, which runs check_update_origin, resolves
 * links in the target path and hands the result to the retry loop around copy_file_over. They
 * return nothing: a refusal or failure ends in a log line and the program carries on from where it
 * is.
 */
#include "host/support/update_origin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"
#include "base/unique_fd.h"
#include "host/config/logging.h"
#include "host/support/update_staging.h"
#include "platform/process.h"

namespace tarvo {
namespace {

constexpr const char* kVersion = "1.0.7";
// When every attempt fails, the pauses add up to 40 x 250 ms = 10 seconds on the calling thread.
constexpr int kAttempts = 40;
constexpr std::chrono::milliseconds kPause{250};

// Copies from the current offset of `from` until read returns 0. Calls interrupted by a signal are
// repeated; any other error gives false and leaves `to` partly written, for the caller to discard.
bool copy_contents(int from, int to) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const char* p = buf;
    // One write may take less than it was given: with n = 65536 and w = 40000, the next round
    // writes the remaining 25536 bytes.
    while (n > 0) {
      ssize_t w = ::write(to, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= w;
    }
  }
}

}  // namespace

void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool copy_file_over(const std::filesystem::path& source, const std::filesystem::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  struct stat src_st {};
  // The target's mode wins over the source's, and 0755 stays only if neither can be read. The mask
  // drops the file type: 0100755 becomes 0755.
  mode_t mode = 0755;
  if (::fstat(in.get(), &src_st) == 0) mode = src_st.st_mode & 07777;
  struct stat dst_st {};
  if (::stat(target.c_str(), &dst_st) == 0) mode = dst_st.st_mode & 07777;

  // The temporary file must share the target's folder because rename cannot cross file systems. A
  // bare file name has no parent, hence the current directory.
  std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + target.filename().string() + ".nuevo-XXXXXX")).string();
  // mkostemp puts the name it chose into `tmpl`, which rename and unlink then use.
  UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!out.valid()) return false;
  // mkostemp creates the file as 0600, so the mode is set explicitly. Syncing before the rename
  // keeps the target's name from pointing at data that never reached the disk.
  bool ok = copy_contents(in.get(), out.get()) && ::fchmod(out.get(), mode) == 0 && ::fsync(out.get()) == 0;
  // close_now stands first so that it runs even after a failed copy; an error on closing also
  // prevents the rename.
  ok = (out.close_now() == 0) && ok;
  in.reset();
  if (ok && ::rename(tmpl.c_str(), target.c_str()) == 0) return true;
  ::unlink(tmpl.c_str());
  return false;
}

bool replace_file_with_retries(const std::filesystem::path& source, const std::filesystem::path& origin,
                               const PauseFn& pause) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (copy_file_over(source, origin)) return true;
    pause(kPause);
  }
  return false;
}

bool replace_original_exe(const std::filesystem::path& origin, const PauseFn& pause) {
  // Only whether the path can be read matters here; its value is not used.
  if (!self_exe_path()) return false;
  // Read through the link itself: it still names the running file even when
  // that path has been replaced or removed meanwhile.
  return replace_file_with_retries(self_exe_link(), origin, pause);
}

Status check_update_origin(const std::filesystem::path& self, const std::filesystem::path& origin,
                           const std::filesystem::path& temp) {
  if (!is_staged_program(self, temp)) return fail("este programa no es una actualización preparada");
  struct stat target {};
  // stat follows links, so a link to a regular file passes; apply_checked resolves it later.
  if (::stat(origin.c_str(), &target) != 0) return fail(errno_error("stat", errno));
  if (!S_ISREG(target.st_mode)) return fail("el destino no es un archivo normal");
  struct stat running {};
  // Device and inode together identify a file, so another path or hard link to the running program
  // is also refused.
  if (::stat(self.c_str(), &running) == 0 && running.st_dev == target.st_dev && running.st_ino == target.st_ino) {
    return fail("el destino es el programa en ejecución");
  }
  return ok();
}

namespace {

// `self` is the path that is judged, `source` the one that is read; they differ when the bytes
// come through the link to the running file.
void apply_checked(const std::filesystem::path& self, const std::filesystem::path& source, const std::string& origin,
                   const PauseFn& pause) {
  if (auto st = check_update_origin(self, origin, temp_dir()); !st) {
    log::warn("tarvo_host::soporte", "origen de actualización rechazado",
              {{"destino", origin}, {"error", st.error().display()}});
    return;
  }
  // A link in place of the original is replaced through: the program it
  // names is the one to update.
  std::error_code ec;
  const auto target = std::filesystem::canonical(origin, ec);
  if (!ec && replace_file_with_retries(source, target, pause)) {
    append_support_log("actualizado " + origin + " -> v" + kVersion);
    log::info("tarvo_host::soporte", "actualización aplicada", {{"destino", origin}});
  } else {
    log::warn("tarvo_host::soporte",
              "no se pudo reemplazar el exe original (sigue corriendo la versión nueva desde %TEMP%)",
              {{"destino", origin}});
  }
}

}  // namespace

void apply_update_origin_from(const std::filesystem::path& self, const std::string& origin, const PauseFn& pause) {
  apply_checked(self, self, origin, pause);
}

void apply_update_origin(const std::string& origin, const PauseFn& pause) {
  auto self = self_exe_path();
  if (!self) {
    log::warn("tarvo_host::soporte",
              "no se pudo reemplazar el exe original (sigue corriendo la versión nueva desde %TEMP%)",
              {{"destino", origin}});
    return;
  }
  // Read through the link: it names the running file even when its path has
  // been replaced meanwhile.
  apply_checked(*self, self_exe_link(), origin, pause);
}

}  // namespace tarvo
