/*
 * Keeps account of the bytes in flight and derives from acknowledgements how many there should be.
 * Sendings join the back of a queue, cumulative acknowledgements take them off the front, and the
 * newest one removed, unless resent, yields the round trip and rate behind limit().
 */
#include "rtc/in_flight_window.h"

#include <algorithm>

namespace tarvo::rtc::internal {

void InFlightWindow::sent(int64_t tsn, uint16_t stream, size_t bytes, Time now) {
  chunks_.push_back({tsn, stream, false, bytes, now, delivered_});
  total_ += bytes;
  of_stream_[stream] += bytes;
}

void InFlightWindow::resent(int64_t tsn) {
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), tsn,
                             [](const Chunk& c, int64_t t) { return c.tsn < t; });
  // A TSN not in the queue, such as one already acknowledged, is ignored.
  if (it != chunks_.end() && it->tsn == tsn) it->resent = true;
}

void InFlightWindow::acknowledged_up_to(int64_t tsn, Time now) {
  // A repeated or older acknowledgement removes nothing, so there is no chunk to sample.
  if (chunks_.empty() || chunks_.front().tsn > tsn) return;
  Chunk newest{};
  while (!chunks_.empty() && chunks_.front().tsn <= tsn) {
    newest = chunks_.front();
    chunks_.pop_front();
    total_ -= newest.bytes;
    delivered_ += newest.bytes;
    if ((of_stream_[newest.stream] -= newest.bytes) == 0) of_stream_.erase(newest.stream);
  }
  // A resent chunk's acknowledgement may answer either sending.
  if (!newest.resent) take_sample(newest, now);
}

// The chunk's round trip, and the rate at which the peer took in data while
// it was on its way.
void InFlightWindow::take_sample(const Chunk& newest, Time now) {
  const auto rtt = now - newest.sent_at;
  if (rtt <= std::chrono::nanoseconds::zero()) return;
  min_rtt_ = std::min(min_rtt_, std::chrono::duration_cast<std::chrono::nanoseconds>(rtt));
  const double rate =
      static_cast<double>(delivered_ - newest.delivered_at_send) / std::chrono::duration<double>(rtt).count();
  // Buckets start at a sample, not on a fixed clock: after a start at 10.0 s, a sample at 11.3 s
  // shifts the rates, while one at 12.5 s drops both.
  if (bucket_start_ == Time{} || now - bucket_start_ >= std::chrono::seconds(2)) {
    rate_before_ = 0;
    rate_now_ = 0;
    bucket_start_ = now;
  } else if (now - bucket_start_ >= std::chrono::seconds(1)) {
    rate_before_ = rate_now_;
    rate_now_ = 0;
    bucket_start_ = now;
  }
  rate_now_ = std::max(rate_now_, rate);
}

uint64_t InFlightWindow::of_stream(uint16_t stream) const {
  const auto it = of_stream_.find(stream);
  return it == of_stream_.end() ? 0 : it->second;
}

uint64_t InFlightWindow::limit() const {
  if (min_rtt_ == std::chrono::nanoseconds::max()) return kFloor;
  // 1,000,000 bytes/s over 50 ms is 50,000 bytes, so the limit is 100,000; over 10 ms the doubled
  // 20,000 gives way to kFloor.
  const double path = std::max(rate_now_, rate_before_) * std::chrono::duration<double>(min_rtt_).count();
  return std::max(kFloor, static_cast<uint64_t>(2 * path));
}

}  // namespace tarvo::rtc::internal
