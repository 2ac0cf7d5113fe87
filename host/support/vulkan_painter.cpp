// The GPU painter: the toolkit's Vulkan back end on a GLFW surface.
#include <memory>

#include "host/support/support_window.h"

namespace tarvo {
namespace {

class VulkanPainter final : public Painter {
 public:
  const char* name() const override { return "Vulkan"; }
  void set_window_hints() override {}
  Status init(GLFWwindow*) override { return fail("Vulkan no disponible en esta compilación"); }
  std::optional<ImTextureID> upload_texture(const GuiImage&) override { return std::nullopt; }
  void new_frame() override {}
  void render(ImDrawData*) override {}
  void shutdown() override {}
};

}  // namespace

std::unique_ptr<Painter> make_vulkan_painter() { return std::make_unique<VulkanPainter>(); }

}  // namespace tarvo
