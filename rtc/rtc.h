#pragma once
// Our small interface over the WebRTC stack: a factory, peer connections and
// data channels, in plain standard C++ types. Only rtc/*.cpp sees libwebrtc.
//
// Factory. One per process is intended (the host loop or the support
// controller makes it at start-up and hands it to each session). It owns the
// stack's two threads: the network thread, which is also the signalling
// thread, and the worker thread. Every PeerConnection and DataChannel made
// from it keeps those threads alive, so they stop when the Factory handle and
// every connection and channel made from it are gone; a peer connection
// itself starts no thread of its own.
//
// Threads of the callbacks. Every handler set on a PeerConnection or a
// DataChannel is called on the factory's signalling thread, one call at a
// time. Handlers must not block: copy what they need and post the work to the
// io_context. The methods marked "blocking" below wait for the signalling
// thread; calling one while holding a lock that some handler takes deadlocks,
// and calling one from inside a handler returns an error instead of waiting.
// The other methods (send, close, the setters, state, the description
// getters) may be called from anywhere, handlers included; they too hop to
// the signalling thread for a moment. buffered_amount and ready_state read
// figures the channel keeps up to date and never leave the calling thread.
//
// Ownership. Objects are held through std::shared_ptr. The stack only keeps
// weak references to them, and the handlers are released when the object is
// closed: PeerConnection::close() drops the connection's handlers at once, a
// channel drops its handlers once it has reached the closed state. A handler
// may therefore capture a shared_ptr to its own object without leaking it
// past the close. Dropping the last handle of a PeerConnection closes it.
// Dropping the last handle of a DataChannel drops its handlers but leaves the
// channel open: until it closes, whatever arrives on it is discarded.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvo::rtc {

// The largest message we ever hand to the stack: the size every libwebrtc peer
// announces. The stack accepts a larger send and then closes the channel, so
// such sends are refused here instead (see DataChannel::send).
inline constexpr size_t kMaxMessageSize = 262144;

// One STUN or TURN server. TURN URLs (turn:, turns:) need both a username and
// a credential; creating the connection fails without them.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peer_state_name(PeerState state);

enum class ReadyState { Connecting, Open, Closing, Closed };
// "connecting", "open", "closing", "closed".
std::string_view ready_state_name(ReadyState state);

// A session description: type "offer", "answer", "pranswer" or "rollback",
// and the SDP text.
struct Description {
  std::string type;
  std::string sdp;
};

// A trickled ICE candidate. Locally gathered candidates carry the text with
// its "candidate:" prefix and both the media-section id and index.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
};

// The ICE pair in use, e.g. "(local) udp host 127.0.0.1:40001 <-> (remote)
// udp relay 192.0.2.7:3478". Each side is protocol, candidate type (host,
// srflx, prflx or relay) and address.
struct CandidatePair {
  std::string text;
  bool relayed = false;  // either side is a relay candidate
};

class PeerConnection;
class DataChannel;
struct FactoryCore;

class Factory {
 public:
  // Starts the stack's threads. The first factory of the process also routes
  // the stack's log records into our logger (targets "webrtc::p2p" for the
  // ICE layer, "webrtc" for the rest; stack messages are its own English
  // texts, field `file` = source file and line) and lowers the stack's own
  // standard-error output to warnings.
  static Result<std::shared_ptr<Factory>> create();
  ~Factory();

  // Builds a peer connection whose only non-default setting is the ICE-server
  // list (DTLS with a fresh self-signed certificate, checked against the
  // fingerprint of the remote description; loopback interfaces allowed).
  // Fails with the stack's error for a URL it cannot parse or a TURN server
  // without username or credential. Blocking.
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const std::vector<IceServer>& ice_servers);

  explicit Factory(std::shared_ptr<FactoryCore> core);
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

 private:
  std::shared_ptr<FactoryCore> core_;
};

class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;

  // Runs once when the channel is open; at once (on the signalling thread)
  // when it is already open. Replacing the handler after it ran does nothing.
  void set_on_open(std::function<void()> handler);
  // One call per received message: its bytes and whether the peer sent it as
  // text. Messages that arrive before a handler is set wait for it (up to
  // 4 MiB for all the channels of the connection together; beyond that they
  // are discarded, as on a channel nobody serves).
  void set_on_message(std::function<void(std::vector<uint8_t> data, bool is_text)> handler);
  // Runs once when the channel has reached the closed state, whether the
  // peer, we or the end of the connection closed it; at once when it is
  // already closed. Afterwards every handler of the channel is released.
  void set_on_close(std::function<void()> handler);
  // Runs once when the channel has reached the closed state, like the close
  // handler but beside it (any number of them, none replaced) and kept when
  // the last handle is dropped; at once when it is already closed.
  void add_close_watcher(std::function<void()> handler);

  // Queues one binary (send) or text (send_text) message. False when the
  // channel is not open, the stack's buffer is full, or the message is larger
  // than max_message_size(): that last one is not passed to the stack at all
  // (it would close the channel) and logs WARN "mensaje demasiado grande para
  // el DataChannel: no se envía" (target "tarvo_rtc", fields `channel`,
  // `bytes`, `max`).
  bool send(std::span<const uint8_t> data);
  bool send_text(std::string_view text);
  // Queues several binary messages, in order, as send() would one by one but
  // in a single hop to the stack's thread (one hop per message costs more
  // than the stack's own work on a small one). A message too large is refused
  // and logged as by send() and the rest still go; the first message the
  // stack refuses ends the batch. For each message, whether it was queued.
  // Each message is freed as soon as the stack has its own copy.
  std::vector<bool> send_each(std::vector<std::vector<uint8_t>> messages);
  // Queues one binary message from the stack's own thread and runs `then`
  // there right after it was handed over, before the stack reports anything
  // that arrived after it (the peer's answer included). Returns at once; the
  // send's own result is not reported. `then` runs even when the send fails
  // or the channel is closed, but not once the stack has shut down.
  void send_then(std::span<const uint8_t> data, std::function<void()> then);
  // The largest message this channel will send: 262144 bytes, or less when
  // the peer's description announced a smaller maximum.
  size_t max_message_size() const;

  // Bytes handed to the channel that the peer has yet to get: those queued on
  // the channel, and those the connection's SCTP layer has sent and the peer
  // not yet acknowledged (for every channel of the connection: the link is
  // theirs together). SCTP keeps only a small send buffer of its own (16 KiB
  // a channel), so on a slow link what waits shows here, not hidden below.
  uint64_t buffered_amount() const;
  ReadyState ready_state() const;
  // Starts closing the channel; the peer's channel closes too.
  void close();

  struct Impl;
  explicit DataChannel(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

class PeerConnection {
 public:
  // Closes the connection when it is still open (see close()).
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Handlers. Set them before the first description is applied: events that
  // happen while no handler is set are not kept (except that a channel's
  // messages wait for its own message handler).
  //
  // A locally gathered candidate, or nullopt once gathering is complete.
  void set_on_ice_candidate(std::function<void(std::optional<IceCandidate>)> handler);
  // Each change of the connection state (never reported for close()).
  // Closed is also reported, at once, when every data channel the connection
  // has had is closed and the peer closed one at least: the peer ending its
  // SCTP association closes them all, while the stack itself would only
  // report failed once ICE gives up. Nothing is reported after Closed.
  void set_on_state_change(std::function<void(PeerState)> handler);
  // A data channel opened by the peer. The channel may still be connecting.
  void set_on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);

  // Parses and applies the peer's description; `type` as in Description.
  // Errors carry the stack's text. Blocking.
  Status set_remote_description(std::string_view type, std::string_view sdp);
  // Creates an answer to the applied offer and applies it as the local
  // description, which starts gathering; returns it at once (candidates
  // follow through the candidate handler). Blocking.
  Result<Description> create_answer();
  // The same for an offer (the side that opens the channels). Blocking.
  Result<Description> create_offer();
  // Adds one of the peer's candidates. The text may come with or without its
  // "candidate:" prefix; an empty text marks the end of the peer's candidates.
  // Without sdp_mid (or with an empty one) the media section is found by
  // sdp_mline_index, 0 when that is absent too. Fails with the stack's error
  // for an unparsable candidate or when no remote description is set.
  // Blocking.
  Status add_remote_candidate(const IceCandidate& candidate);

  // Opens an ordered, reliable channel (the offering side does this before
  // create_offer()). Blocking.
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label);

  // The pending description, else the current one; nullopt when none.
  std::optional<Description> local_description() const;
  std::optional<Description> remote_description() const;
  PeerState state() const;
  // The pair ICE selected, nullopt before there is one. Read from the stack's
  // statistics, so the candidates are as currently known (a peer candidate
  // first seen as "prflx" shows as its signalled type later). Blocking; from
  // a handler it gives the pair as last reported by the stack instead.
  std::optional<CandidatePair> selected_candidate_pair() const;
  // The send limit of this connection's channels (see DataChannel).
  size_t max_message_size() const;
  // Bytes received on this connection's channels that wait for a message
  // handler (see DataChannel::set_on_message).
  size_t pending_message_bytes() const;

  // Closes the connection and its channels (the peer sees them close) and
  // releases the handlers at once; no handler of the connection runs during
  // or after it. Channel close handlers do run, on the signalling thread,
  // while close() waits for it. Called from a handler, the closing itself
  // happens right after that handler returns. Idempotent.
  void close();

  struct Impl;
  explicit PeerConnection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::rtc
