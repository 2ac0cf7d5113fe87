#pragma once
// The pieces of the URLs the host opens, cut without judging them: the
// scheme, the authority and its host and port text, and the request target.
// Each reader of URLs (the signalling server's, the update download's)
// applies its own rules to the pieces and reports in its own words. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct UrlPieces {
  std::string_view scheme;     // before the first "://"
  std::string_view authority;  // after it, up to the first of the reader's end characters
  std::string_view rest;       // from that character on (path, query...); empty when none
};

// `url` cut at its first "://" and at the first of `authority_ends` after
// it; none without a "://".
std::optional<UrlPieces> cut_url(std::string_view url, std::string_view authority_ends);

struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;  // the text after the colon, when there is one
};

// An authority split at the colon at `colon` (npos: no port).
HostPort split_host_port(std::string_view authority, size_t colon);

// The request target: the rest of the URL, "/" when nothing follows the authority.
std::string target_or_root(std::string_view rest);

// The port of a URL that names none: 443 with TLS, 80 without.
constexpr uint16_t default_port(bool tls) { return tls ? 443 : 80; }

}  // namespace tarvo
