#pragma once
// What a connection's SCTP socket has on its way to the peer, and how much it
// should have. Plain C++: the socket's packets are read elsewhere.
//
// SCTP, like TCP, grows its congestion window until a queue on the path
// overflows, and then resends what was lost; in an ordered channel every
// later message waits behind each lost packet. On a slow link with a shallow
// queue the picture then stalls for seconds at a time, and the resends take
// a good part of the link. Holding back what SCTP may have in flight to about
// twice what the path itself holds (its bandwidth times its shortest round
// trip) keeps the link busy without filling its queue.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace tarvo::rtc::internal {

class InFlightWindow {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // The least the window ever is: enough to fill a fast link with a short
  // round trip (loopback, a LAN) before any estimate exists, and little enough
  // for the queue of a 1 Mbit/s link.
  static constexpr uint64_t kFloor = 32 * 1024;

  // A DATA chunk's first sending. TSNs are unwrapped and rising.
  void sent(int64_t tsn, uint16_t stream, size_t bytes, Time now);
  // A chunk sent again: its acknowledgement no longer tells when it arrived.
  void resent(int64_t tsn);
  // A SACK's cumulative acknowledgement: every chunk up to tsn has arrived.
  void acknowledged_up_to(int64_t tsn, Time now);

  uint64_t total() const { return total_; }
  uint64_t of_stream(uint16_t stream) const;
  // What may be in flight: max(kFloor, 2 x bandwidth x shortest round trip).
  uint64_t limit() const;

 private:
  struct Chunk {
    int64_t tsn;
    uint16_t stream;
    bool resent;
    size_t bytes;
    Time sent_at;
    uint64_t delivered_at_send;  // delivered_ when it left
  };
  void take_sample(const Chunk& newest, Time now);

  // TSNs are sent in rising order and acknowledged cumulatively, so the
  // chunks in flight are a queue: new ones go in at the back, acknowledged
  // ones leave at the front.
  std::deque<Chunk> chunks_;
  std::map<uint16_t, uint64_t> of_stream_;  // only streams with bytes in flight
  uint64_t total_ = 0;
  uint64_t delivered_ = 0;  // bytes acknowledged since the start

  // The shortest round trip of the connection's life. It is not forgotten:
  // under steady load every later sample includes the queue the window lets
  // build, and taking those as the path's would widen the window round
  // after round.
  std::chrono::nanoseconds min_rtt_ = std::chrono::nanoseconds::max();
  // The highest delivery rate (bytes per second) of the last one to two
  // seconds, kept in two one-second buckets: a quiet screen sends little, and
  // its samples say nothing of what the link carries.
  double rate_now_ = 0, rate_before_ = 0;
  Time bucket_start_{};
};

}  // namespace tarvo::rtc::internal
