#include "host/files/file_pull.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

#include "base/log.h"
#include "core/signaling.h"
#include "host/files/file_names.h"
#include "host/files/file_receiver.h"
#include "host/files/local_files.h"
#include "host/session_base/blocking_work.h"
#include "host/session_base/session_context.h"

namespace tarvo {

Status send_file_msg(const ChannelPort& channel, const FileMsg& msg) {
  if (!channel.send(encode_file_msg(msg))) return fail("send: el canal no aceptó el mensaje");
  return ok();
}

namespace {

// What the reader thread hands back: first the size of the opened file (or
// why it could not be opened), then each block asked for.
struct ReadOutcome {
  std::optional<Error> error;
  uint64_t size = 0;
  Bytes data;
};

void read_for_pull(const std::string& path, BlockingReceiver<size_t> asks, const AsyncSender<ReadOutcome>& out) {
  auto file = open_file_for_pull(path);
  if (!file) {
    out.push(ReadOutcome{file.error(), 0, {}});
    return;
  }
  out.push(ReadOutcome{std::nullopt, file->size, {}});
  while (auto want = asks.recv()) {
    auto block = read_up_to(file->fd.get(), *want);
    if (!block) {
      out.push(ReadOutcome{block.error(), 0, {}});
      return;
    }
    if (!out.push(ReadOutcome{std::nullopt, 0, std::move(*block)})) return;  // the pull is gone
  }
}

bool channel_gone(const ChannelPort& channel) { return channel.is_open && !channel.is_open(); }

// Waits while the channel holds more than the limit unsent; an error once
// the channel is no longer open, whether it was waiting or not.
asio::awaitable<Status> wait_for_room(const ChannelPort& channel) {
  for (;;) {
    if (channel_gone(channel)) co_return fail("el canal ya no está abierto");
    if (!channel.buffered_amount || channel.buffered_amount() <= kPullBufferedLimit) co_return ok();
    co_await sleep_for(kPullPause);
  }
}

asio::awaitable<Status> send_pieces(const ChannelPort& channel, uint32_t id, const Bytes& block) {
  for (size_t at = 0; at < block.size(); at += kPullPieceBytes) {
    if (auto room = co_await wait_for_room(channel); !room) co_return room;
    const size_t n = std::min(kPullPieceBytes, block.size() - at);
    FileMsg::Chunk chunk{id, Bytes(block.begin() + static_cast<std::ptrdiff_t>(at),
                                   block.begin() + static_cast<std::ptrdiff_t>(at + n))};
    if (auto sent = send_file_msg(channel, FileMsg(std::move(chunk))); !sent) co_return sent;
  }
  co_return ok();
}

// The pull once its reader thread runs: the Offer, the pieces, the End.
asio::awaitable<Status> send_from_reader(const ChannelPort& channel, uint32_t id, const std::string& path,
                                         const BlockingSender<size_t>& ask_tx, AsyncReceiver<ReadOutcome>& out_rx) {
  auto opened = co_await out_rx.recv();
  if (!opened) co_return fail("el hilo de lectura terminó sin responder");
  if (opened->error) co_return *opened->error;
  const uint64_t size = opened->size;
  if (size > kMaxTransferBytes) co_return fail(fmt::format("archivo demasiado grande ({} bytes)", size));
  if (auto sent = send_file_msg(channel, FileMsg(FileMsg::Offer{id, file_name_or_default(path), size, {}})); !sent) {
    co_return sent;
  }
  // Never more than the announced size is asked for, so a file that grows
  // meanwhile is cut at that size; two blocks are kept in flight.
  uint64_t not_asked = size;
  std::deque<size_t> asked;
  const auto ask = [&] {
    if (not_asked == 0) return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPullReadBlock, not_asked));
    ask_tx.push(n);
    asked.push_back(n);
    not_asked -= n;
  };
  ask();
  ask();
  while (!asked.empty()) {
    auto block = co_await out_rx.recv();
    if (!block) co_return fail("el hilo de lectura terminó antes de tiempo");
    if (block->error) co_return *block->error;
    const size_t wanted = asked.front();
    asked.pop_front();
    ask();
    if (auto sent = co_await send_pieces(channel, id, block->data); !sent) co_return sent;
    if (block->data.size() < wanted) break;  // the file got shorter
  }
  co_return send_file_msg(channel, FileMsg(FileMsg::End{id}));
}

}  // namespace

asio::awaitable<Status> send_pulled_file(const ChannelPort& channel, uint32_t id, const std::string& path) {
  auto [ask_tx, ask_rx] = blocking_queue<size_t>();
  auto [out_tx, out_rx] = async_queue<ReadOutcome>();
  auto asks = std::make_shared<BlockingReceiver<size_t>>(std::move(ask_rx));
  const bool started = run_detached("lector_de_pull", [path, asks, tx = std::move(out_tx)]() mutable {
    read_for_pull(path, std::move(*asks), tx);
    tx.reset();
  });
  if (!started) co_return fail("no se pudo crear el hilo de lectura");
  Status result = co_await send_from_reader(channel, id, path, ask_tx, out_rx);
  // The reader thread ends with the pull, never after it: no more asks, and
  // what it still reads is taken and dropped until it lets go of its end.
  ask_tx.reset();
  while (co_await out_rx.recv()) {
  }
  co_return result;
}

asio::awaitable<void> serve_file_pull(PullTarget target, uint32_t id, std::string path) {
  auto sent = co_await send_pulled_file(target.channel, id, path);
  if (!sent) {
    log::warn(kSessionHostTarget, "no se pudo responder el pull", {{"error", sent.error().display()}, {"path", path}});
    co_return;
  }
  log::info(kFilexferTarget, "archivo enviado", {{"path", path}});
  send_audit_event(target.outbound, target.session_id, AuditKind::FileGet, file_name_or_default(path));
}

}  // namespace tarvo
