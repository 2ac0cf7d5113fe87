#include "host/channels/files_channel.h"

// GCC 12 pairs the coroutine frames' aligned operator new with the sized
// operator delete of asio's awaitable frames and warns; the two match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "core/signaling.h"
#include "host/files/file_names.h"
#include "host/files/file_pull.h"
#include "host/files/folder_listing.h"
#include "host/session_base/blocking_work.h"

namespace tarvo {
namespace {

// Hands an upload message to the receiver unless its upload was given up;
// gives it up when the queue is full.
void forward_upload(const FilesHandler& handler, FileMsg msg, uint32_t id) {
  const bool is_offer = msg.get_if<FileMsg::Offer>() != nullptr;
  const bool is_end = msg.get_if<FileMsg::End>() != nullptr;
  {
    std::lock_guard lock(handler.abandoned->mu);
    if (handler.abandoned->ids.contains(id)) {
      if (!is_offer) {
        if (is_end) handler.abandoned->ids.erase(id);
        return;
      }
      handler.abandoned->ids.erase(id);  // a new upload under that id
    }
  }
  // Closed when the thread has ended: the message then goes nowhere.
  if (handler.receiver.try_push(FileJob(std::move(msg))) != PushResult::Full) return;
  {
    std::lock_guard lock(handler.abandoned->mu);
    handler.abandoned->ids.insert(id);
  }
  handler.receiver.try_push(FileJob(AbandonUpload{id}));  // costs nothing: always has room
  log::warn(kFilexferTarget, kUploadQueueFullLog, {{"id", id}, {"max_bytes", kFileQueueBytes}});
}

// Holds one of the channel's running task places while it lives.
class RunningTask {
 public:
  explicit RunningTask(std::shared_ptr<std::atomic<size_t>> running) : running_(std::move(running)) {}
  RunningTask(RunningTask&& o) noexcept : running_(std::move(o.running_)) {}
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
  RunningTask& operator=(RunningTask&&) = delete;
  ~RunningTask() {
    if (running_) running_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<size_t>> running_;
};

std::optional<RunningTask> take_task_place(const FilesHandler& handler) {
  size_t cur = handler.running->load();
  do {
    if (cur >= kMaxRunningFileTasks) {
      log::warn(kSessionHostTarget, kTooManyFileTasksLog, {{"max", kMaxRunningFileTasks}});
      return std::nullopt;
    }
  } while (!handler.running->compare_exchange_weak(cur, cur + 1));
  return RunningTask(handler.running);
}

asio::awaitable<void> holding(RunningTask place, asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

void on_files_message(const FilesHandler& handler, ByteView message) {
  if (!handler.authenticated->load()) return;
  auto decoded = decode_file_msg(message);
  if (!decoded) return;
  FileMsg msg = std::move(*decoded);
  if (const auto* offer = msg.get_if<FileMsg::Offer>()) {
    send_audit_event(handler.outbound, handler.session_id, AuditKind::FilePut, file_name_or_default(offer->name));
    const uint32_t id = offer->id;
    forward_upload(handler, std::move(msg), id);
  } else if (const auto* chunk = msg.get_if<FileMsg::Chunk>()) {
    const uint32_t id = chunk->id;
    forward_upload(handler, std::move(msg), id);
  } else if (const auto* end = msg.get_if<FileMsg::End>()) {
    const uint32_t id = end->id;
    forward_upload(handler, std::move(msg), id);
  } else if (auto* get = msg.get_if<FileMsg::Get>()) {
    auto place = take_task_place(handler);
    if (!place) return;
    PullTarget target{handler.channel, handler.session_id, handler.outbound};
    spawn_detached(asio::make_strand(base_executor(handler.executor)),
                   holding(std::move(*place), serve_file_pull(std::move(target), get->id, std::move(get->path))),
                   "serve_file_pull");
  } else if (auto* list = msg.get_if<FileMsg::List>()) {
    auto place = take_task_place(handler);
    if (!place) return;
    spawn_detached(asio::make_strand(base_executor(handler.executor)),
                   holding(std::move(*place), answer_listing(handler.channel, std::move(list->path))),
                   "send_dir_listing");
  }
  // A Listing from the viewer means nothing to the host: the receiver would
  // only ignore it, so it is not queued there to take room from uploads.
}

void on_files_lost(const FilesHandler& handler) {
  if (!handler.authenticated->load()) return;
  handler.receiver.try_push(FileJob(AbandonAllUploads{}));
}

asio::awaitable<void> send_dir_listing(ChannelPort channel, FileMsg::Listing listing) {
  (void)send_file_msg(channel, FileMsg(std::move(listing)));
  co_return;
}

asio::awaitable<void> answer_listing(ChannelPort channel, std::string path) {
  // Named before the co_await: GCC 12 mishandles a lambda made inside the
  // awaited call's arguments (its captures end up in the coroutine frame).
  std::function<std::vector<DirEntry>()> work = [path] { return build_listing(path); };
  auto entries = co_await run_blocking<std::vector<DirEntry>>(std::string("listado"), std::move(work));
  FileMsg::Listing listing{path, entries ? std::move(*entries) : std::vector<DirEntry>{}};
  if (channel.max_message_size) {
    const size_t max = channel.max_message_size();
    const size_t total = listing.entries.size();
    if (const size_t left_out = fit_listing(listing, max); left_out > 0) {
      log::warn(kSessionHostTarget, kListingCutLog,
                {{"path", path}, {"entries", total}, {"kept", listing.entries.size()}, {"max", max}});
    }
  }
  co_await send_dir_listing(std::move(channel), std::move(listing));
}

void serve_files_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                         const asio::any_io_executor& ex, const std::filesystem::path& downloads) {
  auto [tx, rx] = file_job_queue();
  try {
    // Never joined: it ends through its queue when the channel goes.
    spawn_thread("file_receiver", [rx = std::move(rx), downloads]() mutable {
      receive_files(std::move(rx), downloads, true);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kSessionHostTarget, "no se pudo iniciar el hilo de recepción de archivos", {{"error", e.what()}});
    return;
  }
  FilesHandler handler{std::move(tx), ctx.authenticated, channel_port(channel), ctx.session_id, ctx.outbound, ex};
  auto on_lost = [handler] { on_files_lost(handler); };
  serve_channel(ex, channel, "on_files_message", {},
                [handler = std::move(handler)](ByteView data) { on_files_message(handler, data); },
                ctx.channel_budget, std::move(on_lost));
}

}  // namespace tarvo
