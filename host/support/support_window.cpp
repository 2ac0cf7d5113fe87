#include "host/support/support_window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "host/support/embedded_assets.h"
#include "platform/process.h"

namespace tarvo {
namespace {

// GLFW reports its errors through a callback; the last one is kept so that
// a failed call can say why.
std::string& last_glfw_error() {
  static std::string text;
  return text;
}

void on_glfw_error(int code, const char* description) {
  last_glfw_error() = std::string(description ? description : "error desconocido") + " (" +
                      std::to_string(code) + ")";
}

// Input seen since the last frame: the toolkit needs a second frame to see
// a release that arrived together with its press, so a frame that had input
// is followed by another one at once.
std::atomic<int> g_input_events{0};

void count_input() { g_input_events.fetch_add(1, std::memory_order_relaxed); }

// The toolkit's adapter sees input only as it stands when a frame starts:
// whether a key or button is down and where the pointer is. Input that
// arrives between two frames would be mixed up: a key pressed and released
// (a quick tap) never seen, a release followed at once by a move away (slow
// frames make that likely) seen outside the button and the click lost, an
// Enter typed with the click that focused the field taken before the field
// has the focus. So button presses and releases (with the pointer's position
// at that moment), key presses and typed characters are queued as they come
// and shown in order: a button event has a frame of its own, and what came
// after it waits for the next frame; a key is shown down for one frame.
// Main thread only.
struct InputEvent {
  enum Kind { Button, Key, Char } kind;
  int code = 0;  // the button, the key or the character
  bool down = false;
  ImVec2 pos;
};
std::deque<InputEvent> g_input;
std::optional<ImVec2> g_pointer;  // from the last motion event
std::vector<int> g_keys_to_settle;

void keep_button_event(GLFWwindow* w, int button, int action) {
  if (button < 0 || button >= ImGuiMouseButton_COUNT || action == GLFW_REPEAT) return;
  if (!g_pointer) {
    double x = 0, y = 0;
    glfwGetCursorPos(w, &x, &y);
    g_pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
  }
  g_input.push_back({InputEvent::Button, button, action == GLFW_PRESS, *g_pointer});
}

bool is_key(int k) { return k >= 0 && k < static_cast<int>(sizeof(ImGuiIO::KeysDown) / sizeof(bool)); }

// Keys shown down last frame go back to how they are now.
void settle_keys(GLFWwindow* w) {
  ImGuiIO& io = ImGui::GetIO();
  for (int k : g_keys_to_settle) io.KeysDown[k] = glfwGetKey(w, k) == GLFW_PRESS;
  g_keys_to_settle.clear();
}

// Shows this frame's share of the queued input.
void show_queued_input(GLFWwindow* w) {
  settle_keys(w);
  ImGuiIO& io = ImGui::GetIO();
  bool shown = false;
  while (!g_input.empty()) {
    const InputEvent e = g_input.front();
    if (e.kind == InputEvent::Button) {
      if (shown) break;
      io.MousePos = e.pos;
      io.MouseDown[e.code] = e.down;
      g_input.pop_front();
      break;
    }
    if (e.kind == InputEvent::Key) {
      // The same key twice in a frame would be one press.
      if (std::find(g_keys_to_settle.begin(), g_keys_to_settle.end(), e.code) != g_keys_to_settle.end()) break;
      io.KeysDown[e.code] = true;
      g_keys_to_settle.push_back(e.code);
    } else {
      io.AddInputCharacter(static_cast<unsigned>(e.code));
    }
    shown = true;
    g_input.pop_front();
  }
  // A key still waiting is not down yet, whatever the adapter saw.
  for (const InputEvent& e : g_input)
    if (e.kind == InputEvent::Key) io.KeysDown[e.code] = false;
  if (!g_input.empty() || !g_keys_to_settle.empty()) count_input();  // the next frame goes on
}

void install_input_counters(GLFWwindow* w) {
  // Installed before the toolkit's adapter, which chains to them.
  glfwSetCursorPosCallback(w, [](GLFWwindow*, double x, double y) {
    g_pointer = ImVec2(static_cast<float>(x), static_cast<float>(y));
    count_input();
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int) {
    keep_button_event(win, button, action);
    count_input();
  });
  glfwSetScrollCallback(w, [](GLFWwindow*, double, double) { count_input(); });
  glfwSetKeyCallback(w, [](GLFWwindow*, int key, int, int action, int) {
    if (action == GLFW_PRESS && is_key(key)) g_input.push_back({InputEvent::Key, key, true, {}});
    count_input();
  });
  glfwSetWindowFocusCallback(w, [](GLFWwindow*, int) { count_input(); });
  glfwSetCursorEnterCallback(w, [](GLFWwindow*, int) { count_input(); });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow*) { count_input(); });
}

// Typed characters go through the queue only: set after the toolkit's
// adapter, in place of its own handler, which would hand them over at once.
void queue_typed_characters(GLFWwindow* w) {
  glfwSetCharCallback(w, [](GLFWwindow*, unsigned int c) {
    g_input.push_back({InputEvent::Char, static_cast<int>(c), false, {}});
    count_input();
  });
}

void set_icon(GLFWwindow* w, const std::optional<RgbaBitmap>& icon) {
  if (!icon) return;
  GLFWimage img{static_cast<int>(icon->width), static_cast<int>(icon->height),
                const_cast<unsigned char*>(icon->pixels.data())};
  glfwSetWindowIcon(w, 1, &img);
}

void open_in_browser(const std::string& url) {
  ProcessOptions quiet;
  quiet.out = quiet.err = Stdio::Discard;
  (void)start_process("/usr/bin/xdg-open", {url}, quiet);
}

// Where the window may lie: the work area (the screen less panels and
// docks) of the monitor under the window's centre, or of the first monitor
// when none is, and the window's frame, in screen coordinates.
struct Placement {
  int area_top = 0, area_height = 0;
  int frame_top = 0, frame_bottom = 0;
  // The tallest inner height that fits.
  float height_limit() const { return static_cast<float>(area_height - frame_top - frame_bottom); }
};

std::optional<Placement> placement_of(GLFWwindow* w) {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  if (count <= 0) return std::nullopt;
  int wx = 0, wy = 0, ww = 0, wh = 0;
  glfwGetWindowPos(w, &wx, &wy);
  glfwGetWindowSize(w, &ww, &wh);
  const int cx = wx + ww / 2, cy = wy + wh / 2;
  GLFWmonitor* on = monitors[0];
  for (int i = 0; i < count; ++i) {
    int x = 0, y = 0, mw = 0, mh = 0;
    glfwGetMonitorWorkarea(monitors[i], &x, &y, &mw, &mh);
    if (cx >= x && cx < x + mw && cy >= y && cy < y + mh) on = monitors[i];
  }
  Placement p;
  int x = 0, mw = 0, left = 0, right = 0;
  glfwGetMonitorWorkarea(on, &x, &p.area_top, &mw, &p.area_height);
  glfwGetWindowFrameSize(w, &left, &p.frame_top, &right, &p.frame_bottom);
  if (p.area_height <= 0) return std::nullopt;
  return p;
}

// A window grown downwards past the work area's bottom is moved up, so that
// the whole of it (its last button above all) stays on the screen.
void keep_on_screen(GLFWwindow* w, int height, const Placement& place) {
  int x = 0, y = 0;
  glfwGetWindowPos(w, &x, &y);
  const int bottom = place.area_top + place.area_height;
  if (y + height + place.frame_bottom > bottom)
    glfwSetWindowPos(w, x, std::max(place.area_top + place.frame_top, bottom - height - place.frame_bottom));
}

// Carries out what the frame asked of the window.
void apply_requests(GLFWwindow* w, const FrameRequests& r, const std::optional<Placement>& place) {
  // GLFW sizes windows in screen coordinates, which are the GUI's points.
  if (r.inner_size) {
    const int height = static_cast<int>(r.inner_size->y + 0.5f);
    glfwSetWindowSize(w, static_cast<int>(r.inner_size->x + 0.5f), height);
    if (place) keep_on_screen(w, height, *place);
  }
  for (const auto& url : r.open_urls) open_in_browser(url);
}

// Sleeps until input arrives or the frame's repaint delay has passed.
void wait_for_next_frame(const FrameRequests& r) {
  if (g_input_events.exchange(0) > 0) {
    glfwPollEvents();
    return;
  }
  const RepaintPlan plan = plan_repaint(r.repaint_after);
  switch (plan.kind) {
    case RepaintPlan::Now: glfwPollEvents(); break;
    case RepaintPlan::After: glfwWaitEventsTimeout(plan.seconds); break;
    case RepaintPlan::OnInput: glfwWaitEvents(); break;
  }
}

struct GlfwSession {
  GLFWwindow* window = nullptr;
  ImGuiContext* gui = nullptr;
  bool adapter = false;
  ~GlfwSession() {
    if (adapter) ImGui_ImplGlfw_Shutdown();
    if (gui) ImGui::DestroyContext(gui);
    if (window) glfwDestroyWindow(window);
    glfwTerminate();
  }
};

}  // namespace

RepaintPlan plan_repaint(std::optional<double> repaint_after) {
  if (!repaint_after || *repaint_after >= 3600.0) return {RepaintPlan::OnInput};
  if (*repaint_after <= 0.0) return {RepaintPlan::Now};
  return {RepaintPlan::After, *repaint_after};
}

std::optional<RgbaBitmap> support_window_icon() {
  auto icon = decode_png(support_icon_png());
  if (!icon) return std::nullopt;
  return std::move(*icon);
}

Status run_support_window(Painter& painter, const WindowOptions& options, const AppCaptures& captured) {
  glfwSetErrorCallback(on_glfw_error);
  last_glfw_error().clear();
  if (!glfwInit()) return fail("no se pudo crear la ventana: " + last_glfw_error());
  GlfwSession s;
  glfwDefaultWindowHints();
  painter.set_window_hints();
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  s.window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!s.window) return fail("no se pudo crear la ventana: " + last_glfw_error());
  set_icon(s.window, options.icon);
  g_input.clear();
  g_pointer.reset();
  g_keys_to_settle.clear();
  install_input_counters(s.window);

  s.gui = ImGui::CreateContext();
  ImGui::SetCurrentContext(s.gui);
  SupportActions actions = default_support_actions();
  actions.upload_texture = [&painter](const GuiImage& img) { return painter.upload_texture(img); };
  auto app = create_support_app(captured.pending_config ? std::optional(clone_host_config(*captured.pending_config))
                                                    : std::nullopt,
                                captured.consent_accepted, captured.state, std::move(actions));
  if (auto st = painter.init(s.window); !st) {
    painter.shutdown();  // before the window it drew on goes
    return st;
  }
  s.adapter = true;
  queue_typed_characters(s.window);

  while (!glfwWindowShouldClose(s.window)) {
    painter.new_frame();
    ImGui_ImplGlfw_NewFrame();
    show_queued_input(s.window);
    const std::optional<Placement> place = placement_of(s.window);
    app->height_limit = place ? std::optional(place->height_limit()) : std::nullopt;
    ImGui::NewFrame();
    support_app_update(*app);
    ImGui::Render();
    apply_requests(s.window, app->requests, place);
    painter.render(ImGui::GetDrawData());
    wait_for_next_frame(app->requests);
  }
  painter.shutdown();
  return ok();
}

}  // namespace tarvo
