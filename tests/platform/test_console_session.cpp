// This machine's console-session source: which session and display the
// file names, the service's own display without it, and files that are not
// to be trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/console_session_file.h"
#include "platform/linux/worker_launch.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(ConsoleSessionFile, WhatTheFileSays) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<std::string> own_display;
    uint32_t session;
    std::optional<std::string> display;
  };
  // Without a file the source reports session 1 and the service's own display. A file that exists
  // but does not parse gives no session at all, never that fallback: "7 " with the display left
  // out does not even keep its 7.
  const Case cases[] = {
      {"no file", std::nullopt, ":3", 1, ":3"},
      {"no file, no display", std::nullopt, std::nullopt, kNoConsoleSession, std::nullopt},
      {"a session", "7 :12\n", ":3", 7, ":12"},
      {"none attached", "none\n", ":3", kNoConsoleSession, std::nullopt},
      {"not a number", "x :12\n", ":3", kNoConsoleSession, std::nullopt},
      {"no display", "7 \n", ":3", kNoConsoleSession, std::nullopt},
      {"the no-session value", "4294967295 :1\n", ":3", kNoConsoleSession, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so that a file from the case before cannot stand in for "no
    // file".
    test::ScratchDir dir;
    if (c.text) test::write_file(dir / "console-session", *c.text);
    ConsoleSessionFile source(dir / "console-session", c.own_display);
    EXPECT_EQ(source.active_console_session(), c.session) << c.name;
    EXPECT_EQ(source.display_of(c.session), c.display) << c.name;
    // One past the reported session, 8 where the file says 7, is not the console's and has no
    // display.
    EXPECT_EQ(source.display_of(c.session + 1), std::nullopt) << c.name;
  }
}

TEST(ConsoleSessionFile, ALinkIsNotTrusted) {
  test::ScratchDir dir;
  // The target holds a well-formed session 5, so only the link itself can be the reason for the
  // refusal. The result is no session, not the fallback to session 1 on ":3".
  test::write_file(dir / "elsewhere", console_session_file_text(5, ":9"));
  fs::create_symlink(dir / "elsewhere", dir / "console-session");
  ConsoleSessionFile source(dir / "console-session", ":3");
  EXPECT_EQ(source.active_console_session(), kNoConsoleSession);
}

TEST(LocalTokens, TheServicesOwnAndAProcessesOwner) {
  LocalTokenProvider tokens;
  auto own = tokens.service_token();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->uid, ::geteuid());
  auto processes = tokens.session_processes();
  ASSERT_TRUE(processes) << processes.error().display();
  bool found_self = false;
  for (const auto& p : *processes) {
    // Only this process's own entry has values known beforehand.
    if (p.pid != static_cast<uint32_t>(::getpid())) continue;
    found_self = true;
    EXPECT_EQ(p.session, static_cast<uint32_t>(::getsid(0)));
    EXPECT_TRUE(p.name && !p.name->empty());
  }
  // Without this, a list that leaves out this process would skip every check in the loop and pass.
  EXPECT_TRUE(found_self);
  auto mine = tokens.process_token(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->uid, ::geteuid());
  // 2147483647 lies above the highest process id Linux hands out, so no running process can own
  // it.
  auto gone = tokens.process_token(0x7fffffff);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().display().starts_with("OpenProcess(winlogon 2147483647): ")) << gone.error().display();
}

}  // namespace
}  // namespace tarvo
