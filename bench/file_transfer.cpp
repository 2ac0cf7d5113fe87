// File transfer between the host's `files` channel and a viewer on loopback,
// beside the bare data channel measured in the same run: 16 KiB messages
// with no files behind them, before and after the transfers. The viewer and the host each have their own
// WebRTC stack in this process; the host's CPU time is the process's minus
// that of the viewer's threads. Received files land on tmpfs (/dev/shm), so
// the disk is not what limits a transfer.
//
//   bench_file_transfer [mebibytes=256]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "core/async.h"
#include "bench/loopback_session.h"
#include "proto/file_msg.h"
#include "rtc/rtc.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 16384;
constexpr uint64_t kViewerBufferLimit = 4u << 20;

template <class F>
bool wait_until(F&& pred, std::chrono::seconds limit = 120s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

std::set<std::string> thread_ids() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) out.insert(e.path().filename().string());
  return out;
}

double thread_cpu_seconds(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string f;
  for (size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += text[i];
    }
  }
  // utime and stime are the 14th and 15th fields; the list starts at the 3rd.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The CPU time of everything but the viewer's threads.
struct HostCpu {
  std::set<std::string> viewer_threads;
  double now() const {
    double viewer = 0;
    for (const auto& t : viewer_threads) viewer += thread_cpu_seconds(t);
    return process_cpu_seconds() - viewer;
  }
};

struct Measure {
  double mib_per_s = 0;
  double host_cpu_s_per_gib = 0;
};

template <class F>
Measure measure(const HostCpu& cpu, uint64_t bytes, F&& run) {
  const double cpu0 = cpu.now();
  const auto t0 = Clock::now();
  if (!run()) {
    std::fprintf(stderr, "la transferencia no terminó\n");
    std::exit(1);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double gib = static_cast<double>(bytes) / (1u << 30);
  return Measure{static_cast<double>(bytes) / (1u << 20) / secs, (cpu.now() - cpu0) / gib};
}

bool send_paced(const std::shared_ptr<rtc::DataChannel>& ch, const Bytes& msg) {
  while (ch->buffered_amount() > kViewerBufferLimit) {
    if (ch->ready_state() != rtc::ReadyState::Open) return false;
    std::this_thread::sleep_for(100us);
  }
  return ch->send(msg);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const uint64_t total = mib << 20;

  char tmpl[] = "/dev/shm/tarvo-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::fprintf(stderr, "no se pudo crear la carpeta en /dev/shm\n");
    return 1;
  }
  const fs::path home(tmpl);
  env_set("USERPROFILE", home.string());
  env_set("HOME", home.string());

  auto viewer_factory = rtc::Factory::create();
  if (!viewer_factory) {
    std::fprintf(stderr, "%s\n", viewer_factory.error().display().c_str());
    return 1;
  }
  HostCpu cpu{thread_ids()};  // the main thread plays the viewer too
  auto host_factory = rtc::Factory::create();
  if (!host_factory) return 1;
  auto rt = Runtime::multi_thread(2);
  auto viewer = (*viewer_factory)->create_peer_connection({});
  auto host = (*host_factory)->create_peer_connection({});
  if (!viewer || !host) return 1;

  // The host side as a session sets it up, authenticated, with the files
  // permission and the session's bounds; "bare" only counts what arrives.
  bench::BenchSession session;
  session.ctx.authenticated->store(true);
  session.ctx.caps.files = 1;
  const SessionContext& ctx = session.ctx;
  SessionServices services;
  const auto ex = rt->executor();
  std::atomic<uint64_t> bare_received{0};
  std::mutex held_mu;
  std::vector<std::shared_ptr<rtc::DataChannel>> held;  // the stack drops the handlers of unheld channels
  (*host)->set_on_data_channel([&, ctx, ex, services](std::shared_ptr<rtc::DataChannel> ch) {
    if (ch->label() == "bare") {
      ch->set_on_message([&](std::vector<uint8_t> data, bool) { bare_received += data.size(); });
      std::lock_guard lock(held_mu);
      held.push_back(ch);
      return;
    }
    asio::post(ex, [ctx, ex, services, ch] { dispatch_data_channel(copy_session_context(ctx), ch, ex, services); });
  });

  auto bare = (*viewer)->create_data_channel("bare");
  auto files = (*viewer)->create_data_channel("files");
  if (!bare || !files) return 1;
  std::atomic<uint64_t> pulled{0};
  std::atomic<bool> pull_ended{false};
  (*files)->set_on_message([&](std::vector<uint8_t> data, bool) {
    auto msg = decode_file_msg(data);
    if (!msg) return;
    if (const auto* c = msg->get_if<FileMsg::Chunk>()) pulled += c->data.size();
    if (msg->get_if<FileMsg::End>() != nullptr) pull_ended = true;
  });
  const bool up = bench::connect_loopback(**viewer, **host, {*bare, *files});
  if (!up) {
    std::fprintf(stderr, "los canales no se abrieron\n");
    return 1;
  }

  const Bytes piece(kPiece, 0x5a);
  auto run_bare = [&] {
    const uint64_t start = bare_received.load();
    for (uint64_t sent = 0; sent < total; sent += kPiece) {
      if (!send_paced(*bare, piece)) return false;
    }
    return wait_until([&] { return bare_received.load() - start >= total; });
  };
  // Measured before and after the transfers; the faster run is the one
  // compared with, so a slow start of the connection cannot flatter them.
  const Measure bare_before = measure(cpu, total, run_bare);

  const fs::path stored = home / "Downloads/tarvo/bench.bin";
  const Measure push = measure(cpu, total, [&] {
    if (!(*files)->send(encode_file_msg(FileMsg::Offer{1, "bench.bin", total, {}}))) return false;
    Bytes data(kPiece, 0xa5);
    for (uint64_t sent = 0; sent < total; sent += kPiece) {
      data[0] = static_cast<uint8_t>(sent / kPiece);
      if (!send_paced(*files, encode_file_msg(FileMsg::Chunk{1, data}))) return false;
    }
    if (!(*files)->send(encode_file_msg(FileMsg::End{1}))) return false;
    return wait_until([&] {
      struct stat st {};
      return ::stat(stored.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= total;
    });
  });

  const Measure pull = measure(cpu, total, [&] {
    if (!(*files)->send(encode_file_msg(FileMsg::Get{2, stored.string()}))) return false;
    return wait_until([&] { return pull_ended.load(); }) && pulled.load() == total;
  });

  const Measure bare_after = measure(cpu, total, run_bare);
  const Measure bare_rate = bare_before.mib_per_s > bare_after.mib_per_s ? bare_before : bare_after;

  std::printf("tamano_mib=%llu\n", static_cast<unsigned long long>(mib));
  std::printf("canal_pelado  mib_s=%.1f cpu_host_s_por_gib=%.2f\n", bare_rate.mib_per_s, bare_rate.host_cpu_s_per_gib);
  std::printf("envio (push)  mib_s=%.1f cpu_host_s_por_gib=%.2f proporcion=%.0f%%\n", push.mib_per_s,
              push.host_cpu_s_per_gib, 100 * push.mib_per_s / bare_rate.mib_per_s);
  std::printf("descarga(pull) mib_s=%.1f cpu_host_s_por_gib=%.2f proporcion=%.0f%%\n", pull.mib_per_s,
              pull.host_cpu_s_per_gib, 100 * pull.mib_per_s / bare_rate.mib_per_s);
  (*viewer)->close();
  (*host)->close();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
