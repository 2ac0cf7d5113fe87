/*
 * Reduces paths and offered names to single file names by working on the text alone; the file
 * system is never consulted. Sanitizing is a chain whose order matters: take the last component,
 * repair its UTF-8, replace refused characters, trim, then test for an empty or reserved result,
 * since trimming can produce either.
 */
#include "host/files/file_names.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace tarvo {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A drive prefix such as "C:" (only the letter and the colon).
bool is_drive_prefix(std::string_view s) {
  return s.size() == 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_refused_in_names(char32_t cp) {
  constexpr std::string_view kRefused = "<>:\"/\\|?*";
  // The range test comes first because the cast keeps only the low byte: U+013A would otherwise be
  // taken for ':' (0x3A).
  return cp < 0x80 && kRefused.find(static_cast<char>(cp)) != std::string_view::npos;
}

std::string replace_unsafe_characters(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const size_t start = i;
    // Moves `i` past the whole character, so a refused one of several bytes becomes a single
    // underscore.
    const char32_t cp = utf8_next(name, i);
    if (is_control(cp) || is_refused_in_names(cp)) {
      out += '_';
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  return out;
}

// The result is a view into `s`, whose storage must outlive it. Inner dots stay: " .a.b. " gives
// "a.b".
std::string_view trim_dots_and_spaces(std::string_view s) {
  const auto edge = [](char c) { return c == '.' || c == ' '; };
  while (!s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

bool is_reserved_device_name(std::string_view name) {
  // "nul.tar.gz" is tested as "NUL".
  std::string base(name.substr(0, name.find('.')));
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto r : kPlain) {
    if (base == r) return true;
  }
  // The exact length lets "COM10" and "COM" through, while "com1" is caught.
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
         base[3] <= '9';
}

}  // namespace

std::string last_path_component(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  size_t start = path.size();
  while (start > 0 && !is_separator(path[start - 1])) --start;
  std::string_view last = path.substr(start);
  // A drive prefix belongs to the first component only: "C:informe.pdf" is
  // informe.pdf on drive C, and "C:" alone names no file.
  if (start == 0 && last.size() >= 2 && is_drive_prefix(last.substr(0, 2))) last.remove_prefix(2);
  if (last.empty() || last == "." || last == "..") return {};
  return std::string(last);
}

std::string file_name_or_default(std::string_view path) {
  std::string last = last_path_component(path);
  if (last.empty()) return std::string(kDefaultFileName);
  // Repairs the encoding only; characters such as '?' stay, unlike in sanitize_file_name.
  return utf8_lossy(last);
}

std::string sanitize_file_name(std::string_view offered) {
  const std::string last = utf8_lossy(last_path_component(offered));
  const std::string replaced = replace_unsafe_characters(last);
  std::string name(trim_dots_and_spaces(replaced));
  if (name.empty()) return std::string(kDefaultFileName);
  // Has to follow the trim: " con.txt" becomes reserved only once its space is gone, and ends as
  // "_con.txt".
  if (is_reserved_device_name(name)) name.insert(name.begin(), '_');
  return name;
}

std::string numbered_file_name(std::string_view name, uint64_t n) {
  // Only the last extension is split off: "a.tar.gz" with 2 gives "a.tar (2).gz".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

}  // namespace tarvo
