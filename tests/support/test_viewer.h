#pragma once
// The technician's side of a session, for end-to-end tests against a real
// host on loopback.
//
// HostLink plays the signalling server towards one connected host: it takes
// every client message the host sends (recording them in order), hands each
// `signal` to the viewer attached under that session ID, and sends server
// messages to the host.
//
// TestViewer is the offering side built on rtc/: it opens the seven data
// channels, makes the offer, and exchanges the descriptions and candidates
// with the host through the HostLink (the host sees `signal` messages from
// the server, as with a real viewer). On `auth` it proves the password with
// SRP-6a and binds the session to both DTLS fingerprints, read from its own
// local and remote descriptions. Every message of every channel is recorded.
//
//   WsTestServer server;  ... host connects ...
//   HostLink link(server.accept());
//   link.wait_for<ClientMsg::Register>();
//   TestViewer viewer(factory, link, "s-1", {.password = "ABCD..."});
//   ASSERT_TRUE(viewer.connect(token));          // incoming + decision + offer
//   ASSERT_TRUE(eventually([&] { return viewer.auth_stage() == AuthStage::Bound; }));
//
// Handlers of the viewer's peer connection run on its factory's thread; the
// SRP work runs on one thread of the viewer's own, so the stack's thread is
// never held up. Waits poll with generous limits and never judge durations.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/viewer_auth.h"
#include "proto/config_msg.h"
#include "proto/input_msg.h"
#include "proto/messages.h"
#include "proto/token.h"
#include "proto/video_msg.h"
#include "rtc/rtc.h"
#include "tests/support/cap_token_signer.h"
#include "tests/support/eventually.h"
#include "tests/support/ws_test_server.h"

namespace tarvo::testing {
class SrpClient;
}

namespace tarvo::test {

using namespace std::chrono_literals;

struct ViewerGuard;

// The channels a viewer opens, in the order it opens them.
const std::vector<std::string>& viewer_channel_labels();

// Threads of this process now (/proc/self/task).
int process_thread_count();

// ---------------------------------------------------------------------------
// HostLink

class HostLink {
 public:
  explicit HostLink(std::shared_ptr<WsTestConnection> conn);
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  WsTestConnection& connection() { return *conn_; }

  void send(const ServerMsg& msg);

  // Every client message received so far, in order (texts that do not parse
  // as a ClientMsg are counted in unparsed()).
  std::vector<ClientMsg> messages() const;
  size_t unparsed() const;

  // Every message of one kind, in order, optionally only those for which
  // `pred` holds.
  template <class T>
  std::vector<T> all(const std::function<bool(const T&)>& pred = {}) const {
    std::vector<T> out;
    for (const auto& m : messages()) {
      if (const T* v = m.get_if<T>(); v != nullptr && (!pred || pred(*v))) out.push_back(*v);
    }
    return out;
  }

  // The first message of kind T (at position `from` or later) for which
  // `pred` holds, waiting up to `timeout` for it; `index` gets its position.
  template <class T>
  std::optional<T> wait_for(const std::function<bool(const T&)>& pred = {},
                            std::chrono::milliseconds timeout = 20s, size_t from = 0, size_t* index = nullptr) {
    std::optional<T> found;
    wait_index(
        [&](const ClientMsg& m) {
          const T* v = m.get_if<T>();
          if (v == nullptr || (pred && !pred(*v))) return false;
          found = *v;
          return true;
        },
        timeout, from, index);
    return found;
  }

  // Number of messages received so far (a position for wait_for's `from`).
  size_t size() const;

  // `signal` payloads for `session` go to `on_signal` (called on the link's
  // reader thread, one at a time). detach waits for a call in progress.
  void attach(const std::string& session, std::function<void(const SignalPayload&)> on_signal);
  void detach(const std::string& session);

  // True once the host's connection has ended.
  bool closed() const { return conn_->closed(); }

 private:
  bool wait_index(const std::function<bool(const ClientMsg&)>& pred, std::chrono::milliseconds timeout,
                  size_t from, size_t* index);
  void reader();

  std::shared_ptr<WsTestConnection> conn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ClientMsg> messages_;
  size_t unparsed_ = 0;

  std::mutex route_mu_;  // held while a signal is handed over
  std::map<std::string, std::function<void(const SignalPayload&)>> routes_;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// TestViewer

enum class AuthStage {
  Idle,           // nothing sent on `auth` yet
  HelloSent,      // waiting for the Challenge
  ProofSent,      // waiting for the Verdict
  Refused,        // Verdict granted = false
  BadChallenge,   // B unusable: the viewer gave up
  BadServerProof, // granted, but M2 was not the expected one
  NoFingerprints, // a description or its fingerprint was missing
  BindSent,       // our Bind is out, waiting for the host's
  Bound,          // the host's Bind checked out: the session is authenticated
  BadHostBind,    // the host's Bind did not check out
};
const char* auth_stage_name(AuthStage stage);

struct ViewerOptions {
  std::string password{};
  // Start the SRP exchange as soon as `auth` opens; otherwise call authenticate().
  bool authenticate_on_open = true;
  // Channels to open (in this order).
  std::vector<std::string> labels = viewer_channel_labels();
  // Answer each ConfigMsg::Ping of the host with ConfigMsg::Pong.
  bool answer_pings = true;
  // Applied to the fingerprint pair (offerer's, answerer's) before the
  // viewer's binding MAC is computed: a way to pose as a party in the middle.
  std::function<void(std::string& offerer, std::string& answerer)> edit_fingerprints{};
  // Tell the host on `config`, as soon as it opens, that this viewer
  // decodes H.264.
  bool announce_h264 = false;
  // ICE servers of the viewer's peer connection (none needed on loopback).
  std::vector<rtc::IceServer> ice_servers{};
  // Sees every message as it arrives (label, bytes), after it is recorded,
  // on the stack's thread: for timing arrivals without polling.
  std::function<void(const std::string& label, const std::vector<uint8_t>& data)> on_message{};
};

// One H.264 access unit put together from its H264Chunk pieces.
struct H264AccessUnit {
  uint32_t seq = 0;
  uint16_t w = 0;
  uint16_t h = 0;
  bool keyframe = false;
  Bytes data;
};

// One received data-channel message.
struct ChannelMessage {
  Bytes data;
  bool is_text = false;
};

class TestViewer {
 public:
  TestViewer(std::shared_ptr<rtc::Factory> factory, HostLink& link, std::string session_id, ViewerOptions options);
  // Closes the connection, detaches from the link and ends the viewer's thread.
  ~TestViewer();
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  const std::string& session_id() const { return session_id_; }

  // Sends `incoming` with the token, waits for the host's connect_decision
  // for this session and returns it; an error when none comes.
  Result<ClientMsg::ConnectDecision> request(const std::string& caps_token, std::chrono::milliseconds timeout = 20s);
  // Creates the peer connection's offer and sends it to the host as `signal`,
  // followed by the viewer's candidates as they are gathered.
  Status send_offer();
  // request(); when accepted, send_offer(). An error for a refusal too.
  Status connect(const std::string& caps_token);

  // Starts the SRP exchange on `auth` (when not started on open).
  void authenticate();

  // ---- State ----
  bool peer_created() const { return pc_ != nullptr; }
  rtc::PeerState peer_state() const;
  std::vector<rtc::PeerState> peer_states() const;
  bool answer_received() const;
  size_t remote_candidates() const;
  // Host candidates that arrived before its answer (held until the answer).
  size_t candidates_before_answer() const;
  // Host candidates the viewer's stack refused (text of the first error).
  std::optional<std::string> candidate_error() const;
  std::optional<std::string> answer_error() const;

  bool channel_open(const std::string& label) const;
  bool channel_closed(const std::string& label) const;
  bool all_open() const;
  bool all_closed() const;
  bool any_closed() const;

  // ---- Messages ----
  std::vector<ChannelMessage> messages(const std::string& label) const;
  size_t message_count(const std::string& label) const;
  // The messages of `label` from position `from` on (a large transfer is
  // read in parts instead of copied whole on every look).
  std::vector<ChannelMessage> messages_from(const std::string& label, size_t from) const;
  // The config channel's messages that decode, in order.
  std::vector<ConfigMsg> config_messages() const;
  template <class T>
  std::vector<T> config_of() const {
    std::vector<T> out;
    for (const auto& m : config_messages()) {
      if (const T* v = m.get_if<T>()) out.push_back(*v);
    }
    return out;
  }
  // The access units of the `video` channel whose pieces have all arrived,
  // in frame order (pieces of one frame joined by index).
  std::vector<H264AccessUnit> h264_units() const;
  // The auth channel's messages that decode, in order.
  std::vector<AuthMsg> auth_messages() const;

  // ---- Authentication ----
  AuthStage auth_stage() const;
  bool wait_auth(AuthStage stage, std::chrono::milliseconds limit = 20s) const;
  // Waits until the exchange has started and left the stages in which it
  // waits for the host (HelloSent, ProofSent, BindSent).
  AuthStage wait_auth_settled(std::chrono::milliseconds limit = 20s) const;
  // The fingerprint pair used for the binding (before any edit).
  std::optional<std::pair<std::string, std::string>> fingerprints() const;

  // ---- Sending ----
  bool send(const std::string& label, ByteView data);
  bool send_text(const std::string& label, std::string_view text);
  bool send_config(const ConfigMsg& msg);
  bool send_input(const InputMsg& msg);
  bool send_auth(const AuthMsg& msg);
  // Bytes the viewer's side of `label` holds unsent (0 for an unknown label).
  uint64_t buffered_amount(const std::string& label) const;

  // Closes the peer connection (the host sees its channels close).
  void close();
  // Closes one channel only; the connection and the other channels stay.
  void close_channel(const std::string& label);

  // The viewer's own SDP fingerprint extraction (independent of the host's).
  static std::optional<std::string> sdp_fingerprint(const std::string& sdp);

 private:
  struct Channel {
    std::string label;
    std::shared_ptr<rtc::DataChannel> dc;
    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};
    mutable std::mutex mu;
    std::vector<ChannelMessage> messages;
  };

  void post(std::function<void()> job);
  void worker();
  void on_signal(const SignalPayload& payload);
  void on_local_candidate(std::optional<rtc::IceCandidate> candidate);
  void on_config_message(const Bytes& data);
  void start_auth();
  void on_auth_bytes(const Bytes& data);
  void set_stage(AuthStage stage);
  Channel* channel(const std::string& label) const;

  std::shared_ptr<rtc::Factory> factory_;
  HostLink& link_;
  std::string session_id_;
  ViewerOptions options_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::vector<std::unique_ptr<Channel>> channels_;

  // Outgoing signals: candidates wait until the offer is out.
  std::mutex out_mu_;
  bool offer_sent_ = false;
  std::vector<rtc::IceCandidate> pending_local_;

  // Incoming signals, touched on the link's reader thread (and read by tests).
  mutable std::mutex in_mu_;
  bool answer_applied_ = false;
  std::optional<std::string> answer_error_;
  std::optional<std::string> candidate_error_;
  std::vector<SignalPayload::IceCandidate> early_candidates_;
  size_t remote_candidates_ = 0;
  size_t candidates_before_answer_ = 0;

  mutable std::mutex state_mu_;
  std::vector<rtc::PeerState> states_;

  // Authentication, driven on the worker thread.
  mutable std::mutex auth_mu_;
  mutable std::condition_variable auth_cv_;
  AuthStage stage_ = AuthStage::Idle;
  std::optional<std::pair<std::string, std::string>> fingerprints_;
  std::unique_ptr<testing::SrpClient> srp_;  // worker thread only
  bool auth_started_ = false;               // worker thread only

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread worker_;
  bool attached_ = false;
  std::shared_ptr<ViewerGuard> guard_;
};

}  // namespace tarvo::test
