#include "tools/session_demo/local_host.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "host/config/access_codes.h"
#include "tests/support/host_sandbox.h"

namespace tarvo::demo {

using namespace std::chrono_literals;
using test::HostLink;

namespace {

test::WsTestServer::Options listening_on(const std::string& address) {
  test::WsTestServer::Options options;
  options.address = address;
  return options;
}

}  // namespace

LocalHost::LocalHost() : LocalHost(Network{}) {}

LocalHost::LocalHost(Network network) : network_(std::move(network)), server_(listening_on(network_.server_address)) {}
LocalHost::~LocalHost() = default;

Status LocalHost::prepare() {
  if (dir_.path().empty()) return fail("no se pudo crear la carpeta temporal");
  // The agent inherits the environment: everything it writes stays in the
  // scratch folder, and it talks only to the test server.
  const test::HostSandbox sandbox{server_.url(network_.server_address), signer_.public_key(), "PC-DEMO"};
  if (auto s = test::enter_host_sandbox(dir_.path(), env_, sandbox); !s) return s;
  if (!log_filter.empty()) env_.set("TARVO_LOG", log_filter);
  // The agent takes plain ws:// only from loopback unless told otherwise; the
  // link to another namespace is as private as loopback.
  if (!network_.agent_netns.empty()) env_.set("TARVO_ALLOW_INSECURE_WS", "1");
  password_ = random_code(12);
  auto salt = test::write_host_json(sandbox, kDemoDevice, password_);
  if (!salt) return fail(salt.error());
  return ok();
}

Status LocalHost::wait_for_registration() {
  for (int i = 0; i < 200 && conn_ == nullptr; ++i) {
    conn_ = server_.accept(100ms);
    if (conn_ == nullptr) {
      if (auto code = child_.wait(0ms)) {
        return fail(fmt::format("tarvo terminó antes de conectarse (código {})", *code));
      }
    }
  }
  if (conn_ == nullptr) return fail("tarvo no se conectó al servidor de señalización");
  link_ = std::make_unique<HostLink>(conn_);
  if (!link_->wait_for<ClientMsg::Register>()) return fail("tarvo no envió register");
  link_->send(ServerMsg::Registered{kDemoDevice, "c-demo", std::nullopt});
  return ok();
}

Status LocalHost::start(const std::string& tarvo_exe) {
  if (auto s = prepare(); !s) return s;
  std::string exe = tarvo_exe;
  std::vector<std::string> args{"--agent"};
  if (!network_.agent_netns.empty()) {
    // nsenter enters the namespace and then becomes the agent: the child's
    // process is the agent's, for what it costs.
    args = {"--net=" + network_.agent_netns, tarvo_exe, "--agent"};
    exe = "/usr/bin/nsenter";
  }
  if (!child_.start(exe, args, (dir_ / "agent.stderr").string())) {
    return fail("no se pudo arrancar " + tarvo_exe);
  }
  return wait_for_registration();
}

Status LocalHost::stop() {
  if (conn_) conn_->close();
  const auto code = child_.wait(20s);
  link_.reset();
  if (!code) return fail("tarvo sigue en marcha después de cerrar su conexión");
  if (*code != 0) return fail(fmt::format("tarvo terminó con el código {}", *code));
  return ok();
}

std::string LocalHost::token(const std::string& session) const {
  return signer_.mint(test::CapTokenSigner::claims_for(session, kDemoDevice));
}

std::filesystem::path LocalHost::log_path() const { return dir_ / "programdata" / "tarvo" / "agent.log"; }

std::string LocalHost::stderr_text() const { return test::read_file(dir_ / "agent.stderr"); }

}  // namespace tarvo::demo
