#pragma once
// What the screen is listed, captured and followed through. Whoever builds a
// session or a capture self-test passes them in: the program builds this
// machine's ones once (host/app/screen_setup.h), tests give fakes.
#include <memory>

#include "host/video/duplication_backend.h"
#include "platform/capture.h"
#include "platform/input_desktop.h"
#include "platform/monitors.h"

namespace tarvo {

struct ScreenServices {
  std::shared_ptr<MonitorSource> monitor_source;
  std::shared_ptr<ScreenGrabber> grabber;
  std::shared_ptr<GraphicsSystem> graphics;
  // The one-time load of the graphics library, shared by every capturer of
  // `graphics`.
  std::shared_ptr<D3d11Library> d3d11;
  std::shared_ptr<DesktopService> desktops;
};

// A capturer's environment over `screen` with the steady clock.
CaptureEnv capture_env(const ScreenServices& screen);

}  // namespace tarvo
