/*
 * Checks how signals reach a session's inbox by ID, how a newer session takes over from an older
 * one, and what a failing session leaves behind. The registry, the session counter, the operator
 * name and the current session are shared by the whole process and outlive a test. So the registry
 * tests use IDs of their own and remove entries they made, and the slot tests compare the counter
 * with a value read at their start.
 */
#include "host/session/session_state.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>

#include "base/log.h"
#include "host/session/session.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// The section ID and index are the same in every candidate, so the tests tell signals apart by
// text alone.
SignalPayload candidate(std::string text) {
  return SignalPayload::IceCandidate{std::move(text), std::string("0"), uint16_t{0}};
}

// Works only on a payload that holds an IceCandidate: the pointer from get_if is used without a
// check.
std::string candidate_text(const SignalPayload& p) { return p.get_if<SignalPayload::IceCandidate>()->candidate; }

// The registry's warning clock, moved by hand for one test.
struct WarningClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  WarningClock() {
    // The registry's callback holds its own share of the time point, so it sees each later change
    // to *now.
    SessionRegistry::instance().set_warning_clock([now = now] { return *now; });
  }
  // Takes the hand-moved clock out of the global registry, where it would otherwise outlast the
  // test.
  ~WarningClock() { SessionRegistry::instance().set_warning_clock({}); }
  void pass_interval() { *now += kUnknownSessionLogInterval; }
};

// Everything queued in the inbox, and whether it has ended.
std::pair<std::vector<std::string>, bool> drain(SignalInbox& inbox) {
  std::vector<std::string> got;
  while (auto p = inbox.try_recv()) got.push_back(candidate_text(*p));
  // The end is asked for only after the loop has emptied the queue, so texts still waiting cannot
  // hide it.
  return {got, inbox.ended()};
}

TEST(SessionRegistry, SignalsWaitInTheInboxInArrivalOrder) {
  log::Capture cap;
  auto inbox = signal_inbox_registry("reg-order");
  route_signal_to_session("reg-order", candidate("c1"));
  route_signal_to_session("reg-order", candidate("c2"));
  EXPECT_TRUE(session_registered("reg-order"));
  auto [got, ended] = drain(inbox);
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "c2"}));
  // The registry entry still holds the sender, so an empty inbox has not ended.
  EXPECT_FALSE(ended);
  EXPECT_EQ(cap.count("signal para sesión desconocida"), 0u);
  EXPECT_TRUE(SessionRegistry::instance().remove_own("reg-order", inbox));
}

TEST(SessionRegistry, ASecondAnnouncementReplacesTheEntryAndOnlyItsOwnerRemovesIt) {
  auto first = signal_inbox_registry("reg-twice");
  route_signal_to_session("reg-twice", candidate("old"));
  // Replacing the entry destroys the first inbox's sender, but "old" was queued before that and
  // can still be read.
  auto second = signal_inbox_registry("reg-twice");
  route_signal_to_session("reg-twice", candidate("new"));

  auto [first_got, first_ended] = drain(first);
  EXPECT_EQ(first_got, (std::vector<std::string>{"old"}));
  EXPECT_TRUE(first_ended);  // its only sender went with the replaced entry

  // The older session ending must not take the newer session's entry.
  EXPECT_FALSE(SessionRegistry::instance().remove_own("reg-twice", first));
  EXPECT_TRUE(session_registered("reg-twice"));
  route_signal_to_session("reg-twice", candidate("later"));
  auto [second_got, second_ended] = drain(second);
  // "new" was routed before the refused removal and "later" after it, so the entry came through
  // that call intact.
  EXPECT_EQ(second_got, (std::vector<std::string>{"new", "later"}));
  EXPECT_FALSE(second_ended);
  EXPECT_TRUE(SessionRegistry::instance().remove_own("reg-twice", second));
  EXPECT_FALSE(session_registered("reg-twice"));
}

TEST(SessionRegistry, UnknownIdsWarnAndEndedInboxesDropSilently) {
  WarningClock clock;
  log::Capture cap;
  route_signal_to_session("reg-nunca", candidate("x"));
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::session_host", "signal para sesión desconocida", "session=reg-nunca"}));

  auto inbox = signal_inbox_registry("reg-ended");
  // Closing the receiver leaves the entry in the registry: the ID is still known, so the signal is
  // dropped without the warning.
  inbox.close();
  cap.clear();
  route_signal_to_session("reg-ended", candidate("x"));
  EXPECT_EQ(cap.count("signal para sesión desconocida"), 0u);

  // Once removed, the ID is unknown again.
  auto again = signal_inbox_registry("reg-removed");
  ASSERT_TRUE(SessionRegistry::instance().remove_own("reg-removed", again));
  // The warning limit is shared by all IDs. Without this step the warning for reg-nunca would
  // suppress the one for reg-removed.
  clock.pass_interval();
  route_signal_to_session("reg-removed", candidate("x"));
  EXPECT_TRUE(cap.contains({"signal para sesión desconocida", "session=reg-removed"}));

  // Clean up the entry whose receiver is gone.
  auto replacement = signal_inbox_registry("reg-ended");
  SessionRegistry::instance().remove_own("reg-ended", replacement);
}

TEST(SessionRegistry, AFloodOfUnknownIdsWarnsOncePerIntervalWithTheCountLeftOut) {
  WarningClock clock;
  log::Capture cap;
  // Seven IDs take turns, so a limit kept per ID would give seven warnings. Only i = 0 warns, with
  // nothing suppressed before it; the other 49999 calls are counted and reported by the first
  // warning of the next interval.
  for (int i = 0; i < 50000; ++i) route_signal_to_session("reg-flood-" + std::to_string(i % 7), candidate("x"));
  EXPECT_EQ(cap.count("signal para sesión desconocida"), 1u);
  EXPECT_TRUE(cap.contains({"WARN", "signal para sesión desconocida", "session=reg-flood-0", "suprimidos=0"}));

  clock.pass_interval();
  route_signal_to_session("reg-flood-next", candidate("x"));
  EXPECT_EQ(cap.count("signal para sesión desconocida"), 2u);
  EXPECT_TRUE(cap.contains({"signal para sesión desconocida", "session=reg-flood-next", "suprimidos=49999"}));
}

TEST(SessionSlot, TakeoverNotifiesThePreviousSessionAndKeepsTheNewOperator) {
  const uint64_t base = active_sessions().load();
  SessionSlot first = accept_session(std::string("ana"));
  EXPECT_EQ(active_sessions().load(), base + 1);
  EXPECT_EQ(session_operator(), "ana");
  EXPECT_EQ(current_session(), first.cancel());
  EXPECT_FALSE(first.cancel()->try_take());  // nobody notified it

  // Accepting a session notifies the cancel object of the one that was current, and the counter
  // holds both until the first is released.
  SessionSlot second = accept_session(std::string("beto"));
  EXPECT_EQ(active_sessions().load(), base + 2);
  EXPECT_EQ(current_session(), second.cancel());
  EXPECT_TRUE(first.cancel()->try_take());  // the notification waits for its next wait
  // and stays given: a wait that took it and then lost a race to something
  // else does not leave the replaced session running.
  EXPECT_TRUE(first.cancel()->try_take());
  EXPECT_FALSE(second.cancel()->try_take());

  // The replaced session's teardown leaves the newer session's name alone.
  first.release();
  // A second decrement would bring the counter down to base instead of base + 1.
  first.release();  // exactly once
  EXPECT_EQ(active_sessions().load(), base + 1);
  EXPECT_EQ(session_operator(), "beto");

  {
    // The move hands over the duty to tear down, so the emptied `second` does not lower the
    // counter again when the test ends.
    SessionSlot moved = std::move(second);
    EXPECT_FALSE(second.held());
  }  // the destructor tears down
  EXPECT_EQ(active_sessions().load(), base);
  EXPECT_EQ(session_operator(), std::nullopt);
  EXPECT_NE(current_session(), nullptr);  // never emptied

  SessionSlot unnamed = accept_session(std::nullopt);
  EXPECT_EQ(session_operator(), std::nullopt);
}

TEST(SessionSlot, TeardownRunsWhenTheSessionTaskIsDestroyedBeforeItsEnd) {
  const uint64_t base = active_sessions().load();
  {
    auto rt = Runtime::multi_thread(1);
    auto started = std::make_shared<std::promise<void>>();
    auto f = started->get_future();
    // The promise is passed as a parameter because the coroutine keeps its parameters, while the
    // lambda object, with anything it captured, is gone after this statement.
    spawn_detached(rt->executor(), [](std::shared_ptr<std::promise<void>> started) -> asio::awaitable<void> {
      SessionSlot slot = accept_session(std::string("carla"));
      started->set_value();
      auto cancel = slot.cancel();
      co_await cancel->wait();  // never fires
    }(started));
    // The promise is set after accept_session, so once this returns the worker thread has already
    // counted the session.
    f.wait();
    EXPECT_EQ(active_sessions().load(), base + 1);
  }
  // Leaving the block destroyed the runtime and with it the suspended coroutine, whose slot then
  // ran its destructor.
  EXPECT_EQ(active_sessions().load(), base);
  EXPECT_EQ(session_operator(), std::nullopt);
}

TEST(IncomingSessionTask, LogsTheSessionsFailureAndLeavesNoEntry) {
  // A session accepted without a server key (TARVO_NO_RBAC=1) whose peer
  // connection cannot be made ends with that error.
  test::ScopedEnv env;
  env.set("TARVO_NO_RBAC", "1").unset("TARVO_SERVER_PUBKEY");
  SessionOptions broken;
  broken.factory = []() -> Result<std::shared_ptr<rtc::Factory>> { return fail("fábrica de prueba rota"); };

  log::Capture cap;
  const uint64_t base = active_sessions().load();
  auto rt = Runtime::single_thread();
  auto [tx, rx] = async_queue<ClientMsg>();
  SessionParams params;
  params.session_id = "task-broken";
  // The entry exists before the task starts, so its absence afterwards shows that the task removes
  // it even on failure.
  params.inbox = signal_inbox_registry("task-broken");
  params.outbound = tx;
  rt->block_on(incoming_session_task(std::move(params), std::move(broken)));

  EXPECT_TRUE(cap.contains({"ERROR", "tarvo_host:", "sesión entrante falló", "error=fábrica de prueba rota"}));
  EXPECT_FALSE(session_registered("task-broken"));
  EXPECT_EQ(active_sessions().load(), base);
}

}  // namespace
}  // namespace tarvo
