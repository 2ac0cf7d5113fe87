// Fuzz target: capability tokens, update announcements, their claims, public
// keys and base64url, picked by the first byte. A token is accepted only in
// the one text its parts encode to, with claims that encode back to its
// payload; a key or a base64url text that reads writes back the same.
#include "proto/token.h"
#include "tests/fuzz/fuzz_keys.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvo {
namespace {

const fuzz::FuzzSigner& signer() {
  static const fuzz::FuzzSigner s;
  return s;
}

// The payload and signature of an accepted token, which must be its only
// spelling.
template <class Claims, class Encode>
void check_accepted(std::string_view token, const std::optional<Claims>& claims, Encode encode) {
  if (!claims) return;
  const size_t dot = token.find('.');
  FUZZ_CHECK(dot != std::string_view::npos);
  auto payload = base64url_decode(token.substr(0, dot));
  auto sig = base64url_decode(token.substr(dot + 1));
  FUZZ_CHECK(payload && sig);
  FUZZ_CHECK(assemble_token(*payload, *sig) == token);
  FUZZ_CHECK(encode(*claims) == *payload);
}

template <class Decode, class Encode>
void check_claims(ByteView payload, Decode decode, Encode encode) {
  auto claims = decode(payload);
  if (!claims) return;
  const Bytes encoded = encode(*claims);
  FUZZ_CHECK(encoded.size() == payload.size());
  FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), payload.begin()));
}

}  // namespace
}  // namespace tarvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  fuzz::Reader in(data, size);
  const uint8_t mode = in.byte();
  const ByteView rest = in.rest();
  const std::string_view text = fuzz::as_text(rest);
  switch (mode % 6) {
    case 0:
      check_accepted(text, verify_cap_token(text, signer().key(), fuzz::kFuzzNow), encode_cap_claims);
      break;
    case 1:
      check_accepted(text, verify_update_token(text, signer().key(), fuzz::kFuzzNow), encode_update_claims);
      break;
    case 2: check_claims(rest, decode_cap_claims, encode_cap_claims); break;
    case 3: check_claims(rest, decode_update_claims, encode_update_claims); break;
    case 4:
      if (auto key = parse_public_key(text)) {
        FUZZ_CHECK(parse_public_key(base64url_encode(key->bytes)) == key);
      }
      break;
    case 5:
      if (auto bytes = base64url_decode(text)) {
        FUZZ_CHECK(base64url_encode(*bytes) == text);
      }
      break;
  }
  return 0;
}
