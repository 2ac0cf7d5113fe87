// The GPU painter: the toolkit's Vulkan back end on a GLFW surface (Mesa's
// software Vulkan driver under Xvfb).
#include <vulkan/vulkan.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_vulkan.h>
#include <imgui.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/support/support_window.h"

namespace tarvo {
namespace {

// The same minimum goes to the swapchain helper and to the back end's init, so both work with at
// least two images.
constexpr uint32_t kMinImageCount = 2;

// A zeroed Vulkan record of its type.
template <class T>
T vk_struct(VkStructureType type) {
  // Value initialisation leaves pNext null and flags zero, so callers set just the fields that
  // differ from zero.
  T v{};
  v.sType = type;
  return v;
}

// Gives the failed call and its numeric result, for example "vkCreateInstance: VkResult -9" for an
// incompatible driver.
std::string vk_error(const char* call, VkResult r) { return std::string(call) + ": VkResult " + std::to_string(r); }

// Owns the whole Vulkan stack of one window. The order is set_window_hints before the window
// exists, init once, then new_frame and render for each frame. init builds instance, surface,
// device, pool and swapchain, and starts the back end on top; render records and submits through
// draw and shows the image through present. wd_ carries the surface, swapchain, per-image frames
// and semaphores between these steps. Everything goes through a single queue, and release undoes
// whatever part was built.
class VulkanPainter final : public Painter {
 public:
  // The destructor may follow an explicit shutdown: release resets each handle and flag it
  // handles, so a second run finds nothing to destroy.
  ~VulkanPainter() override { release(); }

  const char* name() const override { return "Vulkan"; }

  // Without this hint GLFW makes an OpenGL context for the window, and glfwCreateWindowSurface
  // refuses such a window. It has to be set before the window is created.
  void set_window_hints() override { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }

  // Each step needs the one before: the swapchain needs device and surface, the back end needs the
  // render pass and image count of the swapchain. An early return leaves the parts made so far in
  // the members, where release finds them.
  Status init(GLFWwindow* window) override {
    window_ = window;
    if (!glfwVulkanSupported()) return fail("Vulkan no está disponible");
    if (auto st = create_device(); !st) return st;
    if (auto st = create_swapchain(); !st) return st;
    // The session shuts the adapter down once it is up, whatever follows.
    if (!ImGui_ImplGlfw_InitForVulkan(window, true)) return fail("no se pudo iniciar la entrada de la ventana");
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = instance_;
    info.PhysicalDevice = physical_;
    info.Device = device_;
    info.QueueFamily = queue_family_;
    info.Queue = queue_;
    info.DescriptorPool = pool_;
    info.MinImageCount = kMinImageCount;
    // The actual number of swapchain images, which may be higher than the minimum asked for.
    info.ImageCount = wd_.ImageCount;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    if (!ImGui_ImplVulkan_Init(&info, wd_.RenderPass)) {
      ImGui_ImplGlfw_Shutdown();
      return fail("no se pudo iniciar el motor Vulkan");
    }
    // From here release must shut the back end down, even if the font upload below fails.
    backend_ = true;
    return upload_fonts();
  }

  // The toolkit's Vulkan back end of this version knows no texture but its
  // font atlas: it binds the atlas for every draw command and never looks at
  // a command's texture, so an image drawn through it alone samples the atlas
  // (the logo came out as white speckles, the glyphs). A texture here is a
  // descriptor set of the same shape as the atlas's (one combined image
  // sampler for the fragment stage); bind_own_textures has it bound for the
  // commands that draw it.
  std::optional<ImTextureID> upload_texture(const GuiImage& img) override {
    if (img.width <= 0 || img.height <= 0) return std::nullopt;
    UserTexture t;
    // A failure can come after some handles were made; make_user_texture leaves them in t, and
    // destroy frees the ones that are set.
    if (!make_user_texture(img, t)) {
      destroy(t);
      return std::nullopt;
    }
    textures_.push_back(t);
    // The descriptor set handle itself serves as the texture id; is_own_texture and
    // bind_own_textures cast it back the same way.
    return reinterpret_cast<ImTextureID>(t.set);
  }

  void new_frame() override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    // A minimised window reports 0 x 0, and a swapchain cannot have that size. The rebuild then
    // waits: rebuild_ stays set until a frame with a real size comes. A size that differs from wd_
    // also triggers it, without any error from Vulkan.
    if (w > 0 && h > 0 && (rebuild_ || w != wd_.Width || h != wd_.Height)) {
      ImGui_ImplVulkan_SetMinImageCount(kMinImageCount);
      ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, queue_family_, nullptr, w, h,
                                             kMinImageCount);
      // The helper made new frames, so the index of an image of the old swapchain no longer
      // applies.
      wd_.FrameIndex = 0;
      rebuild_ = false;
    }
    ImGui_ImplVulkan_NewFrame();
  }

  void render(ImDrawData* frame) override {
    // An empty display area has nothing to record, so no image is acquired and the semaphores stay
    // untouched.
    if (frame->DisplaySize.x <= 0 || frame->DisplaySize.y <= 0) return;
    // The render pass clears to the window background of the current style, so a style change
    // shows in the next frame. Alpha is fixed at opaque.
    const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    wd_.ClearValue.color.float32[0] = c.x;
    wd_.ClearValue.color.float32[1] = c.y;
    wd_.ClearValue.color.float32[2] = c.z;
    wd_.ClearValue.color.float32[3] = 1.0f;
    // Presenting waits on the semaphore that the submit in draw signals, so it is skipped when
    // nothing was submitted.
    if (draw(frame)) present();
  }

  void shutdown() override { release(); }

 private:
  // Builds everything that does not depend on the window's size. The surface comes before the
  // queue choice, because a queue family is accepted only if it can present to this very surface.
  Status create_device() {
    uint32_t ext_count = 0;
    // GLFW names the surface extensions that its platform needs; without them enabled the surface
    // could not be created.
    const char** exts = glfwGetRequiredInstanceExtensions(&ext_count);
    auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "tarvo";
    app.apiVersion = VK_API_VERSION_1_0;
    auto ici = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = ext_count;
    ici.ppEnabledExtensionNames = exts;
    if (VkResult r = vkCreateInstance(&ici, nullptr, &instance_); r != VK_SUCCESS)
      return fail(vk_error("vkCreateInstance", r));

    uint32_t n = 0;
    // The first call gets the count, the second fills the vector. The first device listed is used,
    // without comparing devices.
    vkEnumeratePhysicalDevices(instance_, &n, nullptr);
    if (n == 0) return fail("no hay dispositivo Vulkan");
    std::vector<VkPhysicalDevice> devices(n);
    vkEnumeratePhysicalDevices(instance_, &n, devices.data());
    physical_ = devices[0];

    if (VkResult r = glfwCreateWindowSurface(instance_, window_, nullptr, &wd_.Surface); r != VK_SUCCESS)
      return fail(vk_error("glfwCreateWindowSurface", r));

    uint32_t qn = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> families(qn);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &qn, families.data());
    // UINT32_MAX marks "none found", since 0 is a valid family index.
    queue_family_ = UINT32_MAX;
    for (uint32_t i = 0; i < qn; ++i) {
      VkBool32 present = VK_FALSE;
      vkGetPhysicalDeviceSurfaceSupportKHR(physical_, i, wd_.Surface, &present);
      // One family must do both graphics and presenting, because draw and present share queue_.
      // The first match wins: with family 0 compute only and family 1 able to do both, the result
      // is 1.
      if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && present) {
        queue_family_ = i;
        break;
      }
    }
    if (queue_family_ == UINT32_MAX) return fail("ninguna cola Vulkan dibuja en esta ventana");

    const float priority = 1.0f;
    auto qci = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qci.queueFamilyIndex = queue_family_;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    // The swapchain is a device extension, so it has to be enabled here, apart from the instance
    // extensions.
    const char* device_exts[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    auto dci = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = 1;
    dci.ppEnabledExtensionNames = device_exts;
    if (VkResult r = vkCreateDevice(physical_, &dci, nullptr, &device_); r != VK_SUCCESS)
      return fail(vk_error("vkCreateDevice", r));
    vkGetDeviceQueue(device_, queue_family_, 0, &queue_);

    // These 16 sets are shared by the back end and upload_texture. If the pool cannot supply
    // another one, upload_texture returns no texture.
    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16}};
    auto pci = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    // destroy gives back sets one at a time with vkFreeDescriptorSets, which Vulkan allows only
    // for a pool made with this flag.
    pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pci.maxSets = 16;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = sizes;
    if (VkResult r = vkCreateDescriptorPool(device_, &pci, nullptr, &pool_); r != VK_SUCCESS)
      return fail(vk_error("vkCreateDescriptorPool", r));
    return ok();
  }

  Status create_swapchain() {
    // In order of preference. They are UNORM formats, so colour values are written without an sRGB
    // conversion.
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                                VK_FORMAT_R8G8B8_UNORM};
    wd_.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(physical_, wd_.Surface, formats, 4,
                                                              VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    // FIFO is the one mode that every Vulkan surface must support; it shows frames in step with
    // the display's refresh.
    const VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
    wd_.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(physical_, wd_.Surface, modes, 1);
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, queue_family_, nullptr, w, h,
                                           kMinImageCount);
    // Set before the check below, so that after a failure release hands the partly built window
    // data to the helper that knows its pieces.
    swapchain_ = true;
    if (wd_.Swapchain == VK_NULL_HANDLE) return fail("no se pudo crear la cadena de imágenes Vulkan");
    return ok();
  }

  Status upload_fonts() {
    // Borrows the command buffer of the current frame. No frame has been drawn yet when init calls
    // this, so its pool can be reset without a wait.
    ImGui_ImplVulkanH_Frame& f = wd_.Frames[wd_.FrameIndex];
    vkResetCommandPool(device_, f.CommandPool, 0);
    auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(f.CommandBuffer, &begin);
    ImGui_ImplVulkan_CreateFontsTexture(f.CommandBuffer);
    vkEndCommandBuffer(f.CommandBuffer);
    auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &f.CommandBuffer;
    if (VkResult r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE); r != VK_SUCCESS)
      return fail(vk_error("vkQueueSubmit", r));
    // The submit has no fence, so this wait is what tells that the copy has ended. Until then the
    // upload buffers freed below are still being read.
    vkDeviceWaitIdle(device_);
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    return ok();
  }

  // Acquires an image, records the frame and submits it. Returns false when there is nothing to
  // present.
  bool draw(ImDrawData* frame) {
    VkSemaphore acquired = wd_.FrameSemaphores[wd_.SemaphoreIndex].ImageAcquiredSemaphore;
    VkSemaphore done = wd_.FrameSemaphores[wd_.SemaphoreIndex].RenderCompleteSemaphore;
    // Waits without a time limit for an image. FrameIndex then picks the framebuffer, command pool
    // and fence, while SemaphoreIndex picks the semaphores: the image index is not known before
    // this call.
    VkResult r = vkAcquireNextImageKHR(device_, wd_.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &wd_.FrameIndex);
    // Both results ask for a new swapchain in the next new_frame. A suboptimal image was still
    // acquired and is drawn; an out-of-date swapchain gave no image, so the frame is dropped.
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
      rebuild_ = true;
      if (r == VK_ERROR_OUT_OF_DATE_KHR) return false;
    }
    ImGui_ImplVulkanH_Frame& f = wd_.Frames[wd_.FrameIndex];
    // The fence belongs to the last submit for this image. Its command buffer may still be
    // running, and resetting the pool before it ends is not allowed.
    vkWaitForFences(device_, 1, &f.Fence, VK_TRUE, UINT64_MAX);
    vkResetFences(device_, 1, &f.Fence);
    vkResetCommandPool(device_, f.CommandPool, 0);
    auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(f.CommandBuffer, &begin);
    auto rp = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    rp.renderPass = wd_.RenderPass;
    rp.framebuffer = f.Framebuffer;
    rp.renderArea.extent.width = static_cast<uint32_t>(wd_.Width);
    rp.renderArea.extent.height = static_cast<uint32_t>(wd_.Height);
    rp.clearValueCount = 1;
    rp.pClearValues = &wd_.ClearValue;
    vkCmdBeginRenderPass(f.CommandBuffer, &rp, VK_SUBPASS_CONTENTS_INLINE);
    // Has to run before RenderDrawData, because it rewrites the command lists that the back end is
    // about to walk.
    bind_own_textures(frame, f.CommandBuffer);
    ImGui_ImplVulkan_RenderDrawData(frame, f.CommandBuffer);
    vkCmdEndRenderPass(f.CommandBuffer);
    vkEndCommandBuffer(f.CommandBuffer);
    // Only the colour output waits for the acquired image; earlier stages such as the vertex work
    // may start before it is ready.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &f.CommandBuffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &done;
    // Signals the fence for the next use of this image and the done semaphore that present waits
    // on.
    return vkQueueSubmit(queue_, 1, &submit, f.Fence) == VK_SUCCESS;
  }

  void present() {
    // Must be the semaphore that draw signalled, so the index moves on only at the end of this
    // method.
    VkSemaphore done = wd_.FrameSemaphores[wd_.SemaphoreIndex].RenderCompleteSemaphore;
    auto info = vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &done;
    info.swapchainCount = 1;
    info.pSwapchains = &wd_.Swapchain;
    info.pImageIndices = &wd_.FrameIndex;
    const VkResult r = vkQueuePresentKHR(queue_, &info);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) rebuild_ = true;
    // Takes the next pair of semaphores in a circle: with 3 images the index runs 0, 1, 2, 0.
    wd_.SemaphoreIndex = (wd_.SemaphoreIndex + 1) % wd_.ImageCount;
  }

  // What a paint callback needs to bind one of our textures.
  struct TextureBinding {
    VkCommandBuffer commands;
    VkPipelineLayout layout;
    VkDescriptorSet set;
  };

  // The back end calls this while it walks the commands, so the bind lands in the command buffer
  // just before the image's own draw.
  static void bind_texture(const ImDrawList*, const ImDrawCmd* cmd) {
    const auto* b = static_cast<const TextureBinding*>(cmd->UserCallbackData);
    vkCmdBindDescriptorSets(b->commands, VK_PIPELINE_BIND_POINT_GRAPHICS, b->layout, 0, 1, &b->set, 0, nullptr);
  }

  // A linear search over the uploaded textures; the font atlas and foreign ids give false and keep
  // the back end's normal path.
  bool is_own_texture(ImTextureID id) const {
    for (const auto& t : textures_)
      if (reinterpret_cast<ImTextureID>(t.set) == id) return true;
    return false;
  }

  // Around every command that draws one of our textures: before it, a paint
  // callback that binds the texture's set in place of the atlas; after it,
  // the back end's own reset, which binds the atlas again. The set is bound
  // through a pipeline layout defined like the back end's (the same set
  // shape, the same push constants), which the back end's pipeline accepts.
  void bind_own_textures(ImDrawData* frame, VkCommandBuffer commands) {
    // Drops the bindings of the previous frame. Those of this frame have to stay in place until
    // RenderDrawData has run the callbacks.
    bindings_.clear();
    if (textures_.empty() || texture_pipeline_layout_ == VK_NULL_HANDLE) return;
    // A first pass counts the commands to wrap, so that the vector gets its full size before any
    // address in it is taken.
    size_t own = 0;
    for (int n = 0; n < frame->CmdListsCount; ++n)
      for (const ImDrawCmd& cmd : frame->CmdLists[n]->CmdBuffer)
        if (!cmd.UserCallback && is_own_texture(cmd.TextureId)) ++own;
    if (own == 0) return;
    bindings_.reserve(own);  // the callbacks point into it
    for (int n = 0; n < frame->CmdListsCount; ++n) {
      ImVector<ImDrawCmd>& list = frame->CmdLists[n]->CmdBuffer;
      ImVector<ImDrawCmd> out;
      for (const ImDrawCmd& cmd : list) {
        // Existing callbacks and commands with other textures pass through unchanged, in their
        // order.
        if (cmd.UserCallback || !is_own_texture(cmd.TextureId)) {
          out.push_back(cmd);
          continue;
        }
        bindings_.push_back({commands, texture_pipeline_layout_, reinterpret_cast<VkDescriptorSet>(cmd.TextureId)});
        // Copying the command keeps its clip rectangle and offsets. With no elements the copy
        // draws nothing itself. A list of text, logo, text thus becomes text, bind, logo, reset,
        // text: 3 commands turn into 5.
        ImDrawCmd bind = cmd;
        bind.ElemCount = 0;
        bind.UserCallback = bind_texture;
        bind.UserCallbackData = &bindings_.back();
        out.push_back(bind);
        out.push_back(cmd);
        ImDrawCmd reset = bind;
        reset.UserCallback = ImDrawCallback_ResetRenderState;
        reset.UserCallbackData = nullptr;
        out.push_back(reset);
      }
      // The rebuilt list takes the place of the original; vertices and indices are not touched, so
      // the offsets in the commands stay valid.
      list.swap(out);
    }
  }

  // Owns the handles of one uploaded image, staging buffer included, until destroy is called. It
  // has no destructor, so copying it into textures_ moves the duty to free them there by
  // convention.
  struct UserTexture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
  };

  // Bit i of bits says whether memory type i suits the resource. With bits 0b110, type 0 is
  // skipped and the first of types 1 and 2 having all the wanted properties is returned;
  // UINT32_MAX means none.
  uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags want) const {
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(physical_, &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
      if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want) return i;
    return UINT32_MAX;
  }

  bool allocate(VkMemoryRequirements req, VkMemoryPropertyFlags want, VkDeviceMemory& out) const {
    auto ai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    // The size and the permitted types come from the driver's requirements, which can exceed the
    // plain pixel size.
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, want);
    return ai.memoryTypeIndex != UINT32_MAX && vkAllocateMemory(device_, &ai, nullptr, &out) == VK_SUCCESS;
  }

  // Makes the objects that all textures share, at the first upload. Each is checked by itself, so
  // after a failure a later call keeps what exists and makes only the rest.
  bool ensure_texture_layout() {
    if (sampler_ == VK_NULL_HANDLE) {
      auto si = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
      si.magFilter = si.minFilter = VK_FILTER_LINEAR;
      si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
      si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
      si.minLod = -1000;
      si.maxLod = 1000;
      si.maxAnisotropy = 1.0f;
      if (vkCreateSampler(device_, &si, nullptr, &sampler_) != VK_SUCCESS) return false;
    }
    if (set_layout_ == VK_NULL_HANDLE) {
      VkDescriptorSetLayoutBinding b{};
      b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      b.descriptorCount = 1;
      b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
      // The sampler is fixed in the layout, so it has to be made first and must outlive the
      // layout.
      b.pImmutableSamplers = &sampler_;
      auto li = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
      li.bindingCount = 1;
      li.pBindings = &b;
      if (vkCreateDescriptorSetLayout(device_, &li, nullptr, &set_layout_) != VK_SUCCESS) return false;
    }
    if (texture_pipeline_layout_ == VK_NULL_HANDLE) {
      // The back end's push constants: scale and translation, two vec2.
      VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(float) * 4};
      auto pi = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
      pi.setLayoutCount = 1;
      pi.pSetLayouts = &set_layout_;
      pi.pushConstantRangeCount = 1;
      pi.pPushConstantRanges = &push;
      if (vkCreatePipelineLayout(device_, &pi, nullptr, &texture_pipeline_layout_) != VK_SUCCESS) return false;
    }
    return true;
  }

  // Fills t step by step and returns false at the first failure, leaving the clean-up to the
  // caller.
  bool make_user_texture(const GuiImage& img, UserTexture& t) {
    if (!ensure_texture_layout()) return false;
    // Widened to 64 bits before multiplying, four bytes per pixel: 64 x 32 gives 8192. The buffer
    // check below keeps memcpy from reading past the end of a short image.
    const VkDeviceSize size = static_cast<VkDeviceSize>(img.width) * static_cast<VkDeviceSize>(img.height) * 4;
    if (img.rgba.size() < size) return false;
    auto ii = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {static_cast<uint32_t>(img.width), static_cast<uint32_t>(img.height), 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    // Optimal tiling has no layout the CPU could write to, so the pixels go through a staging
    // buffer and a copy on the GPU.
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (vkCreateImage(device_, &ii, nullptr, &t.image) != VK_SUCCESS) return false;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, t.image, &req);
    if (!allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, t.memory)) return false;
    vkBindImageMemory(device_, t.image, t.memory, 0);
    auto vi = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = t.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = ii.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device_, &vi, nullptr, &t.view) != VK_SUCCESS) return false;

    auto bi = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (vkCreateBuffer(device_, &bi, nullptr, &t.staging) != VK_SUCCESS) return false;
    vkGetBufferMemoryRequirements(device_, t.staging, &req);
    // Coherent memory makes the memcpy visible to the device without an explicit flush.
    if (!allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, t.staging_memory))
      return false;
    vkBindBufferMemory(device_, t.staging, t.staging_memory, 0);
    void* mapped = nullptr;
    if (vkMapMemory(device_, t.staging_memory, 0, size, 0, &mapped) != VK_SUCCESS) return false;
    std::memcpy(mapped, img.rgba.data(), size);
    vkUnmapMemory(device_, t.staging_memory);

    // The image reaches the shader-read layout here, which is the layout the descriptor below
    // declares.
    if (!copy_to_image(t, ii.extent)) return false;

    auto ai = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ai.descriptorPool = pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &set_layout_;
    if (vkAllocateDescriptorSets(device_, &ai, &t.set) != VK_SUCCESS) return false;
    VkDescriptorImageInfo di{sampler_, t.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = t.set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &di;
    vkUpdateDescriptorSets(device_, 1, &w, 0, nullptr);
    return true;
  }

  // Copies the staging buffer into the image and waits for the end. It borrows the current frame's
  // command buffer, so it has to run outside the recording in draw.
  bool copy_to_image(const UserTexture& t, VkExtent3D extent) {
    ImGui_ImplVulkanH_Frame& f = wd_.Frames[wd_.FrameIndex];
    // Waits for a frame still using this command buffer. The fence is not reset and the submit
    // below does not use it, so the next wait in draw still passes.
    vkWaitForFences(device_, 1, &f.Fence, VK_TRUE, UINT64_MAX);
    vkResetCommandPool(device_, f.CommandPool, 0);
    auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(f.CommandBuffer, &begin);
    auto to_copy = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    to_copy.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // An undefined old layout lets the driver discard the image's contents, which is fine because
    // the copy overwrites the whole image.
    to_copy.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_copy.srcQueueFamilyIndex = to_copy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_copy.image = t.image;
    to_copy.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(f.CommandBuffer, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &to_copy);
    // Row length and height left at zero mean tightly packed rows, as in the staging buffer.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = extent;
    vkCmdCopyBufferToImage(f.CommandBuffer, t.staging, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    VkImageMemoryBarrier to_read = to_copy;
    // Makes the copied pixels visible to the fragment shader before it samples them, and changes
    // the layout for reading.
    to_read.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_read.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    to_read.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_read.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier(f.CommandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &to_read);
    vkEndCommandBuffer(f.CommandBuffer);
    auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &f.CommandBuffer;
    if (vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE) != VK_SUCCESS) return false;
    vkDeviceWaitIdle(device_);
    return true;
  }

  // Skips null handles, so a half-made texture is fine. The view goes before its image, and the
  // image and buffer before the memory bound to them.
  void destroy(UserTexture& t) {
    if (t.set != VK_NULL_HANDLE) vkFreeDescriptorSets(device_, pool_, 1, &t.set);
    if (t.view != VK_NULL_HANDLE) vkDestroyImageView(device_, t.view, nullptr);
    if (t.image != VK_NULL_HANDLE) vkDestroyImage(device_, t.image, nullptr);
    if (t.memory != VK_NULL_HANDLE) vkFreeMemory(device_, t.memory, nullptr);
    if (t.staging != VK_NULL_HANDLE) vkDestroyBuffer(device_, t.staging, nullptr);
    if (t.staging_memory != VK_NULL_HANDLE) vkFreeMemory(device_, t.staging_memory, nullptr);
    t = UserTexture{};
  }

  // Tears down in reverse order of dependence, and works after an init that stopped at any step.
  void release() {
    // Nothing below may be destroyed while a submitted frame still uses it.
    if (device_ != VK_NULL_HANDLE) vkDeviceWaitIdle(device_);
    // The sets go back to pool_, so this has to come before the pool is destroyed.
    for (auto& t : textures_) destroy(t);
    textures_.clear();
    if (texture_pipeline_layout_ != VK_NULL_HANDLE) vkDestroyPipelineLayout(device_, texture_pipeline_layout_, nullptr);
    texture_pipeline_layout_ = VK_NULL_HANDLE;
    if (set_layout_ != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
    set_layout_ = VK_NULL_HANDLE;
    if (sampler_ != VK_NULL_HANDLE) vkDestroySampler(device_, sampler_, nullptr);
    sampler_ = VK_NULL_HANDLE;
    // The back end gets its shutdown while the device and the descriptor pool it was given still
    // exist.
    if (backend_) {
      ImGui_ImplVulkan_Shutdown();
      backend_ = false;
    }
    // The helper destroys the surface together with the swapchain. The other branch covers an init
    // that ended after the surface was made but before the swapchain step.
    if (swapchain_) {
      ImGui_ImplVulkanH_DestroyWindow(instance_, device_, &wd_, nullptr);
      swapchain_ = false;
    } else if (wd_.Surface != VK_NULL_HANDLE) {
      vkDestroySurfaceKHR(instance_, wd_.Surface, nullptr);
    }
    wd_.Surface = VK_NULL_HANDLE;
    if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, pool_, nullptr);
    pool_ = VK_NULL_HANDLE;
    // The queue has no destroy call of its own; it ends with the device. The instance goes last,
    // as surface and device were made from it.
    if (device_ != VK_NULL_HANDLE) vkDestroyDevice(device_, nullptr);
    device_ = VK_NULL_HANDLE;
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
  }

  GLFWwindow* window_ = nullptr;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  uint32_t queue_family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  // Surface, swapchain, render pass, frames and semaphores, filled by the toolkit's helpers;
  // create_device sets the surface first.
  ImGui_ImplVulkanH_Window wd_;
  bool swapchain_ = false;
  bool backend_ = false;
  // Set by draw or present when the swapchain no longer fits the surface, cleared by new_frame
  // after the rebuild.
  bool rebuild_ = false;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout texture_pipeline_layout_ = VK_NULL_HANDLE;
  std::vector<UserTexture> textures_;
  std::vector<TextureBinding> bindings_;  // of the frame being recorded
};

}  // namespace

// Makes no Vulkan call yet; that starts with init.
std::unique_ptr<Painter> make_vulkan_painter() { return std::make_unique<VulkanPainter>(); }

}  // namespace tarvo
