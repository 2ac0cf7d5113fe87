/*
 * Checks which folder the host keeps its configuration and logs in, and that a refused folder
 * stops loading, saving and file logging alike. The fixture points PROGRAMDATA into a scratch
 * directory, so the derived paths land there. A table of folder states feeds two tests: one
 * compares the verdict, error text and mode after creation, the other takes the refused rows
 * through the configuration and logging calls. Both clear the folder before a row prepares it,
 * because the rows share one path. The last two run the real executable in a refused folder and
 * put a doubtful host.json into an accepted one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/log.h"
#include "host/config/data_folder.h"
#include "host/config/host_config.h"
#include "host/config/logging.h"
#include "platform/process.h"
#include "tests/support/scratch.h"

using namespace tarvo;
using tarvo::test::read_file;
using tarvo::test::ScopedEnv;
using tarvo::test::ScratchDir;
using tarvo::test::write_file;
namespace fs = std::filesystem;

namespace {

// Given to chown below, and spelled out again as uid 65534 in the expected refusals.
constexpr uid_t kNobody = 65534;

// lstat looks at the path itself, so a link is not followed. The mask keeps the permission bits
// with setuid, setgid and sticky, and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// PROGRAMDATA in a scratch folder, no icacls.exe; the folder under test is
// PROGRAMDATA/tarvo.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("PROGRAMDATA", (dir / "pd").string()).set("SystemRoot", (dir / "win").string()).unset("TARVO_LOG");
    env.unset("TARVO_SERVER").unset("TARVO_SERVER_PUBKEY");
    fs::create_directories(dir / "pd");
  }
  void TearDown() override { log::replace_for_test(log::Filter(), nullptr); }
  fs::path folder() const { return dir / "pd" / "tarvo"; }

  ScopedEnv env;
  ScratchDir dir;
};

// How the folder is found, and what becomes of it.
struct FolderCase {
  const char* name;
  // Called with `folder` absent; puts the state under test there. `scratch` is for anything that
  // must lie outside it.
  std::function<void(const fs::path& folder, const fs::path& scratch)> prepare;
  bool trusted;
  const char* refusal;  // part of the error when refused
  mode_t mode_after;    // when trusted
};

const FolderCase kFolderCases[] = {
    {"missing", [](const fs::path&, const fs::path&) {}, true, "", 0700},
    {"own, closed to others",
     [](const fs::path& f, const fs::path&) {
       // chmod follows because the umask would otherwise have a say in the mode.
       fs::create_directory(f);
       ::chmod(f.c_str(), 0755);
     },
     true, "", 0755},
    {"own, group-writable",
     [](const fs::path& f, const fs::path&) {
       // 0775 becomes 0755: the group's write bit goes, but the folder is not narrowed to the 0700
       // of a new one.
       fs::create_directory(f);
       ::chmod(f.c_str(), 0775);
     },
     true, "", 0755},
    {"own, writable by all",
     [](const fs::path& f, const fs::path&) {
       fs::create_directory(f);
       ::chmod(f.c_str(), 0777);
     },
     true, "", 0755},
    {"a link to a folder of ours",
     [](const fs::path& f, const fs::path& scratch) {
       fs::create_directory(scratch / "elsewhere");
       ::chmod((scratch / "elsewhere").c_str(), 0700);
       // The target is our own with mode 0700, so the link alone is the reason to refuse.
       fs::create_directory_symlink(scratch / "elsewhere", f);
     },
     false, "es un enlace simbólico", 0},
    {"not a folder", [](const fs::path& f, const fs::path&) { write_file(f, "x"); }, false, "no es una carpeta", 0},
    {"another user's",
     [](const fs::path& f, const fs::path&) {
       fs::create_directory(f);
       ::chmod(f.c_str(), 0700);
       // Needs root. A failed ASSERT leaves this lambda only, and the calling test carries on.
       ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
     },
     false, "pertenece a otro usuario (uid 65534)", 0},
};

// Goes by the row's name, so renaming that row in the table means changing it here too.
bool needs_root(const FolderCase& c) { return std::string(c.name) == "another user's"; }

}  // namespace

TEST_F(DataFolder, OneAbsoluteFolderForTheConfigurationAndTheLogs) {
  EXPECT_EQ(host_data_folder(), dir / "pd" / "tarvo");
  EXPECT_EQ(host_config_path().parent_path(), host_data_folder());
  EXPECT_EQ(make_host_logging("agent").file->parent_path(), host_data_folder());

  env.unset("PROGRAMDATA");
  EXPECT_EQ(host_data_folder(), fs::path("/var/lib/tarvo"));
  EXPECT_EQ(host_config_path(), fs::path("/var/lib/tarvo/host.json"));
}

TEST_F(DataFolder, TrustedRepairedOrRefused) {
  for (const FolderCase& c : kFolderCases) {
    if (needs_root(c) && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    // Removes what the last row left; for a link, the link goes and its target stays.
    fs::remove_all(folder());
    c.prepare(folder(), dir.path());

    Status s = create_host_folder(folder());
    ASSERT_EQ(s.has_value(), c.trusted) << (s ? "" : s.error().display());
    if (c.trusted) {
      EXPECT_EQ(mode_of(folder()), c.mode_after);
    } else {
      // rfind with position 0 matches at the start only, so a result of 0 means the message begins
      // with this text.
      EXPECT_EQ(s.error().message().rfind("no se confía en la carpeta " + folder().string() + ": ", 0), 0u)
          << s.error().message();
      EXPECT_NE(s.error().message().find(c.refusal), std::string::npos) << s.error().message();
    }
  }
}

// Nothing of the host is read from or written into a refused folder.
TEST_F(DataFolder, RefusedFolderHoldsNothingTheHostUses) {
  for (const FolderCase& c : kFolderCases) {
    if (c.trusted || (needs_root(c) && ::geteuid() != 0)) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(dir / "elsewhere");
    c.prepare(folder(), dir.path());
    // Where a write through the folder path would end up: behind the link for that row, otherwise
    // the path itself. In the plain-file row it is no directory, so nothing is put there or looked
    // for.
    const fs::path target = fs::is_symlink(folder()) ? dir / "elsewhere" : folder();
    if (fs::is_directory(target)) {
      // Complete enough to parse, so a load that skipped the folder check would succeed and fail
      // the test.
      write_file(target / "host.json", "{\"server_url\":\"ws://intruso\",\"srp_salt\":[],\"srp_verifier\":[]}");
    }

    auto loaded = load_host_config();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().display().find(c.refusal), std::string::npos) << loaded.error().display();

    HostConfig config;
    config.server_url = "ws://127.0.0.1:9000";
    auto saved = save_host_config(config);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().display().find(c.refusal), std::string::npos) << saved.error().display();

    LogSetup s = make_host_logging("worker");
    EXPECT_FALSE(s.file) << "the log went into the refused folder";
    ASSERT_TRUE(s.folder_refused);
    EXPECT_NE(s.folder_refused->display().find(c.refusal), std::string::npos);
    if (fs::is_directory(target)) {
      EXPECT_FALSE(fs::exists(target / "worker.log"));
    }
  }
}

// The agent run by hand: the refusal is the first line on standard output
// (the log cannot go into the folder) and the reason the host ends.
TEST_F(DataFolder, HostModeInARefusedFolderSaysWhy) {
  write_file(folder(), "x");
  ProcessOptions o;
  o.out = Stdio::Capture;
  o.err = Stdio::Capture;
  // A log filter from the caller's environment could hide the WARN line looked for below.
  o.env_remove = {"TARVO_LOG", "TARVO_SERVER"};
  auto r = run_process(TARVO_EXE, {"--agente"}, o);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 1);
  const std::string why = "no se confía en la carpeta " + folder().string() + ": no es una carpeta";
  EXPECT_NE(r->out.find(" WARN tarvo_host: carpeta de datos rechazada; el log va a la salida estándar error=" + why),
            std::string::npos)
      << r->out;
  EXPECT_NE(r->err.find("Error: " + why), std::string::npos) << r->err;
}

// A folder that was open to others until it was repaired may still hold
// what they put there.
TEST_F(DataFolder, PlantedConfigurationIsNotRead) {
  // The folder itself is accepted first, so the refusals below are about host.json alone.
  ASSERT_TRUE(create_host_folder(folder()));
  const fs::path json = folder() / "host.json";

  write_file(dir / "ajeno.json", "{\"server_url\":\"ws://intruso\",\"srp_salt\":[],\"srp_verifier\":[]}");
  fs::create_symlink(dir / "ajeno.json", json);
  auto loaded = load_host_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "no se confía en " + json.string() + ": es un enlace simbólico");
  fs::remove(json);

  // Giving a file away takes root, so other users run the link half only.
  if (::geteuid() == 0) {
    write_file(json, "{\"server_url\":\"ws://intruso\",\"srp_salt\":[],\"srp_verifier\":[]}");
    ASSERT_EQ(::chown(json.c_str(), kNobody, kNobody), 0);
    loaded = load_host_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), "no se confía en " + json.string() + ": pertenece a otro usuario (uid 65534)");
    EXPECT_EQ(read_file(json).find("intruso") != std::string::npos, true) << "the file is left as it was";
  }
}
