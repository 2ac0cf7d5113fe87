#pragma once
// What a Capturer is made from in tests: virtual monitors with matching fake
// outputs on one adapter, a fake GDI grabber over the same layout, a load
// guard of its own and a manual clock.
#include <chrono>
#include <memory>
#include <vector>

#include "host/video/capturer.h"
#include "tests/fakes/fake_capture.h"
#include "tests/fakes/virtual_monitor_source.h"

namespace tarvo::test {

class CaptureRig {
 public:
  CaptureRig(std::vector<VirtualMonitor> monitors, std::vector<FakeOutput> outputs)
      : monitor_source(std::make_shared<VirtualMonitorSource>(std::move(monitors))),
        gfx(std::make_shared<FakeGraphicsSystem>(std::vector<std::vector<FakeOutput>>{std::move(outputs)})),
        grabber(std::make_shared<FakeScreenGrabber>(monitor_source)),
        lib(std::make_shared<D3d11Library>()) {}
  CaptureRig(const CaptureRig&) = delete;
  CaptureRig& operator=(const CaptureRig&) = delete;

  CaptureEnv env() {
    CaptureEnv e;
    e.monitor_source = monitor_source;
    e.grabber = grabber;
    e.graphics = gfx;
    e.d3d11 = lib;
    e.now = [this] { return now; };
    return e;
  }

  std::shared_ptr<VirtualMonitorSource> monitor_source;
  std::shared_ptr<FakeGraphicsSystem> gfx;
  std::shared_ptr<FakeScreenGrabber> grabber;
  std::shared_ptr<D3d11Library> lib;
  CaptureEnv::Clock::time_point now = CaptureEnv::Clock::time_point{} + std::chrono::hours(1000);
};

}  // namespace tarvo::test
