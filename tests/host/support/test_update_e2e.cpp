// A whole self-update between processes: the agent is told of a signed newer
// program, downloads it over HTTPS, starts it from a private staging folder
// and ends; the new program replaces the original and registers in its turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "host/support/update_staging.h"
#include "tests/support/cap_token_signer.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/https_test_server.h"
#include "tests/support/scratch.h"
#include "tests/support/ws_test_server.h"

using namespace tarvo;
using namespace std::chrono_literals;
using tarvo::test::CapTokenSigner;
using tarvo::test::ChildProcess;
using tarvo::test::eventually;
using tarvo::test::HttpsTestServer;
using tarvo::test::read_file;
using tarvo::test::ScopedEnv;
using tarvo::test::ScratchDir;
using tarvo::test::TestPki;
using tarvo::test::WsTestServer;

namespace {

// Ends, at the end of the test, the processes that noted their IDs in `file`
// (the updated program is no child of the test).
struct KillNoted {
  std::filesystem::path file;
  ~KillNoted() {
    std::istringstream in(read_file(file));
    for (int pid = 0; in >> pid;) {
      if (pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
    }
  }
};

}  // namespace

TEST(UpdateEndToEnd, TheNewProgramRunsAndTheOriginalIsReplaced) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "temp");
  std::filesystem::create_directories(dir / "app");
  const auto original = dir / "app" / "Merovia-Soporte.exe";
  std::filesystem::copy_file(TARVO_AGENT_PROBE, original);
  ::chmod(original.c_str(), 0751);
  // The new program: the same code with other bytes, so its hash differs.
  const std::string program = read_file(TARVO_AGENT_PROBE) + std::string("\n-- 1.0.8 --\n");

  TestPki pki(dir / "pki");
  HttpsTestServer files(pki.issue("s", {"localhost"}, {"127.0.0.1"}));
  files.respond("/Merovia-Soporte-1.0.8.exe", HttpsTestServer::sized(program));
  CapTokenSigner update_key;
  const UpdateClaims claims{"soporte", "1.0.8", files.url("/Merovia-Soporte-1.0.8.exe"), sha256_hex(program),
                            program.size(), unix_now_secs() - 10};
  const std::string token = update_key.token(kUpdateTokenTag, encode_update_claims(claims));

  WsTestServer server;
  ScopedEnv env;
  env.set("TEMP", (dir / "temp").string())
      .set("TARVO_SERVER", server.url())
      .set("TARVO_UPDATE_PUBKEY", update_key.public_key())
      .set("TARVO_PROBE_CA", pki.ca_file().string())
      .set("TARVO_PROBE_PIDS", (dir / "pids").string())
      .set("APPDATA", (dir / "appdata").string())
      .unset("TARVO_LOG");
  KillNoted cleanup{dir / "pids"};

  ChildProcess old_program;
  ASSERT_TRUE(old_program.start(original.string(), {"--soporte"}, (dir / "stderr-viejo").string()));
  auto first = server.accept(20s);
  ASSERT_NE(first, nullptr);
  first->send_msg(ServerMsg::Updates{{token}});
  // It stages the update, starts it and ends, without registering.
  EXPECT_EQ(old_program.wait(20s), 0) << read_file(dir / "temp" / "tarvo-soporte.log");
  EXPECT_TRUE(first->wait_closed());
  for (const auto& text : first->texts()) EXPECT_EQ(text.find("\"register\""), std::string::npos) << text;

  // The new program connects, finds itself announced and registers.
  auto second = server.accept(20s);
  ASSERT_NE(second, nullptr);
  second->send_msg(ServerMsg::Updates{{token}});
  ASSERT_TRUE(second->wait_for_type("register", 20s)) << read_file(dir / "temp" / "tarvo-soporte.log");
  EXPECT_EQ(read_file(original), program);
  struct stat st {};
  ASSERT_EQ(::stat(original.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);  // the original keeps its permissions
  EXPECT_EQ(files.requests().size(), 1u);  // the new program fetched nothing

  // The new program ran from a private folder of its own in the temporary folder.
  std::vector<std::filesystem::path> staged;
  for (const auto& e : std::filesystem::directory_iterator(dir / "temp")) {
    if (e.path().filename().string().starts_with(kStagingFolderPrefix)) staged.push_back(e.path());
  }
  ASSERT_EQ(staged.size(), 1u);
  ASSERT_EQ(::lstat(staged[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One support log for both: the new program continued it.
  const std::string log = read_file(dir / "temp" / "tarvo-soporte.log");
  for (const std::string& line : {"actualizacion: 1.0.8 desde " + claims.url,
                                 "actualizado " + original.string() + " -> v1.0.7",
                                 std::string("el binario publicado es este mismo: nada que actualizar version=1.0.8")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}
