// Forwards libwebrtc's log records into our logger.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "rtc/internal.h"
#include "rtc_base/logging.h"

namespace tarvo::rtc::internal {
namespace {

// Base names of the stack's p2p/ sources (ICE, STUN, TURN, ports, DTLS
// transport). The stack's records carry the base name only, not the folder.
constexpr std::array<std::string_view, 41> kP2pFiles = {
    "active_ice_controller_factory_interface.cc",
    "async_stun_tcp_socket.cc",
    "basic_async_resolver_factory.cc",
    "basic_ice_controller.cc",
    "basic_packet_socket_factory.cc",
    "basic_port_allocator.cc",
    "connection.cc",
    "connection_info.cc",
    "default_ice_transport_factory.cc",
    "dtls_transport.cc",
    "dtls_transport_factory.cc",
    "dtls_transport_internal.cc",
    "ice_agent_interface.cc",
    "ice_controller_factory_interface.cc",
    "ice_controller_interface.cc",
    "ice_credentials_iterator.cc",
    "ice_switch_reason.cc",
    "ice_transport_internal.cc",
    "p2p_constants.cc",
    "p2p_transport_channel.cc",
    "p2p_transport_channel_ice_field_trials.cc",
    "packet_transport_internal.cc",
    "port.cc",
    "port_allocator.cc",
    "port_interface.cc",
    "pseudo_tcp.cc",
    "regathering_controller.cc",
    "relay_port_factory_interface.cc",
    "stun_port.cc",
    "stun_prober.cc",
    "stun_request.cc",
    "stun_server.cc",
    "tcp_port.cc",
    "transport_description.cc",
    "transport_description_factory.cc",
    "transport_info.cc",
    "turn_port.cc",
    "turn_port_factory.cc",
    "turn_server.cc",
    "udp_port.cc",
    "wrapping_active_ice_controller.cc",
};

log::Level level_for(::rtc::LoggingSeverity severity) {
  switch (severity) {
    case ::rtc::LS_ERROR: return log::Level::Error;
    case ::rtc::LS_WARNING: return log::Level::Warn;
    case ::rtc::LS_INFO: return log::Level::Info;
    default: return log::Level::Debug;
  }
}

class Bridge final : public ::rtc::LogSink {
 public:
  // Only reached for records without their metadata.
  void OnLogMessage(const std::string& message) override { forward(message, ::rtc::LS_INFO, "", 0); }

  void OnLogMessage(const ::rtc::LogLineRef& line) override {
    const auto message = line.message();
    const auto file = line.filename();
    forward(std::string_view(message.data(), message.size()), line.severity(),
            std::string_view(file.data(), file.size()), line.line());
  }

 private:
  static void forward(std::string_view text, ::rtc::LoggingSeverity severity, std::string_view file, int line) {
    log::Level level = level_for(severity);
    // This build of the stack keeps its debug checks, which also count the
    // blocking thread hops of some calls and report them as warnings
    // ("Blocking Close: total=6 ..."): a diagnostic for the stack's own
    // developers, not a problem of ours.
    if (level == log::Level::Warn && text.starts_with("Blocking ") && text.find(": total=") != std::string_view::npos) {
      level = log::Level::Debug;
    }
    const std::string_view target = log_target_for_file(file);
    if (!log::enabled(level, target)) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.remove_suffix(1);
    }
    if (file.empty()) {
      log::event(level, target, text);
    } else {
      log::event(level, target, text, {{"file", fmt::format("{}:{}", file, line)}});
    }
  }
};

std::mutex g_mu;
int g_users = 0;           // guarded by g_mu
bool g_stderr_set = false;  // guarded by g_mu
bool g_streaming = false;   // guarded by g_mu

// The lowest severity someone reads, none when the filter asks for nothing
// of the stack. The stack formats every record, down to the per-packet
// verbose ones, as soon as any stream is registered, whatever the stream's
// own level, so no stream is registered when nobody reads one.
std::optional<::rtc::LoggingSeverity> wanted_severity() {
  const auto wanted = [](log::Level level) {
    return log::enabled(level, "webrtc") || log::enabled(level, "webrtc::p2p");
  };
  if (wanted(log::Level::Debug)) return ::rtc::LS_VERBOSE;
  if (wanted(log::Level::Info)) return ::rtc::LS_INFO;
  if (wanted(log::Level::Warn)) return ::rtc::LS_WARNING;
  if (wanted(log::Level::Error)) return ::rtc::LS_ERROR;
  return std::nullopt;
}

Bridge& bridge() {
  // Never destroyed: the stack may still hold it while the process exits.
  static Bridge* b = new Bridge();
  return *b;
}

}  // namespace

std::string_view log_target_for_file(std::string_view file) {
  const bool p2p = std::find(kP2pFiles.begin(), kP2pFiles.end(), file) != kP2pFiles.end();
  return p2p ? "webrtc::p2p" : "webrtc";
}

void acquire_log_bridge() {
  std::lock_guard lock(g_mu);
  if (!g_stderr_set) {
    ::rtc::LogMessage::LogToDebug(::rtc::LS_WARNING);
    g_stderr_set = true;
  }
  if (g_users++ == 0) {
    if (const auto severity = wanted_severity()) {
      ::rtc::LogMessage::AddLogToStream(&bridge(), *severity);
      g_streaming = true;
    }
  }
}

void release_log_bridge() {
  std::lock_guard lock(g_mu);
  if (g_users > 0 && --g_users == 0 && g_streaming) {
    ::rtc::LogMessage::RemoveLogToStream(&bridge());
    g_streaming = false;
  }
}

bool log_bridge_streaming() {
  std::lock_guard lock(g_mu);
  return g_streaming;
}

}  // namespace tarvo::rtc::internal
