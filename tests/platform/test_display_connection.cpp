// A server that goes away while a connection to it is being set up.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/x11/display_connection.h"
#include "tests/support/xvfb.h"

namespace tarvo {
namespace {

std::string socket_path(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

bool read_all(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

uint16_t u16(const uint8_t* p, bool little) { return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; }

// Relays the connection set-up of each client to a real server, then hangs
// up: to the client, the server went away right after accepting it.
class HangUpAfterSetup {
 public:
  HangUpAfterSetup(int real_display) : real_(socket_path(real_display)) {
    ::mkdir("/tmp/.X11-unix", 01777);
    for (number_ = 700; number_ < 900; ++number_) {
      if (::access(socket_path(number_).c_str(), F_OK) != 0) break;
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path(number_).c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 8) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~HangUpAfterSetup() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    ::unlink(socket_path(number_).c_str());
  }

  bool ok() const { return bound_; }
  std::string display() const { return ":" + std::to_string(number_); }
  int relayed() const { return relayed_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (relay_setup(client)) relayed_.fetch_add(1);
      ::close(client);
    }
  }

  bool relay_setup(int client) {
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, real_.c_str(), sizeof addr.sun_path - 1);
    bool done = ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Request: 12 bytes, then the authorisation name and data, each padded.
    uint8_t head[12];
    done = done && read_all(client, head, sizeof head);
    const bool little = head[0] == 'l';
    std::string rest(done ? pad4(u16(head + 6, little)) + pad4(u16(head + 8, little)) : 0, '\0');
    done = done && read_all(client, rest.data(), rest.size()) && write_all(server, head, sizeof head) &&
           write_all(server, rest.data(), rest.size());
    // Reply: 8 bytes, then as many 4-byte units as they say.
    uint8_t reply[8];
    done = done && read_all(server, reply, sizeof reply);
    std::string body(done ? size_t{u16(reply + 6, little)} * 4 : 0, '\0');
    done = done && read_all(server, body.data(), body.size()) && write_all(client, reply, sizeof reply) &&
           write_all(client, body.data(), body.size());
    ::close(server);
    return done;
  }

  std::string real_;
  int number_ = 0;
  int listen_fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> relayed_{0};
  std::thread thread_;
};

// Xlib meets the lost server inside XOpenDisplay, before the connection
// exists for its caller; its default reaction ends the whole process.
TEST(DisplayConnection, AServerLostDuringTheSetUpFailsTheOpenNotTheProcess) {
  test::XvfbOptions o;
  o.set_display_env = false;
  auto x = test::XvfbServer::start(o);
  ASSERT_TRUE(x) << x.error().display();
  HangUpAfterSetup proxy((*x)->number());
  ASSERT_TRUE(proxy.ok());

  for (int i = 0; i < 3; ++i) {
    Display* d = open_x_display(proxy.display().c_str());
    EXPECT_TRUE(d == nullptr || x_display_lost(d));
    close_x_display(d);
  }
  EXPECT_GE(proxy.relayed(), 3) << "the set-up never reached the client";

  // Nothing of the abandoned opens stays in the way of a good one.
  Display* good = open_x_display((*x)->display().c_str());
  ASSERT_NE(good, nullptr);
  EXPECT_FALSE(x_display_lost(good));
  close_x_display(good);
}

}  // namespace
}  // namespace tarvo
