#pragma once
// The capture back ends of platform/capture.h on an X server: the Desktop
// Duplication model over MIT-SHM, DAMAGE, XFIXES and XQueryPointer, and the
// whole-monitor capture over XGetImage.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capture.h"
#include "platform/x11/display_connection.h"
#include "platform/monitors.h"

namespace tarvo {

// The X server's graphics (see the top of platform/capture.h). `display`
// none: the DISPLAY environment variable at each device creation. `monitor_source`:
// where the outputs come from (none: XRandR on the same display).
//
// Fault injection for tests of the real back end: the next AcquireNextFrame
// calls on any duplication of this system fail with the given code.
class X11GraphicsSystem final : public GraphicsSystem {
 public:
  explicit X11GraphicsSystem(std::optional<std::string> display = std::nullopt,
                             std::shared_ptr<MonitorSource> monitor_source = nullptr);
  ~X11GraphicsSystem() override;

  uint32_t load_library(std::string_view name, uint32_t flags) override;
  bool find_entry_point(std::string_view name) override;
  HrResult<DeviceAndContext> create_device(const std::shared_ptr<DxgiAdapter>& adapter, uint32_t driver_type,
                                           uint32_t flags, uint32_t sdk_version) override;

  // The next `times` AcquireNextFrame calls fail with `code`.
  void inject_acquire_failure(HResult code, uint32_t times = 1);

  struct ScreenAndFaults;

 private:
  std::shared_ptr<ScreenAndFaults> screen_and_faults_;
};

// The root window over the monitor's rectangle (as `monitor_source` reports it; none:
// XRandR on the same display), A = 255 in every pixel. One connection is
// kept, and a shared-memory image (MIT-SHM) of the last size captured, so a
// capture of the same size allocates nothing; where the server refuses
// shared memory, XGetImage does the copy. May be used from several threads
// (one capture at a time).
class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(std::optional<std::string> display = std::nullopt,
                            std::shared_ptr<MonitorSource> monitor_source = nullptr);
  ~X11ScreenGrabber() override;
  Status gdi_capture_monitor(MonitorHandle monitor, RgbaImage& into, std::optional<CaptureRegion> region) override;

  // Whether the last capture went through shared memory.
  bool uses_shared_memory() const;

 private:
  struct ConnectionAndImage;
  Display* connection();

  std::optional<std::string> display_;
  std::shared_ptr<MonitorSource> monitor_source_;
  mutable std::mutex mu_;
  std::unique_ptr<ConnectionAndImage> connection_and_image_;
};

}  // namespace tarvo
