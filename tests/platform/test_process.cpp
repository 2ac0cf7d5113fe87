/*
 * Exercises child processes by starting real programs, such as /bin/sh, and comparing exit codes,
 * output and error texts. run_process waits and can capture, run_tool yields just the exit code,
 * and start_process hands back a child to poll, wait for or end. Changes to this process's own
 * environment go through ScopedEnv, while ProcessOptions alters the child's alone. The last test
 * plays two roles, parent and child, by running this same executable again.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "platform/process.h"
#include "tests/support/eventually.h"
#include "tests/support/scratch.h"

using namespace tarvo;
using tarvo::test::ScopedEnv;

namespace {

// Runs a script with both streams captured, whatever the caller's options say about them. A failed
// start is recorded without ending the test, and the -1 it returns matches no real exit code.
ProcessOutput sh(const std::string& script, ProcessOptions options = {}) {
  options.out = Stdio::Capture;
  options.err = Stdio::Capture;
  auto r = run_process("/bin/sh", {"-c", script}, options);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : ProcessOutput{-1, "", ""};
}

}  // namespace

TEST(Process, ArgumentsReachTheProgramUntouched) {
  // No shell in between: quotes, blanks, globs and variables stay literal.
  ProcessOptions o;
  o.out = Stdio::Capture;
  // printf repeats its format until the arguments run out, so each one lands on its own bracketed
  // line and the empty one shows as []. The format's \n is turned into a line break by printf, not
  // by the compiler.
  auto r = run_process("/usr/bin/printf", {"[%s]\\n", "a b", "*", "$HOME", "", "C:\\dir\\x.exe", "ñ"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "[a b]\n[*]\n[$HOME]\n[]\n[C:\\dir\\x.exe]\n[ñ]\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Process, ExitCodesAndSignals) {
  // A child ended by a signal reports 128 plus the signal's number: 128 + 9 = 137. $$ is the
  // shell's own process id.
  const std::pair<std::string, int> cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -9 $$", 137}};
  for (const auto& [script, code] : cases) EXPECT_EQ(sh(script).exit_code, code) << script;
}

TEST(Process, CapturesBothStreamsBeyondAPipeBuffer) {
  // Each stream well past 64 KiB, interleaved: reading one while the other
  // fills must not deadlock.
  auto r = sh("i=0; while [ $i -lt 4000 ]; do echo out-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
              "echo err-$i-yyyyyyyyyyyyyyyyyyyyyyyyyyyyy >&2; i=$((i+1)); done");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4000);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4000);
  EXPECT_TRUE(r.out.starts_with("out-0-"));
  EXPECT_TRUE(r.err.starts_with("err-0-"));
}

TEST(Process, EnvironmentChanges) {
  ScopedEnv env;
  env.set("TARVO_TEST_KEEP", "k").set("TARVO_TEST_DROP", "d").set("TARVO_TEST_OVER", "viejo");
  ProcessOptions o;
  o.env_remove = {"TARVO_TEST_DROP"};
  o.env_set = {{"TARVO_TEST_OVER", "nuevo"}, {"TARVO_TEST_NEW", "n"}};
  // ${NAME-unset} gives "unset" only for a variable that is absent, so one left behind with an
  // empty value would fail here.
  auto r = sh("echo \"$TARVO_TEST_KEEP|${TARVO_TEST_DROP-unset}|$TARVO_TEST_OVER|$TARVO_TEST_NEW\"", o);
  EXPECT_EQ(r.out, "k|unset|nuevo|n\n");
}

TEST(Process, ProgramsAreNamedByAbsolutePathOnly) {
  // A PATH search would find sh, so the error shows that no such search takes place.
  auto rel = run_tool("sh", {"-c", "exit 0"});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "la ruta del programa no es absoluta: sh");
  auto missing = run_tool("/no/existe/icacls.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no se pudo ejecutar /no/existe/icacls.exe");
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_TRUE(missing.error().causes()[0].starts_with("posix_spawn: No such file or directory")) << missing.error().display();
}

TEST(Process, RunToolDiscardsOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The capture redirects this process's own descriptors, which a child would inherit: anything
  // not discarded would turn up in the two strings below.
  auto r = run_tool("/bin/sh", {"-c", "echo afuera; echo error >&2; exit 4"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
}

TEST(Process, SystemToolPath) {
  ScopedEnv env;
  env.set("SystemRoot", "/srv/win");
  EXPECT_EQ(system_tool_path("reg.exe"), "/srv/win/System32/reg.exe");
  env.unset("SystemRoot");
  // Joined with the path operator because a backslash is an ordinary character here: the expected
  // text is C:\Windows/System32/reg.exe.
  EXPECT_EQ(system_tool_path("reg.exe"), std::filesystem::path("C:\\Windows") / "System32" / "reg.exe");
  env.set("SystemRoot", "\xFF");  // not UTF-8: as if unset
  EXPECT_EQ(system_tool_path("reg.exe"), std::filesystem::path("C:\\Windows") / "System32" / "reg.exe");
}

TEST(Process, ChildWithoutWaiting) {
  auto sleeper = start_process("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper);
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running);
  // The outer result says that the query worked, the inner one is empty while the child still
  // runs.
  EXPECT_FALSE(*running);
  EXPECT_TRUE(sleeper->terminate());
  EXPECT_FALSE(sleeper->valid());
  EXPECT_TRUE(sleeper->terminate());  // nothing left to end

  auto quick = start_process("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(quick);
  auto code = quick->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_FALSE(quick->wait());  // reaped already

  EXPECT_FALSE(start_process("relativo", {}));
}

TEST(Process, DroppedChildIsReapedInTheBackground) {
  pid_t pid;
  {
    // The sleep outlasts the handle, so the child is still running when its owner goes and must be
    // reaped later.
    auto child = start_process("/bin/sh", {"-c", "sleep 0.2"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // An unreaped child would stay in /proc as a zombie.
  const std::filesystem::path entry = "/proc/" + std::to_string(pid);
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(entry); }, std::chrono::seconds(10)));
}

TEST(SelfProcess, TheLinkOpensTheRunningFile) {
  auto exe = self_exe_path();
  ASSERT_TRUE(exe) << exe.error().display();
  EXPECT_TRUE(exe->is_absolute()) << *exe;
  // Compares the files themselves, since the link and the resolved path are spelled differently.
  EXPECT_TRUE(std::filesystem::equivalent(self_exe_link(), *exe));
}

// Run again as a child, this test writes the command line it was given into
// the file the variable names, one "[argument]" a line, and does nothing else.
TEST(SelfProcess, CommandLineKeepsEveryArgument) {
  constexpr const char* kReportTo = "TARVO_TEST_COMMAND_LINE_TO";
  // The variable decides the role. The child must return before the code below, or it would start
  // a child of its own, and so on without end.
  if (auto to = env_var(kReportTo)) {
    std::string lines;
    for (const auto& a : self_command_line()) lines += "[" + a + "]\n";
    test::write_file(*to, lines);
    return;
  }
  auto exe = self_exe_path();
  ASSERT_TRUE(exe) << exe.error().display();
  test::ScratchDir dir;
  const auto report = dir / "argumentos";
  ProcessOptions o;
  o.out = Stdio::Discard;
  o.env_set = {{kReportTo, report.string()}};
  // Keeps the child to this one test. It is also an argument like the others, so the report must
  // contain it.
  const std::string filter = "--gtest_filter=SelfProcess.CommandLineKeepsEveryArgument";
  auto r = run_process(*exe, {filter, "a b", "", "ñ", "*"}, o);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 0);
  // GoogleTest removes the flags it recognises from the argv it is given, so finding the filter
  // here shows that the list is the command line as the process received it.
  EXPECT_EQ(test::read_file(report), "[" + exe->string() + "]\n[" + filter + "]\n[a b]\n[]\n[ñ]\n[*]\n");
}
