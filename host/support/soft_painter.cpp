// The software painter: the frame's triangles rasterised by soft_raster into
// a frame buffer that lives across frames, then copied to the window.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include "host/support/soft_raster.h"
#include "host/support/support_window.h"
#include "platform/window_blit.h"

namespace tarvo {
namespace {

constexpr SoftTextureId kFontTexture = 1;

// Moves red from the low byte to bits 16 to 23, where the frame buffer holds it: 0xFF332211
// becomes 0x112233, and the opacity byte is dropped.
uint32_t clear_colour() {
  const ImU32 c = ImGui::GetColorU32(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
  const uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
  return r << 16 | g << 8 | b;
}

// The toolkit's vertex colours are unmultiplied; the rasteriser blends
// premultiplied ones.
SoftVertex soft_vertex(const ImDrawVert& v) {
  const uint32_t a = (v.col >> IM_COL32_A_SHIFT) & 0xFF;
  // Adding 127 rounds to nearest: c = 3 with a = 128 gives 511 / 255 = 2, where plain truncation
  // would give 1.
  auto pm = [a](uint32_t c) { return static_cast<uint8_t>((c * a + 127) / 255); };
  return {v.pos.x, v.pos.y, v.uv.x, v.uv.y, pm((v.col >> IM_COL32_R_SHIFT) & 0xFF),
          pm((v.col >> IM_COL32_G_SHIFT) & 0xFF), pm((v.col >> IM_COL32_B_SHIFT) & 0xFF), static_cast<uint8_t>(a)};
}

// Keeps every texture as pixels in textures_ and looks it up by the ID the draw commands carry.
// init has to store the font atlas before the first render, or text would find no texture.
class SoftPainter final : public Painter {
 public:
  const char* name() const override { return "software"; }

  // No GL context is created for the window; the finished pixels reach it through blit_to_window.
  void set_window_hints() override { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }

  Status init(GLFWwindow* window) override {
    window_ = window;
    if (!ImGui_ImplGlfw_InitForOther(window, true)) return fail("no se pudo iniciar la entrada de la ventana");
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* alpha = nullptr;
    int w = 0, h = 0;
    // Hands out one coverage byte per texel, building the atlas first if needed, so the fonts have
    // to be added before init. The bytes belong to the atlas; coverage_texture makes its own
    // pixels from them.
    io.Fonts->GetTexDataAsAlpha8(&alpha, &w, &h);
    textures_.put(kFontTexture, coverage_texture(static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                                 {alpha, static_cast<size_t>(w) * static_cast<size_t>(h)}));
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(kFontTexture)));
    return ok();
  }

  std::optional<ImTextureID> upload_texture(const GuiImage& img) override {
    // IDs only count up from 2, so an image cannot replace the font atlas or an earlier image.
    const SoftTextureId id = next_id_++;
    textures_.put(id, colour_texture(static_cast<uint32_t>(img.width), static_cast<uint32_t>(img.height), img.rgba));
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id));
  }

  void new_frame() override {}

  void render(ImDrawData* frame) override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    if (w <= 0 || h <= 0) return;  // minimised: nothing to paint
    fb_.resize(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    // resize keeps the old picture when the size is unchanged, so without this the new frame would
    // blend over the previous one.
    fb_.clear(clear_colour());
    // Pixels per point: at 2, a vertex at x = 10 lands on pixel column 20.
    const float ppp = frame->FramebufferScale.x;
    for (int n = 0; n < frame->CmdListsCount; ++n) rasterise_list(*frame->CmdLists[n], frame->DisplayPos, ppp);
    (void)blit_to_window(window_, {fb_.width, fb_.height, fb_.pixels});
  }

  void shutdown() override {}

 private:
  void rasterise_list(const ImDrawList& list, ImVec2 origin, float ppp) {
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;  // paint callbacks are not ours to run
      SoftMesh mesh;
      mesh.clip_min_x = cmd.ClipRect.x - origin.x;
      mesh.clip_min_y = cmd.ClipRect.y - origin.y;
      mesh.clip_max_x = cmd.ClipRect.z - origin.x;
      mesh.clip_max_y = cmd.ClipRect.w - origin.y;
      mesh.texture = static_cast<SoftTextureId>(reinterpret_cast<intptr_t>(cmd.TextureId));
      // Only the vertices this command uses, re-indexed from 0.
      uint32_t lo = UINT32_MAX, hi = 0;
      // Finds the span of vertices the command refers to. Indices 0 1 2 0 2 3 with a VtxOffset of
      // 100 give lo = 100 and hi = 103.
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const uint32_t idx = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset;
        lo = std::min(lo, idx);
        hi = std::max(hi, idx);
      }
      // Without elements lo is still UINT32_MAX and hi 0, so there is no span to copy.
      if (cmd.ElemCount == 0) continue;
      for (uint32_t v = lo; v <= hi; ++v) mesh.vertices.push_back(soft_vertex(list.VtxBuffer[static_cast<int>(v)]));
      // Subtracting lo matches the copied span: index 102 with lo = 100 becomes 2. The order is
      // kept, since each three indices form a triangle.
      for (unsigned i = 0; i < cmd.ElemCount; ++i)
        mesh.indices.push_back(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset - lo);
      // An ID the store does not know yields null, and the mesh is then filled with its vertex
      // colours alone.
      rasterise_mesh(fb_, mesh, textures_.find(mesh.texture), ppp);
    }
  }

  GLFWwindow* window_ = nullptr;
  FrameBuffer fb_;
  SoftTextureStore textures_;
  SoftTextureId next_id_ = kFontTexture + 1;
};

}  // namespace

std::unique_ptr<Painter> make_soft_painter() { return std::make_unique<SoftPainter>(); }

}  // namespace tarvo
