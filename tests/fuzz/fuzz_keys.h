#pragma once
// The signing key of the token targets and their corpus: fixed, so that the
// corpus maker's tokens verify in the target and every run is reproducible.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/token.h"

namespace tarvo::fuzz {

struct FuzzSigner {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  FuzzSigner() {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, crypto_sign_SEEDBYTES> key_bytes{};
    for (size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    crypto_sign_seed_keypair(pk.data(), sk.data(), key_bytes.data());
  }
  PublicKey key() const { return PublicKey{pk}; }
  // The token `payload` signed under `tag`, as a server issues it.
  std::string token(std::string_view tag, ByteView payload) const {
    const Bytes message = token_signed_bytes(tag, payload);
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    return assemble_token(payload, sig);
  }
};

// The instant the token targets check expiry against.
inline constexpr uint64_t kFuzzNow = 1800000000;

}  // namespace tarvo::fuzz
