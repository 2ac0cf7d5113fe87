/*
 * Makes sure a folder exists, is a real directory of the effective user, and has none of the
 * permission bits the caller wants closed. A missing folder is created first and then goes through
 * the same checks as an existing one. Wrong permissions are repaired, while a wrong type or owner
 * is an error.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

namespace tarvo {
namespace {

Error untrusted(const std::filesystem::path& folder, std::string why) {
  return Error(fmt::format("no se confía en la carpeta {}: {}", folder.string(), why));
}

Status create_owner_only(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error code is dropped on purpose: if a parent could not be made, the mkdir below fails and
  // reports it.
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  // Owner-only from the start, so there is no moment in which others may
  // write into it; chmod because the umask may have taken bits away.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error(fmt::format("no se pudo crear la carpeta {}", folder.string()))
                    .caused_by(errno_error("mkdir", errno).message()));
  }
  return ok();
}

}  // namespace

Result<FolderState> ensure_private_folder(const std::filesystem::path& folder, unsigned closed) {
  struct stat st {};
  bool created = false;
  // lstat, not stat, so that a symbolic link shows up as a link and is refused below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(untrusted(folder, errno_error("lstat", errno).message()));
    if (auto made = create_owner_only(folder); !made) return fail(made.error());
    if (::lstat(folder.c_str(), &st) != 0) return fail(untrusted(folder, errno_error("lstat", errno).message()));
    created = true;
  }
  if (S_ISLNK(st.st_mode)) return fail(untrusted(folder, "es un enlace simbólico, no una carpeta propia"));
  if (!S_ISDIR(st.st_mode)) return fail(untrusted(folder, "no es una carpeta"));
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return fail(untrusted(folder, fmt::format("pertenece a otro usuario (uid {}); debe ser del usuario que "
                                              "ejecuta el host (uid {})",
                                              st.st_uid, me)));
  }
  // The bits that are set but should be closed: mode 0755 with `closed` 077 gives 0055, and the
  // chmod below leaves 0700. Bits outside `closed` stay as they are, setgid and sticky included.
  const mode_t wrong = st.st_mode & closed & 0777;
  if (wrong == 0) return created ? FolderState::Created : FolderState::Trusted;
  if (::chmod(folder.c_str(), st.st_mode & 07777 & ~wrong) != 0) {
    return fail(Error(fmt::format("no se pudo restringir la carpeta {}", folder.string()))
                    .caused_by(errno_error("chmod", errno).message()));
  }
  return created ? FolderState::Created : FolderState::Repaired;
}

}  // namespace tarvo
