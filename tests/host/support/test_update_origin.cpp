// The second half of the self-update: the copy over the origin, its retries
// and its lines in the support log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "host/config/logging.h"
#include "host/support/update_origin.h"
#include "host/support/update_staging.h"
#include "tests/support/scratch.h"

using namespace tarvo;
using tarvo::test::read_file;
using tarvo::test::ScopedEnv;
using tarvo::test::files_under;
using tarvo::test::ScratchDir;
using tarvo::test::split_lines;
using tarvo::test::write_file;

TEST(UpdateOrigin, RetriesThenGivesUp) {
  ScratchDir dir;
  write_file(dir / "nuevo.exe", "nuevo");
  std::vector<std::chrono::milliseconds> pauses;
  const PauseFn record = [&](std::chrono::milliseconds d) { pauses.push_back(d); };

  // The origin's folder does not exist: 40 attempts, a pause after each.
  EXPECT_FALSE(replace_file_with_retries(dir / "nuevo.exe", dir / "falta" / "viejo.exe", record));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(40, std::chrono::milliseconds(250)));

  // Busy for a while: the copy succeeds at the first attempt that can.
  pauses.clear();
  const PauseFn free_after_three = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    if (pauses.size() == 3) std::filesystem::create_directory(dir / "falta");
  };
  EXPECT_TRUE(replace_file_with_retries(dir / "nuevo.exe", dir / "falta" / "viejo.exe", free_after_three));
  EXPECT_EQ(pauses.size(), 3u);
  EXPECT_EQ(read_file(dir / "falta" / "viejo.exe"), "nuevo");

  // Immediate success: no pause at all.
  pauses.clear();
  write_file(dir / "falta" / "viejo.exe", "viejo");
  EXPECT_TRUE(replace_file_with_retries(dir / "nuevo.exe", dir / "falta" / "viejo.exe", record));
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(read_file(dir / "falta" / "viejo.exe"), "nuevo");
}

TEST(UpdateOrigin, AFailedCopyLeavesTheOriginWhole) {
  ScratchDir dir;
  write_file(dir / "viejo.exe", "viejo");
  // The source cannot be read: the origin keeps its old contents, and no
  // temporary file is left next to it.
  EXPECT_FALSE(copy_file_over(dir / "no-existe.exe", dir / "viejo.exe"));
  // The target is a folder: refused.
  std::filesystem::create_directory(dir / "carpeta");
  write_file(dir / "nuevo.exe", "nuevo");
  EXPECT_FALSE(copy_file_over(dir / "nuevo.exe", dir / "carpeta"));
  EXPECT_EQ(read_file(dir / "viejo.exe"), "viejo");
  EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"nuevo.exe", "viejo.exe"}));
}

TEST(UpdateOrigin, LinesOfSuccessAndFailure) {
  ScratchDir dir;
  ScopedEnv env;
  env.set("TEMP", dir.path().string());
  const PauseFn no_pause = [](std::chrono::milliseconds) {};
  // The updated program, as staging leaves it: in a private folder of the
  // temporary folder.
  const auto folder = dir / (std::string(kStagingFolderPrefix) + "x");
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const auto self = folder / "Merovia-Soporte-1.0.8-00000000.exe";
  {
    log::Capture cap;
    // The program cannot be read: every copy fails.
    const std::string origin = (dir / "viejo.exe").string();
    write_file(origin, "viejo");
    apply_update_origin_from(self, origin, no_pause);
    EXPECT_TRUE(cap.contains({" WARN tarvo_host::soporte: no se pudo reemplazar el exe original (sigue corriendo la "
                              "versión nueva desde %TEMP%) destino=" + origin}));
    EXPECT_EQ(cap.lines().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "tarvo-soporte.log"));
    EXPECT_EQ(read_file(origin), "viejo");
  }
  {
    log::Capture cap;
    const std::string origin = (dir / "falta" / "viejo.exe").string();
    write_file(self, "nuevo");
    apply_update_origin_from(self, origin, no_pause);
    EXPECT_TRUE(cap.contains({" WARN tarvo_host::soporte: origen de actualización rechazado destino=" + origin}));
    EXPECT_FALSE(std::filesystem::exists(dir / "falta"));
  }
  {
    log::Capture cap;
    const std::string origin = (dir / "viejo.exe").string();
    write_file(origin, "viejo");
    apply_update_origin_from(self, origin, no_pause);
    EXPECT_TRUE(cap.contains({" INFO tarvo_host::soporte: actualización aplicada destino=" + origin}));
    EXPECT_EQ(read_file(dir / "tarvo-soporte.log"), "actualizado " + origin + " -> v1.0.7\n");
    EXPECT_EQ(read_file(origin), "nuevo");
  }
}
