/*
 * Drives the support app one ImGui frame at a time, with its outside actions replaced by counters
 * and stored values. Input methods change the ImGui input state and then call frame(), since ImGui
 * reads that state when a frame begins. Clicks rely on widget boxes recorded by an earlier frame,
 * so one must have run first.
 */
#include "tests/host/support/gui_driver.h"

namespace tarvo::test {
namespace {
constexpr int kEnterKey = 13;  // our own key index for the toolkit's key map
}

GuiDriver::GuiDriver(std::optional<HostConfig> pending, bool consent_accepted, std::shared_ptr<SupportState> state)
    : ctx_(ImGui::CreateContext()) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(kSupportWindowWidth, kSupportWindowHeight);
  io.KeyMap[ImGuiKey_Enter] = kEnterKey;
  io.ClipboardUserData = &clipboard_;
  io.SetClipboardTextFn = [](void* user, const char* text) { *static_cast<std::string*>(user) = text; };
  io.GetClipboardTextFn = [](void* user) { return static_cast<std::string*>(user)->c_str(); };

  SupportActions actions;
  // These callbacks keep `this`, so the driver must stay at one address while the app lives.
  actions.end_process = [this] { ++end_process_calls; };
  actions.write_consent = [this] { ++write_consent_calls; };
  actions.start_agent = [this](HostConfig c, std::shared_ptr<SupportState> s) {
    started_agents.push_back(std::move(c));
    agent_state = std::move(s);
  };
  actions.upload_texture = [](const GuiImage&) -> std::optional<ImTextureID> {
    return reinterpret_cast<ImTextureID>(intptr_t{7});
  };
  app_ = create_support_app(std::move(pending), consent_accepted, std::move(state), std::move(actions));
}

GuiDriver::~GuiDriver() {
  // The app goes first, while its ImGui context still exists.
  app_.reset();
  ImGui::DestroyContext(ctx_);
}

void GuiDriver::frame(double dt) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  // A size the app asked for in the last frame takes effect before this one is laid out.
  if (app_->requests.inner_size) io.DisplaySize = *app_->requests.inner_size;
  io.DeltaTime = static_cast<float>(dt);
  ImGui::NewFrame();
  support_app_update(*app_);
  ImGui::Render();
}

void GuiDriver::click(const std::string& label) {
  auto it = app_->widget_boxes.find(label);
  // An unknown label returns without running a frame or reporting anything.
  if (it == app_->widget_boxes.end()) return;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2((it->second.x + it->second.z) / 2, (it->second.y + it->second.w) / 2);
  // Hover, press and release each get a frame, because ImGui finds clicks by comparing one frame
  // with the next.
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
}

void GuiDriver::type_into(const std::string& label, const std::string& text, bool enter) {
  click(label);
  ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
  frame();
  if (enter) {
    ImGui::GetIO().KeysDown[kEnterKey] = true;
    frame();
    ImGui::GetIO().KeysDown[kEnterKey] = false;
    frame();
  }
}

}  // namespace tarvo::test
