/*
 * Wraps the C library's environment calls; env_switch reads through env_var, so a value that is
 * not valid UTF-8 leaves the switch off.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace tarvo {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer.
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool env_switch(const char* name) {
  auto v = env_var(name);
  return v && *v == "1";
}

void env_set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
void env_unset(const char* name) { ::unsetenv(name); }

}  // namespace tarvo
