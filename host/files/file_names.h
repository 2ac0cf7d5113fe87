#pragma once
// Names of the files that cross the `files` channel: the last component of
// a path written with either separator, the clean-up of a name offered by
// the viewer before the host creates a file under it, and the numbered
// variants that keep an existing file from being overwritten.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

// What a file gets called when its path or offered name yields nothing.
inline constexpr std::string_view kDefaultFileName = "archivo";

// The last normal component of `path`, where `\` and `/` both separate
// components and trailing separators are ignored; empty when there is none
// (an empty path, a bare root or drive, "." or "..").
std::string last_path_component(std::string_view path);

// The last component of the path as text (invalid UTF-8 replaced), or
// "archivo" when the path has none. The detail of the file audit events.
std::string file_name_or_default(std::string_view path);

// The name a received file is created under: the last component of the
// offered name, with control characters and the characters Windows refuses
// in names replaced by `_`, dots and spaces trimmed from both ends,
// "archivo" when nothing is left, and `_` put in front of a reserved device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, before the first dot, in any
// case). The result never holds a separator.
std::string sanitize_file_name(std::string_view offered);

// The n-th (n >= 1) alternative to `name`: "stem (n).ext", split at the last
// dot, or "name (n)" when there is no dot.
std::string numbered_file_name(std::string_view name, uint64_t n);

}  // namespace tarvo
