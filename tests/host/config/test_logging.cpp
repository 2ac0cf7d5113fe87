/*
 * Exercises the logging setup of the host and support modes end to end, along with the panic hooks
 * and thread helpers that report through it. A typical test points environment variables at a
 * scratch directory, builds a LogSetup, installs it through the fixture, emits events and reads
 * the resulting file back as lines. The variables have to be set before the setup functions run,
 * since paths and filters are derived from them. The Windows permission tool is replaced by a
 * shell script under a fake SystemRoot, so its arguments can be checked on a POSIX system. Logger
 * and panic hook are shared by the whole process, so the fixture resets both after each test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cctype>
#include <source_location>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "host/config/logging.h"
#include "tests/support/scratch.h"

using namespace tarvo;
using tarvo::test::read_file;
using tarvo::test::ScopedEnv;
using tarvo::test::ScratchDir;
using tarvo::test::split_lines;
using tarvo::test::write_file;

namespace {

// Every test leaves the process-wide logger and panic hook as it found them.
class Logging : public ::testing::Test {
 protected:
  // An inherited TARVO_LOG would replace the fallback filters that many expectations rest on.
  void SetUp() override { env.unset("TARVO_LOG"); }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the test's writer is replaced
    // while the scratch directory still exists.
    log::replace_for_test(log::Filter(), nullptr);
    set_panic_hook(nullptr);
  }
  // Events pass through a setup's filter and writer only after this call. Tests that look just at
  // s.file or at the file on disk can skip it.
  void install(const LogSetup& s) { log::replace_for_test(s.filter, s.writer); }
  ScopedEnv env;
  ScratchDir dir;
};

// Keeps the permission bits plus setuid, setgid and sticky, and drops the file type, so a
// comparison with 0700 is exact. If stat fails, the zeroed struct yields 0, which matches none of
// the expected modes.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A recording stand-in for icacls.exe: each call appends its arguments, one
// per line, and a closing "--".
void plant_icacls(const std::filesystem::path& system_root) {
  std::filesystem::create_directories(system_root / "System32");
  const auto tool = system_root / "System32" / "icacls.exe";
  // The script finds its own directory through $0, so calls.txt lands beside it whatever the
  // working directory is. It also prints noise on both streams and exits with 3: folder creation
  // must succeed even when the tool reports failure.
  write_file(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname \"$0\")/calls.txt\"\n"
                   "echo -- >> \"$(dirname \"$0\")/calls.txt\"\necho ruido; echo ruido >&2\nexit 3\n");
  ::chmod(tool.c_str(), 0755);
}

// "2026-12-14T16:49:34.123456Z" at the start of the line, then `rest`.
bool is_event_line(const std::string& line, const std::string& rest) {
  // A 'd' stands for one decimal digit and other characters stand for themselves, 27 characters in
  // all.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  // Comparing the total length first keeps the indexing below in range and rejects trailing text,
  // so a match covers the whole line.
  if (line.size() != shape.size() + rest.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // Log lines carry UTF-8, whose bytes can be negative as plain char, and isdigit is undefined
    // for such values; hence the cast.
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  return line.compare(shape.size(), std::string::npos, rest) == 0;
}

}  // namespace

TEST_F(Logging, FallbackFiltersOfTheModes) {
  env.unset("TARVO_LOG");
  struct Case {
    std::string_view target;
    log::Level level;
    bool host, support;
  };
  // A directive covers its own target and those below it after "::", so tarvo_host matches
  // tarvo_host::session_host but not tarvo_hostile. The more specific directive wins: support lets
  // webrtc::p2p through at Info while webrtc::pc needs Warn.
  const Case cases[] = {
      {"tarvo_host::session_host", log::Level::Info, true, true},
      {"tarvo_host", log::Level::Warn, true, true},
      {"tarvo_host::soporte", log::Level::Debug, false, false},
      {"tarvo_core::signaling", log::Level::Info, false, true},
      {"tarvo_core::signaling", log::Level::Error, false, true},
      {"tarvo_core", log::Level::Debug, false, false},
      {"webrtc::p2p", log::Level::Info, false, true},
      {"webrtc::p2p::port", log::Level::Info, false, true},
      {"webrtc::p2p", log::Level::Debug, false, false},
      {"webrtc", log::Level::Info, false, false},
      {"webrtc::pc", log::Level::Info, false, false},
      {"webrtc::pc", log::Level::Warn, false, true},
      {"webrtc", log::Level::Error, false, true},
      {"tarvo_hostile", log::Level::Error, false, false},
      {"otro", log::Level::Error, false, false},
  };
  EXPECT_EQ(default_host_log_filter(), "tarvo_host=info");
  // With the variable unset, both filters come purely from the fallback text passed in.
  const log::Filter host = log_filter_from_env(default_host_log_filter());
  const log::Filter support = log_filter_from_env(default_support_log_filter());
  for (const Case& c : cases) {
    EXPECT_EQ(host.enabled(c.level, c.target), c.host) << c.target << " " << log::level_label(c.level);
    EXPECT_EQ(support.enabled(c.level, c.target), c.support) << c.target << " " << log::level_label(c.level);
  }
}

TEST_F(Logging, FilterVariableWhenValidElseFallback) {
  struct Case {
    // The optional keeps an unset variable apart from one set to an empty string; both are tested.
    std::optional<std::string> value;
    bool core_debug;  // tarvo_core::signaling at debug
    bool host_info;   // tarvo_host::service at info
  };
  // A valid value replaces the fallback outright instead of adding to it: "tarvo_core=debug"
  // enables core debug events but silences tarvo_host at Info. A level without a target, as in
  // "debug", applies to both targets checked.
  const Case cases[] = {
      {"tarvo_core=debug", true, false},
      {"debug", true, true},
      {"tarvo_core=loud", false, true},  // invalid level: the fallback
      {"=info", false, true},            // invalid target
      {"", false, true},                 // empty: no directive at all
      {"\xFF", false, true},             // not UTF-8: as if unset
      {std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    ScopedEnv local;
    if (c.value) {
      local.set("TARVO_LOG", *c.value);
    } else {
      local.unset("TARVO_LOG");
    }
    const log::Filter f = log_filter_from_env(default_host_log_filter());
    EXPECT_EQ(f.enabled(log::Level::Debug, "tarvo_core::signaling"), c.core_debug) << c.value.value_or("<unset>");
    EXPECT_EQ(f.enabled(log::Level::Info, "tarvo_host::service"), c.host_info) << c.value.value_or("<unset>");
  }
}

TEST_F(Logging, NewHostFolderIsCreatedAndRestricted) {
  // Inherited permissions are dropped, then Local System and the Administrators group get full
  // control that passes on to files and subfolders. Both are named by SID, which does not depend
  // on the language of the system.
  const std::vector<std::string> base = {"/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r",
                                         "*S-1-5-32-544:(OI)(CI)F"};
  struct Case {
    std::optional<std::string> user, domain;
    std::optional<std::string> extra;  // the grant of the installing user
  };
  // The third grant needs both variables set and a nonempty user name. SYSTEM and the machine
  // account PC$ get none, which leaves just the two fixed grants.
  const Case cases[] = {
      {"ana", "OFICINA", "OFICINA\\ana:(OI)(CI)F"},
      {"José Pérez", "EQUIPO-1", "EQUIPO-1\\José Pérez:(OI)(CI)F"},
      {"SYSTEM", "NT AUTHORITY", std::nullopt},
      {"PC$", "OFICINA", std::nullopt},
      {"", "OFICINA", std::nullopt},
      {"ana", std::nullopt, std::nullopt},
      {std::nullopt, "OFICINA", std::nullopt},
      {"ana", "", "\\ana:(OI)(CI)F"},  // an empty domain still counts as set
  };
  int n = 0;
  for (const Case& c : cases) {
    ScopedEnv local;
    // Each case gets its own fake system root, so calls.txt holds the calls of that case alone.
    const auto root = dir / ("root" + std::to_string(n));
    plant_icacls(root);
    local.set("SystemRoot", root.string());
    c.user ? (void)local.set("USERNAME", *c.user) : (void)local.unset("USERNAME");
    c.domain ? (void)local.set("USERDOMAIN", *c.domain) : (void)local.unset("USERDOMAIN");
    // Three levels are missing here, for example datos0/a/tarvo, so parent folders have to be
    // created too. The increment comes last because root above uses the same n.
    const auto folder = dir / ("datos" + std::to_string(n++)) / "a" / "tarvo";

    ASSERT_TRUE(create_host_folder(folder));

    ASSERT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
    // The folder comes first in the argument list, before any switch.
    std::vector<std::string> expected = {folder.string()};
    expected.insert(expected.end(), base.begin(), base.end());
    if (c.extra) {
      expected.push_back("/grant:r");
      expected.push_back(*c.extra);
    }
    EXPECT_EQ(icacls_arguments(folder), expected);
    expected.push_back("--");  // exactly one call
    // The script appends, so a second run of the tool would leave a second block and break this
    // equality.
    EXPECT_EQ(split_lines(read_file(root / "System32" / "calls.txt")), expected) << c.user.value_or("<unset>");
  }
}

TEST_F(Logging, ExistingHostFolderIsLeftAlone) {
  plant_icacls(dir / "win");
  // The recording tool is in place and reachable, so a missing calls.txt below proves that it was
  // not run, rather than not found.
  env.set("SystemRoot", (dir / "win").string());
  const auto folder = dir / "tarvo";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);

  // Finding the folder already there counts as success, although nothing is changed.
  ASSERT_TRUE(create_host_folder(folder));

  EXPECT_EQ(mode_of(folder), 0755u);
  EXPECT_FALSE(std::filesystem::exists(dir / "win" / "System32" / "calls.txt"));
}

TEST_F(Logging, HostFolderWithoutTheTool) {
  // No tool under SystemRoot, and the Windows default (not a path here): the
  // folder is still created and owner-only.
  for (bool with_root : {true, false}) {
    ScopedEnv local;
    // "vacio" is never created, so the tool's path leads nowhere in this pass.
    with_root ? (void)local.set("SystemRoot", (dir / "vacio").string()) : (void)local.unset("SystemRoot");
    // The two passes use different parents. With a shared one, the second would find the folder of
    // the first and take the path for existing folders.
    const auto folder = dir / (with_root ? "con" : "sin") / "tarvo";
    ASSERT_TRUE(create_host_folder(folder));
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
  }
}

TEST_F(Logging, HostLogIsAppendedAndFiltered) {
  env.set("PROGRAMDATA", (dir / "pd").string()).set("SystemRoot", (dir / "none").string()).unset("TARVO_LOG");
  std::filesystem::create_directories(dir / "pd" / "tarvo");
  // The old line ends with a newline, so the appended event starts on a line of its own.
  write_file(dir / "pd" / "tarvo" / "worker.log", "línea anterior\n");

  LogSetup s = make_host_logging("worker");
  ASSERT_TRUE(s.file);
  EXPECT_EQ(*s.file, dir / "pd" / "tarvo" / "worker.log");
  install(s);
  log::info("tarvo_host::session_host", "sesión aceptada", {{"session", "s1"}});
  log::info("tarvo_core::signaling", "conectado");
  log::warn("webrtc::pc", "aviso");

  const auto lines = split_lines(read_file(*s.file));
  // Of the three events only the first adds a line: the fallback tarvo_host=info has no directive
  // for tarvo_core or webrtc, so even the warning is dropped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "línea anterior");
  // The match is exact, so the two spaces before INFO and the trailing key=value field are part of
  // the checked format.
  EXPECT_TRUE(is_event_line(lines[1], "  INFO tarvo_host::session_host: sesión aceptada session=s1")) << lines[1];
}

TEST_F(Logging, MissingHostFolderIsMadeBeforeTheLogOpens) {
  plant_icacls(dir / "win");
  // Both "nuevo" and "pd" are missing, so opening agent.log can succeed only after the whole chain
  // of folders has been made.
  env.set("PROGRAMDATA", (dir / "nuevo" / "pd").string()).set("SystemRoot", (dir / "win").string());
  LogSetup s = make_host_logging("agent");
  ASSERT_TRUE(s.file);
  EXPECT_EQ(mode_of(dir / "nuevo" / "pd" / "tarvo"), 0700u);
  EXPECT_TRUE(std::filesystem::exists(dir / "nuevo" / "pd" / "tarvo" / "agent.log"));
  // The tool's first argument shows that the permissions were set on the tarvo folder itself and
  // not on one of its new parents.
  EXPECT_EQ(split_lines(read_file(dir / "win" / "System32" / "calls.txt")).front(),
            (dir / "nuevo" / "pd" / "tarvo").string());
}

TEST_F(Logging, UnopenableLogFileFallsBackToStdout) {
  env.set("PROGRAMDATA", (dir / "pd").string()).set("SystemRoot", (dir / "none").string()).unset("TARVO_LOG");
  // A folder where the file should be: it cannot be opened, even by root.
  std::filesystem::create_directories(dir / "pd" / "tarvo" / "agent.log");

  LogSetup s = make_host_logging("agent");
  // An empty file field is how the caller learns of the fallback; the setup still carries a
  // working writer and filter.
  EXPECT_FALSE(s.file);
  install(s);
  ::testing::internal::CaptureStdout();
  log::info("tarvo_host", "a la salida estándar", {{"n", 1}});
  // The host filter applies to standard output as well, so this event must not appear in the
  // captured text.
  log::info("tarvo_core::signaling", "filtrado");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" INFO tarvo_host: a la salida estándar n=1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("filtrado"), std::string::npos);
}

TEST_F(Logging, SupportLogIsEmptiedAtEveryStart) {
  env.set("TEMP", dir.path().string());
  EXPECT_EQ(support_log_path(), dir / "tarvo-soporte.log");
  // Leftover content from an earlier run, there to show that the start empties the file.
  write_file(dir / "tarvo-soporte.log", "actualizado C:\\viejo.exe -> v1.0.7\n");

  LogSetup s = make_support_logging();
  ASSERT_TRUE(s.file);
  // The file is emptied while the setup is being built, before it is installed or any event is
  // written.
  EXPECT_EQ(read_file(dir / "tarvo-soporte.log"), "");
  install(s);
  log::info("tarvo_core::signaling", "conectado");
  log::info("webrtc::p2p", "candidato");
  log::info("webrtc", "ruido");
  log::warn("webrtc", "aviso");
  const auto lines = split_lines(read_file(dir / "tarvo-soporte.log"));
  // Four events go in and three come out: webrtc at Info falls below the support filter, while its
  // warning passes.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("tarvo_core::signaling: conectado"), std::string::npos);
  EXPECT_NE(lines[1].find("webrtc::p2p: candidato"), std::string::npos);
  EXPECT_NE(lines[2].find(" WARN webrtc: aviso"), std::string::npos);
}

TEST_F(Logging, TempFolderChoice) {
  // TEMP wins over TMPDIR, and /tmp is used when neither is set. Unsetting them one by one also
  // shows that the environment is read at each call.
  env.set("TEMP", "/t1").set("TMPDIR", "/t2");
  EXPECT_EQ(temp_dir(), "/t1");
  env.unset("TEMP");
  EXPECT_EQ(temp_dir(), "/t2");
  env.unset("TMPDIR");
  EXPECT_EQ(temp_dir(), "/tmp");
}

TEST_F(Logging, BareLinesAndFacilityLinesFollowEachOther) {
  env.set("TEMP", dir.path().string());
  install(make_support_logging());
  log::info("tarvo_host::soporte", "uno");
  // A bare line is written as given, with no timestamp, level or target, and lands between the
  // events in call order.
  append_support_log("== tarvo soporte: arranque ==");
  log::warn("tarvo_host::soporte", "dos", {{"k", "v"}});
  append_support_log("renderer: software");

  const auto lines = split_lines(read_file(dir / "tarvo-soporte.log"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(" INFO tarvo_host::soporte: uno"));
  EXPECT_EQ(lines[1], "== tarvo soporte: arranque ==");
  EXPECT_TRUE(lines[2].ends_with(" WARN tarvo_host::soporte: dos k=v"));
  EXPECT_EQ(lines[3], "renderer: software");
}

TEST_F(Logging, AppendSupportLogCreatesTheFileAndNeverFails) {
  env.set("TEMP", dir.path().string());
  // No setup has been built or installed here: the function finds and creates the file by itself,
  // and adds the newline.
  append_support_log("primera");
  EXPECT_EQ(read_file(dir / "tarvo-soporte.log"), "primera\n");
  EXPECT_EQ(mode_of(dir / "tarvo-soporte.log"), 0600u);
  // The path is worked out afresh at each call, so the next line goes to the new folder. That
  // folder is missing and is not created.
  env.set("TEMP", (dir / "no-existe").string());
  append_support_log("perdida");  // silently lost
  EXPECT_FALSE(std::filesystem::exists(dir / "no-existe"));
}

TEST_F(Logging, PlantedFilesInTheTempFolderAreRefused) {
  env.set("TEMP", dir.path().string());
  const auto log_path = dir / "tarvo-soporte.log";
  const auto victim = dir / "victima.txt";
  write_file(victim, "intacto\n");

  // A symbolic link: neither writer follows it.
  std::filesystem::create_symlink(victim, log_path);
  // The link leads to a file that could be written, so only a refusal to follow it keeps
  // victima.txt unchanged.
  append_support_log("redirigido");
  EXPECT_FALSE(make_support_logging().file);
  EXPECT_EQ(read_file(victim), "intacto\n");

  // A hard link to another file: refused too, and nothing is emptied.
  std::filesystem::remove(log_path);
  // Removing log_path took away the link and not its target. Now both names share one inode, which
  // looks like a regular file, so a check for symbolic links alone would miss it.
  std::filesystem::create_hard_link(victim, log_path);
  // Building the support setup normally empties the file. The intact text below shows that the
  // refusal comes before any truncation.
  EXPECT_FALSE(make_support_logging().file);
  append_support_log("redirigido");
  EXPECT_EQ(read_file(victim), "intacto\n");

  // A FIFO: refused without blocking.
  std::filesystem::remove(log_path);
  // Opening a FIFO for writing normally waits for a reader. None exists here, so a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(log_path.c_str(), 0666), 0);
  append_support_log("bloqueado");
  EXPECT_FALSE(make_support_logging().file);
  EXPECT_FALSE(open_shared_temp_file(log_path, TempOpen::Append));
}

TEST_F(Logging, ConcurrentLinesStayWhole) {
  env.set("TEMP", dir.path().string()).unset("TARVO_LOG");
  install(make_support_logging());
  // The expected total is 8 * 400 events plus 400 bare lines from the main thread, 3600 in all.
  constexpr int kThreads = 8, kLines = 400;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; payload can be taken by reference because the
    // threads are joined before it goes out of scope.
    threads.push_back(spawn_thread("log" + std::to_string(t), [t, &payload] {
      for (int i = 0; i < kLines; ++i) log::info("tarvo_host", "evento", {{"t", t}, {"i", i}, {"p", payload}});
    }));
  }
  // Bare lines are added while the threads are logging, so the two ways of writing to the file
  // compete with each other.
  for (int i = 0; i < kLines; ++i) append_support_log("bare " + payload);
  for (auto& th : threads) th.join();

  const auto lines = split_lines(read_file(dir / "tarvo-soporte.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + kLines));
  std::vector<int> next(kThreads, 0);  // each thread's lines arrive in its own order
  for (const auto& line : lines) {
    if (line.starts_with("bare ")) {
      EXPECT_EQ(line, "bare " + payload);
      continue;
    }
    const size_t t = line.find(" t=");
    ASSERT_NE(t, std::string::npos) << line;
    // Reads a single digit, which is enough while kThreads is at most 10.
    const int thread = line[t + 3] - '0';
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    // next[thread] holds the i expected from that thread and moves on with each line, so a lost,
    // repeated or reordered line fails here.
    EXPECT_TRUE(is_event_line(line, "  INFO tarvo_host: evento t=" + std::to_string(thread) +
                                        " i=" + std::to_string(next[thread]++) + " p=" + payload))
        << line;
  }
}

TEST_F(Logging, WriterFailuresLoseTheLineAndGoOn) {
  // A write error (a full disk) and a descriptor that cannot be duplicated:
  // each is reported on standard error and the caller carries on.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // /dev/full accepts the open but fails each write with ENOSPC, which imitates a full disk.
  log::Writer on_full = log_file_writer(full);
  // Making a writer from a bad descriptor does not fail; the error is reported when a line is
  // written.
  log::Writer on_bad = log_file_writer(-1);
  ::testing::internal::CaptureStderr();
  on_full("línea\n");
  on_bad("línea\n");
  on_full("otra\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One report for each failed call: the third line is attempted and reported even though the
  // first had already failed.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  EXPECT_NE(err.find("no se pudo escribir el log: write: No space left on device"), std::string::npos) << err;
  EXPECT_NE(err.find("clonar log: Bad file descriptor"), std::string::npos) << err;
}

TEST_F(Logging, PanicInABackgroundThreadGoesToTheSupportLog) {
  env.set("TEMP", dir.path().string());
  install(make_support_logging());
  install_support_panic_hook();

  ::testing::internal::CaptureStderr();
  const auto spawned_at = std::source_location::current();
  // A thrown exception carries no source location, so the report names the place given to
  // spawn_thread. Joining at once makes sure the report is written before the next thread starts.
  spawn_thread("video", [] { throw std::runtime_error("índice fuera de rango"); }, spawned_at).join();
  std::string raised_at;
  spawn_thread("input", [&raised_at] {
    const auto here = std::source_location::current();
    // Recorded inside the thread because panic() reports its own location, not that of the spawn.
    // The string is read only after the join.
    raised_at = panic_location(here);
    panic("estado imposible", here);
  }).join();
  // An int has no message to extract, so the report uses the fallback text.
  spawn_thread("clip", [] { throw 42; }, spawned_at).join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The added newline lets the searches for "\nPANIC" match even if the first report opens the
  // file.
  const std::string text = "\n" + read_file(dir / "tarvo-soporte.log");
  const std::string at = panic_location(spawned_at);
  EXPECT_NE(text.find("\nPANIC: panicked at " + at + ":\níndice fuera de rango\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPANIC: panicked at " + raised_at + ":\nestado imposible\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPANIC: panicked at " + at + ":\npánico sin mensaje\n"), std::string::npos) << text;
  // Besides the bare PANIC block, the hook logs an ordinary error event that carries the thread
  // name and the detail.
  EXPECT_NE(text.find("ERROR tarvo_host::soporte: pánico hilo=video detalle=panicked at "), std::string::npos);
  EXPECT_EQ(panic_fallback_text(), "pánico sin mensaje");
}

TEST_F(Logging, HostModesReportPanicsOnStderrAndInTheLog) {
  // Collects the events in memory, so no log file or LogSetup is needed.
  log::Capture cap;
  install_host_panic_hook();
  ::testing::internal::CaptureStderr();
  const auto spawned_at = std::source_location::current();
  spawn_thread("sas", [] { throw std::logic_error("roto"); }, spawned_at).join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Compares the whole of standard error, so the hook must print this one report and nothing more.
  EXPECT_EQ(err, "thread 'sas' panicked at " + panic_location(spawned_at) + ":\nroto\n");
  EXPECT_TRUE(cap.contains({"ERROR tarvo_host: pánico", "hilo=sas", "roto"}));
}

TEST_F(Logging, ThreadHelperNamesAndStops) {
  // A unique_ptr makes the lambda below move-only, so the helper must accept callables that cannot
  // be copied.
  auto owned = std::make_unique<int>(7);
  std::string name_seen;
  int value_seen = 0;
  spawn_thread("receptor-de-archivos", [p = std::move(owned), &name_seen, &value_seen] {
    name_seen = current_thread_name();
    value_seen = *p;
  }).join();
  // The name has 20 characters, beyond the 15 that Linux keeps for a thread, and must still come
  // back whole.
  EXPECT_EQ(name_seen, "receptor-de-archivos");
  EXPECT_EQ(value_seen, 7);
  EXPECT_EQ(current_thread_name(), "main");

  std::atomic<int> turns{0};
  {
    // The body accepts a stop token and runs until asked to stop. The wait after it makes sure at
    // least one turn has happened before the destructor requests the stop.
    std::jthread t = spawn_jthread("portapapeles", [&turns](std::stop_token stop) {
      while (!stop.stop_requested()) {
        turns++;
        std::this_thread::yield();
      }
    });
    while (turns.load() == 0) std::this_thread::yield();
  }  // asks it to stop and joins
  EXPECT_GT(turns.load(), 0);

  log::Capture cap;
  install_host_panic_hook();
  ::testing::internal::CaptureStderr();
  { std::jthread t = spawn_jthread("video", [] { panic("sin marco"); }); }
  // This body takes no stop token, so both forms of callable are accepted. The jthread was joined
  // at the end of its scope, so the report is complete by now.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("thread 'video' panicked at "), std::string::npos);
  EXPECT_TRUE(cap.contains({"pánico", "hilo=video", "sin marco"}));
}
