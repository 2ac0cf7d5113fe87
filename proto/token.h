#pragma once
// Signed tokens: capability tokens that authorise a session and update
// announcements. A token is "payload.signature", both base64url without
// padding; the payload is a claim record in the compact binary encoding and
// the signature is Ed25519 over the kind tag, one zero byte and the payload
// bytes. The kind tag keeps a token of one kind from passing for the other.
//
// The host only verifies. Every check returns no result on any failure and
// says nothing about why: the callers own the messages users and the server see.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/binary.h"

namespace tarvo {

inline constexpr std::string_view kCapsTokenTag = "tarvo/caps/1";
inline constexpr std::string_view kUpdateTokenTag = "tarvo/update/1";

// Built-in public keys (base64url, 43 characters): the signalling server's
// capability-signing key, used by the support mode when TARVO_SERVER_PUBKEY is
// not set, and the update-signing key, used when TARVO_UPDATE_PUBKEY is not set.
inline constexpr std::string_view kDefaultServerPubkey = "emAapMNkaJp6wSZhVJmcuP3VhrbPk0UR3GHinDJD-yo";
inline constexpr std::string_view kDefaultUpdatePubkey = "thDPt2Ttp0ibGJ2D31vS_NReoK7d5WD6MzqyD9xFmWQ";

// An update announcement is valid for this long after its `issued` time.
inline constexpr uint64_t kUpdateValiditySecs = 15552000;  // 180 days

// Base64url (RFC 4648 section 5) without padding, decoded strictly: '=', any
// character outside the alphabet (whitespace too), a length of 1 mod 4 and
// non-zero unused bits in the last character are all refused.
std::optional<Bytes> base64url_decode(std::string_view text);
std::string base64url_encode(ByteView data);

// An Ed25519 public key that is a valid point: canonically encoded, on the
// curve, in the prime-order subgroup and not of small order.
struct PublicKey {
  std::array<uint8_t, 32> bytes{};
  bool operator==(const PublicKey&) const = default;
};

// Trims characters with the Unicode White_Space property at both ends, then
// needs exactly 43 base64url characters that decode to 32 bytes forming a
// valid point (see PublicKey). Anything else gives no key.
std::optional<PublicKey> parse_public_key(std::string_view text);

// The five permissions of a session, five bool bytes on the wire.
struct CapFlags {
  bool control = false;    // input from the viewer
  bool files = false;      // file transfer
  bool clipboard = false;  // clipboard sync
  bool power = false;      // restart, shut down, log off
  bool chat = false;
  bool operator==(const CapFlags&) const = default;
};

// Payload of a capability token.
struct CapClaims {
  std::string operator_name;  // the authorised technician (`operator` on the wire)
  std::string device;         // device ID the token is bound to
  std::string session;        // session ID the token was issued for
  CapFlags caps;
  uint64_t exp = 0;  // expiry, Unix seconds; expired in the very second `exp`
  bool operator==(const CapClaims&) const = default;
};

// Payload of an update announcement.
struct UpdateClaims {
  std::string product;
  std::string version;
  std::string url;
  std::string sha256;  // 64 hexadecimal characters
  uint64_t size = 0;
  uint64_t issued = 0;  // Unix seconds
  bool operator==(const UpdateClaims&) const = default;
};

// Claim decoders: compact binary decoding that also refuses trailing bytes.
Result<CapClaims> decode_cap_claims(ByteView payload);
Result<UpdateClaims> decode_update_claims(ByteView payload);
// Claim encoders, for the signing side (test servers and tools).
Bytes encode_cap_claims(const CapClaims& claims);
Bytes encode_update_claims(const UpdateClaims& claims);

// The bytes a token's signature covers: tag, 0x00, payload.
Bytes token_signed_bytes(std::string_view tag, ByteView payload);
// "base64url(payload).base64url(signature)".
std::string assemble_token(ByteView payload, ByteView signature);

// Checks a capability token with `key` and returns its claims while
// now < exp. The overload without `now` reads unix_now_secs().
std::optional<CapClaims> verify_cap_token(std::string_view token, const PublicKey& key, uint64_t now);
std::optional<CapClaims> verify_cap_token(std::string_view token, const PublicKey& key);

// Checks an update announcement and returns its claims while
// now < issued + 180 days (the sum saturates at 2^64 - 1).
std::optional<UpdateClaims> verify_update_token(std::string_view token, const PublicKey& key, uint64_t now);
std::optional<UpdateClaims> verify_update_token(std::string_view token, const PublicKey& key);

// Whole seconds since 1970-01-01 UTC from the wall clock; 0 before 1970.
uint64_t unix_now_secs();

}  // namespace tarvo
