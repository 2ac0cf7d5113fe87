#pragma once
// The two screens of the support window, laid out inside the central panel:
// the consent screen until the terms are accepted, then the main panel with
// the ID, the code, the status line and the chat.
#include <optional>
#include <string>

#include "host/support/support_app.h"

namespace tarvo {

// The buttons' inner padding (the other framed widgets keep the toolkit's).
inline const ImVec2 kButtonPadding = ImVec2(14, 9);

// What the main panel shows, copied once per frame.
struct PanelSnapshot {
  std::optional<std::string> operator_name;
  std::string code;
  std::string shown_id;
  bool has_id = false;
  bool in_session = false;
  std::optional<std::string> update_status;
  bool registered = false;
  std::optional<std::string> last_error;
  bool chat_active = false;
  double now = 0;  // GUI seconds
};

// How the main panel fits a window that is shorter than its content: the
// chat list gives up height first, down to a few lines; if that is not
// enough, everything above "Finalizar soporte" scrolls, so that the button
// always stays in view.
inline constexpr float kChatListHeight = 180.0f;
inline constexpr float kMinChatListHeight = 60.0f;
struct PanelFit {
  float chat_list_height = kChatListHeight;
  bool scroll_body = false;
};
// The fit for a window `available` points high whose content needs `needed`
// (measured with the chat list at its full height).
PanelFit fit_panel(float needed, float available, bool chat_active);

// Sets `decline` or `accept` when their button was clicked this frame.
void consent_screen(SupportApp& app, bool& decline, bool& accept);

// Lays the panel out as `fit` says; returns the height its content needs
// with the chat list at its full height, the bottom margin `margin` included.
float main_panel(SupportApp& app, const PanelSnapshot& snap, const PanelFit& fit, float margin);

// The two documents the consent screen links to.
inline constexpr const char* kTermsUrl = "https://merovia.com/legal/cluf";
inline constexpr const char* kDataAgreementUrl = "https://merovia.com/legal/tratamiento-de-datos";

}  // namespace tarvo
