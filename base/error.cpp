#include "base/error.h"

#include <cstring>

namespace tarvo {

Error errno_error(std::string_view call, int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return call_error(call, std::string(text) + " (os error " + std::to_string(err) + ")");
}

}  // namespace tarvo
