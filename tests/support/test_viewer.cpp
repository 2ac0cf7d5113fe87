/*
 * Plays the viewer against a host under test: it negotiates WebRTC over a signalling link, opens
 * the data channels and runs the password exchange on "auth". HostLink's thread records each
 * parsed host message and hands signals to the viewer attached to their session. WebRTC callbacks
 * record what arrives and queue replies for the viewer's own worker thread, which runs them one at
 * a time. Tests usually go through connect(), then wait on the auth stage, then read the recorded
 * messages. Separate mutexes cover outgoing signals, incoming signals, auth state, peer states and
 * jobs.
 */
#include "tests/support/test_viewer.h"

#include <dirent.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tests/support/srp_client.h"

namespace tarvo::test {

const std::vector<std::string>& viewer_channel_labels() {
  static const std::vector<std::string> labels = {"auth", "video", "config", "control", "clipboard", "files", "chat"};
  return labels;
}

// Linux lists one entry per thread in /proc/self/task, so counting the names that don't start with
// a dot skips "." and "..". Returns -1 if the folder can't be opened.
int process_thread_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

const char* auth_stage_name(AuthStage stage) {
  switch (stage) {
    case AuthStage::Idle: return "Idle";
    case AuthStage::HelloSent: return "HelloSent";
    case AuthStage::ProofSent: return "ProofSent";
    case AuthStage::Refused: return "Refused";
    case AuthStage::BadChallenge: return "BadChallenge";
    case AuthStage::BadServerProof: return "BadServerProof";
    case AuthStage::NoFingerprints: return "NoFingerprints";
    case AuthStage::BindSent: return "BindSent";
    case AuthStage::Bound: return "Bound";
    case AuthStage::BadHostBind: return "BadHostBind";
  }
  // Reached only by a value outside the enumerators listed above.
  return "?";
}

// ---------------------------------------------------------------------------
// CapTokenSigner

// ---------------------------------------------------------------------------
// HostLink

HostLink::HostLink(std::shared_ptr<WsTestConnection> conn) : conn_(std::move(conn)) {
  // Checked before the thread starts, because reader() uses conn_ without testing it.
  if (!conn_) throw std::invalid_argument("HostLink sin conexión");
  thread_ = std::thread([this] { reader(); });
}

HostLink::~HostLink() {
  // reader() looks at stop_ only between polls, so the join can wait for a poll of up to 100 ms
  // and for a route handler that is still running.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void HostLink::send(const ServerMsg& msg) { conn_->send_msg(msg); }

std::vector<ClientMsg> HostLink::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

size_t HostLink::unparsed() const {
  std::lock_guard lock(mu_);
  return unparsed_;
}

size_t HostLink::size() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

// Finds the first message at or after `from` that satisfies pred, waiting for new ones until the
// timeout. pred runs with mu_ held, so it must not call messages(), size() or another method that
// takes that lock. Passing the size() read before a request skips older messages: with 3 recorded,
// from = 3 looks only at the fourth and later.
bool HostLink::wait_index(const std::function<bool(const ClientMsg&)>& pred, std::chrono::milliseconds timeout,
                          size_t from, size_t* index) {
  std::unique_lock lock(mu_);
  size_t next = from;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // `next` survives each wait, so a message already rejected is not tested again. messages_ only
    // grows, which keeps the indexes valid.
    for (; next < messages_.size(); ++next) {
      if (pred(messages_[next])) {
        if (index != nullptr) *index = next;
        return true;
      }
    }
    if (cv_.wait_until(lock, end) == std::cv_status::timeout) {
      // A message can be stored between the deadline and the moment the lock is taken again, so
      // the new tail gets one last look before giving up.
      for (; next < messages_.size(); ++next) {
        if (pred(messages_[next])) {
          if (index != nullptr) *index = next;
          return true;
        }
      }
      return false;
    }
  }
}

// A second attach for the same session replaces the first handler. Handlers run on the reader
// thread with route_mu_ held, so they must not call attach() or detach().
void HostLink::attach(const std::string& session, std::function<void(const SignalPayload&)> on_signal) {
  std::lock_guard lock(route_mu_);
  routes_[session] = std::move(on_signal);
}

void HostLink::detach(const std::string& session) {
  // The reader holds this lock while a handler runs. Once detach() returns, the handler is neither
  // running nor going to be called again, and what it captured can be destroyed.
  std::lock_guard lock(route_mu_);
  routes_.erase(session);
}

void HostLink::reader() {
  while (!stop_) {
    auto text = conn_->next_text(100ms);
    if (!text) {
      // A closed connection does not end the loop; only stop_ does. The pause keeps the thread
      // from spinning if next_text returns without waiting.
      if (conn_->closed()) std::this_thread::sleep_for(20ms);
      continue;
    }
    auto parsed = deserialize_client_msg(*text);
    if (!parsed) {
      std::lock_guard lock(mu_);
      ++unparsed_;
      continue;
    }
    std::optional<ClientMsg::Signal> signal;
    // Copied out first, because the message is moved into messages_ below and the signal is still
    // needed for routing.
    if (const auto* s = parsed->get_if<ClientMsg::Signal>()) signal = *s;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(*parsed));
    }
    // Waiters are woken before the signal is routed, so a test can see a Signal in messages()
    // before the viewer has acted on it.
    cv_.notify_all();
    if (signal) {
      std::lock_guard lock(route_mu_);
      auto it = routes_.find(signal->session);
      if (it != routes_.end()) it->second(signal->payload);
    }
  }
}

// ---------------------------------------------------------------------------
// TestViewer

namespace {

// The casts to unsigned char matter: isspace is undefined for negative values, which a plain char
// above 127 can be. Text made only of spaces gives an empty string.
std::string trim_ascii(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The liveness of a viewer as its stack handlers see it: they check it (under
// its lock) before touching the viewer, so none runs into a viewer being
// destroyed.
struct ViewerGuard {
  // Each handler holds its own shared_ptr to the guard, so this mutex is still there for a
  // callback that comes after the viewer is gone.
  std::mutex mu;
  bool alive = true;
};

namespace {
// Runs `f` when the viewer is still alive, holding its guard's lock.
template <class F>
void if_alive(const std::shared_ptr<ViewerGuard>& g, F&& f) {
  // Held for the whole of f(), so the destructor, which takes the same lock, waits for a handler
  // in progress to finish.
  std::lock_guard lock(g->mu);
  if (g->alive) f();
}
}  // namespace

// Returns the first sha-256 fingerprint in the SDP, in lower case so that the hex case doesn't
// alter the MAC input. A line "a=fingerprint:SHA-256 AB:CD" gives "ab:cd". Lines for other hash
// names are passed over, and nullopt means there was no match.
std::optional<std::string> TestViewer::sdp_fingerprint(const std::string& sdp) {
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    // Without a newline the line runs to the end of the text. After a final newline pos equals the
    // size, which makes one empty line and ends the loop.
    std::string_view line(sdp.data() + pos, (nl == std::string::npos ? sdp.size() : nl) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string t = trim_ascii(line);
    constexpr std::string_view kAttr = "a=fingerprint:";
    if (t.rfind(kAttr, 0) == 0) {
      std::string_view rest = std::string_view(t).substr(kAttr.size());
      const size_t sp = rest.find(' ');
      if (sp != std::string_view::npos && lower_ascii(std::string(rest.substr(0, sp))) == "sha-256") {
        return lower_ascii(trim_ascii(rest.substr(sp + 1)));
      }
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

TestViewer::TestViewer(std::shared_ptr<rtc::Factory> factory, HostLink& link, std::string session_id,
                       ViewerOptions options)
    : factory_(std::move(factory)), link_(link), session_id_(std::move(session_id)), options_(std::move(options)) {
  // Started before any callback is registered, so a posted job finds a thread to run it.
  worker_ = std::thread([this] { worker(); });
  auto guard = guard_ = std::make_shared<ViewerGuard>();

  auto pc = factory_->create_peer_connection(options_.ice_servers);
  // pc_ stays null, no channel exists and nothing is attached. send_offer() then returns an error
  // and peer_state() reports Closed.
  if (!pc) return;
  pc_ = *pc;

  pc_->set_on_ice_candidate([this, guard](std::optional<rtc::IceCandidate> c) {
    if_alive(guard, [&] { on_local_candidate(std::move(c)); });
  });
  pc_->set_on_state_change([this, guard](rtc::PeerState s) {
    if_alive(guard, [&] {
      std::lock_guard lock(state_mu_);
      states_.push_back(s);
    });
  });
  // The host never opens a channel; one that it did would be recorded too.
  pc_->set_on_data_channel([](std::shared_ptr<rtc::DataChannel>) {});

  for (const auto& label : options_.labels) {
    auto dc = pc_->create_data_channel(label);
    // A channel that could not be created is left out of channels_, and all_open() notices by
    // comparing the counts.
    if (!dc) continue;
    auto ch = std::make_unique<Channel>();
    ch->label = label;
    ch->dc = *dc;
    // Points at the heap object, so it stays valid when channels_ grows and moves its unique_ptrs.
    Channel* raw = ch.get();
    ch->dc->set_on_open([this, guard, raw] {
      if_alive(guard, [&] {
        raw->opened = true;
        // Posted instead of run here: the callback holds the guard's lock, and the auth state
        // belongs to the worker thread.
        if (raw->label == "auth" && options_.authenticate_on_open) post([this] { start_auth(); });
        if (raw->label == "config" && options_.announce_h264) {
          post([this] { send_config(ConfigMsg::ViewerCaps{true}); });
        }
      });
    });
    ch->dc->set_on_message([this, guard, raw](std::vector<uint8_t> data, bool is_text) {
      if_alive(guard, [&] {
        {
          std::lock_guard lock(raw->mu);
          // The record gets a copy, since data is moved into a job further down. It is stored
          // before on_message or a reply runs, so a test that sees the effect of a message also
          // finds the message.
          raw->messages.push_back(ChannelMessage{data, is_text});
        }
        if (options_.on_message) options_.on_message(raw->label, data);
        if (raw->label == "auth") {
          post([this, data = std::move(data)] { on_auth_bytes(data); });
        } else if (raw->label == "config") {
          post([this, data = std::move(data)] { on_config_message(data); });
        }
      });
    });
    ch->dc->set_on_close([guard, raw] { if_alive(guard, [&] { raw->closed = true; }); });
    channels_.push_back(std::move(ch));
  }

  // Comes last, as on_signal() needs pc_ to be set. This handler checks no guard; detach() in the
  // destructor protects it instead.
  link_.attach(session_id_, [this](const SignalPayload& p) { on_signal(p); });
  attached_ = true;
}

TestViewer::~TestViewer() {
  {
    // The order of this teardown matters. Marking the viewer dead first turns later WebRTC
    // callbacks into no-ops, and the lock is released before close() so that a callback arriving
    // during the close can take it. Signals are cut off next, and the worker is joined last, while
    // the channels its current job may use still exist.
    std::lock_guard lock(guard_->mu);
    guard_->alive = false;
  }
  if (attached_) link_.detach(session_id_);
  if (pc_) pc_->close();
  {
    std::lock_guard lock(jobs_mu_);
    stop_ = true;
  }
  jobs_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void TestViewer::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mu_);
    // Jobs posted after the stop are dropped, because no thread would run them.
    if (stop_) return;
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

void TestViewer::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mu_);
      jobs_cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // Stopping takes priority over queued jobs, so those left in jobs_ are discarded without
      // running.
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without jobs_mu_, so a job can post another. Jobs go in order and one at a time, which
    // is why srp_ and auth_started_ need no lock.
    job();
  }
}

Result<ClientMsg::ConnectDecision> TestViewer::request(const std::string& caps_token,
                                                       std::chrono::milliseconds timeout) {
  // Read before sending: a decision from an earlier request of this session is not taken for the
  // new one, and a fast reply is not missed.
  const size_t from = link_.size();
  link_.send(ServerMsg::Incoming{session_id_, "tecnico", "auth", caps_token});
  auto d = link_.wait_for<ClientMsg::ConnectDecision>(
      [&](const ClientMsg::ConnectDecision& d) { return d.session == session_id_; }, timeout, from);
  if (!d) return fail("sin connect_decision del host para " + session_id_);
  return *d;
}

Status TestViewer::send_offer() {
  if (!pc_) return fail("el viewer no tiene conexión WebRTC");
  auto offer = pc_->create_offer();
  if (!offer) return offer.error();
  // Held from the offer to the flag, so a candidate found meanwhile waits in on_local_candidate().
  // With c1 and c2 gathered early and c3 arriving now, the host gets the offer, c1, c2, then c3.
  std::lock_guard lock(out_mu_);
  link_.send(ServerMsg::Signal{session_id_, SignalPayload::Sdp{offer->type, offer->sdp}});
  for (auto& c : pending_local_) {
    link_.send(ServerMsg::Signal{session_id_, SignalPayload::IceCandidate{c.candidate, c.sdp_mid, c.sdp_mline_index}});
  }
  pending_local_.clear();
  offer_sent_ = true;
  return ok();
}

// Success means the host accepted and the offer was sent. The answer, the channels and the auth
// exchange come later and have to be waited for separately.
Status TestViewer::connect(const std::string& caps_token) {
  auto d = request(caps_token);
  if (!d) return d.error();
  if (!d->accepted) return fail("sesión rechazada: " + d->reason.value_or("(sin motivo)"));
  return send_offer();
}

void TestViewer::authenticate() {
  post([this] { start_auth(); });
}

void TestViewer::on_local_candidate(std::optional<rtc::IceCandidate> c) {
  if (!c) return;  // end of gathering: the host needs no marker
  std::lock_guard lock(out_mu_);
  // Gathering can begin before the offer is sent, and the host could not yet match such a
  // candidate to a session description.
  if (!offer_sent_) {
    pending_local_.push_back(std::move(*c));
    return;
  }
  link_.send(ServerMsg::Signal{session_id_, SignalPayload::IceCandidate{c->candidate, c->sdp_mid, c->sdp_mline_index}});
}

// Runs on HostLink's reader thread, one signal at a time, so no candidate can arrive between
// applying the answer and adding the early ones.
void TestViewer::on_signal(const SignalPayload& payload) {
  if (!pc_) return;
  if (const auto* sdp = payload.get_if<SignalPayload::Sdp>()) {
    if (sdp->sdp_type != "answer") {
      std::lock_guard lock(in_mu_);
      answer_error_ = "el host mandó un sdp de tipo " + sdp->sdp_type;
      return;
    }
    auto st = pc_->set_remote_description("answer", sdp->sdp);
    std::vector<SignalPayload::IceCandidate> early;
    {
      std::lock_guard lock(in_mu_);
      if (!st) {
        answer_error_ = st.error().display();
        return;
      }
      answer_applied_ = true;
      // Taken out in the same locked step that sets answer_applied_; the WebRTC calls then run
      // without in_mu_, so the getters don't wait for them.
      early.swap(early_candidates_);
    }
    for (const auto& c : early) {
      auto added = pc_->add_remote_candidate(rtc::IceCandidate{c.candidate, c.sdp_mid, c.sdp_mline_index});
      if (!added) {
        std::lock_guard lock(in_mu_);
        // Only the first failure is kept; the remaining candidates are still tried.
        if (!candidate_error_) candidate_error_ = added.error().display();
      }
    }
    return;
  }
  if (const auto* c = payload.get_if<SignalPayload::IceCandidate>()) {
    {
      std::lock_guard lock(in_mu_);
      // Counts early and late candidates alike: 2 before the answer and 3 after it give 5 here and
      // 2 in candidates_before_answer_.
      ++remote_candidates_;
      if (!answer_applied_) {
        ++candidates_before_answer_;
        // A peer connection can't take remote candidates before the remote description, so they
        // wait here for the answer.
        early_candidates_.push_back(*c);
        return;
      }
    }
    auto added = pc_->add_remote_candidate(rtc::IceCandidate{c->candidate, c->sdp_mid, c->sdp_mline_index});
    if (!added) {
      std::lock_guard lock(in_mu_);
      if (!candidate_error_) candidate_error_ = added.error().display();
    }
  }
}

rtc::PeerState TestViewer::peer_state() const { return pc_ ? pc_->state() : rtc::PeerState::Closed; }

std::vector<rtc::PeerState> TestViewer::peer_states() const {
  std::lock_guard lock(state_mu_);
  return states_;
}

bool TestViewer::answer_received() const {
  std::lock_guard lock(in_mu_);
  return answer_applied_;
}

size_t TestViewer::remote_candidates() const {
  std::lock_guard lock(in_mu_);
  return remote_candidates_;
}

size_t TestViewer::candidates_before_answer() const {
  std::lock_guard lock(in_mu_);
  return candidates_before_answer_;
}

std::optional<std::string> TestViewer::candidate_error() const {
  std::lock_guard lock(in_mu_);
  return candidate_error_;
}

std::optional<std::string> TestViewer::answer_error() const {
  std::lock_guard lock(in_mu_);
  return answer_error_;
}

// Needs no lock, since channels_ is filled in the constructor and not changed afterwards. The
// pointer belongs to the viewer; null means the label was not requested or its channel could not
// be created.
TestViewer::Channel* TestViewer::channel(const std::string& label) const {
  for (const auto& c : channels_) {
    if (c->label == label) return c.get();
  }
  return nullptr;
}

bool TestViewer::channel_open(const std::string& label) const {
  const Channel* c = channel(label);
  // `opened` stays true after a close, so both flags are needed.
  return c != nullptr && c->opened && !c->closed;
}

bool TestViewer::channel_closed(const std::string& label) const {
  const Channel* c = channel(label);
  return c != nullptr && c->closed;
}

bool TestViewer::all_open() const {
  // Without this check a channel that failed to be created would go unnoticed.
  if (channels_.size() != options_.labels.size()) return false;
  return std::all_of(channels_.begin(), channels_.end(), [](const auto& c) { return c->opened && !c->closed; });
}

bool TestViewer::all_closed() const {
  // True as well when there are no channels at all, as all_of is on an empty range.
  return std::all_of(channels_.begin(), channels_.end(), [](const auto& c) { return c->closed.load(); });
}

bool TestViewer::any_closed() const {
  return std::any_of(channels_.begin(), channels_.end(), [](const auto& c) { return c->closed.load(); });
}

std::vector<ChannelMessage> TestViewer::messages(const std::string& label) const {
  const Channel* c = channel(label);
  if (c == nullptr) return {};
  std::lock_guard lock(c->mu);
  return c->messages;
}

size_t TestViewer::message_count(const std::string& label) const {
  const Channel* c = channel(label);
  if (c == nullptr) return 0;
  std::lock_guard lock(c->mu);
  return c->messages.size();
}

// Meant for a count taken earlier with message_count(): with 5 messages, from = 3 returns the last
// two. A start at or past the end gives an empty list.
std::vector<ChannelMessage> TestViewer::messages_from(const std::string& label, size_t from) const {
  const Channel* c = channel(label);
  if (c == nullptr) return {};
  std::lock_guard lock(c->mu);
  if (from >= c->messages.size()) return {};
  return std::vector<ChannelMessage>(c->messages.begin() + static_cast<std::ptrdiff_t>(from), c->messages.end());
}

uint64_t TestViewer::buffered_amount(const std::string& label) const {
  const Channel* c = channel(label);
  return c == nullptr ? 0 : c->dc->buffered_amount();
}

std::vector<ConfigMsg> TestViewer::config_messages() const {
  std::vector<ConfigMsg> out;
  for (const auto& m : messages("config")) {
    // Messages that don't decode are skipped, so the result can be shorter than
    // message_count("config").
    if (auto d = decode_config_msg(m.data)) out.push_back(std::move(*d));
  }
  return out;
}

std::vector<AuthMsg> TestViewer::auth_messages() const {
  std::vector<AuthMsg> out;
  for (const auto& m : messages("auth")) {
    if (auto d = decode_auth_msg(m.data)) out.push_back(std::move(*d));
  }
  return out;
}

AuthStage TestViewer::auth_stage() const {
  std::lock_guard lock(auth_mu_);
  return stage_;
}

// Waits for exactly this stage, as the value at the time of waking. A stage that is passed through
// quickly can be missed, so intermediate ones are better not relied on.
bool TestViewer::wait_auth(AuthStage stage, std::chrono::milliseconds limit) const {
  std::unique_lock lock(auth_mu_);
  return auth_cv_.wait_for(lock, limit, [&] { return stage_ == stage; });
}

// Waits until the exchange has ended, well or badly. The four stages tested are those still
// expecting a step; on timeout the current one is returned, which shows where it stopped.
AuthStage TestViewer::wait_auth_settled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(auth_mu_);
  auth_cv_.wait_for(lock, limit, [&] {
    return stage_ != AuthStage::Idle && stage_ != AuthStage::HelloSent && stage_ != AuthStage::ProofSent &&
           stage_ != AuthStage::BindSent;
  });
  return stage_;
}

// Offerer's fingerprint first, then the answerer's, as read from the descriptions. Empty until the
// host's proof has been accepted.
std::optional<std::pair<std::string, std::string>> TestViewer::fingerprints() const {
  std::lock_guard lock(auth_mu_);
  return fingerprints_;
}

void TestViewer::set_stage(AuthStage stage) {
  {
    std::lock_guard lock(auth_mu_);
    stage_ = stage;
  }
  auth_cv_.notify_all();
}

bool TestViewer::send(const std::string& label, ByteView data) {
  Channel* c = channel(label);
  return c != nullptr && c->dc->send(data);
}

bool TestViewer::send_text(const std::string& label, std::string_view text) {
  Channel* c = channel(label);
  return c != nullptr && c->dc->send_text(text);
}

bool TestViewer::send_config(const ConfigMsg& msg) { return send("config", encode_config_msg(msg)); }
bool TestViewer::send_input(const InputMsg& msg) { return send("control", encode_input_msg(msg)); }
bool TestViewer::send_auth(const AuthMsg& msg) { return send("auth", encode_auth_msg(msg)); }

// Rebuilds frames from the recorded video chunks, in order of seq whatever order they arrived in.
// A repeated index replaces the earlier piece, and frames with gaps are left out.
std::vector<H264AccessUnit> TestViewer::h264_units() const {
  struct Pieces {
    H264AccessUnit unit;
    uint16_t count = 0;
    std::map<uint16_t, Bytes> by_index;
  };
  std::map<uint32_t, Pieces> frames;
  for (const auto& m : messages("video")) {
    auto msg = decode_video_msg(m.data);
    if (!msg) continue;
    const auto* c = msg->get_if<VideoMsg::H264Chunk>();
    if (c == nullptr) continue;
    Pieces& p = frames[c->seq];
    p.unit = H264AccessUnit{c->seq, c->frame_w, c->frame_h, c->keyframe, {}};
    p.count = c->count;
    p.by_index[c->index] = c->data;
  }
  std::vector<H264AccessUnit> out;
  for (auto& [seq, p] : frames) {
    // Indexes in the map are distinct, so count of them with the largest at count - 1 means 0 to
    // count - 1 are all there. With count = 3, indexes 0 and 1 fail on size, and 0, 1, 3 fail on
    // the last index.
    if (p.count == 0 || p.by_index.size() != p.count || p.by_index.rbegin()->first != p.count - 1) continue;
    for (auto& [index, data] : p.by_index) p.unit.data.insert(p.unit.data.end(), data.begin(), data.end());
    out.push_back(std::move(p.unit));
  }
  return out;
}

void TestViewer::close() {
  if (pc_) pc_->close();
}

// The `closed` flag is set by the close callback and not here, so wait for channel_closed() before
// relying on it.
void TestViewer::close_channel(const std::string& label) {
  if (Channel* c = channel(label)) c->dc->close();
}

void TestViewer::on_config_message(const Bytes& data) {
  auto msg = decode_config_msg(data);
  if (!msg) return;
  if (const auto* ping = msg->get_if<ConfigMsg::Ping>(); ping != nullptr && options_.answer_pings) {
    // Sends back the same ms value. With answer_pings off the Ping is only recorded.
    send_config(ConfigMsg::Pong{ping->ms});
  }
}

void TestViewer::start_auth() {
  // Both the open callback and authenticate() can queue this; only the first run counts, so a
  // running exchange keeps its secret.
  if (auth_started_) return;
  auth_started_ = true;
  srp_ = std::make_unique<testing::SrpClient>(options_.password);
  set_stage(AuthStage::HelloSent);
  send_auth(AuthMsg::Hello{srp_->client_public()});
}

// Moves the exchange one step for each message the current stage expects: Challenge after
// HelloSent, Verdict after ProofSent, Bind after BindSent. A Verdict that arrives during
// HelloSent, for example, changes nothing. The stage is set before each reply goes out, and the
// host's next message is handled by a later job on this same thread.
void TestViewer::on_auth_bytes(const Bytes& data) {
  auto msg = decode_auth_msg(data);
  if (!msg || !srp_) return;
  const AuthStage stage = auth_stage();
  if (const auto* ch = msg->get_if<AuthMsg::Challenge>(); ch != nullptr && stage == AuthStage::HelloSent) {
    auto m1 = srp_->respond(ch->salt, ch->server_public);
    if (!m1) {
      set_stage(AuthStage::BadChallenge);
      return;
    }
    set_stage(AuthStage::ProofSent);
    send_auth(AuthMsg::Proof{*m1});
    return;
  }
  if (const auto* v = msg->get_if<AuthMsg::Verdict>(); v != nullptr && stage == AuthStage::ProofSent) {
    if (!v->granted) {
      set_stage(AuthStage::Refused);
      return;
    }
    // Being granted is not enough: the host must also show that it reached the same shared secret
    // before the viewer sends its binding.
    if (!srp_->verify_server_proof(v->server_proof)) {
      set_stage(AuthStage::BadServerProof);
      return;
    }
    auto local = pc_->local_description();
    auto remote = pc_->remote_description();
    // The viewer makes the offer, so its local description holds the offerer's fingerprint and the
    // remote one the answerer's. Both sides must use this order or their MACs differ.
    std::optional<std::string> offerer = local ? sdp_fingerprint(local->sdp) : std::nullopt;
    std::optional<std::string> answerer = remote ? sdp_fingerprint(remote->sdp) : std::nullopt;
    if (!offerer || !answerer) {
      set_stage(AuthStage::NoFingerprints);
      return;
    }
    {
      std::lock_guard lock(auth_mu_);
      // Saved before edit_fingerprints runs. A test can thus alter what the viewer's MAC covers,
      // while the host's MAC is still checked against the unedited pair.
      fingerprints_ = std::make_pair(*offerer, *answerer);
    }
    std::string o = *offerer;
    std::string a = *answerer;
    if (options_.edit_fingerprints) options_.edit_fingerprints(o, a);
    const Mac mac = srp_->viewer_mac(o, a);
    set_stage(AuthStage::BindSent);
    send_auth(AuthMsg::Bind{Bytes(mac.begin(), mac.end())});
    return;
  }
  if (const auto* b = msg->get_if<AuthMsg::Bind>(); b != nullptr && stage == AuthStage::BindSent) {
    auto fp = fingerprints();
    // Bound is reached only when the host's MAC matches under the role "host" and the saved pair.
    const bool good = fp && srp_->verify_host_mac(fp->first, fp->second, b->mac);
    set_stage(good ? AuthStage::Bound : AuthStage::BadHostBind);
  }
  // Anything else is recorded with the channel's messages and left to the test.
}

}  // namespace tarvo::test
