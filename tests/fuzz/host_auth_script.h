#pragma once
// The shape of the host-auth target's inputs, shared with the corpus maker: a
// sequence of steps, each one byte naming what the viewer or the peer
// connection does, then that action's values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/binary.h"

namespace tarvo::fuzz {

enum class HostAuthAction : uint8_t {
  RawMessage,     // a piece: any bytes on the auth channel
  HonestHello,    // the viewer's Hello
  HonestProof,    // a flag (1: with the password; 0: with the text that follows), then the text
  ZeroKeyProof,   // the proof a viewer would send if S were 0
  Descriptions,   // a byte: 0 both, 1 no local one, 2 no remote one, 3 texts from two pieces
  HonestBind,     // the viewer's binding MAC over the fingerprints it was given
  RawBind,        // a piece as the binding MAC
  PeerGone,
  QueueClosed,
  BindTimeout,
  kCount,
};

// The host's password; a viewer proves it only through HonestProof with the flag set.
inline constexpr std::string_view kHostAuthPassword = "K7PQ3MXW9RTA";

inline Bytes host_auth_salt() { return Bytes(16, 0x5a); }
// b and a are fixed so that every run is the same.
inline Bytes host_auth_server_secret() { return Bytes(64, 0x3c); }
inline Bytes host_auth_client_secret() { return Bytes(32, 0x21); }

// The two descriptions of the honest case: the viewer's offer and the host's
// answer, each with its own fingerprint.
inline constexpr std::string_view kHostAuthOffer =
    "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n";
inline constexpr std::string_view kHostAuthAnswer =
    "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF\r\n";

}  // namespace tarvo::fuzz
