/*
 * Turns a signed token into the set of permissions for one session, or into a refusal text. Both
 * public overloads end in one internal function, which parses the key, verifies the token, then
 * compares session and device, and returns at the first failure. The order matters: the claims are
 * read only after verification has succeeded. No state is kept between calls.
 */
#include "core/capability_check.h"

#include "base/env.h"
#include "base/log.h"
#include "proto/token.h"

namespace tarvo {

namespace {

constexpr std::string_view kTarget = "tarvo_core::hostauth";

Result<Capabilities> refuse(std::string_view why) { return fail(std::string(why)); }

Result<Capabilities> check(std::optional<std::string_view> server_key, std::string_view token,
                           std::string_view session_id, std::optional<std::string_view> device_id,
                           std::optional<uint64_t> now) {
  // The switch counts only when no key is given; a key that fails to parse is refused even with
  // TARVO_NO_RBAC=1.
  if (!server_key) {
    if (env_switch("TARVO_NO_RBAC")) {
      log::warn(kTarget, "TARVO_NO_RBAC=1: sin clave del servidor, capacidades plenas (SOLO pruebas)");
      return Capabilities{std::nullopt, true, true, true, true, true};
    }
    return refuse(kCapsNoServerKey);
  }

  const auto key = parse_public_key(*server_key);
  if (!key) return refuse(kCapsBadServerKey);

  // Tests whether a time was given, not its value: a `now` of 0 is still passed on as the time.
  const auto claims = now ? verify_cap_token(token, *key, *now) : verify_cap_token(token, *key);
  if (!claims) return refuse(kCapsBadToken);
  // The session is compared first: a token for another session is reported
  // as such even when it names another device too.
  if (claims->session != session_id) return refuse(kCapsOtherSession);
  // Without a device ID this comparison is skipped, so the session match alone ties the token to
  // the request.
  if (device_id && claims->device != *device_id) return refuse(kCapsOtherDevice);

  const CapFlags& c = claims->caps;
  log::info(kTarget, "capacidades concedidas por el servidor",
            {{"operator", claims->operator_name},
             {"control", c.control},
             {"files", c.files},
             {"clipboard", c.clipboard},
             {"power", c.power},
             {"chat", c.chat}});
  // Filled by position: the five flags are all bool, so a swapped order would compile and grant
  // the wrong permission.
  return Capabilities{claims->operator_name, c.control, c.files, c.clipboard, c.power, c.chat};
}

}  // namespace

Result<Capabilities> check_capability_token(std::optional<std::string_view> server_key, std::string_view token,
                                            std::string_view session_id,
                                            std::optional<std::string_view> device_id) {
  return check(server_key, token, session_id, device_id, std::nullopt);
}

Result<Capabilities> check_capability_token(std::optional<std::string_view> server_key, std::string_view token,
                                            std::string_view session_id,
                                            std::optional<std::string_view> device_id, uint64_t now_unix_secs) {
  return check(server_key, token, session_id, device_id, now_unix_secs);
}

}  // namespace tarvo
