/*
 * Cuts URL text at fixed marks by plain searching, with no check of the characters in each piece.
 */
#include "core/url_pieces.h"

namespace tarvo {

std::optional<UrlPieces> cut_url(std::string_view url, std::string_view authority_ends) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlPieces p;
  p.scheme = url.substr(0, sep);
  const std::string_view after = url.substr(sep + 3);
  const size_t end = after.find_first_of(authority_ends);
  p.authority = after.substr(0, end);
  if (end != std::string_view::npos) p.rest = after.substr(end);
  return p;
}

HostPort split_host_port(std::string_view authority, size_t colon) {
  if (colon == std::string_view::npos) return HostPort{authority, std::nullopt};
  return HostPort{authority.substr(0, colon), authority.substr(colon + 1)};
}

std::string target_or_root(std::string_view rest) { return rest.empty() ? std::string("/") : std::string(rest); }

}  // namespace tarvo
