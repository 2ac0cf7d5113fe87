#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/window_blit.h"

namespace tarvo {

bool blit_to_window(GLFWwindow* window, const WindowPicture& picture) {
  Display* dpy = glfwGetX11Display();
  const Window win = glfwGetX11Window(window);
  if (dpy == nullptr || win == 0 || picture.width == 0 || picture.height == 0) return false;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, win, &attrs)) return false;
  // Our pixels are 0x00RRGGBB words: a 24-bit TrueColor image of 32 bits
  // per pixel takes them as they are.
  XImage* image = XCreateImage(dpy, attrs.visual, static_cast<unsigned>(attrs.depth), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(picture.pixels.data())),
                               picture.width, picture.height, 32, static_cast<int>(picture.width * 4));
  if (image == nullptr) return false;
  const GC gc = DefaultGC(dpy, DefaultScreen(dpy));
  XPutImage(dpy, win, gc, image, 0, 0, 0, 0, picture.width, picture.height);
  // The pixels are the caller's: detach them before the image is freed.
  image->data = nullptr;
  XDestroyImage(image);
  XFlush(dpy);
  return true;
}

}  // namespace tarvo
