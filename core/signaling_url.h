#pragma once
// The signalling server's URL: how it is read, and which URLs the host may
// connect to at all. Pure, apart from reading one environment switch.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo {

// The parts of a ws:// or wss:// URL that a connection really uses.
struct WsUrl {
  bool secure = false;
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  bool operator==(const WsUrl&) const = default;
};

// Parses a WebSocket URL the way the connection will use it: the authority
// ends at the first "/" or "?", user information (up to the last "@") is
// dropped, an IPv6 host is in brackets, the port is 1-65535 (default 443 for
// wss, 80 for ws). A fragment, a backslash, white space or a control
// character anywhere is an error, and so is an empty or malformed host.
Result<WsUrl> parse_ws_url(std::string_view url);

// Whether the host may connect to `url`: always for "wss://"; for "ws://"
// when the host the connection would use is exactly "localhost",
// "127.0.0.1" or "::1", or when TARVO_ALLOW_INSECURE_WS is exactly "1";
// never for any other beginning (case-sensitive). Reads the switch afresh.
bool server_url_allowed(std::string_view url);

// The error of a refused URL.
Error insecure_url_error(std::string_view url);

}  // namespace tarvo
