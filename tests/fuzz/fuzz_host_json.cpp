// Fuzz target: host.json as the host reads it. A file that reads is written
// as the host would write it and reads back to the same record, and that
// text is what the record writes again.
#include "host/config/host_config.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  auto config = parse_host_config(fuzz::as_text({data, size}));
  if (!config) return 0;
  FUZZ_CHECK(!config->clear_password.has_value());
  const std::string written = host_config_json(*config);
  auto again = parse_host_config(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *config);
  FUZZ_CHECK(host_config_json(*again) == written);
  return 0;
}
