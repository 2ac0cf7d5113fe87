/*
 * Converts config messages to and from their wire form and maps two of the enums to names.
 * Encoding runs in two passes over the same variant: config_msg_size() adds up the bytes, then
 * encode_config_msg() fills a buffer of that size, so both must agree field by field. Decoding
 * reads the variant index and switches on it, with case numbers that follow the order of the types
 * in ConfigMsg::Value. Reordering that list changes the wire format and silently mismatches the
 * switch.
 */
#include "proto/config_msg.h"

namespace tarvo {

std::string_view quality_preset_name(QualityPreset p) {
  switch (p) {
    case QualityPreset::Auto: return "Auto";
    case QualityPreset::Fast: return "Fast";
    case QualityPreset::Balanced: return "Balanced";
    case QualityPreset::Quality: return "Quality";
  }
  // Reached only for a value outside the named enumerators, which a cast from an integer can
  // produce.
  return "?";
}

std::string_view power_action_name(PowerAction a) {
  switch (a) {
    case PowerAction::Restart: return "Restart";
    case PowerAction::Shutdown: return "Shutdown";
    case PowerAction::LogOff: return "LogOff";
  }
  return "?";
}

namespace {

// Must match the fields written per monitor in encode_config_msg(). The fixed part is 4 + 8 + 2 +
// 2 + 1 = 17 bytes, so a monitor with a four-letter name takes 21.
EncodedSize monitor_size(const MonitorInfo& m) {
  return EncodedSize().fixed(kWireU32).text(m.name).fixed(kWireU16 + kWireU16 + kWireBool);
}

// Serves as the item reader for read_seq(), which calls it once per monitor. The reads must stay
// in wire order, since nothing on the wire marks where a field starts.
Result<MonitorInfo> read_monitor(BinaryReader& r) {
  MonitorInfo m;
  TARVO_TRY_ASSIGN(m.index, r.read_u32());
  TARVO_TRY_ASSIGN(m.name, r.read_text());
  TARVO_TRY_ASSIGN(m.width, r.read_u16());
  TARVO_TRY_ASSIGN(m.height, r.read_u16());
  TARVO_TRY_ASSIGN(m.primary, r.read_bool());
  return m;
}

}  // namespace

size_t config_msg_size(const ConfigMsg& msg) {
  EncodedSize s;
  s.variant();
  // There is no catch-all lambda, so a variant type added to ConfigMsg without a line here does
  // not compile. Types with an empty body add nothing: such a message is just its 4-byte index.
  std::visit(overloaded{
                 [&](const ConfigMsg::SetQuality&) { s.fixed(kWireU32); },
                 [&](const ConfigMsg::SelectMonitor&) { s.fixed(kWireU32); },
                 [&](const ConfigMsg::Monitors& m) {
                   s.count();
                   for (const auto& mon : m.monitors) s.add(monitor_size(mon));
                 },
                 [&](const ConfigMsg::ViewerStats&) { s.fixed(kWireU32 + kWireU64); },
                 [&](const ConfigMsg::Power&) { s.fixed(kWireU32); },
                 [&](const ConfigMsg::ViewerCaps&) { s.fixed(kWireBool); },
                 [&](const ConfigMsg::HostReady&) {},
                 [&](const ConfigMsg::Ping&) { s.fixed(kWireU32); },
                 [&](const ConfigMsg::Pong&) { s.fixed(kWireU32); },
                 [&](const ConfigMsg::Reserved& m) { s.fixed(kWireU32 + kWireBool).text(m.first).text(m.second); },
                 [&](const ConfigMsg::RequestRefresh&) {},
                 [&](const ConfigMsg::Sas&) {},
             },
             msg.value);
  return s;
}

Bytes encode_config_msg(const ConfigMsg& msg) {
  BinaryWriter w(config_msg_size(msg));
  w.write_variant(msg.index());
  std::visit(overloaded{
                 [&](const ConfigMsg::SetQuality& m) { w.write_u32(static_cast<uint32_t>(m.mode)); },
                 [&](const ConfigMsg::SelectMonitor& m) { w.write_u32(m.monitor); },
                 [&](const ConfigMsg::Monitors& m) {
                   // The inner w is the same writer, passed back by write_seq() after it has
                   // written the count. An empty list therefore encodes as the index and a zero
                   // count, 12 bytes in all.
                   w.write_seq(m.monitors, [](BinaryWriter& w, const MonitorInfo& mon) {
                     w.write_u32(mon.index).write_text(mon.name).write_u16(mon.width).write_u16(mon.height);
                     w.write_bool(mon.primary);
                   });
                 },
                 [&](const ConfigMsg::ViewerStats& m) { w.write_u32(m.last_seq).write_u64(m.recv_bytes); },
                 [&](const ConfigMsg::Power& m) { w.write_u32(static_cast<uint32_t>(m.action)); },
                 [&](const ConfigMsg::ViewerCaps& m) { w.write_bool(m.h264); },
                 [&](const ConfigMsg::HostReady&) {},
                 [&](const ConfigMsg::Ping& m) { w.write_u32(m.ms); },
                 [&](const ConfigMsg::Pong& m) { w.write_u32(m.ms); },
                 [&](const ConfigMsg::Reserved& m) {
                   w.write_u32(m.kind).write_bool(m.flag).write_text(m.first).write_text(m.second);
                 },
                 [&](const ConfigMsg::RequestRefresh&) {},
                 [&](const ConfigMsg::Sas&) {},
             },
             msg.value);
  return std::move(w).finish();
}

Result<ConfigMsg> decode_config_msg(ByteView data) {
  BinaryReader r(data);
  // Rejects indexes of 12 and above, which the default case below relies on.
  TARVO_TRY_ASSIGN(const uint32_t index, r.read_variant(ConfigMsg::kVariants));
  switch (index) {
    // The braces are needed because TARVO_TRY_ASSIGN declares local variables, and a jump to a
    // later case label may not skip their initialization.
    case 0: {
      // An enum value has the same u32 form as a variant index, so read_variant() doubles as its
      // range check. Modes 0 to 3 pass and 4 is an error, so the cast below yields a named preset.
      TARVO_TRY_ASSIGN(const uint32_t mode, r.read_variant(kQualityPresets));
      return ConfigMsg(ConfigMsg::SetQuality{static_cast<QualityPreset>(mode)});
    }
    case 1: {
      ConfigMsg::SelectMonitor m;
      TARVO_TRY_ASSIGN(m.monitor, r.read_u32());
      return ConfigMsg(m);
    }
    case 2: {
      ConfigMsg::Monitors m;
      // A single monitor that fails to decode fails the whole message; no partial list is
      // returned.
      TARVO_TRY_ASSIGN(m.monitors, r.read_seq(read_monitor));
      return ConfigMsg(std::move(m));
    }
    case 3: {
      ConfigMsg::ViewerStats m;
      TARVO_TRY_ASSIGN(m.last_seq, r.read_u32());
      TARVO_TRY_ASSIGN(m.recv_bytes, r.read_u64());
      return ConfigMsg(m);
    }
    case 4: {
      // Range-checked before the cast in the same way: 0 to 2 pass, 3 is an error.
      TARVO_TRY_ASSIGN(const uint32_t action, r.read_variant(kPowerActions));
      return ConfigMsg(ConfigMsg::Power{static_cast<PowerAction>(action)});
    }
    case 5: {
      ConfigMsg::ViewerCaps m;
      TARVO_TRY_ASSIGN(m.h264, r.read_bool());
      return ConfigMsg(m);
    }
    case 6:
      return ConfigMsg(ConfigMsg::HostReady{});
    case 7: {
      ConfigMsg::Ping m;
      TARVO_TRY_ASSIGN(m.ms, r.read_u32());
      return ConfigMsg(m);
    }
    case 8: {
      ConfigMsg::Pong m;
      TARVO_TRY_ASSIGN(m.ms, r.read_u32());
      return ConfigMsg(m);
    }
    case 9: {
      ConfigMsg::Reserved m;
      // Checked although the field is a plain integer, so a kind of 3 or more fails the message
      // before the remaining fields are read.
      TARVO_TRY_ASSIGN(m.kind, r.read_variant(kReservedKinds));
      TARVO_TRY_ASSIGN(m.flag, r.read_bool());
      TARVO_TRY_ASSIGN(m.first, r.read_text());
      TARVO_TRY_ASSIGN(m.second, r.read_text());
      return ConfigMsg(std::move(m));
    }
    case 10:
      return ConfigMsg(ConfigMsg::RequestRefresh{});
    // Only index 11 arrives here. A variant added after Sas needs its own case, or its index would
    // decode as Sas.
    default:
      return ConfigMsg(ConfigMsg::Sas{});
  }
}

}  // namespace tarvo
