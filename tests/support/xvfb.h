#pragma once
// A private X server for tests: Xvfb on a free display number, reachable
// only through its local socket (so it works inside a private network
// namespace), with DISPLAY pointing at it while it lives.
//
//   auto x = XvfbServer::start(1280, 800);
//   ASSERT_TRUE(x) << x.error().display();
//   ... code that opens DISPLAY ...
//
// or derive a test fixture from XvfbTest. RandR monitors of any geometry can
// be defined on it (several "monitors" over the one framebuffer, a primary
// that is not first); rotation is beyond Xvfb.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tarvo::test {

struct XvfbOptions {
  uint32_t width = 1280;
  uint32_t height = 800;
  int first_display = 90;  // display numbers are tried from here upwards
  int displays_to_try = 400;
  bool set_display_env = true;  // DISPLAY points at the server while it lives
};

class XvfbServer {
 public:
  // Starts Xvfb and returns once it accepts connections.
  static Result<std::unique_ptr<XvfbServer>> start(uint32_t width, uint32_t height);
  static Result<std::unique_ptr<XvfbServer>> start(const XvfbOptions& options);
  // For a test that lets its server go and then starts another on the same
  // number (start_on): a number apart from those start() takes, so that
  // another test starting meanwhile does not take it while it is free.
  static Result<std::unique_ptr<XvfbServer>> start_apart(uint32_t width, uint32_t height);
  // A server on display `number` only, as one that comes back after the
  // server there went away.
  static Result<std::unique_ptr<XvfbServer>> start_on(int number, uint32_t width, uint32_t height);

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  // Ends the server and puts DISPLAY back as it was.
  ~XvfbServer();

  int number() const { return number_; }
  std::string display() const { return ":" + std::to_string(number_); }
  pid_t pid() const { return pid_; }

  // Defines a RandR monitor `name` covering the given part of the screen;
  // `primary` makes it the primary monitor; `take_output` attaches the
  // screen's one output to it, which removes the monitor the server made for
  // that output.
  Status add_monitor(const std::string& name, int x, int y, int width, int height, bool primary = false,
                     bool take_output = false);
  Status remove_monitor(const std::string& name);
  // Makes the screen's output the primary one (a fresh Xvfb has none).
  Status set_primary_output();

 private:
  XvfbServer() = default;
  int number_ = -1;
  pid_t pid_ = -1;
  std::string log_path_;
  bool set_env_ = false;
  std::optional<std::string> previous_display_;
};

// A test fixture with a fresh Xvfb per test; override `options()` for another
// screen size.
class XvfbTest : public ::testing::Test {
 protected:
  virtual XvfbOptions options() const { return {}; }
  void SetUp() override;
  void TearDown() override;
  XvfbServer& xvfb() { return *server_; }

 private:
  std::unique_ptr<XvfbServer> server_;
};

}  // namespace tarvo::test
