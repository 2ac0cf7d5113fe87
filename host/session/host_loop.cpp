#include "host/session/host_loop.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/env.h"
#include "base/log.h"
#include "host/session/session_start.h"
#include "host/session/session_state.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo_host";

// host.json as the loop keeps it.
struct LoopConfig {
  HostConfig config;  // without its clear password, salt and verifier
  std::shared_ptr<const SrpCredentials> credentials;
};

Result<LoopConfig> load_loop_config() {
  auto loaded = load_host_config();
  if (!loaded) return loaded.error();
  // The unattended worker never shows the password of a just-created file
  // (the install step does), so it does not keep it either.
  loaded->forget_clear_password();
  HostConfig config = std::move(*loaded);
  // The salt and verifier move into the one copy every session of this loop
  // shares (the loop never reloads them), which is wiped when the loop and
  // its sessions are done; the record itself is never saved again.
  auto credentials =
      std::make_shared<const SrpCredentials>(std::move(config.srp_salt), std::move(config.srp_verifier));
  return LoopConfig{std::move(config), std::move(credentials)};
}

void warn_without_server_key(const HostConfig& config) {
  if (!config.server_pubkey && !env_switch("TARVO_NO_RBAC")) {
    log::error(kTarget,
               "falta la clave pública del servidor (TARVO_SERVER_PUBKEY / server_pubkey): las sesiones se van a "
               "rechazar");
  }
}

// The link, once the register is queued on it.
asio::awaitable<Result<SignalingLink>> connect_and_register(const HostConfig& config, SignalingTimings timings) {
  log::info(kTarget, "conectando al servidor de señalización", {{"server", config.server_url}});
  auto connected = co_await connect_signaling(config.server_url, timings);
  if (!connected) co_return connected.error();
  if (!connected->outbound.push(host_register_msg(config.device_id, config.reclaim, kHostVersion, std::nullopt))) {
    co_return fail("channel closed");
  }
  co_return std::move(connected);
}

Status on_registered(const ServerMsg::Registered& reg, HostConfig& config) {
  log::info(kTarget, "registrado — este equipo se controla con este ID", {{"id", reg.id}});
  // The stored file is read again with the environment's overrides on it
  // and the two registration members set; a file that has gone is not
  // recreated with a new, unknown password.
  if (auto st = update_registration_in_file(reg.id, reg.reclaim); !st) return st.error();
  config.device_id = reg.id;
  return ok();
}

// Until the link's stream ends; an error when a registration cannot be
// written to host.json.
asio::awaitable<Status> serve_server_messages(SignalingLink& link, LoopConfig& loop,
                                              const std::function<void(SessionParams)>& start_session) {
  std::vector<IceServer> ice_servers;
  while (auto msg = co_await link.inbound.recv()) {
    if (auto* reg = msg->get_if<ServerMsg::Registered>()) {
      if (auto st = on_registered(*reg, loop.config); !st) co_return st.error();
    } else if (auto* inc = msg->get_if<ServerMsg::Incoming>()) {
      log::info(kTarget, "solicitud de conexión entrante", {{"session", inc->session}});
      start_session(incoming_session_params(*inc, ice_servers, link.outbound,
                                            {loop.config.server_pubkey, loop.config.device_id, loop.credentials}));
    } else {
      // Every other server message is of no use to the unattended host.
      handle_routing_msg(*msg, ice_servers, kTarget);
    }
  }
  co_return ok();
}

// The one line that tells an administrator why this worker is about to exit:
// a server that closed the link in order (a restart, say) or a fault.
void log_link_end(const LinkEndRecord& record) {
  const LinkEnd end = record.get().value_or(LinkEnd{true, "desconocido"});
  constexpr std::string_view kText = "conexión con el servidor de señalización terminada";
  if (end.fault) {
    log::warn(kTarget, kText, {{"motivo", end.reason}});
  } else {
    log::info(kTarget, kText, {{"motivo", end.reason}});
  }
}

}  // namespace

asio::awaitable<Status> run_host_loop(HostLoopOptions options) {
  auto loop = load_loop_config();
  if (!loop) co_return loop.error();
  warn_without_server_key(loop->config);

  auto link = co_await connect_and_register(loop->config, options.timings);
  if (!link) co_return link.error();

  const auto ex = co_await asio::this_coro::executor;
  const auto start_session = options.start_session ? options.start_session
                                                   : spawning_session_starter(ex, options.session,
                                                                              incoming_session_task,
                                                                              "incoming_session_task");
  if (auto st = co_await serve_server_messages(*link, *loop, start_session); !st) co_return st.error();
  log_link_end(*link->end);
  co_return ok();
}

ClientMsg host_register_msg(std::optional<std::string> desired_id, std::optional<std::string> reclaim,
                            std::string_view version, std::optional<Consent> consent) {
  ClientMsg::Register r;
  r.role = RegisterRole::Host;
  r.desired_id = std::move(desired_id);
  r.display_name = host_display_name();
  r.version = std::string(version);
  r.reclaim = std::move(reclaim);
  r.consent = std::move(consent);
  return ClientMsg(std::move(r));
}

void handle_routing_msg(ServerMsg& msg, std::vector<IceServer>& ice_servers, std::string_view target) {
  if (auto* sig = msg.get_if<ServerMsg::Signal>()) {
    route_signal_to_session(sig->session, std::move(sig->payload));
  } else if (auto* ice = msg.get_if<ServerMsg::IceServers>()) {
    ice_servers = std::move(ice->servers);
  } else if (auto* err = msg.get_if<ServerMsg::Error>()) {
    log::error(target, "error del servidor", {{"code", std::string(log_name(err->code))}, {"message", err->message}});
  }
}

constexpr size_t kHostRuntimeThreads = 2;

Status run_host_loop_mode(ScreenServices screen) {
  // The run time only routes messages and wakes timers: the heavy work has
  // threads of its own (video, input, clipboard, the WebRTC stack). Two
  // threads keep one slow task from holding the rest up, and an idle session
  // does not wake a thread per processor on every timer.
  auto runtime = Runtime::multi_thread(kHostRuntimeThreads);
  HostLoopOptions options;
  options.session.screen = std::move(screen);
  Status result = runtime->block_on(run_host_loop(std::move(options)));
  runtime.reset();  // ends every session and link task still running
  return result;
}

}  // namespace tarvo
