#include "host/app/screen_setup.h"

#include "platform/linux/simulated_input_desktop.h"
#include "platform/x11/randr_monitors.h"
#include "platform/x11/screen_capture.h"

namespace tarvo {

ScreenDeps x11_screen_deps() {
  ScreenDeps deps;
  deps.kit = std::make_shared<XrandrScreenKit>();
  deps.grabber = std::make_shared<X11ScreenGrabber>(std::nullopt, deps.kit);
  deps.graphics = std::make_shared<X11GraphicsSystem>(std::nullopt, deps.kit);
  deps.d3d11 = std::make_shared<D3d11Library>();
  deps.desktops = std::make_shared<SimulatedDesktopService>();
  return deps;
}

}  // namespace tarvo
