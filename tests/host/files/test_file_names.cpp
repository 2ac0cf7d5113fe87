// The names a received file may take, and the detail of the audit events.
#include <gtest/gtest.h>

#include <string>

#include "host/files/file_names.h"

namespace tarvo {
namespace {

struct NameCase {
  const char* offered;
  const char* created;
};

TEST(SanitizeFileName, KeepsOnlyASafeLastComponent) {
  const NameCase cases[] = {
      // separators of both kinds, trailing ones ignored
      {"../../Windows/evil.exe", "evil.exe"},
      {"..\\..\\Windows\\evil.exe", "evil.exe"},
      {"docs\\report.pdf", "report.pdf"},
      {"carpeta/sub/", "sub"},
      {"a/b\\c.txt", "c.txt"},
      // drive prefixes
      {"C:informe.pdf", "informe.pdf"},
      {"C:\\", "archivo"},
      {"d:", "archivo"},
      // characters Windows refuses, control characters
      {"x?y*|z:w.txt", "x_y__z_w.txt"},
      {"a<b>c\"d.txt", "a_b_c_d.txt"},
      {"tab\there\x01.txt", "tab_here_.txt"},
      {"del\x7f.txt", "del_.txt"},
      {"c1\xc2\x85.txt", "c1_.txt"},  // U+0085, a C1 control
      {"año ñandú.txt", "año ñandú.txt"},
      // dots and spaces at the ends
      {"  .hidden.  ", "hidden"},
      {"...", "archivo"},
      {" . ", "archivo"},
      {"informe.", "informe"},
      // empty names and names that name nothing
      {"", "archivo"},
      {".", "archivo"},
      {"..", "archivo"},
      {"/", "archivo"},
      {"a/..", "archivo"},
      // reserved device names, before the first dot, any case
      {"NUL", "_NUL"},
      {"con.txt", "_con.txt"},
      {"com1.log", "_com1.log"},
      {"Lpt9", "_Lpt9"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"COM10.txt", "COM10.txt"},
      {"COM0", "COM0"},
      {"CONSOLE.txt", "CONSOLE.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.offered), c.created) << "ofrecido: " << c.offered;
}

TEST(SanitizeFileName, InvalidUtf8IsReplacedNotPassedOn) {
  EXPECT_EQ(sanitize_file_name("a\xff.txt"), "a\xEF\xBF\xBD.txt");
}

TEST(NumberedFileName, SplitsAtTheLastDot) {
  const struct {
    const char* name;
    uint64_t n;
    const char* numbered;
  } cases[] = {
      {"informe.pdf", 1, "informe (1).pdf"},
      {"informe.pdf", 2, "informe (2).pdf"},
      {"a.tar.gz", 1, "a.tar (1).gz"},
      {"LEEME", 1, "LEEME (1)"},
      {"foto.jpg", 12, "foto (12).jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_file_name(c.name, c.n), c.numbered);
}

TEST(FileNameOrDefault, LastComponentWithWindowsRules) {
  const NameCase cases[] = {
      {"C:\\", "archivo"},         {"", "archivo"},
      {"docs\\report.pdf", "report.pdf"}, {"/home/ana/notas.txt", "notas.txt"},
      {"dir/..", "archivo"},       {"carpeta\\\\", "carpeta"},
      {"x?y.txt", "x?y.txt"},  // a detail, not a name to create: left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_or_default(c.offered), c.created) << c.offered;
}

}  // namespace
}  // namespace tarvo
