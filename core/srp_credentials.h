#pragma once
// The salt and verifier a host checks a viewer's password against. Whoever
// holds the verifier can test password guesses offline, so the host keeps
// one immutable copy that every session and channel shares, and its bytes are
// wiped when the last holder lets it go.
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo {

class SrpCredentials {
 public:
  SrpCredentials(std::vector<uint8_t> salt, std::vector<uint8_t> verifier);
  ~SrpCredentials();
  // Copies would be more bytes to wipe: share it instead.
  SrpCredentials(const SrpCredentials&) = delete;
  SrpCredentials& operator=(const SrpCredentials&) = delete;

  const std::vector<uint8_t>& salt() const { return salt_; }
  const std::vector<uint8_t>& verifier() const { return verifier_; }

 private:
  std::vector<uint8_t> salt_;
  std::vector<uint8_t> verifier_;  // big-endian, no leading zero bytes
};

// Overwrites the bytes with zeros in a way the compiler does not drop, then
// empties the vector.
void wipe_bytes(std::vector<uint8_t>& bytes);

}  // namespace tarvo
