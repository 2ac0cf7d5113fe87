#pragma once
// The JSON messages of the signalling link.
//
// Every message is one JSON object whose member `type` holds the variant's
// snake_case tag; the other members are the variant's fields. `ClientMsg`
// goes from a client (host, viewer, administration client) to the server,
// `ServerMsg` from the server to a client. Both families hold variants the
// host never builds or acts on; they are still written and read exactly, since
// a server message that does not fit is thrown away whole.
//
// Writing is compact (no white space), `type` first, every field in
// declaration order, absent optional values as null. Reading is strict:
// `type` may stand anywhere; a field given twice, a missing required field, a
// value of the wrong JSON form or out of its integer range, and an unknown
// tag or enumeration name are errors; members that are no field of the
// variant are ignored. The codec is pure: no I/O, no state, no locks.
//
// Variants follow the message-enum layout of proto/binary.h: one struct per
// message family, nested variant structs in declaration (index) order, a
// `Value` std::variant and a `value` member:
//
//   ClientMsg m = ClientMsg::Ping{};
//   if (auto* r = msg.get_if<ServerMsg::Registered>()) ...
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "proto/binary.h"
#include "proto/strict_json.h"

namespace tarvo {

// ---- Enumerations (written as their wire names) ----------------------------

enum class RegisterRole : uint8_t { Host, Viewer };
enum class AuditKind : uint8_t { Power, FileGet, FilePut, Other };
enum class Role : uint8_t { Admin, Tecnico, SoloLectura };
enum class ServerErrorCode : uint8_t {
  TargetOffline,
  BadRequest,
  UnknownSession,
  RateLimited,
  Internal,
  Unauthorized,
  Forbidden,
};

// "host", "viewer"
std::string_view wire_name(RegisterRole v);
// "power", "file_get", "file_put", "other"
std::string_view wire_name(AuditKind v);
// "admin", "tecnico", "solo_lectura"
std::string_view wire_name(Role v);
// "target_offline", "bad_request", ...
std::string_view wire_name(ServerErrorCode v);
// How a code is shown in log fields: "TargetOffline", "BadRequest", ...
std::string_view log_name(ServerErrorCode v);

// ---- Records -----------------------------------------------------------------

// The support mode's acceptance of the terms, sent with `register`.
struct Consent {
  std::string legal_version;
  uint64_t accepted_unix = 0;  // Unix seconds
  bool operator==(const Consent&) const = default;
};

// The `metrics` of `session_metrics`.
struct SessionMetrics {
  std::string side;
  std::string transport;
  std::string codec;
  float fps = 0;  // written as null when not finite
  uint32_t kbps = 0;
  uint32_t rtt_ms = 0;
  uint8_t quality = 0;
  uint8_t scale = 0;
  uint8_t target_fps = 0;
  uint32_t buffered_kb = 0;
  bool operator==(const SessionMetrics&) const = default;
};

struct DeviceEntry {
  std::string id;
  std::string name;
  std::string version;
  bool in_session = false;
  uint64_t online_secs = 0;
  bool operator==(const DeviceEntry&) const = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

struct UserEntry {
  std::string user;
  Role role = Role::Admin;
  bool enabled = false;
  bool totp_confirmed = false;
  std::vector<std::string> allowed_hosts;
  bool operator==(const UserEntry&) const = default;
};

// SDP or ICE data inside `signal`, in both directions; tagged by `kind`.
struct SignalPayload : WireEnum<SignalPayload> {
  struct Sdp {
    std::string sdp_type;  // the SDP type name ("offer", "answer", ...)
    std::string sdp;
    bool operator==(const Sdp&) const = default;
  };
  struct IceCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<uint16_t> sdp_mline_index;
    bool operator==(const IceCandidate&) const = default;
  };

  using Value = std::variant<Sdp, IceCandidate>;
  Value value;
  TARVO_WIRE_ENUM_CTORS(SignalPayload)
};

// ---- Client to server ----------------------------------------------------------

struct ClientMsg : WireEnum<ClientMsg> {
  struct Register {
    RegisterRole role = RegisterRole::Host;
    std::optional<std::string> desired_id;
    std::optional<std::string> display_name;
    std::string version;
    std::optional<std::string> reclaim;
    std::optional<Consent> consent;
    bool operator==(const Register&) const = default;
  };
  struct OperatorLogin {
    std::string user;
    std::string pass;
    std::optional<std::string> totp;
    std::optional<std::string> device_trust;
    bool remember_device = false;
    std::optional<std::string> device_id;
    bool operator==(const OperatorLogin&) const = default;
  };
  struct ConnectRequest {
    std::string target;
    std::string auth;
    std::string token;
    bool operator==(const ConnectRequest&) const = default;
  };
  struct Signal {
    std::string session;
    SignalPayload payload;
    bool operator==(const Signal&) const = default;
  };
  struct ConnectDecision {
    std::string session;
    bool accepted = false;
    std::optional<std::string> reason;
    bool operator==(const ConnectDecision&) const = default;
  };
  struct AuditEvent {
    std::string session;
    AuditKind kind = AuditKind::Other;
    std::string detail;
    bool operator==(const AuditEvent&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct SessionMetrics {
    std::string session;
    tarvo::SessionMetrics metrics;
    bool operator==(const SessionMetrics&) const = default;
  };
  struct OperatorAttach {
    std::string token;
    bool operator==(const OperatorAttach&) const = default;
  };
  struct ListDevices {
    bool operator==(const ListDevices&) const = default;
  };
  struct LookupDevice {
    std::string id;
    bool operator==(const LookupDevice&) const = default;
  };
  struct AdminUsers {
    bool operator==(const AdminUsers&) const = default;
  };
  struct AdminAddUser {
    std::string user;
    std::string pass;
    Role role = Role::Admin;
    std::vector<std::string> hosts;
    bool operator==(const AdminAddUser&) const = default;
  };
  struct AdminDelUser {
    std::string user;
    bool operator==(const AdminDelUser&) const = default;
  };
  struct AdminSetEnabled {
    std::string user;
    bool enabled = false;
    bool operator==(const AdminSetEnabled&) const = default;
  };
  struct AdminSetRole {
    std::string user;
    Role role = Role::Admin;
    bool operator==(const AdminSetRole&) const = default;
  };
  struct AdminSetPassword {
    std::string user;
    std::string pass;
    bool operator==(const AdminSetPassword&) const = default;
  };
  struct AdminReset2fa {
    std::string user;
    bool operator==(const AdminReset2fa&) const = default;
  };

  using Value = std::variant<Register, OperatorLogin, ConnectRequest, Signal, ConnectDecision,
                             AuditEvent, Ping, SessionMetrics, OperatorAttach, ListDevices,
                             LookupDevice, AdminUsers, AdminAddUser, AdminDelUser, AdminSetEnabled,
                             AdminSetRole, AdminSetPassword, AdminReset2fa>;
  Value value;
  TARVO_WIRE_ENUM_CTORS(ClientMsg)
};

// ---- Server to client ----------------------------------------------------------

struct ServerMsg : WireEnum<ServerMsg> {
  struct Registered {
    std::string id;
    std::string conn;
    std::optional<std::string> reclaim;
    bool operator==(const Registered&) const = default;
  };
  struct LoginOk {
    std::string token;
    Role role = Role::Admin;
    std::string operator_;  // member `operator`
    std::optional<std::string> device_trust;
    bool operator==(const LoginOk&) const = default;
  };
  struct LoginNeed2fa {
    bool operator==(const LoginNeed2fa&) const = default;
  };
  struct LoginEnroll2fa {
    std::string secret;
    std::string otpauth_uri;
    bool operator==(const LoginEnroll2fa&) const = default;
  };
  struct LoginDenied {
    std::string reason;
    bool operator==(const LoginDenied&) const = default;
  };
  struct ConnectAccepted {
    std::string session;
    std::string target;
    bool operator==(const ConnectAccepted&) const = default;
  };
  struct Incoming {
    std::string session;
    std::string from;
    std::string auth;
    std::string caps_token;  // empty when the server sent none
    bool operator==(const Incoming&) const = default;
  };
  struct Signal {
    std::string session;
    SignalPayload payload;
    bool operator==(const Signal&) const = default;
  };
  struct Decision {
    std::string session;
    bool accepted = false;
    std::optional<std::string> reason;
    bool operator==(const Decision&) const = default;
  };
  struct IceServers {
    std::vector<IceServer> servers;
    bool operator==(const IceServers&) const = default;
  };
  struct Error {
    ServerErrorCode code = ServerErrorCode::Internal;
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct Attached {
    std::string operator_;  // member `operator`
    Role role = Role::Admin;
    bool operator==(const Attached&) const = default;
  };
  struct Devices {
    std::vector<DeviceEntry> devices;
    bool operator==(const Devices&) const = default;
  };
  struct DeviceInfo {
    std::string id;
    bool online = false;
    std::optional<std::string> name;
    bool in_session = false;
    bool operator==(const DeviceInfo&) const = default;
  };
  struct Users {
    std::vector<UserEntry> users;
    bool operator==(const Users&) const = default;
  };
  struct AdminResult {
    bool ok = false;
    std::string message;
    bool operator==(const AdminResult&) const = default;
  };
  struct Updates {
    std::vector<std::string> tokens;
    bool operator==(const Updates&) const = default;
  };

  using Value = std::variant<Registered, LoginOk, LoginNeed2fa, LoginEnroll2fa, LoginDenied,
                             ConnectAccepted, Incoming, Signal, Decision, IceServers, Error, Pong,
                             Attached, Devices, DeviceInfo, Users, AdminResult, Updates>;
  Value value;
  TARVO_WIRE_ENUM_CTORS(ServerMsg)
};

// The snake_case tag of a message's variant ("register", "registered", ...).
std::string_view client_msg_tag(const ClientMsg& msg);
std::string_view server_msg_tag(const ServerMsg& msg);

// ---- Codec -------------------------------------------------------------------

// The compact JSON text of a client message. No value of the type makes it
// fail; only running out of memory would, and that comes back as an error
// so the writer can drop the message and go on.
Result<std::string> serialize_client_msg(const ClientMsg& msg);

// Parses one whole received text as a server message. Errors are one line.
Result<ServerMsg> deserialize_server_msg(std::string_view text);

// Reads the `payload` of a `signal` from its parsed JSON form.
Result<SignalPayload> deserialize_signal_payload(const JsonValue& value);

// The compact JSON object of a payload alone (`kind` first).
std::string serialize_signal_payload(const SignalPayload& payload);

// The other direction, for tools and tests that play the server: the same
// writer rules for server messages (fields in declaration order, optional
// values as null), and the same strict reader for client messages (optional
// fields may be absent or null; an `fps` of null reads as NaN).
std::string serialize_server_msg(const ServerMsg& msg);
Result<ClientMsg> deserialize_client_msg(std::string_view text);

}  // namespace tarvo
