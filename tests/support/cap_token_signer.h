#pragma once
// The signalling server's signing key, made at test time: the public key as
// the host reads it, and capability (or any other) tokens signed with it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/binary.h"
#include "proto/token.h"

namespace tarvo::test {

class CapTokenSigner {
 public:
  CapTokenSigner();
  // The public key as the host reads it (43 base64url characters), its
  // bytes, and the key as parse_public_key gives it.
  std::string public_key() const;
  const std::array<uint8_t, 32>& public_key_bytes() const { return pk_; }
  PublicKey key() const;
  // The detached signature of exactly `message` (to forge what the host must
  // refuse), of `payload` under `tag`, and the whole token.
  Bytes sign_bytes(ByteView message) const;
  Bytes sign(std::string_view tag, ByteView payload) const;
  std::string token(std::string_view tag, ByteView payload) const;
  // A capability token over `claims` (signed as one unless `tag` says otherwise).
  std::string mint(const CapClaims& claims, std::string_view tag = kCapsTokenTag) const;
  // Claims for `session` on `device` with every permission, valid for an hour.
  static CapClaims claims_for(std::string session, std::string device = "", CapFlags caps = all_caps(),
                              std::string operator_name = "Ana Técnica");
  static CapFlags all_caps() { return CapFlags{true, true, true, true, true}; }

 private:
  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
};

}  // namespace tarvo::test
