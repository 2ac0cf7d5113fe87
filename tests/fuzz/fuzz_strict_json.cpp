// Fuzz target: the strict JSON reader under every signalling record. What it
// reads is written out again (integers as integers, other numbers with a
// fraction or exponent) and must read back to the same tree, member order
// and duplicates included.
#include <fmt/format.h>

#include "proto/strict_json.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvo {
namespace {

void write(const JsonValue& v, std::string& out) {
  switch (v.kind()) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case JsonKind::Unsigned: out += std::to_string(v.as_unsigned()); break;
    case JsonKind::Negative: out += std::to_string(v.as_negative()); break;
    case JsonKind::Float: {
      std::string f = fmt::format("{}", v.as_float());
      if (f.find_first_of(".eE") == std::string::npos) f += ".0";
      out += f;
      break;
    }
    case JsonKind::String: append_json_string(out, v.as_string()); break;
    case JsonKind::Array:
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ',';
        write(v.items()[i], out);
      }
      out += ']';
      break;
    case JsonKind::Object:
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, v.members()[i].name);
        out += ':';
        write(v.members()[i].value, out);
      }
      out += '}';
      break;
  }
}

}  // namespace
}  // namespace tarvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  auto value = parse_strict_json(fuzz::as_text({data, size}));
  if (!value) return 0;
  std::string once;
  write(*value, once);
  auto again = parse_strict_json(once);
  FUZZ_CHECK(again.has_value());
  std::string twice;
  write(*again, twice);
  FUZZ_CHECK(twice == once);
  return 0;
}
