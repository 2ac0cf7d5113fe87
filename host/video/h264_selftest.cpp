/*
 * Feeds generated pictures to an encoder one at a time and turns what comes back into a text
 * report and a byte stream. run_h264_selftest probes, creates and then encodes; a failed probe or
 * creation returns the report as written so far, while a failed encode still gets its summary.
 * Each non-empty output goes two ways: its size, key flag and time into a Kept for summary, its
 * bytes through append_unit into the stream. Writing files, printing and exiting are left to
 * h264_selftest.
 */
#include "host/video/h264_selftest.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "host/config/logging.h"

namespace tarvo {
namespace {

constexpr const char* kVersion = "1.0.7";
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kFps = 20;
constexpr uint32_t kKbps = 2000;
constexpr uint32_t kFrames = 100;
constexpr uint32_t kBlock = 20;

struct Kept {
  uint64_t bytes = 0;
  bool keyframe = false;
  uint64_t ms = 0;
};

// The length goes in low byte first: a unit of 300 bytes is preceded by 2C 01 00 00.
void append_unit(Bytes& stream, const Bytes& unit) {
  const uint32_t n = static_cast<uint32_t>(unit.size());
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(n >> (8 * i)));
  stream.insert(stream.end(), unit.begin(), unit.end());
}

std::string summary(const std::vector<Kept>& kept, uint32_t empty) {
  const uint64_t n = kept.size();
  // With nothing kept the sums are 0, and a divisor of 1 makes the averages 0 instead of dividing
  // by zero.
  const uint64_t d = n == 0 ? 1 : n;
  uint64_t total = 0, keys = 0, ms = 0, min = n == 0 ? 0 : UINT64_MAX, max = 0;
  std::string blocks, positions;
  uint64_t block_sum = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Kept& k = kept[i];
    total += k.bytes;
    ms += k.ms;
    min = std::min(min, k.bytes);
    max = std::max(max, k.bytes);
    if (k.keyframe) {
      ++keys;
      // Positions count outputs with data, not encode calls: after two empty calls at the start,
      // the output of call 52 is listed as 50.
      positions += fmt::format("{}{}", positions.empty() ? "" : ", ", i);
    }
    block_sum += k.bytes;
    // The last block may be short: 98 outputs give four blocks of 20 and one of 18.
    if ((i + 1) % kBlock == 0 || i + 1 == kept.size()) {
      blocks += fmt::format("{}{}KB", blocks.empty() ? "" : " ", block_sum / 1024);
      block_sum = 0;
    }
  }
  std::string s;
  s += fmt::format("frames: {} con datos, {} vacíos (latencia de pipeline), keyframes: {} (esperados 2)\n", n, empty, keys);
  // The bitrate is the average size at the nominal rate, not at the measured speed: 1,000,000
  // bytes in 100 outputs give 80,000 bits each, times 20 is 1600 kbps.
  s += fmt::format("bytes/frame: min {}, prom {}, max {} → {} kbps a {} fps; encode {} ms/frame\n", min, total / d, max,
                   (total * 8 * kFps / d) / 1000, kFps, ms / d);
  s += fmt::format("bytes por bloque de 20 frames: {}\n", blocks);
  s += fmt::format("keyframes en posiciones: {}\n", positions);
  return s;
}

bool write_stream_file(const std::filesystem::path& path, const Bytes& stream) {
  auto fd = open_shared_temp_file(path, TempOpen::Truncate);
  if (!fd) return false;
  size_t at = 0;
  // write may take only part of the data, so each round continues at `at`; a call interrupted by a
  // signal is repeated.
  while (at < stream.size()) {
    const ssize_t n = ::write(*fd, stream.data() + at, stream.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed write of the contents is not reported
    at += static_cast<size_t>(n);
  }
  ::close(*fd);
  return true;
}

}  // namespace

Bytes h264_selftest_picture(uint32_t i) {
  Bytes px(size_t{kWidth} * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = px.data() + size_t{y} * kWidth * 4;
    const bool square_row = y >= 200 && y <= 399;
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = row + size_t{x} * 4;
      // The square moves 9 columns per frame; at frame 99 it covers columns 891 to 1090, still
      // inside the picture.
      if (square_row && x >= 9 * i && x <= 9 * i + 199) {
        p[0] = 230, p[1] = 60, p[2] = 40;
      } else {
        p[0] = static_cast<uint8_t>(x * 255 / kWidth);
        p[1] = static_cast<uint8_t>(y * 255 / kHeight);
        p[2] = 90;
      }
      p[3] = 255;
    }
  }
  return px;
}

H264SelftestResult run_h264_selftest(const H264SelftestOptions& given) {
  H264SelftestOptions o = given;
  if (!o.probe) o.probe = [] { return probe_h264_encoder(); };
  if (!o.create) o.create = [](uint32_t w, uint32_t h, uint32_t f, uint32_t k) { return create_h264_encoder(w, h, f, k); };

  H264SelftestResult r;
  std::string& t = r.report.text;
  t = fmt::format("tarvo-host {} — autotest H.264 por hardware\n", kVersion);
  auto name = o.probe();
  if (!name) {
    t += fmt::format("SIN encoder por hardware: {}\n", name.error().message());
    return r;
  }
  t += fmt::format("encoder detectado: {}\n", *name);
  auto encoder = o.create(kWidth, kHeight, kFps, kKbps);
  if (!encoder) {
    t += fmt::format("no se pudo crear el encoder: {}\n", encoder.error().message());
    return r;
  }
  t += fmt::format("{}x{} @{}fps {} kbps, bitrate dinámico: {}\n", kWidth, kHeight, kFps, kKbps,
                   encoder->dynamic_bitrate ? "true" : "false");

  // Set before the first encode, so a run that fails at frame 0 still leaves a stream file.
  r.stream_due = true;
  std::vector<Kept> kept;
  uint32_t empty = 0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    const Bytes picture = h264_selftest_picture(i);
    // The clock starts once the picture is drawn, so drawing does not count as encode time.
    const auto start = std::chrono::steady_clock::now();
    auto out = h264_encode(*encoder, packed_frame(picture, kWidth, kHeight), std::nullopt, i == 0 || i == 50);
    if (!out) {
      t += fmt::format("frame {}: error de encode: {}\n", i, out.error().message());
      break;
    }
    if (out->empty()) {
      ++empty;
      continue;
    }
    const bool key = contains_idr(*out);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    kept.push_back(Kept{out->size(), key, static_cast<uint64_t>(ms.count())});
    append_unit(r.stream, *out);
  }
  t += summary(kept, empty);
  // One output with data is enough to pass; key frame count and bitrate are only reported.
  r.report.passed = !kept.empty();
  return r;
}

Status h264_selftest() {
  H264SelftestResult r = run_h264_selftest();
  const std::filesystem::path stream_path = temp_dir() / kH264SelftestStreamFile;
  if (r.stream_due) {
    if (write_stream_file(stream_path, r.stream)) r.report.text += fmt::format("stream: {}\n", stream_path.string());
  }
  save_and_print_selftest_report(r.report.text, kH264SelftestFile, stdout);
  // std::exit does not return, so both files must be written by now.
  if (!r.report.passed) std::exit(1);
  return ok();
}

}  // namespace tarvo
