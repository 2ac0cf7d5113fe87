#pragma once
// What the session benchmarks share: a real viewer of the real agent, the
// tiles it receives and when, the Xvfb screen they change, and a few figures
// of the agent's process. Benchmarks only: never used by a test.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/session_base/timestamps.h"
#include "proto/config_msg.h"
#include "proto/video_msg.h"
#include "rtc/rtc.h"
#include "tests/support/eventually.h"
#include "tests/support/test_viewer.h"
#include "tools/session_demo/local_host.h"

struct _XDisplay;

namespace tarvo::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;
constexpr uint32_t kCell = 128;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}


// ---------------------------------------------------------------------------
// The process's own accounting

std::string read_text(const std::string& path);
// utime + stime of every thread, alive or ended, in milliseconds.
double process_cpu_ms(pid_t pid);

// ---------------------------------------------------------------------------
// The viewer's side: when each tile arrived

struct Arrival {
  Clock::time_point at;
  uint16_t frame_w = 0, frame_h = 0, x = 0, y = 0;
  size_t bytes = 0;  // the whole message
};

class VideoWatch {
 public:
  void take(const std::vector<uint8_t>& data) {
    const auto now = Clock::now();
    auto msg = decode_video_msg(data);
    std::lock_guard lock(mu_);
    bytes_ += data.size();
    if (!msg) return;
    if (const auto* c = msg->get_if<VideoMsg::Cursor>()) {
      ++cursors_;
      if (c->shape) ++cursor_shapes_;
    }
    if (const auto* t = msg->get_if<VideoMsg::Tile>()) {
      last_seq_ = t->seq;
      arrivals_.push_back({now, t->frame_w, t->frame_h, t->x, t->y, data.size()});
      cv_.notify_all();
    }
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }
  uint64_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  // Pointer reports, and those of them that carry the pointer's image.
  std::pair<uint64_t, uint64_t> cursors() const {
    std::lock_guard lock(mu_);
    return {cursors_, cursor_shapes_};
  }
  uint32_t last_seq() const {
    std::lock_guard lock(mu_);
    return last_seq_;
  }
  // Waits until the tiles from position `from` on cover every cell of their
  // frame; those tiles, or nothing after `limit`.
  std::optional<std::vector<Arrival>> wait_whole_screen(size_t from, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::set<std::pair<int, int>> cells;
    size_t seen = from;
    const bool done = cv_.wait_for(lock, limit, [&] {
      for (; seen < arrivals_.size(); ++seen) cells.insert({arrivals_[seen].x / kCell, arrivals_[seen].y / kCell});
      if (seen == from) return false;
      const auto& last = arrivals_[seen - 1];
      const size_t all = ((last.frame_w + kCell - 1) / kCell) * size_t{(last.frame_h + kCell - 1u) / kCell};
      return cells.size() >= all;
    });
    if (!done) return std::nullopt;
    return std::vector<Arrival>(arrivals_.begin() + static_cast<long>(from), arrivals_.begin() + static_cast<long>(seen));
  }
  // Waits until no tile has come for `quiet` (the rolling refresh that
  // follows a change has run its course), up to `limit`.
  void wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::unique_lock lock(mu_);
    while (Clock::now() < end) {
      const auto last = arrivals_.empty() ? Clock::time_point{} : arrivals_.back().at;
      if (Clock::now() - last >= quiet) return;
      cv_.wait_until(lock, std::min(end, last + quiet));
    }
  }
  // The first tile at (x, y) from position `from` on.
  std::optional<Arrival> wait_tile_at(size_t from, uint16_t x, uint16_t y, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Arrival> found;
    cv_.wait_for(lock, limit, [&] {
      for (; from < arrivals_.size() && !found; ++from) {
        if (arrivals_[from].x == x && arrivals_[from].y == y) found = arrivals_[from];
      }
      return found.has_value();
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Arrival> arrivals_;
  uint64_t bytes_ = 0;
  uint32_t last_seq_ = 0;
  uint64_t cursors_ = 0, cursor_shapes_ = 0;
};

// One viewer connected and authenticated, sending ViewerStats every second
// and a Ping every second in between, as the real viewer does.
class Viewer {
 public:
  // `h264`: the viewer announces that it decodes H.264. `on_video`: every
  // message of the video channel, besides `watch`.
  Viewer(demo::LocalHost& host, const std::string& session, bool h264 = false,
         std::function<void(const std::vector<uint8_t>&)> on_video = {})
      : host_(host), session_(session), h264_(h264), on_video_(std::move(on_video)) {}
  ~Viewer() { close(); }

  Status open() {
    auto factory = rtc::Factory::create();
    if (!factory) return fail(factory.error());
    factory_ = *factory;
    test::ViewerOptions options;
    options.password = host_.password();
    options.announce_h264 = h264_;
    options.on_message = [this](const std::string& label, const std::vector<uint8_t>& data) {
      if (label != "video") return;
      watch.take(data);
      if (on_video_) on_video_(data);
    };
    viewer_ = std::make_unique<test::TestViewer>(factory_, host_.link(), session_, std::move(options));
    if (auto s = viewer_->connect(host_.token(session_)); !s) return s;
    if (!test::eventually([&] { return viewer_->all_open(); }, 20s)) return fail("los canales no se abrieron");
    if (!viewer_->wait_auth(test::AuthStage::Bound)) return fail("la autenticación no terminó");
    chatter_ = std::thread([this] { chatter(); });
    if (!h264_ && !watch.wait_whole_screen(0, 20s)) return fail("la primera pantalla no llegó entera");
    return ok();
  }

  bool send_config(const ConfigMsg& msg) { return viewer_->send_config(msg); }

  void close() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (chatter_.joinable()) chatter_.join();
    if (viewer_) viewer_->close();
    viewer_.reset();
    factory_.reset();
  }

  VideoWatch watch;

 private:
  void chatter() {
    const auto start = Clock::now();
    std::unique_lock lock(mu_);
    for (int half = 1; !cv_.wait_until(lock, start + half * 500ms, [&] { return stop_; }); ++half) {
      if (half % 2 == 0) {
        viewer_->send_config(ConfigMsg::ViewerStats{watch.last_seq(), watch.bytes()});
      } else {
        viewer_->send_config(ConfigMsg::Ping{static_cast<uint32_t>(ms_between(start, Clock::now()))});
      }
    }
  }

  demo::LocalHost& host_;
  std::string session_;
  bool h264_;
  std::function<void(const std::vector<uint8_t>&)> on_video_;
  std::shared_ptr<rtc::Factory> factory_;
  std::unique_ptr<test::TestViewer> viewer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread chatter_;
};


// ---------------------------------------------------------------------------
// The screen

// The Xvfb screen seen through its own X connection: kW x kH pictures in the
// server's 32-bit layout (B, G, R, unused) put on the root window.
using Picture = std::vector<uint8_t>;

class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return d_ != nullptr; }

  // The whole screen.
  void show(Picture& px);
  // A w x h picture (same layout, stride w x 4) at (x, y).
  void show_at(Picture& px, int x, int y, int w, int h);
  void fill(int x, int y, int w, int h, unsigned long rgb);

 private:
  _XDisplay* d_;
};

void put(Picture& px, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b);

// WebRTC gathers candidates on every interface: elsewhere than in a private
// namespace the session would not stay on loopback.
bool only_loopback();
// The same, where a private namespace may also hold the named interface
// (the tap of a link made for the benchmark).
bool only_loopback_and(const std::string& interface);

}  // namespace tarvo::bench
