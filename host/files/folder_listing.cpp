/*
 * Builds the sorted entries of a folder listing and trims them to a message size. build_listing
 * reads the folder and sorts by the keys that listing_key makes; fit_listing then cuts from the
 * back, so the order decides which entries survive.
 */
#include "host/files/folder_listing.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"
#include "host/files/local_files.h"

namespace tarvo {
namespace {

// The C.UTF-8 locale carries the Unicode case tables, whatever locale the
// process runs under.
locale_t unicode_locale() {
  // Created on the first call and kept for the life of the process. It is null when the system
  // lacks the locale; listing_key then leaves non-ASCII letters as they are.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

constexpr size_t kListingFixedBytes = 20;  // index, path count, entry count
constexpr size_t kEntryFixedBytes = 17;    // name count, is_dir, size

}  // namespace

std::string listing_key(std::string_view name) {
  const std::string text = utf8_lossy(name);
  std::string out;
  out.reserve(text.size());
  const locale_t loc = unicode_locale();
  // There is no increment here: utf8_next moves `i` past the code point it returns.
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = utf8_next(text, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else if (cp == 0x130) {
      // The one letter whose full lower-case form is two code points.
      out += "i\xCC\x87";
    } else {
      const auto lower = loc != static_cast<locale_t>(nullptr) ? ::towlower_l(static_cast<wint_t>(cp), loc)
                                                               : static_cast<wint_t>(cp);
      utf8_append(out, static_cast<char32_t>(lower));
    }
  }
  return out;
}

// build_listing repeats this rule on precomputed keys, so a change to one must be made in the
// other.
bool listing_order(const DirEntry& a, const DirEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return listing_key(a.name) < listing_key(b.name);
}

std::vector<DirEntry> build_listing(std::string_view path) {
  if (path.empty()) return drive_entries();
  auto entries = read_folder(path);
  // An unreadable folder gives the same result as an empty one.
  if (!entries) return {};
  // Each key once, not once per comparison.
  std::vector<std::pair<std::string, DirEntry>> keyed;
  keyed.reserve(entries->size());
  for (auto& e : *entries) keyed.emplace_back(listing_key(e.name), std::move(e));
  // Names whose keys are equal, such as "A" and "a", keep the order in which the folder was read.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  std::vector<DirEntry> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

size_t fit_listing(FileMsg::Listing& listing, size_t max_bytes) {
  size_t used = kListingFixedBytes + listing.path.size();
  size_t kept = 0;
  for (; kept < listing.entries.size(); ++kept) {
    const size_t entry = kEntryFixedBytes + listing.entries[kept].name.size();
    // Testing `used` first keeps the subtraction from wrapping when the path alone is over the
    // limit. With max_bytes 100 and a 10-byte path, `used` starts at 30; entries with 20-byte
    // names cost 37, so the first brings it to 67 and the second no longer fits in the remaining
    // 33. The loop stops there even if a later, shorter entry would fit.
    if (used > max_bytes || entry > max_bytes - used) break;
    used += entry;
  }
  const size_t left_out = listing.entries.size() - kept;
  listing.entries.resize(kept);
  return left_out;
}

}  // namespace tarvo
