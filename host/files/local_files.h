#pragma once
// The host's side of file transfer on this machine's file system: where
// received files land, which folders and files the viewer may name, and
// opening them so that nothing the viewer names can block the host or make
// it overwrite a file.
//
// Paths from the viewer are refused before any system call when they begin
// with two separators (a network share: opening one would make the host
// authenticate to a machine the viewer picks) or hold a NUL (the system
// would see a shorter path than the one checked).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "proto/file_msg.h"

namespace tarvo {

// Downloads/tarvo under the home folder: USERPROFILE when set (and valid
// UTF-8), else HOME, else the working folder. Not created here.
std::filesystem::path downloads_dir();

// The path begins with two separators of either kind, or holds a NUL.
bool viewer_path_refused(std::string_view path);

// The folder an upload names in its offer, when it may be used: not empty,
// not refused, absolute on this machine, no ".." component, an existing
// folder. Empty when the downloads folder is to be used instead.
std::filesystem::path named_upload_folder(std::string_view extra);

// A file created new and empty for writing under `name` in `folder`, or
// under the first numbered variant of it that is free: an existing file
// is never opened, whatever appears between the check and the creation.
struct CreatedFile {
  UniqueFd fd;
  std::filesystem::path path;
};
Result<CreatedFile> create_unique_file(const std::filesystem::path& folder, const std::string& name);

// Writes all of `data` (an interrupted write is repeated).
Status write_all(int fd, ByteView data);

// The regular file at a path from the viewer, opened for reading without
// waiting (a FIFO or a device is refused through the open descriptor, never
// read), with its size.
struct FileForReading {
  UniqueFd fd;
  uint64_t size = 0;
};
Result<FileForReading> open_file_for_pull(std::string_view path);

// Reads up to `max` bytes; fewer only at the end of the file.
Result<Bytes> read_up_to(int fd, size_t max);

// The items of the folder at a path from the viewer, unsorted: hidden
// items (a leading dot here) left out, is_dir only for a real folder (a
// link to one is not), a file's size (0 for the rest), names with invalid
// UTF-8 replaced. An error when the path is refused or is not a folder
// that can be read; items that cannot be read are skipped.
Result<std::vector<DirEntry>> read_folder(std::string_view path);

// The roots of this machine's drives, as folder entries named by their
// root: here the one root folder.
std::vector<DirEntry> drive_entries();

}  // namespace tarvo
