// Fuzz target: the DTLS fingerprints the channel binding reads from the two
// descriptions. A fingerprint found is a line's value in lower case, without
// white space at its ends, never across lines, and the pair puts the offer's first.
#include <algorithm>

#include "core/viewer_auth.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvo {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void check_fingerprint(std::string_view sdp, const std::optional<std::string>& fp) {
  if (!fp) return;
  FUZZ_CHECK(lower(*fp) == *fp);
  FUZZ_CHECK(fp->find('\n') == std::string::npos);
  if (!fp->empty()) {
    FUZZ_CHECK(fp->front() != ' ' && fp->back() != ' ' && fp->front() != '\t' && fp->back() != '\t');
    FUZZ_CHECK(lower(sdp).find(*fp) != std::string::npos);
  }
}

}  // namespace
}  // namespace tarvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  fuzz::Reader in(data, size);
  const bool local_is_offer = in.flag();
  const std::string local(in.text());
  const std::string remote(fuzz::as_text(in.rest()));
  const auto local_fp = sdp_sha256_fingerprint(local);
  const auto remote_fp = sdp_sha256_fingerprint(remote);
  check_fingerprint(local, local_fp);
  check_fingerprint(remote, remote_fp);
  // Reading is stable: the value alone, as a line of its own, reads the same.
  if (local_fp) {
    FUZZ_CHECK(sdp_sha256_fingerprint("a=fingerprint:sha-256 " + *local_fp) ==
               (local_fp->empty() ? std::nullopt : local_fp));
  }
  const auto pair = dtls_fingerprint_pair(SdpDescription{local_is_offer ? "offer" : "answer", local},
                                          SdpDescription{local_is_offer ? "answer" : "offer", remote});
  FUZZ_CHECK(pair.has_value() == (local_fp && remote_fp));
  if (pair) {
    FUZZ_CHECK(pair->first == (local_is_offer ? *local_fp : *remote_fp));
    FUZZ_CHECK(pair->second == (local_is_offer ? *remote_fp : *local_fp));
  }
  return 0;
}
