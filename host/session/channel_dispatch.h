#pragma once
// The dispatch of the viewer's data channels by label: each channel gets the
// handler of its kind (host/channels/) or none.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.h"
#include "core/clipboard_sync.h"
#include "host/channels/config_channel.h"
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

}  // namespace tarvo
