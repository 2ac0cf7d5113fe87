#pragma once
// The `files` data channel: uploads from the viewer to the channel's
// receiving thread, pulls of host files and folder listings, each pull and
// each listing a task of its own.
//
//   viewer --Offer/Chunk/End--> on_files_message --FileJob--> receive_files (OS thread)
//   viewer --Get--> on_files_message --> serve_file_pull (task + reader thread)
//   viewer --List--> on_files_message --> listing task (folder read on a thread) --Listing--> viewer
//
// The handler runs on the channel's strand and never waits: what touches the
// disk runs off the run time's threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/async.h"
#include "host/files/file_receiver.h"
#include "host/session_base/serve_channel.h"
#include "host/session_base/session_context.h"
#include "proto/file_msg.h"

namespace tarvo {

inline constexpr std::string_view kUploadQueueFullLog =
    "cola de recepción de archivos llena: se abandona la subida";
inline constexpr std::string_view kListingCutLog = "listado demasiado grande para el canal: se recorta";

// Uploads the handler gave up because the receiver's queue was full: their
// later pieces are dropped until the viewer ends them or offers the id anew.
struct AbandonedUploads {
  std::mutex mu;
  std::set<uint32_t> ids;
};

// Pulls and listings one channel may have running at once: each holds a
// thread while it reads, and a viewer must not be able to make the host
// start them without end.
inline constexpr size_t kMaxRunningFileTasks = 32;
inline constexpr std::string_view kTooManyFileTasksLog =
    "demasiadas descargas o listados a la vez en el canal de archivos: se descarta el pedido";

struct FilesHandler {
  BlockingSender<FileJob> receiver;  // to the receiving thread
  SharedFlag authenticated;
  ChannelPort channel;
  std::string session_id;
  AsyncSender<ClientMsg> outbound;   // audit events
  asio::any_io_executor executor;    // where pulls and listings run
  std::shared_ptr<AbandonedUploads> abandoned = std::make_shared<AbandonedUploads>();
  std::shared_ptr<std::atomic<size_t>> running = std::make_shared<std::atomic<size_t>>(0);  // pulls and listings
};

// One received message (binary or text alike): dropped until the session is
// authenticated and when it does not decode. An Offer reports its file_put
// audit event and goes to the receiver with Chunk and End; a Get starts a
// pull; a List starts a listing task; a Listing is dropped. A Get or List
// beyond kMaxRunningFileTasks running is dropped with WARN
// kTooManyFileTasksLog (field `max`); the viewer gets no answer to it. An upload message that finds
// the receiver's queue full gives the upload up (WARN kUploadQueueFullLog,
// fields `id`, `max_bytes`).
void on_files_message(const FilesHandler& handler, ByteView message);

// Messages were dropped before the handler saw them (the session's bound
// of waiting bytes): once authenticated, every open upload is given up.
void on_files_lost(const FilesHandler& handler);

// Sends the listing as one message; a failure is dropped without a log.
asio::awaitable<void> send_dir_listing(ChannelPort channel, FileMsg::Listing listing);

// Builds the listing of `path` on a thread of its own, cuts it to the
// channel's largest message (WARN kListingCutLog, fields `path`, `entries`,
// `kept`, `max`) and sends it.
asio::awaitable<void> answer_listing(ChannelPort channel, std::string path);

// The set-up of a `files` channel with the files permission: the receiver's
// queue and thread (on `downloads`) and the message handler. When the thread
// cannot be started the channel gets nothing (logged) and the session goes on.
void serve_files_channel(const SessionContext& ctx, const std::shared_ptr<rtc::DataChannel>& channel,
                         const asio::any_io_executor& ex, const std::filesystem::path& downloads);

}  // namespace tarvo
