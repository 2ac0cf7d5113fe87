#pragma once
// The support window's application: what it holds between frames and the
// per-frame update that draws either the consent screen or the main panel.
//
// The update is an immediate-mode description of the whole window from the
// current state. It does not know which painter runs it: the window shells
// (native GPU or OpenGL painter, or the software window) call
// support_app_update once per frame between the toolkit's NewFrame and
// Render, and then carry out what the frame asked of them (FrameRequests).
#include <imgui.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/config/host_config.h"
#include "host/support/support_fonts.h"
#include "host/support/support_state.h"

namespace tarvo {

inline constexpr const char* kSupportWindowTitle = "Merovia — Soporte remoto";
inline constexpr float kSupportWindowWidth = 460.0f;
inline constexpr float kSupportWindowHeight = 470.0f;
inline constexpr float kSupportWindowChatHeight = 720.0f;

struct ChatEntry {
  bool from_me = false;  // typed here, or received from the technician
  std::string text;      // as sent or received, never trimmed
  bool operator==(const ChatEntry&) const = default;
};

// An RGBA image with unmultiplied 8-bit channels, for a texture upload.
struct GuiImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// What the window shell must do after a frame.
struct FrameRequests {
  // Paint again after this many seconds even without input.
  std::optional<double> repaint_after;
  // New inner size of the window in points (the window only ever grows).
  std::optional<ImVec2> inner_size;
  // Web addresses to open in the user's browser.
  std::vector<std::string> open_urls;
};

// What the application needs of the world outside the window; the shells
// use default_support_actions(), the tests their own.
struct SupportActions {
  // Ends the process with exit status 0 at once.
  std::function<void()> end_process;
  std::function<void()> write_consent;
  std::function<void(HostConfig, std::shared_ptr<SupportState>)> start_agent;
  // Uploads an image as a texture of the running painter (linear filtering,
  // clamped edges); none when it cannot.
  std::function<std::optional<ImTextureID>(const GuiImage&)> upload_texture;
};

// The real effects: end_process_now, write_consent, start_agent. The
// texture upload is the shell's own and is left empty here.
SupportActions default_support_actions();

struct SupportApp {
  std::optional<ImTextureID> logo;
  std::vector<ChatEntry> chat;
  std::string chat_input;
  std::optional<HostConfig> pending_config;
  std::shared_ptr<SupportState> state;
  double copied_at = -10.0;  // GUI seconds of the last copy; long ago at first
  bool consent_accepted = false;
  bool terms_checked = false;
  bool grown = false;

  // The tallest the window may be, in points: the work area of the monitor
  // it is on, less its frame. Set by the window shell before every frame;
  // none when it is not known (no limit).
  std::optional<float> height_limit;
  // The height the main panel's content needs with the chat list at its
  // full height, as laid out in the last frame; 0 before the first.
  float content_height = 0;

  SupportFonts fonts;
  SupportActions actions;
  FrameRequests requests;  // of the frame that ran last
  // Where each clickable widget was laid out in the last frame, by its
  // label, so that pointer-driven automation can find it.
  std::map<std::string, ImVec4> widget_boxes;
  bool refocus_chat_input = false;
};

// Sets the support window's light look on the current GUI context's style.
void apply_support_style(ImGuiStyle& style);

// Builds the fonts of the current context and the application. The atlas
// must not be in use by a painter yet.
std::unique_ptr<SupportApp> create_support_app(std::optional<HostConfig> pending_config, bool consent_accepted,
                                               std::shared_ptr<SupportState> state, SupportActions actions);

// One frame; the toolkit's frame is open (between NewFrame and Render).
void support_app_update(SupportApp& app);

// The device ID as shown: groups of three bytes separated by blanks, or
// "— — —" without an ID.
std::string shown_device_id(const std::optional<std::string>& device_id);

// The status line's text and colour.
struct StatusLine {
  std::string text;
  ImU32 colour;
  bool operator==(const StatusLine&) const = default;
};
StatusLine status_line_for(bool in_session, const std::optional<std::string>& operator_name,
                           const std::optional<std::string>& update_status, bool registered,
                           const std::optional<std::string>& last_error);

// What the copy button puts on the clipboard.
std::string clipboard_text_for(const std::string& shown_id, const std::string& code);

// Ends the process with `status` now: flushes the support log's pending
// lines and leaves without running destructors, since other threads (the
// agent, the session) may still be using the objects they would destroy.
[[noreturn]] void end_process_now(int status);

}  // namespace tarvo
