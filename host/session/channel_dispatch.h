#pragma once
// The dispatch of the viewer's data channels by label: each channel gets the
// handler of its kind (host/channels/) or none, and the auth channel its
// authentication task.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.h"
#include "core/capability_check.h"
#include "core/clipboard_sync.h"
#include "core/srp_credentials.h"
#include "core/viewer_auth.h"
#include "host/session/config_channel.h"
#include "host/session_base/session_context.h"
#include "proto/messages.h"
#include "rtc/rtc.h"

namespace tarvo {

// What the channel handlers use besides the context.
struct SessionServices {
  SessionTimings timings;
  ConfigServices config;  // missing members: the real services
  ClipboardWorkerOptions clipboard;  // no clipboard factory: the system clipboard
};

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

// ---- The auth channel ---------------------------------------------------------------

// Messages an `auth` channel may have waiting: the exchange takes three.
inline constexpr size_t kAuthQueueMessages = 8;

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
