#include "host/support/consent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.h"
#include "host/config/host_config.h"
#include "proto/token.h"

namespace tarvo {
namespace {

// Cuts one line off the front of `rest`: up to the first line feed, with a
// carriage return right before it removed too. Without a line feed the
// whole rest is the line (a final carriage return stays).
std::string_view take_line(std::string_view& rest) {
  const size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) {
    std::string_view line = rest;
    rest = {};
    return line;
  }
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// An optional '+', then decimal digits only; anything else (blanks, a sign
// '-', letters, overflow, an empty text) is 0.
uint64_t parse_unix_secs(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

std::string consent_file_text(uint64_t unix_secs) { return fmt::format("{}\n{}", kTermsVersion, unix_secs); }

std::optional<Consent> parse_consent(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  if (text.empty()) return std::nullopt;
  std::string_view rest = text;
  Consent c;
  c.legal_version = std::string(take_line(rest));
  // A text without any line feed has no second line at all.
  if (text.find('\n') != std::string::npos) c.accepted_unix = parse_unix_secs(take_line(rest));
  return c;
}

void write_consent() { write_data_file(kConsentFileName, consent_file_text(unix_now_secs())); }

std::optional<Consent> read_consent() {
  const auto dir = data_dir();
  if (!dir) return std::nullopt;
  const std::filesystem::path path = *dir / std::string(kConsentFileName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Unreadable (a folder in its place, an I/O error): no consent.
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_consent(bytes);
}

bool consent_is_current(const std::optional<Consent>& consent) {
  return consent && consent->legal_version == kTermsVersion;
}

bool consent_is_current() { return consent_is_current(read_consent()); }

}  // namespace tarvo
