// What a viewer that has not authenticated can make the host hold: it opens
// N data channels on one connection and floods each with messages, while the
// host dispatches them as a session does. Prints the process's resident set
// before and after, and how much the connection keeps waiting for handlers.
//
//   bench_channel_flood [channels=64] [mebibytes per channel=4]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async.h"
#include "bench/loopback_session.h"
#include "bench/process_memory.h"
#include "rtc/rtc.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

template <class F>
bool wait_until(F&& pred, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 64;
  const int mib_each = argc > 2 ? std::atoi(argv[2]) : 4;
  auto factory = rtc::Factory::create();
  if (!factory) {
    std::fprintf(stderr, "%s\n", factory.error().display().c_str());
    return 1;
  }
  auto rt = Runtime::multi_thread(2);
  auto viewer = (*factory)->create_peer_connection({});
  auto host = (*factory)->create_peer_connection({});
  if (!viewer || !host) return 1;

  // The host side as a session sets it up before the proof: the dispatch by
  // label with the session's bounds, nothing authenticated.
  bench::BenchSession session;
  const SessionContext& ctx = session.ctx;
  SessionServices services;
  services.config.list_monitors = [] { return std::vector<MonitorInfo>{}; };
  const auto ex = rt->executor();
  (*host)->set_on_data_channel([ctx, ex, services](std::shared_ptr<rtc::DataChannel> ch) {
    asio::post(ex, [ctx, ex, services, ch] { dispatch_data_channel(copy_session_context(ctx), ch, ex, services); });
  });
  static const char* const kLabels[] = {"video", "files", "control", "config", "chat", "clipboard", "otro"};
  std::vector<std::shared_ptr<rtc::DataChannel>> opened;
  for (int i = 0; i < channels; ++i) {
    auto ch = (*viewer)->create_data_channel(kLabels[i % 7]);
    if (ch) opened.push_back(*ch);
  }
  const bool up = bench::connect_loopback(**viewer, **host, opened);
  if (!up) {
    std::fprintf(stderr, "los canales no se abrieron\n");
    return 1;
  }

  const long before = bench::rss_kib(getpid());
  const std::vector<uint8_t> message(64 * 1024, 0x5a);
  const int per_channel = mib_each * 16;
  size_t sent = 0;
  for (int n = 0; n < per_channel; ++n) {
    for (auto& ch : opened) {
      if (ch->ready_state() != rtc::ReadyState::Open) continue;
      wait_until([&] { return ch->buffered_amount() < 2 * 1024 * 1024; }, 10s);
      if (ch->send(message)) sent += message.size();
    }
  }
  wait_until([&] {
    for (auto& ch : opened) {
      if (ch->ready_state() == rtc::ReadyState::Open && ch->buffered_amount() > 0) return false;
    }
    return true;
  });
  std::this_thread::sleep_for(500ms);  // the last messages reach the host
  const long after = bench::rss_kib(getpid());
  size_t open_now = 0;
  for (auto& ch : opened) open_now += ch->ready_state() == rtc::ReadyState::Open ? 1 : 0;
  std::printf("canales pedidos=%d abiertos=%zu enviados_mib=%.1f\n", channels, open_now, sent / 1048576.0);
  std::printf("rss_antes_kib=%ld rss_despues_kib=%ld crecimiento_mib=%.1f\n", before, after,
              (after - before) / 1024.0);
  std::printf("pendiente_en_la_conexion_kib=%zu pendiente_en_la_sesion_kib=%zu\n",
              (*host)->pending_message_bytes() / 1024, ctx.channel_budget->pending_bytes() / 1024);
  viewer->get()->close();
  host->get()->close();
  return 0;
}
