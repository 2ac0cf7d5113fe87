/*
 * Turns random bytes into typeable codes and into salted SRP verifiers that hold no copy of the
 * password.
 */
#include "host/config/access_codes.h"

#include "core/srp.h"

namespace tarvo {

std::string random_code(size_t n) {
  static_assert(kCodeAlphabet.size() == 32, "five bits pick one character");
  std::string code;
  code.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t word[4];
    srp::random_bytes(word);
    const uint32_t w = (uint32_t{word[0]} << 24) | (uint32_t{word[1]} << 16) |
                       (uint32_t{word[2]} << 8) | uint32_t{word[3]};
    // The top five bits give 0 to 31, so no modulo bias: 0xFFFFFFFF picks index 31, '9'.
    code.push_back(kCodeAlphabet[w >> 27]);
  }
  return code;
}

SrpVerifier make_srp_verifier(std::string_view password) {
  SrpVerifier out;
  out.salt.resize(kSrpSaltBytes);
  srp::random_bytes(out.salt);
  // Needs the salt already filled, since the verifier depends on it.
  out.verifier = srp::srp_verifier_for(out.salt, password);
  return out;
}

}  // namespace tarvo
