#include "host/support/support_app.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"
#include "host/session/session_state.h"
#include "host/session_base/chat_lists.h"
#include "host/support/consent.h"
#include "host/support/embedded_assets.h"
#include "host/support/support_agent.h"
#include "host/support/support_panels.h"
#include "platform/png.h"

namespace tarvo {
namespace {

constexpr ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }
ImVec4 rgbf(int r, int g, int b) { return ImGui::ColorConvertU32ToFloat4(rgb(r, g, b)); }

// The main panel shows what the agent reports; without input a change
// shows within this long. The consent screen repaints more often.
constexpr double kConsentRepaintSecs = 0.2;
constexpr double kPanelRepaintSecs = 0.4;

// The embedded logo, decoded; none when it cannot be.
std::optional<GuiImage> decode_logo() {
  auto decoded = decode_png(support_logo_png());
  if (!decoded) return std::nullopt;
  GuiImage img;
  img.width = static_cast<int>(decoded->width);
  img.height = static_cast<int>(decoded->height);
  img.rgba = std::move(decoded->pixels);
  return img;
}

void load_logo_once(SupportApp& app) {
  if (app.logo || !app.actions.upload_texture) return;
  // A failure is not logged: the next frame tries again.
  if (auto img = decode_logo()) app.logo = app.actions.upload_texture(*img);
}

// The full-window panel that holds the screen, with the given inner margins.
bool begin_central_panel(const char* id, ImVec2 margin) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  const bool open = ImGui::Begin(id, nullptr,
                                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(3);
  return open;
}

// Where the panel's content ends, with its bottom margin.
float content_bottom(float margin) {
  return ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + margin;
}

// The window grows (never shrinks) to at least `wanted` points high and to
// whatever its content needs: with the texts at their sizes the main panel
// is taller than the first 470 points, and the last button must not be cut
// off. It never grows beyond the height limit: on a short screen the main
// panel makes do with the height there is (fit_panel).
void grow_to_fit(SupportApp& app, float content, float wanted) {
  const float now = ImGui::GetIO().DisplaySize.y;
  float target = std::ceil(std::max({now, wanted, content}));
  if (app.height_limit) target = std::min(target, std::floor(*app.height_limit));
  if (target > now + 0.5f) app.requests.inner_size = ImVec2(kSupportWindowWidth, target);
}

void consent_frame(SupportApp& app) {
  bool decline = false;
  bool accept = false;
  if (begin_central_panel("##consentimiento", ImVec2(26, 18))) consent_screen(app, decline, accept);
  grow_to_fit(app, content_bottom(18), 0);
  ImGui::End();

  if (decline) {
    app.actions.end_process();
    return;
  }
  if (accept) {
    app.actions.write_consent();
    if (app.pending_config) {
      HostConfig config = std::move(*app.pending_config);
      app.pending_config.reset();
      app.actions.start_agent(std::move(config), app.state);
    }
    app.consent_accepted = true;
  }
  app.requests.repaint_after = kConsentRepaintSecs;
}

PanelSnapshot take_snapshot(SupportApp& app) {
  PanelSnapshot s;
  const SupportStateFields f = app.state->snapshot();
  s.code = f.code;
  s.has_id = f.device_id.has_value();
  s.shown_id = shown_device_id(f.device_id);
  s.last_error = f.last_error;
  s.update_status = f.update_status;
  s.registered = f.registered;
  s.in_session = active_sessions().load() != 0;
  s.operator_name = session_operator();
  for (auto& text : chat_inbox().take_all()) app.chat.push_back(ChatEntry{false, std::move(text)});
  s.chat_active = chat_active().load();
  s.now = ImGui::GetTime();
  return s;
}

void main_frame(SupportApp& app) {
  const PanelSnapshot snap = take_snapshot(app);
  // The chat panel needs room: the window grows once, the first frame a
  // chat is active, and never shrinks again.
  float chat_height = 0;
  if (snap.chat_active && !app.grown) {
    chat_height = kSupportWindowChatHeight;
    app.grown = true;
  }
  constexpr float kMargin = 20;
  // Fitted to the window as it is now; it grows towards what the content
  // needs as far as the height limit lets it.
  const PanelFit fit = fit_panel(app.content_height, ImGui::GetIO().DisplaySize.y, snap.chat_active);
  if (begin_central_panel("##panel", ImVec2(26, kMargin))) app.content_height = main_panel(app, snap, fit, kMargin);
  grow_to_fit(app, app.content_height, chat_height);
  ImGui::End();
  app.requests.repaint_after = kPanelRepaintSecs;
}

}  // namespace

SupportActions default_support_actions() {
  SupportActions a;
  a.end_process = [] { end_process_now(0); };
  a.write_consent = [] { write_consent(); };
  a.start_agent = [](HostConfig c, std::shared_ptr<SupportState> s) { start_agent(std::move(c), std::move(s)); };
  return a;
}

void apply_support_style(ImGuiStyle& style) {
  ImGui::StyleColorsLight(&style);
  ImVec4* c = style.Colors;
  const ImVec4 fill = rgbf(246, 244, 241);
  c[ImGuiCol_WindowBg] = fill;
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_Text] = rgbf(36, 34, 32);
  c[ImGuiCol_TextSelectedBg] = rgbf(243, 217, 217);
  c[ImGuiCol_NavHighlight] = rgbf(210, 31, 31);
  c[ImGuiCol_CheckMark] = rgbf(210, 31, 31);
  // Rounding 9 for every interactive widget state; windows keep theirs.
  style.FrameRounding = 9.0f;
  style.GrabRounding = 9.0f;
  style.ItemSpacing = ImVec2(8, 8);
  // The toolkit has one padding for every framed widget; the buttons' wider
  // one (kButtonPadding) is set around each button so that the checkbox and
  // the text field keep their usual size.
  style.WindowBorderSize = 0.0f;
}

std::unique_ptr<SupportApp> create_support_app(std::optional<HostConfig> pending_config, bool consent_accepted,
                                               std::shared_ptr<SupportState> state, SupportActions actions) {
  apply_support_style(ImGui::GetStyle());
  auto app = std::make_unique<SupportApp>();
  app->fonts = load_support_fonts(ImGui::GetIO());
  app->pending_config = std::move(pending_config);
  app->consent_accepted = consent_accepted;
  app->state = std::move(state);
  app->actions = std::move(actions);
  // Nothing of the GUI is remembered from one run to the next.
  ImGui::GetIO().IniFilename = nullptr;
  return app;
}

void support_app_update(SupportApp& app) {
  app.requests = FrameRequests{};
  app.widget_boxes.clear();
  load_logo_once(app);
  if (!app.consent_accepted) {
    consent_frame(app);
  } else {
    main_frame(app);
  }
}

std::string shown_device_id(const std::optional<std::string>& device_id) {
  if (!device_id) return "— — —";
  std::string shown;
  for (size_t i = 0; i < device_id->size(); i += 3) {
    if (i > 0) shown += ' ';
    const std::string group = device_id->substr(i, 3);
    // A group that cuts a character in two is not text on its own.
    if (is_valid_utf8(group)) shown += group;
  }
  return shown;
}

StatusLine status_line_for(bool in_session, const std::optional<std::string>& operator_name,
                           const std::optional<std::string>& update_status, bool registered,
                           const std::optional<std::string>& last_error) {
  constexpr ImU32 green = rgb(59, 158, 110), amber = rgb(201, 138, 43), red = rgb(210, 31, 31);
  if (in_session) {
    const std::string who = operator_name ? "En sesión con " + *operator_name : "En sesión con tu técnico";
    return {"● " + who, green};
  }
  if (update_status) return {*update_status, amber};
  if (registered) return {"● Listo — esperando al técnico", green};
  if (!last_error) return {"Conectando…", amber};
  return {"Sin conexión — reintentando…", red};
}

std::string clipboard_text_for(const std::string& shown_id, const std::string& code) {
  return "Soporte remoto Merovia\nID: " + shown_id + "\nCódigo: " + code;
}

void end_process_now(int status) {
  // Log lines are written unbuffered; only stdio may still hold output.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tarvo
