#pragma once
// The receiving side of uploads: one operating-system thread per `files`
// channel takes the channel's upload messages in arrival order and writes
// each file piece by piece as it arrives, never whole in memory.
//
// The queue into the thread is bounded by the bytes it holds, so that a
// viewer faster than the disk cannot make the host's memory grow: a message
// that finds it full makes the channel's handler give that upload up (it
// puts an AbandonUpload in the queue, which always finds room, and drops
// the upload's later pieces).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <variant>

#include "core/async.h"
#include "proto/file_msg.h"

namespace tarvo {

inline constexpr std::string_view kFilexferTarget = "tarvo_core::filexfer";

// Largest file in either direction (exactly this much is allowed).
inline constexpr uint64_t kMaxTransferBytes = uint64_t{8} << 30;
// Uploads one channel may have open at once.
inline constexpr size_t kMaxOpenUploads = 16;
// What the queue into the receiver may hold.
inline constexpr size_t kFileQueueBytes = size_t{16} << 20;

// The upload `id` is given up: its partial file is deleted.
struct AbandonUpload {
  uint32_t id = 0;
};
// Messages of the channel were lost before they reached the handler: every
// open upload may miss a piece or its end, so all of them are given up.
struct AbandonAllUploads {};
using FileJob = std::variant<FileMsg, AbandonUpload, AbandonAllUploads>;

// The queue's share of its bound: a piece's bytes plus a little for every
// message, so that small messages count too; nothing for the abandons.
size_t file_job_cost(const FileJob& job);
std::pair<BlockingSender<FileJob>, BlockingReceiver<FileJob>> file_job_queue(size_t max_bytes = kFileQueueBytes);

// The thread's body: creates `downloads` (ending at once, with a warning,
// when it cannot), then handles the jobs until every sender is gone, and
// closes the files still open, keeping what they hold. With
// `destination_allowed` an offer may name an existing folder of its own.
void receive_files(BlockingReceiver<FileJob> jobs, const std::filesystem::path& downloads,
                   bool destination_allowed = true);

}  // namespace tarvo
