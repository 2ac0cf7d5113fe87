// The staged update: its hash, name, private folder, the start of the new
// program, and the checks before an updated program replaces its original.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "host/support/update_origin.h"
#include "host/support/update_staging.h"
#include "platform/process.h"
#include "tests/support/scratch.h"

using namespace tarvo;
using tarvo::test::read_file;
using tarvo::test::ScopedEnv;
using tarvo::test::ScratchDir;
using tarvo::test::write_file;

namespace {

// A folder as stage_update_file makes it, with a program in it.
std::filesystem::path make_staged(const std::filesystem::path& temp, const std::string& content) {
  const auto folder = temp / (std::string(kStagingFolderPrefix) + "prueba");
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const auto program = folder / "Merovia-Soporte-1.0.8-0a1b2c3d.exe";
  write_file(program, content);
  return program;
}

}  // namespace

TEST(UpdateStaging, HashesAndNames) {
  EXPECT_EQ(sha256_hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Files are hashed through their descriptor, in pieces, from the start.
  ScratchDir dir;
  const std::string big(200000, 'q');
  write_file(dir / "f", big);
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::lseek(fd.get(), 1000, SEEK_SET), 1000);
  EXPECT_EQ(fd_sha256(fd.get()), sha256_hex(big));
  const auto own = current_exe_sha256();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 64u);

  const std::regex form("Merovia-Soporte-1\\.0\\.8-[0-9a-f]{8}\\.exe");
  const auto a = staged_file_name("Merovia-Soporte", "1.0.8");
  const auto b = staged_file_name("Merovia-Soporte", "1.0.8");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
  // An announced version cannot lead out of the folder.
  const auto odd = staged_file_name("Merovia-Soporte", "../../bin/x y");
  EXPECT_EQ(odd.find('/'), std::string::npos) << odd;
  EXPECT_TRUE(odd.starts_with("Merovia-Soporte-.._.._bin_x_y-")) << odd;
}

TEST(UpdateStaging, ArgumentsOfTheNewProgram) {
  struct Case {
    std::vector<std::string> current;
    bool staged;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"/opt/tarvo.exe", "--soporte"}, false, {"--updated-from", "/opt/self.exe", "--soporte"}},
      {{"/opt/tarvo.exe"}, false, {"--updated-from", "/opt/self.exe"}},
      // A staged program passes its original on and drops its own pair.
      {{"/tmp/copia.exe", "--updated-from", "/opt/original.exe", "--soporte"},
       true,
       {"--updated-from", "/opt/original.exe", "--soporte"}},
      // Not staged: an --updated-from among its arguments is just passed on.
      {{"/opt/tarvo.exe", "--updated-from", "/x"}, false, {"--updated-from", "/opt/self.exe", "--updated-from", "/x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_launch_args(c.current, "/opt/self.exe", c.staged), c.expected) << c.current.size();
  }
  const auto own = self_command_line();
  ASSERT_FALSE(own.empty());
}

TEST(UpdateStaging, TheStagedFileIsNewAndChecked) {
  ScratchDir dir;
  // A link planted where the file is to be written: refused, its target untouched.
  write_file(dir / "objetivo", "intacto");
  std::filesystem::create_symlink(dir / "objetivo", dir / "enlace.exe");
  EXPECT_FALSE(create_staged_file(dir / "enlace.exe", "malo"));
  EXPECT_EQ(read_file(dir / "objetivo"), "intacto");
  // So is an existing file.
  write_file(dir / "existe.exe", "viejo");
  EXPECT_FALSE(create_staged_file(dir / "existe.exe", "nuevo"));
  EXPECT_EQ(read_file(dir / "existe.exe"), "viejo");

  // A hash that does not match what was written: nothing starts, nothing stays.
  std::filesystem::create_directory(dir / "temp");
  auto wrong = stage_update_file(dir / "temp", "Merovia-Soporte", "1.0.8", "contenido", std::string(64, '0'), {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "el archivo preparado no coincide con el SHA-256 del manifiesto");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp"));

  // An unusable temporary folder fails before anything starts.
  auto missing = stage_update_file(dir / "no-existe", "Merovia-Soporte", "1.0.8", "x", sha256_hex("x"), {});
  ASSERT_FALSE(missing);
}

TEST(UpdateOrigin, OnlyAStagedProgramReplacesOnlyAnotherRegularFile) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "temp");
  const auto self = make_staged(dir / "temp", "nuevo");
  write_file(dir / "original.exe", "viejo");
  std::filesystem::create_directory(dir / "carpeta");
  std::filesystem::create_hard_link(self, dir / "mismo.exe");
  write_file(dir / "suelto.exe", "otro");
  const auto loose_folder = dir / "temp" / "suelto";
  std::filesystem::create_directory(loose_folder);
  write_file(loose_folder / "p.exe", "x");
  const auto open_folder = make_staged(dir / "temp" / "otra", "x");

  struct Case {
    const char* name;
    std::filesystem::path self;
    std::filesystem::path origin;
    bool allowed;
  };
  const Case cases[] = {
      {"staged over a regular file", self, dir / "original.exe", true},
      {"the running program itself", self, self, false},
      {"another name of the running program", self, dir / "mismo.exe", false},
      {"a missing origin", self, dir / "falta.exe", false},
      {"a folder", self, dir / "carpeta", false},
      {"not staged: any program", dir / "suelto.exe", dir / "original.exe", false},
      {"not staged: a folder without the prefix", loose_folder / "p.exe", dir / "original.exe", false},
      {"not staged: not directly in the temporary folder", open_folder, dir / "original.exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_update_origin(c.self, c.origin, dir / "temp").has_value(), c.allowed) << c.name;
  }
  // A staging folder that others may enter is not one.
  ::chmod(self.parent_path().c_str(), 0755);
  EXPECT_FALSE(check_update_origin(self, dir / "original.exe", dir / "temp"));
}
