// How the picture keeps up on a slow link: the real `tarvo`, the signalling
// test server and the WebRTC test viewer in a private network namespace
// whose loopback is limited by a token bucket (tc tbf: burst 32 kB, latency
// 300 ms, MTU 1500), unshaped and at 10, 3 and 1 Mbit/s, with tiles and with
// H.264. The screen is busy: a 400 x 300 patch of noise every 100 ms, and a
// 128 x 128 marker of a new colour once a second. For each link and codec:
//
//   marker    from the marker's drawing to the viewer's first picture of it
//             (a tile decoded, or the H.264 stream decoded): median, p90, max
//   stop      from the screen stopping (a last marker) to the viewer seeing
//             it: the backlog the link still had to carry
//   rate      bytes per second on the video channel while busy
//   CPU       tarvo's CPU time per second while busy
//
//   bench_shaped_link --tarvo build/host/tarvo   (bench/run-shaped-link.sh)
//
// With TARVO_BENCH_LOG set to a file name, the agent's log is copied there at
// the end, with TARVO_BENCH_LOG_FILTER as its filter (tarvo_host=debug shows
// each adaptation step); with
// TARVO_BENCH_ONLY set only the rows whose "link, codec" contains it run.
//
// With TARVO_BENCH_RTT_MS set, bench/run-shaped-link.sh gives the link a
// round trip: the agent runs in a namespace of its own (its path in
// TARVO_BENCH_AGENT_NETNS), whose tap meets the viewer's through vde's
// wirefilter, which delays each packet by half the round trip. Each tap is
// limited like lo, so both directions are, as on lo.
#include <turbojpeg.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/session_rig.h"
#include "host/session_base/timestamps.h"
#include "tests/support/h264_decoder.h"
#include "tests/support/xvfb.h"

namespace tarvo::bench {
namespace {

constexpr int kMarkers = 16;
constexpr auto kMarkerEvery = 1s;
constexpr auto kNoiseEvery = 100ms;
constexpr std::chrono::milliseconds kCatchUpLimit = 40s;
// The busy patch and the marker, apart on the screen; the marker's cell is
// one of the 128 x 128 grid at every scale.
constexpr int kNoiseX = 256, kNoiseY = 256, kNoiseW = 400, kNoiseH = 300;
constexpr int kMarkX = 1536, kMarkY = 768, kMark = 128;

struct Link {
  const char* name;
  const char* rate;  // for tc; empty = unshaped
};
constexpr Link kLinks[] = {{"sin límite", ""}, {"10 Mbit/s", "10mbit"}, {"3 Mbit/s", "3mbit"}, {"1 Mbit/s", "1mbit"}};

constexpr uint32_t kBackground = 0x303840;
constexpr uint32_t kBlack = 0x000000;

// One colour per marker and one more for the stop, each far from the others,
// from the background and from black: a marker seen late is still told apart.
std::vector<uint32_t> marker_colours() {
  const int levels[] = {20, 135, 250};
  std::vector<uint32_t> out;
  for (int r : levels)
    for (int g : levels)
      for (int b : levels) {
        const uint32_t c = static_cast<uint32_t>(r << 16 | g << 8 | b);
        auto far = [&](uint32_t o) {
          return std::abs(r - int(o >> 16)) > 100 || std::abs(g - int((o >> 8) & 255)) > 100 ||
                 std::abs(b - int(o & 255)) > 100;
        };
        if (far(kBackground) && far(kBlack)) out.push_back(c);
      }
  out.resize(kMarkers + 1);
  return out;
}

// The two ends of the delayed link; the addresses are the script's.
constexpr const char* kAgentTap = "tap-agente";
constexpr const char* kViewerTap = "tap-visor";
constexpr const char* kViewerAddress = "10.77.0.2";

// Where the session's packets go: lo of this namespace, or the delayed link
// to the agent's namespace.
struct Path {
  std::string agent_netns;  // empty: lo
  int rtt_ms = 0;
};

Path path_from_environment() {
  Path p;
  const char* netns = std::getenv("TARVO_BENCH_AGENT_NETNS");
  const char* rtt = std::getenv("TARVO_BENCH_RTT_MS");
  if (netns != nullptr && rtt != nullptr) {
    p.agent_netns = netns;
    p.rtt_ms = std::atoi(rtt);
  }
  return p;
}

// A device that carries the session, and the command prefix that reaches
// its namespace.
struct Device {
  std::string in;
  const char* name;
};

std::vector<Device> devices_of(const Path& path) {
  if (path.agent_netns.empty()) return {{"", "lo"}};
  return {{fmt::format("nsenter --net={} ", path.agent_netns), kAgentTap}, {"", kViewerTap}};
}

Status shape(const Path& path, const Link& link) {
  for (const Device& d : devices_of(path)) {
    const std::string mtu = fmt::format("{}ip link set {} mtu 1500", d.in, d.name);
    if (std::system(mtu.c_str()) != 0) return fail("no se pudo fijar la MTU: " + mtu);
    std::system(fmt::format("{}tc qdisc del dev {} root 2>/dev/null", d.in, d.name).c_str());
    if (*link.rate == 0) continue;
    const std::string cmd = fmt::format("{}tc qdisc add dev {} root tbf rate {} burst 32kb latency 300ms", d.in,
                                        d.name, link.rate);
    if (std::system(cmd.c_str()) != 0) return fail("tc no pudo limitar el enlace: " + cmd);
  }
  return ok();
}

bool close_to(const uint8_t* rgb, uint32_t colour) {
  const int want[3] = {static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 255),
                       static_cast<int>(colour & 255)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(rgb[i] - want[i]) > 50) return false;
  }
  return true;
}

// What the viewer shows at the marker's centre, from the video messages as
// they arrive: each colour of the palette and when it was first seen after
// being asked for.
class MarkerWatch {
 public:
  explicit MarkerWatch(std::vector<uint32_t> colours) : colours_(std::move(colours)), tj_(tjInitDecompress()) {}
  ~MarkerWatch() { tjDestroy(tj_); }

  void take(const std::vector<uint8_t>& data) {
    const auto now = Clock::now();
    auto msg = decode_video_msg(data);
    if (!msg) return;
    if (const auto* t = msg->get_if<VideoMsg::Tile>()) return take_tile(*t, now);
    if (const auto* c = msg->get_if<VideoMsg::H264Chunk>()) take_chunk(*c, now);
  }

  // Forgets what was seen: the screen may still show the last session's
  // markers when a session starts.
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // The first time that `colour` was seen, or nothing after `limit`.
  std::optional<Clock::time_point> wait_for(uint32_t colour, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, limit, [&] {
      const auto it = seen_.find(colour);
      if (it != seen_.end()) at = it->second;
      return at.has_value();
    });
    return at;
  }

 private:
  void note(const uint8_t* rgb, Clock::time_point now) {
    std::lock_guard lock(mu_);
    for (uint32_t c : colours_) {
      if (close_to(rgb, c)) seen_.emplace(c, now);  // the first time only
    }
    cv_.notify_all();
  }

  void take_tile(const VideoMsg::Tile& t, Clock::time_point now) {
    if (t.frame_w == 0 || t.frame_h == 0) return;
    const int cx = (kMarkX + kMark / 2) * t.frame_w / static_cast<int>(kW);
    const int cy = (kMarkY + kMark / 2) * t.frame_h / static_cast<int>(kH);
    if (cx < t.x || cx >= t.x + t.w || cy < t.y || cy >= t.y + t.h) return;
    std::vector<uint8_t> rgb(size_t{t.w} * t.h * 3);
    if (tjDecompress2(tj_, t.jpeg.data(), static_cast<unsigned long>(t.jpeg.size()), rgb.data(), t.w, 0, t.h,
                      TJPF_RGB, 0) != 0) {
      return;
    }
    note(&rgb[(static_cast<size_t>(cy - t.y) * t.w + (cx - t.x)) * 3], now);
  }

  void take_chunk(const VideoMsg::H264Chunk& c, Clock::time_point now) {
    if (c.index == 0) unit_.clear();
    unit_.insert(unit_.end(), c.data.begin(), c.data.end());
    if (c.index + 1 < c.count) return;
    auto pictures = decoder_.decode(unit_);
    unit_.clear();
    if (!pictures) return;
    for (const auto& p : *pictures) {
      const int cx = (kMarkX + kMark / 2) * p.w / static_cast<int>(kW);
      const int cy = (kMarkY + kMark / 2) * p.h / static_cast<int>(kH);
      if (cx < p.w && cy < p.h) note(p.at(cx, cy), now);
    }
  }

  const std::vector<uint32_t> colours_;
  tjhandle tj_;
  test::H264Decoder decoder_;
  Bytes unit_;  // the access unit being put together (the channel is ordered)
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Clock::time_point> seen_;
};

// Noise on the busy patch every 100 ms from its own X connection, until
// stopped.
class BusyPatch {
 public:
  BusyPatch() {
    std::mt19937 rng(7);
    for (auto& p : patches_) {
      p.resize(size_t{kNoiseW} * kNoiseH * 4);
      for (auto& v : p) v = static_cast<uint8_t>(rng());
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BusyPatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    Screen screen;
    auto next = Clock::now();
    for (size_t i = 0; !stop_; ++i) {
      screen.show_at(patches_[i % patches_.size()], kNoiseX, kNoiseY, kNoiseW, kNoiseH);
      next += kNoiseEvery;
      std::this_thread::sleep_until(next);
    }
  }

  std::array<Picture, 8> patches_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  std::string link;
  std::string codec;
  std::vector<double> marker_ms;
  std::vector<double> in_order;  // -1: never shown
  int markers_lost = 0;
  std::optional<double> stop_ms;
  double bytes_per_s = 0;
  double cpu_ms_per_s = 0;
};

Result<Figures> measure(demo::LocalHost& host, const Path& path, const Link& link, bool h264, int n) {
  if (auto s = shape(path, link); !s) return fail(s.error());
  Figures f;
  f.link = link.name;
  f.codec = h264 ? "H.264" : "tiles";
  const auto colours = marker_colours();
  auto watched = colours;
  watched.push_back(kBlack);
  MarkerWatch markers(watched);
  // The marker's cell turns black before the session starts, and the run
  // begins once the viewer shows it: on a slow link the first whole picture
  // takes seconds, and neither it nor the last session's stop may count as
  // this session's markers.
  Screen screen;
  screen.fill(kMarkX, kMarkY, kMark, kMark, kBlack);
  // Every row starts from the same screen: the last row's noise would go out
  // again in this session's first picture and its rolling refresh, and the
  // first marker would wait behind it.
  screen.fill(kNoiseX, kNoiseY, kNoiseW, kNoiseH, kBackground);
  Viewer viewer(host, fmt::format("s-enlace-{}", n), h264, [&](const std::vector<uint8_t>& d) { markers.take(d); });
  if (auto s = viewer.open(); !s) return fail(s.error());
  if (!markers.wait_for(kBlack, kCatchUpLimit)) return fail("el visor no llegó a mostrar la primera imagen");
  std::this_thread::sleep_for(2s);  // the rest of that picture, and a quiet link
  markers.forget();

  const pid_t pid = host.pid();
  const double cpu0 = process_cpu_ms(pid);
  const uint64_t bytes0 = viewer.watch.bytes();
  const auto t0 = Clock::now();
  std::optional<BusyPatch> busy(std::in_place);
  std::vector<Clock::time_point> drawn;
  for (int i = 0; i < kMarkers; ++i) {
    drawn.push_back(Clock::now());
    screen.fill(kMarkX, kMarkY, kMark, kMark, colours[static_cast<size_t>(i)]);
    std::this_thread::sleep_until(drawn.back() + kMarkerEvery);
  }
  const auto stopped = Clock::now();
  busy.reset();
  screen.fill(kMarkX, kMarkY, kMark, kMark, colours.back());
  const double busy_s = std::chrono::duration<double>(stopped - t0).count();
  f.bytes_per_s = static_cast<double>(viewer.watch.bytes() - bytes0) / busy_s;
  f.cpu_ms_per_s = (process_cpu_ms(pid) - cpu0) / busy_s;
  if (auto at = markers.wait_for(colours.back(), kCatchUpLimit)) f.stop_ms = ms_between(stopped, *at);
  // Every marker that was going to arrive has: the stop came after them.
  for (int i = 0; i < kMarkers; ++i) {
    const auto at = markers.wait_for(colours[static_cast<size_t>(i)], 0ms);
    const double ms = at ? ms_between(drawn[static_cast<size_t>(i)], *at) : -1;
    f.in_order.push_back(ms);
    if (at) {
      f.marker_ms.push_back(ms);
    } else {
      ++f.markers_lost;
    }
  }
  viewer.close();
  return f;
}

std::string ms_text(double ms) { return ms >= 1000 ? fmt::format("{:.1f} s", ms / 1000) : fmt::format("{:.0f} ms", ms); }

void print_report(const Path& path, const std::vector<Figures>& all) {
  if (path.rtt_ms > 0) std::printf("\nida y vuelta del enlace: %d ms (wirefilter)\n", path.rtt_ms);
  std::printf("\n| enlace | códec | marca: mediana / p90 / máx | marcas perdidas | al parar | bytes/s | CPU tarvo |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& f : all) {
    const double max = f.marker_ms.empty() ? 0 : *std::max_element(f.marker_ms.begin(), f.marker_ms.end());
    std::printf("| %s | %s | %s / %s / %s | %d de %d | %s | %.0f kB/s | %.0f ms/s |\n", f.link.c_str(),
                f.codec.c_str(), ms_text(median(f.marker_ms)).c_str(), ms_text(percentile(f.marker_ms, 0.9)).c_str(),
                ms_text(max).c_str(), f.markers_lost, kMarkers,
                f.stop_ms ? ms_text(*f.stop_ms).c_str() : "no llegó", f.bytes_per_s / 1000, f.cpu_ms_per_s);
  }
  // Each marker in the order drawn, to tell a session's first seconds from
  // its steady state.
  std::printf("\nmarcas una a una (ms):\n");
  for (const auto& f : all) {
    std::string each;
    for (double ms : f.in_order) each += fmt::format(" {:.0f}", ms);
    std::printf("  %s, %s:%s\n", f.link.c_str(), f.codec.c_str(), each.c_str());
  }
}

Status run(const std::string& tarvo, const Path& path) {
  auto x = test::XvfbServer::start(kW, kH);
  if (!x) return fail(x.error());
  {
    Screen screen;
    if (!screen.ok()) return fail("no se pudo abrir el display de Xvfb");
    screen.fill(0, 0, kW, kH, 0x303840);
  }
  demo::LocalHost::Network network;
  if (!path.agent_netns.empty()) network = {kViewerAddress, path.agent_netns};
  demo::LocalHost host(network);
  if (const char* filter = std::getenv("TARVO_BENCH_LOG_FILTER")) host.log_filter = filter;
  if (auto s = host.start(std::filesystem::absolute(tarvo).string()); !s) {
    return fail(s.error().caused_by(host.stderr_text()));
  }
  std::vector<Figures> all;
  int n = 0;
  for (bool h264 : {false, true}) {
    for (const Link& link : kLinks) {
      const std::string row = fmt::format("{}, {}", link.name, h264 ? "H.264" : "tiles");
      if (const char* only = std::getenv("TARVO_BENCH_ONLY"); only && row.find(only) == std::string::npos) continue;
      std::printf("%s\n", row.c_str());
      auto f = measure(host, path, link, h264, ++n);
      if (!f) return fail(f.error());
      all.push_back(std::move(*f));
      std::this_thread::sleep_for(3s);  // the closed session's last bytes leave
    }
  }
  (void)shape(path, kLinks[0]);
  print_report(path, all);
  auto stopped = host.stop();
  if (const char* keep = std::getenv("TARVO_BENCH_LOG")) {
    std::error_code ec;
    std::filesystem::copy_file(host.log_path(), keep, std::filesystem::copy_options::overwrite_existing, ec);
  }
  return stopped;
}

}  // namespace
}  // namespace tarvo::bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3 || std::string(argv[1]) != "--tarvo") {
    std::fprintf(stderr, "uso: bench_shaped_link --tarvo RUTA\n");
    return 2;
  }
  const auto path = tarvo::bench::path_from_environment();
  if (!tarvo::bench::only_loopback_and(path.agent_netns.empty() ? "lo" : tarvo::bench::kViewerTap)) {
    std::fprintf(stderr, "Error: hay interfaces de red además de lo: usa bench/run-shaped-link.sh\n");
    return 1;
  }
  const auto s = tarvo::bench::run(argv[2], path);
  if (!s) {
    std::fprintf(stderr, "Error: %s\n", s.error().report().c_str());
    return 1;
  }
  return 0;
}
