#pragma once
// Messages of the `config` data channel: the viewer's choices and reports, the
// host's monitor list, and the ping/pong pair that measures the round trip.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/binary.h"

namespace tarvo {

// Quality presets the viewer can pick; u32 on the wire.
enum class QualityPreset : uint32_t { Auto = 0, Fast = 1, Balanced = 2, Quality = 3 };
inline constexpr uint32_t kQualityPresets = 4;
// "Auto", "Fast", "Balanced", "Quality".
std::string_view quality_preset_name(QualityPreset p);

// Power actions the viewer can ask for; u32 on the wire.
enum class PowerAction : uint32_t { Restart = 0, Shutdown = 1, LogOff = 2 };
inline constexpr uint32_t kPowerActions = 3;
// "Restart", "Shutdown", "LogOff".
std::string_view power_action_name(PowerAction a);

// One entry of the host's monitor list.
struct MonitorInfo {
  uint32_t index = 0;  // position in the host's monitor list
  std::string name;
  uint16_t width = 0;
  uint16_t height = 0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

struct ConfigMsg : WireEnum<ConfigMsg> {
  struct SetQuality {
    QualityPreset mode = QualityPreset::Auto;
    bool operator==(const SetQuality&) const = default;
  };
  struct SelectMonitor {
    uint32_t monitor = 0;
    bool operator==(const SelectMonitor&) const = default;
  };
  struct Monitors {
    std::vector<MonitorInfo> monitors;
    bool operator==(const Monitors&) const = default;
  };
  struct ViewerStats {
    uint32_t last_seq = 0;    // last video frame the viewer received
    uint64_t recv_bytes = 0;  // running total of bytes the viewer received
    bool operator==(const ViewerStats&) const = default;
  };
  struct Power {
    PowerAction action = PowerAction::Restart;
    bool operator==(const Power&) const = default;
  };
  struct ViewerCaps {
    bool h264 = false;  // the viewer decodes H.264
    bool operator==(const ViewerCaps&) const = default;
  };
  // Sent by the host's keep-alive right before each Ping.
  struct HostReady {
    bool operator==(const HostReady&) const = default;
  };
  struct Ping {
    uint32_t ms = 0;  // milliseconds since the sender's start
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    uint32_t ms = 0;  // the Ping's value, echoed
    bool operator==(const Pong&) const = default;
  };
  // Neither sent nor acted on by the host; a valid one is decoded and dropped.
  struct Reserved {
    uint32_t kind = 0;  // 0 to 2
    bool flag = false;
    std::string first;
    std::string second;
    bool operator==(const Reserved&) const = default;
  };
  struct RequestRefresh {
    bool operator==(const RequestRefresh&) const = default;
  };
  // Ctrl+Alt+Del on the host.
  struct Sas {
    bool operator==(const Sas&) const = default;
  };

  // Another name of HostReady, the host's periodic keep-alive.
  using KeepAlive = HostReady;

  using Value = std::variant<SetQuality, SelectMonitor, Monitors, ViewerStats, Power, ViewerCaps, HostReady,
                             Ping, Pong, Reserved, RequestRefresh, Sas>;
  static constexpr uint32_t kVariants = std::variant_size_v<Value>;
  static_assert(kVariants == 12);
  Value value;
  TARVO_WIRE_ENUM_CTORS(ConfigMsg)
};

// Number of valid `kind` values of ConfigMsg::Reserved (0 to 2).
inline constexpr uint32_t kReservedKinds = 3;

size_t config_msg_size(const ConfigMsg& msg);
// Encodes into one buffer of exactly config_msg_size(msg) bytes.
Bytes encode_config_msg(const ConfigMsg& msg);
// Decodes one message; bytes after its last field are ignored.
Result<ConfigMsg> decode_config_msg(ByteView data);

}  // namespace tarvo
