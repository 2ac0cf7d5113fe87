/*
 * Builds a CaptureEnv from the screen's members except `desktops`, with `now` reading the clock
 * CaptureEnv names.
 */
#include "host/video/screen_services.h"

namespace tarvo {

CaptureEnv capture_env(const ScreenServices& screen) {
  CaptureEnv env;
  env.monitor_source = screen.monitor_source;
  env.grabber = screen.grabber;
  env.graphics = screen.graphics;
  env.d3d11 = screen.d3d11;
  env.now = [] { return CaptureEnv::Clock::now(); };
  return env;
}

}  // namespace tarvo
