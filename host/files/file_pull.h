#pragma once
// Pulls: the viewer asks for a host file (FileMsg::Get) and a task sends it
// back as an Offer, pieces of at most 16 KiB and an End, pacing itself on
// the channel's buffered amount. The file is opened and read on a thread of
// the pull's own, a block ahead of the sends, so that no disk wait ever
// holds a thread of the run time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/async.h"
#include "host/session_base/serve_channel.h"
#include "proto/file_msg.h"
#include "proto/messages.h"

namespace tarvo {

inline constexpr size_t kPullPieceBytes = 16384;
// Buffered on the channel above this, a pull waits.
inline constexpr uint64_t kPullBufferedLimit = uint64_t{8} << 20;
inline constexpr std::chrono::milliseconds kPullPause{10};
// What the reader thread reads at a time: a whole number of pieces.
inline constexpr size_t kPullReadBlock = 16 * kPullPieceBytes;

// Encodes one message and sends it on the channel as one binary message; an
// error when it cannot be sent.
Status send_file_msg(const ChannelPort& channel, const FileMsg& msg);

// What a pull needs besides its request.
struct PullTarget {
  ChannelPort channel;
  std::string session_id;
  AsyncSender<ClientMsg> outbound;  // for the file_get audit event
};

// Sends the file at `path` under `id`: never more than the size announced
// in the Offer (a file that grows meanwhile is cut there; one that shrinks
// ends early). Ends with an error when the path is refused, is not a
// regular file, is above 8 GiB, a read or send fails, or the channel is no
// longer open while the pull waits for it to drain. On success logs INFO
// "archivo enviado" and reports the file_get audit event; on failure logs
// WARN "no se pudo responder el pull" and sends the viewer nothing more.
asio::awaitable<void> serve_file_pull(PullTarget target, uint32_t id, std::string path);

// The pull itself, its error not yet logged. Its reader thread has ended
// when it completes.
asio::awaitable<Status> send_pulled_file(const ChannelPort& channel, uint32_t id, const std::string& path);

}  // namespace tarvo
