// The records a session's threads share: their starting values and the
// round-trip window's bound.
#include "host/session_base/session_records.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvo {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SessionRecords, InitialValues) {
  VideoSettings v;
  EXPECT_EQ(v.codec, "tiles");
  EXPECT_EQ(v.monitor, -1);
  EXPECT_EQ(v.q_max, 60);
  EXPECT_EQ(v.q, 60);
  EXPECT_EQ(v.fps_max, 30);
  EXPECT_EQ(v.fps, 30);
  EXPECT_EQ(v.scale_max, 100);
  EXPECT_EQ(v.scale, 100);
  EXPECT_FALSE(v.viewer_h264);
  SendState s;
  // Adding counters that start at zero checks several fields in one expectation.
  EXPECT_EQ(s.buffered.load() + s.avg_frame.load() + s.bytes_sent.load(), 0u);
  EXPECT_EQ(s.blocked_ms.load() + s.last_seq.load() + s.big_frame_ms.load(), 0u);
  EXPECT_FALSE(s.input_pending);
  // The deadline has already been reached when the call checks it, and no input is pending, so it
  // returns false without a real wait.
  EXPECT_FALSE(s.wait_input_until(Clock::now()));
  NetStats n;
  EXPECT_TRUE(n.rtt_window.empty());
  EXPECT_EQ(n.recv_bps + n.last_rtt_ms + n.send_bps, 0.0);
  EXPECT_EQ(n.buffered, 0u);
  EXPECT_EQ(n.acked_seq, 0u);
  // The window keeps 60 samples: adding the 61st drops sample 1, which leaves 2 at the front and
  // 61 at the back.
  for (int i = 1; i <= 61; ++i) with_lock(n, [&](NetStats& r) { r.append_rtt_sample(i); });
  ASSERT_EQ(n.rtt_window.size(), 60u);
  EXPECT_EQ(n.rtt_window.front(), 2.0);
  EXPECT_EQ(n.rtt_window.back(), 61.0);
}

}  // namespace
}  // namespace tarvo
