/*
 * Fills a CaptureEnv from `deps` and has `now` read the clock that CaptureEnv names.
 */
#include "host/video/screen_deps.h"

namespace tarvo {

CaptureEnv capture_env(const ScreenDeps& deps) {
  CaptureEnv env;
  env.kit = deps.kit;
  env.grabber = deps.grabber;
  env.graphics = deps.graphics;
  env.d3d11 = deps.d3d11;
  env.now = [] { return CaptureEnv::Clock::now(); };
  return env;
}

}  // namespace tarvo
