// The OpenGL 3 painter: the toolkit's OpenGL 3 back end on a GLFW context.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <vector>

#include "host/support/support_window.h"

namespace tarvo {
namespace {

// Draws through the GL context that init makes current, so set_window_hints has to run before the
// window is created and init before a texture is uploaded or a frame drawn.
class GlPainter final : public Painter {
 public:
  const char* name() const override { return "OpenGL"; }

  void set_window_hints() override {
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  }

  Status init(GLFWwindow* window) override {
    window_ = window;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) return fail("no se pudo iniciar la entrada de la ventana");
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
      // Undoes the input half that did start; backend_ is still false, so a later shutdown returns
      // at once.
      ImGui_ImplGlfw_Shutdown();
      return fail("no se pudo iniciar el motor OpenGL");
    }
    backend_ = true;
    return ok();
  }

  std::optional<ImTextureID> upload_texture(const GuiImage& img) override {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // Only level 0 is uploaded, and GL's default minifying filter expects mipmaps, without which
    // the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width, img.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
    textures_.push_back(tex);
    // The GL name itself travels as the toolkit's texture handle, while textures_ keeps it for
    // deletion in shutdown.
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex));
  }

  void new_frame() override { ImGui_ImplOpenGL3_NewFrame(); }

  void render(ImDrawData* frame) override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    // Uses the style's window background, with opacity fixed at 1, for whatever the draw lists
    // leave uncovered.
    glClearColor(c.x, c.y, c.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(frame);
    glfwSwapBuffers(window_);
  }

  void shutdown() override {
    // Makes a second call, or one after a failed init, do nothing. The textures go first, while
    // the context they belong to is still in use.
    if (!backend_) return;
    if (!textures_.empty()) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
    textures_.clear();
    ImGui_ImplOpenGL3_Shutdown();
    backend_ = false;
  }

 private:
  GLFWwindow* window_ = nullptr;
  std::vector<GLuint> textures_;
  bool backend_ = false;
};

}  // namespace

std::unique_ptr<Painter> make_gl_painter() { return std::make_unique<GlPainter>(); }

}  // namespace tarvo
