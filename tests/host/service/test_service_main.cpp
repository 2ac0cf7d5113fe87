// The service main on this machine's platform refuses a data folder that
// someone else controls before it does anything.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "host/service/service_mode.h"
#include "tests/fakes/fake_service_platform.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(ServiceMain, AnUntrustedDataFolderEndsTheServiceBeforeItStarts) {
  test::ScratchDir dir;
  test::ScopedEnv env;
  fs::create_directories(dir / "pd");
  fs::create_directories(dir / "someone-elses");
  // The service's folder, `tarvo` under PROGRAMDATA, is a link into `someone-elses`; whatever was
  // written through it would land there, which the last check would notice.
  fs::create_directory_symlink(dir / "someone-elses", dir / "pd" / "tarvo");
  env.set("PROGRAMDATA", (dir / "pd").string()).set("SystemRoot", (dir / "win").string());
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink holds `mu` and `lines` by reference, so it is taken off again before `lines` is read
  // without the lock and before either goes away.
  log::replace_for_test(log::Filter({{"", log::Level::Info}}), [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  test::FakeServiceLink link;
  run_host_service_main(link);
  log::replace_for_test(log::Filter(), nullptr);
  // No name and no report: the refusal comes before the first call to the service link.
  EXPECT_TRUE(link.registered_names.empty());
  EXPECT_TRUE(link.reports.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN tarvo_host::service: el servicio terminó con error error=no se confía en la carpeta"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(fs::is_empty(dir / "someone-elses"));
}

}  // namespace
}  // namespace tarvo
