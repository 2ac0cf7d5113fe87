#pragma once
// Environment access: a variable counts only when it is set and its value is
// valid UTF-8 (an empty value counts as set); switches act only on exactly "1".
#include <optional>
#include <string>

namespace tarvo {

std::optional<std::string> env_var(const char* name);
bool env_switch(const char* name);
void env_set(const char* name, const std::string& value);
void env_unset(const char* name);

}  // namespace tarvo
