#include "core/signaling_url.h"

#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/env.h"
#include "core/url_pieces.h"

namespace tarvo {
namespace {

// The cast keeps bytes from 0x80 up from turning negative where char is signed, which would make
// them match the `<= 0x20` test. Some URL readers take a backslash for "/", and would end the host
// at a different place.
bool bad_url_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || c == '\\' || c == '#';
}

bool reg_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

Error url_error(std::string_view url, std::string cause) {
  return Error(fmt::format("URL del servidor de señalización inválida: '{}'", url)).caused_by(std::move(cause));
}

// "wss" (TLS) or "ws", in that letter case; no other scheme.
Result<bool> ws_scheme_is_secure(std::string_view url, const std::optional<UrlPieces>& pieces) {
  // A URL that could not be cut falls through to the error, so success here also proves that
  // `pieces` holds a value; parse_ws_url dereferences it on that ground.
  if (pieces && pieces->scheme == "wss") return true;
  if (pieces && pieces->scheme == "ws") return false;
  return url_error(url, "el esquema tiene que ser ws:// o wss://");
}

Status check_url_chars(std::string_view url) {
  for (char c : url) {
    if (bad_url_char(c)) return url_error(url, "carácter no permitido en la URL");
  }
  return ok();
}

// A query right after the authority still needs the path "/" before it.
std::string ws_target(std::string_view rest) {
  if (rest.starts_with('?')) return "/" + std::string(rest);
  return target_or_root(rest);
}

// User information is never sent; the host is what follows the last "@".
std::string_view without_user_info(std::string_view authority) {
  const size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// "[IPv6]" or "[IPv6]:port"; the host is given without its brackets.
Result<HostPort> bracketed_host(std::string_view url, std::string_view authority) {
  // For "[::1]:8080", `close` is 4 and `after` is 5, where the port's colon must stand; the host
  // is the 3 characters from index 1, "::1".
  const size_t close = authority.find(']');
  if (close == std::string_view::npos) return url_error(url, "falta el ']' del host");
  const size_t after = close + 1;
  const bool has_more = after < authority.size();
  if (has_more && authority[after] != ':') return url_error(url, "texto inesperado después del host");
  HostPort out = split_host_port(authority, has_more ? after : std::string_view::npos);
  out.host = authority.substr(1, close - 1);
  boost::system::error_code ec;
  // Only the validity is used. The host keeps its spelling, so "[0:0:0:0:0:0:0:1]" parses but does
  // not equal "::1" in server_url_allowed.
  boost::asio::ip::make_address_v6(std::string(out.host), ec);
  if (ec) return url_error(url, "dirección IPv6 inválida");
  return out;
}

// "name" or "name:port", the name of letters, digits, '-', '.' and '_'.
Result<HostPort> named_host(std::string_view url, std::string_view authority) {
  // A second colon means an IPv6 address without brackets, where host and port cannot be told
  // apart.
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
    return url_error(url, "una dirección IPv6 va entre corchetes");
  }
  const HostPort out = split_host_port(authority, colon);
  for (char c : out.host) {
    if (!reg_name_char(c)) return url_error(url, "carácter no permitido en el host");
  }
  return out;
}

// 1-65535; the scheme's default when the URL names none or leaves it empty.
Result<uint16_t> ws_port(std::string_view url, const std::optional<std::string_view>& text, bool secure) {
  if (!text || text->empty()) return default_port(secure);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Stopping before the end refuses "80x"; the range test refuses 0 and 65536 before the narrowing
  // cast.
  if (ec != std::errc() || p != text->data() + text->size() || value == 0 || value > 65535) {
    return url_error(url, "puerto inválido");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  const auto pieces = cut_url(url, "/?");
  auto secure = ws_scheme_is_secure(url, pieces);
  if (!secure) return secure.error();
  if (auto chars = check_url_chars(url); !chars) return chars.error();
  const std::string_view authority = without_user_info(pieces->authority);
  auto host_port = authority.starts_with('[') ? bracketed_host(url, authority) : named_host(url, authority);
  if (!host_port) return host_port.error();
  if (host_port->host.empty()) return url_error(url, "falta el host");
  auto port = ws_port(url, host_port->port, *secure);
  if (!port) return port.error();
  return WsUrl{*secure, std::string(host_port->host), *port, ws_target(pieces->rest)};
}

bool server_url_allowed(std::string_view url) {
  // Decided on the prefix alone: true here does not mean that parse_ws_url accepts the URL.
  if (url.starts_with("wss://")) return true;
  if (!url.starts_with("ws://")) return false;
  if (env_switch("TARVO_ALLOW_INSECURE_WS")) return true;
  auto parsed = parse_ws_url(url);
  if (!parsed) return false;
  return parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "::1";
}

Error insecure_url_error(std::string_view url) {
  return Error(fmt::format(
      "el servidor tiene que ser wss:// (cifrado); '{}' no lo es. Para pruebas en LAN definí TARVO_ALLOW_INSECURE_WS=1",
      url));
}

}  // namespace tarvo
