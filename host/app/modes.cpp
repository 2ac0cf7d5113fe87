#include "host/app/modes.h"

#include <unistd.h>

#include <source_location>

#include "base/env.h"
#include "base/log.h"
#include "base/thread.h"
#include "host/app/screen_setup.h"
#include "host/config/logging.h"
#include "host/service/service_mode.h"
#include "host/session/host_loop.h"
#include "host/support/support_main.h"
#include "host/support/update_origin.h"
#include "host/video/capture_selftest.h"
#include "host/video/h264_selftest.h"

namespace tarvo {
namespace {

// The function each mode runs.
const ModeFunctions kModeFunctions = {
    .support_main = support_main,
    .service = service_mode,
    // This machine's screen is built here, once per process.
    .host_loop = [] { return run_host_loop_mode(x11_screen_services()); },
    .install = install_mode,
    .uninstall = uninstall_mode,
    .new_password = new_password_mode,
    .h264_selftest = h264_selftest,
    .capture_selftest = [] { return capture_selftest(x11_screen_services()); },
};

void write_stderr(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ModeChoice mode_for_args(const std::vector<std::string>& args) {
  const std::string first = args.empty() ? std::string() : args[0];
  ModeChoice c;
  if (first == "--updated-from" && args.size() >= 2) c.update_origin = args[1];
  c.support = first == "--soporte" || c.update_origin.has_value() || !first.starts_with("--");
  c.follow_desktop = first == "--service" || first == "--worker";

  if (first == "--service") {
    c.kind = ModeKind::Service;
  } else if (first == "--install") {
    c.kind = ModeKind::Install;
  } else if (first == "--uninstall") {
    c.kind = ModeKind::Uninstall;
  } else if (first == "--new-password") {
    c.kind = ModeKind::NewPassword;
  } else if (first == "--h264-selftest") {
    c.kind = ModeKind::H264Selftest;
  } else if (first == "--capture-selftest") {
    c.kind = ModeKind::CaptureSelftest;
  } else if (c.support) {
    c.kind = ModeKind::Support;
  } else if (first == "--worker") {
    c.kind = ModeKind::Worker;
  } else {
    c.kind = ModeKind::Agent;
  }

  if (!c.support) {
    c.log_name = first == "--service" ? "service" : first == "--worker" ? "worker" : "agent";
  }
  return c;
}

const ModeFunctions& mode_functions() { return kModeFunctions; }

Status run_mode(const ModeChoice& choice, const ModeFunctions& functions) {
  switch (choice.kind) {
    case ModeKind::Support:
      if (choice.update_origin) apply_update_origin(*choice.update_origin);
      return functions.support_main();
    case ModeKind::Service: return functions.service();
    case ModeKind::Worker:
    case ModeKind::Agent: return functions.host_loop();
    case ModeKind::Install: return functions.install();
    case ModeKind::Uninstall: return functions.uninstall();
    case ModeKind::NewPassword: return functions.new_password();
    case ModeKind::H264Selftest: return functions.h264_selftest();
    case ModeKind::CaptureSelftest: return functions.capture_selftest();
  }
  return fail("modo desconocido");
}

int host_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const ModeChoice choice = mode_for_args(args);

  // Logging comes first: nothing of any mode is logged or printed before it.
  if (choice.support) {
    // A start by the user begins a fresh log; the program started to finish
    // an update, or relaunched with the software renderer, continues the log
    // of the process that started it.
    const bool continues = choice.update_origin.has_value() || take_relaunch_mark();
    init_support_logging(continues ? TempOpen::Append : TempOpen::Truncate);
  } else {
    init_host_logging(choice.log_name);
  }
  // Before any thread exists, so no one reads the environment while it changes.
  if (choice.follow_desktop) env_set("TARVO_FOLLOW_DESKTOP", "1");

  // The support mode installs its own panic hook as its first step.
  if (choice.support) {
    install_terminate_handler();
  } else {
    install_host_panic_hook();
  }

  Status result;
  try {
    result = run_mode(choice, mode_functions());
  } catch (...) {
    report_panic(panic_info_for_current_exception(panic_location(std::source_location::current())));
    return 101;
  }
  if (!result) {
    // The service and the worker have no standard error that anyone reads:
    // their log is the only place the reason can be found.
    log::error("tarvo_host", "el programa termina con error", {{"error", result.error().display()}});
    write_stderr("Error: " + result.error().report() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace tarvo
