#include "host/machine/ctrl_alt_del_relay.h"

#include <exception>
#include <string>

#include "base/log.h"
#include "base/thread.h"
#include "host/config/logging.h"
#include "platform/linux/ctrl_alt_del_socket.h"

namespace tarvo {
namespace {

constexpr const char* kServiceTarget = "tarvo_host::service";
constexpr const char* kSessionTarget = "tarvo_host::session_host";

}  // namespace

std::filesystem::path sas_event_path() { return host_data_folder() / "sas-request"; }

std::shared_ptr<SasPlatform> default_sas_platform() { return std::make_shared<LocalSasPlatform>(sas_event_path()); }

void request_sas() {
  auto platform = default_sas_platform();
  request_sas(*platform);
}

void request_sas(SasPlatform& platform) {
  auto event = platform.open_event();
  if (!event) {
    // No service has the event (none runs, or it has not created it yet):
    // this process generates the sequence. Why the open failed is of no
    // interest then.
    platform.send_sas(false);
    log::info(kSessionTarget, "SAS: SendSAS directo (sin servicio)");
    return;
  }
  Status signalled = (*event)->signal();
  event->reset();  // the handle is closed before anything is logged
  if (!signalled) {
    // The service would never see this request: say so instead of claiming
    // it was handed over, and try the sequence from here rather than drop
    // what the technician asked for.
    log::warn(kSessionTarget, "SAS: no se pudo señalar al servicio", {{"error", signalled.error().display()}});
    platform.send_sas(false);
    log::info(kSessionTarget, "SAS: SendSAS directo (sin servicio)");
    return;
  }
  log::info(kSessionTarget, "SAS: señalado al servicio (sesión 0) para SendSAS");
}

void sas_listener_thread() {
  auto platform = default_sas_platform();
  sas_listener_thread(*platform);
}

void sas_listener_thread(SasPlatform& platform) {
  auto event = platform.create_event();
  if (!event) {
    log::warn(kServiceTarget, "no se pudo crear el evento SAS", {{"error", event.error().display()}});
    return;
  }
  for (;;) {
    auto woke = (*event)->wait(std::nullopt);
    if (!woke || *woke != SasWaitResult::Signalled) return;
    log::info(kServiceTarget, "SAS (Ctrl+Alt+Supr) pedido por el worker: SendSAS");
    platform.send_sas(false);
  }
}

Status start_sas_listener(std::shared_ptr<SasPlatform> platform) {
  try {
    spawn_thread("sas-listener", [platform = std::move(platform)] { sas_listener_thread(*platform); }).detach();
  } catch (const std::exception& e) {
    return fail(Error("no se pudo iniciar el hilo del evento SAS").caused_by(e.what()));
  }
  return ok();
}

}  // namespace tarvo
