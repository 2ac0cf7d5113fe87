// What a whole session costs the real `tarvo`: the agent against the
// signalling test server, a private 1920 x 1080 Xvfb and the WebRTC test
// viewer on loopback, which sends its stats every second and pings as a
// real viewer does. One run measures, in this order:
//
//   idle      CPU ms per second of every thread of tarvo (and of Xvfb) while
//             nothing changes on the screen, with how often each thread runs
//   updates   full-screen changes of text-like, photo-like and noise content
//             put on the root window, and the viewer's refresh request:
//             tarvo's CPU (what idle costs over the same time taken off) and
//             the wall time from the change to the last tile, bytes sent
//   latency   a 128 x 128 change, 50-300 ms apart: X change to tile received
//   memory    tarvo's RSS before, during and 3 s after a session, and after
//             five sessions in a row
//   bare      TurboJPEG alone on the same tiles, and two rtc peers in this
//             process carrying the same bytes in messages of the same sizes:
//             what the host's work would cost with nothing around it,
//             measured right after each series of updates
//
// CPU per thread comes from /proc/<pid>/task/*/schedstat (nanoseconds; the
// process total from /proc/<pid>/stat beside it). Runs only where lo is the
// only interface: ./bench/run-session-cost.sh makes such a namespace.
//
//   bench_session_cost --tarvo build/host/tarvo
#include <fmt/format.h>
#include <net/if.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_memory.h"
#include "bench/session_rig.h"
#include "host/session_base/timestamps.h"
#include "proto/config_msg.h"
#include "proto/video_msg.h"
#include "rtc/rtc.h"
#include "tests/support/eventually.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"
#include "tools/session_demo/local_host.h"

// Last, and without its Status macro, which would hide ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace tarvo::bench {
namespace {

constexpr int kUpdatesPerContent = 5;
constexpr int kLatencyChanges = 30;
constexpr int kSessionsInARow = 5;
constexpr auto kIdleWindow = 5s;

// TARVO_BENCH_IDLE_S lengthens the idle window, to look at an idle host with
// a profiler meanwhile.
std::chrono::seconds idle_window() {
  if (const char* v = std::getenv("TARVO_BENCH_IDLE_S"); v != nullptr && std::atoi(v) > 0) {
    return std::chrono::seconds(std::atoi(v));
  }
  return kIdleWindow;
}
constexpr int kJpegQuality = 60;  // the host's starting quality
constexpr size_t kBareChannelBytes = 8'000'000;
// 1.5 s after the last change the host re-sends every cell, a few every
// 100 ms; two seconds without a tile means that pass is over.
constexpr auto kQuiet = 2s;

struct ThreadSample {
  std::string name;
  uint64_t cpu_ns = 0;
  uint64_t runs = 0;  // times it was put on a CPU
};

std::map<int, ThreadSample> thread_samples(pid_t pid) {
  std::map<int, ThreadSample> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    ThreadSample s;
    s.name = read_text(e.path() / "comm");
    if (!s.name.empty() && s.name.back() == '\n') s.name.pop_back();
    std::istringstream sched(read_text(e.path() / "schedstat"));
    uint64_t wait_ns = 0;
    if (!(sched >> s.cpu_ns >> wait_ns >> s.runs)) continue;
    out[std::stoi(e.path().filename().string())] = s;
  }
  return out;
}

// CPU of the threads alive at both ends of a window (threads that start and
// end inside it are only in process_cpu_ms).
double threads_cpu_ms(const std::map<int, ThreadSample>& a, const std::map<int, ThreadSample>& b) {
  double ns = 0;
  for (const auto& [tid, s] : b) {
    const auto it = a.find(tid);
    ns += static_cast<double>(s.cpu_ns - (it == a.end() ? 0 : it->second.cpu_ns));
  }
  return ns / 1e6;
}

// ---------------------------------------------------------------------------
// The screen

enum class Content { Text, Photo, Noise };
constexpr Content kContents[] = {Content::Text, Content::Photo, Content::Noise};

const char* content_name(Content c) {
  switch (c) {
    case Content::Text: return "texto";
    case Content::Photo: return "foto";
    case Content::Noise: return "ruido";
  }
  return "?";
}

// Dark strokes in 8 x 16 character cells on a light background.
Picture text_picture(uint32_t variant) {
  Picture px(size_t{kW} * kH * 4, 0);
  std::mt19937 rng(variant);
  const uint8_t paper = static_cast<uint8_t>(235 + variant % 16);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) put(px, x, y, paper, paper, 245);
  for (uint32_t cy = 0; cy + 16 <= kH; cy += 18)
    for (uint32_t cx = 0; cx + 8 <= kW; cx += 8) {
      if (rng() % 7 == 0) continue;
      const uint32_t bits = rng();
      for (uint32_t gy = 3; gy < 14; ++gy)
        for (uint32_t gx = 1; gx < 7; ++gx)
          if ((bits >> ((gy * 3 + gx) % 32)) & 1) put(px, cx + gx, cy + gy, 20, 20, 30);
    }
  return px;
}

// Smooth shapes with a little grain, like a photograph.
Picture photo_picture(uint32_t variant) {
  Picture px(size_t{kW} * kH * 4, 0);
  std::mt19937 rng(variant);
  const double phase = variant * 0.7;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const double fx = x / 170.0, fy = y / 130.0;
      const int grain = static_cast<int>(rng() % 9) - 4;
      auto chan = [&](double v) { return static_cast<uint8_t>(std::clamp(128.0 + 100.0 * v + grain, 0.0, 255.0)); };
      put(px, x, y, chan(std::sin(fx + phase) * std::cos(fy * 0.8)), chan(std::sin(fx * 0.6 + fy + phase)),
          chan(std::cos(fx * 0.3 - fy * 0.9 + phase)));
    }
  return px;
}

Picture noise_picture(uint32_t variant) {
  Picture px(size_t{kW} * kH * 4, 0);
  std::mt19937 rng(variant);
  for (auto& v : px) v = static_cast<uint8_t>(rng());
  return px;
}

Picture make_picture(Content c, uint32_t variant) {
  switch (c) {
    case Content::Text: return text_picture(variant);
    case Content::Photo: return photo_picture(variant);
    case Content::Noise: return noise_picture(variant);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The measurements

struct IdleFigures {
  double process_ms_per_s = 0;
  double xvfb_ms_per_s = 0;
  size_t threads = 0;
  double video_bytes_per_s = 0;  // what still arrives on the video channel
  double tiles_per_s = 0, cursors_per_s = 0, cursor_shapes_per_s = 0;
  struct Row {
    std::string name;
    int tid = 0;
    double ms_per_s = 0;
    double runs_per_s = 0;
  };
  std::vector<Row> rows;
};

IdleFigures measure_idle(pid_t host, pid_t xvfb, VideoWatch& watch) {
  watch.wait_quiet(kQuiet, 15s);
  const uint64_t bytes_before = watch.bytes();
  const size_t tiles_before = watch.count();
  const auto cursors_before = watch.cursors();
  const auto a = thread_samples(host);
  const double pa = process_cpu_ms(host), xa = process_cpu_ms(xvfb);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(idle_window());
  const auto b = thread_samples(host);
  const double pb = process_cpu_ms(host), xb = process_cpu_ms(xvfb);
  const double secs = ms_between(t0, Clock::now()) / 1000.0;
  IdleFigures f;
  f.process_ms_per_s = (pb - pa) / secs;
  f.xvfb_ms_per_s = (xb - xa) / secs;
  f.threads = b.size();
  f.video_bytes_per_s = static_cast<double>(watch.bytes() - bytes_before) / secs;
  f.tiles_per_s = static_cast<double>(watch.count() - tiles_before) / secs;
  f.cursors_per_s = static_cast<double>(watch.cursors().first - cursors_before.first) / secs;
  f.cursor_shapes_per_s = static_cast<double>(watch.cursors().second - cursors_before.second) / secs;
  for (const auto& [tid, s] : b) {
    const auto it = a.find(tid);
    const ThreadSample before = it == a.end() ? ThreadSample{} : it->second;
    f.rows.push_back({s.name, tid, static_cast<double>(s.cpu_ns - before.cpu_ns) / 1e6 / secs,
                      static_cast<double>(s.runs - before.runs) / secs});
  }
  std::sort(f.rows.begin(), f.rows.end(), [](const auto& x, const auto& y) { return x.ms_per_s > y.ms_per_s; });
  return f;
}

struct UpdateFigures {
  std::string name;
  double cpu_ms = 0;       // median, threads' accounting, idle share taken off
  double cpu_ms_stat = 0;  // mean, /proc/<pid>/stat over all updates, idle share taken off
  double wall_ms = 0;      // median, change (or request) to last tile
  double bytes = 0;        // median per update
  std::vector<size_t> message_sizes;  // every tile message of every update
  std::vector<Picture> pictures;      // what the screen showed at each update
  double bare_jpeg_ms = 0;
  double bare_channel_ms_per_mb = 0;
};

// `trigger(i)` makes update i happen. It is over when the viewer has a tile
// of every cell from after the trigger, and its CPU is counted until tarvo
// has had 100 ms to finish what the last tile left.
Result<UpdateFigures> measure_updates(UpdateFigures f, const std::function<void(size_t)>& trigger, Viewer& viewer,
                                      pid_t host, double idle_ms_s) {
  std::vector<double> cpu, wall, bytes;
  const double stat_start = process_cpu_ms(host);
  const auto series_start = Clock::now();
  for (size_t i = 0; i < f.pictures.size(); ++i) {
    const size_t from = viewer.watch.count();
    const auto a = thread_samples(host);
    const auto t0 = Clock::now();
    trigger(i);
    auto tiles = viewer.watch.wait_whole_screen(from, 10s);
    if (!tiles) return fail(fmt::format("la actualización ({}) no llegó entera", f.name));
    std::this_thread::sleep_for(100ms);
    const auto b = thread_samples(host);
    const double window_s = ms_between(t0, Clock::now()) / 1000.0;
    cpu.push_back(threads_cpu_ms(a, b) - idle_ms_s * window_s);
    wall.push_back(ms_between(t0, tiles->back().at));
    double sum = 0;
    for (const auto& t : *tiles) {
      sum += static_cast<double>(t.bytes);
      f.message_sizes.push_back(t.bytes);
    }
    bytes.push_back(sum);
    std::this_thread::sleep_for(200ms);  // the next update starts on a quiet host
  }
  const double series_s = ms_between(series_start, Clock::now()) / 1000.0;
  f.cpu_ms_stat = (process_cpu_ms(host) - stat_start - idle_ms_s * series_s) / static_cast<double>(f.pictures.size());
  f.cpu_ms = median(cpu);
  f.wall_ms = median(wall);
  f.bytes = median(bytes);
  return f;
}

// Every cell of the screen changes at each update: pictures of one kind,
// each drawn from another variant.
Result<UpdateFigures> measure_content(Content content, Screen& screen, Viewer& viewer, pid_t host, double idle) {
  UpdateFigures f;
  f.name = content_name(content);
  for (int i = 0; i < kUpdatesPerContent; ++i) f.pictures.push_back(make_picture(content, 100 + i));
  std::vector<Picture> shown = f.pictures;  // XPutImage wants them writable
  return measure_updates(std::move(f), [&](size_t i) { screen.show(shown[i]); }, viewer, host, idle);
}

// The viewer asks for the whole screen again; nothing on it changes.
Result<UpdateFigures> measure_refresh(const Picture& shown, Viewer& viewer, pid_t host, double idle) {
  UpdateFigures f;
  f.name = "refresco";
  f.pictures.assign(kUpdatesPerContent, shown);
  return measure_updates(std::move(f), [&](size_t) { viewer.send_config(ConfigMsg::RequestRefresh{}); }, viewer,
                         host, idle);
}

struct Latency {
  double median_ms = 0, p90_ms = 0;
  int lost = 0;
};

Latency measure_latency(Screen& screen, Viewer& viewer) {
  std::mt19937 rng(7);
  std::vector<double> ms;
  Latency l;
  constexpr uint16_t kX = 5 * kCell, kY = 3 * kCell;
  for (int i = 0; i < kLatencyChanges; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 251));
    const size_t from = viewer.watch.count();
    const auto t0 = Clock::now();
    screen.fill(kX, kY, kCell, kCell, 0x102030u + 0x0b0705u * static_cast<unsigned>(i));
    if (auto tile = viewer.watch.wait_tile_at(from, kX, kY, 5s)) {
      ms.push_back(ms_between(t0, tile->at));
    } else {
      ++l.lost;
    }
  }
  l.median_ms = median(ms);
  l.p90_ms = percentile(ms, 0.9);
  return l;
}

// TurboJPEG alone on the cells of each picture, one thread, the host's quality.
double bare_jpeg_ms(const std::vector<Picture>& pictures) {
  tjhandle tj = tjInitCompress();
  unsigned long cap = tjBufSize(kCell, kCell, TJSAMP_444);
  unsigned char* buf = tjAlloc(static_cast<int>(cap));
  std::vector<double> per_picture;
  for (const auto& px : pictures) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    for (uint32_t y = 0; y < kH; y += kCell)
      for (uint32_t x = 0; x < kW; x += kCell) {
        unsigned long size = cap;
        tjCompress2(tj, px.data() + (size_t{y} * kW + x) * 4, static_cast<int>(std::min(kCell, kW - x)),
                    static_cast<int>(kW * 4), static_cast<int>(std::min(kCell, kH - y)), TJPF_BGRX, &buf, &size,
                    TJSAMP_444, kJpegQuality, TJFLAG_NOREALLOC);
      }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    per_picture.push_back((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
  }
  tjFree(buf);
  tjDestroy(tj);
  return median(per_picture);
}

double self_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Two peers of one factory in this process, one channel between them.
class BareChannel {
 public:
  Status open() {
    auto factory = rtc::Factory::create();
    if (!factory) return fail(factory.error());
    factory_ = *factory;
    auto a = factory_->create_peer_connection({});
    auto b = factory_->create_peer_connection({});
    if (!a || !b) return fail("no se pudieron crear los dos pares");
    sender_ = *a, receiver_ = *b;
    sender_->set_on_ice_candidate([this](std::optional<rtc::IceCandidate> c) { keep(c, to_receiver_); });
    receiver_->set_on_ice_candidate([this](std::optional<rtc::IceCandidate> c) { keep(c, to_sender_); });
    receiver_->set_on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
      ch->set_on_message([this](std::vector<uint8_t> data, bool) { received_ += data.size(); });
      std::lock_guard lock(mu_);
      incoming_ = ch;
    });
    auto ch = sender_->create_data_channel("video");
    if (!ch) return fail(ch.error());
    channel_ = *ch;
    auto offer = sender_->create_offer();
    if (!offer || !receiver_->set_remote_description("offer", offer->sdp)) return fail("oferta rechazada");
    auto answer = receiver_->create_answer();
    if (!answer || !sender_->set_remote_description("answer", answer->sdp)) return fail("respuesta rechazada");
    const bool up = test::eventually([&] {
      pump();
      return channel_->ready_state() == rtc::ReadyState::Open;
    }, 20s);
    return up ? ok() : fail("el canal directo no se abrió");
  }

  // CPU ms of this process per MB carried (both ends), the sizes repeated
  // until there are enough bytes to be sure of.
  double ms_per_mb(const std::vector<size_t>& sizes) {
    carry(sizes);  // the link's first bytes (congestion window, buffers) not counted
    std::vector<size_t> repeated;
    for (size_t total = 0; total < kBareChannelBytes;) {
      repeated.insert(repeated.end(), sizes.begin(), sizes.end());
      for (size_t n : sizes) total += n;
    }
    const double cpu0 = self_cpu_ms();
    const uint64_t total = carry(repeated);
    return (self_cpu_ms() - cpu0) / (static_cast<double>(total) / 1e6);
  }

  uint64_t carry(const std::vector<size_t>& sizes) {
    const std::vector<uint8_t> payload(*std::max_element(sizes.begin(), sizes.end()), 0x5a);
    const uint64_t start = received_;
    uint64_t total = 0;
    for (size_t n : sizes) {
      while (channel_->buffered_amount() > 1024 * 1024) std::this_thread::sleep_for(1ms);
      channel_->send(std::span(payload.data(), n));
      total += n;
    }
    test::eventually([&] { return received_ - start >= total; }, 20s);
    return total;
  }

  ~BareChannel() {
    if (sender_) sender_->close();
    if (receiver_) receiver_->close();
  }

 private:
  void keep(const std::optional<rtc::IceCandidate>& c, std::vector<rtc::IceCandidate>& to) {
    std::lock_guard lock(mu_);
    if (c) to.push_back(*c);
  }
  void pump() {
    std::vector<rtc::IceCandidate> s, r;
    {
      std::lock_guard lock(mu_);
      s.swap(to_sender_);
      r.swap(to_receiver_);
    }
    for (auto& c : s) (void)sender_->add_remote_candidate(c);
    for (auto& c : r) (void)receiver_->add_remote_candidate(c);
  }

  std::shared_ptr<rtc::Factory> factory_;
  std::shared_ptr<rtc::PeerConnection> sender_, receiver_;
  std::shared_ptr<rtc::DataChannel> channel_, incoming_;
  std::mutex mu_;
  std::vector<rtc::IceCandidate> to_sender_, to_receiver_;
  std::atomic<uint64_t> received_{0};
};

// ---------------------------------------------------------------------------
// The run

// MiB: all resident, and its anonymous, file and shared-memory parts.
struct MemorySample {
  double rss = 0, anon = 0, file = 0, shmem = 0;
};
struct Memory {
  MemorySample before, during, after, after_many;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
MemorySample memory_of(pid_t pid) {
  return {mib(rss_kib(pid)), mib(rss_anon_kib(pid)), mib(rss_file_kib(pid)), mib(rss_shmem_kib(pid))};
}

void print_report(const IdleFigures& idle, const std::vector<UpdateFigures>& updates, const Latency& lat,
                  const Memory& mem) {
  std::printf("\nreposo (sesión abierta, nada cambia, %lld s): tarvo %.1f ms CPU/s, Xvfb %.1f ms CPU/s, %zu hilos, "
              "%.0f B/s de vídeo\n",
              static_cast<long long>(idle_window().count()), idle.process_ms_per_s, idle.xvfb_ms_per_s, idle.threads,
              idle.video_bytes_per_s);
  std::printf("  por segundo: %.1f teselas, %.1f mensajes del puntero (%.1f con su imagen)\n", idle.tiles_per_s,
              idle.cursors_per_s, idle.cursor_shapes_per_s);
  std::printf("  %-18s %7s %10s %12s\n", "hilo", "tid", "ms CPU/s", "ejecuciones/s");
  for (const auto& r : idle.rows) {
    std::printf("  %-18s %7d %10.2f %12.1f\n", r.name.c_str(), r.tid, r.ms_per_s, r.runs_per_s);
  }
  std::printf("\nactualizaciones de pantalla completa (%d por contenido, medianas):\n", kUpdatesPerContent);
  std::printf("  %-8s %9s %12s %9s %8s %9s %10s %10s %8s\n", "", "CPU ms", "CPU ms", "pared ms", "KiB",
              "JPEG ms", "canal ms", "host", "host /");
  std::printf("  %-8s %9s %12s %9s %8s %9s %10s %10s %8s\n", "", "(hilos)", "(stat,media)", "", "", "solo",
              "solo/MB", "ms/MB", "solos");
  for (const auto& u : updates) {
    const double mb = u.bytes / 1e6;
    const double bare = u.bare_jpeg_ms + u.bare_channel_ms_per_mb * mb;
    std::printf("  %-8s %9.1f %12.1f %9.1f %8.0f %9.1f %10.1f %10.1f %8.2f\n", u.name.c_str(), u.cpu_ms,
                u.cpu_ms_stat, u.wall_ms, u.bytes / 1024.0, u.bare_jpeg_ms, u.bare_channel_ms_per_mb,
                mb > 0 ? u.cpu_ms / mb : 0.0, bare > 0 ? u.cpu_ms / bare : 0.0);
  }
  std::printf("\nlatencia de un cambio de 128x128 (%d cambios, 50-300 ms entre ellos): mediana %.2f ms, p90 %.2f ms",
              kLatencyChanges, lat.median_ms, lat.p90_ms);
  std::printf(lat.lost ? ", %d sin tesela\n" : "\n", lat.lost);
  std::printf("RSS de tarvo (MiB): antes %.1f / durante %.1f / 3 s después %.1f / tras %d sesiones %.1f\n",
              mem.before.rss, mem.during.rss, mem.after.rss, kSessionsInARow, mem.after_many.rss);
  auto part = [&](const char* name, double MemorySample::*field) {
    std::printf("  %-17s antes %.1f / durante %.1f / 3 s después %.1f / tras %d sesiones %.1f\n", name,
                mem.before.*field, mem.during.*field, mem.after.*field, kSessionsInARow, mem.after_many.*field);
  };
  part("anónima:", &MemorySample::anon);
  part("de archivos:", &MemorySample::file);
  part("compartida (shm):", &MemorySample::shmem);
}

Status run(const std::string& tarvo) {
  auto x = test::XvfbServer::start(kW, kH);
  if (!x) return fail(x.error());
  Screen screen;
  if (!screen.ok()) return fail("no se pudo abrir el display de Xvfb");
  auto first = make_picture(Content::Text, 1);
  screen.show(first);

  BareChannel bare;  // the reference channel, in this process
  if (auto s = bare.open(); !s) return s;
  demo::LocalHost host;
  if (auto s = host.start(std::filesystem::absolute(tarvo).string()); !s) return s;
  const pid_t pid = host.pid();
  std::this_thread::sleep_for(1s);
  Memory mem;
  mem.before = memory_of(pid);

  std::vector<UpdateFigures> updates;
  IdleFigures idle;
  Latency lat;
  {
    std::printf("sesión 1: conectando\n");
    Viewer viewer(host, "s-coste-1");
    if (auto s = viewer.open(); !s) return s;
    std::printf("reposo (tarvo pid %d)\n", static_cast<int>(pid));
    std::fflush(stdout);
    idle = measure_idle(pid, (*x)->pid(), viewer.watch);
    // Each series starts on a quiet host, its bare figures right after it,
    // so that the load of the machine weighs on both alike.
    auto series = [&](Result<UpdateFigures> u) -> Status {
      if (!u) return fail(u.error());
      u->bare_jpeg_ms = bare_jpeg_ms(u->pictures);
      u->bare_channel_ms_per_mb = bare.ms_per_mb(u->message_sizes);
      updates.push_back(std::move(*u));
      viewer.watch.wait_quiet(kQuiet, 15s);
      return ok();
    };
    for (Content c : kContents) {
      std::printf("actualizaciones: %s\n", content_name(c));
      if (auto s = series(measure_content(c, screen, viewer, pid, idle.process_ms_per_s)); !s) return s;
    }
    std::printf("actualizaciones: refresco pedido por el visor\n");
    const Picture last = updates.back().pictures.back();
    if (auto s = series(measure_refresh(last, viewer, pid, idle.process_ms_per_s)); !s) return s;
    std::printf("latencia\n");
    lat = measure_latency(screen, viewer);
    mem.during = memory_of(pid);
  }
  std::this_thread::sleep_for(3s);
  mem.after = memory_of(pid);
  for (int n = 2; n <= kSessionsInARow; ++n) {
    std::printf("sesión %d\n", n);
    Viewer viewer(host, fmt::format("s-coste-{}", n));
    if (auto s = viewer.open(); !s) return s;
    auto pic = make_picture(Content::Photo, 200 + n);
    screen.show(pic);
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(3s);
  mem.after_many = memory_of(pid);
  print_report(idle, updates, lat, mem);
  return host.stop();
}

}  // namespace
}  // namespace tarvo::bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3 || std::string(argv[1]) != "--tarvo") {
    std::fprintf(stderr, "uso: bench_session_cost --tarvo RUTA\n");
    return 2;
  }
  if (!tarvo::bench::only_loopback()) {
    std::fprintf(stderr, "Error: hay interfaces de red además de lo: usa bench/run-session-cost.sh\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto s = tarvo::bench::run(argv[2]);
  std::printf("duración: %.0f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!s) {
    std::fprintf(stderr, "Error: %s\n", s.error().report().c_str());
    return 1;
  }
  return 0;
}
