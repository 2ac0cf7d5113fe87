// The window over what a connection's SCTP socket has in flight, fed with the
// chunks and acknowledgements of made-up paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "rtc/in_flight_window.h"

using tarvo::rtc::internal::InFlightWindow;
using namespace std::chrono_literals;

namespace {

using Time = InFlightWindow::Time;
constexpr size_t kChunk = 1200;

// A path that carries `bytes_per_s` with a round trip of `rtt`: chunks leave
// back to back at the path's rate for `length`, and the peer acknowledges
// every second one a round trip after it left, as SCTP's delayed SACK does.
struct Path {
  double bytes_per_s;
  std::chrono::microseconds rtt;
};

void carry(InFlightWindow& w, int64_t& tsn, Time& now, Path path, std::chrono::milliseconds length) {
  struct Event {
    Time at;
    bool ack;
    int64_t tsn;
  };
  std::vector<Event> events;
  const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(kChunk) / path.bytes_per_s));
  const Time start = now;
  for (Time at = start; at < start + length; at += gap, ++tsn) {
    events.push_back({at, false, tsn});
    if (tsn % 2 == 1) events.push_back({at + path.rtt, true, tsn});
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  for (const Event& e : events) {
    if (e.ack) {
      w.acknowledged_up_to(e.tsn, e.at);
    } else {
      w.sent(e.tsn, 1, kChunk, e.at);
    }
    now = e.at;
  }
}

}  // namespace

TEST(InFlightWindow, CountsWhatIsOnItsWayPerStreamUntilTheCumulativeAcknowledgement) {
  InFlightWindow w;
  const Time t0{};
  w.sent(10, 1, 1000, t0);
  w.sent(11, 3, 200, t0);
  w.sent(12, 1, 500, t0);
  struct Step {
    int64_t ack;
    uint64_t total, stream1, stream3;
  };
  const Step steps[] = {
      {9, 1700, 1500, 200},  // below every chunk: nothing has arrived
      {10, 700, 500, 200},
      {10, 700, 500, 200},  // the same point again
      {12, 0, 0, 0},
      {40, 0, 0, 0},  // beyond what was sent
  };
  for (const Step& s : steps) {
    w.acknowledged_up_to(s.ack, t0 + 10ms);
    EXPECT_EQ(w.total(), s.total) << s.ack;
    EXPECT_EQ(w.of_stream(1), s.stream1) << s.ack;
    EXPECT_EQ(w.of_stream(3), s.stream3) << s.ack;
  }
}

// Twice what the path holds, never less than the floor.
TEST(InFlightWindow, LimitIsTwiceWhatThePathHolds) {
  struct Case {
    Path path;
    uint64_t expected;
  };
  const Case cases[] = {
      {{1.25e6, 100ms}, 250'000},     // 10 Mbit/s across an ocean
      {{12.5e6, 50ms}, 1'250'000},    // 100 Mbit/s across a continent
      {{125e3, 20ms}, InFlightWindow::kFloor},  // 1 Mbit/s DSL: 5 kB would starve it
  };
  for (const Case& c : cases) {
    InFlightWindow w;
    EXPECT_EQ(w.limit(), InFlightWindow::kFloor);  // nothing measured yet
    int64_t tsn = 1;
    Time now{};
    carry(w, tsn, now, c.path, 1500ms);
    EXPECT_NEAR(static_cast<double>(w.limit()), static_cast<double>(c.expected), 0.1 * c.expected)
        << c.path.bytes_per_s << " B/s";
  }
}

// A resent chunk's acknowledgement may answer the first sending, lost long
// ago: taken as a round trip it would make the path look seconds deep.
TEST(InFlightWindow, AResentChunkTellsNothingOfThePath) {
  InFlightWindow w;
  const Time t0{};
  for (int64_t tsn = 1; tsn <= 80; ++tsn) w.sent(tsn, 1, kChunk, t0);
  for (int64_t tsn = 1; tsn <= 80; ++tsn) w.resent(tsn);
  w.acknowledged_up_to(80, t0 + 2s);
  EXPECT_EQ(w.total(), 0u);
  EXPECT_EQ(w.limit(), InFlightWindow::kFloor);
}

// What the link carried a while ago says little of it now: once the sender
// has been quiet for two seconds, the window is back at its floor.
TEST(InFlightWindow, AnOldRateIsForgotten) {
  InFlightWindow w;
  int64_t tsn = 1;
  Time now{};
  carry(w, tsn, now, {1.25e6, 100ms}, 1500ms);
  ASSERT_GT(w.limit(), 4 * InFlightWindow::kFloor);
  // A quiet screen: a chunk now and then, each acknowledged after the round
  // trip.
  for (int i = 0; i < 6; ++i) {
    now += 500ms;
    w.sent(tsn, 1, kChunk, now);
    w.acknowledged_up_to(tsn++, now + 100ms);
  }
  EXPECT_EQ(w.limit(), InFlightWindow::kFloor);
}
