/*
 * Makes a fresh libsodium Ed25519 key pair for each signer and signs test tokens with it. A
 * capability token passes from claims to encoded payload in mint, to signed bytes under a tag in
 * sign, and to the assembled text in token.
 */
#include "tests/support/cap_token_signer.h"

#include <sodium.h>

#include <stdexcept>

namespace tarvo::test {

CapTokenSigner::CapTokenSigner() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_keypair(pk_.data(), sk_.data());
}

std::string CapTokenSigner::public_key() const { return base64url_encode(ByteView(pk_.data(), pk_.size())); }

PublicKey CapTokenSigner::key() const { return *parse_public_key(public_key()); }

Bytes CapTokenSigner::sign_bytes(ByteView message) const {
  Bytes sig(crypto_sign_BYTES);
  // The length pointer may be null because a detached signature always fills crypto_sign_BYTES.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
  return sig;
}

Bytes CapTokenSigner::sign(std::string_view tag, ByteView payload) const {
  return sign_bytes(token_signed_bytes(tag, payload));
}

std::string CapTokenSigner::token(std::string_view tag, ByteView payload) const {
  return assemble_token(payload, sign(tag, payload));
}

std::string CapTokenSigner::mint(const CapClaims& claims, std::string_view tag) const {
  return token(tag, encode_cap_claims(claims));
}

CapClaims CapTokenSigner::claims_for(std::string session, std::string device, CapFlags caps,
                                     std::string operator_name) {
  CapClaims c;
  c.operator_name = std::move(operator_name);
  c.device = std::move(device);
  c.session = std::move(session);
  c.caps = caps;
  // Expiry is fixed when the claims are made, 3600 seconds ahead, not when mint signs them.
  c.exp = unix_now_secs() + 3600;
  return c;
}

}  // namespace tarvo::test
