/*
 * Lays out the support window's two screens with Dear ImGui, which rebuilds every widget on each
 * frame. What must outlast a frame, such as the ticked terms, the typed chat text and the time of
 * the last copy, is therefore kept in SupportApp. Clicks leave through the bool references of
 * consent_screen, the URL list in app.requests and the end_process action. main_panel returns the
 * height its content needs, and fit_panel turns such a height into the PanelFit that main_panel
 * lays out by. Style, font and colour pushes are matched by pops within the same function, and a
 * new early return must keep that balance.
 */
#include "host/support/support_panels.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string_view>

#include "host/session/session_state.h"
#include "host/session_base/chat_lists.h"

namespace tarvo {
namespace {

constexpr ImU32 kGreen = IM_COL32(59, 158, 110, 255);
constexpr ImU32 kRed = IM_COL32(210, 31, 31, 255);
constexpr ImU32 kGrey = IM_COL32(138, 134, 130, 255);
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kCardStroke = IM_COL32(230, 226, 221, 255);
constexpr ImU32 kLinkColour = kRed;

// How long the copy button shows its confirmation, in GUI seconds.
constexpr double kCopiedFeedbackSecs = 2.0;

// Empty vertical room of `n` points on top of the item spacing.
void space(float n) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + n); }

// Records the screen rectangle of the item submitted last, so it has to follow its widget before
// another item is added.
void remember(SupportApp& app, const std::string& label) {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  app.widget_boxes[label] = ImVec4(a.x, a.y, b.x, b.y);
}

// A column of `width` points starting at `left` (screen x): places the next
// item of `item_width` in its middle.
struct Column {
  float left;
  float width;
  // An item wider than the column starts at its left edge: in a width of 200, an item of 80 moves
  // right by 60, and one of 260 by 0 instead of -30.
  void centre(float item_width) const {
    ImGui::SetCursorScreenPos(
        ImVec2(left + std::max(0.0f, (width - item_width) * 0.5f), ImGui::GetCursorScreenPos().y));
  }
  static Column here() { return {ImGui::GetCursorScreenPos().x, ImGui::GetContentRegionAvail().x}; }
};

// The text is passed as a range and not as a format, so it needs no terminating null and a percent
// sign shows as typed.
void text_in(ImFont* font, ImU32 colour, std::string_view text) {
  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void centred_text(const Column& col, ImFont* font, ImU32 colour, std::string_view text) {
  // CalcTextSize measures with the current font, so the font is pushed for the measurement and
  // again by text_in for the drawing.
  ImGui::PushFont(font);
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  ImGui::PopFont();
  col.centre(w);
  text_in(font, colour, text);
}

ImU32 text_colour() { return ImGui::GetColorU32(ImGuiCol_Text); }

// The logo scaled to fit `box` keeping its aspect ratio, centred.
void centred_logo(const Column& col, ImTextureID logo, ImVec2 box) {
  constexpr float kLogoW = 440.0f, kLogoH = 121.0f;
  // The tighter side decides. A 190 x 52 box is limited by its height and gives about 189 x 52; a
  // 180 x 50 box is limited by its width and gives 180 x 49.5.
  const float scale = std::min(box.x / kLogoW, box.y / kLogoH);
  const ImVec2 size(kLogoW * scale, kLogoH * scale);
  col.centre(size.x);
  ImGui::Image(logo, size);
}

// The label is also the widget's ImGui identity and its key in widget_boxes. A size of zero lets
// the toolkit fit the button to the label and padding.
bool button(SupportApp& app, const std::string& label, ImVec2 size = ImVec2(0, 0)) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, kButtonPadding);
  const bool clicked = ImGui::Button(label.c_str(), size);
  ImGui::PopStyleVar();
  remember(app, label);
  return clicked;
}

// A hyperlink: its text in the link colour; a click opens `url`.
void hyperlink(SupportApp& app, const char* text, const char* url) {
  ImGui::PushStyleColor(ImGuiCol_Text, kLinkColour);
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // The click only queues the address; nothing is opened while the frame is being laid out.
  if (ImGui::IsItemClicked()) app.requests.open_urls.emplace_back(url);
  remember(app, text);
}

// A white frame with a thin stroke around what `body` lays out, as wide as
// the available width; `body` gets the inner width.
template <class Body>
void card(Body&& body) {
  constexpr float kMarginX = 18, kMarginY = 16, kRounding = 12;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The frame's height is known only after the body is laid out, yet the frame must lie beneath
  // it. The body is therefore drawn into channel 1, the frame afterwards into channel 0, and the
  // merge puts 0 first. A draw list holds one split at a time, so a card's body must not open
  // another card in the same window.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + kMarginX, start.y + kMarginY));
  // The group makes the whole body count as one item, which lets GetItemRectMax give its lower
  // edge after EndGroup.
  ImGui::BeginGroup();
  body(Column{start.x + kMarginX, width - 2 * kMarginX});
  ImGui::EndGroup();
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + kMarginY);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, end, kWhite, kRounding);
  dl->AddRect(start, end, kCardStroke, kRounding, 0, 1.0f);
  dl->ChannelsMerge();
  // Goes back to the corner and claims the full card as a single item, so that what follows starts
  // below the frame and not below the body's last line.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, end.y - start.y));
}

// ---- Consent screen -------------------------------------------------------

void consent_header(SupportApp& app, const Column& col) {
  if (app.logo) {
    centred_logo(col, *app.logo, ImVec2(190, 52));
    space(2);
  }
  centred_text(col, app.fonts.title, text_colour(), "Soporte remoto");
}

// The links row, wrapping to a new line when an item does not fit.
void legal_links(SupportApp& app) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, ImGui::GetStyle().ItemSpacing.y));
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  bool first = true;
  // Call it just before the item, with the same text. ImGui has already moved to a new line, and
  // SameLine takes the cursor back if the text still fits: with the right edge at 300 and the last
  // item ending at 250, a text 40 wide would end at 294 and stays, while one 60 wide would end at
  // 314 and wraps.
  auto next = [&](const char* text) {
    if (!first) {
      const float x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
      if (x + ImGui::CalcTextSize(text).x <= right) ImGui::SameLine();
    }
    first = false;
  };
  next("Leé el");
  ImGui::TextUnformatted("Leé el");
  next("CLUF");
  hyperlink(app, "CLUF", kTermsUrl);
  next("y el");
  ImGui::TextUnformatted("y el");
  next("Acuerdo de Tratamiento de Datos");
  hyperlink(app, "Acuerdo de Tratamiento de Datos", kDataAgreementUrl);
  next(".");
  ImGui::TextUnformatted(".");
  ImGui::PopStyleVar();
}

void accept_button(SupportApp& app, bool terms_checked, bool& accept) {
  // A disabled button reports no click, so accept cannot be set until the terms are ticked. It is
  // only ever set to true here, so the caller must start it at false.
  ImGui::BeginDisabled(!terms_checked);
  ImGui::PushFont(app.fonts.strong);
  if (button(app, "Aceptar y continuar")) accept = true;
  ImGui::PopFont();
  ImGui::EndDisabled();
}

void consent_actions(SupportApp& app, bool& decline, bool terms_checked, bool& accept) {
  if (button(app, "Rechazar")) decline = true;
  ImGui::SameLine();
  accept_button(app, terms_checked, accept);
}

// ---- Main panel -----------------------------------------------------------

void panel_header(SupportApp& app, const Column& col) {
  if (app.logo) centred_logo(col, *app.logo, ImVec2(180, 50));
  space(2);
  centred_text(col, app.fonts.title, text_colour(), "Soporte remoto");
  centred_text(col, app.fonts.subtitle, kGrey, "Compartí estos datos con tu técnico");
}

void separator_line(float width, float spacing) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The line runs through the middle of the room that Dummy then reserves; drawing on the list
  // does not move the cursor by itself.
  const float y = p.y + spacing * 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, y), ImVec2(p.x + width, y), kCardStroke, 1.0f);
  ImGui::Dummy(ImVec2(width, spacing));
}

void id_code_block(SupportApp& app, const Column& col, const PanelSnapshot& snap) {
  centred_text(col, app.fonts.caption, kGrey, "TU ID");
  centred_text(col, app.fonts.id, text_colour(), snap.shown_id);
  space(10);
  separator_line(col.width, 6);
  space(10);
  centred_text(col, app.fonts.caption, kGrey, "CÓDIGO");
  centred_text(col, app.fonts.code, kRed, snap.code);
}

void copy_button(SupportApp& app, const PanelSnapshot& snap) {
  // A copy made at second 10 shows the confirmation until second 12. The label is chosen before
  // the click is known, so the change appears on the next frame.
  const bool copied = snap.now - app.copied_at < kCopiedFeedbackSecs;
  const ImU32 fill = copied ? kGreen : kRed;
  // The check mark is in the fonts' glyph ranges, but the clipboard sign lies above U+FFFF and has
  // to go through displayable.
  const std::string label = copied ? "✓ Copiado" : displayable("📋 Copiar ID y código");
  ImGui::BeginDisabled(!snap.has_id);
  // All three button states get the same fill, so hovering or pressing does not tint the red or
  // green.
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
  ImGui::PushStyleColor(ImGuiCol_Text, kWhite);
  ImGui::PushFont(app.fonts.button);
  // One id whatever the label says, so the button keeps its identity.
  const bool clicked = button(app, label + "###copiar", ImVec2(ImGui::GetContentRegionAvail().x, 42));
  // Also files the rectangle under a fixed key, because the key that button used changes with the
  // label.
  app.widget_boxes["copiar"] = app.widget_boxes[label + "###copiar"];
  ImGui::PopFont();
  ImGui::PopStyleColor(4);
  ImGui::EndDisabled();
  if (clicked) {
    ImGui::SetClipboardText(clipboard_text_for(snap.shown_id, snap.code).c_str());
    app.copied_at = snap.now;
  }
}

void status_line(SupportApp& app, const Column& col, const PanelSnapshot& snap) {
  constexpr float kPadX = 14, kPadY = 6, kRounding = 18;
  const StatusLine line =
      status_line_for(snap.in_session, snap.operator_name, snap.update_status, snap.registered, snap.last_error);
  ImGui::PushFont(app.fonts.strong);
  const ImVec2 text = ImGui::CalcTextSize(line.text.c_str());
  // A text of 100 x 14 gives a box of 128 x 26. The strong font stays pushed until the text is
  // drawn, so the measured size and the drawn text agree.
  const ImVec2 size(text.x + 2 * kPadX, text.y + 2 * kPadY);
  col.centre(size.x);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), kWhite, kRounding);
  dl->AddRect(p, ImVec2(p.x + size.x, p.y + size.y), kCardStroke, kRounding, 0, 1.0f);
  dl->AddText(ImVec2(p.x + kPadX, p.y + kPadY), line.colour, line.text.c_str());
  ImGui::Dummy(size);
  ImGui::PopFont();
}

void chat_line(SupportApp& app, const char* speaker, ImU32 colour, const ChatEntry& entry) {
  const std::string label = std::string(speaker) + ": ";
  text_in(app.fonts.strong, colour, label);
  // No gap is added, as the label ends in its own space. The wrap position 0 then breaks the
  // message at the right edge of the list, with further lines starting under the message and not
  // under the speaker.
  ImGui::SameLine(0, 0);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(entry.text.c_str(), entry.text.c_str() + entry.text.size());
  ImGui::PopTextWrapPos();
}

void send_chat_input(SupportApp& app) {
  const auto first = app.chat_input.find_first_not_of(" \t\r\n\v\f");
  // Only white space: nothing is sent and the field keeps it.
  if (first == std::string::npos) return;
  // The text goes out as typed, outer spaces included. A moved-from string has no guaranteed
  // content, hence the clear; queueing must come before the push_back below, which moves the text
  // away.
  std::string text = std::move(app.chat_input);
  app.chat_input.clear();
  queue_chat_text(text);
  app.chat.push_back(ChatEntry{true, std::move(text)});
  // Pressing Enter takes the focus from the field, so chat_input_row gives it back on the next
  // frame.
  app.refocus_chat_input = true;
}

void chat_input_row(SupportApp& app, float width) {
  // Leaves 74 points of the row for the item spacing and the send button.
  ImGui::SetNextItemWidth(width - 74);
  if (app.refocus_chat_input) {
    // Applies to the next item submitted, so it must stand right before the input field. The flag
    // is cleared so that the focus is not seized on every frame.
    ImGui::SetKeyboardFocusHere();
    app.refocus_chat_input = false;
  }
  const bool entered = ImGui::InputTextWithHint("##mensaje", "Escribí un mensaje…", &app.chat_input,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
  remember(app, "mensaje");
  ImGui::SameLine();
  const bool clicked = button(app, "Enviar");
  if (entered || clicked) send_chat_input(app);
}

void chat_panel(SupportApp& app, const Column& col, float list_height) {
  text_in(app.fonts.caption, kGrey, "CHAT CON EL TÉCNICO");
  space(6);
  // Removes the vertical spacing inside the list, where the small Dummy after each entry sets the
  // gap instead. It is popped before the input row, which keeps the normal spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
  ImGui::BeginChild("##chat", ImVec2(col.width, list_height), false);
  // Stick to the end while the user has not scrolled up.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  for (const auto& entry : app.chat) {
    if (entry.from_me) {
      chat_line(app, "Vos", kGreen, entry);
    } else {
      chat_line(app, "Técnico", kRed, entry);
    }
    ImGui::Dummy(ImVec2(0, 2));
  }
  if (at_end) ImGui::SetScrollHereY(1.0f);
  // Dear ImGui requires EndChild whatever BeginChild returned.
  ImGui::EndChild();
  ImGui::PopStyleVar();
  space(6);
  chat_input_row(app, col.width);
}

// Everything above "Finalizar soporte".
void panel_body(SupportApp& app, const PanelSnapshot& snap, const PanelFit& fit) {
  // Taken before any item moves the cursor, so the rows share one left edge and width.
  const Column col = Column::here();
  panel_header(app, col);
  space(16);
  card([&](const Column& inner) { id_code_block(app, inner, snap); });
  space(14);
  copy_button(app, snap);
  space(12);
  status_line(app, col, snap);
  space(14);
  if (snap.chat_active) {
    card([&](const Column& inner) { chat_panel(app, inner, fit.chat_list_height); });
    space(14);
  }
}

}  // namespace

void consent_screen(SupportApp& app, bool& decline, bool& accept) {
  const Column col = Column::here();
  consent_header(app, col);
  space(10);
  ImGui::TextWrapped(
      "%s",
      "Estás por permitir que un técnico de Merovia asista tu equipo. Durante la sesión, y solo mientras tengas "
      "este programa abierto y le hayas dado el ID y el código, el técnico podrá:");
  space(4);
  for (const char* item : {"Ver tu pantalla en tiempo real", "Controlar el mouse y el teclado",
                           "Transferir archivos con tu conocimiento", "Chatear con vos"}) {
    ImGui::Text("   •  %s", item);
  }
  space(6);
  ImGui::TextWrapped("%s", "Podés cortar cuando quieras con “Finalizar”. La sesión no se graba.");
  space(10);
  legal_links(app);
  space(8);
  // The box writes straight into app.terms_checked, which is read again below, so the accept
  // button follows the tick within the same frame.
  ImGui::Checkbox("He leído y acepto el CLUF y el Acuerdo de Tratamiento de Datos", &app.terms_checked);
  remember(app, "acepto");
  space(14);
  consent_actions(app, decline, app.terms_checked, accept);
}

// With the chat open, needing 700 in 620 is 80 over: the list shrinks from 180 to 100 and nothing
// scrolls. Needing 700 in 500 is 200 over: the list stops at 60, which frees 120, and the
// remaining 80 turn scrolling on. Without the chat there is nothing to shrink, so the overflow
// goes straight to scrolling. Up to half a point over counts as fitting.
PanelFit fit_panel(float needed, float available, bool chat_active) {
  PanelFit fit;
  float over = needed - available;
  if (over <= 0.5f) return fit;
  if (chat_active) {
    fit.chat_list_height = std::max(kMinChatListHeight, kChatListHeight - over);
    over -= kChatListHeight - fit.chat_list_height;
  }
  fit.scroll_body = over > 0.5f;
  return fit;
}

float main_panel(SupportApp& app, const PanelSnapshot& snap, const PanelFit& fit, float margin) {
  constexpr float kFinishHeight = 38;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float top = ImGui::GetCursorPosY();
  if (fit.scroll_body) {
    // Keeps room below for the finish button and the gap before it: with 500 left and a spacing of
    // 4, the body gets 458. The minimum of 1 matters because ImGui reads a child height of zero or
    // less as relative to the space left.
    const float body = std::max(1.0f, ImGui::GetContentRegionAvail().y - kFinishHeight - spacing);
    ImGui::BeginChild("##cuerpo", ImVec2(0, body), false);
  }
  const float body_top = ImGui::GetCursorPosY();
  panel_body(app, snap, fit);
  // Both cursor readings must come from the same window, so this one is taken before EndChild;
  // their difference does not depend on how far the body is scrolled. It already includes the
  // spacing after the last item.
  const float body = ImGui::GetCursorPosY() - body_top;
  if (fit.scroll_body) ImGui::EndChild();
  if (button(app, "Finalizar soporte", ImVec2(ImGui::GetContentRegionAvail().x, kFinishHeight)))
    app.actions.end_process();
  // Adds back what the list gave up, 80 for a list cut to 100, so the result describes the
  // full-height list that fit_panel expects. Without it a shrunken panel would appear to fit and
  // the list would grow back.
  const float given_up = snap.chat_active ? kChatListHeight - fit.chat_list_height : 0;
  return top + body + given_up + kFinishHeight + margin;
}

}  // namespace tarvo
