#pragma once
// The support window's shell: a GLFW window running support_app_update
// once per frame, painted by one of three painters (the toolkit's Vulkan or
// OpenGL 3 back end, or our own software renderer), with input through the
// toolkit's GLFW adapter and repaints scheduled from what the frame asks.
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "host/config/host_config.h"
#include "host/support/support_app.h"
#include "platform/png.h"

struct GLFWwindow;
struct ImDrawData;

namespace tarvo {

class Painter {
 public:
  virtual ~Painter() = default;
  // The name used in the support log's lines.
  virtual const char* name() const = 0;
  // Window hints for glfwCreateWindow (the kind of context, if any).
  virtual void set_window_hints() = 0;
  // Sets the painter and the toolkit's back ends up on the new window.
  virtual Status init(GLFWwindow* window) = 0;
  virtual std::optional<ImTextureID> upload_texture(const GuiImage& image) = 0;
  virtual void new_frame() = 0;
  // Paints the frame and shows it.
  virtual void render(ImDrawData* frame) = 0;
  virtual void shutdown() = 0;
};

std::unique_ptr<Painter> make_gl_painter();
std::unique_ptr<Painter> make_vulkan_painter();
std::unique_ptr<Painter> make_soft_painter();

struct WindowOptions {
  std::string title = kSupportWindowTitle;
  int width = static_cast<int>(kSupportWindowWidth);
  int height = static_cast<int>(kSupportWindowHeight);
  std::optional<RgbaBitmap> icon;
};

// What each attempt builds its application from.
struct AppCaptures {
  std::shared_ptr<SupportState> state;
  std::optional<HostConfig> pending_config;
  bool consent_accepted = false;
};

// Opens the window, runs it until the user closes it (success) or fails
// with "no se pudo crear la ventana: ..." and the like. The process may end
// inside (the window's buttons).
Status run_support_window(Painter& painter, const WindowOptions& options, const AppCaptures& captured);

// When the next frame is painted after one that asked for `repaint_after`
// seconds: at once for zero, after that delay, or only on input when there
// is no delay or it is an hour or more (the toolkit's way of saying that no
// repaint is needed).
struct RepaintPlan {
  enum Kind { Now, After, OnInput } kind;
  double seconds = 0;
  bool operator==(const RepaintPlan&) const = default;
};
RepaintPlan plan_repaint(std::optional<double> repaint_after);

// The embedded 256 x 256 icon as RGBA; none when it cannot be decoded.
std::optional<RgbaBitmap> support_window_icon();

}  // namespace tarvo
