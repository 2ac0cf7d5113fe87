#pragma once
// `--h264-selftest`: runs the hardware H.264 encoder on a synthetic moving
// picture (1280 x 720, 20 fps, 2000 kbit/s, 100 frames, key frames asked for
// at frames 0 and 50) and measures what it delivers. The report is printed
// and saved as tarvo-h264-selftest.txt in the temporary folder, the stream as
// tarvo-h264-selftest.h264 (each access unit behind its length, 32-bit
// little-endian); the process ends with exit code 1 when no encoder could be
// made or no frame came out, 0 otherwise.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "host/video/capture_selftest.h"
#include "host/video/h264_encoder.h"

namespace tarvo {

inline constexpr const char* kH264SelftestFile = "tarvo-h264-selftest.txt";
inline constexpr const char* kH264SelftestStreamFile = "tarvo-h264-selftest.h264";

struct H264SelftestOptions {
  // Empty: the process's encoder library.
  std::function<Result<std::string>()> probe;
  std::function<Result<H264Encoder>(uint32_t, uint32_t, uint32_t, uint32_t)> create;
};

struct H264SelftestResult {
  SelftestReport report;
  Bytes stream;  // what the stream file holds
  // The encoder was made, so the stream file is written (even when empty).
  bool stream_due = false;
};

// Frame i of the test picture: a horizontal red ramp, a vertical green ramp,
// blue 90, and a 200 x 200 square at column 9 i, rows 200..399.
Bytes h264_selftest_picture(uint32_t i);

// The test itself; the report ends before the stream line (the caller adds
// it once the stream file exists).
H264SelftestResult run_h264_selftest(const H264SelftestOptions& options = {});

// The mode: runs the test, saves the stream and the report, prints the
// report, and ends the process with exit code 1 when it failed.
Status h264_selftest();

}  // namespace tarvo
