#pragma once
// The capture back ends of platform/capture.h on an X server: the Desktop
// Duplication model over MIT-SHM, DAMAGE, XFIXES and XQueryPointer, and the
// whole-monitor capture over XGetImage.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture.h"
#include "platform/monitors.h"

namespace tarvo {

// The X server's graphics (see the top of platform/capture.h). `display`
// none: the DISPLAY environment variable at each device creation. `kit`:
// where the outputs come from (none: XRandR on the same display).
//
// Fault injection for tests of the real back end: the next calls of the
// named kind on any duplication of this system fail with the given code.
class X11GraphicsSystem final : public GraphicsSystem {
 public:
  explicit X11GraphicsSystem(std::optional<std::string> display = std::nullopt,
                             std::shared_ptr<ScreenKit> kit = nullptr);
  ~X11GraphicsSystem() override;

  uint32_t load_library(std::string_view name, uint32_t flags) override;
  bool find_entry_point(std::string_view name) override;
  HrResult<DeviceAndContext> create_device(const std::shared_ptr<DxgiAdapter>& adapter, uint32_t driver_type,
                                           uint32_t flags, uint32_t sdk_version) override;

  // The next `times` AcquireNextFrame calls fail with `code`.
  void inject_acquire_failure(HResult code, uint32_t times = 1);
  // The next `times` DuplicateOutput calls fail with `code`.
  void inject_duplicate_failure(HResult code, uint32_t times = 1);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The graphics system the program uses: the X server's unless a test
// installed another one.
std::shared_ptr<GraphicsSystem> default_graphics_system();
std::shared_ptr<GraphicsSystem> set_default_graphics_system(std::shared_ptr<GraphicsSystem> system);

// XGetImage of the root window over the monitor's rectangle (as `kit` reports
// it; none: XRandR on the same display); A is 255 in every pixel.
class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(std::optional<std::string> display = std::nullopt,
                            std::shared_ptr<ScreenKit> kit = nullptr);
  Result<RgbaImage> gdi_capture_monitor(MonitorHandle monitor, std::optional<CaptureRegion> region) override;

 private:
  std::optional<std::string> display_;
  std::shared_ptr<ScreenKit> kit_;
};

std::shared_ptr<ScreenGrabber> default_screen_grabber();
std::shared_ptr<ScreenGrabber> set_default_screen_grabber(std::shared_ptr<ScreenGrabber> grabber);

}  // namespace tarvo
