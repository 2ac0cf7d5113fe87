/*
 * Picks at most one update announcement from a list of signed tokens. Tokens that verify become
 * claims, the claims are filtered by product, version, URL, size and hash length, and the
 * survivors are compared pairwise by version. Versions are ordered as lists of numbers, but the
 * running version is recognised by exact text. Nothing is kept between calls.
 */
#include "core/update/update_selection.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"

namespace tarvo {
namespace {

uint64_t part_value(std::string_view part) {
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. For 18446744073709551616 the
    // last digit is 6, the bound is 1844674407370955160 and value ends in 161, so the part becomes
    // 0.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;  // too large counts as 0
    value = value * 10 + digit;
  }
  return value;
}

// The result has at least one part, as an empty text gives a single 0. "v1.2-rc.3" gives 1, 2, 3.
std::vector<uint64_t> version_parts(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<uint64_t> parts;
  for (;;) {
    const size_t dot = text.find('.');
    parts.push_back(part_value(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool acceptable(const UpdateClaims& c, std::string_view product, std::string_view current_version,
                const std::optional<std::string>& own_sha256) {
  return c.product == product && update_is_applicable(current_version, own_sha256, c) &&
         c.url.starts_with("https://") && c.size >= 1 && c.size <= kMaxUpdateSize && c.sha256.size() == 64;
}

}  // namespace

bool version_is_newer(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a);
  const auto pb = version_parts(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < pa.size() ? pa[i] : 0;
    const uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool update_is_applicable(std::string_view current_version, const std::optional<std::string>& own_sha256,
                          const UpdateClaims& claims) {
  if (version_is_newer(claims.version, current_version)) return true;
  // This is text equality, unlike the numeric test above: with "1.2" running, "1.2.0" is neither
  // newer nor the same, so it does not apply.
  return claims.version == current_version && own_sha256 && !ascii_iequals(claims.sha256, *own_sha256);
}

std::optional<UpdateClaims> select_update_token(const std::vector<std::string>& tokens, std::string_view product,
                                                std::string_view current_version, std::string_view key_text,
                                                const std::optional<std::string>& own_sha256, uint64_t now) {
  const auto key = parse_public_key(key_text);
  if (!key) return std::nullopt;

  std::vector<UpdateClaims> verified;
  for (const auto& token : tokens) {
    if (auto claims = verify_update_token(token, *key, now)) verified.push_back(std::move(*claims));
  }
  // The latest announcement of the running version speaks for that version.
  std::optional<uint64_t> newest_same_issue;
  for (const auto& c : verified) {
    if (c.product == product && c.version == current_version) {
      newest_same_issue = std::max(newest_same_issue.value_or(0), c.issued);
    }
  }

  std::optional<UpdateClaims> choice;
  for (auto& c : verified) {
    if (!acceptable(c, product, current_version, own_sha256)) continue;
    // newest_same_issue was taken before the acceptable() filter, so an inapplicable announcement
    // still silences older ones. If issue 200 carries the running hash and issue 100 another, 200
    // fails above, 100 fails here, and nothing is chosen.
    if (c.version == current_version && c.issued != newest_same_issue) continue;
    if (choice && version_is_newer(choice->version, c.version)) continue;
    choice = std::move(c);
  }
  return choice;
}

std::optional<UpdateClaims> select_update_token(const std::vector<std::string>& tokens, std::string_view product,
                                                std::string_view current_version, std::string_view key_text,
                                                const std::optional<std::string>& own_sha256) {
  return select_update_token(tokens, product, current_version, key_text, own_sha256, unix_now_secs());
}

}  // namespace tarvo
