#pragma once
// Access passwords, one-time support codes and the SRP salt and verifier that
// the host keeps in place of the password.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Upper-case letters without I and O, digits without 0 and 1: nothing that
// reads ambiguously when spoken or typed.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kSrpSaltBytes = 16;

// n characters drawn uniformly and independently from kCodeAlphabet with the
// cryptographically secure generator.
std::string random_code(size_t n);

struct SrpVerifier {
  std::vector<uint8_t> salt;      // 16 random bytes
  std::vector<uint8_t> verifier;  // v = g^x mod N, minimal big-endian bytes
};

// A fresh random salt and the verifier of `password` under it.
SrpVerifier make_srp_verifier(std::string_view password);

}  // namespace tarvo
