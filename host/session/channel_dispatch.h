#pragma once
// The per-session context and the dispatch of the viewer's data channels by
// label.
//
// The stack calls every channel handler on its signalling thread, where
// nothing may block or call back into the stack's blocking operations. So
// each served channel gets one task on a strand of its own: the channel's
// handlers only push its open and message events onto that task's queue, and
// the task handles them on the run time, one at a time and in arrival order.
// The stack releases a channel's handlers once the channel has closed, which
// ends the queue and with it the task.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log_throttle.h"
#include "core/async.h"
#include "core/capability_check.h"
#include "core/clipboard_sync.h"
#include "core/srp_credentials.h"
#include "core/viewer_auth.h"
#include "host/machine/machine_actions.h"
#include "host/session/config_channel.h"
#include "host/session/control_channel.h"
#include "host/session/session_records.h"
#include "host/video/video.h"
#include "proto/input_msg.h"
#include "proto/messages.h"
#include "proto/video_msg.h"
#include "rtc/rtc.h"

namespace tarvo {

// The five permission bytes (0 or 1) of a session, in the order control,
// files, clipboard, power, chat.
struct CapBytes {
  uint8_t control = 0;
  uint8_t files = 0;
  uint8_t clipboard = 0;
  uint8_t power = 0;
  uint8_t chat = 0;
  bool operator==(const CapBytes&) const = default;
};
CapBytes cap_bytes(const Capabilities& caps);

// The receiving end of the frames queue until a `video` channel takes it.
struct VideoRxSlot {
  std::mutex mu;
  std::optional<AsyncReceiver<VideoOut>> rx;
  // The receiver, leaving the slot empty; none when it was taken before.
  std::optional<AsyncReceiver<VideoOut>> take();
};

// What one session's data channels may hold, whatever the viewer sends and
// whether or not it has authenticated: how many channels are open at once,
// and how many received bytes wait, queued and not yet handled, on the
// channels the host serves. Safe from any thread.
inline constexpr size_t kMaxSessionChannels = 32;
inline constexpr size_t kMaxPendingChannelBytes = 4 * 1024 * 1024;
// Messages an `auth` channel may have waiting: the exchange takes three.
inline constexpr size_t kAuthQueueMessages = 8;
inline constexpr std::string_view kTooManyChannelsLog = "demasiados DataChannels en esta sesión: se cierra el canal";
inline constexpr std::string_view kPendingFullLog =
    "demasiados datos sin procesar en los DataChannels: se descartan mensajes";

class ChannelBudget : public std::enable_shared_from_this<ChannelBudget> {
 public:
  ChannelBudget(size_t max_channels = kMaxSessionChannels, size_t max_pending_bytes = kMaxPendingChannelBytes);

  // Room for one more open channel; false (nothing taken) beyond the bound.
  bool admit_channel();
  void channel_closed();
  size_t open_channels() const { return open_.load(); }

  // Room for `bytes` more waiting bytes, given back when the returned token
  // goes; none (a throttled WARN logged) when there is no room: the message
  // is then dropped.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(std::shared_ptr<ChannelBudget> budget, size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    Reservation(Reservation&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { reset(); }
    void reset();

   private:
    std::shared_ptr<ChannelBudget> budget_;
    size_t bytes_ = 0;
  };
  std::optional<Reservation> reserve(size_t bytes);
  size_t pending_bytes() const { return pending_.load(); }

  size_t max_channels() const { return max_channels_; }

 private:
  const size_t max_channels_;
  const size_t max_pending_;
  std::atomic<size_t> open_{0};
  std::atomic<size_t> pending_{0};
  LogThrottle warnings_;
};

// What the session hands to the dispatch of each data channel (one copy per
// channel: shared references to the session's records and a copy of the
// session ID).
struct SessionContext {
  BlockingSender<InputEvent> input_tx;
  // For the auth channel; none: no password is accepted.
  std::shared_ptr<const SrpCredentials> credentials;
  std::string session_id;
  std::shared_ptr<SendState> send_state;
  std::weak_ptr<rtc::PeerConnection> peer;  // does not keep the connection alive
  SharedFlag authenticated;
  SharedFlag auth_channel_taken;
  SharedFlag video_open;
  std::shared_ptr<VideoRxSlot> video_rx_slot;
  SharedFlag refresh_requested;
  std::shared_ptr<VideoSettings> video_settings;
  std::shared_ptr<NetStats> net_stats;
  AsyncSender<ClientMsg> outbound;
  CapBytes caps;
  // The session's one worker for Ctrl+Alt+Del and the power actions.
  std::shared_ptr<MachineActions> machine_actions;
  // The bounds of the session's channels; none: unbounded.
  std::shared_ptr<ChannelBudget> channel_budget;
};
// The copy a channel's dispatch owns.
SessionContext copy_session_context(const SessionContext& ctx);

// What the channel handlers use besides the context.
struct SessionServices {
  SessionTimings timings;
  ConfigServices config;  // missing members: the real services
  ClipboardWorkerOptions clipboard;  // no clipboard factory: the system clipboard
};

// The executor under any strands of `ex`: tasks that need a strand of their
// own make it from this one instead of nesting it in the caller's strand.
asio::any_io_executor base_executor(asio::any_io_executor ex);

// The port of a real channel (its send and ready state).
ChannelPort channel_port(const std::shared_ptr<rtc::DataChannel>& channel);

// What the dispatch installs on a channel, by label and permission.
enum class ChannelSetup {
  Auth,              // the session's first `auth` channel: the authentication task
  AuthDuplicate,     // a later `auth` channel: nothing
  Chat,              // `chat` with the chat permission
  ChatDenied,
  Video,             // `video`: the open handler
  Files,             // `files` with the files permission
  FilesDenied,
  Config,            // `config`: open and message handlers
  Control,           // `control` with the control permission
  ControlViewOnly,   // `control` without it: the handler drops every event
  Clipboard,         // `clipboard` with the clipboard permission
  ClipboardDenied,
  Unknown,           // any other label: nothing
};

// Decides by the exact label (case-sensitive, no trimming) and logs the INFO
// line of the refusals and of a view-only `control` (target
// tarvo_host::session_host). The first `auth` channel claims
// `auth_channel_taken` with an atomic swap.
ChannelSetup plan_data_channel(std::string_view label, const CapBytes& caps, std::atomic<bool>& auth_channel_taken);

// Sets one channel up by its label (see plan_data_channel) and returns at
// once; must be called on the run time. A channel beyond the session's
// ChannelBudget is closed at once, with INFO kTooManyChannelsLog (fields
// `channel`, `max`); every other one counts until it closes. A refused
// channel of any kind gets no handler: what arrives on it is discarded as it
// comes. Uploads on an allowed `files` channel land in downloads_dir().
void dispatch_data_channel(SessionContext ctx, std::shared_ptr<rtc::DataChannel> channel,
                           const asio::any_io_executor& ex, const SessionServices& services);

// Forwards the channel's open event and messages, in the order the stack
// reports them, to one task on a new strand of `ex`, which calls `on_open`
// (with that strand) and `on_message` one at a time; either may be empty
// (without `on_message` what arrives is discarded as it comes). Each message
// waiting for the task holds its bytes of `budget`; one that finds no room
// is dropped; `on_lost` (when given) is then called on the task, in the
// place of the dropped messages in the order, once for each run of them, so
// that a handler whose messages depend on each other can tell. `admit`
// (when given) is asked on the stack's thread as each message arrives, and a
// message it refuses is discarded there, before it takes any budget: one
// thread reports every channel's messages in the order they arrived, so a
// decision on state that another channel's task changes (the session's
// authentication) is taken in that order, not in the order the strands
// happen to run. The task ends once the channel has closed.
void serve_channel(const asio::any_io_executor& ex, const std::shared_ptr<rtc::DataChannel>& channel,
                   std::string task_name, std::function<void(const asio::any_io_executor& strand)> on_open,
                   std::function<void(ByteView)> on_message, std::shared_ptr<ChannelBudget> budget = nullptr,
                   std::function<void()> on_lost = {}, std::function<bool()> admit = {});

// ---- The auth channel ---------------------------------------------------------------

// Reads the peer connection's local and remote descriptions for the binding;
// none when the connection is gone.
using DescriptionReader =
    std::function<std::optional<std::pair<std::optional<SdpDescription>, std::optional<SdpDescription>>>()>;
DescriptionReader peer_description_reader(std::weak_ptr<rtc::PeerConnection> peer);

// The authentication task: feeds each received message to a
// HostAuthExchange, sends its replies with `send` (a failed send is ignored),
// reads the descriptions when the exchange asks for them, runs the 15 s bind
// wait, and sets `authenticated` once the host's Bind has been handed to the
// channel: the Bind goes through `send_then` and the flag is set in its
// `then`, on the stack's thread before it reports anything that arrived
// later. Ends when the exchange is done or `messages` ends (the channel has
// closed: when the viewer leaves, or when the session ends and closes its
// peer connection), whichever comes first.
using AuthSendThen = std::function<void(ByteView, std::function<void()>)>;
asio::awaitable<void> run_host_auth(AsyncReceiver<Bytes> messages, std::function<bool(ByteView)> send,
                                    std::shared_ptr<const SrpCredentials> credentials, SharedFlag authenticated,
                                    DescriptionReader descriptions, HostAuthOptions options,
                                    AuthSendThen send_then);

// Registers the channel's message handler and starts run_host_auth on a
// strand of `ex`; returns at once. At most kAuthQueueMessages messages wait
// for the exchange; more are dropped.
void spawn_host_auth(const asio::any_io_executor& ex, std::shared_ptr<rtc::DataChannel> channel,
                     std::shared_ptr<const SrpCredentials> credentials, SharedFlag authenticated,
                     std::weak_ptr<rtc::PeerConnection> peer);

// How many authentication tasks are running in the process (for tests).
size_t host_auth_tasks_running();

}  // namespace tarvo
