/*
 * Checks how the program chooses its mode from its arguments at three levels: the plain choice
 * made by mode_for_args, the dispatch of that choice by run_mode, and the real executable started
 * as a child process. The executable's tests go through run_tarvo, which points the program's
 * folders into a ScratchDir, so each test can read the logs, the output and the exit code of its
 * own runs. Where a test runs the program twice in the same folder, the order matters, because the
 * support log of the first run is still there for the second.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "host/app/modes.h"
#include "host/config/logging.h"
#include "host/support/update_origin.h"
#include "platform/process.h"
#include "tests/support/scratch.h"

using namespace tarvo;
using tarvo::test::read_file;
using tarvo::test::ScopedEnv;
using tarvo::test::files_under;
using tarvo::test::ScratchDir;
using tarvo::test::split_lines;
using tarvo::test::write_file;

namespace {

struct TarvoRun {
  // Stays at -1 when the process could not be run at all, so a failed start cannot pass for an
  // exit code of 0 or 1.
  int exit_code = -1;
  std::string out, err;
};

// Runs the real executable with its own PROGRAMDATA, TEMP and SystemRoot in
// `dir` (pd/, temp/, win/), nothing inherited that would change its course.
// Without a display and with the software renderer the support mode cannot
// open its window and ends with its error at once.
TarvoRun run_tarvo(const ScratchDir& dir, const std::vector<std::string>& args,
                   const std::string& exe = TARVO_EXE) {
  // TEMP has to exist before the program starts. pd/ is not made here: the program creates its own
  // folder there, which HostFolderIsCreatedAndRestrictedByTheExecutable checks.
  std::filesystem::create_directories(dir / "temp");
  ProcessOptions o;
  o.out = Stdio::Capture;
  o.err = Stdio::Capture;
  o.env_remove = {"TARVO_LOG", "TARVO_FOLLOW_DESKTOP", "USERNAME", "USERDOMAIN", "TMPDIR", "DISPLAY"};
  o.env_set = {{"TARVO_RENDERER", "soft"},
               {"PROGRAMDATA", (dir / "pd").string()},
               {"TEMP", (dir / "temp").string()},
               {"SystemRoot", (dir / "win").string()},
               {"TARVO_SERVICE_MANAGER", "simulado"}};
  auto r = run_process(exe, args, o);
  // EXPECT does not leave the function, so the return after it is needed before r is dereferenced.
  // The caller then gets the default TarvoRun.
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (!r) return {};
  return {r->exit_code, r->out, r->err};
}

}  // namespace

// The rows pin these rules: no argument, an empty one or one without a leading "--" gives Support,
// as does the exact "--soporte". Known flags match by case and to the last character, so
// "--Worker" and "--soporte " with its trailing blank both fall to Agent like any other unknown
// "--" argument. "--updated-from" means Support only when a path follows it.
TEST(Modes, ChoiceFromTheArguments) {
  using K = ModeKind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    bool support;
    // The path that follows "--updated-from". It stays unset when the flag comes without one.
    std::optional<std::string> origin;
    // Base name of the log in pd/tarvo, so "worker" stands for worker.log. It is empty for support
    // mode, which writes temp/tarvo-soporte.log instead.
    std::string log_name;
    // True only for "--service" and "--worker" in this table.
    bool follow_desktop;
  };
  // In the row with "--worker" after the path, the later flag has no effect: the mode is still
  // Support and the path is still taken.
  const Case cases[] = {
      {{}, K::Support, true, {}, "", false},
      {{"--soporte"}, K::Support, true, {}, "", false},
      {{"-"}, K::Support, true, {}, "", false},
      {{"-x"}, K::Support, true, {}, "", false},
      {{"x"}, K::Support, true, {}, "", false},
      {{"install"}, K::Support, true, {}, "", false},
      {{""}, K::Support, true, {}, "", false},
      {{"--updated-from", "D:\\equipo\\programa.exe"}, K::Support, true, "D:\\equipo\\programa.exe", "", false},
      {{"--updated-from", "/opt/a b.exe", "--worker"}, K::Support, true, "/opt/a b.exe", "", false},
      {{"--updated-from"}, K::Agent, false, {}, "agent", false},
      {{"--service"}, K::Service, false, {}, "service", true},
      {{"--worker"}, K::Worker, false, {}, "worker", true},
      {{"--worker", "extra"}, K::Worker, false, {}, "worker", true},
      {{"--install"}, K::Install, false, {}, "agent", false},
      {{"--uninstall"}, K::Uninstall, false, {}, "agent", false},
      {{"--new-password"}, K::NewPassword, false, {}, "agent", false},
      {{"--h264-selftest"}, K::H264Selftest, false, {}, "agent", false},
      {{"--capture-selftest"}, K::CaptureSelftest, false, {}, "agent", false},
      {{"--"}, K::Agent, false, {}, "agent", false},
      {{"--Worker"}, K::Agent, false, {}, "agent", false},
      {{"--SERVICE"}, K::Agent, false, {}, "agent", false},
      {{"--soporte "}, K::Agent, false, {}, "agent", false},
      {{"--agente"}, K::Agent, false, {}, "agent", false},
  };
  for (const Case& c : cases) {
    // The label is the first argument alone, so the three "--updated-from" rows share one and only
    // the expected values tell them apart.
    const std::string shown = c.args.empty() ? "<none>" : c.args[0];
    const ModeChoice m = mode_for_args(c.args);
    EXPECT_EQ(m.kind, c.kind) << shown;
    EXPECT_EQ(m.support, c.support) << shown;
    EXPECT_EQ(m.update_origin, c.origin) << shown;
    EXPECT_EQ(m.log_name, c.log_name) << shown;
    EXPECT_EQ(m.follow_desktop, c.follow_desktop) << shown;
  }
}

TEST(Modes, DispatchReachesTheModeFunction) {
  // Static, so that the lambdas below can write to it with an empty capture list.
  static std::string called;
  ModeFunctions f{};
  f.support_main = [] { called = "support"; return ok(); };
  f.service = [] { called = "service"; return ok(); };
  // The one function that fails. It shows that run_mode hands back the status of the function it
  // called, since the loop below expects success from all the others.
  f.host_loop = [] { called = "host_loop"; return Status(fail("sin servidor")); };
  f.install = [] { called = "install"; return ok(); };
  f.uninstall = [] { called = "uninstall"; return ok(); };
  f.new_password = [] { called = "new_password"; return ok(); };
  f.h264_selftest = [] { called = "h264"; return ok(); };
  f.capture_selftest = [] { called = "capture"; return ok(); };
  // Both "--worker" and the unknown "--x" lead to host_loop: the Worker and Agent modes share that
  // function.
  const std::pair<std::string, std::string> cases[] = {
      {"", "support"},         {"--service", "service"},         {"--worker", "host_loop"},
      {"--x", "host_loop"},    {"--install", "install"},         {"--uninstall", "uninstall"},
      {"--new-password", "new_password"}, {"--h264-selftest", "h264"}, {"--capture-selftest", "capture"},
  };
  for (const auto& [arg, expected] : cases) {
    // Without this a dispatch that called nothing could pass: "--x" comes right after "--worker"
    // and expects the same name.
    called.clear();
    std::vector<std::string> args;
    // The empty string in the table stands for no arguments at all, not for one empty argument.
    if (!arg.empty()) args.push_back(arg);
    Status s = run_mode(mode_for_args(args), f);
    EXPECT_EQ(called, expected) << arg;
    EXPECT_EQ(s.has_value(), expected != "host_loop") << arg;
  }
}

// The executable itself: which log it opens, its exit code and its standard
// error for each first argument.
TEST(Modes, TheExecutableInEachMode) {
  struct Case {
    std::vector<std::string> args;
    std::string log;  // the only file that appears, relative to the scratch folder
  };
  const Case cases[] = {
      {{}, "temp/tarvo-soporte.log"},
      {{"--soporte"}, "temp/tarvo-soporte.log"},
      {{"-x"}, "temp/tarvo-soporte.log"},
      {{"install"}, "temp/tarvo-soporte.log"},
      {{"--service"}, "pd/tarvo/service.log"},
      {{"--worker", "extra"}, "pd/tarvo/worker.log"},
      {{"--uninstall"}, "pd/tarvo/agent.log"},
      {{"--"}, "pd/tarvo/agent.log"},
      {{"--Worker"}, "pd/tarvo/agent.log"},
      {{"--updated-from"}, "pd/tarvo/agent.log"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.args.empty() ? "<none>" : c.args[0];
    // A new folder for each case, since a log left by the case before would break the check that
    // only one of them exists.
    ScratchDir dir;
    TarvoRun r = run_tarvo(dir, c.args);
    // None of these modes can complete in this test set-up.
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << shown << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // Exactly one of the logs appears.
    for (const char* log : {"temp/tarvo-soporte.log", "pd/tarvo/service.log", "pd/tarvo/worker.log",
                            "pd/tarvo/agent.log"}) {
      // c.log is a std::string, so this compares the text of the names and not pointers.
      EXPECT_EQ(std::filesystem::exists(dir / log), c.log == log) << shown << ": " << log;
    }
    // The reason is in the log too, for the processes whose standard error
    // nobody reads.
    const std::string message = r.err.substr(7, r.err.find('\n') - 7);
    // `message` is the first line of standard error without the 7 characters of "Error: ", so the
    // log must carry the same reason after "error=".
    EXPECT_NE(read_file(dir / c.log).find("ERROR tarvo_host: el programa termina con error error=" + message),
              std::string::npos)
        << shown;
  }
}

// The H.264 self-test completes here (this machine's encoder): it logs to
// the agent log and prints its report instead of an error.
TEST(Modes, TheH264SelftestRunsAsAnAgentMode) {
  ScratchDir dir;
  TarvoRun r = run_tarvo(dir, {"--h264-selftest"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("tarvo-host 1.0.7 — autotest H.264 por hardware\n")) << r.out;
  for (const char* log : {"temp/tarvo-soporte.log", "pd/tarvo/service.log", "pd/tarvo/worker.log",
                          "pd/tarvo/agent.log"}) {
    // Both sides would be character pointers here; the std::string makes it a comparison of text.
    EXPECT_EQ(std::filesystem::exists(dir / log), std::string(log) == "pd/tarvo/agent.log") << log;
  }
}

// A shell script takes the place of icacls.exe under the SystemRoot that run_tarvo sets. The test
// then looks at the arguments it was given and at the mode of the folder the program made.
TEST(Modes, HostFolderIsCreatedAndRestrictedByTheExecutable) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "win" / "System32");
  const auto tool = dir / "win" / "System32" / "icacls.exe";
  // The script finds its folder through $0, so calls.txt lands beside it whatever the working
  // directory is. printf repeats its format for each argument, giving one line per argument, and
  // ">" starts the file afresh, so it shows the last call alone.
  write_file(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/calls.txt\"\n");
  ::chmod(tool.c_str(), 0755);
  run_tarvo(dir, {"--worker"});
  // The arguments drop inherited entries and grant full control, passed on to files and
  // subfolders, to SYSTEM and to Administrators. Both are named by SID because their account names
  // change with the system's language.
  EXPECT_EQ(split_lines(read_file(dir / "win" / "System32" / "calls.txt")),
            (std::vector<std::string>{(dir / "pd" / "tarvo").string(), "/inheritance:r", "/grant:r",
                                      "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pd" / "tarvo").c_str(), &st), 0);
  // The mask keeps the nine permission bits: only the owner may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Modes, UnopenableLogGoesToStandardOutput) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "pd" / "tarvo" / "agent.log");  // a folder in the way
  TarvoRun r = run_tarvo(dir, {"--uninstall"});
  EXPECT_EQ(r.exit_code, 1);
  // The line that would have gone to agent.log appears on standard output, while the short error
  // still goes to standard error.
  EXPECT_NE(r.out.find("ERROR tarvo_host: el programa termina con error error="), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("Error: "));
}

TEST(Modes, SupportLogStartsEmptyEachRun) {
  ScratchDir dir;
  run_tarvo(dir, {});
  {
    // append_support_log runs in this process and not in the child, so TEMP must name the child's
    // folder here for both to reach the same file.
    ScopedEnv env;
    env.set("TEMP", (dir / "temp").string());
    append_support_log("actualizado /viejo -> v1.0.7");
  }
  // An ASSERT, because if the line were not in the log now, its absence after the second run would
  // prove nothing.
  ASSERT_NE(read_file(dir / "temp" / "tarvo-soporte.log").find("actualizado /viejo"), std::string::npos);
  run_tarvo(dir, {"--soporte"});
  const std::string text = read_file(dir / "temp" / "tarvo-soporte.log");
  EXPECT_EQ(text.find("actualizado /viejo"), std::string::npos) << text;
  ASSERT_FALSE(split_lines(text).empty());
  EXPECT_EQ(split_lines(text)[0], "== tarvo soporte: arranque ==") << text;
}

TEST(Modes, UpdatedFromCopiesTheExecutableOverTheOrigin) {
  // The two runs get the same arguments and differ in where the executable lies: started from
  // TARVO_EXE it leaves the origin alone, started from a private folder in TEMP it replaces it.
  ScratchDir dir;
  const auto origin = dir / "programa viejo.exe";
  write_file(origin, "versión anterior");
  ::chmod(origin.c_str(), 0751);
  // Started by hand, not as a staged update: the origin is left alone.
  TarvoRun by_hand = run_tarvo(dir, {"--updated-from", origin.string(), "--soporte"});
  EXPECT_EQ(by_hand.exit_code, 1);  // the support window cannot open here
  EXPECT_EQ(read_file(origin), "versión anterior");
  EXPECT_NE(read_file(dir / "temp" / "tarvo-soporte.log").find("origen de actualización rechazado"),
            std::string::npos);
  // Removed so that the line positions checked below belong to the staged run alone.
  std::filesystem::remove(dir / "temp" / "tarvo-soporte.log");

  // The program as the update staging leaves it: a private folder directly
  // in the temporary folder.
  const auto staged_dir = dir / "temp" / "tarvo-actualizacion-prueba";
  std::filesystem::create_directories(staged_dir);
  // The mode that create_directories gives depends on the umask, so the owner-only mode is set
  // outright.
  std::filesystem::permissions(staged_dir, std::filesystem::perms::owner_all);
  const auto staged = staged_dir / "Merovia-Soporte-1.0.8-0123abcd.exe";
  // The staged file is a plain copy of TARVO_EXE, whatever version its name carries. That is why
  // the log below says v1.0.7 and the origin must end up equal to TARVO_EXE.
  std::filesystem::copy_file(TARVO_EXE, staged);
  TarvoRun r = run_tarvo(dir, {"--updated-from", origin.string(), "--soporte"}, staged.string());
  EXPECT_EQ(r.exit_code, 1);  // the support window cannot open here
  EXPECT_EQ(read_file(origin), read_file(TARVO_EXE));
  struct stat st {};
  ASSERT_EQ(::stat(origin.c_str(), &st), 0);
  // 0751 is the mode the old file had, so the replaced file keeps the origin's permissions. The
  // wider mask also requires the set-user, set-group and sticky bits to be clear.
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  const auto lines = split_lines(read_file(dir / "temp" / "tarvo-soporte.log"));
  ASSERT_GE(lines.size(), 2u);
  // After an applied update this line comes first, where a plain start has "== tarvo soporte:
  // arranque ==".
  EXPECT_EQ(lines[0], "actualizado " + origin.string() + " -> v1.0.7");
  EXPECT_TRUE(lines[1].ends_with(" INFO tarvo_host::soporte: actualización aplicada destino=" + origin.string()))
      << lines[1];
  // Nothing but the origin, the staged program and the log is left behind.
  EXPECT_EQ(files_under(dir.path()),
            (std::vector<std::string>{"programa viejo.exe",
                                      "temp/tarvo-actualizacion-prueba/Merovia-Soporte-1.0.8-0123abcd.exe",
                                      "temp/tarvo-soporte.log"}));
}
