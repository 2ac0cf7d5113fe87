/*
 * Holds a salt and verifier and zeroes both buffers on destruction; the wipe precedes clear(),
 * which alone would leave the bytes in memory.
 */
#include "core/srp_credentials.h"

#include <openssl/crypto.h>

#include <utility>

namespace tarvo {

void wipe_bytes(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

SrpCredentials::SrpCredentials(std::vector<uint8_t> salt, std::vector<uint8_t> verifier)
    : salt_(std::move(salt)), verifier_(std::move(verifier)) {}

SrpCredentials::~SrpCredentials() {
  wipe_bytes(salt_);
  wipe_bytes(verifier_);
}

}  // namespace tarvo
