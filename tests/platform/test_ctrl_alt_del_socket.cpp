// The Ctrl+Alt+Del request event on this machine: a datagram socket in a
// folder only its owner may enter.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/ctrl_alt_del_socket.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // upper bound for things that happen on other threads or processes

using TempDir = test::ScratchDir;

// ================================================================ the local event

TEST(LocalSasEvent, SignalsCollapseAndWaitsTimeOut) {
  TempDir tmp;
  LocalSasPlatform p(tmp.path() / "run" / "sas-request");
  auto none = p.open_event();
  EXPECT_FALSE(none.has_value());  // no creator yet

  auto ev = p.create_event();
  ASSERT_TRUE(ev.has_value()) << ev.error().display();
  struct stat st{};
  ASSERT_EQ(::lstat((tmp.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto w0 = (*ev)->wait(0ms);
  ASSERT_TRUE(w0.has_value());
  EXPECT_EQ(*w0, SasWaitResult::TimedOut);  // created not signalled

  for (int i = 0; i < 3; ++i) {
    auto s = p.open_event();
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_TRUE((*s)->signal().has_value());
  }
  auto w1 = (*ev)->wait(kPatience);
  ASSERT_TRUE(w1.has_value());
  EXPECT_EQ(*w1, SasWaitResult::Signalled);
  auto w2 = (*ev)->wait(0ms);
  ASSERT_TRUE(w2.has_value());
  EXPECT_EQ(*w2, SasWaitResult::TimedOut);  // the three signals were one

  // Many signals never block the requester: a full queue is a set event.
  auto s = p.open_event();
  ASSERT_TRUE(s.has_value());
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE((*s)->signal().has_value()) << i;
  auto w3 = (*ev)->wait(kPatience);
  ASSERT_TRUE(w3.has_value());
  EXPECT_EQ(*w3, SasWaitResult::Signalled);

  ev->reset();  // the creator ends: the name goes with it
  EXPECT_FALSE(fs::exists(p.socket_path()));
  EXPECT_FALSE(p.open_event().has_value());
}

TEST(LocalSasEvent, NameLeftBehindIsTakenOver) {
  TempDir tmp;
  LocalSasPlatform p(tmp.path() / "sas-request");
  {
    // A socket file whose creator has gone, as after a crash.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, p.socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_FALSE(p.open_event().has_value());  // nobody behind it: no service
  auto ev = p.create_event();
  ASSERT_TRUE(ev.has_value()) << ev.error().display();
  auto s = p.open_event();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->signal().has_value());
  EXPECT_EQ(*(*ev)->wait(kPatience), SasWaitResult::Signalled);
}

TEST(LocalSasEvent, UnsafeFoldersAndNamesAreRefused) {
  TempDir tmp;
  // A regular file under the event's name.
  const fs::path planted = tmp.path() / "a" / "sas-request";
  fs::create_directories(planted.parent_path());
  test::write_file(planted, "x");
  fs::permissions(planted, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(tmp.path() / "a", fs::perms::owner_all);
  EXPECT_FALSE(LocalSasPlatform(tmp.path() / "a" / "sas-request").create_event().has_value());
  // A folder that is a symbolic link.
  fs::create_directories(tmp.path() / "real");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
  EXPECT_FALSE(LocalSasPlatform(tmp.path() / "link" / "sas-request").create_event().has_value());
  // A folder of another user.
  if (::geteuid() == 0) {
    fs::create_directories(tmp.path() / "other");
    ASSERT_EQ(::chown((tmp.path() / "other").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(LocalSasPlatform(tmp.path() / "other" / "sas-request").create_event().has_value());
  }
  // A folder others may enter is closed to them first.
  fs::create_directories(tmp.path() / "open");
  fs::permissions(tmp.path() / "open", fs::perms::all);
  auto ev = LocalSasPlatform(tmp.path() / "open" / "sas-request").create_event();
  ASSERT_TRUE(ev.has_value()) << ev.error().display();
  EXPECT_EQ(fs::status(tmp.path() / "open").permissions() & fs::perms::all, fs::perms::owner_all);
  // A path too long for a socket name.
  EXPECT_FALSE(LocalSasPlatform(tmp.path() / std::string(200, 'x') / "sas-request").create_event().has_value());
}

}  // namespace
}  // namespace tarvo
