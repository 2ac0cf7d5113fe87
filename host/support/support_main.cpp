/*
 * Brings up the attended support mode and treats each window that fails to open as a reason to try
 * the next way of drawing it. support_main builds the configuration, starts the agent or sets the
 * configuration aside for the window, and then goes through the painters in the renderer plan
 * until one window closes normally. The same AppCaptures is handed to each attempt, so a later
 * window works on the state the earlier one had. When the painters run out, a copy of the program
 * is started with TARVO_RENDERER=soft; that copy takes the run_software_window branch, which never
 * relaunches, so the chain ends there.
 */
#include "host/support/support_main.h"

#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/log.h"
#include "base/thread.h"
#include "host/config/host_config.h"
#include "host/config/logging.h"
#include "host/support/consent.h"
#include "host/support/support_agent.h"
#include "host/support/support_app.h"
#include "host/support/support_window.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace tarvo {
namespace {

constexpr const char* kDefaultServer = "wss://senal.merovia.com/ws";
// The maker's signalling server key (Ed25519, base64url).
constexpr const char* kDefaultServerKey = "qdswxGwcGCz2u6HfZXnnSOhhagn2lkB9kVEq_xKc404";
constexpr const char* kLogTarget = "tarvo_host::soporte";

const char* renderer_name(Renderer r) { return r == Renderer::Gpu ? "Vulkan" : "OpenGL"; }

std::unique_ptr<Painter> painter_for(Renderer r) {
  return r == Renderer::Gpu ? make_vulkan_painter() : make_gl_painter();
}

// The message of a fault caught around a window run.
std::string caught_fault_text() {
  try {
    // A bare throw rethrows the exception being handled, so this may be called only from inside a
    // catch block; anywhere else it would terminate the program.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return panic_fallback_text();
  }
}

// Runs one window attempt; a fault inside counts as its failure.
struct Attempt {
  // Closed means the run returned success, Failed that it returned an error, Fault that it threw.
  // The text is empty for Closed.
  enum { Closed, Failed, Fault } outcome;
  std::string text;
};
Attempt attempt_window(Painter& painter, const AppCaptures& captured) {
  WindowOptions options;
  options.icon = support_window_icon();  // decoded afresh for each attempt
  try {
    auto st = run_support_window(painter, options, captured);
    if (st) return {Attempt::Closed, {}};
    return {Attempt::Failed, st.error().display()};
  } catch (...) {
    report_panic(panic_info_for_current_exception("support_window"));
    return {Attempt::Fault, caught_fault_text()};
  }
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args = self_command_line();
  // The program's own name goes, because start_process takes the executable separately. Erasing
  // from an empty vector is undefined, hence the check.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Starts a fresh copy of this program forced to the software renderer.
Status relaunch_with_software_renderer() {
  // An unreadable path stays empty and is refused by start_process.
  auto read = self_exe_path();
  const std::filesystem::path exe = read ? *read : std::filesystem::path();
  const std::vector<std::string> args = own_arguments();
  ProcessOptions opts;
  // The first variable sends the copy's renderer_plan straight to the software window, so it
  // cannot relaunch in turn; the second is the mark that take_relaunch_mark looks for.
  opts.env_set = {{"TARVO_RENDERER", "soft"}, {kRelaunchVariable, "1"}};
  auto child = start_process(exe, args, opts);
  if (!child) return child.error();
  return ok();
}

// The same reason goes to the user in the box and to the caller in the returned error.
Status fail_with_box(const std::string& last_window_error) {
  show_ui_error_box(ui_error_box_text(last_window_error));
  return fail("error de UI: " + last_window_error);
}

Status run_software_window(const AppCaptures& captured) {
  append_support_log("abriendo ventana (software)...");
  auto painter = make_soft_painter();
  const Attempt a = attempt_window(*painter, captured);
  if (a.outcome == Attempt::Closed) {
    append_support_log("ventana cerrada normalmente");
    return ok();
  }
  const bool fault = a.outcome == Attempt::Fault;
  append_support_log(std::string(fault ? "run PANIC (software): " : "run ERROR (software): ") + a.text);
  return fail_with_box("software: " + a.text);
}

}  // namespace

// The comparisons are exact, and an empty optional equals none of the literals, so an unset
// variable and a spelling such as "GL" both reach the last line.
RendererPlan renderer_plan(const std::optional<std::string>& v) {
  if (v == "gl") return {{Renderer::Gl}, false};
  if (v == "gpu") return {{Renderer::Gpu}, false};
  if (v == "soft") return {{}, true};
  if (v == "none") return {{}, false};
  return {{Renderer::Gpu, Renderer::Gl}, false};
}

std::string ui_error_box_text(const std::string& last_window_error) {
  return "No se pudo abrir la ventana de Soporte.\n\n" + last_window_error + "\n\nDetalle en:\n" +
         support_log_path().string();
}

void show_ui_error_box(const std::string& text) {
  // Without a display there is nowhere to show it; the error that follows
  // names the same failure on standard error and in the log.
  (void)show_error_message_box(kSupportWindowTitle, text);
}

bool take_relaunch_mark() {
  if (!env_var(kRelaunchVariable)) return false;
  env_unset(kRelaunchVariable);
  return true;
}

Status support_main() {
  install_support_panic_hook();
  append_support_log("== tarvo soporte: arranque ==");
  const std::string server = env_var("TARVO_SERVER").value_or(kDefaultServer);
  const std::string key = env_var("TARVO_SERVER_PUBKEY").value_or(kDefaultServerKey);
  HostConfig config = new_support_config(server, key);
  // Read here because config may be moved from further down; the log gets only whether a key is
  // set.
  const bool rbac = config.server_pubkey.has_value();
  append_support_log(fmt::format("server={} rbac={}", server, rbac));
  log::info(kLogTarget, "modo soporte iniciado", {{"server", server}, {"rbac", rbac}, {"updates", true}});

  AppCaptures captured;
  captured.state = make_support_state(config.clear_password.value_or(""));
  if (consent_is_current(read_consent())) {
    append_support_log("consentimiento previo: arranco el agente directo");
    // The agent gets its own clone of the configuration and shares the state object with the
    // window.
    start_agent(clone_host_config(config), captured.state);
    captured.consent_accepted = true;
  } else {
    captured.pending_config = std::move(config);
  }

  const RendererPlan plan = renderer_plan(env_var("TARVO_RENDERER"));
  if (plan.software_window) return run_software_window(captured);

  // Stays empty when the plan lists no painter, since the loop below then does not run.
  std::string last_window_error;
  for (Renderer r : plan.native) {
    append_support_log(fmt::format("abriendo ventana ({})...", renderer_name(r)));
    // Lives for one pass, so the Vulkan painter is destroyed before the OpenGL one is made.
    auto painter = painter_for(r);
    const Attempt a = attempt_window(*painter, captured);
    if (a.outcome == Attempt::Closed) {
      append_support_log("ventana cerrada normalmente");
      return ok();
    }
    // Overwritten on each pass: if Vulkan and then OpenGL fail, the box names OpenGL alone, while
    // the log keeps both.
    last_window_error = fmt::format("{}: {}", renderer_name(r), a.text);
    append_support_log(fmt::format("run {} ({}): {}", a.outcome == Attempt::Fault ? "PANIC" : "ERROR",
                                   renderer_name(r), a.text));
  }

  append_support_log("sin motor gráfico: relanzando con renderer por software...");
  if (auto started = relaunch_with_software_renderer(); started) {
    // The window was never shown; the agent, if any, ends with the process.
    end_process_now(0);
  } else {
    append_support_log("relanzar falló: " + started.error().display());
    // Adds the relaunch's failure to the window's, as in "OpenGL: reason; relanzar: reason".
    last_window_error = fmt::format("{}; relanzar: {}", last_window_error, started.error().display());
  }
  return fail_with_box(last_window_error);
}

}  // namespace tarvo
