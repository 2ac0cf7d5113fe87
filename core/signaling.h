#pragma once
// The signalling link: one WebSocket connection (TLS for wss://) to the
// signalling server, turned into two in-process queues of typed messages.
//
// connect_signaling opens the connection and spawns two tasks that own it:
// signaling_writer sends each queued ClientMsg as one text frame and adds a
// `ping` every 30 s; signaling_reader turns each text frame into a ServerMsg
// and gives the server up after 90 s without any frame. Nothing else touches
// the socket. The end of the inbound queue tells the owner the link is lost.
//
// Both tasks run on one strand of the caller's run time, because the
// WebSocket stream's operations must not run at the same time on two threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/async.h"
#include "core/signaling_url.h"
#include "proto/messages.h"

namespace tarvo {

// The link's fixed delays, injectable so tests need not wait for them.
struct SignalingTimings {
  // Period of the writer's `ping`; the first goes out one period after start.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(30);
  // The reader gives the server up after this long without any frame.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(90);
  // Limit for name resolution, TCP connect, TLS and WebSocket handshakes
  // together, so a server that accepts and never answers cannot hold the
  // caller forever.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
};

// Why a link ended, as its reader saw it, in words for the log: "el
// servidor cerró la conexión" (the one orderly end, `fault` false), "la
// conexión se cortó sin cierre", "mensaje del servidor demasiado grande",
// "sin mensajes del servidor durante 90 s", "error de lectura: {cause}".
struct LinkEnd {
  bool fault = true;
  std::string reason;
};

// Written once by the reader before the inbound queue ends, read by the
// link's owner after that end. Safe from any thread.
class LinkEndRecord {
 public:
  void set(LinkEnd end);
  // None before the reader has ended.
  std::optional<LinkEnd> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<LinkEnd> end_;
};

// What connect_signaling returns, owned by its caller.
struct SignalingLink {
  // Cloned freely (sessions, their handlers and metrics loops); each pushed
  // message goes out as one text frame, in push order.
  AsyncSender<ClientMsg> outbound;
  // Server messages in arrival order; ends once the reader has ended and
  // everything before has been taken.
  AsyncReceiver<ServerMsg> inbound;
  // Why it ended, once `inbound` has.
  std::shared_ptr<const LinkEndRecord> end;
};

// Opens the link. Fails without opening anything when server_url_allowed
// refuses the URL; otherwise with the failing step's error (resolve,
// connect, TLS handshake with certificate and host-name check, WebSocket
// handshake) or on the connect limit. Must be awaited inside the run time:
// the two tasks are spawned on it.
asio::awaitable<Result<SignalingLink>> connect_signaling(std::string url, SignalingTimings timings = {});

// Queues `audit_event` {session, kind, detail}; a closed queue loses it silently.
void send_audit_event(const AsyncSender<ClientMsg>& outbound, std::string_view session_id, AuditKind kind,
                      std::string_view detail);

// ---- The link's tasks (spawned by connect_signaling) ------------------------------

// One open WebSocket connection shared by the writer and the reader. Every
// member must be called on the connection's strand.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  virtual ~WsConnection() = default;

  enum class ReadKind : uint8_t { Text, Binary, TimedOut, Closed, Failed };
  struct ReadOutcome {
    ReadKind kind = ReadKind::Failed;
    std::string text;  // the message, for Text
    // Closed without a close frame, or Failed: what happened (LinkEnd's words).
    std::string error;
  };

  // The next data message, with a limit that restarts at every frame from
  // the server (control frames included). On the limit the socket is closed.
  virtual asio::awaitable<ReadOutcome> read(std::chrono::steady_clock::duration limit) = 0;
  // One text frame; false when the write failed.
  virtual asio::awaitable<bool> write_text(const std::string& text) = 0;
  // Closes the socket at once (no close frame): pending operations fail.
  virtual void close_socket() = 0;

  // The link is over (the reader has ended): the writer stops waiting.
  void mark_link_closed();
  bool link_closed() const { return link_closed_; }
  asio::awaitable<void> wait_link_closed();

 private:
  bool link_closed_ = false;  // strand-confined
  std::shared_ptr<Notify> link_closed_notify_ = make_notify();
};

// Sends every ClientMsg taken from `outbound` as one text frame and a `ping`
// one period after start and every period after that (ticks missed while a
// write was in progress are sent back to back). Ends when every sender is
// gone, when a write fails, or when the reader has ended.
asio::awaitable<void> signaling_writer(std::shared_ptr<WsConnection> conn, AsyncReceiver<ClientMsg> outbound,
                                       SignalingTimings timings);

// Pushes every valid ServerMsg on `inbound`. Ends on the read limit, a close
// message, the end of the stream, a read failure, or a push into a queue
// whose receiver is gone; then closes the socket so the writer stops too,
// and writes why into `end` (when given) before `inbound` ends.
asio::awaitable<void> signaling_reader(std::shared_ptr<WsConnection> conn, AsyncSender<ServerMsg> inbound,
                                       SignalingTimings timings, std::shared_ptr<LinkEndRecord> end = {});

}  // namespace tarvo
