#pragma once
// The host side of the demonstration: a temporary PROGRAMDATA / APPDATA /
// TEMP with a host.json whose password the demonstration knows, the
// signalling test server on 127.0.0.1, and the real `tarvo` in the
// foreground agent mode, connected to that server and registered.
//
// The host makes up its own password only when host.json is missing, and
// then keeps the clear text in memory only; writing host.json beforehand
// with the verifier of a password chosen here is how the viewer gets to know
// it, the same way an operator's `--new-password` would.
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "tests/support/cap_token_signer.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"
#include "tests/support/test_viewer.h"
#include "tests/support/ws_test_server.h"

namespace tarvo::demo {

inline constexpr const char* kDemoDevice = "555000777";

class LocalHost {
 public:
  // Where the agent runs when it is not beside the server: its own network
  // namespace, joined to this one by a link on which the server listens.
  struct Network {
    std::string server_address = "127.0.0.1";
    std::string agent_netns;  // e.g. /proc/PID/ns/net; empty: this one
  };

  LocalHost();
  explicit LocalHost(Network network);
  ~LocalHost();
  LocalHost(const LocalHost&) = delete;
  LocalHost& operator=(const LocalHost&) = delete;

  // Prepares the folders and host.json, starts `tarvo_exe --agent` and
  // waits until it has registered.
  Status start(const std::string& tarvo_exe);
  // Closes the server's side of the connection; the agent then ends by
  // itself. An error when it does not, or not with exit code 0.
  Status stop();

  // The agent's log filter (TARVO_LOG); empty = its default. Set before start.
  std::string log_filter;

  const std::string& password() const { return password_; }
  test::HostLink& link() { return *link_; }
  // The agent's process, for what it costs (-1 before start).
  pid_t pid() const { return child_.pid(); }
  // A capability token with every permission for `session`.
  std::string token(const std::string& session) const;

  // The agent's log file and its standard error, for a report.
  std::filesystem::path log_path() const;
  std::string stderr_text() const;

 private:
  // The scratch folders, the environment the agent inherits and host.json.
  Status prepare();
  Status wait_for_registration();

  // In this order, so the link goes first, then the agent (killed should it
  // still run), the server, the environment and the scratch folder last.
  Network network_;
  test::ScratchDir dir_;
  test::ScopedEnv env_;
  test::WsTestServer server_;
  test::CapTokenSigner signer_;
  test::ChildProcess child_;
  std::shared_ptr<test::WsTestConnection> conn_;
  std::unique_ptr<test::HostLink> link_;
  std::string password_;
};

}  // namespace tarvo::demo
