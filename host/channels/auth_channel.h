#pragma once
// The `auth` data channel: the viewer proves the session's password and
// binds the proof to the DTLS fingerprints of the peer connection, and the
// session counts as authenticated from the host's Bind on.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/async.h"
#include "core/srp_credentials.h"
#include "core/viewer_auth.h"
#include "host/session_base/session_context.h"
#include "rtc/rtc.h"

namespace tarvo {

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
