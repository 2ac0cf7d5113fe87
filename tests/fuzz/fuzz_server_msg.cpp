// Fuzz target: the JSON reader of what the signalling server sends. A message
// that reads is written back and read again to the same text.
#include "proto/messages.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  auto msg = deserialize_server_msg(fuzz::as_text({data, size}));
  if (!msg) return 0;
  const std::string written = serialize_server_msg(*msg);
  auto again = deserialize_server_msg(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(serialize_server_msg(*again) == written);
  FUZZ_CHECK(server_msg_tag(*again) == server_msg_tag(*msg));
  return 0;
}
