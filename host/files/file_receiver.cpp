/*
 * Turns the upload messages of one channel into files on disk. receive_files takes jobs one at a
 * time and hands them to a Receiver, whose table maps the id of an open upload to its descriptor,
 * path and byte counts. An offer creates the file and its entry, chunks append to it, and an end
 * closes it. A chunk or end whose id has no entry is ignored, which is how late pieces of a
 * discarded upload are dropped. The table is touched only by the thread that runs receive_files,
 * so it needs no lock.
 */
#include "host/files/file_receiver.h"

#include <unistd.h>

#include <map>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/unique_fd.h"
#include "host/files/file_names.h"
#include "host/files/local_files.h"

namespace tarvo {

// A 1000-byte chunk costs 1064, and an offer with a 10-byte name and a 20-byte extra costs 94.
// Both abandon jobs cost 0, so they add nothing to a full queue.
size_t file_job_cost(const FileJob& job) {
  constexpr size_t kPerMessage = 64;
  const auto* msg = std::get_if<FileMsg>(&job);
  if (msg == nullptr) return 0;
  if (const auto* chunk = msg->get_if<FileMsg::Chunk>()) return kPerMessage + chunk->data.size();
  if (const auto* offer = msg->get_if<FileMsg::Offer>()) return kPerMessage + offer->name.size() + offer->extra.size();
  return kPerMessage;
}

std::pair<BlockingSender<FileJob>, BlockingReceiver<FileJob>> file_job_queue(size_t max_bytes) {
  return blocking_queue<FileJob>(BlockingQueueBounds<FileJob>{.max_cost = max_bytes, .cost = file_job_cost});
}

namespace {

namespace fs = std::filesystem;

// `received` never exceeds `size`: on_chunk compares before it writes and counts a piece only once
// it is wholly written. Destroying a record closes the descriptor but leaves the file on disk;
// deleting it takes remove_and_delete.
struct IncomingTransfer {
  fs::path path;
  UniqueFd file;
  uint64_t size = 0;
  uint64_t received = 0;
};

class Receiver {
 public:
  Receiver(fs::path downloads, bool destination_allowed)
      : downloads_(std::move(downloads)), destination_allowed_(destination_allowed) {}

  void handle(FileJob job) {
    if (const auto* abandon = std::get_if<AbandonUpload>(&job)) {
      discard(abandon->id);
      return;
    }
    if (std::holds_alternative<AbandonAllUploads>(job)) {
      discard_all();
      return;
    }
    // The two abandon jobs have returned above, so FileMsg is the only alternative left for
    // std::get.
    auto& msg = std::get<FileMsg>(job);
    if (auto* offer = msg.get_if<FileMsg::Offer>()) {
      on_offer(*offer);
    } else if (auto* chunk = msg.get_if<FileMsg::Chunk>()) {
      on_chunk(*chunk);
    } else if (const auto* end = msg.get_if<FileMsg::End>()) {
      on_end(end->id);
    }
    // Get, List and Listing have no business here.
  }

 private:
  fs::path choose_folder(std::string_view extra) const {
    // Without permission the offer's `extra` is not even looked at, and the empty path selects
    // downloads_.
    fs::path named = destination_allowed_ ? named_upload_folder(extra) : fs::path();
    fs::path folder = named.empty() ? downloads_ : named;
    std::error_code ignored;  // a folder that cannot be made fails the creation below
    fs::create_directories(folder, ignored);
    return folder;
  }

  // The limits are checked before choose_folder runs, so an offer they refuse creates neither a
  // folder nor a file.
  void on_offer(const FileMsg::Offer& offer) {
    if (offer.size > kMaxTransferBytes) {
      log::warn(kFilexferTarget, "archivo entrante rechazado: supera el tope", {{"size", offer.size}});
      return;
    }
    // A repeated id is refused rather than replacing the entry: the upload already open under it
    // keeps its file and its counts.
    if (table_.size() >= kMaxOpenUploads || table_.contains(offer.id)) {
      log::warn(kFilexferTarget, "archivo entrante rechazado: demasiadas transferencias o id repetido",
                {{"id", offer.id}});
      return;
    }
    auto created = create_unique_file(choose_folder(offer.extra), sanitize_file_name(offer.name));
    if (!created) {
      log::warn(kFilexferTarget, "no se pudo crear el archivo", {{"error", created.error().display()}});
      return;
    }
    // Has to come before the emplace below, which moves the path out of `created`.
    log::info(kFilexferTarget, "recibiendo archivo", {{"path", created->path.string()}, {"size", offer.size}});
    table_.emplace(offer.id, IncomingTransfer{std::move(created->path), std::move(created->fd), offer.size, 0});
  }

  void on_chunk(const FileMsg::Chunk& chunk) {
    auto it = table_.find(chunk.id);
    if (it == table_.end()) return;
    IncomingTransfer& t = it->second;
    // With size 100 and 60 received, a piece of 40 bytes fits, while one of 41 discards the upload
    // and deletes the 60 already written. The subtraction cannot wrap because received <= size.
    if (chunk.data.size() > t.size - t.received) {
      log::warn(kFilexferTarget, "archivo entrante excede el tamaño anunciado: descartado", {{"id", chunk.id}});
      remove_and_delete(it);
      return;
    }
    if (auto written = write_all(t.file.get(), chunk.data); !written) {
      // What was written of the piece is not counted; the partial file is
      // of no use to anyone, so the upload goes as a whole.
      log::warn(kFilexferTarget, "no se pudo escribir el archivo entrante: descartado",
                {{"id", chunk.id}, {"error", written.error().display()}});
      remove_and_delete(it);
      return;
    }
    t.received += chunk.data.size();
  }

  void on_end(uint32_t id) {
    auto it = table_.find(id);
    if (it == table_.end()) return;
    // Moved out before the erase, so the counts can still be logged and the id is free again
    // whether or not the upload was complete.
    IncomingTransfer t = std::move(it->second);
    table_.erase(it);
    t.file.reset();
    // Otherwise the two are equal. An offer of size 0 followed directly by its end counts as
    // complete.
    if (t.received < t.size) {
      // The file stays as it came; the log says it is short.
      log::warn(kFilexferTarget, "archivo entrante terminado antes de tiempo: se conserva lo recibido",
                {{"id", id}, {"bytes", t.received}, {"size", t.size}});
      return;
    }
    log::info(kFilexferTarget, "archivo recibido completo", {{"id", id}, {"bytes", t.received}});
  }

  void discard(uint32_t id) {
    auto it = table_.find(id);
    if (it != table_.end()) remove_and_delete(it);
  }

  void discard_all() {
    if (!table_.empty()) {
      log::warn(kFilexferTarget, "mensajes perdidos en el canal de archivos: se descartan las subidas abiertas",
                {{"subidas", table_.size()}});
    }
    while (!table_.empty()) remove_and_delete(table_.begin());
  }

  // The path is moved to a local because the erase destroys the record holding it. `it` is invalid
  // on return, so discard_all asks for begin() anew each round.
  void remove_and_delete(std::map<uint32_t, IncomingTransfer>::iterator it) {
    const fs::path path = std::move(it->second.path);
    table_.erase(it);  // closes the file first
    ::unlink(path.c_str());  // a failed delete leaves the file, nothing more
  }

  fs::path downloads_;
  bool destination_allowed_;
  std::map<uint32_t, IncomingTransfer> table_;
};

}  // namespace

void receive_files(BlockingReceiver<FileJob> jobs, const fs::path& downloads, bool destination_allowed) {
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) {
    log::warn(kFilexferTarget, "no se pudo crear la carpeta de descargas", {{"error", ec.message()}});
    return;
  }
  Receiver receiver(downloads, destination_allowed);
  while (auto job = jobs.recv()) receiver.handle(std::move(*job));
}

}  // namespace tarvo
