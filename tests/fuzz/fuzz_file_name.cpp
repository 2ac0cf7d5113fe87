// Fuzz target: the names of received files. The name a file is created
// under holds no separator, no character Windows refuses, is never empty and
// is stable (cleaning it again changes nothing); its numbered variants are
// clean too.
#include "host/files/file_names.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo;
  fuzz::Reader in(data, size);
  const uint32_t n = in.u32();
  const std::string_view offered = fuzz::as_text(in.rest());
  const std::string name = sanitize_file_name(offered);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.find_first_of("/\\<>:\"|?*") == std::string::npos);
  for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(sanitize_file_name(name) == name);
  FUZZ_CHECK(last_path_component(name) == name);
  const std::string numbered = numbered_file_name(name, uint64_t{n} + 1);
  FUZZ_CHECK(sanitize_file_name(numbered) == numbered);
  const std::string last = last_path_component(offered);
  FUZZ_CHECK(last.find_first_of("/\\") == std::string::npos);
  FUZZ_CHECK(!file_name_or_default(offered).empty());
  return 0;
}
