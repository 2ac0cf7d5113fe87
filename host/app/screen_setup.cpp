/*
 * Builds a fresh set of screen services on each call, so two calls share no monitor source.
 */
#include "host/app/screen_setup.h"

#include "platform/linux/simulated_input_desktop.h"
#include "platform/x11/randr_monitors.h"
#include "platform/x11/screen_capture.h"

namespace tarvo {

ScreenServices x11_screen_services() {
  ScreenServices screen;
  screen.monitor_source = std::make_shared<XrandrMonitorSource>();
  // Needs monitor_source already assigned: the grabber and the graphics system both receive that
  // same object, and built earlier they would miss it.
  screen.grabber = std::make_shared<X11ScreenGrabber>(std::nullopt, screen.monitor_source);
  screen.graphics = std::make_shared<X11GraphicsSystem>(std::nullopt, screen.monitor_source);
  screen.d3d11 = std::make_shared<D3d11Library>();
  screen.desktops = std::make_shared<SimulatedDesktopService>();
  return screen;
}

}  // namespace tarvo
