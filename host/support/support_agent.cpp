/*
 * Runs the support agent's connection cycle on a thread of its own, inside a coroutine loop. Each
 * pass opens a signalling link, collects ICE servers and update tokens for a short while, may
 * replace the running binary, and only then registers and hands incoming sessions to a starter
 * function. SupportState carries the results between passes as well as to the window: the ID and
 * reclaim value stored on registration are what the next pass registers with. Sessions are started
 * without being awaited, so the message loop keeps reading while they run.
 */
#include "host/support/support_agent.h"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/env.h"
#include "base/log.h"
#include "core/update/update_selection.h"
#include "host/config/logging.h"
#include "host/session/host_loop.h"
#include "host/session/session_start.h"
#include "host/session/session_state.h"
#include "host/support/consent.h"
#include "host/support/update_staging.h"
#include "proto/token.h"

namespace tarvo {
namespace {

constexpr std::string_view kTarget = "tarvo_host::soporte";

// What one connection learnt in its listening window.
struct Heard {
  std::vector<IceServer> ice_servers;
  // Unset means no announcement came within the window; a set but empty list still leads to
  // check_for_update.
  std::optional<std::vector<std::string>> update_tokens;
};

// Suspends only the calling coroutine, not the thread, so sessions sharing the agent's
// single-threaded run time keep running during the reconnect pause.
asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes messages until the window's end, an `updates`, or the end of the
// stream; what else arrives meanwhile is of no use before the register.
asio::awaitable<Heard> listen_window(AsyncReceiver<ServerMsg>& inbound, std::chrono::steady_clock::duration window) {
  using namespace boost::asio::experimental::awaitable_operators;
  Heard heard;
  // Created once, before the loop, so the window is a total: with 1.5 s, a message at 1.0 s leaves
  // 0.5 s, not a fresh 1.5 s.
  asio::steady_timer deadline(co_await asio::this_coro::executor, window);
  for (;;) {
    // The queue is drained before the end of the stream is tested, so an announcement queued just
    // before the server closed is still used.
    while (auto msg = inbound.try_recv()) {
      if (auto* ice = msg->get_if<ServerMsg::IceServers>()) {
        // A later list replaces the earlier one; the two are not merged.
        heard.ice_servers = std::move(ice->servers);
      } else if (auto* up = msg->get_if<ServerMsg::Updates>()) {
        heard.update_tokens = std::move(up->tokens);
        co_return heard;
      }
    }
    if (inbound.ended()) co_return heard;
    auto which = co_await (inbound.wait_ready() || deadline.async_wait(asio::use_awaitable));
    // Index 1 is the second operand, the deadline. Index 0 means the receiver woke up, and the
    // loop goes back to drain it or to notice its end.
    if (which.index() == 1) co_return heard;
  }
}

std::string update_key_text() {
  if (auto key = env_var("TARVO_UPDATE_PUBKEY")) return *key;
  return std::string(kDefaultUpdatePubkey);
}

// The window shows this text ahead of the registered and error states, so each path that abandons
// an update must pass nullopt, or the window would go on announcing it.
void set_update_status(SupportState& state, std::optional<std::string> status) {
  state.update([&](SupportStateFields& f) { f.update_status = std::move(status); });
}

// Downloads and checks the chosen update's body.
asio::awaitable<Result<std::string>> fetch_update(const UpdateClaims& claims, const DownloadOptions& options) {
  auto body = co_await http_download(claims.url, 1, options);
  if (!body) co_return body.error();
  if (body->size() != claims.size) {
    co_return fail(fmt::format("tamaño inesperado: {} bytes (esperados {})", body->size(), claims.size));
  }
  // The hex digits are compared without regard to case, so a manifest written in capitals still
  // matches.
  if (!ascii_iequals(sha256_hex(*body), claims.sha256)) co_return fail("SHA-256 no coincide con el manifiesto");
  co_return body;
}

// The update check of one connection; returns only when the agent goes on
// with the running version.
asio::awaitable<void> check_for_update(const std::vector<std::string>& tokens, SupportState& state,
                                       const AgentOptions& options) {
  // A session in progress is never cut off by an update: the next
  // connection without one can take it.
  if (active_sessions().load() != 0) {
    log::info(kTarget, "actualización pospuesta: hay una sesión activa");
    co_return;
  }
  const auto own = current_exe_sha256();
  auto claims = select_update_token(tokens, kSupportProduct, kSupportVersion, update_key_text(), own);
  if (!claims) co_return;
  // Guards against a restart loop: if this very binary were published as 1.0.8 while it reports
  // 1.0.7, every connection would install it again. When the own hash could not be obtained, this
  // test is skipped.
  if (own && ascii_iequals(*own, claims->sha256)) {
    log::info(kTarget, "el binario publicado es este mismo: nada que actualizar", {{"version", claims->version}});
    co_return;
  }
  log::info(kTarget, "actualización del Soporte disponible", {{"version", claims->version}, {"url", claims->url}});
  append_support_log(fmt::format("actualizacion: {} desde {}", claims->version, claims->url));
  set_update_status(state, fmt::format("Actualizando a la versión {}…", claims->version));

  auto body = co_await fetch_update(*claims, options.download);
  if (!body) {
    log::warn(kTarget, "no se pudo descargar la actualización", {{"error", body.error().display()}});
    append_support_log(fmt::format("actualizacion descarga fallo: {}", body.error().display()));
    set_update_status(state, std::nullopt);
    co_return;
  }
  auto staged = stage_and_launch_update(kStagedBaseName, claims->version, *body, claims->sha256);
  if (!staged) {
    log::warn(kTarget, "no se pudo aplicar la actualización", {{"error", staged.error().display()}});
    append_support_log(fmt::format("actualizacion fallo: {}", staged.error().display()));
    set_update_status(state, std::nullopt);
    co_return;
  }
  append_support_log(fmt::format("actualizacion iniciada: {}", staged->file.string()));
  // Nothing after _exit runs. A replacement that returns, as a test's may, lets the connection
  // carry on to its register.
  if (options.end_process) {
    options.end_process();
  } else {
    ::_exit(0);
  }
}

// The registration this run has received wins over the stored one.
ClientMsg register_msg(const HostConfig& config, SupportState& state, const AgentOptions& options) {
  auto [device_id, reclaim] = state.update([](SupportStateFields& f) { return std::pair(f.device_id, f.reclaim); });
  // Each value falls back on its own: with an ID in the state but no reclaim there, the state's ID
  // goes out with the configuration's reclaim. Consent is read on every call, so a changed record
  // takes effect at the next register.
  return host_register_msg(device_id ? device_id : config.device_id, reclaim ? reclaim : config.reclaim,
                           kSupportVersion, options.read_consent ? options.read_consent() : read_consent());
}

void start_incoming(const ServerMsg::Incoming& inc, const HostConfig& config, SupportState& state,
                    const std::vector<IceServer>& ice_servers, const AsyncSender<ClientMsg>& outbound,
                    const std::function<void(SessionParams)>& start_session) {
  log::info(kTarget, "el técnico se está conectando", {{"session", inc.session}});
  // Read when the session starts rather than when the connection opens, because a registration in
  // between may have set it.
  const auto device_id = state.update([](SupportStateFields& f) { return f.device_id; });
  start_session(incoming_session_params(inc, ice_servers, outbound,
                                        {config.server_pubkey, device_id, share_srp_credentials(config)}));
}

}  // namespace

asio::awaitable<Status> run_support_connection(const HostConfig& config, SupportState& state,
                                               const AgentOptions& options) {
  auto connected = co_await connect_signaling(config.server_url, options.timings);
  if (!connected) co_return connected.error();
  SignalingLink link = std::move(*connected);

  Heard heard = co_await listen_window(link.inbound, options.listen_window);
  std::vector<IceServer> ice_servers = std::move(heard.ice_servers);
  // Done before registering and before the serving loop below, so no incoming session of this
  // connection is started while a download is under way.
  if (heard.update_tokens) co_await check_for_update(*heard.update_tokens, state, options);

  if (!link.outbound.push(register_msg(config, state, options))) co_return fail("channel closed");

  const auto ex = co_await asio::this_coro::executor;
  auto start_session = options.start_session ? options.start_session
                                             : spawning_session_starter(ex, options.session, support_session_task,
                                                                        "support_session_task");

  while (auto msg = co_await link.inbound.recv()) {
    if (auto* reg = msg->get_if<ServerMsg::Registered>()) {
      log::info(kTarget, "registrado — soporte listo", {{"id", reg->id}});
      // The fields change in one update, so the error is cleared together with the switch to
      // registered.
      state.update([&](SupportStateFields& f) {
        f.device_id = reg->id;
        f.reclaim = reg->reclaim;
        f.registered = true;
        f.last_error.reset();
      });
    } else if (auto* inc = msg->get_if<ServerMsg::Incoming>()) {
      start_incoming(*inc, config, state, ice_servers, link.outbound, start_session);
    } else {
      // Everything else (a late `updates` included) waits for the next connection.
      handle_routing_msg(*msg, ice_servers, kTarget);
    }
  }
  co_return ok();
}

// The configuration, state pointer and options are taken by value: the coroutine owns them across
// its suspensions, and the references passed to each connection stay valid.
asio::awaitable<void> support_connection_loop(HostConfig config, std::shared_ptr<SupportState> state,
                                              AgentOptions options) {
  for (;;) {
    Status st = co_await run_support_connection(config, *state, options);
    if (!st) {
      log::warn(kTarget, "conexión con el servidor caída — reintentando", {{"error", st.error().display()}});
      // The device ID and reclaim value are left in place, so the next attempt registers under the
      // same identity.
      state->update([&](SupportStateFields& f) {
        f.registered = false;
        f.last_error = st.error().message();
      });
    }
    if (options.keep_running && !options.keep_running()) co_return;
    co_await pause_for(options.reconnect_pause);
  }
}

void start_agent(HostConfig config, std::shared_ptr<SupportState> state) {
  start_agent(std::move(config), std::move(state), AgentOptions{});
}

void start_agent(HostConfig config, std::shared_ptr<SupportState> state, AgentOptions options) {
  std::thread([config = std::move(config), state = std::move(state), options = std::move(options)]() mutable {
    // Declared outside the try block because it must outlive it: block_on runs the loop after the
    // handler's scope has closed.
    std::unique_ptr<Runtime> runtime;
    try {
      runtime = Runtime::single_thread();
    } catch (const std::exception& e) {
      log::error(kTarget, "no se pudo iniciar el runtime", {{"error", e.what()}});
      return;
    }
    runtime->block_on(support_connection_loop(std::move(config), std::move(state), std::move(options)));
  }).detach();
}

}  // namespace tarvo
