#pragma once
// Folders that hold what a privileged process reads (host.json, the logs, the
// Ctrl+Alt+Del event): whoever can write into such a folder, or swap it for
// a link to a folder of their own, can feed that process whatever they like.
//
// On Windows the folder's access list does this job (icacls.exe grants the
// system account, the administrators and the installing user, nothing
// else). Here it is the folder's owner and mode.
#include <filesystem>

#include "base/error.h"

namespace tarvo {

enum class FolderState {
  Created,   // it did not exist: made with its missing parents, owner-only (0700)
  Trusted,   // it existed and passed as it was
  Repaired,  // it existed, was ours, and had bits of `closed` that are now cleared
};

// Makes sure `folder` may be trusted: a real folder (not a symbolic link),
// owned by the user this process runs as, and without any of the permission
// bits in `closed` (022: nobody else may write into it; 077: nobody else may
// even enter it). A missing folder is created; one of ours with bits it must
// not have is repaired; a link, something that is not a folder, or a folder
// of another user is refused with an error that says why.
Result<FolderState> ensure_private_folder(const std::filesystem::path& folder, unsigned closed = 022);

}  // namespace tarvo
