#pragma once
// `--capture-selftest`: runs the screen capture of the primary monitor for a
// few seconds at 100 % and at 66 % and counts what it produces, so that a
// technician can see on the machine itself which back end captures and how
// fast. The report is printed on standard output and saved as
// tarvo-capture-selftest.txt in the temporary folder; the process ends with
// exit code 1 when no capturer could be made, 0 otherwise.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/video/capturer.h"
#include "host/video/screen_services.h"
#include "host/video/tile_capture.h"

namespace tarvo {

inline constexpr const char* kCaptureSelftestFile = "tarvo-capture-selftest.txt";

struct CaptureSelftestOptions {
  using Clock = std::chrono::steady_clock;
  // Empty members: capturer_new() over `screen`, the steady clock, a real
  // sleep.
  ScreenServices screen;
  std::function<Result<Capturer>()> new_capturer;
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
};

struct SelftestReport {
  std::string text;  // every line ends with a line break
  bool passed = false;
};

// The test itself: both passes, the report text and whether it passed.
SelftestReport run_capture_selftest(const CaptureSelftestOptions& options = {});

// Saves `report` as `file_name` in the temporary folder (created or
// emptied; a failure is ignored, and a link or anything else that is not a
// regular file of ours is not written through), then prints the report, one
// more line break and "(reporte en <path>)" on `out`. Returns the path.
std::filesystem::path save_and_print_selftest_report(std::string_view report, std::string_view file_name,
                                                     std::FILE* out);

// The mode: runs the test on `screen`, saves and prints the report, and ends
// the process with exit code 1 when it failed; returns success otherwise.
Status capture_selftest(ScreenServices screen);

}  // namespace tarvo
