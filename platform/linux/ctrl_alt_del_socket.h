#pragma once
// The Ctrl+Alt+Del request event of platform/ctrl_alt_del.h on this machine:
// a local datagram socket in a folder only its owner may enter, and a
// SendSAS stand-in that records each call.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ctrl_alt_del.h"

namespace tarvo {

// Every SendSAS made in this process through LocalSasPlatform, in
// order (the AsUser argument of each). Safe from any thread.
class SendSasRecord {
 public:
  void add(bool as_user);
  std::vector<bool> calls() const;
  size_t count() const;
  // Waits until at least `n` calls are recorded or `timeout` runs out;
  // whether they are.
  bool wait_for_count(size_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<bool> calls_;
};

// The process-wide record of LocalSasPlatform's SendSAS stand-in.
SendSasRecord& send_sas_record();

// This machine's implementation: the event is a datagram socket at
// `socket_path`, whose folder is created when missing with permissions 0700.
// The creator refuses a folder that is a symbolic link or belongs to another
// user, takes over a socket file left behind by an ended creator, and
// removes the file when its event is dropped. A requester "opens" the event
// by connecting to the socket, which fails when no creator holds it.
class LocalSasPlatform final : public SasPlatform {
 public:
  explicit LocalSasPlatform(std::filesystem::path socket_path);
  Result<std::unique_ptr<SasEvent>> create_event() override;
  Result<std::unique_ptr<SasEventSignaller>> open_event() override;
  // Records the call in send_sas_record().
  void send_sas(bool as_user) override;

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarvo
