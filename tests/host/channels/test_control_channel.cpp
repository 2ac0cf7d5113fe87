// The control channel's gate: which messages reach the session's input
// queue, in what order, and what the queue's bounds refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <variant>
#include <vector>

#include "base/log.h"
#include "core/async.h"
#include "host/channels/control_channel.h"
#include "host/session_base/input_queue.h"
#include "proto/binary.h"
#include "proto/input_msg.h"

namespace tarvo {
namespace {

// ---------------------------------------------------------------------------
// Control channel gate

TEST(ControlChannel, OnlyAuthenticatedSessionsWithControlReachTheQueue) {
  const Bytes move = encode_input_msg(InputMsg::MouseMove{0.5f, 0.5f});
  // Four bytes that do not decode as an input message. The last row sends them with authentication
  // and capability both right, so only the decoding can refuse them.
  const Bytes garbage = {9, 0, 0, 0};
  struct Case {
    const char* what;
    bool authenticated;
    uint8_t cap;
    const Bytes* bytes;
    bool queued;
  };
  // The first row is the only one that passes. The capability value 2 shows that the gate wants
  // exactly 1: a test for non-zero would let that row through.
  const Case cases[] = {
      {"authenticated with control", true, 1, &move, true},
      {"not authenticated", false, 1, &move, false},
      {"watch-only session", true, 0, &move, false},
      {"neither", false, 0, &move, false},
      {"capability byte other than 1", true, 2, &move, false},
      {"undecodable", true, 1, &garbage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new queue for each row, so an event wrongly let through in one cannot be counted in the
    // next.
    auto [tx, rx] = blocking_queue<InputEvent>();
    std::atomic<bool> authenticated{c.authenticated};
    on_control_message(*c.bytes, tx, authenticated, c.cap);
    // No wait is needed: the handler has queued or dropped the message by the time it returns.
    auto got = rx.try_recv();
    EXPECT_EQ(got.has_value(), c.queued);
    if (got) {
      EXPECT_EQ(std::get<InputMsg>(*got), (InputMsg::MouseMove{0.5f, 0.5f}));
    }
    EXPECT_FALSE(rx.try_recv().has_value());
  }
}

TEST(ControlChannel, KeepsOrderAndDropsSilentlyOnceTheThreadIsGone) {
  auto [tx, rx] = blocking_queue<InputEvent>();
  std::atomic<bool> authenticated{true};
  // The order carries meaning here: if the release overtook the text, the text would be typed
  // without Shift held.
  const InputMsg seq[] = {InputMsg::Key{InputKey::Shift, true}, InputMsg::Text{"a"},
                          InputMsg::Key{InputKey::Shift, false}};
  for (const auto& m : seq) on_control_message(encode_input_msg(m), tx, authenticated, 1);
  for (const auto& m : seq) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<InputMsg>(*got), m);
  }
  // Closing the receiving end stands in for the input thread having ended.
  rx.close();
  log::Capture cap;
  on_control_message(encode_input_msg(seq[0]), tx, authenticated, 1);  // no receiver: dropped
  EXPECT_TRUE(cap.lines().empty());
}

TEST(ControlChannel, TheInputQueueIsBoundedInEventsAndTextBytes) {
  std::atomic<bool> authenticated{true};
  const Bytes move = encode_input_msg(InputMsg::MouseMove{0.5f, 0.5f});
  // The longest text accepted, so the fill below meets the queue's bound and not the limit on a
  // single text.
  const std::string text_at_limit(kMaxInputTextBytes, 'a');
  struct Case {
    const char* what;
    std::vector<Bytes> fill;  // fits exactly
    Bytes one_more;           // finds the queue full
  };
  // Each row reaches one bound while staying clear of the other: 256 moves carry no text, and
  // 16384 / 4096 = 4 texts are far fewer than 256 events. One more byte of text is then already
  // too much.
  const Case cases[] = {
      {"events", std::vector<Bytes>(kInputQueueMaxEvents, move), move},
      {"text bytes",
       std::vector<Bytes>(kInputQueueMaxTextBytes / kMaxInputTextBytes, encode_input_msg(InputMsg::Text{text_at_limit})),
       encode_input_msg(InputMsg::Text{"b"})},
  };
  // The warnings of the whole test: the interval outlasts it, so one line,
  // the first, which has left nothing out yet.
  log::Capture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = input_queue();
    for (const auto& b : c.fill) on_control_message(b, tx, authenticated, 1);
    // Fifty refusals per row, a hundred in all, against the single warning expected at the end.
    for (int i = 0; i < 50; ++i) on_control_message(c.one_more, tx, authenticated, 1);
    size_t got = 0;
    while (rx.try_recv()) ++got;
    // Exactly the fill comes out, so a refused event neither gets in nor pushes out one that was
    // waiting.
    EXPECT_EQ(got, c.fill.size());
    // Room again once the thread has taken what waited.
    on_control_message(c.one_more, tx, authenticated, 1);
    // For the text row this also shows that taking events gives their bytes back to the bound.
    EXPECT_TRUE(rx.try_recv().has_value());
  }
  EXPECT_EQ(cap.count(kInputQueueFullLog), 1u);
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::input", kInputQueueFullLog, "max_eventos=256", "max_bytes=16384",
                            "suprimidos=0"}));
}

TEST(ControlChannel, TextsLongerThanTheLimitAreRefusedWhole) {
  std::atomic<bool> authenticated{true};
  auto [tx, rx] = input_queue();
  log::Capture cap;
  const std::string at_limit(kMaxInputTextBytes, 'x');
  // 4096 + 1 = 4097 bytes. Nothing is queued, not even the first 4096 bytes, so the text is not
  // cut to fit.
  on_control_message(encode_input_msg(InputMsg::Text{at_limit + "y"}), tx, authenticated, 1);
  EXPECT_FALSE(rx.try_recv().has_value());
  on_control_message(encode_input_msg(InputMsg::Text{at_limit}), tx, authenticated, 1);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<InputMsg>(*got), (InputMsg::Text{at_limit}));
  EXPECT_TRUE(cap.contains({"WARN", "tarvo_host::input", kInputTextTooLongLog, "bytes=4097", "max=4096"}));
}

}  // namespace
}  // namespace tarvo
