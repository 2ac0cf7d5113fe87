// The support window on a real X server (Xvfb): each painter's pictures of
// both screens against small reference images, pointer and keyboard input
// through xdotool, the clipboard, the relaunch and the error box.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "host/session/session_state.h"
#include "host/session_base/chat_lists.h"
#include "host/support/support_main.h"
#include "host/support/support_window.h"
#include "platform/png.h"
#include "platform/process.h"
#include "tests/host/support/gui_driver.h"
#include "tests/host/support/x_window_tools.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch.h"
#include "tests/support/xclip.h"
#include "tests/support/xvfb.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCell = 10;
// The main panel's height once it has grown to fit its content.
constexpr int kPanelHeight = 505;  // reference images keep one value per 10 x 10 pixels

// Where each widget of a screen lies inside the window, from a run of the
// same layout without a window.
std::map<std::string, ImVec4> layout_of(bool consent_accepted, std::optional<std::string> device_id = {}) {
  auto state = make_support_state("ABCDEFGH");
  if (device_id) state->update([&](SupportStateFields& f) { f.device_id = device_id; });
  test::GuiDriver gui(HostConfig{}, consent_accepted, state);
  gui.frame();
  gui.frame();
  return gui.app().widget_boxes;
}

void xdotool(const std::vector<std::string>& args) {
  ProcessOptions quiet;
  quiet.out = quiet.err = Stdio::Discard;
  auto r = run_process("/usr/bin/xdotool", args, quiet);
  ASSERT_TRUE(r && r->exit_code == 0) << "xdotool " << args.front();
}

void click_at(const test::XWindowInfo& w, const ImVec4& box) {
  const int x = w.x + static_cast<int>((box.x + box.z) / 2), y = w.y + static_cast<int>((box.y + box.w) / 2);
  xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  xdotool({"click", "1"});
}

fs::path reference_path(const std::string& name) {
  return fs::path(TARVO_SOURCE_DIR) / "tests" / "testdata" / "support" / (name + ".png");
}

std::vector<uint8_t> reduced_picture(const test::XWindowInfo& w) {
  return test::downscale_rgb(test::capture_x_window(w), w.width, w.height, kCell);
}

// Mean absolute difference per channel between the window and a reference,
// 255 when they cannot be compared.
double difference_from(const test::XWindowInfo& w, const std::string& name) {
  const auto got = reduced_picture(w);
  std::ifstream in(reference_path(name), std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ref = decode_png(file);
  if (!ref || ref->width != static_cast<uint32_t>(w.width / kCell) ||
      ref->height != static_cast<uint32_t>(w.height / kCell))
    return 255;
  double sum = 0;
  for (size_t px = 0; px * 3 < got.size(); ++px)
    for (size_t c = 0; c < 3; ++c) sum += std::abs(int(got[px * 3 + c]) - int(ref->pixels[px * 4 + c]));
  return sum / static_cast<double>(got.size());
}

// Written only on request, from a run that was checked by eye.
void maybe_write_reference(const test::XWindowInfo& w, const std::string& name) {
  if (!env_switch("TARVO_WRITE_REFERENCES")) return;
  const auto rgb = reduced_picture(w);
  if (const char* full = ::getenv("TARVO_FULL_PICTURES"))
    test::write_rgb_png(std::string(full) + "/" + name + ".png", test::capture_x_window(w), w.width, w.height);
  fs::create_directories(reference_path(name).parent_path());
  ASSERT_TRUE(test::write_rgb_png(reference_path(name).string(), rgb, w.width / kCell, w.height / kCell));
}

// Only when asked (TARVO_WRITE_REFERENCES=1), from a run checked by eye: a
// picture that held still over more than one repaint period.
void write_reference_when_still(const test::XWindowInfo& w, const std::string& name) {
  if (!env_switch("TARVO_WRITE_REFERENCES")) return;
  std::vector<uint8_t> last;
  for (int i = 0; i < 20; ++i) {
    const auto now = reduced_picture(w);
    if (!now.empty() && now == last && now[0] != 0) break;
    last = now;
    std::this_thread::sleep_for(700ms);
  }
  maybe_write_reference(w, name);
}

// The window looks like the reference. It may still be growing or owe a
// repaint, so this looks again until it matches or the limit has passed.
void expect_picture(const std::string& name, int min_height) {
  double diff = 255;
  bool written = false;
  EXPECT_TRUE(test::eventually([&] {
    auto w = test::find_x_window(kSupportWindowTitle);
    if (!w || w->height < min_height) return false;
    if (!written) write_reference_when_still(*w, name);
    written = true;
    return (diff = difference_from(*w, name)) < 6.0;
  }, 10s)) << name << ": diferencia media " << diff;
}

std::optional<test::XWindowInfo> wait_window(int min_height = static_cast<int>(kSupportWindowHeight)) {
  std::optional<test::XWindowInfo> w;
  test::eventually([&] { return (w = test::find_x_window(kSupportWindowTitle)) && w->height >= min_height; }, 20s);
  return w;
}

class SupportWindowX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = test::XvfbServer::start(1024, 1024);
    ASSERT_TRUE(x) << x.error().display();
    xvfb_ = std::move(*x);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(xvfb_);
    env_.set("APPDATA", (scratch_ / "appdata").string())
        .set("TEMP", scratch_.path().string())
        .set("TMP", scratch_.path().string())
        .set("TMPDIR", scratch_.path().string())
        .set("HOME", scratch_.path().string())
        .set("TARVO_SERVER", "ws://127.0.0.1:9/ws")
        .set("DISPLAY", xvfb_->display());
  }

  fs::path consent_file() const { return scratch_ / "appdata" / "Merovia" / "tarvo" / "consent.txt"; }
  std::string support_log() const { return test::read_file(scratch_ / "tarvo-soporte.log"); }
  std::string child_stderr() const { return test::read_file(scratch_ / "stderr.txt"); }

  // The probe's window: fixed code and ID, one painter, optionally a chat.
  // With `chat_later` the chat lines arrive on SIGUSR1.
  bool start_probe(const std::string& painter, const std::string& screen, int chat_lines = 0,
                   bool chat_later = false) {
    std::vector<std::string> args = {painter, screen, std::to_string(chat_lines)};
    if (chat_later) args.emplace_back("later");
    return child_.start(TARVO_WINDOW_PROBE, args, (scratch_ / "stderr.txt").string());
  }

  bool launch(const std::string& renderer) {
    env_.set("TARVO_RENDERER", renderer);
    return child_.start(TARVO_EXE, {}, (scratch_ / "stderr.txt").string());
  }

  static inline std::unique_ptr<test::XvfbServer> xvfb_;
  test::ScratchDir scratch_;
  test::ScopedEnv env_;
  test::ChildProcess child_;
};

class EachPainter : public SupportWindowX, public ::testing::WithParamInterface<const char*> {};

TEST_P(EachPainter, ConsentScreenThenPanelThenFinish) {
  ASSERT_TRUE(launch(GetParam()));
  auto w = wait_window();
  ASSERT_TRUE(w) << support_log() << child_stderr();
  expect_picture("consent", static_cast<int>(kSupportWindowHeight));

  const auto consent = layout_of(false);
  click_at(*w, consent.at("acepto"));
  click_at(*w, consent.at("Aceptar y continuar"));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(consent_file()); }, 10s));
  expect_picture("panel", kPanelHeight);

  w = wait_window(kPanelHeight);
  ASSERT_TRUE(w);
  click_at(*w, layout_of(true).at("Finalizar soporte"));
  EXPECT_EQ(child_.wait(10s), 0);
  const std::string log = support_log();
  EXPECT_NE(log.find("== tarvo soporte: arranque =="), std::string::npos) << log;
  EXPECT_NE(log.find("abriendo ventana ("), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Painters, EachPainter, ::testing::Values("soft", "gl", "gpu"));

struct Picture {
  test::XWindowInfo window;
  std::vector<uint8_t> rgb;
};

// Whether the window shows a frame painted at its size: its top and bottom
// left corners have the panel's fill (a window mapped before its first frame,
// or the part a resize has just added, holds anything).
bool painted(const Picture& p) {
  const size_t row = static_cast<size_t>(p.window.width) * 3;
  if (p.rgb.size() < row || p.rgb.size() % row != 0) return false;
  const uint8_t fill[3] = {246, 244, 241};
  auto fill_at = [&](size_t i) {
    for (size_t c = 0; c < 3; ++c)
      if (std::abs(int(p.rgb[i + c]) - int(fill[c])) > 2) return false;
    return true;
  };
  return fill_at(0) && fill_at(p.rgb.size() - row);
}

// The window's picture once it is painted and two captures a repaint period
// apart agree.
std::optional<Picture> still_picture(int min_height) {
  std::optional<Picture> last;
  for (int i = 0; i < 40; ++i) {
    auto w = test::find_x_window(kSupportWindowTitle);
    std::optional<Picture> now;
    if (w && w->height >= min_height) now = Picture{*w, test::capture_x_window(*w)};
    if (now && painted(*now)) {
      if (last && last->window.width == w->width && last->window.height == w->height && last->rgb == now->rgb)
        return now;
      last = std::move(now);
    }
    std::this_thread::sleep_for(450ms);
  }
  return std::nullopt;
}

// The consent screen and the main panel drawn by the OpenGL and Vulkan
// painters against the software one: text edges may be anti-aliased apart,
// but fills and images (the logo above all) must come out the same.
TEST_F(SupportWindowX, EveryPainterDrawsTheSamePictures) {
  const std::pair<std::string, int> screens[] = {{"consent", static_cast<int>(kSupportWindowHeight)},
                                                 {"panel", kPanelHeight}};
  for (const auto& [screen, min_height] : screens) {
    std::map<std::string, Picture> pictures;
    for (const char* painter : {"soft", "gl", "gpu"}) {
      ASSERT_TRUE(start_probe(painter, screen));
      auto picture = still_picture(min_height);
      ASSERT_TRUE(picture) << painter << " " << screen << ": " << child_stderr();
      if (const char* dir = ::getenv("TARVO_FULL_PICTURES"))
        test::write_rgb_png(std::string(dir) + "/" + screen + "-" + painter + ".png", picture->rgb,
                            picture->window.width, picture->window.height);
      pictures[painter] = std::move(*picture);
      test::request_x_window_close(pictures[painter].window.id);
      ASSERT_EQ(child_.wait(10s), 0) << painter;
    }
    const Picture& soft = pictures["soft"];
    for (const char* painter : {"gl", "gpu"}) {
      const Picture& other = pictures[painter];
      ASSERT_EQ(other.window.width, soft.window.width) << painter << " " << screen;
      ASSERT_EQ(other.window.height, soft.window.height) << painter << " " << screen;
      const auto d = test::compare_pictures(soft.rgb, other.rgb, soft.window.width, soft.window.height);
      ASSERT_TRUE(d.same_size);
      const std::string what = screen + " " + painter + ": media " + std::to_string(d.mean) + ", plano máx " +
                               std::to_string(d.flat_max) + ", plano fuera " + std::to_string(d.flat_off) +
                               ", fuera " + std::to_string(d.off);
      EXPECT_LE(d.flat_max, 8) << what;
      EXPECT_LT(d.flat_off, 0.001) << what;
      EXPECT_LT(d.off, 0.002) << what;
      EXPECT_LT(d.mean, 4.0) << what;
    }
  }
}

// Where the main panel's widgets lie with a chat of `lines` lines in a
// window of at most `height_limit` points, from a run without a window.
std::map<std::string, ImVec4> chat_layout(float height_limit, int lines) {
  auto state = make_support_state("ABCDEFGH");
  state->update([](SupportStateFields& f) { f.device_id = "123456789"; });
  for (int i = 1; i <= lines; ++i) receive_chat_text("Mensaje " + std::to_string(i) + " del técnico");
  test::GuiDriver gui(std::nullopt, true, state);
  gui.app().height_limit = height_limit;
  for (int i = 0; i < 8; ++i) gui.frame();
  chat_active() = false;  // process-wide: back as the other tests expect it
  return gui.app().widget_boxes;
}

// On a short screen a chat of twelve lines does not push the window off it:
// the whole window stays on the screen and "Finalizar soporte" can be pressed.
TEST_F(SupportWindowX, TheWindowFitsShortScreensWithTheChatOpen) {
  for (int screen_height : {720, 800}) {
    auto small = test::XvfbServer::start(1280, static_cast<uint32_t>(screen_height));
    ASSERT_TRUE(small) << small.error().display();
    env_.set("DISPLAY", (*small)->display());
    ASSERT_TRUE(start_probe("soft", "panel", 12));
    auto picture = still_picture(kPanelHeight + 1);
    ASSERT_TRUE(picture) << screen_height << ": " << child_stderr();
    if (const char* dir = ::getenv("TARVO_FULL_PICTURES"))
      test::write_rgb_png(std::string(dir) + "/chat-" + std::to_string(screen_height) + ".png", picture->rgb,
                          picture->window.width, picture->window.height);
    const test::XWindowInfo& w = picture->window;
    EXPECT_GE(w.y, 0) << screen_height;
    EXPECT_LE(w.y + w.height, screen_height) << screen_height;
    const ImVec4 finish = chat_layout(static_cast<float>(screen_height), 12).at("Finalizar soporte");
    EXPECT_LE(finish.w, static_cast<float>(w.height)) << screen_height;
    click_at(w, finish);
    EXPECT_EQ(child_.wait(10s), 0) << screen_height;
  }
  env_.set("DISPLAY", xvfb_->display());
}

// A window low on the screen moves up as it grows for the chat, rather than
// grow past the bottom.
TEST_F(SupportWindowX, AWindowLowOnTheScreenMovesUpAsItGrows) {
  constexpr int kScreenHeight = 800;
  auto small = test::XvfbServer::start(1280, kScreenHeight);
  ASSERT_TRUE(small) << small.error().display();
  env_.set("DISPLAY", (*small)->display());
  ASSERT_TRUE(start_probe("soft", "panel", 12, true));
  auto w = wait_window(kPanelHeight);
  ASSERT_TRUE(w) << child_stderr();
  xdotool({"windowmove", std::to_string(w->id), "100", "250"});
  ASSERT_TRUE(test::eventually([&] { return (w = test::find_x_window(kSupportWindowTitle)) && w->y == 250; }, 10s));
  ::kill(child_.pid(), SIGUSR1);
  auto picture = still_picture(kPanelHeight + 1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->window.x, 100);
  EXPECT_GE(picture->window.y, 0);
  EXPECT_LT(picture->window.y, 250);
  EXPECT_LE(picture->window.y + picture->window.height, kScreenHeight);
  click_at(picture->window, chat_layout(kScreenHeight, 12).at("Finalizar soporte"));
  EXPECT_EQ(child_.wait(10s), 0);
  env_.set("DISPLAY", xvfb_->display());
}

class ProbeWindow : public SupportWindowX, public ::testing::WithParamInterface<const char*> {};

// A release followed at once by a move away still counts as a click on the
// button it was released on, with every painter.
TEST_P(ProbeWindow, AClickMovedAwayAtOnceCopiesIdAndCode) {
  ASSERT_TRUE(start_probe(GetParam(), "panel"));
  auto w = wait_window(kPanelHeight);
  ASSERT_TRUE(w) << child_stderr();
  const auto boxes = layout_of(true, "123456789");
  const ImVec4 copy = boxes.at("copiar");
  const int x = w->x + static_cast<int>((copy.x + copy.z) / 2), y = w->y + static_cast<int>((copy.y + copy.w) / 2);
  for (int round = 0; round < 3; ++round) {
    // Someone else holds the clipboard, so each copy can be seen anew.
    auto other = test::XclipOwner::start("otra cosa");
    ASSERT_TRUE(other);
    ASSERT_TRUE(test::eventually([] { auto r = test::xclip_read("UTF8_STRING", 2s); return r && *r == "otra cosa"; },
                                 10s));
    // Press, release and move away in one go: all three reach the window
    // between two frames.
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1", "mouseup", "1", "mousemove",
             std::to_string(w->x + 5), std::to_string(w->y + 5)});
    std::string copied;
    EXPECT_TRUE(test::eventually([&] {
      auto r = test::xclip_read("UTF8_STRING", 2s);
      return r && (copied = *r).starts_with("Soporte remoto");
    }, 10s)) << "vuelta " << round << ": " << copied;
    EXPECT_EQ(copied, "Soporte remoto Merovia\nID: 123 456 789\nCódigo: ABCDEFGH");
  }
  click_at(*w, boxes.at("Finalizar soporte"));
  EXPECT_EQ(child_.wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Painters, ProbeWindow, ::testing::Values("soft", "gl", "gpu"));

TEST_F(SupportWindowX, RefuseEndsWithoutConsentAndCloseEndsNormally) {
  ASSERT_TRUE(launch("soft"));
  auto w = wait_window();
  ASSERT_TRUE(w) << support_log();
  click_at(*w, layout_of(false).at("Rechazar"));
  EXPECT_EQ(child_.wait(10s), 0);
  EXPECT_FALSE(fs::exists(consent_file()));

  // With consent on record the panel comes first; closing the window ends well.
  fs::create_directories(consent_file().parent_path());
  test::write_file(consent_file(), "2026-08-20\n1787212800");
  ASSERT_TRUE(launch("soft"));
  w = wait_window();
  ASSERT_TRUE(w);
  expect_picture("panel", kPanelHeight);
  test::request_x_window_close(w->id);
  EXPECT_EQ(child_.wait(10s), 0);
  const std::string log = support_log();
  EXPECT_NE(log.find("consentimiento previo: arranco el agente directo"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("ventana cerrada normalmente\n")) << log;
}

TEST_F(SupportWindowX, NoneRelaunchesIntoTheSoftwareWindow) {
  ASSERT_TRUE(launch("none"));
  EXPECT_EQ(child_.wait(10s), 0);
  auto w = wait_window();
  ASSERT_TRUE(w) << support_log();
  expect_picture("consent", static_cast<int>(kSupportWindowHeight));
  test::request_x_window_close(w->id);
  EXPECT_TRUE(test::eventually([&] { return support_log().ends_with("ventana cerrada normalmente\n"); }, 10s));
  EXPECT_NE(support_log().find("abriendo ventana (software)..."), std::string::npos) << support_log();
}

// Every native painter fails (no Vulkan driver, no OpenGL driver): the log
// the user is asked to send keeps why, followed by the relaunched copy's own
// lines; the next start by the user begins a fresh log.
TEST_F(SupportWindowX, ForcedNativeFailuresStayInTheLogOfTheRelaunch) {
  env_.set("VK_ICD_FILENAMES", (scratch_ / "ningun-icd.json").string())
      .set("LIBGL_DRIVERS_PATH", (scratch_ / "ningun-driver").string())
      .unset("TARVO_RENDERER");
  ASSERT_TRUE(child_.start(TARVO_EXE, {}, (scratch_ / "stderr.txt").string()));
  EXPECT_EQ(child_.wait(20s), 0) << support_log();
  auto w = wait_window();
  ASSERT_TRUE(w) << support_log();
  test::request_x_window_close(w->id);
  ASSERT_TRUE(test::eventually([&] { return support_log().ends_with("ventana cerrada normalmente\n"); }, 10s))
      << support_log();

  // The lines that must appear, in this order (others may come between).
  const std::vector<std::string> expected = {
      "== tarvo soporte: arranque ==",
      "abriendo ventana (Vulkan)...",
      "run ERROR (Vulkan): ",
      "abriendo ventana (OpenGL)...",
      "run ERROR (OpenGL): ",
      "sin motor gráfico: relanzando con renderer por software...",
      "== tarvo soporte: arranque ==",
      "abriendo ventana (software)...",
      "ventana cerrada normalmente",
  };
  const auto lines = test::split_lines(support_log());
  size_t next = 0;
  for (const auto& line : lines)
    if (next < expected.size() && line.starts_with(expected[next])) ++next;
  EXPECT_EQ(next, expected.size()) << "falta: " << (next < expected.size() ? expected[next] : "") << "\n"
                                   << support_log();

  env_.unset("VK_ICD_FILENAMES").unset("LIBGL_DRIVERS_PATH");
  ASSERT_TRUE(launch("soft"));
  w = wait_window();
  ASSERT_TRUE(w);
  test::request_x_window_close(w->id);
  EXPECT_EQ(child_.wait(10s), 0);
  const std::string fresh = support_log();
  EXPECT_TRUE(fresh.starts_with("== tarvo soporte: arranque ==\n")) << fresh;
  EXPECT_EQ(fresh.find("relanzando"), std::string::npos) << fresh;
}

TEST_F(SupportWindowX, NoDisplayEndsWithTheErrorText) {
  env_.unset("DISPLAY");
  ASSERT_TRUE(launch("soft"));
  EXPECT_EQ(child_.wait(10s), 1);
  const std::string err = child_stderr();
  EXPECT_TRUE(err.starts_with("Error: error de UI: software: no se pudo crear la ventana: ")) << err;
  EXPECT_NE(support_log().find("run ERROR (software): no se pudo crear la ventana"), std::string::npos);
}

TEST_F(SupportWindowX, ErrorBoxShowsItsTextUntilAccepted) {
  const std::string text = ui_error_box_text("OpenGL: sin contexto; relanzar: no");
  std::thread box([&] { show_ui_error_box(text); });
  std::optional<test::XWindowInfo> w;
  EXPECT_TRUE(test::eventually([&] { return (w = test::find_x_window(kSupportWindowTitle)).has_value(); }, 10s));
  if (w) {
    EXPECT_EQ(test::x_window_text_property(w->id, "_NET_WM_DESCRIPTION"), text);
    xdotool({"mousemove", std::to_string(w->x + 5), std::to_string(w->y + 5)});
    xdotool({"key", "Return"});
  }
  box.join();
}

TEST_F(SupportWindowX, CopyAndChatInTheWindow) {
  // Laid out first, without a window, to know where the widgets are.
  chat_active() = true;
  const auto boxes = layout_of(true, "123456789");
  chat_inbox().take_all();

  auto state = make_support_state("ABCDEFGH");
  state->update([](SupportStateFields& f) { f.device_id = "123456789"; });
  receive_chat_text("hola, soy tu técnico");
  std::string copied;
  std::vector<std::string> sent;
  std::thread user([&] {
    auto w = wait_window(static_cast<int>(kSupportWindowChatHeight));
    if (!w) return;
    click_at(*w, boxes.at("copiar"));
    test::eventually([&] {
      auto r = test::xclip_read("UTF8_STRING", 2s);
      return r && (copied = *r).starts_with("Soporte remoto");
    }, 10s);
    click_at(*w, boxes.at("mensaje"));
    xdotool({"type", "  hola  "});
    xdotool({"key", "Return"});
    test::eventually([&] {
      for (auto& t : chat_outbox().take_all()) sent.push_back(std::move(t));
      return !sent.empty();
    }, 10s);
    // The field loses the focus to the copy button, seen once the clipboard
    // holds the copy again (the toolkit spends the first click on a button
    // laid out above a field that has the focus on taking the focus away);
    // then a click on the field, a word and Enter, all at once: they reach
    // the window between two frames and still count, in their order.
    auto other = test::XclipOwner::start("otra cosa");
    if (!other) return;
    test::eventually([] { auto r = test::xclip_read("UTF8_STRING", 2s); return r && *r == "otra cosa"; }, 10s);
    test::eventually([&] {
      click_at(*w, boxes.at("copiar"));
      auto r = test::xclip_read("UTF8_STRING", 2s);
      return r && r->starts_with("Soporte remoto");
    }, 10s);
    const ImVec4 field = boxes.at("mensaje");
    xdotool({"mousemove", std::to_string(w->x + static_cast<int>((field.x + field.z) / 2)),
             std::to_string(w->y + static_cast<int>((field.y + field.w) / 2)), "mousedown", "1", "mouseup", "1", "key",
             "--delay", "0", "c", "h", "a", "u", "Return"});
    test::eventually([&] {
      for (auto& t : chat_outbox().take_all()) sent.push_back(std::move(t));
      return sent.size() >= 2;
    }, 10s);
    test::request_x_window_close(w->id);
  });
  auto painter = make_soft_painter();
  EXPECT_TRUE(run_support_window(*painter, WindowOptions{}, AppCaptures{state, std::nullopt, true}));
  user.join();
  EXPECT_EQ(copied, "Soporte remoto Merovia\nID: 123 456 789\nCódigo: ABCDEFGH");
  EXPECT_EQ(sent, (std::vector<std::string>{"  hola  ", "chau"}));
  chat_active() = false;
}

}  // namespace
}  // namespace tarvo
