#pragma once
// The surroundings of a host under test in a scratch folder: its
// program-data, per-user and temporary folders, the signalling server it
// talks to, and a host.json whose password the test knows (the host makes
// up its own only when host.json is missing, and never shows it).
#include <filesystem>
#include <string>

#include "base/error.h"
#include "proto/binary.h"
#include "tests/support/scratch.h"

namespace tarvo::test {

struct HostSandbox {
  std::string server_url;
  std::string server_pubkey;
  std::string computer_name;
};

// Creates programdata, appdata, home, tmp and windows under `root` and
// points PROGRAMDATA, APPDATA, USERPROFILE, HOME, TEMP and SystemRoot at
// them (a child process started afterwards inherits them); sets the
// machine's name and the server and its key; unsets the switches that would
// change what the host does.
Status enter_host_sandbox(const std::filesystem::path& root, ScopedEnv& env, const HostSandbox& sandbox);

// Writes host.json (under the PROGRAMDATA set above) for `device` with the
// SRP verifier of `password`; the salt it drew.
Result<Bytes> write_host_json(const HostSandbox& sandbox, const std::string& device, const std::string& password);

}  // namespace tarvo::test
