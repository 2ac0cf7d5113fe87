// The support agent serving a technician: it registers with the signalling
// test server, and a WebRTC test viewer authenticates with the one-time code
// the window shows, through the same session host as the unattended mode.
#include <gtest/gtest.h>

#include <future>

#include "host/app/screen_setup.h"
#include "host/config/host_config.h"
#include "host/session/channel_dispatch.h"
#include "host/session/session_state.h"
#include "host/session_base/timestamps.h"
#include "host/support/support_agent.h"
#include "tests/support/e2e_fixture.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::AuthStage;
using test::auth_stage_name;
using test::eventually;
using test::HostLink;
using test::kE2EDevice;
using test::ViewerOptions;

// Runs the support agent's connection loop on a second thread while the test body plays the
// signalling server and the viewers. The two threads meet in `stop`, the shared state and the
// server connection.
class SupportSessionE2E : public test::E2EBase {
 protected:
  void SetUp() override {
    E2EBase::SetUp();
    // A fatal assertion in the base only returns from the base's own SetUp, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(settle_host_threads());
  }
  void TearDown() override {
    // Set before the connection closes, so that `keep_running` already answers false when the loop
    // notices the loss.
    stop = true;
    if (link) link->connection().close();
    // The future is valid only if the test got as far as starting the loop; `link` may likewise
    // still be null after an early failure.
    if (loop.valid()) {
      EXPECT_EQ(loop.wait_for(20s), std::future_status::ready);
    }
    link.reset();
    wait_for_host_threads();
    test::E2EBase::TearDown();
  }

  std::atomic<bool> stop{false};
  // Declared after `stop`, so destroyed first: a future from std::async blocks in its destructor
  // until the task ends, and the task reads `stop`.
  std::future<void> loop;
};

TEST_F(SupportSessionE2E, TheTechnicianAuthenticatesWithTheOneTimeCode) {
  HostConfig config = new_support_config(server.url(), signer.public_key());
  ASSERT_TRUE(config.clear_password);
  // Copied now because `config` is moved into the loop's thread below.
  const std::string code = *config.clear_password;
  EXPECT_EQ(code.size(), 8u);
  auto state = make_support_state(code);

  AgentOptions options;
  options.session.screen = x11_screen_services();
  options.session.timings.metrics_period = 400ms;
  options.session.timings.keepalive_period = 250ms;
  options.listen_window = 100ms;
  options.reconnect_pause = 50ms;
  options.keep_running = [this] { return !stop.load(); };
  (void)ms_since_start();  // the data channels' epoch: before any session
  loop = std::async(std::launch::async, [config = std::move(config), state, options = std::move(options)]() mutable {
    auto rt = Runtime::single_thread();
    rt->block_on(support_connection_loop(std::move(config), state, std::move(options)));
  });

  auto conn = server.accept(20s);
  ASSERT_NE(conn, nullptr);
  link = std::make_unique<HostLink>(conn);
  ASSERT_TRUE(link->wait_for<ClientMsg::Register>());
  link->send(ServerMsg::Registered{kE2EDevice, "c-1", "reclamo"});
  ASSERT_TRUE(eventually([&] { return state->snapshot().registered; }));

  // The wrong code does not get in.
  {
    ViewerOptions wrong;
    // The guess must differ from the real code: should that be ABCDEFGH, the reversed string is
    // used.
    wrong.password = code == "ABCDEFGH" ? "HGFEDCBA" : "ABCDEFGH";
    auto intruder = make_viewer("s-0", wrong);
    ASSERT_NO_FATAL_FAILURE(open(*intruder, token("s-0")));
    EXPECT_EQ(intruder->wait_auth_settled(), AuthStage::Refused) << auth_stage_name(intruder->auth_stage());
  }
  ViewerOptions right;
  right.password = code;
  auto viewer = make_viewer("s-1", right);
  ASSERT_NO_FATAL_FAILURE(open_and_bind(*viewer, token("s-1")));
  EXPECT_TRUE(config_round_trip(*viewer));
  // The refused viewer must not count as a session, only s-1.
  EXPECT_EQ(active_sessions().load(), 1u);
}

}  // namespace
}  // namespace tarvo
