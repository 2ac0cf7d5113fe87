#pragma once
// Runs the support window's update without any window or painter: a GUI
// context of its own, scripted pointer and keyboard input, and a record of
// what the application asked of the world (ending the process, starting the
// agent, the clipboard).
#include <imgui.h>

#include <string>
#include <vector>

#include "host/support/support_app.h"

namespace tarvo::test {

class GuiDriver {
 public:
  GuiDriver(std::optional<HostConfig> pending, bool consent_accepted, std::shared_ptr<SupportState> state);
  ~GuiDriver();
  GuiDriver(const GuiDriver&) = delete;
  GuiDriver& operator=(const GuiDriver&) = delete;

  // One frame `dt` seconds after the last one, with the current input.
  void frame(double dt = 0.05);
  // Moves the pointer onto the widget laid out last frame under `label`,
  // presses and releases it (three frames).
  void click(const std::string& label);
  // Focuses the widget `label` with a click, types `text`, then Enter when asked.
  void type_into(const std::string& label, const std::string& text, bool enter);
  bool has_widget(const std::string& label) const { return app_->widget_boxes.count(label) != 0; }

  SupportApp& app() { return *app_; }
  const std::string& clipboard() const { return clipboard_; }
  int end_process_calls = 0;
  int write_consent_calls = 0;
  std::vector<HostConfig> started_agents;
  std::shared_ptr<SupportState> agent_state;

 private:
  ImGuiContext* ctx_;
  std::unique_ptr<SupportApp> app_;
  std::string clipboard_;
};

}  // namespace tarvo::test
