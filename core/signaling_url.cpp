#include "core/signaling_url.h"

#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

#include <charconv>

#include "base/env.h"

namespace tarvo {
namespace {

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

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return url_error(url, "el esquema tiene que ser ws:// o wss://");
  }
  for (char c : url) {
    if (bad_url_char(c)) return url_error(url, "carácter no permitido en la URL");
  }
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (end == std::string_view::npos) {
    out.target = "/";
  } else if (rest[end] == '?') {
    out.target = "/" + std::string(rest.substr(end));
  } else {
    out.target = std::string(rest.substr(end));
  }
  // User information is never sent; the host is what follows the last "@".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return url_error(url, "falta el ']' del host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return url_error(url, "texto inesperado después del host");
      has_port = true;
      port = after.substr(1);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return url_error(url, "dirección IPv6 inválida");
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':', colon + 1) != std::string_view::npos) {
        return url_error(url, "una dirección IPv6 va entre corchetes");
      }
      has_port = true;
      port = authority.substr(colon + 1);
      host = authority.substr(0, colon);
    } else {
      host = authority;
    }
    for (char c : host) {
      if (!reg_name_char(c)) return url_error(url, "carácter no permitido en el host");
    }
  }
  if (host.empty()) return url_error(url, "falta el host");
  out.host = std::string(host);

  out.port = out.secure ? 443 : 80;
  if (has_port && !port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return url_error(url, "puerto inválido");
    }
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

bool server_url_allowed(std::string_view url) {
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
