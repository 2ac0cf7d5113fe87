/*
 * Drives the support app's screens frame by frame without a real window, and checks its text
 * helpers directly. GuiDriver clicks and types into named widgets and records what the app would
 * do outside, such as starting an agent, writing the consent or ending the process. Background
 * events are played by changing the shared state or the chat lists; the app picks them up on the
 * next frame, so a test runs a frame before it looks. The state is new for each test, but the chat
 * lists belong to the process and must be emptied around it.
 */
#include "host/support/support_app.h"

#include <gtest/gtest.h>

#include "host/session/session_state.h"
#include "host/session_base/chat_lists.h"
#include "tests/host/support/gui_driver.h"

namespace tarvo {
namespace {

using test::GuiDriver;

// The status colours are repeated here as numbers, so a change in the app's palette has to be made
// on purpose in both places.
constexpr ImU32 kGreen = IM_COL32(59, 158, 110, 255);
constexpr ImU32 kAmber = IM_COL32(201, 138, 43, 255);
constexpr ImU32 kRed = IM_COL32(210, 31, 31, 255);

HostConfig sample_config() {
  HostConfig c;
  c.server_url = "wss://127.0.0.1/ws";
  c.clear_password = "ABCDEFGH";
  return c;
}

// The process-wide chat records start empty for every test.
class SupportAppTest : public ::testing::Test {
 protected:
  // Cleared on both sides: before, against leftovers of tests outside this fixture, and after, so
  // that nothing leaks into them.
  void SetUp() override { reset_chat(); }
  void TearDown() override { reset_chat(); }
  static void reset_chat() {
    chat_inbox().take_all();
    chat_outbox().take_all();
    chat_active() = false;
  }
  std::shared_ptr<SupportState> state_ = make_support_state("ABCDEFGH");
};

TEST_F(SupportAppTest, ConsentAcceptStartsAgentOnceAndShowsPanel) {
  GuiDriver gui(sample_config(), false, state_);
  gui.frame();
  // The consent screen asks for a repaint every 0.2 s; the panel, further down, settles for 0.4 s.
  EXPECT_EQ(gui.app().requests.repaint_after, 0.2);
  ASSERT_TRUE(gui.has_widget("Aceptar y continuar"));

  // Unticked: the accept button does not react.
  gui.click("Aceptar y continuar");
  EXPECT_FALSE(gui.app().consent_accepted);
  EXPECT_EQ(gui.write_consent_calls, 0);

  gui.click("acepto");
  EXPECT_TRUE(gui.app().terms_checked);
  gui.click("Aceptar y continuar");
  EXPECT_TRUE(gui.app().consent_accepted);
  EXPECT_EQ(gui.write_consent_calls, 1);
  ASSERT_EQ(gui.started_agents.size(), 1u);
  EXPECT_EQ(gui.started_agents[0].clear_password, "ABCDEFGH");
  EXPECT_EQ(gui.agent_state, state_);
  // Accepting uses up the pending configuration, which leaves nothing to start a second agent
  // with.
  EXPECT_FALSE(gui.app().pending_config.has_value());

  gui.frame();
  EXPECT_TRUE(gui.has_widget("Finalizar soporte"));
  EXPECT_EQ(gui.app().requests.repaint_after, 0.4);
  EXPECT_EQ(gui.end_process_calls, 0);
}

TEST_F(SupportAppTest, RefuseEndsWithoutRecordEvenWhenTicked) {
  GuiDriver gui(sample_config(), false, state_);
  gui.frame();
  gui.click("acepto");
  gui.click("Rechazar");
  EXPECT_EQ(gui.end_process_calls, 1);
  // A tick alone records nothing; only the accept button writes the consent.
  EXPECT_EQ(gui.write_consent_calls, 0);
  EXPECT_TRUE(gui.started_agents.empty());
}

TEST_F(SupportAppTest, ConsentOnRecordOpensOnPanelAndFinishEnds) {
  GuiDriver gui(std::nullopt, true, state_);
  gui.frame();
  EXPECT_FALSE(gui.has_widget("Rechazar"));
  gui.click("Finalizar soporte");
  EXPECT_EQ(gui.end_process_calls, 1);
  // With consent already on record the panel itself starts no agent.
  EXPECT_TRUE(gui.started_agents.empty());
}

TEST(SupportText, StatusLineCases) {
  struct Case {
    const char* name;
    bool in_session;
    std::optional<std::string> op, update;
    bool registered;
    std::optional<std::string> error;
    StatusLine expected;
  };
  // The rows fix the precedence: session, then update, then registered, then error, with
  // "Conectando…" when none applies. In the first row an update is under way and the agent is
  // registered, yet the session wins; in the third the name "Ana" is ignored because no session is
  // active.
  const std::vector<Case> cases = {
      {"session with name", true, "Ana", "Actualizando a la versión 2…", true, std::nullopt,
       {"● En sesión con Ana", kGreen}},
      {"session without name", true, std::nullopt, std::nullopt, false, "x", {"● En sesión con tu técnico", kGreen}},
      {"update while registered", false, "Ana", "Actualizando a la versión 2…", true, std::nullopt,
       {"Actualizando a la versión 2…", kAmber}},
      {"registered beats error", false, std::nullopt, std::nullopt, true, "caído",
       {"● Listo — esperando al técnico", kGreen}},
      {"connecting", false, std::nullopt, std::nullopt, false, std::nullopt, {"Conectando…", kAmber}},
      {"error", false, std::nullopt, std::nullopt, false, "caído", {"Sin conexión — reintentando…", kRed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_line_for(c.in_session, c.op, c.update, c.registered, c.error), c.expected);
  }
}

TEST(SupportText, ShownIdGroupsAndClipboardText) {
  // Grouping counts bytes, three at a time, with a shorter last group. "ab\xc3\xa9z" splits into
  // a, b, C3 and A9, z; neither half is valid UTF-8, so only the space between them remains. In
  // "\xc3\xa9xyz" the two-byte character and the x fill the first group exactly.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "— — —"},
      {"123456789", "123 456 789"},
      {"1234", "123 4"},
      {"1234567890", "123 456 789 0"},
      {"", ""},
      {"ab\xc3\xa9z", " "},  // both groups cut a character in two: each left empty
      {"\xc3\xa9xyz", "\xc3\xa9x yz"},
  };
  for (const auto& [id, shown] : cases) EXPECT_EQ(shown_device_id(id), shown);
  EXPECT_EQ(clipboard_text_for("123 456 789", "ABCDEFGH"), "Soporte remoto Merovia\nID: 123 456 789\nCódigo: ABCDEFGH");
}

TEST_F(SupportAppTest, CopyNeedsIdAndShowsFeedbackForTwoSeconds) {
  GuiDriver gui(std::nullopt, true, state_);
  gui.frame();
  gui.click("copiar");
  EXPECT_EQ(gui.clipboard(), "");  // no ID yet: disabled

  // The ID reaches the button only through a new frame, hence the frame before the click.
  state_->update([](SupportStateFields& f) { f.device_id = "123456789"; });
  gui.frame();
  gui.click("copiar");
  EXPECT_EQ(gui.clipboard(), "Soporte remoto Merovia\nID: 123 456 789\nCódigo: ABCDEFGH");
  const double first = gui.app().copied_at;
  EXPECT_GE(first, 0.0);
  gui.frame();
  // ImGui takes the text after ### as the widget's identity, so the button stays the same one
  // while its visible label changes.
  EXPECT_TRUE(gui.has_widget("✓ Copiado###copiar"));

  // A second press within the two seconds restarts them.
  gui.frame(1.5);
  gui.click("copiar");
  const double second = gui.app().copied_at;
  EXPECT_GT(second, first);
  // The click spent some frames of its own, so their time is taken off to land exactly 1.8 s after
  // the second press. By then more than 3 s have passed since the first, so the label could not
  // still be there had the time not restarted. The next 0.3 s make 2.1 s and end it.
  gui.frame(1.8 - (ImGui::GetTime() - second));  // 1.8 s after the second press
  EXPECT_TRUE(gui.has_widget("✓ Copiado###copiar"));
  gui.frame(0.3);
  EXPECT_FALSE(gui.has_widget("✓ Copiado###copiar"));
  EXPECT_TRUE(gui.has_widget(displayable("📋 Copiar ID y código") + "###copiar"));
}

TEST_F(SupportAppTest, ChatGrowsOnceKeepsOrderAndSendsUntrimmed) {
  GuiDriver gui(std::nullopt, true, state_);
  gui.frame();
  EXPECT_FALSE(gui.has_widget("Enviar"));
  gui.frame();  // the panel has grown to fit its content; no chat yet
  EXPECT_FALSE(gui.app().requests.inner_size.has_value());
  EXPECT_LT(ImGui::GetIO().DisplaySize.y, 720.0f);

  receive_chat_text("hola");
  receive_chat_text("¿me ves?");
  gui.frame();
  ASSERT_TRUE(gui.app().requests.inner_size.has_value());
  EXPECT_GE(gui.app().requests.inner_size->y, 720.0f);
  // False marks a received line and true one sent from here.
  EXPECT_EQ(gui.app().chat, (std::vector<ChatEntry>{{false, "hola"}, {false, "¿me ves?"}}));
  gui.frame();
  EXPECT_FALSE(gui.app().requests.inner_size.has_value());  // grown once only
  ASSERT_TRUE(gui.has_widget("Enviar"));

  gui.type_into("mensaje", "   ", true);  // white space only: not sent, kept
  EXPECT_EQ(gui.app().chat_input, "   ");
  // The rejected spaces are still in the field and would otherwise join the next text.
  gui.app().chat_input.clear();
  gui.type_into("mensaje", "  hola  ", true);
  EXPECT_EQ(gui.app().chat.back(), (ChatEntry{true, "  hola  "}));
  EXPECT_EQ(gui.app().chat_input, "");
  // The line goes to the session exactly as typed; trimming serves only to decide whether there is
  // anything to send.
  EXPECT_EQ(chat_outbox().take_all(), std::vector<std::string>{"  hola  "});
  // Enter left the focus in the field: the next line goes in without a click.
  gui.frame();
  // Characters go to whichever field has the focus, so this fails if sending drops it.
  ImGui::GetIO().AddInputCharactersUTF8("otra");
  gui.frame();
  EXPECT_EQ(gui.app().chat_input, "otra");
  gui.click("Enviar");
  EXPECT_EQ(gui.app().chat.back(), (ChatEntry{true, "otra"}));
  // Two received and two sent; the line of spaces left no entry.
  EXPECT_EQ(gui.app().chat.size(), 4u);
  EXPECT_FALSE(gui.app().requests.inner_size.has_value());
}

TEST_F(SupportAppTest, FirstSentLineGrowsWindow) {
  GuiDriver gui(std::nullopt, true, state_);
  gui.frame();
  // The flag alone must be enough: no line has been received or sent here.
  chat_active() = true;  // set by the session's chat channel, or by a send
  gui.frame();
  EXPECT_TRUE(gui.app().requests.inner_size.has_value());
  EXPECT_TRUE(gui.app().grown);
}

// With a chat of twelve lines the window grows only as far as the height
// limit lets it; the chat list gives up height first, then the panel
// scrolls, and "Finalizar soporte" stays inside the window and can be
// pressed.
TEST_F(SupportAppTest, AShortScreenKeepsFinishInView) {
  struct Case {
    std::optional<float> limit;
    bool short_of_room;  // the content needs more than the window has
  };
  // Without a limit the window takes the height the content asks for. With one, even at 800,
  // twelve lines need more than there is.
  const Case cases[] = {{std::nullopt, false}, {800, true}, {720, true}, {560, true}, {480, true}};
  for (const Case& c : cases) {
    // The chat lists outlive each GuiDriver, so without this a case would start with lines of the
    // one before.
    reset_chat();
    for (int i = 1; i <= 12; ++i) receive_chat_text("Mensaje " + std::to_string(i) + " del técnico");
    GuiDriver gui(std::nullopt, true, state_);
    gui.app().height_limit = c.limit;
    // Growing and sharing out the height takes several frames, each working from sizes measured in
    // the one before.
    for (int i = 0; i < 8; ++i) gui.frame();
    const std::string shown = c.limit ? std::to_string(*c.limit) : "sin límite";
    const float height = ImGui::GetIO().DisplaySize.y;
    if (c.limit) {
      EXPECT_EQ(height, *c.limit) << shown;
    } else {
      EXPECT_GT(height, kSupportWindowChatHeight) << shown;  // the content's own height
    }
    ASSERT_TRUE(gui.has_widget("Finalizar soporte")) << shown;
    const ImVec4 finish = gui.app().widget_boxes.at("Finalizar soporte");
    // Boxes hold left, top, right and bottom in x, y, z and w. The bottom edge must keep 20 points
    // clear, with half a point for rounding: at a limit of 480 it may reach 460.5.
    EXPECT_LE(finish.w, height - 20 + 0.5f) << shown;
    EXPECT_GE(finish.y, 0) << shown;
    EXPECT_EQ(gui.app().content_height > height + 0.5f, c.short_of_room) << shown;
    gui.click("Finalizar soporte");
    EXPECT_EQ(gui.end_process_calls, 1) << shown;
  }
}

TEST(SupportText, WideCharactersUseCustomGlyphs) {
  // The clipboard emoji is replaced by a private-use code point, for which the app's font carries
  // its own glyph.
  EXPECT_EQ(displayable("📋 Copiar"), "\xee\x80\x80 Copiar");  // U+E000
  EXPECT_EQ(displayable("✓ ok — ñ"), "✓ ok — ñ");
  EXPECT_EQ(displayable("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");  // no glyph of ours: unchanged
}

}  // namespace
}  // namespace tarvo
