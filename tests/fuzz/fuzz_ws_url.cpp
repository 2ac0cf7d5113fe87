// Fuzz target: the signalling URL rule. A URL that reads has a host, a port
// and a path, and written again from its parts reads the same; a plain ws://
// URL is allowed exactly when it reads and names this machine.
#include <cstdlib>

#include "core/signaling_url.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("TARVO_ALLOW_INSECURE_WS");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  const std::string_view url = fuzz::as_text({data, size});
  auto parsed = parse_ws_url(url);
  const bool allowed = server_url_allowed(url);
  if (url.starts_with("wss://")) FUZZ_CHECK(allowed);
  if (!url.starts_with("wss://") && !url.starts_with("ws://")) FUZZ_CHECK(!allowed && !parsed);
  if (url.starts_with("ws://")) {
    const bool loopback =
        parsed && (parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "::1");
    FUZZ_CHECK(allowed == loopback);
  }
  if (!parsed) return 0;
  FUZZ_CHECK(!parsed->host.empty());
  FUZZ_CHECK(parsed->port != 0);
  FUZZ_CHECK(parsed->target.starts_with("/"));
  FUZZ_CHECK(parsed->secure == url.starts_with("wss://"));
  FUZZ_CHECK(parsed->host.find_first_of("@/?#") == std::string::npos);
  const bool v6 = parsed->host.find(':') != std::string::npos;
  const std::string rebuilt = std::string(parsed->secure ? "wss://" : "ws://") +
                              (v6 ? "[" + parsed->host + "]" : parsed->host) + ":" +
                              std::to_string(parsed->port) + parsed->target;
  auto again = parse_ws_url(rebuilt);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  return 0;
}
