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

// Sets `decline` or `accept` when their button was clicked this frame.
void consent_screen(SupportApp& app, bool& decline, bool& accept);

void main_panel(SupportApp& app, const PanelSnapshot& snap);

// The two documents the consent screen links to.
inline constexpr const char* kTermsUrl = "https://merovia.com/legal/cluf";
inline constexpr const char* kDataAgreementUrl = "https://merovia.com/legal/tratamiento-de-datos";

}  // namespace tarvo
