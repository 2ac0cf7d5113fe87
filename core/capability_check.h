#pragma once
// The capability check that runs before the host answers an incoming session:
// the signalling server's signed token says which operator may do what, for
// which session on which device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo {

// What a session may do; gates its data channels and actions.
struct Capabilities {
  // The operator named by the token; none when the session was admitted
  // without a server key (TARVO_NO_RBAC=1).
  std::optional<std::string> operator_name;
  bool control = false;    // the viewer's keyboard and mouse input is applied
  bool files = false;      // file transfer, both directions
  bool clipboard = false;  // clipboard sync
  bool power = false;      // restart, shut down, log off
  bool chat = false;
  bool operator==(const Capabilities&) const = default;
};

// Refusal texts (sent to the server as the reason of a rejecting decision).
inline constexpr std::string_view kCapsBadServerKey =
    "la clave pública del servidor configurada en este equipo es inválida";
inline constexpr std::string_view kCapsBadToken = "token de autorización inválido o vencido";
inline constexpr std::string_view kCapsOtherSession = "token de autorización de otra sesión";
inline constexpr std::string_view kCapsOtherDevice = "token de autorización de otro equipo";
inline constexpr std::string_view kCapsNoServerKey =
    "este equipo no tiene configurada la clave pública del servidor (TARVO_SERVER_PUBKEY)";

// Checks `token` against the server key (base64url text, parsed anew on each
// call), the request's session ID and this host's device ID (none until the
// host has registered once). A refusal is an expected outcome, not a fault:
// the error's message is the refusal text, with no causes, and nothing is
// logged for it here. A grant is logged ("capacidades concedidas por el
// servidor"). Without a key, only TARVO_NO_RBAC=1 admits the session, with
// every permission and no operator.
Result<Capabilities> check_capability_token(std::optional<std::string_view> server_key, std::string_view token,
                                            std::string_view session_id,
                                            std::optional<std::string_view> device_id);
// The same with the token's expiry judged against `now_unix_secs`.
Result<Capabilities> check_capability_token(std::optional<std::string_view> server_key, std::string_view token,
                                            std::string_view session_id,
                                            std::optional<std::string_view> device_id, uint64_t now_unix_secs);

}  // namespace tarvo
