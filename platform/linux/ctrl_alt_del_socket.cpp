/*
 * Carries a one-bit request between processes over a Unix datagram socket that behaves like an
 * auto-reset event. The creator binds the socket in a private folder and waits on it; a requester
 * connects to the same path and sends one byte per signal. Waiting drains what is queued, so
 * several signals sent before a wait wake it once. Separately, send_sas() only appends to a
 * process-wide, mutex-guarded record that other threads can wait on.
 */
#include "platform/linux/ctrl_alt_del_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/unique_fd.h"
#include "platform/private_folder.h"

namespace tarvo {

// ---------------------------------------------------------------- record

void SendSasRecord::add(bool as_user) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(as_user);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a mutex
  // still held here.
  cv_.notify_all();
}

std::vector<bool> SendSasRecord::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t SendSasRecord::count() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

bool SendSasRecord::wait_for_count(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate tests the total since the last clear(), not new arrivals: with two calls already
  // recorded, waiting for 2 returns at once. It also absorbs spurious wakeups.
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

void SendSasRecord::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

SendSasRecord& send_sas_record() {
  static SendSasRecord* record = new SendSasRecord();  // lives until the process ends
  return *record;
}

// ---------------------------------------------------------------- local socket

namespace {

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating NUL must fit too. On Linux sun_path holds 108 bytes, so a path of 107 bytes is
  // accepted and one of 108 is refused.
  if (s.empty() || s.size() >= sizeof addr.sun_path) {
    return fail("ruta del evento SAS demasiado larga: " + s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

class LocalEvent final : public SasEvent {
 public:
  LocalEvent(UniqueFd fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  ~LocalEvent() override {
    // Remove the name only while it is still ours: a newer creator may have
    // taken it over.
    struct stat st{};
    // Device and inode, stored at creation, tell our socket from another one bound later under the
    // same name. lstat looks at the name itself instead of following a link.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

  Result<SasWaitResult> wait(std::optional<std::chrono::milliseconds> timeout) override {
    using clock = std::chrono::steady_clock;
    const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
    for (;;) {
      int wait_ms = -1;
      if (timeout) {
        // Recomputed on each pass, so an interrupted poll does not extend the total wait. Rounded
        // up because 0.4 ms left would otherwise become 0 and make poll spin until the deadline. A
        // wait too long for an int is cut to INT32_MAX, and the loop goes on if poll then returns
        // before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
      }
      pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
      int r = ::poll(&p, 1, wait_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error("poll", errno));
      }
      if (r == 0) {
        if (clock::now() >= deadline) return SasWaitResult::TimedOut;
        continue;
      }
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return fail("el evento SAS se cerró");
      }
      // Every datagram waiting now is one signal: the event resets itself.
      // The count is bounded so that a misbehaving socket cannot hold the
      // listener here.
      bool got = false;
      for (int i = 0; i < 4096; ++i) {
        char buf[16];
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
        // A datagram of length zero counts as a signal too; the content is never looked at.
        if (n >= 0) {
          got = true;
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return fail(errno_error("recv", errno));
      }
      // With nothing read, the wakeup was empty and the loop waits again for the time that
      // remains.
      if (got) return SasWaitResult::Signalled;
    }
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  dev_t dev_;
  ino_t ino_;
};

class LocalSignaller final : public SasEventSignaller {
 public:
  explicit LocalSignaller(UniqueFd fd) : fd_(std::move(fd)) {}
  Status signal() override {
    const char one = 1;
    for (;;) {
      ssize_t n = ::send(fd_.get(), &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return ok();
      if (errno == EINTR) continue;
      // A full queue means signals are pending already: the event is set.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ok();
      return fail(errno_error("send", errno));
    }
  }

 private:
  UniqueFd fd_;
};

}  // namespace

LocalSasPlatform::LocalSasPlatform(std::filesystem::path socket_path) : path_(std::move(socket_path)) {}

Result<std::unique_ptr<SasEvent>> LocalSasPlatform::create_event() {
  auto addr = socket_address(path_);
  if (!addr) return fail(addr.error());
  // Nobody else may even enter the folder: one that others can write to
  // would let them replace the socket.
  if (auto s = ensure_private_folder(path_.parent_path(), 077); !s) return fail(s.error());

  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0) {
    // Only a socket is ever removed to make room; a regular file, folder or link with this name is
    // left alone and reported.
    if (!S_ISSOCK(st.st_mode)) return fail("el nombre del evento SAS está ocupado: " + path_.string());
    // Left behind by an earlier creator (the name does not outlive a
    // process on Windows either).
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(errno_error("unlink", errno));
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errno_error("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(errno_error("bind", errno));
  }
  // bind() creates the file with permissions that depend on the umask, so they are set explicitly.
  // The lstat after it refills `st` with the identity of the new socket, which the event's
  // destructor compares against.
  if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &st) != 0) {
    // Saved first because the unlink below may overwrite errno.
    int err = errno;
    ::unlink(path_.c_str());
    return fail(errno_error("chmod", err));
  }
  return std::unique_ptr<SasEvent>(new LocalEvent(std::move(fd), path_, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<SasEventSignaller>> LocalSasPlatform::open_event() {
  auto addr = socket_address(path_);
  if (!addr) return fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errno_error("socket", errno));
  for (;;) {
    // Connecting fails when the name is missing and also when the file is there but no socket is
    // bound to it any more, so a leftover file does not pass for an event.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    if (errno == EINTR) continue;
    return fail(errno_error("connect", errno));
  }
  return std::unique_ptr<SasEventSignaller>(new LocalSignaller(std::move(fd)));
}

void LocalSasPlatform::send_sas(bool as_user) { send_sas_record().add(as_user); }

}  // namespace tarvo
