/*
 * Runs the screen capture in one timed pass per scale and turns the counts into a text report in
 * Spanish. The capturer, clock and sleep come from the options or get real defaults, so the loop
 * itself does not depend on real time or a real screen. The command mode passes the finished text
 * on to be saved and printed, and after that ends the process if no capturer could be made.
 */
#include "host/video/capture_selftest.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "host/config/logging.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = CaptureSelftestOptions::Clock;

constexpr const char* kVersion = "1.0.7";
constexpr uint8_t kScales[] = {100, 66};
constexpr auto kPassLength = 3s;
constexpr auto kTickPause = 5ms;

// Continues after a partial write with the rest of the text and repeats an interrupted call. Any
// other error ends it silently, leaving the file incomplete.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

SelftestReport run_capture_selftest(const CaptureSelftestOptions& given) {
  // Works on a copy, so the defaults filled in below do not reach the caller's options.
  CaptureSelftestOptions o = given;
  if (!o.new_capturer) o.new_capturer = [env = capture_env(o.screen)] { return capturer_new(env); };
  if (!o.now) o.now = [] { return Clock::now(); };
  if (!o.sleep) o.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };

  SelftestReport r;
  r.text = fmt::format("tarvo-host {} — autotest de captura\n", kVersion);
  auto made = o.new_capturer();
  if (!made) {
    r.text += fmt::format("no se pudo iniciar la captura: {}\n", made.error().message());
    return r;
  }
  TileCapture c = tile_capture_of(std::move(*made));
  r.text += fmt::format("fuente: {}\n",
                        uses_desktop_duplication(c.capturer) ? "Desktop Duplication (dirty rects)" : "GDI (BitBlt)");

  for (uint8_t scale : kScales) {
    capture_set_scale(c, scale);
    uint32_t ticks = 0;
    uint32_t frames = 0;
    uint32_t tiles = 0;
    uint32_t errors = 0;
    double total_ms = 0;
    double max_ms = 0;
    const auto start = o.now();
    // The cast drops fractions: 2.999 s counts as 2, so the pass runs until three full seconds
    // have gone by.
    while (std::chrono::duration_cast<std::chrono::seconds>(o.now() - start) < kPassLength) {
      const auto tick_start = o.now();
      auto tick = capture_tiles(c, 0);
      if (!tick) {
        // Only the first error of a pass is written out; the later ones just raise the count.
        if (++errors == 1) r.text += fmt::format("  error de captura: {}\n", tick.error().message());
      } else if (tick->has_value()) {
        ++frames;
        tiles += static_cast<uint32_t>((*tick)->encoded_tiles.size());
      }
      // Failed and unchanged ticks are timed too, but the pause after the tick is not.
      const double ms = std::chrono::duration<double, std::milli>(o.now() - tick_start).count();
      max_ms = std::max(max_ms, ms);
      total_ms += ms;
      ++ticks;
      o.sleep(kTickPause);
    }
    // The lower bound of 1 avoids a division by zero if the clock passes the limit before the
    // first tick.
    r.text += fmt::format("escala {}%: {} ticks en 3 s, {} frames con cambios, {} tiles, {:.1f} ms/tick (máx {:.0f}), "
                          "errores {}\n",
                          scale, ticks, frames, tiles, total_ms / std::max<uint32_t>(ticks, 1), max_ms, errors);
  }
  r.text += "(mové el mouse / una ventana durante la prueba para ver tiles)\n";
  // Capture errors do not fail the test; they show up in the counts.
  r.passed = true;
  return r;
}

std::filesystem::path save_and_print_selftest_report(std::string_view report, std::string_view file_name,
                                                     std::FILE* out) {
  const std::filesystem::path path = temp_dir() / std::string(file_name);
  if (auto fd = open_shared_temp_file(path, TempOpen::Truncate)) {
    write_all(*fd, report);
    ::close(*fd);
  }
  std::fwrite(report.data(), 1, report.size(), out);
  std::fputs("\n", out);
  const std::string where = fmt::format("(reporte en {})\n", path.string());
  std::fwrite(where.data(), 1, where.size(), out);
  std::fflush(out);
  return path;
}

Status capture_selftest(ScreenServices screen) {
  CaptureSelftestOptions options;
  options.screen = std::move(screen);
  const SelftestReport r = run_capture_selftest(options);
  save_and_print_selftest_report(r.text, kCaptureSelftestFile, stdout);
  // Comes after saving and printing, so a failed run leaves its report as well.
  if (!r.passed) std::exit(1);
  return ok();
}

}  // namespace tarvo
