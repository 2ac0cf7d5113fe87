/*
 * Runs the service's life on one thread: register the handler, report RUNNING, cycle, report
 * STOPPED. Each cycle compares the console session with the WorkerRecord, which owns the current
 * worker, and ends or launches a process to match. The only state shared with the control handler
 * is an atomic stop flag, which the pauses between cycles poll.
 */
#include "host/service/worker_supervisor.h"

#include <fmt/format.h>

#include <memory>

#include "base/ascii.h"
#include "base/log.h"
#include "host/service/service_control.h"

namespace tarvo {

namespace {

constexpr const char* kTarget = "tarvo_host::service";

void service_failed(const Error& e) {
  log::warn(kTarget, "el servicio terminó con error", {{"error", e.display()}});
}

// `process` is null whenever no worker is held; `session` is compared with the console's only
// while it is set.
struct WorkerRecord {
  std::unique_ptr<WorkerProcess> process;
  uint32_t session = kNoConsoleSession;
};

// Does nothing without a worker, so it can be called on any path. Terminating comes before the
// reset because the reset gives up the handle needed for it.
void end_worker(WorkerRecord& w) {
  if (!w.process) return;
  w.process->terminate();
  w.process.reset();
}

void supervision_cycle(SupervisorPlatform& p, WorkerRecord& w) {
  const uint32_t s = p.console.active_console_session();
  if (w.process) {
    // The only case that keeps a worker. If it runs in session 1 and the console moves to 2, it is
    // ended here and a new one is launched in 2 within the same cycle.
    if (!w.process->has_exited() && s == w.session) return;
    end_worker(w);
  }
  if (s == kNoConsoleSession) {
    w.session = kNoConsoleSession;
    return;
  }
  // Joins the two steps that can fail into one result, so a missing token and a failed launch
  // share the log line and the retry below.
  auto launched = [&]() -> Result<std::unique_ptr<WorkerProcess>> {
    auto token = worker_token(p.tokens, s);
    if (!token) return token.error();
    return p.launcher.launch(*token, s);
  }();
  w.session = s;
  if (!launched) {
    log::warn(kTarget, "no se pudo lanzar el worker", {{"session", s}, {"error", launched.error().display()}});
    return;
  }
  w.process = std::move(*launched);
  log::info(kTarget, "worker lanzado en la sesión de consola", {{"session", s}});
}

// True when the stop flag was seen.
bool pause(SupervisorPlatform& p, const std::atomic<bool>& stop) {
  // Looked at before the first slice too, so a stop that came during the cycle costs no sleep;
  // later ones wait for about one 100 ms slice, not the full 2 s.
  if (stop.load()) return true;
  for (int i = 0; i < kSupervisorSlicesPerPause; ++i) {
    p.sleep(kSupervisorSlice);
    if (stop.load()) return true;
  }
  return false;
}

}  // namespace

Result<ProcessToken> worker_token(TokenProvider& tokens, uint32_t s) {
  auto own = tokens.service_token();
  if (own) {
    log::info(kTarget, "worker: token SYSTEM del servicio (WinSta0\\default)", {{"session", s}});
    return own;
  }
  log::warn(kTarget, "worker: sin token del servicio; uso winlogon",
            {{"session", s}, {"error", own.error().display()}});
  auto processes = tokens.session_processes();
  if (!processes) return processes.error();
  for (const SessionProcess& proc : *processes) {
    // An entry without a name is skipped. The first match decides: if its token cannot be had,
    // that error is returned and no further process is tried.
    if (proc.session == s && proc.name && ascii_iequals(*proc.name, "winlogon.exe")) {
      return tokens.process_token(proc.pid);
    }
  }
  return fail(fmt::format("no se encontró winlogon.exe en la sesión {}", s));
}

void worker_supervisor(SupervisorPlatform& p) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto registered = p.link.register_handler(kServiceName, [stop](uint32_t control, uint32_t type, void* data) {
    // The handler takes a non-const StopFlag through a void pointer, and the captured one is const
    // in this lambda; the local copy also lives for the whole call.
    StopFlag context = stop;
    return service_control_handler(control, type, data, &context);
  });
  if (!registered) return service_failed(registered.error());
  if (auto running = p.link.set_status(running_report()); !running) return service_failed(running.error());

  // Without the listener the service still does its main work; requests
  // then take the direct path in the worker.
  if (auto listener = p.start_listener(); !listener) {
    log::warn(kTarget, "no se pudo iniciar el hilo del evento SAS", {{"error", listener.error().display()}});
  }

  WorkerRecord worker;
  // A stop may arrive as soon as the handler is registered; in that case no worker is launched at
  // all.
  if (!stop->load()) {
    do {
      supervision_cycle(p, worker);
    } while (!pause(p, *stop));
  }
  end_worker(worker);
  if (auto stopped = p.link.set_status(stopped_report()); !stopped) service_failed(stopped.error());
}

}  // namespace tarvo
