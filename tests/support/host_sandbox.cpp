/*
 * Prepares the folders, the environment and the host.json that a host under test starts from.
 * enter_host_sandbox has to run first, since the file is written under the PROGRAMDATA it sets.
 * Passing the same HostSandbox to both keeps the server and key equal in the environment and the
 * file.
 */
#include "tests/support/host_sandbox.h"

#include "host/config/access_codes.h"
#include "host/config/host_config.h"

namespace tarvo::test {

Status enter_host_sandbox(const std::filesystem::path& root, ScopedEnv& env, const HostSandbox& sandbox) {
  for (const char* sub : {"programdata", "appdata", "home", "tmp", "windows"}) {
    std::error_code ec;
    // A folder that already exists is no error, so a root can be entered again. The environment is
    // changed only once all the folders exist.
    std::filesystem::create_directories(root / sub, ec);
    if (ec) return fail("no se pudo crear " + (root / sub).string() + ": " + ec.message());
  }
  env.set("PROGRAMDATA", (root / "programdata").string())
      .set("APPDATA", (root / "appdata").string())
      .set("USERPROFILE", (root / "home").string())
      .set("HOME", (root / "home").string())
      .set("TEMP", (root / "tmp").string())
      .set("SystemRoot", (root / "windows").string())
      .set("COMPUTERNAME", sandbox.computer_name)
      .set("TARVO_SERVER", sandbox.server_url)
      .set("TARVO_SERVER_PUBKEY", sandbox.server_pubkey)
      // A host under test never touches the machine's own services.
      .set("TARVO_SERVICE_MANAGER", "simulado")
      .unset("TARVO_NO_RBAC")
      .unset("TARVO_ALLOW_INSECURE_WS")
      .unset("TARVO_CODEC")
      .unset("TARVO_FOLLOW_DESKTOP")
      .unset("TARVO_LOG");
  return ok();
}

// The file gets the salt and the verifier but not the password, which the caller must keep to
// authenticate later.
Result<Bytes> write_host_json(const HostSandbox& sandbox, const std::string& device, const std::string& password) {
  HostConfig c;
  c.server_url = sandbox.server_url;
  c.device_id = device;
  const SrpVerifier v = make_srp_verifier(password);
  c.srp_salt = v.salt;
  c.srp_verifier = v.verifier;
  c.server_pubkey = sandbox.server_pubkey;
  if (auto s = save_host_config(c); !s) return fail(s.error());
  return v.salt;
}

}  // namespace tarvo::test
