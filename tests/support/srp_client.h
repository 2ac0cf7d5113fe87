#pragma once
// The viewer's side of the SRP-6a exchange and of the channel binding, written
// straight from the formulas (not from the host's code) so that each side
// checks the other: unit tests drive the host's exchange with it, and the
// WebRTC test viewer uses it on a real `auth` channel.
//
//   x  = H(salt || H("tarvo" ":" password))
//   A  = g^a mod N
//   u  = H(bytes(A) || bytes(B))
//   S  = (B - k * g^x)^(a + u * x) mod N
//   M1 = H(bytes(A) || bytes(B) || bytes(S)),  M2 = H(bytes(A) || M1 || bytes(S))
//   K  = bytes(S)
//   MAC(role) = HMAC-SHA256(K, "tarvo-bind/1" || role || offerer_fp || "|" || answerer_fp)
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::testing {

class SrpClient {
 public:
  using Bytes = std::vector<uint8_t>;

  // `a` is the client secret as big-endian bytes; random 32 bytes when empty.
  explicit SrpClient(std::string password, Bytes a = {});
  ~SrpClient();
  SrpClient(const SrpClient&) = delete;
  SrpClient& operator=(const SrpClient&) = delete;

  // bytes(A): what the viewer puts in Hello.
  const Bytes& client_public() const { return a_pub_; }

  // Takes the Challenge; returns M1 for the Proof, or nothing when B is 0 mod
  // N or u is 0 (a viewer must then abort).
  std::optional<Bytes> respond(std::span<const uint8_t> salt, std::span<const uint8_t> server_public);

  // True when the host's M2 is the expected one.
  bool verify_server_proof(std::span<const uint8_t> m2) const;

  // Values of the last respond(), for checks against known answers.
  const Bytes& u() const { return u_; }
  const Bytes& premaster() const { return s_; }  // bytes(S)
  const Bytes& session_key() const { return s_; }  // K = bytes(S)
  const Bytes& m1() const { return m1_; }
  const Bytes& expected_m2() const { return m2_; }

  // The binding MAC with role "viewer" (sent) or "host" (to check the reply).
  static std::array<uint8_t, 32> mac(std::span<const uint8_t> key, std::string_view role,
                                     std::string_view offerer_fp, std::string_view answerer_fp);
  std::array<uint8_t, 32> viewer_mac(std::string_view offerer_fp, std::string_view answerer_fp) const;
  bool verify_host_mac(std::string_view offerer_fp, std::string_view answerer_fp,
                       std::span<const uint8_t> mac) const;

 private:
  std::string password_;
  Bytes a_;
  Bytes a_pub_;
  Bytes u_, s_, m1_, m2_;
};

}  // namespace tarvo::testing
